// Two servers, each with its own root, on one database of a Firebird server: an application
// one of them is sending is never filed a second time by the other, neither while the send runs
// nor after its server was killed in the middle of it. The office's own count of "pbeg" is the
// witness.

#include "main/server_process.h"
#include "support/database/firebird_server.h"
#include "support/filing/fake_office.h"
#include "support/filing/main_window_road.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

int Begins(const TFakeOffice& office) {
    int begins = 0;
    for (const TOfficeRequest& request : office.Requests())
        begins += request.Type == "pbeg";
    return begins;
}

/// The user of a server: the main window open on the application, sending it when asked.
class TSendingUser {
public:
    TSendingUser(int port, const std::string& clientDisk)
        : client_(static_cast<std::uint16_t>(port)), engine_(client_, clientDisk) {}

    bool Open() { return OpenMainWindow(engine_); }
    /// Selects the application and presses Send; the boxes this showed, in order.
    std::vector<std::string> Send() {
        const std::size_t before = engine_.Boxes.size();
        engine_.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine_.Click("FMFrmMain", "mniWorkSend");
        return {engine_.Boxes.begin() + static_cast<std::ptrdiff_t>(before), engine_.Boxes.end()};
    }
    const std::vector<std::string>& Problems() const { return engine_.Problems; }

private:
    TSOAPClient client_;
    TSoapGuiEngine engine_;
};

// Server A's user signs and sends; the office holds its answer to the first request for the
// receipt. Server B's user sends the same application meanwhile: nothing goes and the user is
// told. A is killed outright: B's next send tells its user of the cut-off transmission and
// files nothing; only the send after that one files it.
TEST(TwoServersSending, AnApplicationIsFiledOnceWhateverTheOtherServerDoes) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir dirA, dirB;
    TMainWindowRoad road(dirA);
    TFakeOffice office(road.Office());
    TMainWindowRoad::HoldFirstReceipt(office);
    const std::string exeA = road.Install(office.URL(), server);
    const std::string exeB = road.InstallBeside(dirB);
    const pid_t pidA = StartServer(exeA, {"/A", "/Q"});
    const pid_t pidB = StartServer(exeB, {"/A", "/Q"});
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    const int portA = WaitSoapPort(dirA);
    const int portB = WaitSoapPort(dirB);
    bool killedA = false;
    std::thread userA;
    // Whatever fails below: A ends, the held answer goes, A's user is joined, B ends.
    struct TEnd {
        pid_t A, B;
        bool& KilledA;
        TFakeOffice& Office;
        std::thread& UserA;
        ~TEnd() {
            if (!KilledA) {
                SignalChild(A, SIGKILL);
                WaitServer(A);
            }
            Office.Release();
            if (UserA.joinable())
                UserA.join();
            SignalChild(B, SIGTERM);
            WaitServer(B);
        }
    } end{pidA, pidB, killedA, office, userA};
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);

    userA = road.SignAndSendAside(portA);
    ASSERT_TRUE(WaitUntil([&] { return office.Holding() > 0; }))
        << "A's send never reached the receipt";
    ASSERT_EQ(Begins(office), 1);
    const std::string record = "SELECT STATE FROM SENDRECORD WHERE FORMID = 1";
    EXPECT_EQ(road.Value(record), "transmitting");

    TSendingUser userB(portB, dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> beside = userB.Send();
    EXPECT_EQ(Begins(office), 1) << "sent beside A's running send";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "R");
    // Told by the form's lock, which A's session holds while it sends.
    ASSERT_EQ(beside.size(), 1u) << "B's user is told";
    EXPECT_EQ(beside[0].rfind("Warning|The requested document/form is locked by another user ", 0),
              0u)
        << beside[0];
    EXPECT_NE(beside[0].find("(QIR login: Administrator). Please, try opening it later."),
              std::string::npos)
        << beside[0];
    EXPECT_EQ(road.Value(record), "transmitting");

    // A dies mid-send; the database ends its connection, the record's sender is gone.
    ASSERT_TRUE(SignalChild(pidA, SIGKILL));
    EXPECT_EQ(WaitServer(pidA), -1);
    killedA = true;
    office.Release();
    EXPECT_TRUE(WaitUntil([&] {
        return road.Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = "
                          "(SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1)") == "0";
    })) << "A's connection outlived A";

    const std::vector<std::string> told = userB.Send();
    EXPECT_EQ(Begins(office), 1) << "sent before B's user was told";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "R");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was interrupted and may have reached the office"), std::string::npos)
        << told[0];
    EXPECT_EQ(road.Value(record), "told");

    EXPECT_EQ(userB.Send(), std::vector<std::string>{});
    EXPECT_EQ(Begins(office), 2);
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "C");
    EXPECT_EQ(road.Value(record), "filed");
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
