// The real program's roads walked by the scripted GUI engine from Connect, as a user starting
// the client walks them: the login screen or the command line, the main window with the
// applications in its grid, a command on a selected row, every screen and dialog the main
// window's menus open, the restore, the password change, a log-off and another user's login.
// Each road ends with no name the engine could not place and with what the user sees.

#include "data/form_housekeeping.h"
#include "main/server_process.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using TRows = std::vector<std::vector<std::string>>;

TRows GridRows(const TSoapGuiEngine& engine) {
    const TSoapGuiEngine::TGrid* grid = engine.Grid("FMFrmMain", "sgdFileList");
    return grid ? grid->Rows : TRows{};
}

/// The row of the grid whose cells hold `text`; -1 when none does.
int RowHolding(const TRows& rows, const std::string& text) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::find(rows[i].begin(), rows[i].end(), text) != rows[i].end())
            return static_cast<int>(i);
    return -1;
}

/// The reference numbers the grid's page shows, sorted.
std::vector<std::string> ShownRefs(const TSoapGuiEngine& engine,
                                   const std::vector<std::string>& candidates) {
    std::vector<std::string> refs;
    for (const std::string& ref : candidates)
        if (RowHolding(GridRows(engine), ref) >= 0)
            refs.push_back(ref);
    return refs;
}

/// The texts of a tree's nodes, sorted.
std::vector<std::string> NodeTexts(const TSoapGuiEngine& engine, const std::string& tree) {
    std::vector<std::string> texts;
    if (const TSoapGuiEngine::TForm* form = engine.Form("FMFrmMain")) {
        const auto found = form->Trees.find(tree);
        if (found != form->Trees.end())
            for (const TSoapGuiEngine::TNode& node : found->second)
                texts.push_back(node.Text);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

/// The problems the engine recorded since it had `from` of them.
std::vector<std::string> ProblemsSince(const TSoapGuiEngine& engine, std::size_t from) {
    return std::vector<std::string>(engine.Problems.begin() + static_cast<std::ptrdiff_t>(from),
                                    engine.Problems.end());
}

/// The user's part with what a command opened: the dialog `form` is closed by the user and
/// freed; without a form, a file dialog was cancelled, and its answer `next` reached the
/// program since the engine had sent `sent` events.
void CloseDialogOrSeeItsAnswer(TSoapGuiEngine& engine, const std::string& form,
                               const std::string& next, std::size_t sent) {
    if (form.empty()) {
        EXPECT_NE(std::find(engine.Sent.begin() + static_cast<std::ptrdiff_t>(sent),
                            engine.Sent.end(), next),
                  engine.Sent.end())
            << "the file dialog's answer did not reach the program";
        return;
    }
    EXPECT_EQ(engine.ModalForm(), form);
    if (engine.ModalForm() == form) {
        EXPECT_TRUE(engine.CloseByUser(form));
    }
    EXPECT_EQ(engine.Form(form), nullptr) << "the dialog was not freed";
}

/// Opens a screen from the main window's item as the user does. The window hides the Fees item
/// and the Maintenance menu at every show, so no click reaches them or the menu's items: their
/// event is raised as the item raises it.
bool OpenFromMainWindow(TSoapGuiEngine& engine, const std::string& item) {
    static const std::set<std::string> hidden = {"mniFeeManage", "mniMntC"};
    if (!hidden.count(item))
        return engine.Click("FMFrmMain", item);
    EXPECT_FALSE(engine.Click("FMFrmMain", item)) << item << " takes a click";
    return engine.Raise("FMFrmMain", item, "OnClick");
}

const std::vector<std::string> SeededRefs = {"ref1", "ref2", "ref3"};

/// One program a suite's tests share: made in the suite's SetUpTestSuite, ended with the suite.
template <class Suite>
class SharedProgramSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static inline TempDir* dir_ = nullptr;
    static inline TProgramRun* run_ = nullptr;
};

/// One program for the roads of one user without user management, over the seeded database
/// with three applications: two ready to send and a draft.
class EngineRoadsTest : public SharedProgramSuite<EngineRoadsTest> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The File menu offers the restore.
        const TSoapProgram program = InstallSoapProgram(*dir_, "", "ShowExportImport=1\n");
        LayOutShippedTemplates(*dir_);
        // Two ready to send, with their packages, and a draft.
        InsertTwoPackagedForms(*dir_, program.Database, 'R');
        {
            auto db = ConnectTestDatabase(program.Database);
            InsertTestForm(*db, {3, "ref3", 'F', 50003});
            db->Commit();
            // The backup of ref1 on the client's disk, made as the export writes it.
            std::filesystem::create_directories(dir_->File("client"));
            EXPECT_TRUE(ExportFormPackage(*db, dir_->File("client/ref1.ezf"), 1));
        }
        run_ = new TProgramRun(*dir_, program.Exe);
        run_->Start();
    }
    void SetUp() override {
        ASSERT_GT(run_->Pid(), 0);
        client = std::make_unique<TSOAPClient>(
            static_cast<std::uint16_t>(BoundPort(*dir_, KeySOAPPort)));
        engine = std::make_unique<TSoapGuiEngine>(*client, dir_->File("client"));
    }

    std::unique_ptr<TSOAPClient> client;
    std::unique_ptr<TSoapGuiEngine> engine;
};


// The login screen, the main window on all applications, the seeded applications in the
// grid's page; a row ready to send selected and sent back to signing, which the grid then
// shows.
TEST_F(EngineRoadsTest, TheLoginScreenLeadsToTheApplicationsInTheGrid) {
    ASSERT_TRUE(engine->Start());
    ASSERT_EQ(engine->ModalForm(), "FMFrmAccess");
    engine->Type("FMFrmAccess", "edtUsername", "Administrator");
    engine->Type("FMFrmAccess", "edtPassword", "");
    engine->Click("FMFrmAccess", "btnOK");
    ASSERT_EQ(engine->ModalForm(), "FMFrmMain") << "the main window is not shown";
    EXPECT_EQ(ShownRefs(*engine, SeededRefs), SeededRefs);
    EXPECT_EQ(GridRows(*engine).size(), 3u);

    const int row = RowHolding(GridRows(*engine), "ref2");
    ASSERT_GE(row, 0);
    EXPECT_TRUE(engine->SelectRow("FMFrmMain", "sgdFileList", row));
    EXPECT_TRUE(engine->Click("FMFrmMain", "btnBackward"));
    const TRows after = GridRows(*engine);
    const int moved = RowHolding(after, "ref2");
    ASSERT_GE(moved, 0) << "ref2 left the grid";
    EXPECT_NE(std::find(after[static_cast<std::size_t>(moved)].begin(),
                        after[static_cast<std::size_t>(moved)].end(), "Ready to sign"),
              after[static_cast<std::size_t>(moved)].end())
        << "the grid does not show ref2 back to signing";
    EXPECT_EQ(engine->Problems, std::vector<std::string>{});
    EXPECT_EQ(engine->Boxes, std::vector<std::string>{});
}

// A client started with a mode and a user name opens the main window at once, the grid on
// the applications.
TEST_F(EngineRoadsTest, TheCommandLineLoginOpensTheGridsPage) {
    ASSERT_TRUE(OpenMainWindow(*engine));
    EXPECT_EQ(ShownRefs(*engine, SeededRefs), SeededRefs);
    EXPECT_EQ(GridRows(*engine).size(), 3u);
    // The login screen was made, never shown.
    const std::vector<std::string> shown = engine->ShownForms();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "FMFrmAccess"), 0);
    EXPECT_EQ(engine->Problems, std::vector<std::string>{});
}

// Every screen the main window's menus and buttons open is made from its template, shown,
// and closed by the user; the main window is then the modal form again.
TEST_F(EngineRoadsTest, EveryScreenOfTheMainWindowOpensAndCloses) {
    ASSERT_TRUE(OpenMainWindow(*engine));
    const struct {
        const char* Control;
        const char* Form;
    } screens[] = {
        {"btnAddressBook", "FMFrmAddrBook"}, {"mniAddressBook", "FMFrmAddrBook"},
        {"btnPreferences", "FMFrmOptions"},  {"mniPreferences", "FMFrmOptions"},
        {"mniUserPref", "FMFrmUserPref"},    {"mniAdministration", "FormAdmin"},
        {"mniExportForms", "FMFrmExportsXml"}, {"mniMntC", "FMFrmMnt"},
        {"mniInfo", "FormAbout"},            {"btnNewDraft", "FMFrmNew"},
        {"mniNewDraft", "FMFrmNew"},         {"mniFeeManage", "FMFrmFees"},
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.Control);
        const std::size_t problems = engine->Problems.size();
        EXPECT_TRUE(OpenFromMainWindow(*engine, screen.Control));
        EXPECT_EQ(engine->ModalForm(), screen.Form);
        if (engine->ModalForm() == screen.Form) {
            EXPECT_TRUE(engine->CloseByUser(screen.Form));
        }
        EXPECT_EQ(engine->ModalForm(), "FMFrmMain");
        EXPECT_EQ(ProblemsSince(*engine, problems), std::vector<std::string>{});
    }
    // Closing the administration window asks first; the engine answers Yes.
    EXPECT_EQ(engine->Boxes,
              std::vector<std::string>{"Warning|Are you sure you want to quit User Administration?"});
}

// The dialogs inside the screens: each screen opened from the main window, the dialog opened
// from its menu or button (on the first row of a frame's grid where it needs one) and closed by
// the user, or its file dialog cancelled; the screen is modal again, then closed by the user.
TEST_F(EngineRoadsTest, TheDialogsInsideTheScreensOpenAndClose) {
    ASSERT_TRUE(OpenMainWindow(*engine));
    // Owner: the form or frame holding the control; Grid: the owner's grid whose first row is
    // clicked first; Dialog: the dialog shown; Next: the event the cancelled file dialog
    // answers with.
    const struct {
        const char* Opener;
        const char* Screen;
        const char* Owner;
        const char* Grid;
        const char* Control;
        const char* Dialog;
        const char* Next;
    } dialogs[] = {
        {"mniAddressBook", "FMFrmAddrBook", "FMFrmAddrBook", "", "mniAboutAddrBook", "FormAbout",
         ""},
        {"mniAddressBook", "FMFrmAddrBook", "FMFrmAddrBook", "", "mniABImport", "",
         "FMFrmAddrBook_mniABImport1_OnClick"},
        {"mniMntC", "FMFrmMnt", "FMFrmMnt", "", "mniAbout", "FormAbout", ""},
        {"mniUserPref", "FMFrmUserPref", "FMFrmUserPref", "", "spbImport", "",
         "FMFrmUserPref_spbWorkDir2_OnClick"},
        {"mniUserPref", "FMFrmUserPref", "FMFrmUserPref", "", "spbExport", "",
         "FMFrmUserPref_spbWorkDir2_OnClick"},
        {"mniUserPref", "FMFrmUserPref", "FMFrmUserPref", "", "spbAttach", "",
         "FMFrmUserPref_spbWorkDir2_OnClick"},
        {"mniAdministration", "FormAdmin", "FrameUsers", "sgdUsers",
         "spbUsersContainedInGroupsAdd", "FormAddObjectDialog", ""},
    };
    engine->ChosenFile.clear();
    std::size_t administrations = 0;
    for (const auto& dialog : dialogs) {
        SCOPED_TRACE(std::string(dialog.Screen) + " " + dialog.Control);
        const std::size_t problems = engine->Problems.size();
        const std::size_t sent = engine->Sent.size();
        EXPECT_TRUE(OpenFromMainWindow(*engine, dialog.Opener));
        ASSERT_EQ(engine->ModalForm(), dialog.Screen);
        if (*dialog.Grid) {
            EXPECT_TRUE(engine->SelectRow(dialog.Owner, dialog.Grid, 0));
        }
        EXPECT_TRUE(engine->Click(dialog.Owner, dialog.Control));
        CloseDialogOrSeeItsAnswer(*engine, dialog.Dialog, dialog.Next, sent);
        EXPECT_EQ(engine->ModalForm(), dialog.Screen);
        EXPECT_TRUE(engine->CloseByUser(dialog.Screen));
        administrations += std::string(dialog.Screen) == "FormAdmin";
        EXPECT_EQ(engine->ModalForm(), "FMFrmMain");
        EXPECT_EQ(ProblemsSince(*engine, problems), std::vector<std::string>{});
    }
    // Closing the administration window asks first; the engine answers Yes.
    EXPECT_EQ(engine->Boxes,
              std::vector<std::string>(
                  administrations, "Warning|Are you sure you want to quit User Administration?"));
}

// The restore from the File menu: the backup of an application picked in the file dialog and
// sent to the program, the export screen's import view, OK, the progress through the backup;
// the application is there already, and the user skips it: the grid still shows the three.
TEST_F(EngineRoadsTest, TheRestoreWalksItsScreensAndSkipsAnApplicationThatIsThere) {
    ASSERT_TRUE(OpenMainWindow(*engine));
    engine->ChosenFile = "C:\\Backup\\ref1.ezf";
    EXPECT_TRUE(engine->Click("FMFrmMain", "mniImportForms"));
    ASSERT_EQ(engine->ModalForm(), "FMFrmExportsXml");
    // OK runs the progress through the backup and closes the screen; the engine answers the
    // question with its first button, Skip.
    EXPECT_TRUE(engine->Click("FMFrmExportsXml", "spbOk"));
    EXPECT_EQ(engine->ModalForm(), "FMFrmMain");
    EXPECT_EQ(engine->Form("FMFrmExportsXml"), nullptr) << "the screen was not freed";
    EXPECT_EQ(engine->Boxes,
              (std::vector<std::string>{
                  "Warning|Form ref1 already exists in the Ready to send forms folder",
                  "Information|Import complete."}));
    EXPECT_EQ(engine->Problems, std::vector<std::string>{});
    EXPECT_EQ(ShownRefs(*engine, SeededRefs), SeededRefs);
    EXPECT_EQ(GridRows(*engine).size(), 3u);
}

// The dialogs of the commands on a selected draft, each opened from its menu or its
// popup item and closed by the user, and the file dialogs of the exports and imports, each
// cancelled: the main window is modal again after each, and nothing changed in the grid.
TEST_F(EngineRoadsTest, TheDialogsOfTheCommandsOnARowOpenAndCloseWithoutAChange) {
    ASSERT_TRUE(OpenMainWindow(*engine));
    const TRows before = GridRows(*engine);
    ASSERT_EQ(before.size(), 3u);
    // The draft: every command below is offered on it.
    const int row = RowHolding(before, "ref3");
    ASSERT_GE(row, 0);
    // Form: the dialog shown; Next: the event the cancelled file dialog answers with.
    const struct {
        const char* Control;
        const char* Form;
        const char* Next;
    } commands[] = {
        {"mniNewTemplate", "FMFrmNew", ""},
        {"mniMoveToFolder", "FMFrmFolders", ""},
        {"pmiAppMove", "FMFrmFolders", ""},
        {"pmiAppCopy", "FMFrmCopy", ""},
        {"pmiAppRename", "FMFrmCopy", ""},
        {"pmiAppConvert", "FormSaveAs", ""},
        {"mniExportXmlFile", "", "FMFrmMain_mniExportXmlFile2_OnClick"},
        {"mniExportXmlFolder", "", "FMFrmMain_mniExportXmlFolder2_OnClick"},
        {"mniExportXmlFiles", "", "FormExportsXml_spbOk_OnClick3"},
        {"mniImportXmlFile", "", "FMFrmMain_mniImportXmlFile2_OnClick"},
        {"mniImportXmlFolder", "", "FMFrmMain_mniImportXmlFolder2_OnClick"},
        // Asks first whether the application was registered; the engine answers Yes.
        {"mniCDRImport", "", "FMFrmMain_mniCDRImport3_OnClick"},
    };
    engine->ChosenFile.clear();
    for (const auto& command : commands) {
        SCOPED_TRACE(command.Control);
        const std::size_t problems = engine->Problems.size();
        const std::size_t sent = engine->Sent.size();
        EXPECT_TRUE(engine->SelectRow("FMFrmMain", "sgdFileList", row));
        // A popup item is picked from the popup the right click opens.
        if (std::string(command.Control).starts_with("pmi")) {
            EXPECT_TRUE(engine->Raise("FMFrmMain", "pmiApp", "OnPopup"));
        }
        EXPECT_TRUE(engine->Click("FMFrmMain", command.Control));
        CloseDialogOrSeeItsAnswer(*engine, command.Form, command.Next, sent);
        EXPECT_EQ(engine->ModalForm(), "FMFrmMain");
        EXPECT_EQ(ProblemsSince(*engine, problems), std::vector<std::string>{});
    }
    EXPECT_EQ(engine->Boxes,
              std::vector<std::string>{"Warning|Has this application been pre-registered?"});
    EXPECT_EQ(ShownRefs(*engine, SeededRefs), SeededRefs);
    EXPECT_EQ(GridRows(*engine).size(), 3u);
}

/// One program with user management for its roads: anna, bert and carl, each with a folder of
/// their own and an application in it (carl's password is changed by its road).
class EngineLogOffRoadTest : public SharedProgramSuite<EngineLogOffRoadTest> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string database = MakeUserManagedDatabase(*dir_, {"anna", "bert", "carl"});
        {
            auto db = ConnectTestDatabase(database);
            // Folders are kept per user.
            EXPECT_TRUE(db->ExecSQL("UPDATE EUSERS SET UADMIN = '0' WHERE UID = 0"));
            InsertTestFolder(*db, 70001, 0, "Anna's cases", 20001);
            InsertTestFolder(*db, 70002, 0, "Bert's cases", 20002);
            InsertTestForm(*db, {1, "anna-ref", 'F', 70001, 20001});
            InsertTestForm(*db, {2, "bert-ref", 'F', 70002, 20002});
            db->Commit();
        }
        run_ = new TProgramRun(*dir_, InstallSoapProgramOn(*dir_, database));
        run_->Start();
    }
    void SetUp() override { ASSERT_GT(run_->Pid(), 0); }

    /// A client of its own, as each user starts one.
    std::unique_ptr<TSOAPClient> NewClient() const {
        return std::make_unique<TSOAPClient>(
            static_cast<std::uint16_t>(BoundPort(*dir_, KeySOAPPort)));
    }
    static std::string Disk(const std::string& user) { return dir_->File(user + "-disk"); }

};


// anna logs in, sees her folder and her application, logs off; the login screen comes again
// and bert logs in: his folder and his application only.
TEST_F(EngineLogOffRoadTest, AnotherUsersLoginSeesOnlyThatUsersFoldersAndApplications) {
    const std::unique_ptr<TSOAPClient> client = NewClient();
    TSoapGuiEngine engine(*client, Disk("anna"));
    const std::vector<std::string> refs = {"anna-ref", "bert-ref"};

    ASSERT_TRUE(LogInThroughLoginScreen(engine, "anna", "anna-pw"));
    EXPECT_EQ(ShownRefs(engine, refs), std::vector<std::string>{"anna-ref"});
    const std::vector<std::string> annasTree = NodeTexts(engine, "trvFolders");
    EXPECT_NE(std::find(annasTree.begin(), annasTree.end(), "Anna's cases"), annasTree.end());
    EXPECT_EQ(std::find(annasTree.begin(), annasTree.end(), "Bert's cases"), annasTree.end());

    engine.Click("FMFrmMain", "mniLogOff");
    ASSERT_EQ(engine.ModalForm(), "FMFrmAccess") << "no login screen after the log-off";
    engine.Type("FMFrmAccess", "edtUsername", "bert");
    engine.Type("FMFrmAccess", "edtPassword", "bert-pw");
    engine.Click("FMFrmAccess", "btnOK");
    ASSERT_EQ(engine.ModalForm(), "FMFrmMain");
    EXPECT_EQ(ShownRefs(engine, refs), std::vector<std::string>{"bert-ref"});
    const std::vector<std::string> bertsTree = NodeTexts(engine, "trvFolders");
    EXPECT_NE(std::find(bertsTree.begin(), bertsTree.end(), "Bert's cases"), bertsTree.end());
    EXPECT_EQ(std::find(bertsTree.begin(), bertsTree.end(), "Anna's cases"), bertsTree.end());
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
}

// The password change from the main window's menu: cancelled, it changes nothing; a wrong old
// password keeps the screen open; the right one stores the new password, which the next login
// needs.
TEST_F(EngineLogOffRoadTest, ThePasswordChangeNeedsTheOldPasswordAndTheNextLoginTheNewOne) {
    const std::unique_ptr<TSOAPClient> client = NewClient();
    TSoapGuiEngine engine(*client, Disk("carl"));
    ASSERT_TRUE(LogInThroughLoginScreen(engine, "carl", "carl-pw"));

    EXPECT_TRUE(engine.Click("FMFrmMain", "mniChangepassword"));
    ASSERT_EQ(engine.ModalForm(), "FMFrmChangePassword");
    EXPECT_EQ(engine.Form("FMFrmChangePassword")->Values.at("edtUsername.Text"), "carl");
    // Cancel raises no event: its modal result closes the screen.
    engine.Click("FMFrmChangePassword", "btnCancel");
    EXPECT_EQ(engine.ModalForm(), "FMFrmMain");
    EXPECT_EQ(engine.Form("FMFrmChangePassword"), nullptr) << "the screen was not freed";

    EXPECT_TRUE(engine.Click("FMFrmMain", "mniChangepassword"));
    ASSERT_EQ(engine.ModalForm(), "FMFrmChangePassword");
    engine.Type("FMFrmChangePassword", "edtPassword", "wrong");
    engine.Type("FMFrmChangePassword", "edtNewPassword", "carl-new");
    engine.Type("FMFrmChangePassword", "edtConfirm", "carl-new");
    EXPECT_TRUE(engine.Click("FMFrmChangePassword", "btnOK"));
    EXPECT_EQ(engine.ModalForm(), "FMFrmChangePassword");
    engine.Type("FMFrmChangePassword", "edtPassword", "carl-pw");
    EXPECT_TRUE(engine.Click("FMFrmChangePassword", "btnOK"));
    EXPECT_EQ(engine.ModalForm(), "FMFrmMain");
    EXPECT_EQ(engine.Boxes, (std::vector<std::string>{
                                "Information|Incorrect password was entered!",
                                "Information|Password successfully changed."}));
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});

    const struct {
        const char* Password;
        bool Accepted;
    } logins[] = {{"carl-pw", false}, {"carl-new", true}};
    for (const auto& login : logins) {
        SCOPED_TRACE(login.Password);
        const std::unique_ptr<TSOAPClient> next = NewClient();
        TSoapGuiEngine nextEngine(*next, Disk("carl-next"));
        EXPECT_EQ(LogInThroughLoginScreen(nextEngine, "carl", login.Password), login.Accepted);
    }
}

} // namespace
} // namespace eqir::test
