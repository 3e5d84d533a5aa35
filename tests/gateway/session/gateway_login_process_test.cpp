// The real eqir3-server guessed at through its gateway and its login screen at once: both
// paths count the failures of a name together and both refuse a paused name.

#include "data/local_query.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "main/server_process.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "support/database/test_database.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using TOutputs = std::vector<TOutputItem>;

class GatewayLoginProcessTest : public ::testing::Test {
protected:
    GatewayLoginProcessTest() {
        database = MakeTestDatabase(dir, "eVAM.fdb");
        {
            auto db = ConnectTestDatabase(database);
            SetManagement(*db, false);
            EXPECT_TRUE(db->ExecSQL("UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0"));
            int uid = 70001;
            for (const char* name : {"anna", "bob", "carl"})
                InsertGatewayPerson(*db, {.Uid = uid++, .Name = name, .Password = std::string(name) + "-pw",
                                          .Legacy = true, .Rights = {20314, 20322, 20328, 20331}});
        }
        const TDatabaseLogin login = TestLogin();
        exe = InstallServer(dir, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
                                     PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + database +
                                     "\nDataBaseDemo=" + dir.File("demo.fdb") + "\n[Database]\nUserName=" +
                                     login.UserName + "\nPassword=" + login.Password +
                                     "\n[PMS]\nPmsMode=1\nPMSAllowProd=1\n");
        pid = StartServer(exe, {"/A", "/Q"});
        // The start makes the demonstration database first, which a loaded machine takes long over.
        EXPECT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }, 4 * kWaitBound));
    }
    ~GatewayLoginProcessTest() override {
        if (pid <= 0)
            return;
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(WaitServer(pid), 0);
    }

    /// The text of the login screen's message box after one login in a new session; empty
    /// when it logged in.
    std::string ScreenLogin(const std::string& name, const std::string& password) {
        TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        EXPECT_EQ(client.Connect().Return, "True");
        Send(client, "Client.OnClientInit",
             {{"IPAddress", LocalIPv4Address()}, {"ClientVersion", "99.0.0.0"}, {"WinUserName", "tester"},
              {"CommandLine", "client.exe"}});
        Send(client, "OnClientInit_1", {{"ModalResult", ""}});
        Send(client, "OnClientInit_2");
        for (const TOutputItem& item :
             Send(client, "FMFrmAccess_btnOK_OnClick", {{"edtUsername.Text", name}, {"edtPassword.Text", password}}))
            if (item.Name == "Client._ShowMessage") {
                const std::vector<std::string> parts = SplitArray(item.Value);
                return parts.size() > 1 ? parts[1] : item.Value;
            }
        return {};
    }
    /// The gateway's error id for an information request of `name` ("" = none).
    std::string GatewayLogin(const std::string& name, const std::string& password) {
        const TPMSReply reply =
            PostPMSSoap(BoundPort(dir, KeySOAPPort), "information",
                        GatewayFixture::Meta(name, password, "<information><application_id>1</application_id></information>",
                                             " mode=\"production\""));
        EXPECT_EQ(reply.Status, 200);
        return GatewayFixture::ErrorId(reply);
    }
    static TOutputs Send(TSOAPClient& client, const std::string& event, const TValues& values = {}) {
        const TSOAPReply reply = client.ExecuteEvent(event, EncodeEventValues(values));
        EXPECT_EQ(reply.Status, 200) << event;
        return ParseAnswer(reply.Return);
    }
    std::string Disabled(const std::string& name) {
        auto db = ConnectTestDatabase(database);
        auto q = db->NewQuery();
        q->SetSQL("SELECT UDISABLED FROM EUSERS WHERE UNAME = :N");
        q->ParamByName("N").SetAsString(name);
        q->Open();
        return q->Eof() ? "<none>" : Trim(q->Fields(0).AsString());
    }

    TempDir dir;
    std::string database;
    std::string exe;
    pid_t pid = -1;
};

TEST_F(GatewayLoginProcessTest, GuessesThroughTheGatewayAndTheLoginScreenMakeOneCount) {
    const std::string wrong = "Wrong password, 2 attempt(s) still allowed";
    const auto blocked = [](const std::string& name) {
        return "User name " + name + " is blocked, please contact your administrator";
    };
    // A logged-in gateway call goes on to the action: the application is not there.
    const std::string loggedIn = GatewayLogin("carl", "carl-pw");
    ASSERT_NE(loggedIn, "12");
    ASSERT_NE(loggedIn, "");

    // Two at the login screen, the third at the gateway: both refuse the right password.
    EXPECT_EQ(ScreenLogin("anna", "guess-1"), wrong);
    EXPECT_EQ(ScreenLogin("anna", "guess-2"), wrong);
    EXPECT_EQ(GatewayLogin("anna", "guess-3"), "12");
    EXPECT_EQ(ScreenLogin("anna", "anna-pw"), blocked("anna"));
    EXPECT_EQ(GatewayLogin("anna", "anna-pw"), "12");

    // Three at the gateway pause the name at the login screen, in any case.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GatewayLogin("bob", "guess"), "12");
    EXPECT_EQ(ScreenLogin("BOB", "bob-pw"), blocked("BOB"));
    EXPECT_EQ(ScreenLogin("carl", "carl-pw"), "") << "another name is not paused";

    // A success at the gateway starts the screen's count again.
    EXPECT_EQ(ScreenLogin("carl", "guess-1"), wrong);
    EXPECT_EQ(ScreenLogin("carl", "guess-2"), wrong);
    EXPECT_EQ(GatewayLogin("carl", "carl-pw"), loggedIn);
    EXPECT_EQ(ScreenLogin("carl", "guess-3"), wrong);
    EXPECT_EQ(ScreenLogin("carl", "carl-pw"), "");

    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid), 0);
    pid = -1;
    for (const char* name : {"anna", "bob", "carl"})
        EXPECT_EQ(Disabled(name), "0") << name << ": the pause writes nothing to the person's row";
}

} // namespace
} // namespace eqir::test
