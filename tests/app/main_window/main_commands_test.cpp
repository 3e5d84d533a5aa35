/*
 * Tests the main window's command events on a logged-in session, using a grid over a real database
 * and a recording executor. For each event, the tests check which privileges stop it with the
 * no-rights box, which dialogs or callbacks it sends, and which executor calls it makes on which
 * FormIDs. `Show` first sets the grid's folder, current row and selection and clears the output
 * and call log. `SendOn` then passes the client's row and selection, and `ActedOn` reports to the
 * executor the forms that the command would act on. Follow-up steps receive the dialog mode,
 * target folder or convert mode that an earlier step would have left.
 */
#include "app/main_window/main_commands.h"

#include "app/grid_session_fixture.h"
#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/main_window/main_form.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "support/database/test_forms.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// Folder ids for the test rows. No row is placed in `Other`, so it serves only as a move target.
constexpr int Drafts = 60001;
constexpr int Templates = 60002;
constexpr int Other = 60003;

// One row inserted into the database. The status letter is the one the command rules check: F, S,
// R and C for the application states listed below, and T for a template.
struct CommandsFormRow {
    int formId;
    std::string refNo;
    char status;
    int folder;
};

/// Drafts, ready-to-sign, ready-to-send and sent applications in one folder, templates in
/// another and a draft and a template in the trash.
const CommandsFormRow CommandsRows[] = {
    {1, "d1", 'F', Drafts},    {2, "s1", 'S', Drafts},        {3, "r1", 'R', Drafts},
    {4, "c1", 'C', Drafts},    {6, "s2", 'S', Drafts},        {5, "t1", 'T', Templates},
    {7, "t2", 'T', Templates}, {8, "x1", 'F', TrashFolderId}, {9, "xt", 'T', TrashFolderId},
};

/// Every privilege the commands check.
const std::vector<int> AllRights = {20114, 20311, 20312, 20313, 20314, 20322, 20323, 20328,
                                    20329, 20331, 20332, 20341, 20342, 20343, 20344};

// The exact box sent when a privilege is missing. Its last field is empty, so no callback follows.
const std::string NoRightsBox = "Client._ShowMessage=Warning<|>You do not have appropriate "
                                "rights to perform this operation<|>0<|>&OK<|>";

// A modal dialog gives three items: creation from its template, showing it with the callback for
// its answer, and freeing it. For example, the new-form dialog has an empty callback.
std::vector<std::string> DialogOutput(const std::string& templateName, const std::string& form,
                                      const std::string& callback) {
    return {"Client._CreateFormModal=" + templateName + "<|>" + form,
            form + "._ShowModal=" + callback, form + "._Free="};
}

/// A logged-in session with the main window's handlers, a grid over a real database and the
/// recording executor, which keeps the FormIDs each command would act on.
class MainCommandsTest : public GridSessionTest {
protected:
    // Setup order matters. The form type and the form list must exist before rows are loaded.
    // `PrepareParts` creates the executor, which is only then taken from the fakes. `FormsOf`
    // makes each recorded call list the FormIDs from `ActedOn`, and `SignedFor` treats only form 2
    // as signed.
    MainCommandsTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        OpenGridSession();
        AddFormType(1, 1, "Patent", "1020");
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        for (const CommandsFormRow& row : CommandsRows)
            AddForm(row);
        user->PrepareParts(); // as after the client's first event: the executor is made
        exec = fakes.LastExecMain;
        exec->FormsOf = [this](TServerUser&) { return ActedOn(); };
        exec->SignedFor = [](std::int32_t formID) { return formID == 2; };
        client = std::make_unique<TScriptedClient>(*user);
        // The first event also sets the client's language; keep it out of the answers.
        client->Send("FMFrmMain_mniLegalInfo_OnClick");
        Grant(AllRights);
    }
    // The client was built from `*user`, so it is reset first.
    ~MainCommandsTest() override {
        client.reset();
        user.reset();
    }

    // Every row is inserted through the admin connection with the administrator as owner and form
    // type 1.
    void AddForm(const CommandsFormRow& r) {
        InsertTestForm(*admin, {r.formId, r.refNo, r.status, r.folder, AdministratorUserId, 1, 1,
                                45000 + r.formId});
    }

    // Grants every checked right except the missing ones. The tests that deny one right after
    // `Grant(AllRights)` depend on `Grant` replacing the held set.
    void GrantAllBut(const std::set<int>& missing) {
        std::vector<int> held;
        for (int right : AllRights)
            if (!missing.count(right))
                held.push_back(right);
        Grant(held);
    }

    TDBFormList& List() { return *user->FormList; }

    /// Shows the folder's rows, the current row on the form and the selection on the others.
    void Show(int folder, int current, const std::vector<int>& selected = {}) {
        List().FolderID = folder;
        List().TemplateMode = folder == Templates;
        List().ViewStatus = folder == Templates ? 'T' : 'A';
        List().CurrentRow = -2;
        List().ConvertMode = false;
        List().TargetFolder = 0;
        List().Reload(false);
        // Every folder shown holds rows, so a failed reload stops the test here rather than in a
        // later check.
        ASSERT_GT(List().RecordCount, 0);
        // A current value of 0 selects row 99, which lies past every folder's rows, so the grid
        // has no valid current row.
        List().SelectRow(current == 0 ? 99 : List().IndexOfForm(current));
        List().SetSelection(RowList(selected));
        // Clearing the output and the call log here means each check sees only what the command
        // under test produced.
        user->Output.Clear();
        fakes.ExecCalls.clear();
    }
    /// The grid rows of the forms, as the client names them.
    std::string RowList(const std::vector<int>& forms) {
        std::string rows;
        for (int form : forms)
            rows += (rows.empty() ? "" : ",") + std::to_string(List().IndexOfForm(form));
        return rows;
    }
    /// The FormIDs of the selection, or of the current row when nothing is selected.
    std::string ActedOn() {
        std::string forms;
        const std::vector<std::int32_t> rows = List().SelectedRows();
        if (rows.empty())
            return std::to_string(List().FormID);
        for (std::int32_t row : rows)
            forms += (forms.empty() ? "" : ",") + std::to_string(List().KeyAt(row)->FormID);
        return forms;
    }

    /// Follow-up events are sent as the answers to the dialogs the session opened; the rule
    /// that refuses them otherwise is shown in main_steps_test.cpp.
    std::vector<std::string> Send(const std::string& event, const TValues& values = {}) {
        user->OpenStep(event);
        std::vector<std::string> items;
        for (const TOutputItem& item : client->Send(event, values))
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// The event with the client's current row and selection of those forms.
    std::vector<std::string> SendOn(const std::string& event, int current,
                                    const std::vector<int>& selected, TValues more = {}) {
        more.push_back({"sgdFileList._Row", std::to_string(List().IndexOfForm(current))});
        more.push_back({"sgdFileList.RowSelectList", RowList(selected)});
        return Send(event, more);
    }

    // Points at the executor owned by the session; the tests only set its callbacks and result
    // flags.
    TRecordingExecMain* exec = nullptr;
    std::unique_ptr<TScriptedClient> client;
};

/// One command: where it starts, the session state left by an earlier step, the privileges
/// it needs (each one alone denies it), what it answers and what the executor is asked.
struct CommandCase {
    const char* event;
    int folder;
    int current;
    std::vector<int> selected;
    // Privileges tested one at a time. Each must produce the no-rights box and no executor call on
    // its own.
    std::vector<int> rights;
    std::vector<std::string> output;
    TCallLog calls;
    // Session state an earlier step would have left: the dialog mode, the target folder and
    // convert mode, plus extra client values such as a modal result.
    int dialogMode = 0;
    int target = 0;
    bool convertMode = false;
    TValues values = {};
};

// Each case is run once for every listed privilege with that privilege denied, then once with
// every right granted. The cases show selection winning over the current row: editing draft 1 with
// form 2 selected runs on [2]. They also show statuses that run nothing, such as forward on sent
// form 4 or edit on ready-to-sign form 2.
TEST_F(MainCommandsTest, CommandTable) {
    const std::vector<std::string> newDialog = DialogOutput("FMNew", "FMFrmNew", "");
    const std::vector<std::string> none;
    // Copy-type dialogs answer "True" when accepted, while the yes/no delete question answers "0"
    // for yes.
    const TValues ok = {{"ModalResult", "True"}};
    const TValues yes = {{"ModalResult", "0"}};
    const std::vector<CommandCase> cases = {
        {"FMFrmMain_btnNewDraft_OnClick", Drafts, 1, {}, {20311}, newDialog, {}},
        {"FMFrmMain_mniNewDraft_OnClick", Drafts, 1, {}, {20311}, newDialog, {}},
        {"FMFrmMain_pmiAppNewDraft_OnClick", Templates, 5, {}, {20311}, newDialog, {}},
        {"FMFrmMain_pmiAppInstance_OnClick", Templates, 5, {}, {20311}, newDialog, {}},
        {"FMFrmMain_mniNewTemplate_OnClick", Templates, 5, {}, {20341}, newDialog, {}},
        {"FMFrmMain_pmiAppNewTemplate_OnClick", Drafts, 1, {}, {20341}, newDialog, {}},
        {"FMFrmMain_pmiAppEdit_OnClick", Drafts, 4, {}, {}, none, {"StartMassCommand 20331 [4]"}},
        {"FMFrmMain_pmiAppEdit_OnClick", Drafts, 1, {2}, {}, none, {"StartMassCommand 20312 [2]"}},
        {"FMFrmMain_pmiAppEdit_OnClick", Drafts, 2, {}, {}, none, {}},
        {"FMFrmMain_pmiAppChange_OnClick",
         Templates,
         5,
         {5, 7},
         {},
         none,
         {"StartMassCommand 20342 [5,7]"}},
        {"FMFrmMain_btnForward_OnClick", Drafts, 1, {}, {}, none, {"StartMassCommand 20315 [1]"}},
        {"FMFrmMain_pmiAppForward_OnClick",
         Drafts,
         3,
         {},
         {},
         none,
         {"StartMassCommand 20399 [3]"}},
        {"FMFrmMain_btnForward_OnClick", Drafts, 4, {}, {}, none, {}},
        {"FMFrmMain_btnBackward_OnClick", Drafts, 3, {}, {}, none, {"StartMassCommand 20327 [3]"}},
        {"FMFrmMain_pmiAppBackward_OnClick",
         Drafts,
         2,
         {2, 6},
         {},
         none,
         {"StartMassCommand 20321 [2,6]"}},
        {"FMFrmMain_btnBackward_OnClick", Drafts, 1, {}, {}, none, {}},
        {"FMFrmMain_pmiAppSign_OnClick", Drafts, 2, {}, {}, none, {"StartMassCommand 20324 [2]"}},
        {"FMFrmMain_mniWorkSign_OnClick",
         Drafts,
         2,
         {2, 6},
         {},
         none,
         {"StartMassCommand 20324 [2,6]"}},
        {"FMFrmMain_pmiAppSend_OnClick", Drafts, 3, {}, {}, none, {"StartMassCommand 20399 [3]"}},
        {"FMFrmMain_mniWorkSend_OnClick", Drafts, 3, {}, {}, none, {"StartMassCommand 20399 [3]"}},
        {"FMFrmMain_pmiAppRemove_OnClick", Drafts, 3, {}, {}, none, {"StartMassCommand 20325 [3]"}},
        {"FMFrmMain_mniWorkRemove_OnClick",
         Drafts,
         2,
         {},
         {},
         none,
         {"StartMassCommand 20325 [2]"}},
        {"FMFrmMain_pmiAppToDraft_OnClick",
         Drafts,
         2,
         {},
         {},
         none,
         {"StartMassCommand 20321 [2]"}},
        {"FMFrmMain_mniWorkToDraft_OnClick",
         Drafts,
         3,
         {},
         {},
         none,
         {"StartMassCommand 20321 [3]"}},
        {"FMFrmMain_mniWorkToSign_OnClick",
         Drafts,
         1,
         {},
         {},
         none,
         {"StartMassCommand 20315 [1]"}},
        {"FMFrmMain_mniWorkToSign_OnClick",
         Drafts,
         3,
         {},
         {},
         none,
         {"StartMassCommand 20327 [3]"}},
        {"FMFrmMain_mniWorkToSign_OnClick", Drafts, 2, {}, {}, none, {}},
        {"FMFrmMain_mniWorkToSend_OnClick",
         Drafts,
         2,
         {},
         {},
         none,
         {"StartMassCommand 20326 [2]"}},
        {"FMFrmMain_pmiAppReady_OnClick", Drafts, 2, {}, {}, none, {"StartMassCommand 20326 [2]"}},
        {"FMFrmMain_pmiAppCopy_OnClick",
         Drafts,
         1,
         {},
         {20311},
         DialogOutput("FMCopy", "FMFrmCopy", "FMFrmMain_pmiAppCopy2_OnClick"),
         {}},
        {"FMFrmMain_pmiAppCreate_OnClick",
         Templates,
         5,
         {},
         {20344},
         DialogOutput("FMCopy", "FMFrmCopy", "FMFrmMain_pmiAppCopy2_OnClick"),
         {}},
        {"FMFrmMain_pmiAppCopy2_OnClick",
         Drafts,
         1,
         {},
         {20311},
         none,
         {"ExecCommand 20392 [1]"},
         11,
         0,
         false,
         ok},
        {"FMFrmMain_pmiAppCopy2_OnClick",
         Templates,
         5,
         {},
         {20344},
         none,
         {"ExecCommand 20392 [5]"},
         11,
         0,
         false,
         ok},
        {"FMFrmMain_pmiAppProperties_OnClick",
         Templates,
         5,
         {},
         {20342},
         DialogOutput("FMCopy", "FMFrmCopy", "FMFrmMain_pmiAppProperties2_OnClick"),
         {}},
        {"FMFrmMain_pmiAppProperties2_OnClick",
         Templates,
         5,
         {},
         {20342},
         none,
         {"ExecCommand 20393 [5]"},
         12,
         0,
         false,
         ok},
        {"FMFrmMain_pmiAppRename_OnClick",
         Drafts,
         1,
         {},
         {20312},
         DialogOutput("FMCopy", "FMFrmCopy", "FMFrmMain_pmiAppRename2_OnClick"),
         {}},
        {"FMFrmMain_pmiAppRename2_OnClick",
         Drafts,
         1,
         {},
         {20312},
         none,
         {"ExecCommand 20394 [1]"},
         13,
         0,
         false,
         ok},
        {"FMFrmMain_pmiAppConvert_OnClick",
         Drafts,
         1,
         {},
         {20341},
         DialogOutput("FrmSaveAs", "FormSaveAs", "FMFrmMain_pmiAppConvert2_OnClick"),
         {}},
        {"FMFrmMain_pmiAppConvert2_OnClick",
         Drafts,
         1,
         {1, 3},
         {20341},
         none,
         {"StartMassCommand 20398 [1,3]"},
         0,
         Templates,
         true},
        {"FMFrmMain_pmiAppMove_OnClick",
         Drafts,
         1,
         {},
         {20114},
         {"Client._Callback=FMFrmMain_mniMoveToFolder0_OnClick"},
         {}},
        {"FMFrmMain_pmiAppRestore_OnClick",
         TrashFolderId,
         8,
         {},
         {20114},
         {"Client._Callback=FMFrmMain_mniMoveToFolder0_OnClick"},
         {}},
        {"FMFrmMain_mniMoveToFolder_OnClick",
         Drafts,
         1,
         {},
         {20114},
         {"Client._Callback=FMFrmMain_mniMoveToFolder0_OnClick"},
         {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick",
         Drafts,
         1,
         {1, 2},
         {},
         DialogOutput("FMFolders", "FMFrmFolders", "FMFrmMain_mniMoveToFolder2_OnClick"),
         {}},
        {"FMFrmMain_mniMoveToFolder2_OnClick",
         Drafts,
         1,
         {1, 2},
         {20114},
         none,
         {"StartMassCommand 20395 [1,2]"},
         0,
         Other},
        {"FMFrmMain_pmiAppDelete_OnClick",
         Drafts,
         1,
         {},
         {20313},
         {"Client._Callback=FMFrmMain_mniDelete1_OnClick"},
         {}},
        {"FMFrmMain_btnDelete_OnClick",
         Templates,
         5,
         {},
         {20343},
         {"Client._Callback=FMFrmMain_mniDelete1_OnClick"},
         {}},
        {"FMFrmMain_mniDelete0_OnClick",
         Drafts,
         2,
         {2, 3},
         {20323, 20329},
         {"Client._Callback=FMFrmMain_mniDelete1_OnClick"},
         {}},
        {"FMFrmMain_mniDelete2_OnClick",
         Drafts,
         1,
         {1, 4},
         {20313, 20332},
         none,
         {"StartMassCommand 20395 [1,4]"},
         0,
         0,
         false,
         yes},
        {"FMFrmMain_mniDelete2_OnClick",
         TrashFolderId,
         8,
         {},
         {20313},
         none,
         {"StartMassCommand 20391 [8]"},
         0,
         0,
         false,
         yes},
        {"FMFrmMain_mniListAttached_OnClick",
         Drafts,
         1,
         {},
         {20314},
         none,
         {"ExecCommand 20396 [1]"}},
        {"FMFrmMain_btnAttachOpen_OnClick",
         Drafts,
         4,
         {},
         {20331},
         none,
         {"ExecCommand 20396 [4]"}},
        {"FMFrmMain_btnAttachOpen_OnClick",
         Drafts,
         3,
         {},
         {20328},
         none,
         {"ExecCommand 20396 [3]"}},
        {"FMFrmMain_mniListAttached_OnClick",
         Drafts,
         2,
         {},
         {20322},
         none,
         {"ExecCommand 20396 [2]"}},
        {"FMFrmMain_mniListAttached_OnClick",
         Templates,
         5,
         {},
         {},
         none,
         {"ExecCommand 20396 [5]"}},
    };
    // The trace names the event and current form, so a failure points at one table entry.
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " on form " + std::to_string(c.current));
        // Each privilege alone stops the command with the no-rights box.
        for (int right : c.rights) {
            // State is rebuilt before every send because each command may change the list or the
            // dialog mode that the next send depends on.
            Show(c.folder, c.current, c.selected);
            user->DialogMode = c.dialogMode;
            List().TargetFolder = c.target;
            List().ConvertMode = c.convertMode;
            GrantAllBut({right});
            EXPECT_EQ(SendOn(c.event, c.current, c.selected, c.values),
                      std::vector<std::string>{NoRightsBox})
                << right;
            // A denied command must also leave the executor untouched, not just show the box.
            EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << right;
        }
        Show(c.folder, c.current, c.selected);
        user->DialogMode = c.dialogMode;
        List().TargetFolder = c.target;
        List().ConvertMode = c.convertMode;
        Grant(AllRights);
        EXPECT_EQ(SendOn(c.event, c.current, c.selected, c.values), c.output);
        EXPECT_EQ(fakes.ExecCalls, c.calls);
    }
}

// Opening a row always ends with the file-list refresh callback, even after a denial. Sent form 4
// runs 20331, draft 1 runs 20312 and template 5 runs 20311, each behind the right of the same
// number. Ready-to-send form 3 starts mass command 20399, and no checked right stops it, so the
// denial half is skipped for it.
TEST_F(MainCommandsTest, OpenRunsWhatTheRowsStatusMeans) {
    struct Case {
        int folder;
        int form;
        int right;
        TCallLog calls;
    };
    const Case cases[] = {
        {Drafts, 4, 20331, {"ExecCommand 20331 [4]"}},
        {Drafts, 1, 20312, {"ExecCommand 20312 [1]"}},
        {Templates, 5, 20311, {"ExecCommand 20311 [5]"}},
        {Drafts, 3, 0, {"StartMassCommand 20399 [3]"}},
    };
    const std::string refresh = "Client._Callback=FMFrmMain_GridUpdateFileList";
    for (const Case& c : cases) {
        Show(c.folder, c.form);
        EXPECT_EQ(Send("FMFrmMain_mniOpen_OnClick"), std::vector<std::string>{refresh});
        EXPECT_EQ(fakes.ExecCalls, c.calls) << c.form;
        if (c.right == 0)
            continue;
        Show(c.folder, c.form);
        GrantAllBut({c.right});
        EXPECT_EQ(Send("FMFrmMain_mniOpen_OnClick"),
                  (std::vector<std::string>{NoRightsBox, refresh}));
        EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << c.form;
        Grant(AllRights);
    }
}

// Opening a dialog sets the session's dialog mode: 1 for a new draft, 2 for a new template, 11 for
// copy, 12 for properties and 13 for rename. The two new-form dialogs set FormTyp to 1 and leave
// the text as it was. Copy and rename use the row's reference, and properties uses its stored
// description.
TEST_F(MainCommandsTest, DialogsStartFromTheCurrentRow) {
    struct Case {
        const char* event;
        int folder;
        int form;
        int mode;
        std::string text;
    };
    const Case cases[] = {
        {"FMFrmMain_btnNewDraft_OnClick", Templates, 7, 1, ""},
        {"FMFrmMain_mniNewTemplate_OnClick", Drafts, 1, 2, ""},
        {"FMFrmMain_pmiAppCopy_OnClick", Drafts, 3, 11, "r1"},
        {"FMFrmMain_pmiAppProperties_OnClick", Templates, 7, 12, "about t2"},
        {"FMFrmMain_pmiAppRename_OnClick", Drafts, 4, 13, "c1"},
    };
    for (const Case& c : cases) {
        Show(c.folder, c.form);
        user->DialogMode = 0;
        user->ExecState.DialogText = "<before>";
        user->ExecState.FormTyp = 0;
        Send(c.event);
        EXPECT_EQ(user->DialogMode, c.mode) << c.event;
        EXPECT_EQ(user->ExecState.DialogText, c.text.empty() ? "<before>" : c.text) << c.event;
        EXPECT_EQ(user->ExecState.FormTyp, c.mode <= 2 ? 1 : 0) << c.event;
    }
    // Converting keeps the rows, the shown folder as target and the description.
    Show(Drafts, 1);
    SendOn("FMFrmMain_pmiAppConvert_OnClick", 3, {1, 3});
    EXPECT_EQ(List().SelectedRow, List().IndexOfForm(3));
    EXPECT_EQ(List().Selection, RowList({1, 3}));
    EXPECT_EQ(List().TargetFolder, Drafts);
    EXPECT_TRUE(List().ConvertMode);
    EXPECT_EQ(user->ExecState.DialogText, "about r1");
    // Starting a move proposes the form's own folder.
    Show(Drafts, 2);
    Send("FMFrmMain_mniMoveToFolder_OnClick");
    EXPECT_EQ(List().TargetFolder, Drafts);
}

// A copy-type follow-up runs only when its own dialog mode is set and the answer is "True". Copy
// pairs with mode 11, properties with 12 and rename with 13.
TEST_F(MainCommandsTest, ACopyDialogClosedWithoutOkOrInAnotherModeRunsNothing) {
    struct Case {
        const char* event;
        int mode;
        const char* answer;
    };
    const Case cases[] = {
        {"FMFrmMain_pmiAppCopy2_OnClick", 11, "False"},
        {"FMFrmMain_pmiAppCopy2_OnClick", 13, "True"},
        {"FMFrmMain_pmiAppProperties2_OnClick", 11, "True"},
        {"FMFrmMain_pmiAppRename2_OnClick", 12, "True"},
        {"FMFrmMain_pmiAppRename2_OnClick", 13, ""},
    };
    for (const Case& c : cases) {
        Show(Drafts, 1);
        user->DialogMode = c.mode;
        EXPECT_TRUE(Send(c.event, {{"ModalResult", c.answer}}).empty()) << c.event;
        EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << c.event << " " << c.mode;
    }
}

// Deleting sent form 4 together with draft 1 needs both 20332 and 20313, but not 20329. When both
// rights are missing, only one box is sent, because checking stops at the first denial.
TEST_F(MainCommandsTest, DeleteOfASentAndADraftStopsAtTheFirstDenial) {
    struct Case {
        std::set<int> missing;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {{20332, 20313}, {NoRightsBox}},
        {{20332}, {NoRightsBox}},
        {{20313}, {NoRightsBox}},
        {{20329}, {"Client._Callback=FMFrmMain_mniDelete1_OnClick"}},
        {{}, {"Client._Callback=FMFrmMain_mniDelete1_OnClick"}},
    };
    for (const Case& c : cases) {
        Show(Drafts, 4, {4, 1});
        GrantAllBut(c.missing);
        EXPECT_EQ(Send("FMFrmMain_pmiAppDelete_OnClick"), c.output) << c.missing.size();
    }
    // The answer is checked again on the rows it names, not on the earlier selection.
    Show(Drafts, 1, {1});
    GrantAllBut({20332});
    EXPECT_EQ(SendOn("FMFrmMain_mniDelete2_OnClick", 1, {1, 4}, {{"ModalResult", "0"}}),
              std::vector<std::string>{NoRightsBox});
    EXPECT_EQ(fakes.ExecCalls, TCallLog{});
}

// The question depends on whether the shown folder holds templates, and on whether the client sent
// any selection. Even a one-row selection, "1", gives the plural text. The key is only a label for
// failures.
TEST_F(MainCommandsTest, TheDeleteQuestionByRowAndSelection) {
    struct Case {
        int folder;
        int form;
        std::string selection;
        std::string key;
        std::string text;
    };
    const Case cases[] = {
        {Templates, 5, "", "51", "Are you sure you want to delete this template?"},
        {Templates, 5, "0,1", "52", "Are you sure you want to delete these templates?"},
        {Drafts, 1, "", "53", "Are you sure you want to delete this application?"},
        {Drafts, 3, "1", "54", "Are you sure you want to delete these applications?"},
    };
    for (const Case& c : cases) {
        Show(c.folder, c.form);
        EXPECT_EQ(
            Send("FMFrmMain_mniDelete1_OnClick", {{"sgdFileList.RowSelectList", c.selection}}),
            std::vector<std::string>{"Client._ShowMessage=Warning<|>" + c.text +
                                     "<|>0<|>&Yes,&No<|>FMFrmMain_mniDelete2_OnClick"})
            << c.key;
    }
    // Any answer but yes deletes nothing.
    for (const char* answer : {"1", "", "x"}) {
        Show(Drafts, 1);
        EXPECT_TRUE(
            SendOn("FMFrmMain_mniDelete2_OnClick", 1, {}, {{"ModalResult", answer}}).empty());
        EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << answer;
        EXPECT_NE(List().TargetFolder, DeleteTargetFolder) << answer;
    }
    // Yes sends the rows to the trash.
    Show(Drafts, 1);
    SendOn("FMFrmMain_mniDelete2_OnClick", 2, {}, {{"ModalResult", "0"}});
    EXPECT_EQ(List().TargetFolder, DeleteTargetFolder);
    EXPECT_EQ(fakes.ExecCalls, TCallLog{"StartMassCommand 20395 [2]"});
}

// In the trash, selecting draft 8 and template 9 together makes both the picker step and the final
// move do nothing. A single row, or a selection of one kind, moves. `ActedOn` is read after the
// send because the selection from the first step is still in place.
TEST_F(MainCommandsTest, TemplatesAndDraftsMovedTogetherDoNothing) {
    struct Case {
        int current;
        std::vector<int> selected;
        bool moves;
    };
    const Case cases[] = {
        {8, {8, 9}, false}, {9, {8, 9}, false}, {9, {}, true}, {8, {}, true}, {9, {9}, true},
    };
    for (const Case& c : cases) {
        Show(TrashFolderId, c.current);
        const std::vector<std::string> output =
            SendOn("FMFrmMain_mniMoveToFolder0_OnClick", c.current, c.selected);
        EXPECT_EQ(output, c.moves ? DialogOutput("FMFolders", "FMFrmFolders",
                                                 "FMFrmMain_mniMoveToFolder2_OnClick")
                                  : std::vector<std::string>{})
            << c.current << " " << c.selected.size();
        // The last step refuses the mix too, even when the picker was not shown.
        List().TargetFolder = Other;
        List().ConvertMode = false;
        Send("FMFrmMain_mniMoveToFolder2_OnClick");
        EXPECT_EQ(fakes.ExecCalls,
                  c.moves ? TCallLog{"StartMassCommand 20395 [" + ActedOn() + "]"} : TCallLog{})
            << c.current;
    }
}

// Move and convert share one rule. They run nothing when there is no target, when the target is
// the shown folder, or when the target is the all-applications folder. Form 1 already lies in
// Drafts, so choosing Drafts while all applications are shown also moves nothing. A run uses 20398
// for convert and 20395 for move.
TEST_F(MainCommandsTest, ChoosingTheCurrentFolderOrNoFolderMovesNothing) {
    struct Case {
        int shown;
        int target;
        bool moves;
    };
    const Case cases[] = {
        {Drafts, Drafts, false},
        {Drafts, 0, false},
        {Drafts, Other, true},
        {AllApplicationsFolderId, Drafts, false},
        {AllApplicationsFolderId, AllApplicationsFolderId, false},
        {AllApplicationsFolderId, 0, false},
        {AllApplicationsFolderId, Other, true},
    };
    for (const Case& c : cases) {
        for (const char* event :
             {"FMFrmMain_mniMoveToFolder2_OnClick", "FMFrmMain_pmiAppConvert2_OnClick"}) {
            Show(c.shown, 1);
            List().TargetFolder = c.target;
            List().ConvertMode = std::string(event).find("Convert") != std::string::npos;
            EXPECT_TRUE(Send(event).empty()) << event;
            EXPECT_EQ(fakes.ExecCalls,
                      c.moves ? TCallLog{std::string("StartMassCommand ") +
                                         (List().ConvertMode ? "20398" : "20395") + " [1]"}
                              : TCallLog{})
                << event << " " << c.shown << " -> " << c.target;
        }
    }
}

// Forward on a ready-to-sign form first asks whether it is signed. Signed form 2 moves on with
// 20326, while unsigned form 6 is signed with 20324.
TEST_F(MainCommandsTest, ForwardOnAReadyToSignFormSignsOnlyWhenNotSigned) {
    struct Case {
        int form;
        TCallLog calls;
    };
    const Case cases[] = {
        {2, {"IsSigned 2", "StartMassCommand 20326 [2]"}},
        {6, {"IsSigned 6", "StartMassCommand 20324 [6]"}},
    };
    for (const Case& c : cases) {
        for (const char* event :
             {"FMFrmMain_btnForward_OnClick", "FMFrmMain_pmiAppForward_OnClick"}) {
            Show(Drafts, c.form);
            EXPECT_TRUE(Send(event).empty());
            EXPECT_EQ(fakes.ExecCalls, c.calls) << event;
        }
    }
}

// A row or selection that is past the grid, negative, not a number, empty, or has an empty item
// runs nothing and leaves the earlier selection as it was. Drafts shows five rows, indices 0–4, so
// row 5 is past the end.
TEST_F(MainCommandsTest, RowsOutsideTheGridRunNothing) {
    struct Case {
        const char* event;
        std::string row;
        std::string selection;
        TValues more;
    };
    const Case cases[] = {
        {"FMFrmMain_mniMoveToFolder0_OnClick", "99", "", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "-1", "", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "x", "", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "", "", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "0", "0,99", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "0", "0,a", {}},
        {"FMFrmMain_mniMoveToFolder0_OnClick", "0", "0,,1", {}},
        {"FMFrmMain_pmiAppConvert_OnClick", "5", "", {}},
        {"FMFrmMain_pmiAppConvert_OnClick", "0", "-2", {}},
        {"FMFrmMain_mniDelete2_OnClick", "5", "", {{"ModalResult", "0"}}},
        {"FMFrmMain_mniDelete2_OnClick", "0", "1,7", {{"ModalResult", "0"}}},
        {"FMFrmMain_mniDelete2_OnClick", " 1x", "", {{"ModalResult", "0"}}},
    };
    for (const Case& c : cases) {
        Show(Drafts, 1, {1});
        TValues values = c.more;
        values.push_back({"sgdFileList._Row", c.row});
        values.push_back({"sgdFileList.RowSelectList", c.selection});
        EXPECT_TRUE(Send(c.event, values).empty()) << c.event << " " << c.row << " " << c.selection;
        EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << c.event;
        EXPECT_EQ(List().Selection, RowList({1})) << c.event;
    }
    // No current row: nothing runs, whatever the command.
    for (const char* event :
         {"FMFrmMain_btnForward_OnClick", "FMFrmMain_pmiAppSign_OnClick",
          "FMFrmMain_pmiAppSend_OnClick", "FMFrmMain_pmiAppCopy_OnClick",
          "FMFrmMain_pmiAppRename_OnClick", "FMFrmMain_pmiAppMove_OnClick",
          "FMFrmMain_pmiAppDelete_OnClick", "FMFrmMain_pmiAppRequest_OnClick",
          "FMFrmMain_mniListAttached_OnClick", "FMFrmMain_pmiAppChange_OnClick"}) {
        Show(Drafts, 0);
        EXPECT_TRUE(Send(event).empty()) << event;
        EXPECT_EQ(fakes.ExecCalls, TCallLog{}) << event;
        EXPECT_EQ(fakes.Exchange->Calls, TCallLog{}) << event;
    }
}

// A request exports current form 3 through the exchange, then imports the pending request file. It
// also copies FormTyp 7 into SourceFormTyp.
TEST_F(MainCommandsTest, RequestExportsTheFormAndImportsThePendingRequest) {
    Show(Drafts, 3);
    user->ExecState.FormTyp = 7;
    user->ExecState.SourceFormTyp = 0;
    EXPECT_TRUE(Send("FMFrmMain_pmiAppRequest_OnClick").empty());
    EXPECT_EQ(fakes.Exchange->Calls, TCallLog{"ExportFormToFile  3 "});
    EXPECT_EQ(fakes.ExecCalls,
              TCallLog{"ImportXmlPackage " + user->Options->PendingRequestFileName()});
    EXPECT_EQ(user->ExecState.SourceFormTyp, 7);
}

// When the export fails, nothing is imported and SourceFormTyp keeps its earlier value.
TEST_F(MainCommandsTest, RequestStopsWhenNoPackageCouldBeBuilt) {
    Show(Drafts, 3);
    user->ExecState.FormTyp = 7;
    user->ExecState.SourceFormTyp = 0;
    fakes.Exchange->ExportResult = false;
    EXPECT_TRUE(Send("FMFrmMain_pmiAppRequest_OnClick").empty());
    EXPECT_EQ(fakes.Exchange->Calls, TCallLog{"ExportFormToFile  3 "});
    EXPECT_EQ(fakes.ExecCalls, TCallLog{});
    EXPECT_EQ(user->ExecState.SourceFormTyp, 0);
}

// Unlocking removes every file under the session's temporary folder, including subfolders, and
// sends the file-list enter callback. The form's row stays in the database.
TEST_F(MainCommandsTest, UnlockReleasesTheFormEmptiesTheTemporaryFolderAndRefreshes) {
    Show(Drafts, 1);
    ASSERT_FALSE(user->TempDir.empty());
    for (const char* sub : {"db", "work"}) {
        fs::create_directories(fs::path(user->TempDir) / sub);
        std::ofstream(fs::path(user->TempDir) / sub / "left.xml") << "x";
    }
    std::ofstream(fs::path(user->TempDir) / "top.tmp") << "x";
    ASSERT_TRUE(user->LockForm(1, 1));
    user->ExecState.FormID = 1;
    const std::vector<std::string> output = Send("FMFrmMain_UnlockForm");
    EXPECT_NE(
        std::find(output.begin(), output.end(), "Client._Callback=FMFrmMain_sgdFileList_OnEnter"),
        output.end());
    for (const char* file : {"db/left.xml", "work/left.xml", "top.tmp"})
        EXPECT_FALSE(fs::exists(fs::path(user->TempDir) / file)) << file;
    auto q = admin->NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM Forms WHERE FormID = 1");
    q->Open();
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);
    // Another session may take the form now.
    EXPECT_TRUE(user->IsFormFree(1));
}

// While a run is open, the temporary files stay. The lock is released only when no transaction is
// open; with the run's update pending, the form stays locked.
TEST_F(MainCommandsTest, UnlockDuringARunReleasesTheFormButLeavesTheRunItsFoldersAndWork) {
    struct Case {
        const char* name;
        bool workOpen;
        bool released;
    };
    // Releasing the lock commits: with the run's work open it waits for the run's end.
    const Case cases[] = {{"no open work", false, true}, {"the run's work open", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Show(Drafts, 1);
        for (const char* sub : {"db", "work"}) {
            fs::create_directories(fs::path(user->TempDir) / sub);
            std::ofstream(fs::path(user->TempDir) / sub / "internal.xml") << "x";
        }
        ASSERT_TRUE(user->LockForm(1, 1));
        user->ExecState.FormID = 1;
        exec->RunOpenResult = true;
        if (c.workOpen) {
            user->Database->StartTransaction();
            ASSERT_TRUE(user->Database->ExecSQL(
                "UPDATE Forms SET Retry = 9 WHERE FormID = 1"));
        }
        const std::vector<std::string> output = Send("FMFrmMain_UnlockForm");
        EXPECT_NE(std::find(output.begin(), output.end(),
                            "Client._Callback=FMFrmMain_sgdFileList_OnEnter"),
                  output.end());
        for (const char* file : {"db/internal.xml", "work/internal.xml"})
            EXPECT_TRUE(fs::exists(fs::path(user->TempDir) / file)) << file;
        EXPECT_EQ(user->Database->InTransaction(), c.workOpen);
        EXPECT_EQ(user->IsFormFree(1), c.released);
        // The run's own end settles its work.
        user->Database->Rollback();
        auto q = admin->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM Forms WHERE FormID = 1 AND Retry = 9");
        q->Open();
        EXPECT_EQ(q->Fields(0).AsInteger(), 0);
        exec->RunOpenResult = false;
        // Ends the run and releases the lock so that the next case can lock form 1 again.
        user->UnlockForm(1);
    }
}

} // namespace
} // namespace eqir::test
