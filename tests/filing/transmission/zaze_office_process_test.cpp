/*
 * Runs the component over plain HTTP, both directly and through a squid proxy, and against the
 * fake office started as a separate program with faults given on its command line. The tests check
 * the office's request log, the files it assembled and the receipt written locally. The proxy test
 * also checks that the proxy password shows in neither the debug file nor the debug events.
 */
#include "zaze_fixture.h"

#include "support/filing/fake_office_process.h"
#include "support/net/squid_proxy.h"

#include <algorithm>
#include <filesystem>

namespace eqir {
namespace {

using test::TFakeOffice;
using test::TFakeOfficeProcess;

class ZazePlainTest : public test::ZazeTest {};

// Options(false) leaves out the client CA and Plain serves http. The office therefore records no
// client subject, while the header, blob and receipt still travel intact.
TEST_F(ZazePlainTest, WithoutSslThePackageGoesOverPlainHttp) {
    auto options = Options(false);
    options.Plain = true;
    TFakeOffice office(options);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.SSL = false;
    zaze.Execute();
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(office.URL().rfind("http://", 0), 0u);
    const auto sessions = office.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second.Header, dir.Read("pkg/package.sg1"));
    EXPECT_EQ(sessions.begin()->second.Blob, dir.Read("pkg/package.zg1"));
    EXPECT_TRUE(sessions.begin()->second.Ended);
    EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3));
    EXPECT_EQ(office.LastClientSubject(), "");
}

// Each call to run builds a fresh component against the same office and returns "error message". A
// run without errors gives "0 " because LastMsg is empty.
TEST_F(ZazePlainTest, WithoutSslTheProxyForwardsThePostsAndItsPasswordStaysHidden) {
    if (!test::TSquidProxy::Available())
        GTEST_SKIP() << "squid is not installed";
    test::TSquidProxy::TOptions proxyOptions;
    test::TSquidProxy squid(dir.File("squid"), proxyOptions);
    auto options = Options(false);
    options.Plain = true;
    TFakeOffice office(options);
    std::string shown;
    const auto run = [&](const std::string& password) {
        Te3_EFIProtocol zaze;
        Prepare(zaze, office, "server.test");
        zaze.SSL = false;
        zaze.TunnelProxyServer = "127.0.0.1";
        zaze.TunnelProxyPort = std::to_string(squid.Port());
        zaze.TunnelProxyUsercode = proxyOptions.User;
        zaze.TunnelProxyPassword = password;
        zaze.OnZAZEDebug = [&](TCustomZAZEProtocol&, std::string& text) { shown += text; };
        zaze.Execute();
        return std::to_string(zaze.Error) + " " + zaze.LastMsg;
    };
    // A wrong password ends with the proxy's status; nothing reaches the office.
    EXPECT_EQ(run("not-the-password").substr(0, 4), "407 ");
    EXPECT_TRUE(office.Requests().empty());
    // On success the proxy forwards absolute-URL POSTs to the office's port. It sees no CONNECT,
    // since without TLS there is no tunnel.
    EXPECT_EQ(run(proxyOptions.Password), "0 ");
    ASSERT_EQ(office.Sessions().size(), 1u);
    EXPECT_EQ(office.Sessions().begin()->second.Blob, dir.Read("pkg/package.zg1"));
    const std::string access = squid.AccessLog();
    EXPECT_NE(access.find("POST http://server.test:" + std::to_string(office.Port()) + "/zaze"),
              std::string::npos)
        << access;
    EXPECT_EQ(access.find("CONNECT"), std::string::npos);
    const std::string file = dir.Read("pkg/package.tmp");
    for (const std::string& text : {file, shown}) {
        EXPECT_EQ(text.find(proxyOptions.Password), std::string::npos);
        EXPECT_EQ(text.find("YWxpY2U6d29uZGVybGFuZA"), std::string::npos);
    }
}

class ZazeOfficeProcessTest : public test::ZazeTest {
protected:
    // Creates the folder under the temp directory if needed and returns its path, for the office
    // program's working files.
    std::string Folder(const std::string& name) {
        std::filesystem::create_directories(dir.File(name));
        return dir.File(name);
    }
};

// The expected results below show what the two faults do. One data request is stored without an
// answer, and one receipt request is answered with status 503. The run must still finish with no
// error and the right receipt.
TEST_F(ZazeOfficeProcessTest, TheOfficeProgramTakesAPackageThroughAFaultAndTellsWhatItSaw) {
    dir.Write("receipt.bin", test::Bytes(30000, 3));
    TFakeOfficeProcess office({"--cert", serverFiles.Certificate, "--key", serverFiles.Key,
                               "--client-ca", pki.CA().Certificate, "--receipt",
                               dir.File("receipt.bin"), "--fault", "pdat:drop-stored:2",
                               "--fault", "prct:status:1:1:503"},
                              Folder("office"));
    Te3_EFIProtocol zaze;
    Prepare(zaze, office.URL());
    zaze.Execute();
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3));
    // Stop returning 0 means the office program itself ended without an error.
    ASSERT_EQ(office.Stop(), 0);

    std::vector<std::string> types;
    std::vector<std::uint64_t> dataOffsets;
    std::vector<int> statuses;
    for (const auto& r : office.Requests()) {
        types.push_back(r.Type);
        statuses.push_back(r.Status);
        if (r.Type == "pdat")
            dataOffsets.push_back(r.Offset);
    }
    // The second division was stored but not answered: it goes again, and the office takes it
    // as the repeat of its last one.
    EXPECT_EQ(dataOffsets, (std::vector<std::uint64_t>{0, 100000, 100000, 200000}));
    EXPECT_EQ(types.front(), "pbeg");
    EXPECT_EQ(types.back(), "pend");
    // Two receipt requests: the one refused with 503 and its retry.
    EXPECT_EQ(std::count(types.begin(), types.end(), "prct"), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 1);
    // The office stores the assembled files under the transaction id of its last request.
    const std::string id = office.Requests().back().TransactionId;
    EXPECT_EQ(office.File(id, ".sg1"), dir.Read("pkg/package.sg1"));
    EXPECT_EQ(office.File(id, ".zg1"), dir.Read("pkg/package.zg1"));
    EXPECT_EQ(office.File(id, ".end"), "0000");
    EXPECT_EQ(dir.Read("office/client.txt"), "/CN=Filer Client");
}

// An unknown fault kind is refused, and so is a certificate given without its key.
TEST_F(ZazeOfficeProcessTest, TheOfficeProgramRefusesUnknownSwitches) {
    EXPECT_THROW(TFakeOfficeProcess({"--plain", "--fault", "pdat:explode"}, Folder("office")),
                 std::runtime_error);
    EXPECT_THROW(TFakeOfficeProcess({"--cert", serverFiles.Certificate}, Folder("office2")),
                 std::runtime_error);
}

} // namespace
} // namespace eqir
