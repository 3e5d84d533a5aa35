#include "data/local_query.h"
#include "foundation/config.h"
#include "support/database/firebird_server.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "server_process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Both programs' lines of the extension log.
int CountIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The administrator's start-up through the GUI engine's SOAP events, as a client sends them.
test::TSOAPReply LogInAsAdministrator(int port) {
    test::TSOAPClient client(static_cast<std::uint16_t>(port));
    EXPECT_EQ(client.Connect().Return, "True");
    client.ExecuteEvent("Client.OnClientInit", test::AdministratorClientInit());
    client.ExecuteEvent("OnClientInit_1",
                        test::EncodeEventValues({{"ModalResult", "RetryConnect=3"}}));
    return client.ExecuteEvent("OnClientInit_2", test::EncodeEventValues({}));
}

// Two server programs on one Firebird server, started together while their production database
// is missing: it is made once and neither program uses it half-made; a GUI-engine session on
// each logs in and both logins are journalled; a program killed outright leaves the other one
// and the database working.
TEST(TwoServerPrograms, ShareTheirDatabaseOnOneFirebirdServer) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir shared;
    const std::string database = server->Name(shared.File("eVAM.fdb"));
    test::TempDir dirs[2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        const std::string conf =
            "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
            test::PortsFile(dirs[i]) + "\n[Location]\nDataBaseProduction=" + database +
            "\n[Database]\nPassword=" + server->Login().Password + "\n";
        test::InstallServer(dirs[i], conf);
    }
    for (int i = 0; i < 2; ++i)
        pids[i] = test::StartServer(dirs[i].File("root/bin/eqir3-server"), {"/A", "/Q"});
    // Both start, and one makes the database through the server first: more than one start.
    for (auto& dir : dirs)
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; },
                                    3 * test::kWaitBound));

    std::string extLogs;
    for (auto& dir : dirs)
        extLogs += dir.Read("root/log/eqir3-server_ext.log");
    EXPECT_EQ(CountIn(extLogs, "Database created: " + database), 1) << extLogs;
    EXPECT_EQ(CountIn(extLogs, "CreateDatabaseIfMissing(" + database), 0) << extLogs;

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const test::TSOAPReply shown =
            LogInAsAdministrator(test::BoundPort(dirs[i], KeySOAPPort));
        const auto out = test::ParseAnswer(shown.Return);
        ASSERT_FALSE(out.empty()) << shown.Return;
        EXPECT_EQ(out.back(), (test::TOutputItem{"FMFrmMain._ShowModal", "ShowAccesForm"}))
            << shown.Return;
    }

    TLocalDataSet db(server->Login());
    db.DatabasePath = database;
    ASSERT_TRUE(db.Connect()) << db.LastConnectError();
    const auto logins = [&db] {
        TLocalQuery q(&db);
        q.SetSQL("SELECT COUNT(*) FROM JOURNAL WHERE UID = 10001 AND JNTYPE = 0 AND "
                 "JNDESCRIPTION CONTAINING '(QIR login: Administrator)'");
        q.Open();
        return q.Fields(0).AsInteger();
    };
    EXPECT_EQ(logins(), 2);

    // The first program dies without a word: the second one goes on and logs in again.
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    EXPECT_EQ(test::WaitServer(pids[0]), -1);
    const test::TSOAPReply again =
        LogInAsAdministrator(test::BoundPort(dirs[1], KeySOAPPort));
    EXPECT_NE(again.Return.find("ShowAccesForm"), std::string::npos) << again.Return;
    EXPECT_EQ(logins(), 3);

    ::kill(pids[1], SIGTERM);
    EXPECT_EQ(test::WaitServer(pids[1]), 0);
    db.Disconnect();
}

} // namespace
} // namespace eqir
