/*
 * Checks how the reference services attach a reference state to a session. Only a file-manager
 * session gets one. Logout frees it and withdraws its lists. Registering the services makes the
 * state at client start-up and serves the export screen under its form name. Services handed a
 * plain session do nothing and write no output.
 */
#include "reference/reference_services.h"

#include "app/session/user.h"
#include "reference/exchange/export_screen.h"
#include "reference/reference_fixture.h"
#include "reference/reference_session.h"
#include "support/scripted_client.h"

namespace eqir::test {
namespace {

class ReferenceServicesTest : public ReferenceSessionTest {};

TEST_F(ReferenceServicesTest, TheStateBelongsToFileManagerSessionsOnly) {
    EXPECT_NE(reference, nullptr);
    EXPECT_EQ(reference->AddrList, nullptr);
    // A TServerUser that is not the fixture's file-manager session gets no state.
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
    // the export screen is served under its form name
    const TScreenFactory* exports = registry.FindScreen("fmfrmexportsxml");
    ASSERT_NE(exports, nullptr);
    EXPECT_NE(dynamic_cast<TFormExportsXml*>((*exports)().get()), nullptr);
    auto session = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(registry));
    EXPECT_EQ(ReferenceOf(*session), nullptr);
    // The configuration written before start-up holds the test database path and login.
    // OnClientInit_2 runs only after it is in place.
    root.Write("config/eqir3-server.conf", "[Location]\nDataBaseProduction=" + databasePath +
                                               "\n[Database]\nUserName=" + TestLogin().UserName +
                                               "\nPassword=" + TestLogin().Password + "\n");
    session->OnClientInit_2();
    EXPECT_NE(ReferenceOf(*session), nullptr);
    EXPECT_NE(session->UpdateImport, nullptr);
    session.reset();
}

TEST_F(ReferenceServicesTest, ServicesOutsideAFileManagerSessionDoNothing) {
    TServerUser plain(&host);
    // A plain session makes the export fail without writing any output.
    EXPECT_FALSE(services.ExportFormToFile(plain, "C:\\x.zip", 3, "Done"));
    EXPECT_EQ(plain.Output.Count(), 0);
    // The update driver is made at every client start-up: quietly.
    user->Output.Clear();
    EXPECT_NE(services.CreateUpdateImport(*user), nullptr);
    EXPECT_EQ(user->Output.Count(), 0);
    EXPECT_EQ(services.CreateUpdateImport(plain), nullptr);
}

} // namespace
} // namespace eqir::test
