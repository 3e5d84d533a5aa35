#include "reference/reference_services.h"

#include "app/session/user.h"
#include "reference/reference_fixture.h"
#include "reference/reference_session.h"
#include "support/scripted_client.h"

namespace eqir::test {
namespace {

class ReferenceServicesTest : public ReferenceSessionTest {};

TEST_F(ReferenceServicesTest, TheStateBelongsToFileManagerSessionsOnly) {
    EXPECT_NE(reference, nullptr);
    EXPECT_EQ(reference->AddrList, nullptr);
    TServerUser plain(&host);
    EXPECT_EQ(services.CreateSessionState(plain), nullptr);
    EXPECT_EQ(ReferenceOf(plain), nullptr);
    user->ReferenceState.reset();
    EXPECT_EQ(ReferenceOf(*user), nullptr);
}

TEST_F(ReferenceServicesTest, LogoutFreesTheStateAndWithdrawsItsLists) {
    reference->CreateAddressLists();
    ASSERT_NE(user->FindDataList("colRoleDataList"), nullptr);
    user->LoggedOut();
    EXPECT_EQ(user->ReferenceState, nullptr);
    EXPECT_EQ(user->FindDataList("colRoleDataList"), nullptr);
}

TEST_F(ReferenceServicesTest, RegisteredServicesMakeTheStateAtClientStartUp) {
    TSessionServices registry;
    RegisterReferenceServices(registry);
    ASSERT_NE(registry.Exchange, nullptr);
    auto session = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(registry));
    EXPECT_EQ(ReferenceOf(*session), nullptr);
    root.Write("config/eqir3-server.conf", "[Location]\nDataBaseProduction=" + databasePath +
                                               "\n[Database]\nUserName=" + TestLogin().UserName +
                                               "\nPassword=" + TestLogin().Password + "\n");
    session->OnClientInit_2();
    EXPECT_NE(ReferenceOf(*session), nullptr);
    EXPECT_NE(session->UpdateImport, nullptr);
    session.reset();
}

TEST_F(ReferenceServicesTest, OperationsNotBuiltShowTheNotAvailableBox) {
    TScriptedClient client(*user);
    struct Case {
        const char* Operation;
        std::function<bool()> Run;
    };
    const Case cases[] = {
        {"ExportFormToFile",
         [&] {
             services.ExportFormToFile(*user, "/tmp/x.zip", 3, "Done");
             return true;
         }},
    };
    for (const Case& c : cases) {
        user->Output.Clear();
        EXPECT_TRUE(c.Run()) << c.Operation;
        EXPECT_EQ(Last("Client._ShowMessage"),
                  "Information<|>This function is not available on this server.<|>0<|>&OK<|>")
            << c.Operation;
    }
    // The update driver is made at every client start-up: quietly.
    user->Output.Clear();
    EXPECT_NE(services.CreateUpdateImport(*user), nullptr);
    EXPECT_EQ(user->Output.Count(), 0);
    TServerUser plain(&host);
    EXPECT_EQ(services.CreateUpdateImport(plain), nullptr);
}

} // namespace
} // namespace eqir::test
