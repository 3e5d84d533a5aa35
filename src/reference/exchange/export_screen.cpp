/*
 * Runs the export screen and the export run it starts. OK gathers the checked applications into
 * the session's export list and opens a client folder dialog; its answer (FolderChosen) stores the
 * folder and calls StartRun. StartRun opens the progress dialog, which then calls RunStep once per
 * entry and RunEnd when it reaches its maximum. Each package also reports back through
 * ExportStateEvent to PackageState. The run ends in FinishRun only after both the end event and
 * every expected completion have arrived, counted down in `Outstanding`. In the import view (not
 * started from the main window), OK starts the restore instead.
 */
#include "reference/exchange/export_screen.h"

#include "app/main_window/main_commands.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/form_housekeeping.h"
#include "data/local_data_set.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "reference/exchange/export_lists.h"
#include "reference/exchange/export_package.h"
#include "reference/exchange/restore.h"
#include "reference/reference_session.h"
#include "server/session/client_commands.h"

#include <any>
#include <optional>

namespace eqir {

namespace {

// The progress dialog sends these back: ProgressEvent once per step, which calls RunStep, and
// MaxValueEvent at its maximum, which calls RunEnd.
constexpr const char* ProgressEvent = "OnProgressXml_BackupForms";
constexpr const char* MaxValueEvent = "OnMaxValue_BackupForms";
/// "Export XML (GUI)": the privilege of the main window's single exports, so of this screen's.
constexpr std::int32_t RightExportXml = 20121;

// Null when the session is not a TUser; every handler checks for that and then does nothing.
TUser* UserOf(TServerUser& session) {
    return dynamic_cast<TUser*>(&session);
}

// OkClick stores the FormID as an int object. An int64 object is narrowed to 32 bits. An empty or
// other object gives 0.
std::int32_t FormIdOf(const TStringList& list, int index) {
    const std::any& object = list.Objects(index);
    if (const auto* id = std::any_cast<int>(&object))
        return *id;
    if (const auto* id = std::any_cast<std::int64_t>(&object))
        return static_cast<std::int32_t>(*id);
    return 0;
}

// A message with a single OK button whose title and text are both translated.
void Message(TUser& user, const std::string& key, const std::string& title,
             const std::string& text) {
    user.ShowMessage(key, title, TranslateTitle | eqir::TranslateText, "", "&OK", "0", text);
}

/// Toggles the rows of "BrowseGrid.RowSelectList" (pieces that are no row number are
/// skipped) or, without a list, the row "BrowseGrid._Row".
void ToggleFromInput(TServerUser& session, TSelectedGridList& forms) {
    // Example: a list of "1, x,3" with RowCount 3 toggles only row 1. "x" is not a number, and 3
    // is out of range.
    const std::string list = session.GetInputStr("BrowseGrid.RowSelectList");
    // Only a blank or all-space list falls back to the single row "BrowseGrid._Row".
    if (!Trim(list).empty()) {
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = list.find(',', from);
            // Takes the piece up to the next comma, or the rest of the string after the last
            // comma.
            const std::string piece = Trim(list.substr(from, comma == std::string::npos
                                                                 ? std::string::npos
                                                                 : comma - from));
            const std::optional<std::int32_t> row = TryStrToInt(piece);
            if (row && *row >= 0 && *row < forms.RowCount)
                forms.ToggleRow(*row);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        return;
    }
    const std::optional<std::int32_t> row = TryStrToInt(Trim(session.GetInputStr("BrowseGrid._Row")));
    if (row && *row >= 0 && *row < forms.RowCount)
        forms.ToggleRow(*row);
}

/// Deletes the applications of the run that the user may delete, in one transaction; the
/// others stay, with a log line. Any error rolls everything back, silently.
void DeleteArchived(TConstExportsXml& state) {
    // Only the applications of the run just finished are considered, taken from RunForms.
    TUser& user = state.Session;
    TLocalDataSet& db = *user.Database;
    // The deletion runs only in a transaction of its own, so its commit or rollback never ends
    // work that another transaction has open.
    if (db.InTransaction()) {
        DefaultLogger().Log(1, "Export: deletion after archiving skipped, a transaction is open");
        return;
    }
    try {
        db.StartTransaction();
        for (const std::int32_t formId : state.RunForms) {
            const std::string status = GetApplicationStatus(user, formId);
            // An application without a row (empty status), or whose status letter maps to right 0,
            // is deleted with no right check.
            const std::int32_t right = status.empty() ? 0 : DeleteRightOf(status[0]);
            if (right != 0 && !user.CheckRight(right, false)) {
                DefaultLogger().Log(1, "Export: form " + std::to_string(formId) +
                                           " kept, no right " + std::to_string(right) +
                                           " to delete it");
                continue;
            }
            // The delete is part of the open transaction and lasts only if the whole loop reaches
            // Commit.
            DeleteFormRows(db, formId);
        }
        db.Commit();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Export: deletion after archiving failed: ") + e.what());
        if (db.InTransaction())
            db.Rollback();
    }
}

/// The end of a run, once its end event and every package's completion have arrived.
void FinishRun(TConstExportsXml& state) {
    TUser& user = state.Session;
    // Clearing Running first makes any late completion leave the counters alone (PackageState
    // returns before counting).
    state.Running = false;
    state.EndReached = false;
    state.Outstanding = 0;
    // Deletion needs every package to have succeeded. The flag is cleared first, so a later run
    // started straight through StartRun never deletes again.
    if (state.AllSucceeded && state.DeleteAfterArchiving) {
        state.DeleteAfterArchiving = false;
        DeleteArchived(state);
    }
    // A silent session gets no message, keeps its selection and does not refresh the main window's
    // file list.
    if (user.Silent)
        return;
    if (state.AllSucceeded)
        Message(user, "FM3ExportsXml.ShowMessage.9", "Information", "Export complete");
    else
        Message(user, "FM3ExportsXml.ShowMessage.8", "Warning", "Export complete with error(s).");
    if (state.Forms)
        state.Forms->Selection.clear();
    // Asks the client to call back into the main window's file-list update, since the deletion may
    // have removed rows it shows.
    user.AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
}

} // namespace

// ---------------------------------------------------------------- state

TConstExportsXml::TConstExportsXml(TUser& session) : Session(session) {}

TConstExportsXml::~TConstExportsXml() {
    FreeScreenObjects();
}

void TConstExportsXml::CreateScreenObjects() {
    // Frees first, so calling this twice never leaves an earlier set of lists registered with the
    // session.
    FreeScreenObjects();
    Folders = std::make_unique<TExportFolderGridList>(Session);
    Forms = std::make_unique<TSelectedGridList>(Session);
    ImportList = std::make_unique<TDGDataListServer>(Session);
    Restore = std::make_unique<TExImportForm>(Session);
}

// Unregisters only the lists that exist, then frees all four, the restore engine first.
void TConstExportsXml::FreeScreenObjects() {
    if (ImportList)
        Session.RemoveDGDataListServer(ImportGridListName);
    if (Folders)
        Session.RemoveDGDataListServer(ExportGridListName);
    if (Forms)
        Session.RemoveDGDataListServer(SelectedGridListName);
    Restore.reset();
    ImportList.reset();
    Folders.reset();
    Forms.reset();
}

// The state is a member of the session's reference state, so it lives exactly as long as that
// state does.
TConstExportsXml* ExportsOf(TServerUser& session) {
    TReferenceSession* reference = ReferenceOf(session);
    return reference ? &reference->Exports : nullptr;
}

// ---------------------------------------------------------------- screen

TFormExportsXml::TFormExportsXml() {
    // Each name is the event the client sends; the handler runs with the sending session.
    RegisterHandler("FormExportsXml_OnCreate", &TFormExportsXml::OnCreate);
    RegisterHandler("FormExportsXml_OnShow", &TFormExportsXml::OnShow);
    RegisterHandler("FormExportsXml_OnDestroy", &TFormExportsXml::OnDestroy);
    RegisterHandler("FormExportsXml_spbOk_OnClick", &TFormExportsXml::OkClick);
    RegisterHandler("FormExportsXml_BrowseGrid_OnMouseDown", &TFormExportsXml::BrowseGridMouseDown);
    RegisterHandler("FormExportsXml_ListGrid_OnDLClick", &TFormExportsXml::ListGridClick);
    // Opens the folder dialog only when the answer carries ModalResult 0.
    RegisterHandler("FormExportsXml_spbOk_OnClick1", [](TServerUser& session) {
        if (session.GetInputInt("ModalResult") == 0)
            FolderDialog(session);
    });
    RegisterHandler("FormExportsXml_spbOk_OnClick2", &TFormExportsXml::FolderDialog);
    // Both start a run: only as the answer the session itself asked for, and only while the
    // user still holds the export privilege.
    RegisterStep("FormExportsXml_spbOk_OnClick3", RightExportXml, &TFormExportsXml::FolderChosen);
    RegisterStep("FormExportsXml_spbOk_OnClick4", RightExportXml, &TFormExportsXml::StartRun);
    // Duplicate answers, import steps and the restore's progress are all handled by the restore
    // engine, TExImportForm.
    RegisterHandler("FormExportsXml_Import_OnClick", &TExImportForm::OnDuplicateAnswer);
    RegisterHandler(ProgressEvent, &TFormExportsXml::RunStep);
    RegisterHandler(MaxValueEvent, &TFormExportsXml::RunEnd);
    RegisterHandler("OnProgressXml_Import", &TExImportForm::OnImportStep);
    RegisterHandler("OnProgressXml_Restore", &TExImportForm::OnRestoreStep);
    RegisterHandler("OnProgressXml_RestoreTable", &TExImportForm::OnTableStep);
    RegisterHandler("OnMaxValueXml_Restore", &TExImportForm::OnFinish);
    RegisterHandler("OnProgressXml_SetNewRefNo", &TExImportForm::OnRenamed);
    // The completion event acknowledges only; nothing follows from it.
    RegisterHandler("FormExportsXml_BackupForm_Complete", [](TServerUser&) {});
    // Each package's completion event feeds the run's countdown in PackageState.
    RegisterHandler(ExportStateEvent, &TFormExportsXml::PackageState);
    RegisterHandler("FormExportsXml_OnKeyUp", &TFormExportsXml::KeyUp);
}

void TFormExportsXml::OnCreate(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    TUser* user = UserOf(session);
    if (!state || !user || !user->ExportConstants)
        return;
    // A new screen never inherits an earlier choice to delete after archiving.
    state->DeleteAfterArchiving = false;
    state->CreateScreenObjects();
    // The import view renames the screen "Forms Import", hides the delete check box and disables
    // the comments box.
    if (!user->ExportConstants->StartedFromMain) {
        session.AddOutput("FMFrmExportsXml.Caption",
                          Variant(session.DictionaryWord("FM3ExportsXml.FMFrmExportsXml.Caption",
                                                         "Forms Import")));
        session.AddOutput("CheckBox.Visible", Variant(false));
        session.AddOutput("edtComments.Enabled", Variant(false));
    }
    session.AddOutput("CheckBox.Caption",
                      Variant(session.DictionaryWord(
                          "FM3ExportsXml.CheckBox.Caption",
                          "Delete items from corvane\xC2\xAE database after archiving")));
    // The folder grid is filled before the three lists are registered under the names OnShow binds
    // the grids to.
    state->Folders->Fill();
    session.AddDGDataListServer(ImportGridListName, *state->ImportList);
    session.AddDGDataListServer(ExportGridListName, *state->Folders);
    session.AddDGDataListServer(SelectedGridListName, *state->Forms);
}

void TFormExportsXml::OnShow(TServerUser& session) {
    TUser* user = UserOf(session);
    if (!user || !user->ExportConstants)
        return;
    // Each showing starts with an empty export list and zip delivery, which RunStep picks from
    // ToFolders.
    user->ExportConstants->ExportList.Clear();
    user->ExportConstants->ToFolders = false;
    session.AddOutput("ListGrid.DataList", Variant(ExportGridListName));
    session.AddOutput("BrowseGrid.DataList", Variant(SelectedGridListName));
    session.AddOutput("ListGrid.ScaleCol", Variant(true));
    session.AddOutput("BrowseGrid.TitleVisible", Variant(true));
    session.AddOutput("BrowseGrid.ScaleCol", Variant(true));
    // In the import view the browse grid's data list is set again, this time to the import list.
    if (!user->ExportConstants->StartedFromMain)
        session.AddOutput("BrowseGrid.DataList", Variant(ImportGridListName));
    session.AddOutput("ListGrid._Row", Variant("0"));
    session.AddOutput("pnlTop.Height", Variant(32));
    session.AddOutput("pnlDateFilter.Width", Variant(0));
    session.AddOutput("pnlDateFilter.Visible", Variant(false));
    session.AddOutput("e3_Panel1.Width", Variant(400));
    session.AddOutput("CheckBox.Width", Variant(400));
    // The form is created as FMFrmExportsXml: its template name reaches no form.
    session.AddOutput("FMFrmExportsXml._KeyFilter", Variant("Space"));
    session.AddOutput("edtComments.Visible", Variant(false));
    session.AddOutput("FMFrmExportsXml.ActiveControl", Variant("ListGrid"));
}

void TFormExportsXml::OnDestroy(TServerUser& session) {
    if (TConstExportsXml* state = ExportsOf(session))
        state->FreeScreenObjects();
    // The next opening is an import view unless the main window asks for an export again.
    if (TUser* user = UserOf(session); user && user->ExportConstants)
        user->ExportConstants->StartedFromMain = false;
}

// OK in the import view starts the restore and needs no export right. In the export view it needs
// RightExportXml.
void TFormExportsXml::OkClick(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    TUser* user = UserOf(session);
    if (!state || !user || !user->ExportConstants)
        return;
    if (!user->ExportConstants->StartedFromMain) {
        if (state->Restore)
            state->Restore->Start();
        return;
    }
    if (!user->CheckRight(RightExportXml, true))
        return;
    // The check box is read at OK, so the run uses its state at the moment of this click.
    state->DeleteAfterArchiving = session.GetInputBool("CheckBox.Checked");
    TStringList& list = user->ExportConstants->ExportList;
    list.Clear();
    if (state->Forms)
        for (const TSelectedForm& form : state->Forms->Selection)
            list.AddObject(form.RefNo, static_cast<int>(form.FormId));
    if (list.Count() > 0)
        FolderDialog(session);
    else
        user->ShowMessage("FM3ExportsXml.ShowMessage.3", "Warning",
                          TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                          "There are no selected folder/items.");
}

void TFormExportsXml::BrowseGridMouseDown(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    if (!state || !state->Forms)
        return;
    // Only a column that parses as 0 toggles a row. A column that is not a number also returns
    // here, because an empty optional never equals 0.
    if (TryStrToInt(Trim(session.GetInputStr("BrowseGrid.MouseCol"))) != 0)
        return;
    ToggleFromInput(session, *state->Forms);
}

void TFormExportsXml::KeyUp(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    // Only the Space key toggles, matching the key filter that OnShow sets on the form.
    if (!state || !state->Forms || session.GetInputStr("ShortCut") != "Space")
        return;
    ToggleFromInput(session, *state->Forms);
}

void TFormExportsXml::ListGridClick(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    if (!state || !state->Folders || !state->Forms)
        return;
    const std::optional<std::int32_t> row = TryStrToInt(Trim(session.GetInputStr("ListGrid._Row")));
    // The row must lie within the folder grid's rows; otherwise the browse list is left unchanged.
    if (!row || *row < 0 || static_cast<std::size_t>(*row) >= state->Folders->Rows.size())
        return;
    std::int32_t attr = 0;
    std::string cell;
    // Column 4 of the folder row holds the status code. The three attributes are read into one
    // variable and ignored.
    state->Folders->GetCell(4, *row, attr, attr, attr, cell);
    // A cell that is not a number selects status code 0.
    state->Forms->SetStatusCode(TryStrToInt(Trim(cell)).value_or(0));
}

void TFormExportsXml::FolderDialog(TServerUser& session) {
    TUser* user = UserOf(session);
    if (!user)
        return;
    // Creates the client's directory browser, which starts in the stored "WorkDirExport". Its
    // answer comes back as OnClick3, which is FolderChosen.
    session.AddOutput("Client._Create", Variant::Array({Variant("Te3_BrowseDirectory"),
                                                        Variant("nil"),
                                                        Variant("BrowseExportZIPsToFolder")}));
    session.AddOutput("BrowseExportZIPsToFolder.Title",
                      Variant(session.DictionaryWord("FM3ExportsXml.BrowseExportZIPsToFolder.Title",
                                                     "Export Form ZIPs to folder")));
    const std::string folder = user->Options->ReadUserValue("WorkDirExport");
    session.AddOutput("Client._ForceDirectories", Variant(folder));
    session.AddOutput("BrowseExportZIPsToFolder.Directory", Variant(folder));
    session.AddOutput("BrowseExportZIPsToFolder._Execute", Variant("FormExportsXml_spbOk_OnClick3"));
}

void TFormExportsXml::FolderChosen(TServerUser& session) {
    TUser* user = UserOf(session);
    // A cancelled dialog (false ModalResult) leaves everything as it was.
    if (!user || !user->ExportConstants || !session.GetInputBool("ModalResult"))
        return;
    const std::string directory = session.GetInputStr("Directory");
    if (user->Options->GetUserFlag("RememberLastUsed"))
        user->Options->WriteUserValue("WorkDirExport", directory);
    // The screen is closed before the run begins, so only the progress dialog stays in view.
    session.AddOutput("FMFrmExportsXml.Visible", Variant(false));
    session.AddOutput("FMFrmExportsXml._Close", Variant(std::string()));
    // The trailing backslash lets RunStep append each entry's name directly.
    user->Options->ExportFolder = directory + "\\";
    MakeUniqueIdentifiers(user->ExportConstants->ExportList);
    StartRun(session);
}

void TFormExportsXml::StartRun(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    TUser* user = UserOf(session);
    if (!state || !user || !user->ExportConstants)
        return;
    TStringList& list = user->ExportConstants->ExportList;
    // Every route names client folders and files from references: make them safe names.
    MakeUniqueIdentifiers(list);
    OpenExportGauge(session, !user->Silent);
    session.AddOutput("FormGauge.Caption",
                      Variant(session.DictionaryWord("FM3ExportsXml.FormGauge.Caption.2",
                                                     "Forms Export")));
    session.AddOutput("FormGauge.gbxProgress.Caption",
                      Variant(session.DictionaryWord("FM3ExportsXml.FormGauge.Caption.3",
                                                     "Export forms ...")));
    // Each entry of the list is expected to bring exactly one completion, hence Outstanding starts
    // at the count.
    state->ProgressIndex = 0;
    state->AllSucceeded = true;
    state->Running = true;
    state->EndReached = false;
    state->Outstanding = list.Count();
    // The FormIDs are copied here, so RunEnd and the deletion work from the list as it was when
    // the run started.
    state->RunForms.clear();
    for (int i = 0; i < list.Count(); ++i)
        state->RunForms.push_back(FormIdOf(list, i));
    // The dialog starts at 0 with the entry count as its maximum.
    RunExportGauge(session, 0, MaxValueEvent, ProgressEvent, list.Count());
}

void TFormExportsXml::RunStep(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    TUser* user = UserOf(session);
    if (!state || !user || !user->ExportConstants || !state->Running)
        return;
    const TStringList& list = user->ExportConstants->ExportList;
    // Progress events beyond the list are ignored.
    if (state->ProgressIndex >= list.Count())
        return;
    const std::string name = list[state->ProgressIndex];
    // Example: ExportFolder "D:\Out\" and entry "A1" give "D:\Out\A1\" (and create that client
    // folder) for folder delivery, or "D:\Out\A1.zip" for zip delivery.
    std::string target = user->Options->ExportFolder + name;
    if (user->ExportConstants->ToFolders) {
        target += "\\";
        session.AddOutput("Client._ForceDirectories", Variant(target));
    } else {
        target += ".zip";
    }
    try {
        // A false result only marks the run failed. Outstanding stays, because that package's
        // failure still comes back as a completion.
        if (!ExportFormToFile(*user, target, FormIdOf(list, state->ProgressIndex),
                              ExportStateEvent))
            state->AllSucceeded = false;
    } catch (const std::exception& e) {
        // No completion comes for this package: it counts as failed here.
        DefaultLogger().Log(1, std::string("Export step failed: ") + e.what());
        state->AllSucceeded = false;
        --state->Outstanding;
    }
    // The index advances even after a failure, so one bad package never stalls the run.
    ++state->ProgressIndex;
    session.AddOutput("FormGauge.Progress", Variant(state->ProgressIndex));
}

void TFormExportsXml::RunEnd(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    TUser* user = UserOf(session);
    if (!state || !user || !user->ExportConstants)
        return;
    CloseExportGauge(session);
    // An end event with no run in progress still finishes: Outstanding 0 and Running true lead
    // straight to FinishRun.
    if (!state->Running) {
        state->Outstanding = 0;
        state->Running = true;
    }
    // Entries the dialog never reached bring no completion and were not exported.
    const std::int32_t count = static_cast<std::int32_t>(state->RunForms.size());
    // Example: 5 entries, 3 steps done and 1 completion received leave Outstanding 4. Subtracting
    // the 2 unreached entries leaves 2 completions to wait for.
    if (state->ProgressIndex < count) {
        state->AllSucceeded = false;
        state->Outstanding -= count - state->ProgressIndex;
    }
    state->EndReached = true;
    // With completions still pending, the last PackageState finishes the run instead.
    if (state->Outstanding <= 0)
        FinishRun(*state);
}

void TFormExportsXml::PackageState(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    if (!state)
        return;
    // A false ModalResult marks failure even when it arrives outside a run.
    if (!session.GetInputBool("ModalResult"))
        state->AllSucceeded = false;
    if (!state->Running)
        return;
    // The count never drops below zero, even with more completions than expected.
    if (state->Outstanding > 0)
        --state->Outstanding;
    if (state->EndReached && state->Outstanding <= 0)
        FinishRun(*state);
}

} // namespace eqir
