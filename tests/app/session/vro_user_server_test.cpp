#include "app/session/vro_user.h"

#include "app/app_session_fixture.h"
#include "platform/sysutils.h"
#include "support/database/firebird_server.h"
#include "support/wait_until.h"

namespace eqir::test {
namespace {

class ServerVROUserTest : public AppSessionTest {
protected:
    // The text of the last message box the session showed.
    static std::string ShownMessage(TServerUser& user) {
        for (const auto& e : user.Output)
            if (e.Name == "Client._ShowMessage" && e.Object.Value.IsArray() &&
                e.Object.Value.AsArray().size() > 1)
                return e.Object.Value.AsArray()[1].AsString();
        return "<none>";
    }
};

// Two server processes on one Firebird server: a form that a session of the other process holds
// is refused here with the holder in the message, and freed when that process is killed.
TEST_F(ServerVROUserTest, FormLockedByAnotherProcessIsRefusedUntilThatProcessDies) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    const std::string name = server->Name(NewDatabase());
    TVROUser user(&host);
    user.OpenDatabase(name, server->Login());
    ASSERT_NE(user.Database, nullptr);
    ASSERT_TRUE(user.Database->Connected()) << user.Database->LastConnectError();
    user.LoadUser(10001);
    user.IPAddress = "10.0.0.9";

    LockHolderProcess other(name, server->Login().Password, 7,
                            "10001=/srv/a/eqir3-server.conf\r\nIP Address: 10.0.0.7\r\n"
                            "User login: anna");
    const std::string answer = other.Line();
    ASSERT_EQ(answer.rfind("locked ", 0), 0u) << answer;

    EXPECT_FALSE(user.LockForm(7, 1));
    // The holder lines as a session reads them before telling the user.
    EXPECT_FALSE(user.IsFormFree(7));
    user.Output.Clear();
    user.ShowFormLockedMessage(false);
    EXPECT_EQ(ShownMessage(user), "The requested document/form is locked by another user IP "
                                  "Address: 10.0.0.7\r\nUser login: anna. Please, try opening "
                                  "it later.");

    other.Kill();
    EXPECT_TRUE(WaitUntil([&] { return user.IsFormFree(7); }));
    EXPECT_TRUE(user.LockForm(7, 1));

    // Now held here: a session of the other process is refused.
    LockHolderProcess again(name, server->Login().Password, 7, "10002=/srv/b/x.conf");
    EXPECT_EQ(again.Line().rfind("refused ", 0), 0u);
}

} // namespace
} // namespace eqir::test
