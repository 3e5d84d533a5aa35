/*
 * Tests the main window's selection handlers by sending client events through a scripted client to
 * a logged-in grid session. The fixture fills that session with installed form types, a conversion
 * rule and a set of test forms across user folders, templates and the trash, and it marks two
 * forms as signed through the recording executor. Each test first shows a folder in the grid, and
 * usually selects rows, before it sends the event under test. It then compares the flattened
 * "Name=Value" output items, the list and session state, or the executor calls against a table of
 * cases. Helpers turn form ids into grid rows, so no test depends on the order in which the grid
 * lists its rows.
 */
#include "app/main_window/main_selection.h"

#include "app/grid_session_fixture.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/main_window/main_form.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "support/database/test_forms.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// Ids of the user folders these tests use; Child lies below Parent, and EmptyFolder holds no form
// from the table below.
constexpr int SelectionDrafts = 60001;
constexpr int SelectionTemplates = 60002;
constexpr int EmptyFolder = 60004;
constexpr int Parent = 60005;
constexpr int Child = 60006;

/// Form types: a recent patent (convertible), an old design build, the payment tool and a
/// type that is only viewed.
constexpr int Patent = 1, Design = 2, Payment = 3, Viewed = 4;

/// Applications of every status in one folder, templates in another, the trash, and a
/// folder whose only form lies in its sub-folder.
const TTestForm Forms[] = {
    {1, "d1", 'F', SelectionDrafts},
    {2, "s1", 'S', SelectionDrafts},
    {3, "r1", 'R', SelectionDrafts},
    {4, "c1", 'C', SelectionDrafts},
    {6, "s2", 'S', SelectionDrafts},
    {10, "old", 'F', SelectionDrafts, 10001, Design, 3},
    {11, "pay", 'F', SelectionDrafts, 10001, Payment},
    {12, "red", 'F', SelectionDrafts, 10001, Patent, 1, 45000, 2},
    {13, "view", 'C', SelectionDrafts, 10001, Viewed},
    {5, "t1", 'T', SelectionTemplates},
    {7, "t2", 'T', SelectionTemplates, 10001, Design, 3},
    {8, "x1", 'F', TrashFolderId},
    {9, "xt", 'T', TrashFolderId},
    {14, "below", 'F', Child},
};

/// Forms whose stored package names a signatory.
const std::set<int> Signed = {2, 3};

// Renders a flag as "1" or "0", which is how the output items and the client's inputs carry
// booleans.
std::string SelectionBool(bool value) {
    return value ? "1" : "0";
}

// Fixture giving each test a logged-in user with the main screen, form types, test forms, a
// recording executor and a scripted client, all built in the constructor in the order they depend
// on each other.
class MainSelectionTest : public GridSessionTest {
protected:
    // The forms are inserted before PrepareParts, the executor is read only after PrepareParts has
    // made it, and the client is created last, once the user is fully set up.
    MainSelectionTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        OpenGridSession();
        AddTypes();
        // Gives the form code PT (the Patent type's code) a conversion entry; the popup cases that
        // expect the convert item rely on it.
        user->Options->ConvertTable.Add("PT=PTX<|>convert/ptx");
        // The login fills the session's captions.
        FillLibConsts(*user->Constants, *user);
        // The list starts in view 'A', the same view that Show sets for every folder except the
        // template folder.
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        for (const TTestForm& form : Forms)
            InsertTestForm(*admin, form);
        user->PrepareParts(); // as after the client's first event: the executor is made
        // Kept so the signature hook can be installed; the test cases count its calls through
        // fakes.ExecCalls.
        exec = fakes.LastExecMain;
        // Only forms 2 and 3 report a signatory; form 6 has status 'S' but is unsigned, and that
        // gives the signed/unsigned mixed cases.
        exec->SignedFor = [](std::int32_t formID) { return Signed.count(formID) > 0; };
        client = std::make_unique<TScriptedClient>(*user);
        // The first event also sets the client's language; keep it out of the answers.
        client->Send("FMFrmMain_mniLegalInfo_OnClick");
        // These rights are what the handlers check; 20312 is also the command that Enter on a
        // draft row passes to the executor in KeyboardTable.
        Grant({20112, 20113, 20115, 20312, 20313});
    }
    // The client was built over *user, so it is released first and never outlives the session it
    // drives.
    ~MainSelectionTest() override {
        client.reset();
        user.reset();
    }

    /// The installed form types, as the session's settings hold them.
    void AddTypes() {
        // Arguments are the localize number, type, name, code and build; Design is the only type
        // with build "0900", which makes the Design forms the "old build" cases.
        AddType(Patent, 1, "Patent", "PT", "1020");
        AddType(Design, 3, "Design", "DS", "0900");
        AddType(Payment, 1, "Payment", "QZMPTL", "1020");
        AddType(Viewed, 1, "Viewed", "VW", "1020").ViewOnly = true;
    }
    // Sets the form code and a fees code of code + "-fees", except that VW gets an empty fees
    // code; the fees test expects that empty entry as a trailing comma.
    TOptionsItem& AddType(int localize, int type, const std::string& name, const std::string& code,
                          const std::string& build) {
        TOptionsItem& item = AddFormType(localize, type, name, build);
        item.FormCode = code;
        item.FeesCode = code == "VW" ? "" : code + "-fees";
        return item;
    }


    // Dereferences FormList without a check, so tests that reset the list, as
    // HandlersWithoutAGridChangeNothing does, must not call it.
    TDBFormList& List() { return *user->FormList; }

    /// The grid shows the folder (template mode for the template folders).
    void Show(int folder) {
        List().FolderID = folder;
        List().TemplateMode = folder == SelectionTemplates;
        List().ViewStatus = folder == SelectionTemplates ? 'T' : 'A';
        List().CurrentRow = -2;
        List().Selection.clear();
        List().Reload(false);
        user->Output.Clear();
    }
    // Tests ask for rows by form id because the grid's order is not fixed; -1-style results come
    // from IndexOfForm itself.
    int RowOf(int form) { return List().IndexOfForm(form); }
    // Joins the grid rows of the forms with commas, e.g. forms {1, 2} listed at rows 3 and 0 give
    // "3,0", the format of RowSelectList.
    std::string RowList(const std::vector<int>& forms) {
        std::string rows;
        for (int form : forms)
            rows += (rows.empty() ? "" : ",") + std::to_string(RowOf(form));
        return rows;
    }
    /// The client selects the row of `current` with the rows of `selected`.
    std::vector<std::string> Select(int current, const std::vector<int>& selected = {}) {
        return Send("FMFrmMain_sgdFileList_OnDLClick",
                    {{"sgdFileList._Row", std::to_string(RowOf(current))},
                     {"sgdFileList.RowSelectList", RowList(selected)}});
    }

    // ExecCalls is cleared first so that checks see only the executor calls made by this event.
    // Each output item is flattened to "Name=Value".
    std::vector<std::string> Send(const std::string& event, const TValues& values = {}) {
        fakes.ExecCalls.clear();
        std::vector<std::string> items;
        for (const TOutputItem& item : client->Send(event, values))
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// The values of the named items, in order of the names.
    static std::vector<std::string> Values(const std::vector<std::string>& output,
                                           const std::vector<std::string>& names) {
        std::vector<std::string> values;
        for (const std::string& name : names) {
            std::string value = "<none>";
            for (const std::string& item : output)
                if (item.rfind(name + "=", 0) == 0)
                    value = item.substr(name.size() + 1);
            values.push_back(value);
        }
        return values;
    }
    /// The items of a rule table whose rule held.
    template <class Rules>
    static std::set<std::string> Shown(const std::vector<std::string>& output, const Rules& rules) {
        std::set<std::string> shown;
        for (const auto& rule : rules) {
            const std::string item(rule.Item);
            const auto at = std::find_if(output.begin(), output.end(), [&](const std::string& o) {
                return o.rfind(item + "=", 0) == 0;
            });
            EXPECT_NE(at, output.end()) << item;
            if (at != output.end() && at->substr(item.size() + 1) == "1")
                shown.insert(item.substr(0, item.find('.')));
        }
        return shown;
    }
    /// The references of every row, in grid order.
    std::vector<std::string> References() {
        std::vector<std::string> refs;
        for (int row = 0; row < List().RecordCount; ++row) {
            std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
            std::string text;
            List().GetCell(List().TemplateMode ? 0 : 1, row, a1, a2, a3, text);
            refs.push_back(text);
        }
        return refs;
    }
    // Counts rows straight from the database through the admin connection, so the check does not
    // depend on what the grid has loaded.
    int CountForms(int folder) {
        auto q = admin->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM Forms WHERE FolderID = :F");
        q->ParamByName("F").Value = Variant(folder);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    TRecordingExecMain* exec = nullptr;
    std::unique_ptr<TScriptedClient> client;
};

// Checks that the clicked row becomes the shown form, that the selection keeps only valid rows,
// and that the status caption counts the selected rows.
TEST_F(MainSelectionTest, RowSelectionShowsTheRowAndCountsTheSelectedRows) {
    struct Case {
        const char* name;
        std::string row;
        std::string selection;
        int formShown;
        std::string selectionKept;
        std::string items;
    };
    Show(SelectionDrafts);
    // The rows are read once, after Show, and reused across the cases, because selecting rows does
    // not reorder the grid.
    const std::string r1 = std::to_string(RowOf(1)), r2 = std::to_string(RowOf(2)),
                      r3 = std::to_string(RowOf(3));
    // Third case: "x", "-1", "999" are dropped while " r2" with a leading space is kept, so the
    // count is 2. With an empty selection the count is still 1, because it counts the current row
    // alone.
    const Case cases[] = {
        {"one row", r1, "", 1, "", "1"},
        {"three rows", r2, r1 + "," + r2 + "," + r3, 2, r1 + "," + r2 + "," + r3, "3"},
        {"junk and rows outside the grid are left out", r3, r1 + ",x,-1,999, " + r2, 3,
         r1 + "," + r2, "2"},
        {"a row outside the grid shows no form", "999", "", NoFormSelected, "", "1"},
    };
    for (const Case& c : cases) {
        const auto out =
            Send("FMFrmMain_sgdFileList_OnDLClick",
                 {{"sgdFileList._Row", c.row}, {"sgdFileList.RowSelectList", c.selection}});
        EXPECT_EQ(List().FormID, c.formShown) << c.name;
        // SelectedRow keeps the number sent, even 999, although no form lies there.
        EXPECT_EQ(List().SelectedRow, std::stoi(c.row)) << c.name;
        EXPECT_EQ(List().Selection, c.selectionKept) << c.name;
        // The caption starts with two spaces before "Items selected:".
        EXPECT_EQ(Values(out, {"FMFrmMain.pnlStatus2.Caption"})[0], "  Items selected: " + c.items)
            << c.name;
        EXPECT_NE(
            std::find(out.begin(), out.end(), "lblFormID.Caption=" + std::to_string(c.formShown)),
            out.end())
            << c.name;
    }
    // A row that is no number changes nothing.
    Select(4);
    for (const char* junk : {"", "x", "2x", "0x10"}) {
        EXPECT_TRUE(Send("FMFrmMain_sgdFileList_OnDLClick",
                         {{"sgdFileList._Row", junk}, {"sgdFileList.RowSelectList", r1}})
                        .empty())
            << junk;
        EXPECT_EQ(List().FormID, 4) << junk;
        EXPECT_EQ(List().Selection, "") << junk;
    }
}

// Checks which application popup items become visible for each mix of folder, current row and
// selected rows. The forward and backward flags are the client's button states sent with the
// popup, and the trash cases show that these flags are ignored there.
TEST_F(MainSelectionTest, ApplicationPopupTable) {
    struct Case {
        const char* name;
        int folder;
        int current;
        std::vector<int> selected;
        bool forward;
        bool backward;
        std::set<std::string> visible;
        int signatureQuestions;
    };
    // signatureQuestions is the number of executor calls the popup makes; e.g. forms 2 and 6
    // together give 2, while a draft mixed in with form 2 gives 0.
    const Case cases[] = {
        {"recent draft",
         SelectionDrafts,
         1,
         {},
         true,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit", "pmiAppForward", "pmiAppConvert",
          "pmiAppCopy", "pmiAppRename"},
         0},
        {"drafts and ready to sign mixed",
         SelectionDrafts,
         1,
         {1, 2},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove"},
         0},
        {"two drafts: no single-row items",
         SelectionDrafts,
         1,
         {1, 12},
         true,
         true,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit", "pmiAppBackward", "pmiAppForward"},
         0},
        {"signed ready to sign",
         SelectionDrafts,
         2,
         {},
         true,
         true,
         {"pmiAppDelete", "pmiAppMove", "pmiAppBackward", "pmiAppSign", "pmiAppRemove",
          "pmiAppReady", "pmiAppCopy"},
         1},
        {"signed and unsigned ready to sign",
         SelectionDrafts,
         2,
         {2, 6},
         false,
         true,
         {"pmiAppDelete", "pmiAppMove", "pmiAppBackward"},
         2},
        {"signed ready to send",
         SelectionDrafts,
         3,
         {},
         true,
         true,
         {"pmiAppDelete", "pmiAppMove", "pmiAppToDraft", "pmiAppBackward", "pmiAppSend",
          "pmiAppRemove", "pmiAppCopy"},
         1},
        {"sent of a convertible type",
         SelectionDrafts,
         4,
         {},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit", "pmiAppCopy", "pmiAppRequest"},
         0},
        {"sent of a type only viewed",
         SelectionDrafts,
         13,
         {},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit"},
         0},
        {"draft of a build that is not recent",
         SelectionDrafts,
         10,
         {},
         true,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit", "pmiAppForward"},
         0},
        {"recent draft selected with an old one",
         SelectionDrafts,
         1,
         {1, 10},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit"},
         0},
        {"draft of the payment tool",
         SelectionDrafts,
         11,
         {},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppEdit"},
         0},
        {"trash: the client's step buttons do not count",
         TrashFolderId,
         8,
         {},
         true,
         true,
         {"pmiAppDelete", "pmiAppMove"},
         0},
        {"template in the trash",
         TrashFolderId,
         9,
         {},
         true,
         true,
         {"pmiAppDelete", "pmiAppMove"},
         0},
        {"recent template",
         SelectionTemplates,
         5,
         {},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppInstance", "pmiAppCreate", "pmiAppChange",
          "pmiAppProperties"},
         0},
        {"template of an old build",
         SelectionTemplates,
         7,
         {},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove", "pmiAppProperties"},
         0},
        {"two templates, one old",
         SelectionTemplates,
         5,
         {5, 7},
         false,
         false,
         {"pmiAppDelete", "pmiAppMove"},
         0},
        {"empty folder", EmptyFolder, 1, {}, true, true, {}, 0},
    };
    for (const Case& c : cases) {
        Show(c.folder);
        // The empty folder has no rows, so no row is selected and the popup runs on an empty grid.
        if (c.folder != EmptyFolder)
            Select(c.current, c.selected);
        const auto out =
            Send("FMFrmMain_pmiApp_OnPopup", {{"btnForward.Enabled", SelectionBool(c.forward)},
                                              {"btnForward.Hint", "Next step"},
                                              {"btnBackward.Enabled", SelectionBool(c.backward)},
                                              {"btnBackward.Hint", "Back step"}});
        EXPECT_EQ(Shown(out, ApplicationPopupRules), c.visible) << c.name;
        // One output item per rule, plus the two captions copied from the client's button hints.
        EXPECT_EQ(out.size(), ApplicationPopupRules.size() + 2) << c.name;
        EXPECT_EQ(Values(out, {"pmiAppForward.Caption", "pmiAppBackward.Caption"}),
                  (std::vector<std::string>{"Next step", "Back step"}))
            << c.name;
        EXPECT_EQ(static_cast<int>(fakes.ExecCalls.size()), c.signatureQuestions) << c.name;
        // The pass over the selection leaves the current row current.
        if (c.folder != EmptyFolder) {
            // The popup walks over the selected forms; afterwards the form shown must again be the
            // current one.
            EXPECT_EQ(List().FormID, c.current) << c.name;
        }
    }
}

// In the Forms folder the rows are form types, and the popup offers new drafts and, for Patent
// alone, new templates.
TEST_F(MainSelectionTest, FormTypesOfTheFormsFolderOfferNewDraftsAndTemplates) {
    struct Case {
        int row;
        std::set<std::string> visible;
    };
    Show(FormsFolderId);
    ASSERT_EQ(List().RecordCount, 3); // the viewed type is not listed
    std::map<std::string, int> rowOfName;
    // Selecting each row loads its RefNo, which here is the type name, so the cases can find their
    // row by name whatever the order.
    for (int row = 0; row < List().RecordCount; ++row) {
        List().SelectRow(row);
        rowOfName[List().RefNo] = row;
    }
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"Patent", {"pmiAppNewDraft", "pmiAppNewTemplate"}},
        {"Design", {"pmiAppNewDraft"}},
        {"Payment", {"pmiAppNewDraft"}},
    };
    for (const auto& [name, visible] : cases) {
        Send("FMFrmMain_sgdFileList_OnDLClick",
             {{"sgdFileList._Row", std::to_string(rowOfName[name])},
              {"sgdFileList.RowSelectList", ""}});
        EXPECT_EQ(Shown(Send("FMFrmMain_pmiApp_OnPopup"), ApplicationPopupRules), visible) << name;
    }
}

// Checks which workflow menu items are enabled for each status, for signed and unsigned forms, and
// for forms in the trash and the template folder.
TEST_F(MainSelectionTest, WorkflowMenuTable) {
    struct Case {
        const char* name;
        int folder;
        int current;
        std::vector<int> selected;
        std::set<std::string> enabled;
    };
    // Form 12 is the draft "with red errors"; it enables nothing, while the plain draft form 1
    // enables only the move to signing.
    const Case cases[] = {
        {"draft without red errors", SelectionDrafts, 1, {}, {"mniWorkToSign"}},
        {"draft with red errors", SelectionDrafts, 12, {}, {}},
        {"signed ready to sign",
         SelectionDrafts,
         2,
         {},
         {"mniWorkRemove", "mniWorkSign", "mniWorkToDraft", "mniWorkToSend"}},
        {"unsigned ready to sign", SelectionDrafts, 6, {}, {"mniWorkSign", "mniWorkToDraft"}},
        {"signed and unsigned", SelectionDrafts, 2, {2, 6}, {"mniWorkToDraft"}},
        {"ready to send",
         SelectionDrafts,
         3,
         {},
         {"mniWorkRemove", "mniWorkSend", "mniWorkToDraft", "mniWorkToSign"}},
        {"sent", SelectionDrafts, 4, {}, {}},
        {"draft in the trash", TrashFolderId, 8, {}, {}},
        {"template", SelectionTemplates, 5, {}, {}},
    };
    for (const Case& c : cases) {
        Show(c.folder);
        Select(c.current, c.selected);
        const auto out = Send("FMFrmMain_mniWorkflow_OnClick");
        EXPECT_EQ(Shown(out, WorkflowRules), c.enabled) << c.name;
        // Exactly one output item per workflow rule, so no extra items are sent.
        EXPECT_EQ(out.size(), WorkflowRules.size()) << c.name;
    }
}

/// The folder items over a tree of user folders: one with forms, an empty one, and one whose
/// only form lies in its sub-folder.
TEST_F(MainSelectionTest, FolderItemsFollowTheFolderAndItsForms) {
    // The folders must exist in the database before the tree is created, so that the tree can
    // select them by id.
    InsertTestFolder(*admin, SelectionDrafts, 0, "Drafts");
    InsertTestFolder(*admin, EmptyFolder, 0, "Empty");
    InsertTestFolder(*admin, Parent, 0, "Parent");
    InsertTestFolder(*admin, Child, Parent, "Child");
    user->FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(*user, "trvFolders");
    struct Case {
        int folder;
        std::set<std::string> enabled;
        bool trashVisible;
    };
    // The new-folder items are enabled in every case; `with` adds them to each expected set.
    const std::set<std::string> always = {"mniNewFolder", "pmiNewFolder"};
    auto with = [&](std::set<std::string> more) {
        more.insert(always.begin(), always.end());
        return more;
    };
    const std::set<std::string> subFolders = {"mniNewSubFolder", "pmiNewSubFolder"};
    const std::set<std::string> renaming = {"mniRenameFolder", "pmiRenameFolder", "mniNewSubFolder",
                                            "pmiNewSubFolder"};
    // Only EmptyFolder gets the delete items; Parent has no forms of its own but its sub-folder
    // does, so it gets the renaming set without delete.
    std::set<std::string> deleting = renaming;
    deleting.insert({"mniDeleteFolder", "pmiDeleteFolder"});
    const Case cases[] = {
        {TemplatesFolderId, with(subFolders), false},
        {TrashFolderId, with({"pmiEmptyTrash"}), true},
        {AllApplicationsFolderId, with({"pmiEmptyTrash"}), false},
        {DefaultFolderId, with({}), false},
        {FormsFolderId, with({"pmiEmptyTrash"}), false},
        {SelectionDrafts,
         with({"pmiEmptyTrash", "mniRenameFolder", "pmiRenameFolder", "mniNewSubFolder",
               "pmiNewSubFolder"}),
         false},
        {EmptyFolder, with(deleting), false},
        {Parent, with(renaming), false},
    };
    for (const Case& c : cases) {
        // The folder is chosen in the tree first and also shown in the grid, because the items
        // depend on both the tree node and the grid's forms.
        user->SetInput("ID", Variant(std::to_string(c.folder)));
        user->DispatchEvent("trvFolders_OnChangeNode");
        ASSERT_EQ(user->FolderTree->GetSelectedId(), c.folder);
        Show(c.folder);
        // The popup and the main menu must yield the same items for the same folder.
        for (const char* event : {"FMFrmMain_pmiFolder_OnPopup", "FMFrmMain_mniFolder_OnClick"}) {
            const auto out = Send(event);
            std::set<std::string> enabled;
            for (const TFolderRule& rule : FolderItemRules) {
                const std::string item(rule.Item);
                // The visibility item is compared on its own below; pmiEmptyTrash in the expected
                // sets therefore comes from another rule of the same control.
                if (item == "pmiEmptyTrash.Visible")
                    continue;
                if (Values(out, {item})[0] == "1")
                    enabled.insert(item.substr(0, item.find('.')));
            }
            EXPECT_EQ(enabled, c.enabled) << event << " " << c.folder;
            EXPECT_EQ(Values(out, {"pmiEmptyTrash.Visible"})[0], SelectionBool(c.trashVisible))
                << c.folder;
            EXPECT_EQ(out.size(), FolderItemRules.size()) << c.folder;
        }
    }
}

// Checks the key handler by key code, active control and folder: the folder items it refreshes,
// the follow-up client items it sends, and the executor calls it makes.
TEST_F(MainSelectionTest, KeyboardTable) {
    InsertTestFolder(*admin, SelectionDrafts, 0, "Drafts");
    InsertTestFolder(*admin, EmptyFolder, 0, "Empty");
    user->FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(*user, "trvFolders");
    struct Case {
        const char* name;
        std::string key;
        std::string control;
        int folder;
        bool editing;
        bool folderItems;
        std::vector<std::string> then;
        std::vector<std::string> calls;
    };
    // The confirmation box whose Yes calls the folder-delete handler; it is expected only when
    // Delete hits the tree of an empty user folder.
    const std::string deleteFolder =
        "Client._ShowMessage=Warning<|>Are you sure you want to delete "
        "this folder?<|>0<|>&Yes,&No<|>FMFrmMain_mniDeleteFolder1_OnClick";
    // Control names match in any letter case, e.g. "SGDFILELIST" and "edtSEARCH". Delete on the
    // tree while the grid shows rows refreshes the folder items but asks nothing.
    const Case cases[] = {
        {"Enter opens the draft",
         "13",
         "sgdFileList",
         SelectionDrafts,
         false,
         false,
         {"Client._Callback=FMFrmMain_GridUpdateFileList"},
         {"ExecCommand 20312"}},
        {"Enter in the search box searches",
         "13",
         "edtSEARCH",
         SelectionDrafts,
         false,
         false,
         {"Client._Callback=FMFrmMain_btnSearch_OnClick"},
         {}},
        {"Enter on an empty grid", "13", "sgdFileList", EmptyFolder, false, false, {}, {}},
        {"Delete on the grid deletes the rows",
         "46",
         "SGDFILELIST",
         SelectionDrafts,
         false,
         true,
         {"Client._Callback=FMFrmMain_mniDelete1_OnClick"},
         {}},
        {"Delete on the tree while the grid shows rows",
         "46",
         "trvFolders",
         SelectionDrafts,
         false,
         true,
         {},
         {}},
        {"Delete on the tree of an empty folder",
         "46",
         "trvFolders",
         EmptyFolder,
         false,
         true,
         {deleteFolder},
         {}},
        {"Delete in an edit box", "46", "edtSearch", SelectionDrafts, false, false, {}, {}},
        {"Delete while a folder name is edited",
         "46",
         "trvFolders",
         EmptyFolder,
         true,
         false,
         {},
         {}},
        {"Delete on the grid of the Forms folder",
         "46",
         "sgdFileList",
         FormsFolderId,
         false,
         true,
         {},
         {}},
        {"F2 renames a user folder",
         "113",
         "trvFolders",
         EmptyFolder,
         false,
         true,
         {"trvFolders._SetFocus="},
         {}},
        {"F2 on a system folder",
         "113",
         "trvFolders",
         AllApplicationsFolderId,
         false,
         true,
         {},
         {}},
        {"F5", "116", "sgdFileList", SelectionDrafts, false, false, {}, {}},
        {"Ctrl+Q", "81", "sgdFileList", SelectionDrafts, false, false, {}, {}},
        {"a key that is no number", "13x", "sgdFileList", SelectionDrafts, false, false, {}, {}},
        {"no key", "", "sgdFileList", SelectionDrafts, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        user->SetInput("ID", Variant(std::to_string(c.folder)));
        user->DispatchEvent("trvFolders_OnChangeNode");
        Show(c.folder);
        // A row is selected only if the grid has rows: form 1 in the drafts folder, otherwise row
        // 0.
        if (List().RecordCount > 0)
            Send("FMFrmMain_sgdFileList_OnDLClick",
                 {{"sgdFileList._Row", std::to_string(c.folder == SelectionDrafts ? RowOf(1) : 0)},
                  {"sgdFileList.RowSelectList", ""}});
        user->FolderTree->Editing = c.editing;
        const auto out = Send("FMFrmMain_OnKeyDown",
                              {{"FMFrmMain.ActiveControl.Name", c.control}, {"Key", c.key}});
        std::vector<std::string> expected;
        // The folder items are expected first, in rule order, with values taken from the output
        // itself, so only their names and order are checked.
        if (c.folderItems)
            for (const TFolderRule& rule : FolderItemRules) {
                const std::string item(rule.Item);
                expected.push_back(item + "=" + Values(out, {item})[0]);
            }
        expected.insert(expected.end(), c.then.begin(), c.then.end());
        // A rename starts the client's edit of the node: compare up to there.
        std::vector<std::string> got = out;
        if (got.size() > expected.size())
            got.resize(expected.size());
        EXPECT_EQ(got, expected) << c.name;
        // An exact length is required only when nothing follows the folder items; otherwise, as
        // with the F2 rename, further items may come after.
        if (c.then.empty()) {
            EXPECT_EQ(out.size(), expected.size()) << c.name;
        }
        // Only Enter on a draft row reaches the executor, as "ExecCommand 20312".
        EXPECT_EQ(fakes.ExecCalls, c.calls) << c.name;
    }
}

// Checks that the delete and select-all items follow the active control and the shown folder,
// whichever of the enter or exit events is sent.
TEST_F(MainSelectionTest, FocusEnablesDeleteAndSelectAll) {
    struct Case {
        const char* event;
        std::string control;
        int folder;
        bool deleteEnabled;
        bool selectAll;
    };
    // The result follows the active control, not the event, e.g. OnExit with the grid active still
    // enables both. An empty folder disables both, and the Forms folder allows select-all but not
    // delete.
    const Case cases[] = {
        {"FMFrmMain_sgdFileList_OnEnter", "sgdFileList", SelectionDrafts, true, true},
        {"FMFrmMain_sgdFileList_OnExit", "SGDFILELIST", SelectionDrafts, true, true},
        {"FMFrmMain_trvFolders_OnEnter", "trvFolders", SelectionDrafts, false, false},
        {"FMFrmMain_trvFolders_OnExit", "TrvFolders", SelectionDrafts, false, false},
        {"FMFrmMain_sgdFileList_OnEnter", "edtSearch", SelectionDrafts, true, false},
        {"FMFrmMain_sgdFileList_OnEnter", "sgdFileList", EmptyFolder, false, false},
        {"FMFrmMain_sgdFileList_OnEnter", "sgdFileList", FormsFolderId, false, true},
    };
    for (const Case& c : cases) {
        Show(c.folder);
        const auto out = Send(c.event, {{"FMFrmMain.ActiveControl.Name", c.control}});
        EXPECT_EQ(out,
                  (std::vector<std::string>{"btnDelete.Enabled=" + SelectionBool(c.deleteEnabled),
                                            "mniDelete0.Enabled=" + SelectionBool(c.deleteEnabled),
                                            "mniSelect1.Enabled=" + SelectionBool(c.selectAll)}))
            << c.event << " " << c.control << " " << c.folder;
    }
    // Select-all makes the client select every row and then asks it for a grid update.
    EXPECT_EQ(Send("FMFrmMain_mniSelect1_OnClick"),
              (std::vector<std::string>{"sgdFileList._SelectAll=",
                                        "Client._Callback=FMFrmMain_GridUpdateFileList"}));
}

// Checks that each status button sets the view number, caption and status letter and lists only
// the forms of that status, and that the status items press their button.
TEST_F(MainSelectionTest, StatusButtonsListTheirViewAndCheckTheirItem) {
    struct Case {
        std::string button;
        int view;
        std::string caption;
        char letter;
        std::vector<std::string> refs;
    };
    TLibConsts captions;
    // A fresh caption set filled the same way as the session's, so the expected captions match
    // whatever the language gives.
    FillLibConsts(captions, *user);
    // Button digits map to views, e.g. "2" gives view 4, letter 'S' and the two forms s1 and s2;
    // the references are sorted because the grid's order is not fixed.
    const Case cases[] = {
        {"2", 4, captions.ViewReadyToSign, 'S', {"s1", "s2"}},
        {"0",
         0,
         captions.ViewAll,
         'A',
         {"c1", "d1", "old", "pay", "r1", "red", "s1", "s2", "view"}},
        {"1", 3, captions.ViewDraft, 'F', {"d1", "old", "pay", "red"}},
        {"3", 5, captions.ViewReadyToSend, 'R', {"r1"}},
        {"4", 6, captions.ViewSent, 'C', {"c1", "view"}},
    };
    for (const Case& c : cases) {
        Show(SelectionDrafts);
        const auto out = Send("FMFrmMain_nvbMain_OnClickLookBar", {{"Button", c.button}});
        EXPECT_EQ(Values(out, {"mniStatus" + c.button + ".Checked"})[0], "1") << c.button;
        EXPECT_EQ(user->StatusView, c.view) << c.button;
        EXPECT_EQ(user->StatusCaption, c.caption) << c.button;
        EXPECT_EQ(List().ViewStatus, c.letter) << c.button;
        auto refs = References();
        std::sort(refs.begin(), refs.end());
        EXPECT_EQ(refs, c.refs) << c.button;
    }
    // Other buttons change nothing.
    Send("FMFrmMain_nvbMain_OnClickLookBar", {{"Button", "2"}});
    for (const char* button : {"5", "-1", "x", "", "2.0"}) {
        EXPECT_TRUE(Send("FMFrmMain_nvbMain_OnClickLookBar", {{"Button", button}}).empty())
            << button;
        EXPECT_EQ(user->StatusView, 4) << button;
    }
    // The items press the button of their digit.
    struct Item {
        std::string sender;
        std::vector<std::string> out;
    };
    const Item items[] = {
        {"mniStatus0", {"nvbMain._ClickLookBar=0"}},
        {"mniStatus4", {"nvbMain._ClickLookBar=4"}},
        {"mniStatus5", {}},
        {"mniStatusX", {}},
        {"", {}},
    };
    for (const Item& item : items)
        EXPECT_EQ(Send("FMFrmMain_mniStatus2_OnClick", {{"Sender", item.sender}}), item.out)
            << item.sender;
}

// Checks that search steps from one hit to the next, wraps to the first hit, and starts over when
// the text changes.
TEST_F(MainSelectionTest, SearchWrapsAroundAndContinuesAfterTheLastHit) {
    Show(SelectionDrafts);
    // Entry 1 of the search box is the reference column.
    ASSERT_EQ(List().SearchColumnIndex(1), 1);
    auto search = [&](const std::string& text, const std::string& entry = "1") {
        return Send("FMFrmMain_btnSearch_OnClick",
                    {{"edtSearch.Text", text}, {"cmbSearch.ItemIndex", entry}});
    };
    // Hits are rows whose reference contains a lower-case 's'; the searches below use "S", so a
    // match ignores letter case.
    std::vector<int> hits;
    for (int row = 0; row < List().RecordCount; ++row)
        if (References()[static_cast<std::size_t>(row)].find('s') != std::string::npos)
            hits.push_back(row);
    ASSERT_EQ(hits.size(), 2u); // s1, s2
    // Four searches give hit 1, hit 2, then hit 1 again after wrapping, then hit 2.
    const std::vector<int> expected = {hits[0], hits[1], hits[0], hits[1]};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(search("S"),
                  (std::vector<std::string>{"sgdFileList._Row=" + std::to_string(expected[i])}))
            << i;
    // A new text starts from the top again.
    Send("FMFrmMain_edtSearch_OnChange");
    EXPECT_EQ(List().SearchStart, 0);
    EXPECT_EQ(search("s"),
              (std::vector<std::string>{"sgdFileList._Row=" + std::to_string(hits[0])}));

    // A search without a match shows the warning and leaves SearchStart at 0.
    EXPECT_EQ(search("nothing like it"),
              (std::vector<std::string>{
                  "Client._ShowMessage=Warning<|>No results matched<|>0<|>&OK<|>"}));
    EXPECT_EQ(List().SearchStart, 0);
    // An empty text, or an entry that is not a valid search column, sends nothing.
    for (const auto& [text, entry] : std::vector<std::pair<std::string, std::string>>{
             {"", "1"}, {"s", "x"}, {"s", "99"}, {"s", "-1"}, {"s", ""}})
        EXPECT_TRUE(search(text, entry).empty()) << text << " " << entry;

    EXPECT_EQ(Send("FMFrmMain_mniResetSearch_OnClick"),
              (std::vector<std::string>{"edtSearch.Text="}));
}

// Checks sorting by column and direction, with SortState holding the column digit followed by A or
// D.
TEST_F(MainSelectionTest, SortItemsSortByTheirColumnAndDirection) {
    Show(SelectionDrafts);
    std::vector<std::string> ascending = References();
    std::sort(ascending.begin(), ascending.end());
    std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    struct Step {
        std::string event;
        std::string sender;
        std::string state;
        bool sorted;
    };
    // mniSort1 toggles 1A to 1D, and A or D set the direction of the current column. Later steps
    // name an unsortable column, a column past the end or a bad Sender, and they leave "1D" and
    // the descending order unchanged.
    const Step steps[] = {
        {"FMFrmMain_mniSort1_OnClick", "mniSort1", "1A", true},
        {"FMFrmMain_mniSort1_OnClick", "mniSort1", "1D", true},
        {"FMFrmMain_mniSortA_OnClick", "mniSortA", "1A", true},
        {"FMFrmMain_mniSortD_OnClick", "mniSortD", "1D", true},
        {"FMFrmMain_mniSort2_OnClick", "mniSort2", "1D", false}, // not sortable
        {"FMFrmMain_mniSort9_OnClick", "mniSort9", "1D", false}, // past the columns
        {"FMFrmMain_mniSort1_OnClick", "mniSortX", "1D", false},
        {"FMFrmMain_mniSort1_OnClick", "", "1D", false},
    };
    for (const Step& s : steps) {
        const auto out = Send(s.event, {{"Sender", s.sender}});
        EXPECT_EQ(user->FormColumns->SortState, s.state) << s.event << " " << s.sender;
        EXPECT_EQ(out.empty(), !s.sorted) << s.event << " " << s.sender;
        // Column 1 holds the references, so sorting on it orders the references themselves.
        EXPECT_EQ(References(), s.state == "1A" ? ascending : descending) << s.sender;
    }
    // Without a sort column the direction items change nothing.
    user->FormColumns->SortState.clear();
    EXPECT_TRUE(Send("FMFrmMain_mniSortD_OnClick", {{"Sender", "mniSortD"}}).empty());
    EXPECT_EQ(user->FormColumns->SortState, "");
}

// Checks that column items toggle only columns of the grid that are not fixed, and that any other
// sender leaves the columns as they are.
TEST_F(MainSelectionTest, ColumnItemsShowOrHideOnlyColumnsOfTheGrid) {
    Show(SelectionDrafts);
    // Column 1 becomes fixed, so the mniCol1 sender below must change nothing.
    user->FormColumns->SetFixed(1);
    EXPECT_EQ(Send("FMFrmMain_mniCol2_OnClick", {{"Sender", "mniCol2"}}),
              (std::vector<std::string>{"mniCol2.Checked=0", "sgdFileList.Columns[2].Visible=0",
                                        "sgdFileList._ReDrawSize=1"}));
    EXPECT_FALSE(user->FormColumns->IsVisible(2));
    // The second click shows column 2 again, with the same three items.
    EXPECT_EQ(Send("FMFrmMain_mniCol2_OnClick", {{"Sender", "mniCol2"}}).size(), 3u);
    EXPECT_TRUE(user->FormColumns->IsVisible(2));
    // A fixed column, non-numbers, out-of-range numbers, an empty sender and another control's
    // name must all leave the column widths unchanged.
    for (const char* sender :
         {"mniCol1", "mniColXY", "mniCol42", "mniCol-1", "mniCol", "", "btnCol2"}) {
        const std::string widths = user->FormColumns->GetWidthText();
        EXPECT_TRUE(Send("FMFrmMain_mniCol2_OnClick", {{"Sender", sender}}).empty()) << sender;
        EXPECT_EQ(user->FormColumns->GetWidthText(), widths) << sender;
    }
}

// Checks that a grid refresh chains to the next mass command only when the executor is idle, and
// that a full refresh happens only once after it is requested.
TEST_F(MainSelectionTest, GridRefreshAsksForTheNextMassStepUnlessTheExecutorIsBusy) {
    struct Case {
        const char* name;
        // Pointer to the one busy flag to set; nullptr means none is set.
        bool TExecMainState::*busy;
        bool next;
    };
    const Case cases[] = {
        {"not busy", nullptr, true},
        {"waiting for the form-editing program", &TExecMainState::EngineWait, false},
        {"application dialog", &TExecMainState::ApplicationDialog, false},
        {"document dialog", &TExecMainState::DocumentDialog, false},
    };
    for (const Case& c : cases) {
        Show(SelectionDrafts);
        // All three flags are cleared every time, because the previous case left one of them set.
        user->ExecState.EngineWait = user->ExecState.ApplicationDialog =
            user->ExecState.DocumentDialog = false;
        if (c.busy)
            user->ExecState.*c.busy = true;
        const auto out = Send("FMFrmMain_GridUpdateFileList");
        const bool next =
            std::find(out.begin(), out.end(),
                      "Client._Callback=FMFrmMain_ExecMain_ExecMassCommand") != out.end();
        EXPECT_EQ(next, c.next) << c.name;
        // A normal refresh sends the row count, 9 for this folder, but no clear-select.
        EXPECT_EQ(Values(out, {"sgdFileList._ClearSelect"})[0], "<none>") << c.name;
        EXPECT_EQ(Values(out, {"sgdFileList._RowCount"})[0], "9") << c.name;
    }
    // Another session's change makes the next refresh a full one, once.
    user->ExecState.EngineWait = false;
    // The flag is one-shot: the first refresh sends a clear-select with an empty value and resets
    // the flag, and the next refresh sends none.
    user->GridFullRefresh = true;
    EXPECT_EQ(Values(Send("FMFrmMain_GridUpdateFileList"), {"sgdFileList._ClearSelect"})[0], "");
    EXPECT_FALSE(user->GridFullRefresh);
    EXPECT_EQ(Values(Send("FMFrmMain_GridUpdateFileList"), {"sgdFileList._ClearSelect"})[0],
              "<none>");
}

// Checks that emptying the trash needs its right, that it removes only the trash's forms, and that
// it refreshes the grid.
TEST_F(MainSelectionTest, EmptyTrashNeedsItsRightAndRefreshesTheGrid) {
    for (const char* event :
         {"FMFrmMain_mniEmptyTrash_OnClick", "FMFrmMain_pmiEmptyTrash_OnClick"}) {
        Show(TrashFolderId);
        // Without EmptyTrashRight both the menu item and the popup item are refused, and the trash
        // keeps forms 8 and 9.
        Grant({20112});
        const auto denied = Send(event);
        ASSERT_EQ(denied.size(), 1u) << event;
        EXPECT_EQ(
            denied[0].rfind("Client._ShowMessage=Warning<|>You do not have appropriate rights", 0),
            0u)
            << event;
        EXPECT_EQ(CountForms(TrashFolderId), 2) << event;
    }
    Grant({EmptyTrashRight});
    const auto out = Send("FMFrmMain_pmiEmptyTrash_OnClick");
    EXPECT_EQ(CountForms(TrashFolderId), 0);
    // The drafts folder still holds its 9 forms, so only the trash was emptied.
    EXPECT_EQ(CountForms(SelectionDrafts), 9);
    EXPECT_EQ(Values(out, {"mniEmptyTrash.Enabled", "sgdFileList._ClearSelect"}),
              (std::vector<std::string>{"0", "<none>"}));
    EXPECT_EQ(List().RecordCount, 0);
}

// Checks that fee management sends the fee code of each installed type to the exchange service,
// and that nothing happens when there are no form types.
TEST_F(MainSelectionTest, FeesListTheFeeCodesOfTheInstalledFormTypes) {
    EXPECT_EQ(Send("FMFrmMain_mniFeeManage_OnClick"),
              (std::vector<std::string>{"Client._CreateFormModal=FMFees<|>FMFrmFees",
                                        "FMFrmFees._ShowModal=", "FMFrmFees._Free="}));
    // The viewed type has no fee code: its place stays between the commas.
    EXPECT_EQ(
        fakes.Exchange->Calls,
        (std::vector<std::string>{"CreateFeeFormList cmbCurrency PT-fees,DS-fees,QZMPTL-fees,"}));
    EXPECT_NE(user->FeeList, nullptr);

    // With no form types, no FeeList is made and no exchange call is sent.
    user->Options->FormItems.clear();
    user->FeeList.reset();
    fakes.Exchange->Calls.clear();
    EXPECT_TRUE(Send("FMFrmMain_mniFeeManage_OnClick").empty());
    EXPECT_TRUE(fakes.Exchange->Calls.empty());
    EXPECT_EQ(user->FeeList, nullptr);
}

// A session whose services are default-constructed has no exchange service; one form type is
// present, so the answer comes from the missing service rather than from an empty type list.
TEST_F(MainSelectionTest, FeesWithoutTheExchangeServiceShowTheNotAvailableBox) {
    TSessionServices services;
    auto bare = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(services));
    bare->IsLoggedIn = true;
    bare->Options->FormItems.push_back(std::make_unique<TOptionsItem>());
    TScriptedClient other(*bare);
    // The first event sets the client's language, as in the fixture, so that the fee answer is not
    // mixed with it.
    other.Send("FMFrmMain_mniLegalInfo_OnClick");
    const auto out = other.Send("FMFrmMain_mniFeeManage_OnClick");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].Value.find("This function is not available on this server."),
              std::string::npos);
    EXPECT_EQ(bare->FeeList, nullptr);
}

/// The window as the client drives it: created and shown, a folder chosen in the tree, then
/// the status item, its button, a row selection, the popup, a search and F2.
TEST_F(MainSelectionTest, ThroughTheWindowStatusButtonTwoListsTheReadyToSignForms) {
    // The folder is inserted before the window is created, so the tree that OnShow builds can find
    // it.
    InsertTestFolder(*admin, SelectionDrafts, 0, "Drafts");
    // The session as the engine starts it: the start-up makes the window and the engine sets it
    // up while nobody is logged in; the login follows. The start-up reloads the settings from a
    // configuration without the fixture's form types, which are given again.
    user->IsLoggedIn = false;
    // These init events make the session start up as the engine does, with nobody logged in.
    client->Send("Client.OnClientInit", {{"IPAddress", "10.1.1.1"}, {"ClientVersion", "99.0.0.0"}});
    client->Send("OnClientInit_1", {{"ModalResult", ""}});
    // OnCreate must answer something, which shows that the window was set up.
    ASSERT_FALSE(Send("FMFrmMain_OnCreate").empty());
    user->IsLoggedIn = true;
    AddTypes();
    // OnShow creates the form list and the folder tree, and the asserts below confirm both.
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    ASSERT_NE(user->FormList, nullptr);
    ASSERT_NE(user->FolderTree, nullptr);
    // The folder is chosen through the client's tree event, with the ID as an input, not by
    // calling the tree directly.
    Send("trvFolders_OnChangeNode", {{"ID", std::to_string(SelectionDrafts)}});
    ASSERT_EQ(List().FolderID, SelectionDrafts);
    ASSERT_EQ(List().RecordCount, 9);

    // The status item only forwards a lookbar click to the client; the click itself comes next as
    // its own event.
    EXPECT_EQ(Send("FMFrmMain_mniStatus2_OnClick", {{"Sender", "mniStatus2"}}),
              (std::vector<std::string>{"nvbMain._ClickLookBar=2"}));
    const auto view = Send("FMFrmMain_nvbMain_OnClickLookBar", {{"Button", "2"}});
    EXPECT_EQ(Values(view, {"mniStatus2.Checked", "sgdFileList._RowCount"}),
              (std::vector<std::string>{"1", "2"}));
    auto refs = References();
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"s1", "s2"}));

    // Selecting forms 2 and 6 (signed and unsigned) counts 2 rows, disables forward and enables
    // backward, the same as the popup table's mixed case.
    const auto selected =
        Send("FMFrmMain_sgdFileList_OnDLClick", {{"sgdFileList._Row", std::to_string(RowOf(2))},
                                                 {"sgdFileList.RowSelectList", RowList({2, 6})}});
    EXPECT_EQ(Values(selected,
                     {"FMFrmMain.pnlStatus2.Caption", "btnForward.Enabled", "btnBackward.Enabled"}),
              (std::vector<std::string>{"  Items selected: 2", "0", "1"}));
    const auto popup = Send("FMFrmMain_pmiApp_OnPopup", {{"btnForward.Enabled", "0"},
                                                         {"btnForward.Hint", "Sign"},
                                                         {"btnBackward.Enabled", "1"},
                                                         {"btnBackward.Hint", "Draft"}});
    EXPECT_EQ(Shown(popup, ApplicationPopupRules),
              (std::set<std::string>{"pmiAppDelete", "pmiAppMove", "pmiAppBackward"}));

    // The search box lists the visible search columns; entry 1 is the reference.
    EXPECT_EQ(Send("FMFrmMain_btnSearch_OnClick",
                   {{"edtSearch.Text", "S2"}, {"cmbSearch.ItemIndex", "1"}}),
              (std::vector<std::string>{"sgdFileList._Row=" + std::to_string(RowOf(6))}));
    // F2 on the tree enables renaming and focuses the tree so that the client can edit the node.
    const auto rename = Send("FMFrmMain_OnKeyDown",
                             {{"FMFrmMain.ActiveControl.Name", "trvFolders"}, {"Key", "113"}});
    EXPECT_EQ(Values(rename, {"mniRenameFolder.Enabled", "trvFolders._SetFocus"}),
              (std::vector<std::string>{"1", ""}));
}

// With no grid, every handler of the Selection group must send nothing, except the skipped ones
// and the lookbar, which still checks its item.
TEST_F(MainSelectionTest, HandlersWithoutAGridChangeNothing) {
    user->FormList.reset();
    for (const TMainEventRow& row : MainEventTable) {
        // The skipped handlers (select-all, reset search, the status items, and enter or exit) do
        // not use the list or are checked elsewhere.
        if (row.Group != TMainEventGroup::Selection || row.Name == "FMFrmMain_mniSelect1_OnClick" ||
            row.Name == "FMFrmMain_mniResetSearch_OnClick" ||
            row.Name.find("mniStatus") != std::string_view::npos ||
            row.Name.find("OnEnter") != std::string_view::npos ||
            row.Name.find("OnExit") != std::string_view::npos)
            continue;
        // The inputs cover every kind of handler at once: a sort sender, a button, the Enter key
        // and row 0.
        const auto out = Send(
            std::string(row.Name),
            {{"Sender", "mniSort1"}, {"Button", "1"}, {"Key", "13"}, {"sgdFileList._Row", "0"}});
        if (row.Name == "FMFrmMain_nvbMain_OnClickLookBar") {
            EXPECT_EQ(out, (std::vector<std::string>{"mniStatus1.Checked=1"}));
        } else {
            EXPECT_TRUE(out.empty()) << row.Name;
        }
    }
    // Delete with no active control named must also send nothing.
    EXPECT_TRUE(Send("FMFrmMain_OnKeyDown", {{"Key", "46"}}).empty());
}

} // namespace
} // namespace eqir::test
