/*
 * Drives a logged-in session through the main window's exchange events and checks the client
 * commands it answers with, along with the calls it records and the values it stores. The fixture
 * puts the session on one form. Fake services log every executor and exchange call, stored user
 * values live in a test database, and the work and database folders exist on disk. Send marks each
 * event as the expected step before delivering it. The tests cover restore and the export screen,
 * export of one form or a selection, XML import from a zip or a folder, and package import from
 * removable media. On that media, ".wad" packages get a header generated or stamped with a digest,
 * and ".zg1"/".sg1" pairs are checked as DER PKCS#7 before being unpacked. Other cases check that
 * only bare file names reach server folders and that chosen names with line breaks or NUL bytes
 * are never stored.
 */
#include "app/main_window/main_exchange.h"

#include "app/app_session_fixture.h"
#include "app/grid/form_list.h"
#include "app/main_window/main_form.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "crypto/pki_fixture.h"
#include "data/profile_files.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"
#include "support/fake_session_services.h"
#include "support/openssl_cli.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using TOutputs = std::vector<TOutputItem>;

// Builds the value a message-box command carries: the title, the text, a fixed "0" field, the
// button captions and the callback event, joined by "<|>". For example, Box("Warning", "x", "&Ok",
// "") gives "Warning<|>x<|>0<|>&Ok<|>", with an empty last field when no event follows.
std::string Box(const std::string& title, const std::string& text, const std::string& buttons,
                const std::string& callback) {
    return title + "<|>" + text + "<|>0<|>" + buttons + "<|>" + callback;
}

// Returns the file's bytes unchanged, read in binary mode, so written headers and unpacked entries
// can be compared exactly.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A logged-in session with the main window's handlers, the recording executor and exchange,
/// and the file grid standing on one form.
class MainExchangeTest : public AppSessionTest {
protected:
    // The screen is added before the user is made so the session finds the main form. The client
    // is built last because it wraps the user.
    MainExchangeTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        user = std::make_unique<TUser>(&host, services);
        user->PrepareParts(); // as after the client's first event: the executor is made
        user->IsLoggedIn = true;
        client = std::make_unique<TScriptedClient>(*user);
        // Both folders come from the user's options and are created up front, because handlers
        // copy, unpack and list files there.
        work = user->Options->WorkFolder;
        db = user->Options->DatabaseFolder;
        fs::create_directories(work);
        fs::create_directories(db);
        // The client-side temp folder is where CDR steps copy files on the client, as in
        // "C:\Temp\eqir\App.WAD" below.
        user->ExecState.ClientTempDir = "C:\\Temp\\eqir";
        // The reference drives the proposed export names, and FormID 42 appears in the exchange
        // call of a single export.
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        user->FormList->RefNo = "PCT/EP 2026-01";
        user->FormList->FormID = 42;
        // the user's stored values live in the database
        user->Database = ConnectTestDatabase(NewDatabase());
        // A fixed user id keeps every stored value, and the TDBUserIni read later, under one user
        // in the test database.
        user->TVROUser::UserID = 10001;
        // Starting stored values: the import folder ends in a backslash and the export folder does
        // not. Tests that cancel expect these strings back exactly as written. RememberLastUsed
        // "1" lets chosen folders be stored unless a case turns it off.
        user->Options->WriteUserValue("WorkDirImport", "D:\\in\\");
        user->Options->WriteUserValue("WorkDirExport", "D:\\out");
        user->Options->WriteUserValue("WorkDirCDR", "E:\\");
        user->Options->WriteUserValue("RememberLastUsed", "1");
        // Drops whatever the setup produced, so each Send returns only its own event's commands.
        user->Output.Clear();
    }

    /// Follow-up events are sent as the answers to the dialogs the session opened; the rule
    /// that refuses them otherwise is shown in main_steps_test.cpp.
    TOutputs Send(const std::string& event, const TValues& values = {}) {
        // Without opening the step first, the session would refuse the event as an unexpected
        // answer.
        user->OpenStep(event);
        return client->Send(event, values);
    }
    // Both accessors return copies of the fake logs, so a test can compare them whole or clear the
    // originals between cases.
    std::vector<std::string> ExecCalls() const { return fakes->ExecCalls; }
    std::vector<std::string> ExchangeCalls() const { return fakes->Exchange->Calls; }
    // Goes through the options to the database, so it sees exactly what a handler stored.
    std::string Remembered(const char* name) { return user->Options->ReadUserValue(name); }

    /// A zip in the root's "made" folder holding the entries.
    std::string Zip(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
        // Any zip left under the same name is removed first, so the result holds only the given
        // entries.
        const std::string zip = root.File("made/" + name);
        fs::create_directories(root.File("made"));
        fs::remove(zip);
        TMiniZip writer;
        writer.SetZipFileName(zip);
        // The counter gives each source file a distinct name "src/<zip name><n>". Two entries
        // therefore never share one source file, even when their contents or entry names repeat.
        int n = 0;
        // AddFile returning 0 is taken as success. The entry name inside the zip may differ from
        // the source name, so paths like "../../escaped.xml" can be stored as written.
        for (const auto& [entry, content] : entries)
            EXPECT_EQ(
                writer.AddFile(root.Write("src/" + name + std::to_string(++n), content), entry), 0);
        // The empty name releases the zip file before its path is handed to the code that reads
        // it.
        writer.SetZipFileName({});
        return zip;
    }

    // The aliasing shared_ptr constructor points services at fakes->Services while sharing
    // ownership of the whole fake. The session holds it, and tests can still reach the fake to
    // read logs or reset members such as Exchange.
    std::shared_ptr<TFakeSessionServices> fakes = std::make_shared<TFakeSessionServices>();
    std::shared_ptr<const TSessionServices> services{fakes, &fakes->Services};
    // Members are destroyed in reverse order, so the client, which refers to the user, goes before
    // the user, and the user goes before the services it holds.
    std::unique_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
    std::string work;
    std::string db;
};

// ---------------------------------------------------------------- restore and export screen

TEST_F(MainExchangeTest, RestoreIsAScriptedDialogueThatStopsWhereverTheUserCancels) {
    // The restore begins with an open dialog that starts in the stored import folder and whose
    // result comes back as the second step.
    EXPECT_EQ(Send("FMFrmMain_mniImportForms_OnClick"),
              (TOutputs{{"Client._Create", "Te3_OpenDialog<|>nil<|>OpenDialog"},
                        {"OpenDialog.DefaultExt", "ezf"},
                        {"OpenDialog.Filter", "EZF files (*.ezf)|*.ezf"},
                        {"OpenDialog.InitialDir", "D:\\in\\"},
                        {"OpenDialog._Execute", "FMFrmMain_mniImportForms2_OnClick"}}));
    // cancelled in the file dialog
    EXPECT_TRUE(
        Send("FMFrmMain_mniImportForms2_OnClick", {{"ModalResult", "0"}, {"Files", "F:\\x\\b.ezf"}})
            .empty());
    // A cancelled dialog stores nothing: the folder and the import file name stay as they were.
    EXPECT_EQ(Remembered("WorkDirImport"), "D:\\in\\");
    EXPECT_EQ(user->ExportConstants->ImportFileName, "");

    // An accepted file is copied from the client to "restore.ezf" in the work folder, and the
    // transfer's result arrives as the third step.
    EXPECT_EQ(
        Send("FMFrmMain_mniImportForms2_OnClick",
             {{"ModalResult", "1"}, {"Files", "F:\\backup\\all.ezf"}}),
        (TOutputs{{"Client._SendFile", "F:\\backup\\all.ezf<|>" + JoinPath(work, "restore.ezf") +
                                           "<|>FMFrmMain_mniImportForms3_OnClick"}}));
    // The chosen file's folder is stored with its trailing backslash, and the full client path is
    // kept as the import name.
    EXPECT_EQ(Remembered("WorkDirImport"), "F:\\backup\\");
    EXPECT_EQ(user->ExportConstants->ImportFileName, "F:\\backup\\all.ezf");

    // the transfer failed
    EXPECT_TRUE(Send("FMFrmMain_mniImportForms3_OnClick", {{"ModalResult", "0"}}).empty());
    // the restore runs in the export screen's import view
    user->ExportConstants->StartedFromMain = true;
    // After a good transfer, the export screen opens modally and returns to step four. Opening it
    // for a restore clears StartedFromMain, which the test set beforehand to see it change.
    EXPECT_EQ(Send("FMFrmMain_mniImportForms3_OnClick", {{"ModalResult", "1"}}),
              (TOutputs{{"Client._CreateFormModal", "FMExportsXml<|>FMFrmExportsXml"},
                        {"FMFrmExportsXml._ShowModal", "FMFrmMain_mniImportForms4_OnClick"},
                        {"FMFrmExportsXml._Free", ""}}));
    EXPECT_FALSE(user->ExportConstants->StartedFromMain);
}

TEST_F(MainExchangeTest, ExportScreenIsMarkedAsStartedFromTheMainWindow) {
    // The flag starts false so the test can see the menu item set it. When the screen closes,
    // control returns to the grid's file-list refresh.
    user->ExportConstants->StartedFromMain = false;
    EXPECT_EQ(Send("FMFrmMain_mniExportForms_OnClick"),
              (TOutputs{{"Client._CreateFormModal", "FMExportsXml<|>FMFrmExportsXml"},
                        {"FMFrmExportsXml._ShowModal", "FMFrmMain_GridUpdateFileList"},
                        {"FMFrmExportsXml._Free", ""}}));
    EXPECT_TRUE(user->ExportConstants->StartedFromMain);
}

TEST_F(MainExchangeTest, ExportScreenOpensOnlyForAUserWithTheExportPrivilege) {
    // With user management on and the rights checked against this user, holding only right 20122
    // is not enough to open the screen.
    user->Options->UserManagement = true;
    user->RightsUserID = user->TVROUser::UserID;
    user->Rights.Clear();
    user->Rights.Add(20122);
    user->ExportConstants->StartedFromMain = false;
    EXPECT_EQ(Send("FMFrmMain_mniExportForms_OnClick"),
              (TOutputs{{"Client._ShowMessage",
                         "Warning<|>You do not have appropriate rights to perform this "
                         "operation<|>0<|>&OK<|>"}}));
    // A refused user leaves the flag untouched, so the screen is never marked as opened.
    EXPECT_FALSE(user->ExportConstants->StartedFromMain);
    user->Rights.Add(20121);
    EXPECT_EQ(Send("FMFrmMain_mniExportForms_OnClick").front(),
              (TOutputItem{"Client._CreateFormModal", "FMExportsXml<|>FMFrmExportsXml"}));
}

// ---------------------------------------------------------------- export of one form

TEST_F(MainExchangeTest, SingleExportProposesTheReferenceAsIdentifierAndExportsToTheChosenZip) {
    // Each case pairs a reference with the file name the save dialog proposes. Slashes,
    // backslashes, spaces, hyphens and dots each become one underscore, and ".zip" is appended.
    // For "a.b\..\c", the dot, backslash, two dots and backslash give "a_b____c.zip". An empty
    // reference still yields ".zip".
    struct Case {
        std::string RefNo;
        std::string Proposed;
    } cases[] = {{"PCT/EP 2026-01", "PCT_EP_2026_01.zip"},
                 {"ABC123", "ABC123.zip"},
                 {"", ".zip"},
                 {"a.b\\..\\c", "a_b____c.zip"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RefNo);
        user->FormList->RefNo = c.RefNo;
        const TOutputs out = Send("FMFrmMain_mniExportXmlFile_OnClick");
        // The export folder is forced to exist on the client before it becomes the dialog's
        // starting folder.
        EXPECT_EQ(out, (TOutputs{{"Client._Create", "Te3_SaveDialog<|>nil<|>OpenDialogXMLExport"},
                                 {"OpenDialogXMLExport.DefaultExt", "ZIP"},
                                 {"OpenDialogXMLExport.Options", "524294"},
                                 {"Client._ForceDirectories", "D:\\out"},
                                 {"OpenDialogXMLExport.InitialDir", "D:\\out"},
                                 {"OpenDialogXMLExport.Filter", "ZIP files (*.zip)|*.zip"},
                                 {"OpenDialogXMLExport.Title", "Export XML to file"},
                                 {"OpenDialogXMLExport._Files", c.Proposed},
                                 {"OpenDialogXMLExport._Execute",
                                  "FMFrmMain_mniExportXmlFile2_OnClick"}}));
    }

    // A cancelled save dialog reaches no exchange call.
    EXPECT_TRUE(Send("FMFrmMain_mniExportXmlFile2_OnClick",
                     {{"ModalResult", "0"}, {"Files", "G:\\x\\a.zip"}})
                    .empty());
    EXPECT_TRUE(ExchangeCalls().empty());
    // An accepted file starts the exchange with the chosen path, form id 42 and the completion
    // event. The status caption is the first command, and the folder is stored with a trailing
    // backslash even though the old value had none.
    const TOutputs out = Send("FMFrmMain_mniExportXmlFile2_OnClick",
                              {{"ModalResult", "1"}, {"Files", "G:\\xml\\a.zip"}});
    EXPECT_EQ(ExchangeCalls(), (std::vector<std::string>{
                                   "ExportFormToFile G:\\xml\\a.zip 42 ExportXmlToFileComplete"}));
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out.front(), (TOutputItem{"FMFrmMain.pnlStatus2.Caption", "  Exporting..."}));
    EXPECT_EQ(Remembered("WorkDirExport"), "G:\\xml\\");
}

// For a folder export, the reference's identifier is appended to the chosen folder as a subfolder,
// created on the client and passed to the exchange. The chosen folder itself is stored exactly as
// given, without a trailing backslash.
TEST_F(MainExchangeTest, SingleExportToAFolderMakesTheReferenceFolderOnTheClient) {
    EXPECT_EQ(
        Send("FMFrmMain_mniExportXmlFolder_OnClick"),
        (TOutputs{{"Client._Create", "Te3_BrowseDirectory<|>nil<|>BrowseExportXMLFolder"},
                  {"BrowseExportXMLFolder.Title", "Export XML to folder"},
                  {"Client._ForceDirectories", "D:\\out"},
                  {"BrowseExportXMLFolder.Directory", "D:\\out"},
                  {"BrowseExportXMLFolder._Execute", "FMFrmMain_mniExportXmlFolder2_OnClick"}}));
    EXPECT_TRUE(Send("FMFrmMain_mniExportXmlFolder2_OnClick",
                     {{"ModalResult", "0"}, {"Directory", "H:\\x"}})
                    .empty());
    const TOutputs out = Send("FMFrmMain_mniExportXmlFolder2_OnClick",
                              {{"ModalResult", "1"}, {"Directory", "H:\\exp"}});
    EXPECT_NE(std::find(out.begin(), out.end(),
                        TOutputItem{"Client._ForceDirectories", "H:\\exp\\PCT_EP_2026_01\\"}),
              out.end());
    EXPECT_EQ(ExchangeCalls(),
              (std::vector<std::string>{"ExportFormToFile H:\\exp\\PCT_EP_2026_01\\ 42 "
                                        "ExportXmlToFileComplete"}));
    EXPECT_EQ(Remembered("WorkDirExport"), "H:\\exp");
}

// With no exchange service the accepted export shows one message box that contains "not
// available", instead of calling into a missing service.
TEST_F(MainExchangeTest, ExportWithoutTheExchangeServiceShowsNotAvailable) {
    fakes->Services.Exchange.reset();
    Send("FMFrmMain_mniExportXmlFile2_OnClick", {{"ModalResult", "1"}, {"Files", "G:\\a.zip"}});
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    EXPECT_NE(client->MessageBoxes()[0].Value.find("not available"), std::string::npos);
}

// ---------------------------------------------------------------- export of the selection

TEST_F(MainExchangeTest, SelectionExportAsksBeforeOverwritingOnlyWhenAZipOfTheNameExists) {
    // Names is the selection in ExportList. Present is the client's list of zips in the target
    // folder, joined by "<|>". Unique is the list of identifiers the handler writes back. The
    // question is asked only when an existing zip's name equals an identifier plus ".zip",
    // ignoring case, so "r_2.ZIP" matches "R_2". A repeated identifier gets "_001", so only
    // "A_1_001.zip" counts as present.
    struct Case {
        std::vector<std::string> Names;
        std::string Present;
        bool Asked;
        std::vector<std::string> Unique;
    } cases[] = {
        {{"R 1", "R-2"}, "", false, {"R_1", "R_2"}},
        {{"R 1", "R-2"}, "D:\\out\\R_3.zip<|>D:\\out\\R.zip", false, {"R_1", "R_2"}},
        {{"R 1", "R-2"}, "D:\\out\\x.zip<|>D:\\out\\r_2.ZIP", true, {"R_1", "R_2"}},
        // two references with the same identifier: the second one gets a number
        {{"A/1", "A 1"}, "D:\\out\\A_1_001.zip", true, {"A_1", "A_1_001"}},
        {{"A/1", "A 1"}, "D:\\out\\A_1_002.zip", false, {"A_1", "A_1_001"}},
        // a name without the extension is not the zip
        {{"R1"}, "D:\\out\\R1", false, {"R1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Present);
        // The handler rewrites this list in place with the unique identifiers, which the loop
        // below reads back.
        TStringList& list = user->ExportConstants->ExportList;
        list.Clear();
        for (const std::string& name : c.Names)
            list.AddObject(name, std::int32_t{1});
        const TOutputs out = Send("FMFrmMain_mniExportXmlFiles3_OnClick",
                                  {{"ModalResult", "1"}, {"Files", c.Present}});
        std::vector<std::string> unique;
        for (int i = 0; i < list.Count(); ++i)
            unique.push_back(list[i]);
        EXPECT_EQ(unique, c.Unique);
        // A clash leads to a Yes/No box whose answer arrives as step four. Otherwise the export
        // screen's OK handler continues at once.
        if (c.Asked)
            EXPECT_EQ(
                out, (TOutputs{{"Client._ShowMessage",
                                Box("Warning", "Are you sure you want to overwrite existing files?",
                                    "&Yes,&No", "FMFrmMain_mniExportXmlFiles4_OnClick")}}));
        else
            EXPECT_EQ(out, (TOutputs{{"Client._Callback", "FormExportsXml_spbOk_OnClick4"}}));
    }
    // A cancelled file listing ends the selection export with no commands.
    EXPECT_TRUE(Send("FMFrmMain_mniExportXmlFiles3_OnClick", {{"ModalResult", "0"}, {"Files", ""}})
                    .empty());
}

// Only ModalResult "0" counts as Yes. Any other answer, an empty one included, sends nothing.
TEST_F(MainExchangeTest, OnlyYesToTheOverwriteQuestionExports) {
    struct Case {
        std::string Answer;
        bool Exported;
    } cases[] = {{"0", true}, {"1", false}, {"", false}, {"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        const TOutputs out =
            Send("FMFrmMain_mniExportXmlFiles4_OnClick", {{"ModalResult", c.Answer}});
        const TOutputs expected =
            c.Exported ? TOutputs{{"Client._Callback", "FormExportsXml_spbOk_OnClick4"}}
                       : TOutputs{};
        EXPECT_EQ(out, expected);
    }
}

// Whatever the flag, the chosen folder gains a trailing backslash for the "*.zip" listing and for
// ExportFolder. The stored value changes only when RememberLastUsed is "1", and it keeps the
// folder as typed. So "K:\first" survives the second case, and "M:\third\" is stored with its
// backslash.
TEST_F(MainExchangeTest, SelectionFolderIsListedForZipsAndRememberedOnlyWhenAsked) {
    struct Case {
        const char* Flag;
        std::string Directory;
        std::string Remembered;
    } cases[] = {{"1", "K:\\first", "K:\\first"},
                 {"0", "L:\\second\\", "K:\\first"},
                 {"1", "M:\\third\\", "M:\\third\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Directory);
        user->Options->WriteUserValue("RememberLastUsed", c.Flag);
        const TOutputs out = Send("FMFrmMain_mniExportXmlFiles2_OnClick",
                                  {{"ModalResult", "1"}, {"Directory", c.Directory}});
        const std::string folder = c.Directory.ends_with('\\') ? c.Directory : c.Directory + "\\";
        EXPECT_EQ(out, (TOutputs{{"Client._GetFileList",
                                  folder + "*.zip<|>47<|>FMFrmMain_mniExportXmlFiles3_OnClick"}}));
        EXPECT_EQ(user->Options->ExportFolder, folder);
        EXPECT_EQ(Remembered("WorkDirExport"), c.Remembered);
    }
    // A cancelled folder dialog neither lists files nor touches the stored folder.
    EXPECT_TRUE(
        Send("FMFrmMain_mniExportXmlFiles2_OnClick", {{"ModalResult", "0"}, {"Directory", "N:\\"}})
            .empty());
    EXPECT_EQ(Remembered("WorkDirExport"), "M:\\third\\");
}

// ---------------------------------------------------------------- XML import

TEST_F(MainExchangeTest, ImportFromAZipKeepsOnlyTheBareNameOnTheServer) {
    // The import dialog opens in the stored import folder with an empty file name.
    EXPECT_EQ(Send("FMFrmMain_mniImportXmlFile_OnClick"),
              (TOutputs{{"Client._Create", "Te3_OpenDialog<|>nil<|>OpenDialogXMLImport"},
                        {"OpenDialogXMLImport.DefaultExt", "ZIP"},
                        {"OpenDialogXMLImport.InitialDir", "D:\\in\\"},
                        {"OpenDialogXMLImport.FileName", ""},
                        {"OpenDialogXMLImport.Filter", "ZIP files (*.zip)|*.zip"},
                        {"OpenDialogXMLImport.Title", "Import XML from file"},
                        {"OpenDialogXMLImport._Execute", "FMFrmMain_mniImportXmlFile2_OnClick"}}));
    // Only the last path component, after either kind of slash, becomes the server name inside the
    // database folder. A path ending in ".." or a separator has no such name, so nothing is sent
    // and PackageFolder stays empty.
    struct Case {
        std::string Files;
        std::string ServerName; ///< empty: nothing is sent
    } cases[] = {{"C:\\pkg\\app.zip", "app.zip"},
                 {"..\\..\\x", "x"},
                 {"/etc/passwd", "passwd"},
                 {"C:\\pkg\\..", ""},
                 {"C:\\pkg\\", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Files);
        const TOutputs out =
            Send("FMFrmMain_mniImportXmlFile2_OnClick", {{"ModalResult", "1"}, {"Files", c.Files}});
        if (c.ServerName.empty()) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(user->ExecState.PackageFolder, "");
            continue;
        }
        const std::string target = JoinPath(db, c.ServerName);
        EXPECT_EQ(out,
                  (TOutputs{{"Client._SendFile", c.Files + "<|>" + target +
                                                     "<|>FMFrmMain_mniImportXmlFile3_OnClick"}}));
        EXPECT_EQ(user->ExecState.PackageFolder, target);
        EXPECT_TRUE(IsPathInside(db, target));
    }
    // A failed transfer at step three leaves the executor alone. A good one imports the package
    // from the database-folder copy.
    Send("FMFrmMain_mniImportXmlFile2_OnClick", {{"ModalResult", "1"}, {"Files", "C:\\p\\a.zip"}});
    Send("FMFrmMain_mniImportXmlFile3_OnClick", {{"ModalResult", "0"}});
    EXPECT_TRUE(ExecCalls().empty());
    Send("FMFrmMain_mniImportXmlFile3_OnClick", {{"ModalResult", "1"}});
    EXPECT_EQ(ExecCalls(), (std::vector<std::string>{"ImportXmlPackage " + JoinPath(db, "a.zip")}));
}

// The stale file stands for earlier leftovers, and "left.xml" shows whether the work folder is
// emptied.
TEST_F(MainExchangeTest, ImportFromAFolderCopiesEachFileIntoTheEmptiedWorkFolder) {
    root.Write("data/temp/old-file", "stale"); // stands for what an earlier step left
    std::ofstream(JoinPath(work, "left.xml")) << "old";
    EXPECT_EQ(
        Send("FMFrmMain_mniImportXmlFolder_OnClick"),
        (TOutputs{{"Client._Create", "Te3_BrowseDirectory<|>nil<|>BrowseImportXMLFolder"},
                  {"BrowseImportXMLFolder.Title", "Import XML from folder"},
                  {"BrowseImportXMLFolder.Directory", "D:\\in\\"},
                  {"BrowseImportXMLFolder._Execute", "FMFrmMain_mniImportXmlFolder2_OnClick"}}));
    // Cancelling the folder dialog must not empty the work folder.
    EXPECT_TRUE(Send("FMFrmMain_mniImportXmlFolder2_OnClick",
                     {{"ModalResult", "0"}, {"Directory", "P:\\pkg"}})
                    .empty());
    EXPECT_TRUE(fs::exists(JoinPath(work, "left.xml")));

    // Accepting empties the work folder, stores the chosen folder as given, and lists every file
    // in it for step three.
    EXPECT_EQ(Send("FMFrmMain_mniImportXmlFolder2_OnClick",
                   {{"ModalResult", "1"}, {"Directory", "P:\\pkg"}}),
              (TOutputs{{"Client._GetFileList",
                         "P:\\pkg\\*<|>47<|>FMFrmMain_mniImportXmlFolder3_OnClick"}}));
    EXPECT_FALSE(fs::exists(JoinPath(work, "left.xml")));
    EXPECT_EQ(Remembered("WorkDirImport"), "P:\\pkg");
    const std::string folder = AddPathDelimiter(work);
    // The import later runs on the work folder, given with a trailing delimiter.
    EXPECT_EQ(user->ExecState.PackageFolder, folder);

    // hostile names become bare names inside the work folder
    const TOutputs out =
        Send("FMFrmMain_mniImportXmlFolder3_OnClick",
             {{"ModalResult", "1"}, {"Files", "P:\\pkg\\..\\..\\x<|>/etc/passwd"}});
    // Files go one at a time, each under its bare name in the work folder. Each good answer on
    // ServerUser_OnSendFiles sends the next file, and after the last one the executor imports the
    // whole folder.
    EXPECT_EQ(out, (TOutputs{{"Client._SendFile", "P:\\pkg\\..\\..\\x<|>" + JoinPath(work, "x") +
                                                      "<|>ServerUser_OnSendFiles"}}));
    EXPECT_EQ(Send("ServerUser_OnSendFiles", {{"ModalResult", "1"}}),
              (TOutputs{{"Client._SendFile", "/etc/passwd<|>" + JoinPath(work, "passwd") +
                                                 "<|>ServerUser_OnSendFiles"}}));
    Send("ServerUser_OnSendFiles", {{"ModalResult", "1"}});
    EXPECT_EQ(ExecCalls(), (std::vector<std::string>{"ImportXmlPackage " + folder}));
}

// An empty file list, or a transfer that fails, still reaches the executor, but with an empty path
// instead of the work folder.
TEST_F(MainExchangeTest, FolderImportOfNothingOrAFailedCopyImportsNoFolder) {
    Send("FMFrmMain_mniImportXmlFolder2_OnClick", {{"ModalResult", "1"}, {"Directory", "P:\\"}});
    Send("FMFrmMain_mniImportXmlFolder3_OnClick", {{"ModalResult", "1"}, {"Files", ""}});
    EXPECT_EQ(ExecCalls(), (std::vector<std::string>{"ImportXmlPackage "}));

    Send("FMFrmMain_mniImportXmlFolder2_OnClick", {{"ModalResult", "1"}, {"Directory", "P:\\"}});
    Send("FMFrmMain_mniImportXmlFolder3_OnClick", {{"ModalResult", "1"}, {"Files", "P:\\a.xml"}});
    Send("ServerUser_OnSendFiles", {{"ModalResult", "0"}});
    EXPECT_EQ(ExecCalls(), (std::vector<std::string>{"ImportXmlPackage ", "ImportXmlPackage "}));

    // a cancelled file list ends there
    Send("FMFrmMain_mniImportXmlFolder3_OnClick", {{"ModalResult", "0"}, {"Files", "P:\\a.xml"}});
    EXPECT_EQ(ExecCalls().size(), 2u);
}

// The chosen file's folder is stored with a trailing backslash only when the flag is "1", and the
// next import dialog opens wherever the stored value points.
TEST_F(MainExchangeTest, ImportFolderIsRememberedOnlyWhenAsked) {
    struct Case {
        const char* Flag;
        std::string Files;
        std::string Remembered;
    } cases[] = {{"1", "Q:\\one\\a.zip", "Q:\\one\\"},
                 {"0", "R:\\two\\b.zip", "Q:\\one\\"},
                 {"1", "S:\\c.zip", "S:\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Files);
        user->Options->WriteUserValue("RememberLastUsed", c.Flag);
        Send("FMFrmMain_mniImportXmlFile2_OnClick", {{"ModalResult", "1"}, {"Files", c.Files}});
        EXPECT_EQ(Remembered("WorkDirImport"), c.Remembered);
        // the dialog opens where the stored value says
        const TOutputs out = Send("FMFrmMain_mniImportXmlFile_OnClick");
        EXPECT_NE(std::find(out.begin(), out.end(),
                            TOutputItem{"OpenDialogXMLImport.InitialDir", c.Remembered}),
                  out.end());
    }
}

// ---------------------------------------------------------------- package from a CD-R

TEST_F(MainExchangeTest, CDRImportAsksFirstAndRefusesDuringATransmission) {
    // While a transmission is active, the import is refused with a box that has no callback.
    user->Options->TransmissionActive = true;
    EXPECT_EQ(Send("FMFrmMain_mniCDRImport_OnClick"),
              (TOutputs{{"Client._ShowMessage",
                         Box("Warning",
                             "A transmission is active, please wait before sending another "
                             "submission",
                             "&Ok", "")}}));
    user->Options->TransmissionActive = false;
    // Otherwise the user is first asked about pre-registration.
    EXPECT_EQ(Send("FMFrmMain_mniCDRImport_OnClick"),
              (TOutputs{{"Client._ShowMessage",
                         Box("Warning", "Has this application been pre-registered?", "&Yes,&No",
                             "FMFrmMain_mniCDRImport2_OnClick")}}));
    // As with the overwrite question, only "0" goes on, so "1", an empty answer and "x" all stop
    // here.
    for (const char* answer : {"1", "", "x"})
        EXPECT_TRUE(Send("FMFrmMain_mniCDRImport2_OnClick", {{"ModalResult", answer}}).empty());
    // The file dialog offers both package kinds and starts in the stored CDR folder.
    EXPECT_EQ(
        Send("FMFrmMain_mniCDRImport2_OnClick", {{"ModalResult", "0"}}),
        (TOutputs{{"Client._Create", "Te3_OpenDialog<|>nil<|>OpenDialogCDRImport"},
                  {"OpenDialogCDRImport.DefaultExt", "zg1"},
                  {"OpenDialogCDRImport.Filter", "ZG1 files (*.zg1)|*.zg1|WAD files (*.wad)|*.wad"},
                  {"OpenDialogCDRImport.InitialDir", "E:\\"},
                  {"OpenDialogCDRImport._Execute", "FMFrmMain_mniCDRImport3_OnClick"}}));
}

TEST_F(MainExchangeTest, AChosenNameWithALineBreakIsNotRemembered) {
    // A client's file or folder name that would add lines (keys) to the user's settings file.
    const std::string injected = "\r\nDefaultProxy=0\r\nProxyServer=evil.example";
    // Each case feeds one remembering step a name holding a CR/LF pair, a lone CR, an LF plus
    // CR/LF, or a NUL byte. It then checks that the stored value is the old one and that no
    // injected key appears in the "Common" section.
    struct Case {
        const char* Event;
        const char* Field;
        std::string Value;
        const char* Key;
        const char* Stored;
    } cases[] = {
        {"FMFrmMain_mniImportForms2_OnClick", "Files", "F:\\b" + injected + "\\all.ezf",
         "WorkDirImport", "D:\\in\\"},
        {"FMFrmMain_mniExportXmlFile2_OnClick", "Files", "F:\\o" + injected + "\\a.zip",
         "WorkDirExport", "D:\\out"},
        {"FMFrmMain_mniExportXmlFolder2_OnClick", "Directory", "F:\\o" + injected,
         "WorkDirExport", "D:\\out"},
        {"FMFrmMain_mniExportXmlFiles2_OnClick", "Directory", "F:\\o\n" + injected,
         "WorkDirExport", "D:\\out"},
        {"FMFrmMain_mniImportXmlFile2_OnClick", "Files", "F:\\i" + injected + "\\p.zip",
         "WorkDirImport", "D:\\in\\"},
        {"FMFrmMain_mniImportXmlFolder2_OnClick", "Directory", "F:\\i" + injected,
         "WorkDirImport", "D:\\in\\"},
        {"FMFrmMain_mniCDRImport3_OnClick", "Files", "E:\\cd" + injected + "\\App.wad",
         "WorkDirCDR", "E:\\"},
        {"FMFrmMain_mniCDRImport3_OnClick", "Files", "E:\\cd\rDefaultProxy=0\\p1.zg1",
         "WorkDirCDR", "E:\\"},
        {"FMFrmMain_mniCDRImport3_OnClick", "Files", std::string("E:\\cd\0x\\p1.zg1", 14),
         "WorkDirCDR", "E:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Event) + " " + c.Field);
        Send(c.Event, {{"ModalResult", "1"}, {c.Field, c.Value}});
        EXPECT_EQ(Remembered(c.Key), c.Stored);
        // The user's settings are read straight from the database, so any extra lines the name
        // added would show up as keys.
        TDBUserIni ini(user->Database.get(), user->UserId());
        for (const char* key : {"DefaultProxy", "ProxyServer"})
            EXPECT_EQ(ini.ReadString("Common", key, "<missing>"), "<missing>") << key;
    }
    // A plain name is still remembered.
    Send("FMFrmMain_mniCDRImport3_OnClick", {{"ModalResult", "1"}, {"Files", "E:\\cd\\App.wad"}});
    // A CDR file's folder is stored with a trailing backslash.
    EXPECT_EQ(Remembered("WorkDirCDR"), "E:\\cd\\");
}

TEST_F(MainExchangeTest, CDRPackageChoiceByExtension) {
    const TExecMainState& exec = user->ExecState;
    // A cancelled dialog and an extension other than ".wad" or ".zg1" both end the step with no
    // commands.
    EXPECT_TRUE(
        Send("FMFrmMain_mniCDRImport3_OnClick", {{"ModalResult", "0"}, {"Files", "E:\\cd\\a.wad"}})
            .empty());
    EXPECT_TRUE(
        Send("FMFrmMain_mniCDRImport3_OnClick", {{"ModalResult", "1"}, {"Files", "E:\\cd\\a.txt"}})
            .empty());

    // A ".wad" is matched in any letter case. It is copied into the client temp folder and sent
    // under its bare name to the work folder, and the result arrives at step six.
    EXPECT_EQ(Send("FMFrmMain_mniCDRImport3_OnClick",
                   {{"ModalResult", "1"}, {"Files", "E:\\cd\\App.WAD"}}),
              (TOutputs{{"Client._CopyFile", "E:\\cd\\App.WAD<|>C:\\Temp\\eqir\\App.WAD<|>"},
                        {"Client._SendFile", "E:\\cd\\App.WAD<|>" + JoinPath(work, "App.WAD") +
                                                 "<|>FMFrmMain_mniCDRImport6_OnClick"}}));
    EXPECT_TRUE(exec.ImportFromCDR);
    EXPECT_EQ(exec.ClientData, "E:\\cd\\App.WAD");
    EXPECT_EQ(Remembered("WorkDirCDR"), "E:\\cd\\");

    // For a ".zg1", the header's name comes from swapping the extension for a lower-case "sg1", so
    // "p1.Zg1" gives "p1.sg1". Both files are copied on the client, and the header is sent first,
    // with the data following through ServerUser_OnSendFiles.
    EXPECT_EQ(Send("FMFrmMain_mniCDRImport3_OnClick",
                   {{"ModalResult", "1"}, {"Files", "E:\\cd\\p1.Zg1"}}),
              (TOutputs{{"Client._CopyFile", "E:\\cd\\p1.sg1<|>C:\\Temp\\eqir\\p1.sg1<|>"},
                        {"Client._CopyFile", "E:\\cd\\p1.Zg1<|>C:\\Temp\\eqir\\p1.Zg1<|>"},
                        {"Client._SendFile", "E:\\cd\\p1.sg1<|>" + JoinPath(work, "p1.sg1") +
                                                 "<|>ServerUser_OnSendFiles"}}));
    // A ".zg1" pair clears ImportFromCDR, which the ".wad" case had set, and names both
    // work-folder files.
    EXPECT_FALSE(exec.ImportFromCDR);
    EXPECT_EQ(exec.ClientHeader, "E:\\cd\\p1.sg1");
    EXPECT_EQ(exec.HeaderFile, JoinPath(work, "p1.sg1"));
    EXPECT_EQ(exec.DataFile, JoinPath(work, "p1.Zg1"));

    // the client's path names only a bare file in the work folder
    Send("FMFrmMain_mniCDRImport3_OnClick",
         {{"ModalResult", "1"}, {"Files", "..\\..\\..\\etc\\cron.wad"}});
    // Leading ".." parts are dropped, so only the bare name lands in the work folder.
    EXPECT_EQ(exec.DataFile, JoinPath(work, "cron.wad"));
}

// When the header transfer fails, the message names the ".zg1" the user chose, not the ".sg1"
// derived from it, and no executor call follows.
TEST_F(MainExchangeTest, AZg1WithoutItsSg1EndsWithNotFoundNamingTheZg1) {
    Send("FMFrmMain_mniCDRImport3_OnClick", {{"ModalResult", "1"}, {"Files", "E:\\cd\\p1.zg1"}});
    Send("ServerUser_OnSendFiles", {{"ModalResult", "0"}});
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    EXPECT_EQ(client->MessageBoxes()[0].Value,
              Box("Warning", "File E:\\cd\\p1.zg1 is not found.", "&Ok", ""));
    EXPECT_TRUE(ExecCalls().empty());
}

/// A ".wad" package as the client sends it: DataFile in the work folder.
class WadImportTest : public MainExchangeTest {
protected:
    // Puts the zip where step three would have sent a ".wad" and points DataFile at it.
    void Arrive(const std::string& zip) {
        user->ExecState.DataFile = JoinPath(work, "sub1.wad");
        fs::copy_file(zip, user->ExecState.DataFile, fs::copy_options::overwrite_existing);
    }
    // Produces the digest format the header must carry: the first 40 hex digits of sha1sum, split
    // into colon-separated pairs and upper-cased. For example, "ab12..." becomes "AB:12:...".
    static std::string Sha1Sum(const std::string& file) {
        std::string hex = ProgramOutput({"sha1sum", file}).substr(0, 40);
        std::string pairs;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            pairs += (i ? ":" : "") + hex.substr(i, 2);
        std::transform(pairs.begin(), pairs.end(), pairs.begin(), ::toupper);
        return pairs;
    }
    // The sample carries an extra "other" attribute, an escaped ampersand, a non-ASCII UTF-8
    // sequence and a signatories element, so tests can check what the generated header copies and
    // what it drops.
    const std::string data =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package-data lang=\"en\" produced-by=\"applicant\" dtd-version=\"1.2\" status=\"new\" "
        "other=\"x\"><transmittal-info><to>RO/IB</to><new-application/>"
        "<applicant-file-reference>R&amp;1 \xC3\xA9</applicant-file-reference>"
        "</transmittal-info><signatories/></package-data>\n";
};

// With only "package-data.xml" in the ".wad", step six builds "sub1.zip" beside the data, holding
// one entry named after the package. It sends that zip back to the client temp folder and
// continues at step four.
TEST_F(WadImportTest, OnlyPackageDataGetsAGeneratedHeaderWithTheDataFilesDigest) {
    Arrive(Zip("only-data.wad", {{"package-data.xml", data}, {"body.pdf", "%PDF-1.4 body"}}));
    const TOutputs out = Send("FMFrmMain_mniCDRImport6_OnClick", {{"ModalResult", "1"}});
    const TExecMainState& exec = user->ExecState;
    EXPECT_EQ(exec.HeaderFile, JoinPath(work, "sub1.zip"));
    EXPECT_EQ(exec.ClientData, "C:\\Temp\\eqir\\sub1.wad");
    EXPECT_EQ(exec.ClientHeader, "C:\\Temp\\eqir\\sub1.zip");
    EXPECT_EQ(out,
              (TOutputs{{"Client._ReceiveFile", "C:\\Temp\\eqir\\sub1.zip<|>" + exec.HeaderFile +
                                                    "<|>FMFrmMain_mniCDRImport4_OnClick"}}));

    TStringList names;
    ListZip(exec.HeaderFile, names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], "sub1-pkgh.xml");
    const std::string unpacked = root.File("check");
    fs::create_directories(unpacked);
    ASSERT_TRUE(UnzipFiles(exec.HeaderFile, unpacked));
    const std::string header = JoinPath(unpacked, "sub1-pkgh.xml");
    // xmllint with --noout and --nonet only checks that the header is well-formed, with no network
    // access.
    EXPECT_EQ(RunProgram({"xmllint", "--noout", "--nonet", header}), 0);
    const std::string text = Bytes(header);
    // The header copies the package's four known attributes, its destination and its reference
    // with the escaping kept. It adds fixed elements and the ".wad" file's colon-separated SHA-1.
    const std::string expectedParts[] = {
        "<pkgheader lang=\"en\" produced-by=\"applicant\" dtd-version=\"1.2\" status=\"new\">",
        "<to>RO/IB</to>",
        "R&amp;1 \xC3\xA9",
        "<ip-type>patent</ip-type>",
        "<software-name>PCT-SAFE</software-name>",
        "<software-version>Version 3.50 (Build 0002.153)</software-version>",
        "<software-message>formType=PCTRO101;formVersion=001</software-message>",
        "<transmission-type>submission PCTRO101 v. 001</transmission-type>",
        "<wad-message-digest>" + Sha1Sum(JoinPath(work, "sub1.wad")) + "</wad-message-digest>",
    };
    for (const std::string& part : expectedParts)
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("other="), std::string::npos);
    EXPECT_EQ(text.find("signatories"), std::string::npos);

    // step 4 goes on with the zip header
    const TOutputs next = Send("FMFrmMain_mniCDRImport4_OnClick", {{"ModalResult", "1"}});
    EXPECT_EQ(ExecCalls(),
              (std::vector<std::string>{"ReadPackageHeader " + JoinPath(work, "sub1-pkgh.xml")}));
    EXPECT_EQ(exec.PackageName, "sub1");
    EXPECT_EQ(exec.PackageFolder, work);
    EXPECT_EQ(next, (TOutputs{{"Client._Callback", "FMFrmMain_mniCDRImport5_OnClick"}}));
}

// A package that already carries "pkgheader.xml" keeps that header, with the old digest replaced.
// No generated file is made, and the returned zip holds only that header.
TEST_F(WadImportTest, AnOwnHeaderIsKeptAndStampedWithTheDigest) {
    Arrive(Zip("with-header.wad",
               {{"pkgheader.xml", "<pkgheader><ip-type>patent</ip-type>"
                                  "<wad-message-digest>old</wad-message-digest></pkgheader>"},
                {"package-data.xml", data}}));
    Send("FMFrmMain_mniCDRImport6_OnClick", {{"ModalResult", "1"}});
    const std::string header = JoinPath(work, "pkgheader.xml");
    const std::string text = Bytes(header);
    EXPECT_NE(text.find("<wad-message-digest>" + Sha1Sum(user->ExecState.DataFile) +
                        "</wad-message-digest>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(">old<"), std::string::npos);
    EXPECT_FALSE(fs::exists(JoinPath(work, "sub1-pkgh.xml")));
    TStringList names;
    ListZip(user->ExecState.HeaderFile, names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], "pkgheader.xml");
}

TEST_F(WadImportTest, AWadWithoutHeaderOrDataDocumentSendsNothing) {
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Entries;
    } cases[] = {
        {"nothing.wad", {{"body.pdf", "%PDF"}}},
        {"empty-data.wad", {{"package-data.xml", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The work folder is cleared before each case, so a header left by an earlier case cannot
        // be mistaken for a new one.
        DeleteFolderTree(work, false);
        Arrive(Zip(c.Name, c.Entries));
        EXPECT_TRUE(Send("FMFrmMain_mniCDRImport6_OnClick", {{"ModalResult", "1"}}).empty());
        EXPECT_FALSE(fs::exists(JoinPath(work, "sub1.zip")));
    }
    // not a zip at all
    DeleteFolderTree(work, false);
    user->ExecState.DataFile = JoinPath(work, "sub1.wad");
    std::ofstream(user->ExecState.DataFile) << "not a zip";
    EXPECT_TRUE(Send("FMFrmMain_mniCDRImport6_OnClick", {{"ModalResult", "1"}}).empty());
}

// The entries use parent references and an absolute path. The test checks that none of them is
// written above the work folder or at "/tmp".
TEST_F(WadImportTest, EntriesThatWouldLeaveTheWorkFolderWriteNothingOutsideIt) {
    Arrive(Zip("slip.wad", {{"../../escaped.xml", "<x/>"},
                            {"/tmp/absolute-h33x.xml", "<x/>"},
                            {"package-data.xml", data}}));
    const TOutputs out = Send("FMFrmMain_mniCDRImport6_OnClick", {{"ModalResult", "1"}});
    EXPECT_FALSE(fs::exists(fs::path(work).parent_path().parent_path() / "escaped.xml"));
    EXPECT_FALSE(fs::exists(fs::path(work).parent_path() / "escaped.xml"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-h33x.xml"));
    // such a package is refused: no header goes back to the client
    EXPECT_TRUE(out.empty());
}

/// A ".zg1"/".sg1" pair signed into DER PKCS#7 with the openssl command.
class SignedPackageTest : public MainExchangeTest {
protected:
    // Signs with the shared test PKI's signer certificate and key. "-nodetach" embeds the content
    // in the DER output, and "-noattr" leaves out signed attributes. Returns the output path.
    std::string Sign(const std::string& file, const std::string& out) {
        RunOpenSsl({"smime", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                    file, "-signer", SharedPki().Pki.Pem("signer"), "-inkey",
                    SharedPki().Pki.KeyOf("signer"), "-out", out});
        return out;
    }
    /// The two files arrived in the work folder as step 3 named them.
    void Arrive(const std::string& header, const std::string& data) {
        Send("FMFrmMain_mniCDRImport3_OnClick",
             {{"ModalResult", "1"}, {"Files", "E:\\cd\\p1.zg1"}});
        if (!header.empty())
            fs::copy_file(header, user->ExecState.HeaderFile, fs::copy_options::overwrite_existing);
        if (!data.empty())
            fs::copy_file(data, user->ExecState.DataFile, fs::copy_options::overwrite_existing);
    }
    // Message-box values in the order they were shown, so a case can drop the ones seen before it.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const TOutputItem& box : client->MessageBoxes())
            texts.push_back(box.Value);
        return texts;
    }
    // The expected failure box, which always names the client's ".zg1" path.
    std::string Invalid() const {
        return Box("Warning", "File E:\\cd\\p1.zg1 is invalid.", "&Ok", "");
    }
};

TEST_F(SignedPackageTest, SignedHeaderAndDataAreCheckedUnpackedAndRead) {
    const std::string header = root.Write("made/hdr.xml", "<pkgheader/>");
    const std::string dataZip = Zip("data.zip", {{"app.xml", "<application/>"}});
    const std::string plain = root.Write("made/plain", "not signed");
    const std::string empty = root.Write("made/empty-content", "");
    struct Case {
        const char* Name;
        std::string Header;
        std::string Data;
        bool HeaderRead;
        std::vector<std::string> Boxes;
    } cases[] = {
        {"valid",
         Sign(header, root.File("made/hdr.p7")),
         Sign(dataZip, root.File("made/data.p7")),
         true,
         {}},
        {"header not signed", plain, Sign(dataZip, root.File("made/data.p7")), false, {Invalid()}},
        {"header signs nothing",
         Sign(empty, root.File("made/empty.p7")),
         Sign(dataZip, root.File("made/data.p7")),
         false,
         {Invalid()}},
        {"data not signed", Sign(header, root.File("made/hdr.p7")), plain, false, {Invalid()}},
        {"data is no zip",
         Sign(header, root.File("made/hdr.p7")),
         Sign(plain, root.File("made/plain.p7")),
         false,
         {Invalid()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fakes->ExecCalls.clear();
        // Boxes from earlier cases are counted here and erased after the step, so each case
        // compares only its own.
        const std::size_t shown = client->MessageBoxes().size();
        Arrive(c.Header, c.Data);
        const TOutputs out = Send("FMFrmMain_mniCDRImport4_OnClick", {{"ModalResult", "1"}});
        std::vector<std::string> boxes = Boxes();
        boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(shown));
        EXPECT_EQ(boxes, c.Boxes);
        // A valid pair unpacks the data zip into the work folder and reads the header as "p1.xml",
        // named after the package. It then continues to step five.
        if (c.HeaderRead) {
            EXPECT_EQ(ExecCalls(),
                      (std::vector<std::string>{"ReadPackageHeader " + JoinPath(work, "p1.xml")}));
            EXPECT_EQ(Bytes(JoinPath(work, "app.xml")), "<application/>");
            EXPECT_EQ(user->ExecState.PackageName, "p1");
            EXPECT_EQ(out, (TOutputs{{"Client._Callback", "FMFrmMain_mniCDRImport5_OnClick"}}));
        } else {
            EXPECT_TRUE(ExecCalls().empty());
        }
    }
}

TEST_F(SignedPackageTest, AHeaderTheExecutorRefusesIsInvalid) {
    Arrive(Sign(root.Write("made/hdr.xml", "<pkgheader/>"), root.File("made/hdr.p7")),
           Sign(Zip("data.zip", {{"a.xml", "<a/>"}}), root.File("made/data.p7")));
    // The executor is told to refuse the header, even though the signatures check out.
    fakes->LastExecMain->ReadHeaderResult = false;
    const TOutputs out = Send("FMFrmMain_mniCDRImport4_OnClick", {{"ModalResult", "1"}});
    // A refused header must not continue to step five, and the user sees the invalid-file box
    // once.
    for (const TOutputItem& item : out)
        EXPECT_NE(item.Name, "Client._Callback");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{Invalid()}));
}

TEST_F(MainExchangeTest, AHeaderOfAnotherKindIsInvalid) {
    // A header whose extension is neither ".sg1" nor ".zip" is refused with the box naming the
    // data file.
    user->ExecState.ClientHeader = "E:\\cd\\p1.txt";
    user->ExecState.ClientData = "E:\\cd\\p1.zg1";
    Send("FMFrmMain_mniCDRImport4_OnClick", {{"ModalResult", "1"}});
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    EXPECT_EQ(client->MessageBoxes()[0].Value,
              Box("Warning", "File E:\\cd\\p1.zg1 is invalid.", "&Ok", ""));
}

TEST_F(MainExchangeTest, BeforeSendWarningThenTheExecutorTransmits) {
    // Step five shows the warning form modally before anything is sent, and it sets the
    // transmission kind and route that the executor will use.
    EXPECT_EQ(Send("FMFrmMain_mniCDRImport5_OnClick"),
              (TOutputs{{"Client._CreateFormModal", "FMWarn<|>FMFrmWarn"},
                        {"FMFrmWarn._ShowModal", "FMFrmMain_mniCDRImport5_2_OnClick"},
                        {"FMFrmWarn._Free", ""}}));
    EXPECT_EQ(user->ExecState.TransmissionKind, 3);
    EXPECT_EQ(user->ExecState.SendRoute, 4);
    // Only an accepted warning reaches the executor's transmission.
    Send("FMFrmMain_mniCDRImport5_2_OnClick", {{"ModalResult", "0"}});
    EXPECT_TRUE(ExecCalls().empty());
    Send("FMFrmMain_mniCDRImport5_2_OnClick", {{"ModalResult", "1"}});
    EXPECT_EQ(ExecCalls(), (std::vector<std::string>{"TransmitPackage"}));
}

} // namespace
} // namespace eqir::test
