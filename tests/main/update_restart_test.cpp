// The running server applying update packages at the administrator's login, killed in the
// middle of a package and started again: the next login sets that package aside, tells the
// administrator and applies the others; put back, the package is applied, and both databases
// end with the same imported rows.

#include "data/local_query.h"
#include "data/update.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/database/test_database.h"
#include "support/database/update_files.h"
#include "support/run_program.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "update_packages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;
using TOutputs = std::vector<TOutputItem>;

class UpdateRestartTest : public ::testing::Test {
protected:
    UpdateRestartTest() {
        production = MakeTestDatabase(dir, "eVAM.fdb");
        demo = MakeTestDatabase(dir, "demo.fdb");
        const TDatabaseLogin login = TestLogin();
        exe = InstallServer(
            dir, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\n"
                 "BoundPortsFile=" +
                     PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + production +
                     "\nDataBaseDemo=" + demo + "\n[Database]\nUserName=" + login.UserName +
                     "\nPassword=" + login.Password + "\n");
        std::filesystem::create_directories(dir.File("root/data/update"));
    }
    ~UpdateRestartTest() override {
        if (pid > 0) {
            test::SignalChild(pid, SIGKILL);
            WaitServer(pid);
        }
    }

    void Start() {
        std::filesystem::remove(PortsFile(dir));
        pid = StartServer(exe, {"/A", "/Q"});
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
    }

    /// A signed package in the update folder.
    void Package(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& id) {
        WriteSignedPackage(dir, "root/data/update/" + name, files, id);
    }
    static std::string Fees(const std::string& kind, int amounts) {
        std::vector<FeeRecord> records;
        for (int i = 0; i < amounts; ++i)
            records.push_back({kind, EncodeDate(2024, 1, 1), "EUR", "F" + std::to_string(i), "EUR",
                               10.0 + i, 0, 0});
        return FeeFile(3, records);
    }

    static TOutputs Send(TSOAPClient& client, const std::string& event,
                         const TValues& values = {}) {
        const TSOAPReply reply = client.ExecuteEvent(event, EncodeEventValues(values));
        EXPECT_EQ(reply.Status, 200) << event;
        EXPECT_EQ(reply.Fault, "") << event;
        return ParseAnswer(reply.Return);
    }

    /// Logs in on the login screen and plays the progress dialog as the GUI engine does until
    /// the run ends, or until `stop` answers true for an answer; true when it was stopped.
    /// Every item of the answers is kept in `seen`.
    bool LoginAndUpdate(const std::function<bool(const TOutputs&)>& stop = {},
                        TOutputs* seen = nullptr) {
        TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        EXPECT_EQ(client.Connect().Return, "True");
        Send(client, "Client.OnClientInit",
             {{"IPAddress", LocalIPv4Address()},
              {"ClientVersion", "99.0.0.0"},
              {"WinUserName", "tester"},
              {"CommandLine", "client.exe"}});
        Send(client, "OnClientInit_1", {{"ModalResult", ""}});
        Send(client, "OnClientInit_2");
        TOutputs output = Send(client, "FMFrmAccess_btnOK_OnClick",
                               {{"edtUsername.Text", "Administrator"}, {"edtPassword.Text", ""}});
        std::string onProgress, onMaxValue;
        int progress = 0, maxValue = 0;
        bool running = false;
        for (int sent = 0; sent < 5000; ++sent) {
            if (seen)
                seen->insert(seen->end(), output.begin(), output.end());
            if (stop && stop(output))
                return true;
            std::string callback;
            for (const TOutputItem& item : output) {
                if (item.Name == "FormGauge.OnProgress")
                    onProgress = item.Value;
                else if (item.Name == "FormGauge.OnMaxValue")
                    onMaxValue = item.Value;
                else if (item.Name == "FormGauge.MaxValue")
                    maxValue = StrToIntDef(item.Value, 0);
                else if (item.Name == "FormGauge.Progress")
                    progress = StrToIntDef(item.Value, 0);
                else if (item.Name == "FormGauge._Execute")
                    running = true;
                else if (item.Name == "Client._Callback")
                    callback = item.Value;
            }
            if (running) {
                if (progress >= maxValue) {
                    running = false;
                    output = Send(client, onMaxValue);
                } else {
                    output = Send(client, onProgress);
                }
            } else if (callback == "case_InsertUpdate") {
                output = Send(client, callback);
            } else {
                return false;
            }
        }
        ADD_FAILURE() << "the update run does not end";
        return false;
    }

    /// The imported fee amounts of a database, "kind:seqno=sum", sorted.
    static Strings Amounts(const std::string& database) {
        Strings out;
        auto db = ConnectTestDatabase(database);
        auto q = db->NewQuery();
        q->SetSQL("SELECT FAPP, FSEQNO, FSUM FROM FEE JOIN FDETAIL ON FDETAIL.FSCHED_ID = "
                  "FEE.FSCHED_ID ORDER BY FAPP, FSEQNO");
        q->Open();
        for (; !q->Eof(); q->Next())
            out.push_back(Trim(q->Fields(0).AsString()) + ":" + Trim(q->Fields(1).AsString()) +
                          "=" + q->Fields(2).AsString());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    std::string production, demo, exe;
    pid_t pid = -1;
};

// The message boxes of answers, "title|text".
Strings Boxes(const TOutputs& outputs) {
    Strings boxes;
    for (const TOutputItem& item : outputs)
        if (item.Name == "Client._ShowMessage")
            boxes.push_back(item.Value);
    return boxes;
}

TEST_F(UpdateRestartTest, AServerKilledInTheDemoPassSetsThePackageAsideUntilItIsPutBack) {
    Package("20240101.zip", {{"aatuvo.dat", Fees("AAK", 12)}, {"bbtuvo.dat", Fees("BBK", 12)}},
            "M1");
    Package("20240102.zip", {{"cctuvo.dat", Fees("CCK", 12)}}, "M2");
    const auto amounts = [](std::initializer_list<const char*> kinds) {
        Strings expected;
        for (const char* kind : kinds)
            for (int i = 0; i < 12; ++i)
                expected.push_back(std::string(kind) + ":F" + std::to_string(i) + "=" +
                                   std::to_string(10 + i));
        std::sort(expected.begin(), expected.end());
        return expected;
    };
    const Strings expected = amounts({"AAK", "BBK", "CCK"});

    Start();
    // Killed in the demo pass, inside the second file of the first package: its first file and
    // three amounts of the second written in the package's open transaction.
    bool demoPass = false;
    int demoAmounts = 0;
    const bool stopped = LoginAndUpdate([&](const TOutputs& output) {
        for (const TOutputItem& item : output) {
            if (item.Name == "FormGauge.Caption" && item.Value.rfind("demo mode", 0) == 0)
                demoPass = true;
            if (demoPass && item.Name == "FormGauge.Progress" && item.Value != "0")
                ++demoAmounts;
        }
        return demoAmounts >= 15;
    });
    ASSERT_TRUE(stopped);
    test::SignalChild(pid, SIGKILL);
    WaitServer(pid);
    pid = -1;
    // Production has every package; the demo nothing of the package it was killed in, whose
    // files go in whole or not at all: not even its first file.
    EXPECT_EQ(Amounts(production), expected);
    EXPECT_EQ(Amounts(demo), Strings{});
    EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/20240101.zip")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/20240102.zip")));

    // Started again, the next administrator login sets aside the package the server died in,
    // tells the administrator, and applies the other one; the lock the killed process held is
    // no obstacle.
    Start();
    TOutputs seen;
    EXPECT_FALSE(LoginAndUpdate({}, &seen));
    EXPECT_EQ(Amounts(demo), amounts({"CCK"}));
    EXPECT_FALSE(std::filesystem::exists(dir.File("root/data/update/20240101.zip")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/set-aside/20240101.zip")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("root/data/update/20240102.zip")));
    const Strings boxes = Boxes(seen);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("update package 20240101.zip. The package was set aside in " +
                            dir.File("root/data/update/set-aside")),
              std::string::npos)
        << boxes[0];
    EXPECT_NE(ServerLogOf(dir).find("Update package set aside: 20240101.zip"), std::string::npos);

    // Put back by the administrator, it is applied at the next login.
    std::filesystem::rename(dir.File("root/data/update/set-aside/20240101.zip"),
                            dir.File("root/data/update/20240101.zip"));
    seen.clear();
    EXPECT_FALSE(LoginAndUpdate({}, &seen));
    EXPECT_EQ(Boxes(seen), Strings{});
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid), 0);
    pid = -1;
    EXPECT_EQ(Amounts(production), expected);
    EXPECT_EQ(Amounts(demo), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.File("root/data/update/20240101.zip")));
}

// A package whose statements the server was checking when it was killed: not checked again by
// itself at the next login, but kept aside and told; the packages after it are applied.
TEST_F(UpdateRestartTest, APackageLeftHalfCheckedByAKillIsSetAsideAtTheNextLogin) {
    for (const std::string& path : {production, demo}) {
        auto db = ConnectTestDatabase(path);
        AddCountryTable(*db);
    }
    const Variant from = Variant::FromDateTime(EncodeDate(2024, 1, 1));
    const Variant to = Variant::FromDateTime(EncodeDate(2100, 1, 1));
    Package("20240101.zip",
            {{"structure.umn",
              StructureFile(3, {{"QUERYSTATEMENT",
                                 {"id_fq", "tnsmallname", "fqselect", "dateb", "datee"},
                                 {{5, "Country", std::string(CountrySelect), from, to}}}})}},
            "S1");
    Package("20240102.zip", {{"cctuvo.dat", Fees("CCK", 12)}}, "M2");
    Start();
    const bool stopped = LoginAndUpdate([](const TOutputs& output) {
        for (const TOutputItem& item : output)
            if (item.Name == "FormGauge.gbxProgress.Caption" &&
                item.Value.find("QUERYSTATEMENT") != std::string::npos)
                return true;
        return false;
    });
    ASSERT_TRUE(stopped);
    test::SignalChild(pid, SIGKILL);
    WaitServer(pid);
    pid = -1;
    EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/20240101.zip.running")));

    Start();
    TOutputs seen;
    EXPECT_FALSE(LoginAndUpdate({}, &seen));
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid), 0);
    pid = -1;
    EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/set-aside/20240101.zip")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("root/data/update/20240101.zip.running")));
    EXPECT_EQ(Boxes(seen).size(), 1u);
    for (const std::string& path : {production, demo}) {
        SCOPED_TRACE(path);
        auto db = ConnectTestDatabase(path);
        EXPECT_EQ(SortedRowTexts(*db, "SELECT PKGNAME FROM UPDATEPACKAGES"),
                  Strings{"20240102.zip|"});
        EXPECT_EQ(SortedRowTexts(*db, "SELECT COUNT(*) FROM QUERYSTATEMENT"), Strings{"1|"});
    }
}

} // namespace
} // namespace eqir::test
