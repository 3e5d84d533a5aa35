/*
 * Tests the server side of four dialogs (the folder picker, the copy/properties/rename box, the
 * warning before sending and the save-as-template box) by sending their events through a scripted
 * client and checking the OUTPUT items, message boxes and session state that come back. The
 * fixture builds a database with a few folders, registers the four screens with the host, opens a
 * logged-in user on that database and installs two form types. Each test sets the grid's current
 * row or the executor state directly, sends one or more events with their INPUT values, and reads
 * the results through Last, NamesOf and Boxes. Events of one dialog often rely on state an earlier
 * event left behind, such as the folder tree built on create or show, the chosen certificate file
 * or the target folder. The last tests read the dialog templates themselves and check that their
 * bindings, inputs and control classes agree with the handlers.
 */
#include "app/dialogs/dialogs.h"

#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/app_session_fixture.h"
#include "controls/resources.h"
#include "platform/ini_file.h"
#include "platform/string_list.h"
#include "support/fake_session_services.h"
#include "support/template_blocks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// The session's user id and the owner written for every test folder, so the folders belong to the
// logged-in user.
constexpr int Admin = 10001;
// Sentinel for an item that was never written. It differs from "", which is a real value: the
// tests expect items like "_SetFocus" and "_Click" to be present with an empty value.
constexpr const char* None = "<none>";

/// Ids of the subtree below a node, "id{children}" comma-separated, in tree order.
std::string Shape(const Te3_TreeNodeServer& node) {
    // Example: a root whose only child 50000 holds 62007, which holds 62008, gives
    // "50000{62007{62008}}".
    std::string text;
    for (int i = 0; i < node.GetCount(); ++i) {
        const Te3_TreeNodeServer* child = node.GetItem(i);
        // The comma goes before every child but the first, and braces follow only a child that has
        // children, so a leaf prints as its bare id.
        text += (i ? "," : "") + std::to_string(child->Id);
        if (child->GetCount())
            text += "{" + Shape(*child) + "}";
    }
    return text;
}

/// The value of the last OUTPUT item of that name; None when there is none.
std::string Last(const std::vector<TOutputItem>& output, const std::string& name) {
    // Later items overwrite earlier ones, so when a handler writes the same property twice the
    // final value is the one checked.
    std::string value = None;
    for (const TOutputItem& item : output)
        if (item.Name == name)
            value = item.Value;
    return value;
}

// Names in the order the handler wrote them, for tests that check the exact set and order of
// items.
std::vector<std::string> NamesOf(const std::vector<TOutputItem>& output) {
    std::vector<std::string> names;
    for (const TOutputItem& item : output)
        names.push_back(item.Name);
    return names;
}

/// Booleans as the client reads them.
const std::string True = "1";
// Both are std::string with static storage, so the case tables can store their c_str() pointers as
// const char* for the whole run.
const std::string False = "0";

// Runs every dialog against one user session whose database, folders, form types and aliases are
// set up the same way for each test.
class DialogsTest : public AppSessionTest {
protected:
    // Keeps the aliases in effect before the test so the destructor can restore them after
    // UseAlias has changed them.
    DialogsTest() : aliases(DatabaseAliases()) {
        // Written before the user opens its options; the warning tests expect ConfWarnSetting to
        // read "1" until a Continue switches the warning off.
        root.Write("config/eqir3-server.conf", "[General]\nShowWarningBeforeSend=1\n");
        path = NewDatabase();
        admin = ConnectTestDatabase(path);
        // Two user folders at the top with one nested, plus two template folders under
        // TemplatesFolderId. The ids 50000 and 50003 in the expected tree shapes are not inserted
        // here.
        Folder(62001, 0, "Cases");
        Folder(62002, 62001, "Cases 2026");
        Folder(62003, 0, "Archive");
        Folder(62007, TemplatesFolderId, "Our templates");
        Folder(62008, 62007, "Deep templates");

        // Each screen answers the events that start with its form name; all four must be
        // registered before the client sends any of them.
        host.AddScreen(std::make_unique<TFormFolders>());
        host.AddScreen(std::make_unique<TFormCopy>());
        host.AddScreen(std::make_unique<TFormWarn>());
        host.AddScreen(std::make_unique<TFormSaveAs>());
        // The user gets its own session-services object built from the fakes' services.
        user = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        user->IsLoggedIn = true;
        user->OpenDatabase(path, TestLogin());
        // Set after the database is opened, to the same id the folders were written with as owner.
        user->TVROUser::UserID = Admin;
        // Off so the warning dialog takes its ordinary path;
        // ServerSideSendingShowsANoticeThatWaitsOnNothing turns it on.
        user->Options->ServerSend = false;
        // This address appears inside the expected demo and production warning texts.
        user->Options->CdrURL = "https://cdr.example/in";
        // Two installed types. The tests pair FormAppl with the first argument and FormTyp with
        // the second, so a row of 1/1 is "PT" (length 12, CD-R on), 2/3 is "DS" (length 20, CD-R
        // off), and FormAppl 9 matches neither.
        AddType(1, 1, "PT", 12, true);
        AddType(2, 3, "DS", 20, false);
        // Created after the types are added, so the grid's rows can be matched against both.
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        client = std::make_unique<TScriptedClient>(*user);
        // The session's first answer also carries its language; later ones only the dialog's.
        client->Send("FMFrmFolders_OnClose");
    }
    // The client was built from a reference to the user, so it is released first; the aliases go
    // back only after both are gone.
    ~DialogsTest() override {
        client.reset();
        user.reset();
        SetDatabaseAliases(aliases);
    }

    // A failed statement fails the test and prints the SQL; being a fatal assertion in a void
    // helper, it returns from the helper only, not from its caller.
    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(admin->ExecSQL(sql, params)) << sql;
    }
    // Two rows per folder: the folder itself under its parent and a permission row owned by Admin.
    void Folder(int id, int parent, const std::string& name) {
        Exec("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) VALUES (:I, :P, "
             ":N, 'Folder', 6)",
             {{"I", Variant(id)}, {"P", Variant(parent)}, {"N", Variant(name)}});
        Exec("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (:I, 209, :O)",
             {{"I", Variant(id)}, {"O", Variant(Admin)}});
    }
    // Appends one installed form type to the user's options; its template name is the type text
    // followed by " request".
    void AddType(int localize, int type, const std::string& typeText, int referenceLength,
                 bool cdr) {
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = localize;
        item->FormType = type;
        item->TemplateName = typeText + " request";
        item->TemplateType = typeText;
        item->ReferenceLength = referenceLength;
        item->CDREnabled = cdr;
        user->Options->FormItems.push_back(std::move(item));
    }
    /// The grid's current row as the dialogs read it.
    void Row(char status, int formAppl, int formTyp, const std::string& refNo = "REF-1") {
        // Writes the current row's fields directly, without reading a row from the database, so
        // each case can set any status or type combination.
        TDBFormList& grid = *user->FormList;
        grid.RowStatus = status;
        grid.FormAppl = formAppl;
        grid.FormTyp = formTyp;
        grid.RefNo = refNo;
    }
    // Third means the test database is neither alias.
    enum class Alias { Production, Demo, Third };
    /// Makes the test database the production or the demonstration alias, or neither.
    void UseAlias(Alias alias) {
        // The pair is (production, demo): Production puts the test database first, Demo puts it
        // second, and Third puts it in neither place.
        switch (alias) {
        case Alias::Production:
            SetDatabaseAliases({path, "elsewhere_d"});
            break;
        case Alias::Demo:
            SetDatabaseAliases({"elsewhere", path});
            break;
        case Alias::Third:
            SetDatabaseAliases({"elsewhere", "elsewhere_d"});
            break;
        }
    }
    // Reads the file again on each call, so it shows what was last written to disk; "<missing>"
    // tells an absent key from a stored "0" or "1".
    std::string ConfWarnSetting() const {
        return TIniFile(user->Options->ConfFileName)
            .ReadString("General", "ShowWarningBeforeSend", "<missing>");
    }
    /// The message boxes shown so far, each as its "<|>"-joined elements.
    std::vector<std::vector<std::string>> Boxes() const {
        // A box's value is one "<|>"-joined array, split here into its elements.
        std::vector<std::vector<std::string>> boxes;
        for (const TOutputItem& box : client->MessageBoxes())
            boxes.push_back(SplitArray(box.Value));
        return boxes;
    }

    // The aliases as they were before the fixture, restored in the destructor.
    TDatabaseAliases aliases;
    std::string path;
    // A separate connection used only by Exec to insert the fixture's rows.
    std::unique_ptr<TLocalDataSet> admin;
    TFakeSessionServices fakes;
    std::unique_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
};

// ---- folder picker ----

TEST_F(DialogsTest, PickerOffersTemplateFoldersForTemplateRowsAndConversionsOnly) {
    // A template row, or a draft in convert mode, gets the template tree; every other status,
    // including ' ' for no row, gets the user tree.
    struct Case {
        const char* name;
        char status;
        bool convertMode;
        const char* shape;
    };
    const Case cases[] = {
        {"a template row", 'T', false, "50000{62007{62008}}"},
        {"a draft being converted", 'F', true, "50000{62007{62008}}"},
        {"a draft", 'F', false, "50003,62003,62001{62002}"},
        {"a sent application", 'S', false, "50003,62003,62001{62002}"},
        {"no row (outside the grid)", ' ', false, "50003,62003,62001{62002}"},
    };
    // Each case creates and destroys the dialog, so the tree is rebuilt from that case's row and
    // convert mode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row(c.status, 1, 1);
        user->FormList->ConvertMode = c.convertMode;
        client->Send("FMFrmFolders_OnCreate");
        ASSERT_NE(user->DialogFolderTree, nullptr);
        EXPECT_EQ(user->DialogFolderTree->ControlName, "tvMove");
        EXPECT_EQ(Shape(*user->DialogFolderTree), c.shape);
        client->Send("FMFrmFolders_OnDestroy");
        // Destroy must drop the tree, or the next create would find the previous one.
        EXPECT_EQ(user->DialogFolderTree, nullptr);
    }
}

TEST_F(DialogsTest, PickerOkTakesTheSelectedFolderAndZeroWithoutOne) {
    struct Case {
        const char* name;
        std::optional<std::string> selectId; // a tree selection event before OK
        int target;
    };
    // OK writes the selected id only when the tree holds it and it is a number; otherwise it
    // writes 0. 62007 is a template folder, so it is absent from the user tree a draft gets.
    const Case cases[] = {
        {"closed without a selection", std::nullopt, 0}, {"a user folder", "62002", 62002},
        {"the default folder", "50003", 50003},          {"the root", "0", 0},
        {"an id outside the tree", "62007", 0},          {"no number", "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row('F', 1, 1);
        // Preset so each case shows that OK overwrites the target, even with 0.
        user->FormList->TargetFolder = 777;
        client->Send("FMFrmFolders_OnCreate");
        client->Send("FMFrmFolders_OnShow");
        if (c.selectId)
            client->Send("tvMove_OnChangeNode", {{"ID", *c.selectId}});
        client->Send("FMFrmFolders_btnOK_OnClick", {{"tvMove.Selected", "1"}});
        EXPECT_EQ(user->FormList->TargetFolder, c.target);
        client->Send("FMFrmFolders_OnDestroy");
    }
}

// A node is chosen first, so the test shows that none of these events takes it over as the target
// or writes any output.
TEST_F(DialogsTest, PickerCancelAndCloseLeaveTheTargetAlone) {
    Row('F', 1, 1);
    user->FormList->TargetFolder = 62003;
    client->Send("FMFrmFolders_OnCreate");
    client->Send("tvMove_OnChangeNode", {{"ID", "62002"}});
    for (const char* event :
         {"FMFrmFolders_btnCancel_OnClick", "FMFrmFolders_OnCloseQuery", "FMFrmFolders_OnClose"}) {
        SCOPED_TRACE(event);
        EXPECT_TRUE(client->Send(event).empty());
        EXPECT_EQ(user->FormList->TargetFolder, 62003);
    }
}

TEST_F(DialogsTest, PickerShowSetsTheTreeUpAndSelectsAKnownTarget) {
    struct Case {
        const char* name;
        bool convertMode;
        int target;
        const char* caption;
        const char* selected; // "tvMove._SelectNode"
    };
    // A node is selected only when the target is in the tree: 62007 is found in the template tree
    // of a conversion but not in a draft's user tree. Only a conversion changes the caption.
    const Case cases[] = {
        {"a move to a listed folder", false, 62002, None, "62002"},
        {"no target yet", false, 0, None, None},
        {"a target the tree does not hold", false, 62007, None, None},
        {"a conversion", true, 62007, "Convert to template", "62007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row('F', 1, 1);
        user->FormList->ConvertMode = c.convertMode;
        user->FormList->TargetFolder = c.target;
        client->Send("FMFrmFolders_OnCreate");
        const auto out = client->Send("FMFrmFolders_OnShow");
        EXPECT_EQ(Last(out, "tvMove.HideSelection"), False);
        EXPECT_EQ(Last(out, "tvMove.ReadOnly"), True);
        // Present with an empty value, which is different from None.
        EXPECT_EQ(Last(out, "tvMove._SetFocus"), "");
        EXPECT_EQ(Last(out, "FMFrmFolders.Caption"), c.caption);
        EXPECT_EQ(Last(out, "tvMove._SelectNode"), c.selected);
        client->Send("FMFrmFolders_OnDestroy");
    }
}

// ---- copy, properties and rename ----

TEST_F(DialogsTest, CopyDialogCaptionsAndLengthByModeAndRow) {
    struct Case {
        const char* name;
        int mode;
        char status;
        int formAppl;
        const char* caption;
        const char* label;
        const char* okCaption;
        const char* maxLength;
        const char* okEnabled;
    };
    // Modes 11, 12 and 13 are copy, properties and rename. MaxLength comes from the row's type (12
    // for PT, 20 for DS, absent for an uninstalled type), except in properties mode, which writes
    // 128. None means the handler writes no such item and the form keeps its own caption.
    const Case cases[] = {
        {"copy of a template", 11, 'T', 1, "Copy template", "Enter new template name:", None, "12",
         None},
        {"copy of an application keeps the form's captions", 11, 'F', 2, None, None, None, "20",
         None},
        {"copy of a row of no installed type", 11, 'F', 9, None, None, None, None, None},
        {"template properties", 12, 'T', 1, "Template properties", "Template description:", "Save",
         "128", True.c_str()},
        {"rename", 13, 'F', 1, "Rename user reference", None, "Rename", "12", None},
        {"rename of a row of no installed type", 13, 'S', 9, "Rename user reference", None,
         "Rename", None, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->DialogMode = c.mode;
        // FormTyp 3 goes with FormAppl 2 so the row matches the DS type.
        Row(c.status, c.formAppl, c.formAppl == 2 ? 3 : 1);
        // Padded so the test shows that Show writes the trimmed text.
        user->ExecState.DialogText = "  REF-1  ";
        const auto out = client->Send("FMFrmCopy_OnShow");
        EXPECT_EQ(Last(out, "FMFrmCopy.Caption"), c.caption);
        EXPECT_EQ(Last(out, "lblReference.Caption"), c.label);
        EXPECT_EQ(Last(out, "btnOK.Caption"), c.okCaption);
        EXPECT_EQ(Last(out, "edtReference.MaxLength"), c.maxLength);
        EXPECT_EQ(Last(out, "btnOK.Enabled"), c.okEnabled);
        // every mode ends the same way
        const std::vector<std::string> names = NamesOf(out);
        // Whatever the mode writes before them, the last three items are always the key filter,
        // the text and the focus.
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"FMFrmCopy._KeyFilter", "edtReference.Text",
                                            "edtReference._SetFocus"}));
        // The key filter is a CR LF-joined list of key names.
        EXPECT_EQ(Last(out, "FMFrmCopy._KeyFilter"), "Enter\r\nEscape");
        EXPECT_EQ(Last(out, "edtReference.Text"), "REF-1");
    }
}

TEST_F(DialogsTest, CopyDialogOkEnablingByMode) {
    struct Case {
        int mode;
        const char* text;
        const char* enabled;
    };
    // Copy and rename enable OK only for text that is not blank after trimming (a tab counts as
    // blank); properties mode writes no enabling item at all.
    const Case cases[] = {
        {11, "New name", True.c_str()},
        {11, "   ", False.c_str()},
        {11, "", False.c_str()},
        {11, " x ", True.c_str()},
        {13, "REF-2", True.c_str()},
        {13, "\t ", False.c_str()},
        {13, "", False.c_str()},
        {12, "", None},
        {12, "   ", None},
        {12, "A description", None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.text + "'");
        user->DialogMode = c.mode;
        const auto out =
            client->Send("FMFrmCopy_edtReference_OnChange", {{"edtReference.Text", c.text}});
        EXPECT_EQ(Last(out, "btnOK.Enabled"), c.enabled);
    }
}

TEST_F(DialogsTest, CopyDialogOkHandsOverTheTrimmedTextAndRefusesABlankName) {
    struct Case {
        int mode;
        const char* text;
        const char* dialogText; // after OK; "before" when unchanged
        const char* modalResult;
    };
    // Properties accepts a blank text and stores "". Copy and rename refuse a blank name:
    // DialogText keeps "before", no ModalResult is written and OK is disabled.
    const Case cases[] = {
        {11, "  Copy of A  ", "Copy of A", "1"},
        {13, "REF-9", "REF-9", "1"},
        {12, "  two words ", "two words", "1"},
        {12, "   ", "", "1"},
        {11, "   ", "before", None},
        {13, "", "before", None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.text + "'");
        user->DialogMode = c.mode;
        user->ExecState.DialogText = "before";
        const auto out = client->Send("FMFrmCopy_btnOK_OnClick", {{"edtReference.Text", c.text}});
        EXPECT_EQ(user->ExecState.DialogText, c.dialogText);
        EXPECT_EQ(Last(out, "FMFrmCopy.ModalResult"), c.modalResult);
        // Only a refused OK leaves ModalResult unwritten, and only then is OK expected to be
        // disabled.
        if (Last(out, "FMFrmCopy.ModalResult") == None) {
            EXPECT_EQ(Last(out, "btnOK.Enabled"), False);
        }
    }
}

TEST_F(DialogsTest, CopyDialogKeys) {
    struct Case {
        const char* key;
        std::vector<std::string> names;
    };
    // 13 (Enter) clicks OK and 27 (Escape) clicks Cancel; any other key, and an empty key, write
    // nothing.
    const Case cases[] = {
        {"13", {"btnOK._Click"}},
        {"27", {"btnCancel._Click"}},
        {"65", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto out = client->Send("FMFrmCopy_OnKeyDown", {{"Key", c.key}});
        EXPECT_EQ(NamesOf(out), c.names);
        for (const TOutputItem& item : out)
            EXPECT_EQ(item.Value, "");
    }
}

// ---- before sending ----

TEST_F(DialogsTest, WarningTextByDestinationAndDatabase) {
    // The closing line shared by all three warning texts, CR LF separated like the rest.
    const std::string last = "\r\nIf you are not sure, stop sending now.";
    const std::string demo = "Your online application is about to be sent to demo server "
                             "https://cdr.example/in\r\nfor demo/test/practice purposes. There "
                             "should be no sensitive data in this application." +
                             last;
    const std::string production =
        "Your online application is about to be sent to production server "
        "https://cdr.example/in\r\nThis is a real filing. The application must contain real "
        "data." +
        last;
    const std::string folder =
        "Your online application is about to be sent to folder /media/cdr/out" + last;
    struct Case {
        const char* name;
        const char* event;
        Alias alias;
        int kind;
        std::string text;
        const char* smartSoftVisible;
    };
    // Only the demo alias gets the demo text; any other alias, including a third one, gets the
    // production text. A folder destination gives the same folder text whatever the alias, and
    // only a server destination shows the SmartSoft panel.
    const Case cases[] = {
        {"server, demo alias", "FMFrmWarn_rbnVro_OnClick", Alias::Demo, 3, demo, True.c_str()},
        {"server, production alias", "FMFrmWarn_rbnVro_OnClick", Alias::Production, 3, production,
         True.c_str()},
        {"server, a third alias counts as production", "FMFrmWarn_rbnVro_OnClick", Alias::Third, 3,
         production, True.c_str()},
        {"folder, demo alias", "FMFrmWarn_rbnCdr_OnClick", Alias::Demo, 4, folder, False.c_str()},
        {"folder, production alias", "FMFrmWarn_rbnCdr_OnClick", Alias::Production, 4, folder,
         False.c_str()},
        {"folder, third alias", "FMFrmWarn_rbnCdr_OnClick", Alias::Third, 4, folder, False.c_str()},
    };
    // The folder named in the folder text.
    user->Options->WriteUserValue("WorkDirCDR", "/media/cdr/out");
    // The address of a package from a CD-R is the option's own, whatever the database.
    user->ExecState.SendRoute = RouteFromCdr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseAlias(c.alias);
        // Starts from the other kind, so the check shows that the click itself set 3 for the
        // server or 4 for the folder.
        user->ExecState.TransmissionKind = c.kind == 3 ? 4 : 3;
        const auto out = client->Send(c.event);
        EXPECT_EQ(user->ExecState.TransmissionKind, c.kind);
        EXPECT_EQ(Last(out, "lblMain.Caption"), c.text);
        EXPECT_EQ(Last(out, "pnlSmartSoft.Visible"), c.smartSoftVisible);
    }
}

TEST_F(DialogsTest, WarningShowSetsTheChoicesFromTheExecutor) {
    struct Case {
        const char* name;
        int kind;
        int route;
        int formAppl; // 1: CD-R enabled, 2: not, 9: not installed
        const char* vroChecked;
        const char* cdrChecked;
        const char* vroEnabled;
        const char* visible;
    };
    // Kind 3 checks the server radio and kind 4 the folder radio. A package from a CD-R (route 4)
    // disables both radios, a type without CD-R hides them, and an uninstalled type writes no
    // visibility at all.
    const Case cases[] = {
        {"online to the server", 3, 3, 1, True.c_str(), False.c_str(), None, True.c_str()},
        {"online to the folder", 4, 3, 1, False.c_str(), True.c_str(), None, True.c_str()},
        {"a package from a CD-R", 3, 4, 1, True.c_str(), False.c_str(), False.c_str(),
         True.c_str()},
        {"a form type without CD-R", 3, 3, 2, True.c_str(), False.c_str(), None, False.c_str()},
        {"a form type not installed", 3, 3, 9, True.c_str(), False.c_str(), None, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->ExecState.TransmissionKind = c.kind;
        user->ExecState.SendRoute = c.route;
        user->ExecState.FormAppl = c.formAppl;
        user->ExecState.FormTyp = c.formAppl == 2 ? 3 : 1;
        // Preset so the test shows that Show clears any earlier certificate file.
        user->ExecState.CertificateFile = "C:\\old.p12";
        const auto out = client->Send("FMFrmWarn_OnShow");
        EXPECT_EQ(user->ExecState.CertificateFile, "");
        EXPECT_EQ(Last(out, "rbnSmart.Checked"), True);
        EXPECT_EQ(Last(out, "rbnVro.Checked"), c.vroChecked);
        EXPECT_EQ(Last(out, "rbnCdr.Checked"), c.cdrChecked);
        EXPECT_EQ(Last(out, "rbnVro.Enabled"), c.vroEnabled);
        EXPECT_EQ(Last(out, "rbnCdr.Enabled"), c.vroEnabled);
        for (const char* control : {"rbnVro.Visible", "rbnCdr.Visible", "lblSendTo.Visible"})
            EXPECT_EQ(Last(out, control), c.visible) << control;
        EXPECT_NE(Last(out, "lblMain.Caption"), None);
        EXPECT_TRUE(client->MessageBoxes().empty());
    }
}

TEST_F(DialogsTest, ServerSideSendingShowsANoticeThatWaitsOnNothing) {
    // With server-side sending on, Show disables all four radios, clears rbnSoft's click handler,
    // writes no main caption and keeps the certificate file.
    user->Options->ServerSend = true;
    user->ExecState.CertificateFile = "C:\\kept.p12";
    const auto out = client->Send("FMFrmWarn_OnShow");
    EXPECT_EQ(Last(out, "rbnSoft.OnClick"), "");
    for (const char* radio : {"rbnVro", "rbnCdr", "rbnSoft", "rbnSmart"})
        EXPECT_EQ(Last(out, std::string(radio) + ".Enabled"), False) << radio;
    EXPECT_EQ(Last(out, "rbnSoft.Checked"), True);
    EXPECT_EQ(Last(out, "rbnVro.Checked"), True);
    EXPECT_EQ(Last(out, "lblMain.Caption"), None);
    EXPECT_EQ(user->ExecState.CertificateFile, "C:\\kept.p12");
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // [title, text, fourth, buttons, callback]: no callback, so nothing waits for the answer
    EXPECT_EQ(boxes[0],
              (std::vector<std::string>{"Warning", SendOptionUnavailableText, "0", "&OK", ""}));
}

TEST_F(DialogsTest, ContinueWithoutACertificateFileWarnsAndStays) {
    // A missing file is refused whichever certificate radio the INPUT reports.
    for (const char* smart : {"True", "False"}) {
        SCOPED_TRACE(smart);
        UseAlias(Alias::Production);
        user->ExecState.CertificateFile.clear();
        // Message boxes add up over the loop in one fixture, so the count is taken before each
        // case.
        const std::size_t before = client->MessageBoxes().size();
        const auto out =
            client->Send("FMFrmWarn_btnContinue_OnClick",
                         {{"chkFuture.Checked", "False"}, {"rbnSmart.Checked", smart}});
        EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "0");
        EXPECT_EQ(Last(out, "rbnSmart.Checked"), True);
        const auto boxes = Boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back(), (std::vector<std::string>{"Warning", CertificateFileMissingText,
                                                          "0", "&OK", ""}));
        // nothing is switched off while the dialog stays
        EXPECT_TRUE(user->Options->ShowWarningBeforeSend);
        EXPECT_EQ(ConfWarnSetting(), "1");
    }
}

TEST_F(DialogsTest, TheWarningIsSwitchedOffOnlyOnTheProductionAlias) {
    struct Case {
        const char* name;
        Alias alias;
        const char* future;
        bool stillShown;
        const char* stored;
    };
    // Only the production alias with the box unticked switches the warning off, both in the
    // options and as "0" in the file; a demo or third alias never does.
    const Case cases[] = {
        {"production, unticked", Alias::Production, "False", false, "0"},
        {"production, ticked", Alias::Production, "True", true, "1"},
        {"demo, unticked", Alias::Demo, "False", true, "1"},
        {"third alias, unticked", Alias::Third, "False", true, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten for each case so that one case's "0" cannot carry over into the
        // next.
        root.Write("config/eqir3-server.conf", "[General]\nShowWarningBeforeSend=1\n");
        user->Options->ShowWarningBeforeSend = true;
        UseAlias(c.alias);
        // A file is set so that Continue is not refused for a missing certificate.
        user->ExecState.CertificateFile = "C:\\certs\\me.p12";
        const auto out =
            client->Send("FMFrmWarn_btnContinue_OnClick", {{"chkFuture.Checked", c.future}});
        EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "1");
        EXPECT_EQ(user->Options->ShowWarningBeforeSend, c.stillShown);
        EXPECT_EQ(ConfWarnSetting(), c.stored);
        EXPECT_TRUE(client->MessageBoxes().empty());
    }
}

TEST_F(DialogsTest, AfterARefusedContinueAChosenFileLetsTheDialogClose) {
    UseAlias(Alias::Demo);
    // Show clears the certificate file, so the first Continue is refused.
    client->Send("FMFrmWarn_OnShow");
    auto out = client->Send("FMFrmWarn_btnContinue_OnClick",
                            {{"chkFuture.Checked", "True"}, {"rbnSmart.Checked", "True"}});
    EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "0");
    out = client->Send("FMFrmWarn_rbnSoft_OnClick", {{"rbnSmart.Checked", "False"}});
    // The open dialog is told to answer with the rbnSoft2 event, which is why that handler has no
    // control binding in the template.
    EXPECT_EQ(Last(out, "OpenDialog._ExecuteVerify"), "FMFrmWarn_rbnSoft2_OnClick");
    out = client->Send("FMFrmWarn_rbnSoft2_OnClick",
                       {{"ModalResult", "True"}, {"Files", "C:\\certs\\me.p12"}});
    EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "0");
    // Both answers before kept the dialog open; this one closes it as the button does.
    out = client->Send("FMFrmWarn_btnContinue_OnClick", {{"chkFuture.Checked", "True"}});
    EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "1");
    EXPECT_EQ(user->ExecState.CertificateFile, "C:\\certs\\me.p12");
}

// Stop writes exactly one item.
TEST_F(DialogsTest, StopClosesWithResultTwo) {
    const auto out = client->Send("FMFrmWarn_btnStop_OnClick");
    EXPECT_EQ(NamesOf(out), std::vector<std::string>{"FMFrmWarn.Modalresult"});
    EXPECT_EQ(Last(out, "FMFrmWarn.Modalresult"), "2");
}

TEST_F(DialogsTest, CertificateFileDialogIsAskedOnlyForTheSoftwareCertificate) {
    user->Options->WriteUserValue("WorkDirAttach", "C:\\Users\\ann\\certs");
    user->ExecState.CertificateFile = "C:\\old.p12";
    // With the smart card checked, the soft radio clears any file and asks for nothing.
    auto out = client->Send("FMFrmWarn_rbnSoft_OnClick", {{"rbnSmart.Checked", "True"}});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(user->ExecState.CertificateFile, "");

    user->ExecState.CertificateFile = "C:\\old.p12";
    // With the soft certificate chosen, the earlier file stays until the dialog answers, and the
    // client is told to create an open dialog and run it.
    out = client->Send("FMFrmWarn_rbnSoft_OnClick", {{"rbnSmart.Checked", "False"}});
    EXPECT_EQ(user->ExecState.CertificateFile, "C:\\old.p12");
    EXPECT_EQ(NamesOf(out),
              (std::vector<std::string>{"Client._Create", "OpenDialog.FileName",
                                        "OpenDialog.DefaultExt", "OpenDialog.Filter",
                                        "OpenDialog.InitialDir", "OpenDialog._ExecuteVerify"}));
    // The create item's array is the class, the owner and the new control's name.
    EXPECT_EQ(SplitArray(Last(out, "Client._Create")),
              (std::vector<std::string>{"Te3_OpenDialog", "nil", "OpenDialog"}));
    EXPECT_EQ(Last(out, "OpenDialog.DefaultExt"), "p12");
    EXPECT_EQ(Last(out, "OpenDialog.Filter"), "Pkcs12 files (*.p12)|*.p12|Pfx files (*.pfx)|*.pfx");
    EXPECT_EQ(Last(out, "OpenDialog.InitialDir"), "C:\\Users\\ann\\certs");
    EXPECT_EQ(Last(out, "OpenDialog._ExecuteVerify"), "FMFrmWarn_rbnSoft2_OnClick");

    // the choose button forgets the earlier file first, unless its INPUT says otherwise
    out = client->Send("FMFrmWarn_spbSignFile_OnClick",
                       {{"ModalResult", "False"}, {"rbnSmart.Checked", "False"}});
    EXPECT_EQ(user->ExecState.CertificateFile, "");
    EXPECT_EQ(Last(out, "OpenDialog._ExecuteVerify"), "FMFrmWarn_rbnSoft2_OnClick");
    user->ExecState.CertificateFile = "C:\\old.p12";
    out = client->Send("FMFrmWarn_spbSignFile_OnClick",
                       {{"ModalResult", "True"}, {"rbnSmart.Checked", "False"}});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(user->ExecState.CertificateFile, "C:\\old.p12");
}

TEST_F(DialogsTest, ChosenCertificateFileIsKeptAsTheClientsPath) {
    struct Case {
        const char* name;
        const char* result;
        const char* files;
        const char* remember; // the user's "RememberLastUsed"
        const char* certificate;
        const char* label;
        const char* workDir;
    };
    // The chosen path is kept as the client sent it, even when it does not exist on this machine.
    // The label gets the name part, and WorkDirAttach gets the folder part only when
    // RememberLastUsed is "1". A cancelled or blank answer keeps the earlier file and writes no
    // label.
    const Case cases[] = {
        {"a Windows path, remembered", "True", "D:\\Keys\\my key.p12", "1", "D:\\Keys\\my key.p12",
         "my key.p12", "D:\\Keys"},
        {"not remembered", "True", "D:\\Keys\\other.pfx", "0", "D:\\Keys\\other.pfx", "other.pfx",
         "C:\\start"},
        {"a path with forward slashes", "True", "/home/ann/id.p12", "1", "/home/ann/id.p12",
         "id.p12", "/home/ann"},
        {"a path that does not exist here", "True", "Z:\\..\\..\\etc\\x.p12", "1",
         "Z:\\..\\..\\etc\\x.p12", "x.p12", "Z:\\..\\..\\etc"},
        {"cancelled", "False", "D:\\Keys\\ignored.p12", "1", "C:\\old.p12", None, "C:\\start"},
        {"an empty answer", "True", "  ", "1", "C:\\old.p12", None, "C:\\start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->Options->WriteUserValue("WorkDirAttach", "C:\\start");
        user->Options->WriteUserValue("RememberLastUsed", c.remember);
        user->ExecState.CertificateFile = "C:\\old.p12";
        const auto out = client->Send("FMFrmWarn_rbnSoft2_OnClick",
                                      {{"ModalResult", c.result}, {"Files", c.files}});
        // Every answer first writes Modalresult "0", so the warning dialog stays open after the
        // file dialog closes.
        EXPECT_EQ(out.front().Name, "FMFrmWarn.Modalresult");
        EXPECT_EQ(out.front().Value, "0");
        EXPECT_EQ(user->ExecState.CertificateFile, c.certificate);
        EXPECT_EQ(Last(out, "lblSignCert.Caption"), c.label);
        EXPECT_EQ(user->Options->ReadUserValue("WorkDirAttach"), c.workDir);
    }
}

// ---- save as template ----

TEST_F(DialogsTest, SaveAsShowsTheTemplateTreeAndHandsOverFolderAndDescription) {
    // Show builds the template tree under "tvFolders" and fills the read-only reference from the
    // row. The length 12 and the procedure name "PT" come from the row's installed type.
    Row('F', 1, 1, "REF-77");
    user->ExecState.DialogText = "first line\r\nsecond line";
    const auto out = client->Send("FormSaveAs_OnShow");
    ASSERT_NE(user->DialogFolderTree, nullptr);
    EXPECT_EQ(user->DialogFolderTree->ControlName, "tvFolders");
    EXPECT_EQ(Shape(*user->DialogFolderTree), "50000{62007{62008}}");
    EXPECT_EQ(Last(out, "memDescription.LinesString"), "first line\r\nsecond line");
    EXPECT_EQ(Last(out, "edtRefNo.Text"), "REF-77");
    EXPECT_EQ(Last(out, "edtRefNo.ReadOnly"), True);
    EXPECT_EQ(Last(out, "FormSaveAs.Caption"), "Convert to template");
    EXPECT_EQ(Last(out, "lblFolders.Caption"), "Folder:");
    EXPECT_EQ(Last(out, "FormSaveAs.Height"), "410");
    EXPECT_EQ(Last(out, "pnlSaveAsDescription.Top"), "80");
    EXPECT_EQ(Last(out, "btnSaveAsSave.Enabled"), True);
    EXPECT_EQ(Last(out, "lblProcedureName.Caption"), "PT");
    EXPECT_EQ(Last(out, "edtRefNo.MaxLength"), "12");

    struct Case {
        const char* name;
        std::optional<std::string> selectId;
        const char* description;
        int target;
    };
    // With nothing chosen the target is TemplatesFolderId; a chosen node is taken only when the
    // tree holds it, so the user folder 62001 gives 0. The description goes through verbatim,
    // blank lines included.
    const Case cases[] = {
        {"no other node chosen", std::nullopt, "one line", TemplatesFolderId},
        {"a subfolder", "62008", "line 1\r\nline 2\r\n\r\nline 4", 62008},
        {"an id outside the tree", "62001", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->Send("FormSaveAs_OnShow");
        if (c.selectId)
            client->Send("tvFolders_OnChangeNode", {{"ID", *c.selectId}});
        const auto saved = client->Send(
            "FormSaveAs_btnSaveAsSave_OnClick",
            {{"memDescription.LinesString", c.description}, {"tvFolders.Selected", "1"}});
        EXPECT_EQ(Last(saved, "FormSaveAs.ModalResult"), "1");
        EXPECT_EQ(user->ExecState.DialogText, c.description);
        EXPECT_EQ(user->FormList->TargetFolder, c.target);
    }
    // For this dialog, close rather than destroy is the event that drops the tree.
    client->Send("FormSaveAs_OnClose");
    EXPECT_EQ(user->DialogFolderTree, nullptr);
}

TEST_F(DialogsTest, SaveAsEnterSavesOnlyWithAReference) {
    struct Case {
        const char* key;
        const char* refNo;
        std::vector<std::string> names;
        const char* value;
    };
    // Enter clicks Save only with a reference that is not blank after trimming; Escape closes with
    // 2 whatever the reference; other keys write nothing.
    const Case cases[] = {
        {"13", "REF-1", {"btnSaveAsSave._Click"}, ""},
        {"13", "", {}, nullptr},
        {"13", "   ", {}, nullptr},
        {"27", "REF-1", {"FormSaveAs.ModalResult"}, "2"},
        {"27", "", {"FormSaveAs.ModalResult"}, "2"},
        {"9", "REF-1", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " '" + c.refNo + "'");
        const auto out =
            client->Send("FormSaveAs_OnKeyDown", {{"Key", c.key}, {"edtRefNo.Text", c.refNo}});
        EXPECT_EQ(NamesOf(out), c.names);
        // A null value marks cases with no items, where there is nothing to compare.
        if (c.value) {
            EXPECT_EQ(out.front().Value, c.value);
        }
    }
    // Leaving the reference field enables Save by the same blank test as Enter.
    for (const auto& [refNo, enabled] : std::vector<std::pair<std::string, std::string>>{
             {"REF", True}, {" ", False}, {"", False}}) {
        const auto out = client->Send("FormSaveAs_edtRefNo_OnExit", {{"edtRefNo.Text", refNo}});
        EXPECT_EQ(Last(out, "btnSaveAsSave.Enabled"), enabled) << "'" << refNo << "'";
    }
}

TEST_F(DialogsTest, ARowOutsideTheGridGivesTheDialogsNoFormType) {
    Row('T', 1, 1);
    // A row number the grid does not hold resets the row's type to 0, and the dialogs below then
    // find no installed type.
    user->FormList->SelectRow(42);
    EXPECT_EQ(user->FormList->FormAppl, 0);
    user->DialogMode = CopyDialogRename;
    auto out = client->Send("FMFrmCopy_OnShow");
    EXPECT_EQ(Last(out, "edtReference.MaxLength"), None);
    EXPECT_EQ(Last(out, "FMFrmCopy.Caption"), "Rename user reference");
    out = client->Send("FormSaveAs_OnShow");
    EXPECT_EQ(Last(out, "lblProcedureName.Caption"), None);
    EXPECT_EQ(Last(out, "edtRefNo.MaxLength"), None);
    EXPECT_EQ(Last(out, "edtRefNo.Text"), "");
    client->Send("FMFrmFolders_OnCreate");
    // The user tree, even though Row set 'T' before, so the selection also stopped the row from
    // reading as a template.
    EXPECT_EQ(Shape(*user->DialogFolderTree), "50003,62003,62001{62002}");
}

TEST(ClientPathTest, FolderAndNameOfAClientPath) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    // The split is at the last separator of either kind. No separator gives an empty folder, a
    // trailing separator gives an empty name, and an empty path gives both empty.
    const Case cases[] = {
        {"C:\\a\\b.p12", "C:\\a", "b.p12"},
        {"/x/y/z.pfx", "/x/y", "z.pfx"},
        {"C:\\mixed/dir\\f.p12", "C:\\mixed/dir", "f.p12"},
        {"plain.p12", "", "plain.p12"},
        {"C:\\dir\\", "C:\\dir", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ClientPathFolder(c.path), c.folder);
        EXPECT_EQ(ClientPathName(c.path), c.name);
    }
}

// ---- templates ----

TEST(DialogTemplatesTest, EveryBindingReachesAHandlerAndEveryHandlerIsBound) {
    // Each binding maps "control.event" in the template to a server event. The test requires a
    // declared control, a registered handler and an input list for every binding, then requires
    // that bound plus unbound handlers add up to the handler count, so that no handler goes
    // unreached.
    struct Case {
        const char* resource;
        std::shared_ptr<TServerForm> screen;
        std::set<std::string> unbound; // handlers the client raises without a control binding
        std::map<std::string, std::vector<std::string>> inputs;
    };
    const Case cases[] = {
        {"FMFolders_tfm", std::make_shared<TFormFolders>(), {}, {}},
        {"FMCopy_tfm",
         std::make_shared<TFormCopy>(),
         {},
         {{"FMFrmCopy_edtReference_OnChange", {"edtReference.Text"}},
          {"FMFrmCopy_btnOK_OnClick", {"edtReference.Text"}}}},
        {"FMWarn_tfm",
         std::make_shared<TFormWarn>(),
         {"FMFrmWarn_rbnSoft2_OnClick"},
         {{"FMFrmWarn_btnContinue_OnClick", {"chkFuture.Checked"}},
          {"FMFrmWarn_rbnSoft_OnClick", {"rbnSmart.Checked"}},
          {"FMFrmWarn_spbSignFile_OnClick", {"rbnSmart.Checked"}}}},
        {"FrmSaveAs_tfm",
         std::make_shared<TFormSaveAs>(),
         {},
         {{"FormSaveAs_OnKeyDown", {"edtRefNo.Text"}},
          {"FormSaveAs_edtRefNo_OnExit", {"edtRefNo.Text"}},
          {"FormSaveAs_btnSaveAsSave_OnClick",
           {"memDescription.LinesString", "tvFolders.Selected"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const TemplateBlocks blocks = ReadTemplate(c.resource);
        ASSERT_FALSE(blocks.Bindings.empty());
        std::set<std::string> bound;
        for (const auto& [controlEvent, serverEvent] : blocks.Bindings) {
            // The control is the text before the first '.'; without one, find returns npos and the
            // whole string is taken.
            const std::string control = controlEvent.substr(0, controlEvent.find('.'));
            EXPECT_TRUE(blocks.ClassOf.count(control)) << controlEvent;
            EXPECT_TRUE(c.screen->Handlers.Contains(serverEvent)) << serverEvent;
            EXPECT_TRUE(blocks.Inputs.count(serverEvent)) << serverEvent;
            bound.insert(serverEvent);
        }
        // Counts distinct handlers, so a handler bound from two controls counts once.
        EXPECT_EQ(static_cast<int>(bound.size() + c.unbound.size()), c.screen->Handlers.Count());
        for (const std::string& event : c.unbound)
            EXPECT_TRUE(c.screen->Handlers.Contains(event)) << event;
        // Where a case lists inputs, the template's INPUT list for that event must match them
        // exactly and in order.
        for (const auto& [event, inputs] : c.inputs)
            EXPECT_EQ(blocks.Inputs.at(event), inputs) << event;
    }
}

TEST(DialogTemplatesTest, TheControlsTheHandlersNameExist) {
    struct Case {
        const char* resource;
        std::map<std::string, std::string> controls; // name -> class
    };
    const Case cases[] = {
        {"FMCopy_tfm",
         {{"FMFrmCopy", "Te3_ClientForm"},
          {"lblReference", "Te3_Label"},
          {"edtReference", "Te3_Edit"},
          {"btnOK", "Te3_SpeedButton"},
          {"btnCancel", "Te3_SpeedButton"}}},
        {"FMWarn_tfm",
         {{"FMFrmWarn", "Te3_ClientForm"},
          {"lblMain", "Te3_Label"},
          {"lblSendTo", "Te3_Label"},
          {"lblSignCert", "Te3_Label"},
          {"rbnVro", "Te3_RadioButton"},
          {"rbnCdr", "Te3_RadioButton"},
          {"rbnSmart", "Te3_RadioButton"},
          {"rbnSoft", "Te3_RadioButton"},
          {"pnlSmartSoft", "Te3_Panel"},
          {"spbSignFile", "Te3_SpeedButton"},
          {"chkFuture", "Te3_CheckBox"},
          {"btnContinue", "Te3_SpeedButton"},
          {"btnStop", "Te3_SpeedButton"}}},
        {"FMFolders_tfm", {{"FMFrmFolders", "Te3_ClientForm"}, {"tvMove", "Te3_TreeView"}}},
        {"FrmSaveAs_tfm",
         {{"FormSaveAs", "Te3_ClientForm"},
          {"edtRefNo", "Te3_Edit"},
          {"lblProcedureName", "Te3_Label"},
          {"memDescription", "Te3_Memo"},
          {"tvFolders", "Te3_TreeView"},
          {"btnSaveAsSave", "Te3_SpeedButton"},
          {"btnSaveAsCancel", "Te3_SpeedButton"},
          {"pnlCaptions", "Te3_Panel"},
          {"pnlSaveAsDescription", "Te3_Panel"},
          {"lblFolders", "Te3_Label"},
          {"lblDescription", "Te3_Label"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const TemplateBlocks blocks = ReadTemplate(c.resource);
        for (const auto& [name, className] : c.controls) {
            // A fatal check here ends the test before at() is reached for a control the template
            // does not declare.
            ASSERT_TRUE(blocks.ClassOf.count(name)) << name;
            EXPECT_EQ(blocks.ClassOf.at(name), className) << name;
        }
    }
}

} // namespace
} // namespace eqir::test
