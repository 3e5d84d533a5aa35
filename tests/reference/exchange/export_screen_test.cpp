/*
 * Drives the export screen through the same client events its user interface sends: opening it,
 * choosing a folder row, sorting, checking rows, pressing OK, answering the folder dialog and
 * playing the progress gauge. The fixture keeps a pointer to the session's export state, and tests
 * read and set its Forms list, Folders rows, selection, progress index and delete-after-archiving
 * flag directly. A run starts when the dialog's exit step (OnClick3) or the start step OnClick4
 * returns output that sets up the gauge. Each OnProgressXml_BackupForms event then exports one
 * package, and OnMaxValue_BackupForms ends the run and reports in a message box, deleting the
 * exported applications when asked and when every package arrived. Completion events that arrive
 * after the end can still decide the report and the deletion.
 */
#include "reference/exchange/export_screen.h"

#include "reference/exchange/export_lists.h"
#include "reference/exchange/exchange_fixture.h"
#include "support/form_gauge_runner.h"

namespace eqir::test {
namespace {

class ExportScreenTest : public ExchangeTest {
protected:
    // Registers the screen with the host and binds state before any test sends events.
    ExportScreenTest() {
        host.AddScreen(std::make_unique<TFormExportsXml>());
        state = ExportsOf(*user);
    }

    /// The export screen opened from the main window's export command.
    void OpenScreen(bool exportMode = true) {
        // false opens the screen as the import view, as the lifecycle test checks through its
        // caption.
        user->ExportConstants->StartedFromMain = exportMode;
        Client().Send("FormExportsXml_OnCreate");
        Client().Send("FormExportsXml_OnShow");
    }

    /// References of the application grid, in row order.
    std::vector<std::string> Shown() {
        std::vector<std::string> refs;
        TSelectedForm form;
        for (int row = 0; state->Forms->RowForm(row, form); ++row)
            refs.push_back(form.RefNo);
        // Also checks that the rows RowForm yields match the list's RowCount.
        EXPECT_EQ(static_cast<int>(refs.size()), state->Forms->RowCount);
        return refs;
    }

    std::vector<std::string> ShowFolder(int row) {
        // A double click on a folder row shows that folder's applications: rows 0 to 5 are all,
        // templates, drafts, ready to sign, ready to send and sent, as the list test establishes.
        Client().Send("FormExportsXml_ListGrid_OnDLClick", {{"ListGrid._Row", std::to_string(row)}});
        return Shown();
    }

    std::vector<std::string> Remaining() {
        // References of applications that still have a form, sorted, so a deletion after archiving
        // shows up as a missing entry.
        return Column("SELECT p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                      "ORDER BY 1");
    }

    std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const TOutputItem& box : client->MessageBoxes())
            texts.push_back(SplitArray(box.Value).at(1));
        return texts;
    }

    /// OK with the checked applications, the folder dialog answered with `folder`; the run
    /// played to its end.
    TGaugeRun ExportChecked(const std::string& folder, bool deleteAfter = false) {
        // The answer is registered before OK so it is ready when OK opens the dialog.
        Client().AnswerDialog("BrowseExportZIPsToFolder",
                              {{"ModalResult", "True"}, {"Directory", folder}});
        Client().Send("FormExportsXml_spbOk_OnClick",
                      {{"CheckBox.Checked", deleteAfter ? "True" : "False"}});
        // The dialog's exit started the run: its answer set the progress form up.
        const auto& history = client->History();
        std::vector<TOutputItem> start;
        // Searches the whole history for the dialog's exit step; if it never ran, start stays
        // empty and the gauge has nothing to play.
        for (const auto& exchange : history)
            if (exchange.Event == "FormExportsXml_spbOk_OnClick3")
                start = exchange.Output;
        return RunFormGauge(Client(), start, 1000);
    }

    /// The export list run into "E:\\out\\" by the start step, named by the session's own
    /// answer (as the routes outside the screen do), played to its end.
    void RunStartedBySession() {
        // ExportFolder gives the target, since this route shows no dialog.
        user->Options->ExportFolder = "E:\\out\\";
        // The Go handler makes the session itself call back OnClick4, so the start step runs as
        // the answer to the session's own callback.
        user->SetUserHandler("Go", [](TServerUser& s) {
            s.AddOutput("Client._Callback", Variant("FormExportsXml_spbOk_OnClick4"));
        });
        Client().AnswerCallback("FormExportsXml_spbOk_OnClick4", {});
        Client().Send("Go");
        // The last exchange's output holds the gauge setup returned by the start step.
        RunFormGauge(Client(), client->History().back().Output, 10);
    }

    // Points into the session's export state, bound once in the constructor.
    TConstExportsXml* state = nullptr;
};

// ---------------------------------------------------------------- lists

TEST_F(ExportScreenTest, FoldersListEveryStatusButHiddenOnesAndOnlyInstalledTypes) {
    AddApplication(101, "D-1", 1, 1, "F");
    AddApplication(102, "S-1", 2, 1, "S");
    AddApplication(103, "R-1", 1, 1, "R");
    AddApplication(104, "C-1", 1, 1, "C");
    AddApplication(105, "T-1", 1, 1, "T");
    // B, A and 0 are statuses that no folder shows, not even folder 0.
    AddApplication(106, "B-1", 1, 1, "B");
    AddApplication(107, "A-1", 1, 1, "A");
    AddApplication(108, "0-1", 1, 1, "0");
    // Folder 50001 is left out of every folder row.
    AddApplication(109, "TRASH", 1, 1, "F", 0, 50001);
    // Kind 7 is not an installed form type, so this draft never appears.
    AddApplication(110, "UNINSTALLED", 7, 1, "F");
    OpenScreen();
    // before a folder is chosen the grid is empty
    EXPECT_EQ(state->Forms->RowCount, 0);
    const std::pair<int, std::vector<std::string>> folders[] = {
        {0, {"C-1", "D-1", "R-1", "S-1", "T-1"}},
        {1, {"T-1"}},
        {2, {"D-1"}},
        {3, {"S-1"}},
        {4, {"R-1"}},
        {5, {"C-1"}}};
    for (const auto& [row, expected] : folders) {
        std::vector<std::string> shown = ShowFolder(row);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected) << "folder row " << row;
    }
    // junk rows leave the folder as it was; a junk code counts as all applications
    EXPECT_EQ(ShowFolder(99).size(), 1u);
    // Rewriting row 5 with an unknown code makes that row list all five visible applications.
    state->Folders->Rows[5] = ",Forms,,Sent,six";
    EXPECT_EQ(ShowFolder(5).size(), 5u);
    // without installed form types nothing is listed
    user->Options->FormItems.clear();
    EXPECT_TRUE(ShowFolder(0).empty());
    // Even with nothing listed, the browse grid reports one row and the list flags itself empty.
    EXPECT_EQ(Seen("BrowseGrid._RowCount"), "1");
    EXPECT_EQ(Seen("SelectedGridList.EmptyGrid"), "true");
}

TEST_F(ExportScreenTest, FolderManagerLimitsOtherUsersToTheirFolders) {
    AddTeamAndFolders();
    AddApplication(201, "OWN", 1, 1, "F", 0, 60001);
    AddApplication(202, "GROUP", 1, 1, "F", 0, 60002);
    AddApplication(203, "OTHER", 1, 1, "F", 0, 60003);
    AddApplication(204, "SHARED", 1, 1, "F", 0, 50003);
    AddApplication(205, "ROOT", 1, 1, "F", 0, 50000);
    AddApplication(206, "TRASH", 1, 1, "F", 0, 50001);
    struct Case {
        bool folderManager;
        int uid;
        std::vector<std::string> expected;
    };
    // A manager other than 10001 loses OTHER in folder 60003; 10001 as manager, and any
    // non-manager, see all but the trash, as the join in the requery test does.
    const Case cases[] = {
        {true, 10002, {"GROUP", "OWN", "ROOT", "SHARED"}},
        {true, 10001, {"GROUP", "OTHER", "OWN", "ROOT", "SHARED"}},
        {false, 10002, {"GROUP", "OTHER", "OWN", "ROOT", "SHARED"}},
    };
    OpenScreen();
    for (const Case& c : cases) {
        user->Options->FolderManager = c.folderManager;
        user->TVROUser::UserID = c.uid;
        // Row 2 is the drafts folder, which holds all six forms.
        std::vector<std::string> shown = ShowFolder(2);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.expected) << c.folderManager << " " << c.uid;
    }
}

TEST_F(ExportScreenTest, SortingByDateReferenceAndAttachmentsOnly) {
    AddApplication(301, "B", 1, 1, "F", 3);
    AddApplication(302, "A", 1, 1, "F", 3);
    AddApplication(303, "C", 1, 1, "F", 1);
    // Save days 1, 2 and 3 go to B, A and C, so the initial date order is B, A, C.
    for (int id : {301, 302, 303})
        Exec("UPDATE Forms SET LastSaved = :D WHERE FormID = :F",
             {{"D", Variant("2026-01-0" + std::to_string(id - 300) + " 00:00:00")},
              {"F", Variant(id)}});
    OpenScreen();
    EXPECT_EQ(ShowFolder(2), (std::vector<std::string>{"B", "A", "C"}));
    struct Case {
        int column;
        char direction;
        bool sorts;
        std::vector<std::string> expected;
    };
    // Ties on attachments fall back to reference order: column 8 up gives C (1 attachment), then A
    // and B (3 each); down gives A, B, then C. Column 3 is refused and keeps the last order.
    // Column 1 down orders by save days 3, 2, 1, giving C, A, B.
    const Case cases[] = {
        {2, 'D', true, {"C", "B", "A"}},      {2, 'A', true, {"A", "B", "C"}},
        {8, 'A', true, {"C", "A", "B"}},      {8, 'D', true, {"A", "B", "C"}},
        {3, 'A', false, {"A", "B", "C"}},     {1, 'D', true, {"C", "A", "B"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state->Forms->Sort(c.column, c.direction), c.sorts) << c.column;
        EXPECT_EQ(Shown(), c.expected) << c.column << c.direction;
    }
}

TEST_F(ExportScreenTest, CheckMarksSelectAllAndSelectionAcrossFolders) {
    AddApplication(401, "D-1", 1, 1, "F");
    AddApplication(402, "D-2", 1, 1, "F");
    AddApplication(403, "S-1", 1, 1, "S");
    // two applications under one reference can both be checked
    AddApplication(404, "D-1", 2, 1, "F");
    OpenScreen();
    ShowFolder(2);
    const auto cell = [&](int row) {
        std::int32_t a = 0;
        std::string text;
        state->Forms->GetCell(0, row, a, a, a, text);
        return text;
    };
    // junk pieces and rows outside the grid are skipped
    Client().Send("FormExportsXml_BrowseGrid_OnMouseDown",
                  {{"BrowseGrid.MouseCol", "0"}, {"BrowseGrid.RowSelectList", "0,x,-1,2,99,"}});
    EXPECT_EQ(state->Forms->Selection.size(), 2u);
    EXPECT_EQ(cell(0), "Checked");
    EXPECT_EQ(cell(1), "Unchecked");
    // another column does nothing; the space key toggles the current row
    Client().Send("FormExportsXml_BrowseGrid_OnMouseDown",
                  {{"BrowseGrid.MouseCol", "2"}, {"BrowseGrid._Row", "1"}});
    EXPECT_EQ(cell(1), "Unchecked");
    // The space key toggles row 1, the current row, making three checked drafts.
    Client().Send("FormExportsXml_OnKeyUp", {{"ShortCut", "Space"}, {"BrowseGrid._Row", "1"}});
    EXPECT_EQ(cell(1), "Checked");
    EXPECT_EQ(state->Forms->Selection.size(), 3u);
    // the title checks nothing more when all are checked: it unchecks them all
    state->Forms->Sort(0, 'A');
    EXPECT_TRUE(state->Forms->Selection.empty());
    state->Forms->Sort(0, 'A');
    EXPECT_EQ(state->Forms->Selection.size(), 3u);
    // the selection stays when the folder changes, and OK exports all of it
    ShowFolder(3);
    // Checking S-1 in the ready-to-sign folder adds a fourth application, which stays selected
    // across folder changes.
    Client().Send("FormExportsXml_BrowseGrid_OnMouseDown",
                  {{"BrowseGrid.MouseCol", "0"}, {"BrowseGrid._Row", "0"}});
    ShowFolder(2);
    EXPECT_EQ(cell(0), "Checked");
    // OK with the checkbox set copies the selection into the export list with ids as objects,
    // records deletion after archiving and opens the folder dialog, whose exit step is OnClick3.
    const auto out = Client().Send("FormExportsXml_spbOk_OnClick", {{"CheckBox.Checked", "True"}});
    const TStringList& list = user->ExportConstants->ExportList;
    ASSERT_EQ(list.Count(), 4);
    std::set<int> ids;
    for (int i = 0; i < list.Count(); ++i)
        ids.insert(std::any_cast<int>(list.Objects(i)));
    EXPECT_EQ(ids, (std::set<int>{401, 402, 403, 404}));
    EXPECT_TRUE(state->DeleteAfterArchiving);
    EXPECT_EQ(Seen("BrowseExportZIPsToFolder._Execute"),
              "FormExportsXml_spbOk_OnClick3");
}

TEST_F(ExportScreenTest, OkWithNothingCheckedSaysSoAndStays) {
    OpenScreen();
    // With nothing checked, OK shows a message and returns before the folder dialog.
    Client().Send("FormExportsXml_spbOk_OnClick", {{"CheckBox.Checked", "False"}});
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"There are no selected folder/items."}));
    EXPECT_EQ(Seen("BrowseExportZIPsToFolder._Execute"), "<none>");
}

TEST_F(ExportScreenTest, CreateShowAndDestroyManageTheListsAndTheImportView) {
    OpenScreen(false);
    // When not opened by the main window's export command, the screen takes the import caption.
    EXPECT_EQ(Seen("FMFrmExportsXml.Caption"), "Forms Import");
    EXPECT_EQ(Seen("BrowseGrid.DataList"), "DBEFList");
    for (const char* list : {"DBEFList", "ExportGridList", "SelectedGridList"})
        EXPECT_NE(user->FindDataList(list), nullptr) << list;
    // Destroy unregisters all three data lists and clears StartedFromMain.
    Client().Send("FormExportsXml_OnDestroy");
    for (const char* list : {"DBEFList", "ExportGridList", "SelectedGridList"})
        EXPECT_EQ(user->FindDataList(list), nullptr) << list;
    EXPECT_FALSE(user->ExportConstants->StartedFromMain);
    // a start step that nobody asked for does nothing
    user->ExportConstants->ExportList.AddObject("X", 1);
    // Even with an entry waiting in the export list, an unrequested OnClick4 returns empty output.
    EXPECT_TRUE(Client().Send("FormExportsXml_spbOk_OnClick4").empty());
}

// ---------------------------------------------------------------- the run

TEST_F(ExportScreenTest, RunExportsZipsUnderUniqueNamesAndReports) {
    for (int id : {501, 502}) {
        // Both references become AB_1_2 once the space, / and - are replaced, so the second zip
        // gets the _001 suffix.
        AddApplication(id, id == 501 ? "AB 1/2" : "AB 1-2", 1, 1, "F");
        Store(id, "pkg.zip",
              ZipBytes({{"package-data.xml", "<package-data/>"}, {"n.txt", std::to_string(id)}}));
    }
    OpenScreen();
    ShowFolder(2);
    state->Forms->Sort(0, 'A');
    const TGaugeRun run = ExportChecked("E:\\out");
    // One progress event per package, then the max-value event that ends the run.
    EXPECT_EQ(run.Events, (std::vector<std::string>{"OnProgressXml_BackupForms",
                                                    "OnProgressXml_BackupForms",
                                                    "OnMaxValue_BackupForms"}));
    EXPECT_EQ(FolderNames(clientDisk), (std::set<std::string>{"AB_1_2.zip", "AB_1_2_001.zip"}));
    // The chosen folder is remembered with a trailing backslash added.
    EXPECT_EQ(user->Options->ExportFolder, "E:\\out\\");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Export complete"}));
    // After the run the selection is empty, or the list is gone.
    EXPECT_TRUE(state->Forms == nullptr || state->Forms->Selection.empty());
    EXPECT_EQ(Seen("Client._Callback"), "FMFrmMain_GridUpdateFileList");
    // Without the delete checkbox, both applications remain.
    EXPECT_EQ(Remaining().size(), 2u);
}

TEST_F(ExportScreenTest, RunOverAnEmptyListReportsCompleteAndDeletesNothing) {
    AddApplication(511, "KEEP", 1, 1, "F");
    // An empty list with deletion requested: the gauge maximum is 0 and the run goes straight to
    // its end.
    user->ExportConstants->ExportList.Clear();
    state->DeleteAfterArchiving = true;
    user->SetUserHandler("Go", [](TServerUser& s) {
        s.AddOutput("Client._Callback", Variant("FormExportsXml_spbOk_OnClick4"));
    });
    Client().AnswerCallback("FormExportsXml_spbOk_OnClick4", {});
    Client().Send("Go");
    std::vector<TOutputItem> start = client->History().back().Output;
    EXPECT_EQ(Seen("FormGauge.MaxValue"), "0");
    const TGaugeRun run = RunFormGauge(Client(), start, 10);
    EXPECT_EQ(run.Events, (std::vector<std::string>{"OnMaxValue_BackupForms"}));
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Export complete"}));
    // Nothing was exported, so nothing is deleted, though DeleteAfterArchiving was set.
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"KEEP"}));
}

/// Deletion after archiving: the applications go only when every package arrived.
TEST_F(ExportScreenTest, DeletionAfterArchivingNeedsEveryPackageDelivered) {
    struct Case {
        const char* name;
        bool secondBuilds;
        std::vector<int> rights; ///< empty: user management off
        std::vector<std::string> remaining;
        const char* box;
    };
    // As its label says, the third case's rights do not cover deleting drafts, so draft X-1 stays
    // while the ready-to-sign X-2 is deleted.
    const Case cases[] = {
        {"all succeeded", true, {}, {}, "Export complete"},
        {"one failed", false, {}, {"X-1", "X-2"}, "Export complete with error(s)."},
        {"no right for drafts", true, {20121, 20323}, {"X-1"}, "Export complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the four tables so that each case starts with only X-1 and X-2.
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        Exec("DELETE FROM Forms");
        Exec("DELETE FROM PatAppl");
        AddApplication(601, "X-1", 1, 1, "F");
        AddApplication(602, "X-2", 1, 1, "S");
        Store(601, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
        // Without a stored zip, X-2 fails to build, which keeps both applications.
        if (c.secondBuilds)
            Store(602, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
        if (c.rights.empty())
            user->Options->UserManagement = false;
        else
            Grant(c.rights);
        // A fresh client per case, so history and message boxes start empty.
        client.reset();
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        OpenScreen();
        // Folder 0 lists both the draft and the ready-to-sign application.
        ShowFolder(0);
        state->Forms->Sort(0, 'A');
        ExportChecked("E:\\arch", true);
        EXPECT_EQ(Remaining(), c.remaining);
        EXPECT_EQ(Boxes(), (std::vector<std::string>{c.box}));
        Client().Send("FormExportsXml_OnDestroy");
    }
}

TEST_F(ExportScreenTest, CompletionsAfterTheEndDecideTheDeletion) {
    for (int id : {701, 702}) {
        AddApplication(id, "L-" + std::to_string(id), 1, 1, "F");
        Store(id, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    }
    OpenScreen();
    ShowFolder(2);
    state->Forms->Sort(0, 'A');
    // a client that copies the packages later: no completion arrives during the run
    Client().ClientDisk.clear();
    for (const bool laterOk : {false, true}) {
        SCOPED_TRACE(laterOk);
        const TGaugeRun run = ExportChecked("E:\\late", true);
        ASSERT_EQ(run.Events.size(), 3u);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(Remaining().size(), 2u);
        // The first late completion covers one package; the report waits for the second.
        Client().Send("FormExportXmlGetState", {{"ModalResult", "True"}});
        EXPECT_TRUE(Boxes().empty());
        // The second decides: two successes give the success box and delete both, and a failure
        // keeps both and reports errors.
        Client().Send("FormExportXmlGetState", {{"ModalResult", laterOk ? "True" : "False"}});
        EXPECT_EQ(Boxes(), (std::vector<std::string>{laterOk ? "Export complete"
                                                             : "Export complete with error(s)."}));
        EXPECT_EQ(Remaining().size(), laterOk ? 0u : 2u);
        // a completion after everything changes nothing
        Client().Send("FormExportXmlGetState", {{"ModalResult", "False"}});
        EXPECT_EQ(Boxes().size(), 1u);
        // After a failed round the applications remain, so a fresh client reopens the screen and
        // checks them again for the successful round.
        if (!laterOk) {
            client.reset();
            Client().ClientDisk.clear();
            Client().Send("FormExportsXml_OnShow");
            ShowFolder(2);
            state->Forms->Sort(0, 'A');
        }
    }
}

TEST_F(ExportScreenTest, SilentRunShowsNothingAndStillExports) {
    user->Silent = true;
    AddApplication(801, "Q-1", 1, 1, "F");
    Store(801, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    OpenScreen();
    ShowFolder(2);
    state->Forms->Sort(0, 'A');
    const TGaugeRun run = ExportChecked("E:\\quiet");
    // One package gives one progress event and the closing event.
    EXPECT_EQ(run.Events.size(), 2u);
    EXPECT_EQ(FolderNames(clientDisk), (std::set<std::string>{"Q_1.zip"}));
    EXPECT_TRUE(Boxes().empty());
    // In silent mode the gauge is never shown, and neither a message box nor the main grid refresh
    // follows.
    EXPECT_EQ(Seen("FormGauge._Show"), "<none>");
    EXPECT_NE(Seen("Client._Callback"), "FMFrmMain_GridUpdateFileList");
}

TEST_F(ExportScreenTest, DialogStoppedEarlyCountsTheRestAsFailed) {
    for (int id : {901, 902}) {
        AddApplication(id, "E-" + std::to_string(id), 1, 1, "F");
        Store(id, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    }
    OpenScreen();
    ShowFolder(2);
    state->Forms->Sort(0, 'A');
    Client().AnswerDialog("BrowseExportZIPsToFolder",
                          {{"ModalResult", "True"}, {"Directory", "E:\\stop"}});
    Client().Send("FormExportsXml_spbOk_OnClick", {{"CheckBox.Checked", "True"}});
    // Only one progress event comes before the max-value event, so the second package is never
    // exported and counts as failed.
    Client().Send("OnProgressXml_BackupForms");
    Client().Send("OnMaxValue_BackupForms");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Export complete with error(s)."}));
    // One failure keeps both applications despite the delete checkbox.
    EXPECT_EQ(Remaining().size(), 2u);
    EXPECT_EQ(FolderNames(clientDisk).size(), 1u);
}

TEST_F(ExportScreenTest, EveryRouteMakesTheClientNamesSafe) {
    AddApplication(951, "../../evil", 1, 1, "F");
    AddApplication(952, "C:\\win\\x", 1, 1, "F");
    for (int id : {951, 952})
        Store(id, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    // a list filled elsewhere, run without the folder dialog
    TStringList& list = user->ExportConstants->ExportList;
    list.Clear();
    list.AddObject("../../evil", 951);
    list.AddObject("C:\\win\\x", 952);
    RunStartedBySession();
    std::vector<std::string> targets;
    for (const auto& exchange : client->History())
        for (const TOutputItem& item : exchange.Output)
            if (item.Name == "Client._ReceiveFile")
                targets.push_back(SplitArray(item.Value).at(0));
    // Each character that cannot stay in a client name becomes _: "../../evil" has six before
    // evil, giving ______evil.zip, and C:\win\x gives C__win_x.zip, each placed under E:\out\.
    EXPECT_EQ(targets, (std::vector<std::string>{"E:\\out\\______evil.zip",
                                                 "E:\\out\\C__win_x.zip"}));
    EXPECT_EQ(FolderNames(clientDisk),
              (std::set<std::string>{"______evil.zip", "C__win_x.zip"}));
}

TEST_F(ExportScreenTest, OnlyAUserWithTheExportPrivilegeGetsAPackage) {
    AddApplication(971, "PRIV-1", 1, 1, "F");
    Store(971, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    const std::string noRights = "You do not have appropriate rights to perform this operation";
    const struct {
        const char* name;
        std::vector<int> rights;
        bool exports;
    } cases[] = {
        {"no privilege", {}, false},
        {"the import privilege only", {20122}, false},
        {"the export privilege", {20121}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Grant sets the session's rights; with none, or with only the import right named by the
        // label, no package is built.
        Grant(c.rights);
        const std::vector<std::string> boxes{c.exports ? "Export complete" : noRights};
        const std::set<std::string> files =
            c.exports ? std::set<std::string>{"PRIV_1.zip"} : std::set<std::string>{};
        // OK on the screen the main window opened.
        client.reset();
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        OpenScreen();
        ShowFolder(2);
        state->Forms->Sort(0, 'A');
        // Without the privilege, OK refuses at once, so no exit step runs and the gauge plays
        // nothing.
        ExportChecked("E:\\out");
        EXPECT_EQ(Boxes(), boxes);
        // Without the privilege OK says so itself: no folder is asked for.
        EXPECT_EQ(Seen("BrowseExportZIPsToFolder._Execute"),
                  c.exports ? "FormExportsXml_spbOk_OnClick3" : "<none>");
        EXPECT_EQ(FolderNames(clientDisk), files);
        Client().Send("FormExportsXml_OnDestroy");
        // The start step, named by the session's own answer with a list filled elsewhere.
        client.reset();
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        TStringList& list = user->ExportConstants->ExportList;
        list.Clear();
        list.AddObject("PRIV-1", 971);
        // The route started by the session must give the same box and files as OK does.
        RunStartedBySession();
        EXPECT_EQ(Boxes(), boxes);
        EXPECT_EQ(FolderNames(clientDisk), files);
    }
}

TEST_F(ExportScreenTest, StepThatRaisesCountsAsFailedAndTheRunGoesOn) {
    for (int id : {961, 962}) {
        AddApplication(id, "F-" + std::to_string(id), 1, 1, "F");
        Store(id, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    }
    OpenScreen();
    ShowFolder(2);
    state->Forms->Sort(0, 'A');
    Client().AnswerDialog("BrowseExportZIPsToFolder",
                          {{"ModalResult", "True"}, {"Directory", "E:\\err"}});
    Client().Send("FormExportsXml_spbOk_OnClick", {{"CheckBox.Checked", "True"}});
    Client().Send("OnProgressXml_BackupForms");
    // the database goes away under the second package
    user->Database->Disconnect();
    // The failing step still advances ProgressIndex to 2 and sends progress 2 to the gauge, so the
    // run carries on.
    const auto out = Client().Send("OnProgressXml_BackupForms");
    // Reconnecting before the end lets the closing step and Remaining query the database.
    ASSERT_TRUE(user->Database->Reconnect());
    EXPECT_EQ(state->ProgressIndex, 2);
    EXPECT_NE(std::find(out.begin(), out.end(), TOutputItem{"FormGauge.Progress", "2"}), out.end());
    Client().Send("OnMaxValue_BackupForms");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Export complete with error(s)."}));
    // With one package failed, neither application is deleted.
    EXPECT_EQ(Remaining().size(), 2u);
}

} // namespace
} // namespace eqir::test
