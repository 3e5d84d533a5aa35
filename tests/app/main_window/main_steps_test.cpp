// Follow-up events of the main window's multi-step commands: each runs only with the right of
// its command and after this session's own answer named it.

#include "app/main_window/main_form.h"

#include "app/app_session_fixture.h"
#include "app/dialogs/form_new.h"
#include "app/grid/form_list.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "platform/paths.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using TOutputs = std::vector<TOutputItem>;

const TOutputItem RightsBox{"Client._ShowMessage",
                            "Warning<|>You do not have appropriate rights to perform this "
                            "operation<|>0<|>&OK<|>"};

/// The values a hostile client sends with every forged follow-up: a confirmed dialog naming a
/// package, a folder and the first answer button.
const TValues Forged = {{"ModalResult", "True"},
                        {"Files", "C:\\pkgs\\pkg1.zip"},
                        {"Directory", "C:\\pkgs"}};

bool Moves(const TOutputs& output) {
    return std::any_of(output.begin(), output.end(), [](const TOutputItem& item) {
        return item.Name == "Client._SendFile" || item.Name == "Client._ReceiveFile" ||
               item.Name == "Client._GetFileList" || item.Name == "Client._CopyFile";
    });
}

/// A logged-in session on a database with the main window and the new dialog, user
/// management on for a user who holds no privilege until `AllRights`.
class MainStepsTest : public AppSessionTest {
protected:
    MainStepsTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        host.AddScreen(std::make_unique<TFormNew>());
        user = std::make_unique<TUser>(&host, services);
        user->IsLoggedIn = true;
        client = std::make_unique<TScriptedClient>(*user);
        fs::create_directories(user->Options->WorkFolder);
        fs::create_directories(user->Options->DatabaseFolder);
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        user->FormList->RefNo = "PCT/EP 2026-01";
        user->FormList->FormID = 42;
        user->Database = ConnectTestDatabase(NewDatabase());
        user->TVROUser::UserID = 20001; // no groups, so no privileges
        user->Options->UserManagement = true;
        user->Output.Clear();
    }

    void AllRights() { user->Options->UserManagement = false; }
    /// Files the server holds in the session's folders.
    std::size_t ServerFiles() const {
        std::size_t n = 0;
        for (const auto& folder : {user->Options->WorkFolder, user->Options->DatabaseFolder})
            for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder))
                ++n;
        return n;
    }
    /// Server log lines of refused follow-ups so far.
    long RefusedCount() const {
        const auto log = host.ServerLog();
        return std::count_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("L1 UID: ") &&
                   line.ends_with(" Follow-up event without its opening step refused");
        });
    }

    std::shared_ptr<TFakeSessionServices> fakes = std::make_shared<TFakeSessionServices>();
    std::shared_ptr<const TSessionServices> services{fakes, &fakes->Services};
    std::unique_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
};

TEST_F(MainStepsTest, EveryFollowUpIsAStepOfTheWindowAndAnEventOfItsTable) {
    TFormMain form;
    for (const TMainStep& step : MainSteps) {
        SCOPED_TRACE(std::string(step.Name));
        EXPECT_NE(FindMainEvent(step.Name), nullptr);
        EXPECT_EQ(form.StepRight(step.Name), std::optional<std::int32_t>(step.Right));
    }
    // a first step is no follow-up
    EXPECT_EQ(form.StepRight("FMFrmMain_mniImportXmlFile_OnClick"), std::nullopt);
}

TEST_F(MainStepsTest, AForgedFollowUpWithoutTheRightGetsTheRightsBoxAndMovesNothing) {
    for (const TMainStep& step : MainSteps) {
        if (step.Right == 0)
            continue;
        SCOPED_TRACE(std::string(step.Name));
        const TOutputs output = client->Send(std::string(step.Name), Forged);
        EXPECT_EQ(output, TOutputs{RightsBox});
        EXPECT_FALSE(Moves(output));
    }
    EXPECT_TRUE(fakes->ExecCalls.empty());
    EXPECT_TRUE(fakes->Exchange->Calls.empty());
    EXPECT_EQ(ServerFiles(), 0u);
}

TEST_F(MainStepsTest, AForgedFollowUpWithTheRightButNoOpeningStepReachesNoHandler) {
    AllRights();
    for (const TMainStep& step : MainSteps) {
        SCOPED_TRACE(std::string(step.Name));
        const long before = RefusedCount();
        const TOutputs output = client->Send(std::string(step.Name), Forged);
        EXPECT_EQ(output, TOutputs{});
        EXPECT_EQ(RefusedCount(), before + 1);
    }
    EXPECT_TRUE(fakes->ExecCalls.empty());
    EXPECT_TRUE(fakes->Exchange->Calls.empty());
    EXPECT_EQ(ServerFiles(), 0u);
}

TEST_F(MainStepsTest, TheImportOfAPackageRunsOnlyAsTheDialogueTheSessionOpened) {
    const std::string import2 = "FMFrmMain_mniImportXmlFile2_OnClick";
    const TValues chosen = {{"ModalResult", "True"}, {"Files", "C:\\pkgs\\pkg1.zip"}};
    // Without the import right: the first step and the forged second both show the box.
    EXPECT_EQ(client->Send("FMFrmMain_mniImportXmlFile_OnClick"), TOutputs{RightsBox});
    EXPECT_EQ(client->Send(import2, chosen), TOutputs{RightsBox});

    AllRights();
    // Forged before the dialog: nothing.
    EXPECT_EQ(client->Send(import2, chosen), TOutputs{});
    // The dialog names the follow-up; the answer to it asks for the upload once.
    const TOutputs dialog = client->Send("FMFrmMain_mniImportXmlFile_OnClick");
    ASSERT_FALSE(dialog.empty());
    EXPECT_EQ(dialog.back(),
              (TOutputItem{"OpenDialogXMLImport._Execute", "FMFrmMain_mniImportXmlFile2_OnClick"}));
    const TOutputs upload = client->Send(import2, chosen);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].Name, "Client._SendFile");
    EXPECT_EQ(SplitArray(upload[0].Value).front(), "C:\\pkgs\\pkg1.zip");
    // The same answer sent again is a forgery of its own.
    EXPECT_EQ(client->Send(import2, chosen), TOutputs{});
    // The upload's done event was named by the upload; once.
    EXPECT_EQ(client->Send("FMFrmMain_mniImportXmlFile3_OnClick", {{"ModalResult", "True"}}),
              TOutputs{});
    EXPECT_EQ(fakes->ExecCalls,
              (TCallLog{"ImportXmlPackage " + JoinPath(user->Options->DatabaseFolder, "pkg1.zip")}));
    EXPECT_EQ(client->Send("FMFrmMain_mniImportXmlFile3_OnClick", {{"ModalResult", "True"}}),
              TOutputs{});
    EXPECT_EQ(fakes->ExecCalls.size(), 1u);
}

TEST_F(MainStepsTest, ATransferDoneEventRunsAfterTheTransferTheSessionStarted) {
    AllRights();
    // The folder import: dialog, file list, then the copies, whose end runs the import.
    client->Send("FMFrmMain_mniImportXmlFolder_OnClick");
    const TOutputs list =
        client->Send("FMFrmMain_mniImportXmlFolder2_OnClick",
                     {{"ModalResult", "True"}, {"Directory", "C:\\pkgs"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "Client._GetFileList");
    // An empty list: the transfer ends at once and its done event runs inside this event.
    client->Send("FMFrmMain_mniImportXmlFolder3_OnClick", {{"ModalResult", "True"}, {"Files", ""}});
    EXPECT_EQ(fakes->ExecCalls, (TCallLog{"ImportXmlPackage "}));
    // The done event sent by the client afterwards is refused.
    client->Send("FMFrmMain_mniImportXmlFolder4_OnClick", {{"ModalResult", "True"}});
    EXPECT_EQ(fakes->ExecCalls.size(), 1u);
}

TEST_F(MainStepsTest, TheExportOfTheSelectionAsksTheExportRightFirst) {
    // before: the dialog opened and its follow-ups ran without the right
    EXPECT_EQ(client->Send("FMFrmMain_mniExportXmlFiles_OnClick"), TOutputs{RightsBox});
}

TEST_F(MainStepsTest, TheNewDialogsCreatingStepsRunOnlyAfterItsOwnOkClick) {
    AllRights();
    user->DialogMode = NewDraftMode;
    EXPECT_EQ(client->Send("FMFrmNew_btnOK2_OnClick"), TOutputs{});
    EXPECT_EQ(client->Send("FMFrmNew_btnOK1_OnClick", {{"ModalResult", "False"}}), TOutputs{});
    EXPECT_EQ(RefusedCount(), 2);
    EXPECT_TRUE(fakes->ExecCalls.empty());
}

} // namespace
} // namespace eqir::test
