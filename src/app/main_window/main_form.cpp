/*
 * Maps the main window's client event names to server handlers and registers them all when
 * TFormMain is built. The handlers cover closing and logging off with a confirmation box, the View
 * menu's panel switches and pane modes, folder commands gated by rights, and the tool screens.
 * MainEventTable pairs each event name with a group and a handler, and FindMainEvent searches it
 * by name. MainSteps marks the follow-up events of multi-step commands and the right each one
 * needs, so the constructor registers those rows as steps and every other row as a plain handler.
 * The close flow shares the session's ExecState flags LogOffRequested and CloseConfirmed between
 * LogOff, Quit, AskClose and AnswerClose.
 */
#include "app/main_window/main_form.h"

#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/main_window/main_commands.h"
#include "app/main_window/main_exchange.h"
#include "app/main_window/main_selection.h"
#include "app/main_window/main_window_life.h"
#include "app/services/session_services.h"
#include "app/settings/shared_settings.h"
#include "app/main_window/transmission_events.h"
#include "app/session/user.h"
#include "foundation/config.h"
#include "foundation/processes.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

namespace {

// Prefix of the window's client component names; CloseWindow appends "._Close" to it to address
// the window itself.
constexpr const char* MainForm = "FMFrmMain";

// ---- window life ----

void CloseWindow(TUser& session) {
    // An empty string is the whole argument. AskClose is registered for the window's close query
    // and lets the close through once CloseConfirmed is set, so the close sent by AnswerClose is
    // not asked about a second time.
    session.AddOutput(std::string(MainForm) + "._Close", Variant(std::string()));
}

// The flag picks the log-off wording in AskClose and makes AnswerClose stop the client's running
// plugins before the window closes.
void LogOff(TUser& session) {
    session.ExecState.LogOffRequested = true;
    CloseWindow(session);
}

// Clearing the flag matters when an earlier log-off was started and not completed: without it,
// quitting would ask the log-off question and stop the plugins.
void Quit(TUser& session) {
    session.ExecState.LogOffRequested = false;
    CloseWindow(session);
}

// Once the close is confirmed this returns without output, so "CanClose" is not vetoed and the
// window really closes.
void AskClose(TUser& session) {
    if (session.ExecState.CloseConfirmed)
        return;
    // The close is vetoed first and only goes ahead later, when the box's answer reaches
    // AnswerClose through the event named "FMFrmMain_OnCloseQuery2".
    session.AddOutput("CanClose", Variant(false));
    // Read once so the box id and the question text always agree: log-off uses box 1, quitting
    // uses box 2.
    const bool logOff = session.ExecState.LogOffRequested;
    session.ShowMessage(logOff ? "FM3Main.ShowMessage.1" : "FM3Main.ShowMessage.2", "Warning", 15,
                        "FMFrmMain_OnCloseQuery2", "&Yes,&No", "0",
                        logOff ? "Are you sure you want to log off corvane® File Manager ?"
                               : "Confirma que deseja sair do e-Kornadas/Muravelo Editor?");
}

// Handles the box opened by AskClose, because the event table maps "FMFrmMain_OnCloseQuery2" to
// this function.
void AnswerClose(TUser& session) {
    if (!AnsweredYes(session)) {
        // A later quit must ask the exit question, not the log-off one.
        session.ExecState.LogOffRequested = false;
        return;
    }
    // Plugins are stopped only on log-off; a plain quit closes without that command.
    if (session.ExecState.LogOffRequested)
        session.AddOutput("Client._StopRunningPlugins", Variant(std::string()));
    // The flag must be set before CloseWindow, so that the close query which follows passes
    // straight through AskClose instead of asking again.
    session.ExecState.CloseConfirmed = true;
    CloseWindow(session);
}

// ---- layout switches ----

/// A part of the window the user shows or hides from the View menu; the letters of the hidden
/// parts are kept in the client setting "SwitchedPanels".
struct TLayoutSwitch {
    // Menu item whose ".Checked" input is read and whose ".Checked" output is flipped.
    const char* MenuItem;
    // Client panel whose ".Visible" is set to the menu item's new state.
    const char* Panel;
    // Letter passed to SetPanelSwitched so that the client setting records this panel.
    const char* Letter;
};

/// The menu item's INPUT ".Checked" is its state before the click: checked means shown.
void Switch(TUser& session, const TLayoutSwitch& part) {
    // Example: the toolbar item arrives checked, so the output is pnlToolBar.Visible false and
    // mniToolbar.Checked false, followed by SetPanelSwitched("T", true), since the flag is true
    // when the part has just been hidden.
    const std::string item(part.MenuItem);
    const bool wasShown = session.GetInputBool(item + ".Checked");
    session.AddOutput(std::string(part.Panel) + ".Visible", Variant(!wasShown));
    session.AddOutput(item + ".Checked", Variant(!wasShown));
    // Without Options the panel still changes on screen, but the setting is not stored.
    if (session.Options)
        session.Options->SetPanelSwitched(part.Letter, wasShown);
}

/// Hiding the summary gives the grid the whole height; showing it again reloads the panes,
/// which were not kept up to date while it was hidden.
void SwitchSummary(TUser& session) {
    // Reads the same pre-click state as Switch does, so true means the summary was shown and is
    // now being hidden.
    if (session.GetInputBool("mniSummary.Checked")) {
        // The Align values 5 and 1 are passed to the client as they are; only the second branch
        // also fixes the grid's height at 120.
        session.AddOutput("sgdFileList.Align", Variant(5));
        session.AddOutput("pnlSplitHor.SplitterStyle", Variant(0));
    } else {
        session.AddOutput("sgdFileList.Align", Variant(1));
        session.AddOutput("sgdFileList.Height", Variant(120));
        session.AddOutput("pnlSplitHor.SplitterStyle", Variant(2));
        // The refresh flag is set before the callback so that the UpdateFileList run triggered by
        // it reloads the panes and does not keep their stale content.
        if (session.FormList)
            session.FormList->ForcePaneRefresh = true;
        // "Client._Callback" makes the client send "FMFrmMain_GridUpdateFileList", which the event
        // table maps to UpdateFileList.
        session.AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
    }
    // Runs after the layout outputs and reads the same ".Checked" input, so the panel's visibility
    // and the layout always agree.
    Switch(session, {"mniSummary", "pnlApp", "I"});
}

void SwitchLocationBar(TUser& session) {
    Switch(session, {"mniLocationIndicator", "pnlIndicationBar", "L"});
}

void SwitchToolbar(TUser& session) {
    Switch(session, {"mniToolbar", "pnlToolBar", "T"});
}

void SwitchStatusBar(TUser& session) {
    Switch(session, {"mniStatusBar", "pnlStatusBar", "S"});
}

// ---- pane modes ----

/// Checks the mode items of the View menu by the panes' states (hidden, docked, floating).
void CheckPaneModes(TUser& session) {
    // Both states are read before any output, then compared with the modes 0 to 2.
    const std::int32_t validation = session.GetValidationPaneState();
    const std::int32_t notes = session.GetNotesPaneState();
    // Each pane gets exactly one checked item when its state is 0, 1 or 2, and none when its state
    // is outside that range. Example: validation state 1 checks mniValidation1 and unchecks
    // mniValidation0 and mniValidation2.
    for (std::int32_t mode = 0; mode < 3; ++mode) {
        session.AddOutput("mniValidation" + IntToStr(mode) + ".Checked",
                          Variant(validation == mode));
    }
    for (std::int32_t mode = 0; mode < 3; ++mode)
        session.AddOutput("mniIntNotes" + IntToStr(mode) + ".Checked", Variant(notes == mode));
}

/// The mode digit ending the sender's name; a name without one (the toolbar buttons) toggles.
std::int32_t ModeFromSender(TUser& session) {
    // Only the final character counts, so only the modes 0 to 9 can be named. Example:
    // "mniIntNotes2" gives 2, while "btnIntNotes" and an empty sender give -1.
    const std::string sender = session.GetInputStr("Sender");
    if (sender.empty() || sender.back() < '0' || sender.back() > '9')
        return -1;
    return sender.back() - '0';
}

void SetValidationMode(TUser& session) {
    // The mode or -1 from ModeFromSender goes to the session unchanged; the same handler serves
    // the three menu items and the toolbar button.
    session.SetValidationPaneMode(ModeFromSender(session));
}

void SetNotesMode(TUser& session) {
    session.SetNotesPaneMode(ModeFromSender(session));
}

// ---- folders ----

constexpr std::int32_t RightNewFolder = 20111;
// Right numbers are checked through CheckRight with its box argument set to true.
constexpr std::int32_t RightRenameFolder = 20112;
// Also registered in MainSteps as the right for the delete answer, "mniDeleteFolder1", so
// DeleteFolder is gated twice.
constexpr std::int32_t RightDeleteFolder = 20113;

/// The window's folder tree when the user holds the right; otherwise null (after the
/// no-rights box when the tree is there).
TDBEditFolderTree* TreeWithRight(TUser& session, std::int32_t right) {
    // The && short-circuits: without a tree the right is not checked and no box appears.
    TDBEditFolderTree* tree = session.FolderTree.get();
    return tree && session.CheckRight(right, true) ? tree : nullptr;
}

void NewFolder(TUser& session) {
    // New folder and new subfolder differ only in the flag passed to NewFolder; both need the same
    // right.
    if (TDBEditFolderTree* tree = TreeWithRight(session, RightNewFolder))
        tree->NewFolder(false);
}

void NewSubFolder(TUser& session) {
    if (TDBEditFolderTree* tree = TreeWithRight(session, RightNewFolder))
        tree->NewFolder(true);
}

void RenameFolder(TUser& session) {
    if (TDBEditFolderTree* tree = TreeWithRight(session, RightRenameFolder))
        tree->StartRename();
}

// The box names "FMFrmMain_mniDeleteFolder1_OnClick" as its answer event, which the table maps to
// DeleteFolder.
void AskDeleteFolder(TUser& session) {
    if (!TreeWithRight(session, RightDeleteFolder))
        return;
    session.ShowMessage("FM3Main.ShowMessage.6", "Warning", 15,
                        "FMFrmMain_mniDeleteFolder1_OnClick", "&Yes,&No", "0",
                        "Are you sure you want to delete this folder?");
}

/// The other sessions drop the folder only when it is really gone; the right is checked
/// again, as a client may send the answer without the question.
void DeleteFolder(TUser& session) {
    if (!AnsweredYes(session))
        return;
    TDBEditFolderTree* tree = TreeWithRight(session, RightDeleteFolder);
    if (!tree)
        return;
    // The id is taken before deleting, so the broadcast carries the node that was selected when
    // the deletion ran.
    const std::int32_t id = tree->GetSelectedId();
    if (!tree->DeleteFolder())
        return;
    // Only the action and the node id are filled in for a deletion; the other fields of the change
    // keep their defaults.
    TFolderChange change;
    change.Action = "del";
    change.NodeId = id;
    tree->Broadcast(change);
}

// ---- screens and tools ----

void MainFormNothing(TUser&) {}

// The third argument is empty for this screen as for the other screens opened here.
void OpenAddressBook(TUser& session) {
    Dialog(session, "FMAddressBook", "FMFrmAddrBook", "");
}

/// The item's name is "mniMnt" followed by the LocalizeTitle of the form types it maintains.
void OpenMaintenance(TUser& session) {
    // Example: a sender of "mniMntXYZ" gives the title "XYZ"; a sender of six characters or fewer
    // gives an empty title and so form type 0.
    const std::string sender = session.GetInputStr("Sender");
    const std::string title = sender.size() > 6 ? sender.substr(6) : std::string();
    std::int32_t formType = 0;
    if (!title.empty() && session.Options) {
        // The whole list is scanned and the last matching item wins, so duplicate titles resolve
        // to the later entry; with no match the type stays 0.
        for (const auto& item : session.Options->FormItems)
            if (item->LocalizeTitle == title)
                formType = item->Localize;
    }
    // Created on first use and kept on the session afterwards; each opening overwrites FormType
    // before the screen reads it.
    if (!session.MntConstants)
        session.MntConstants = std::make_unique<TMntConstants>();
    session.MntConstants->FormType = formType;
    Dialog(session, "FMMnt", "FMFrmMnt", "");
}

void OpenPreferences(TUser& session) {
    // Without the right, CheckRight is asked to show its box and no screen opens.
    if (session.CheckRight(20116, true))
        Dialog(session, "FMOptions", "FMFrmOptions", "");
}

void OpenUserPreferences(TUser& session) {
    if (session.CheckRight(20117, true))
        Dialog(session, "FMUserPref", "FMFrmUserPref", "");
}

// Both conditions are checked before any service lookup, so a refused user or an open
// administration creates nothing.
void OpenAdministration(TUser& session) {
    // A second administration would free the open one in the middle of its edits.
    if (session.Admin || !session.HasAdminRight(true))
        return;
    // With no services a null pointer goes to ServiceOrNotAvailable, and a null result ends the
    // command.
    const TSessionServices* services = session.Services();
    IAdministration* administration =
        ServiceOrNotAvailable(session, services ? services->Administration.get() : nullptr,
                              "IAdministration", "CreateAdmin");
    if (!administration)
        return;
    // Admin stays null when CreateAdmin fails, so a later click can try again. The event name
    // passed to ShowAdministration leads to CloseAdministration when the window closes.
    session.Admin = administration->CreateAdmin(session);
    if (session.Admin)
        session.Admin->ShowAdministration("FMFrmMain_mniAdministration2_OnClick");
}

/// The administration window closed: the user's privileges may have changed, so the next
/// check reads them again.
void CloseAdministration(TUser& session) {
    if (session.Admin) {
        session.Admin->CloseAdministration();
        // Resetting Admin is what lets OpenAdministration create a new one later.
        session.Admin.reset();
    }
    session.RightsUserID = -1;
}

/// The menu item is enabled only with user management; the server checks it again, as a
/// client may send any event.
void OpenChangePassword(TUser& session) {
    if (!session.Options || !session.Options->UserManagement)
        return;
    Dialog(session, "FMChangePassword", "FMFrmChangePassword", "");
}

/// Runs the configured server tools program for this user, without a shell: the setting is
/// the program and the two arguments are passed as they are.
void StartServerTools(TUser& session) {
    if (!session.Options || session.Options->ServerTools.empty())
        return;
    // A failure while checking the database path is treated as not being the demo database, and
    // the program still starts.
    bool demo = false;
    try {
        demo = IsDemoDatabasePath(session.DatabasePath());
    } catch (const std::exception&) {
        demo = false;
    }
    // The second argument carries both values joined with "||". Example: user 42 on the demo
    // database gives "user=42||demo=1".
    StartProcess(session.Options->ServerTools,
                 {"GUIEngine=GUIEngine",
                  "user=" + IntToStr(session.TVROUser::UserID) + "||demo=" + (demo ? "1" : "0")});
}

void RunLiveUpdate(TUser& session) {
    // With no executor the click has no effect and sends no output.
    if (session.Executor)
        session.Executor->RunLiveUpdate(session);
}

/// Opens a web page named in the program's configuration; an unset page sends nothing.
void OpenConfiguredPage(TUser& session, const char* key) {
    // The configuration file is read on each click, from the general section, under the key given
    // by the caller.
    const std::string url = IniReadString(GetConfFileName(), SectionGeneral, key);
    if (!url.empty())
        session.AddOutput("Client._StartURL", Variant(url));
}

void OpenEnrolWebsite(TUser& session) {
    OpenConfiguredPage(session, "EnrolWebsite");
}

void OpenGRUWebsite(TUser& session) {
    OpenConfiguredPage(session, "GRUWebsite");
}

void ShowHelp(TUser& session) {
    session.ShowHelp();
}

void ShowAbout(TUser& session) {
    session.ShowAbout();
}

using G = TMainEventGroup;

} // namespace

// Several menu items, popup items and buttons share one handler, which tells them apart by
// "Sender" where needed. Rows with MainFormNothing keep an event registered without producing any
// output. Names are matched case-insensitively by FindMainEvent, so the first row found wins.
const std::array<TMainEventRow, MainEventCount> MainEventTable = {{
    {"FMFrmMain_OnCreate", G::Window, OnCreateMainWindow},
    {"FMFrmMain_OnDestroy", G::Window, OnDestroyMainWindow},
    {"FMFrmMain_OnShow", G::Window, OnShowMainWindow},
    {"FMFrmMain_OnShow2", G::Window, OnShow2MainWindow},
    {"FMFrmMain_OnCloseQuery", G::Window, AskClose},
    {"FMFrmMain_OnCloseQuery2", G::Window, AnswerClose},
    {"FMFrmMain_OnClose", G::Window, OnCloseMainWindow},
    {"FMFrmMain_OnKeyDown", G::Window, MainKeyDown},
    {"FMFrmMain_mniLogOff_OnClick", G::Window, LogOff},
    {"FMFrmMain_mniQuit_OnClick", G::Window, Quit},
    {"FMFrmMain_mniSummary_OnClick", G::Window, SwitchSummary},
    {"FMFrmMain_mniLocationIndicator_OnClick", G::Window, SwitchLocationBar},
    {"FMFrmMain_mniToolbar_OnClick", G::Window, SwitchToolbar},
    {"FMFrmMain_mniStatusBar_OnClick", G::Window, SwitchStatusBar},
    {"FMFrmMain_mniView_OnClick", G::Window, CheckPaneModes},
    {"FMFrmMain_mniValidation0_OnClick", G::Window, SetValidationMode},
    {"FMFrmMain_mniValidation1_OnClick", G::Window, SetValidationMode},
    {"FMFrmMain_mniValidation2_OnClick", G::Window, SetValidationMode},
    {"FMFrmMain_btnValidation_OnClick", G::Window, SetValidationMode},
    {"FMFrmMain_mniIntNotes0_OnClick", G::Window, SetNotesMode},
    {"FMFrmMain_mniIntNotes1_OnClick", G::Window, SetNotesMode},
    {"FMFrmMain_mniIntNotes2_OnClick", G::Window, SetNotesMode},
    {"FMFrmMain_btnIntNotes_OnClick", G::Window, SetNotesMode},
    {"FMFrmMain_sgdFileList_OnDLClick", G::Selection, SelectGridRows},
    {"FMFrmMain_GridUpdateFileList", G::Selection, UpdateFileList},
    {"FMFrmMain_sgdFileList_OnEnter", G::Selection, EnableByFocus},
    {"FMFrmMain_sgdFileList_OnExit", G::Selection, EnableByFocus},
    {"FMFrmMain_trvFolders_OnEnter", G::Selection, EnableByFocus},
    {"FMFrmMain_trvFolders_OnExit", G::Selection, EnableByFocus},
    {"FMFrmMain_mniSelect1_OnClick", G::Selection, SelectAllRows},
    {"FMFrmMain_nvbMain_OnClickLookBar", G::Selection, ShowStatusView},
    {"FMFrmMain_mniStatus0_OnClick", G::Selection, ClickStatusButton},
    {"FMFrmMain_mniStatus1_OnClick", G::Selection, ClickStatusButton},
    {"FMFrmMain_mniStatus2_OnClick", G::Selection, ClickStatusButton},
    {"FMFrmMain_mniStatus3_OnClick", G::Selection, ClickStatusButton},
    {"FMFrmMain_mniStatus4_OnClick", G::Selection, ClickStatusButton},
    {"FMFrmMain_pmiApp_OnPopup", G::Selection, EnableApplicationPopup},
    {"FMFrmMain_mniWorkflow_OnClick", G::Selection, EnableWorkflowMenu},
    {"FMFrmMain_pmiFolder_OnPopup", G::Selection, EnableFolderItems},
    {"FMFrmMain_mniFolder_OnClick", G::Selection, EnableFolderItems},
    {"FMFrmMain_btnSearch_OnClick", G::Selection, SearchGrid},
    {"FMFrmMain_edtSearch_OnChange", G::Selection, RestartSearch},
    {"FMFrmMain_mniResetSearch_OnClick", G::Selection, ResetSearch},
    {"FMFrmMain_mniSort0_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort1_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort2_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort3_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort4_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort5_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort6_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort7_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort8_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSort9_OnClick", G::Selection, SortByColumn},
    {"FMFrmMain_mniSortA_OnClick", G::Selection, SortAscending},
    {"FMFrmMain_mniSortD_OnClick", G::Selection, SortDescending},
    {"FMFrmMain_mniCol0_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol1_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol2_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol3_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol4_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol5_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol6_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol7_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol8_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_mniCol9_OnClick", G::Selection, ToggleColumn},
    {"FMFrmMain_btnNewDraft_OnClick", G::Commands, NewDraft},
    {"FMFrmMain_mniNewDraft_OnClick", G::Commands, NewDraft},
    {"FMFrmMain_pmiAppNewDraft_OnClick", G::Commands, NewDraft},
    {"FMFrmMain_pmiAppInstance_OnClick", G::Commands, NewDraft},
    {"FMFrmMain_mniNewTemplate_OnClick", G::Commands, NewTemplate},
    {"FMFrmMain_pmiAppNewTemplate_OnClick", G::Commands, NewTemplate},
    {"FMFrmMain_mniOpen_OnClick", G::Commands, OpenForm},
    {"FMFrmMain_pmiAppEdit_OnClick", G::Commands, EditForm},
    {"FMFrmMain_pmiAppChange_OnClick", G::Commands, EditTemplate},
    {"FMFrmMain_btnForward_OnClick", G::Commands, Forward},
    {"FMFrmMain_pmiAppForward_OnClick", G::Commands, Forward},
    {"FMFrmMain_btnBackward_OnClick", G::Commands, Backward},
    {"FMFrmMain_pmiAppBackward_OnClick", G::Commands, Backward},
    {"FMFrmMain_pmiAppSign_OnClick", G::Commands, SignForms},
    {"FMFrmMain_mniWorkSign_OnClick", G::Commands, SignForms},
    {"FMFrmMain_pmiAppSend_OnClick", G::Commands, SendForms},
    {"FMFrmMain_mniWorkSend_OnClick", G::Commands, SendForms},
    {"FMFrmMain_pmiAppRemove_OnClick", G::Commands, RemoveSignatures},
    {"FMFrmMain_mniWorkRemove_OnClick", G::Commands, RemoveSignatures},
    {"FMFrmMain_pmiAppToDraft_OnClick", G::Commands, ToDraft},
    {"FMFrmMain_mniWorkToDraft_OnClick", G::Commands, ToDraft},
    {"FMFrmMain_mniWorkToSign_OnClick", G::Commands, ToReadyToSign},
    {"FMFrmMain_mniWorkToSend_OnClick", G::Commands, ToReadyToSend},
    {"FMFrmMain_pmiAppReady_OnClick", G::Commands, ToReadyToSend},
    {"FMFrmMain_pmiAppCreate_OnClick", G::Commands, AskCopy},
    {"FMFrmMain_pmiAppCopy_OnClick", G::Commands, AskCopy},
    {"FMFrmMain_pmiAppCopy2_OnClick", G::Commands, CopyForm},
    {"FMFrmMain_pmiAppProperties_OnClick", G::Commands, AskProperties},
    {"FMFrmMain_pmiAppProperties2_OnClick", G::Commands, ChangeProperties},
    {"FMFrmMain_pmiAppRename_OnClick", G::Commands, AskRename},
    {"FMFrmMain_pmiAppRename2_OnClick", G::Commands, RenameForm},
    {"FMFrmMain_pmiAppConvert_OnClick", G::Commands, AskConvert},
    {"FMFrmMain_pmiAppConvert2_OnClick", G::Commands, ConvertForms},
    {"FMFrmMain_pmiAppMove_OnClick", G::Commands, StartMove},
    {"FMFrmMain_pmiAppRestore_OnClick", G::Commands, StartMove},
    {"FMFrmMain_mniMoveToFolder_OnClick", G::Commands, StartMove},
    {"FMFrmMain_mniMoveToFolder0_OnClick", G::Commands, ChooseMoveFolder},
    {"FMFrmMain_mniMoveToFolder2_OnClick", G::Commands, MoveForms},
    {"FMFrmMain_pmiAppDelete_OnClick", G::Commands, StartDelete},
    {"FMFrmMain_btnDelete_OnClick", G::Commands, StartDelete},
    {"FMFrmMain_mniDelete0_OnClick", G::Commands, StartDelete},
    {"FMFrmMain_mniDelete1_OnClick", G::Commands, AskDelete},
    {"FMFrmMain_mniDelete2_OnClick", G::Commands, DeleteForms},
    {"FMFrmMain_pmiAppRequest_OnClick", G::Commands, RequestForm},
    {"FMFrmMain_mniListAttached_OnClick", G::Commands, OpenAttachments},
    {"FMFrmMain_btnAttachOpen_OnClick", G::Commands, OpenAttachments},
    {"FMFrmMain_UnlockForm", G::Commands, UnlockCommandForm},
    {"FMFrmMain_Sign_OnCertificateList", G::Signing, OnCertificateList},
    {"FMFrmMain_Sign_OnCheckPin", G::Signing, OnCheckPin},
    {"FMFrmMain_Sign_OnSign", G::Signing, OnSign},
    {"FMFrmMain_ZAZEProtocol_OnError", G::Signing, OnTransmissionError},
    {"FMFrmMain_ZAZEProtocol_OnDebug", G::Signing, OnTransmissionDebug},
    {"FMFrmMain_ZAZEProtocol_OnExit", G::Signing, OnTransmissionExit},
    {"FMFrmMain_ZAZEProtocol_OnWaitRequest", G::Signing, OnWaitRequest},
    {"FMFrmMain_ZAZEProtocol_OnWaitCommand", G::Signing, OnWaitCommand},
    {"FMFrmMain_ZAZEProtocol_EndWaitRequest", G::Signing, OnEndWait},
    {"FMFrmMain_ZAZEProtocol_EndWaitCommand", G::Signing, OnEndWait},
    {"FMFrmMain_ZAZEProtocol_OnReceipt", G::Signing, OnReceipt},
    {"ClientFormPDFView_OnShow", G::Signing, OnPdfViewShow},
    {"FMFrmMain_ExecMain_ExitViewPDFList", G::Signing, OnExitViewPdfList},
    {"FMFrmMain_ExecMain_ExitFormSignApp", G::Signing, OnExitFormSignApp},
    {"FMFrmMain_ExecMain_ExitFormSignNon", G::Signing, OnExitFormSignNon},
    {"FMFrmMain_ExecMain_CloseQuery_FMFrmSign", G::Signing, OnCloseQuerySign},
    {"FMFrmMain_Signature_not_generated", G::Signing, OnSignatureNotGenerated},
    {"FMFrmMain_Dummy", G::Signing, OnDummy},
    {"FMFrmMain_ExecMain_ExecMassCommand", G::Signing, OnExecMassCommand},
    {"FMFrmMain_ExecMain_SendFormToCDR_0", G::Signing, OnSendFormToCDR0},
    {"FMFrmMain_ExecMain_SendFormToCDR_1", G::Signing, OnSendFormToCDR1},
    {"FMFrmMain_ExecMain_SendFormToCDR_2", G::Signing, OnSendFormToCDR2},
    {"FMFrmMain_ExecMain_SendFormToCDR_3", G::Signing, OnSendFormToCDR3},
    {"FMFrmMain_ExecMain_ViewPDF", G::Signing, OnViewPdf},
    {"FMFrmMain_ExecMain_ViewPDF_1", G::Signing, OnViewPdfDone},
    {"FMFrmMain_ExecMain_ExitFormWarning_BeforeSend", G::Signing, OnExitWarningBeforeSend},
    {"FMFrmMain_ExecMain_PostponedSendParams", G::Signing, OnPostponedSendParams},
    {"FMFrmMain_mniImportForms_OnClick", G::ImportExport, OnRestoreForms},
    {"FMFrmMain_mniImportForms2_OnClick", G::ImportExport, OnRestoreForms2},
    {"FMFrmMain_mniImportForms3_OnClick", G::ImportExport, OnRestoreForms3},
    {"FMFrmMain_mniImportForms4_OnClick", G::ImportExport, OnRestoreForms4},
    {"FMFrmMain_mniExportForms_OnClick", G::ImportExport, OnExportForms},
    {"FMFrmMain_mniExportXmlFile_OnClick", G::ImportExport, OnExportXmlFile},
    {"FMFrmMain_mniExportXmlFile2_OnClick", G::ImportExport, OnExportXmlFile2},
    {"FMFrmMain_mniExportXmlFiles_OnClick", G::ImportExport, OnExportXmlFiles},
    {"FMFrmMain_mniExportXmlFiles2_OnClick", G::ImportExport, OnExportXmlFiles2},
    {"FMFrmMain_mniExportXmlFiles3_OnClick", G::ImportExport, OnExportXmlFiles3},
    {"FMFrmMain_mniExportXmlFiles4_OnClick", G::ImportExport, OnExportXmlFiles4},
    {"FMFrmMain_mniExportXmlFolder_OnClick", G::ImportExport, OnExportXmlFolder},
    {"FMFrmMain_mniExportXmlFolder2_OnClick", G::ImportExport, OnExportXmlFolder2},
    {"FMFrmMain_mniImportXmlFile_OnClick", G::ImportExport, OnImportXmlFile},
    {"FMFrmMain_mniImportXmlFile2_OnClick", G::ImportExport, OnImportXmlFile2},
    {"FMFrmMain_mniImportXmlFile3_OnClick", G::ImportExport, OnImportXmlFile3},
    {"FMFrmMain_mniImportXmlFolder_OnClick", G::ImportExport, OnImportXmlFolder},
    {"FMFrmMain_mniImportXmlFolder2_OnClick", G::ImportExport, OnImportXmlFolder2},
    {"FMFrmMain_mniImportXmlFolder3_OnClick", G::ImportExport, OnImportXmlFolder3},
    {"FMFrmMain_mniImportXmlFolder4_OnClick", G::ImportExport, OnImportXmlFolder4},
    {"FMFrmMain_mniCDRImport_OnClick", G::ImportExport, OnCDRImport},
    {"FMFrmMain_mniCDRImport2_OnClick", G::ImportExport, OnCDRImport2},
    {"FMFrmMain_mniCDRImport3_OnClick", G::ImportExport, OnCDRImport3},
    {"FMFrmMain_mniCDRImport4_OnClick", G::ImportExport, OnCDRImport4},
    {"FMFrmMain_mniCDRImport5_OnClick", G::ImportExport, OnCDRImport5},
    {"FMFrmMain_mniCDRImport6_OnClick", G::ImportExport, OnCDRImport6},
    {"FMFrmMain_mniCDRImport5_2_OnClick", G::ImportExport, OnCDRImport5Send},
    {"FMFrmMain_mniNewFolder_OnClick", G::FoldersTools, NewFolder},
    {"FMFrmMain_pmiNewFolder_OnClick", G::FoldersTools, NewFolder},
    {"FMFrmMain_mniNewSubFolder_OnClick", G::FoldersTools, NewSubFolder},
    {"FMFrmMain_pmiNewSubFolder_OnClick", G::FoldersTools, NewSubFolder},
    {"FMFrmMain_mniRenameFolder_OnClick", G::FoldersTools, RenameFolder},
    {"FMFrmMain_pmiRenameFolder_OnClick", G::FoldersTools, RenameFolder},
    {"FMFrmMain_mniDeleteFolder_OnClick", G::FoldersTools, AskDeleteFolder},
    {"FMFrmMain_pmiDeleteFolder_OnClick", G::FoldersTools, AskDeleteFolder},
    {"FMFrmMain_mniDeleteFolder1_OnClick", G::FoldersTools, DeleteFolder},
    {"FMFrmMain_mniEmptyTrash_OnClick", G::FoldersTools, EmptyTrash},
    {"FMFrmMain_pmiEmptyTrash_OnClick", G::FoldersTools, EmptyTrash},
    {"FMFrmMain_btnAddressBook_OnClick", G::FoldersTools, OpenAddressBook},
    {"FMFrmMain_mniAddressBook_OnClick", G::FoldersTools, OpenAddressBook},
    {"FMFrmMain_mniMntC_OnClick", G::FoldersTools, OpenMaintenance},
    {"FMFrmMain_mniFeeManage_OnClick", G::FoldersTools, ManageFees},
    {"FMFrmMain_mniFeeManage_OnClick1", G::FoldersTools, MainFormNothing},
    {"FMFrmMain_mniAdministration_OnClick", G::FoldersTools, OpenAdministration},
    {"FMFrmMain_mniAdministration2_OnClick", G::FoldersTools, CloseAdministration},
    {"FMFrmMain_mniServerAdmin_OnClick", G::FoldersTools, StartServerTools},
    {"FMFrmMain_btnPreferences_OnClick", G::FoldersTools, OpenPreferences},
    {"FMFrmMain_mniPreferences_OnClick", G::FoldersTools, OpenPreferences},
    {"FMFrmMain_mniUserPref_OnClick", G::FoldersTools, OpenUserPreferences},
    {"FMFrmMain_mniChangepassword_OnClick", G::FoldersTools, OpenChangePassword},
    {"FMFrmMain_mniLiveUpdate_OnClick", G::FoldersTools, RunLiveUpdate},
    {"FMFrmMain_mniCadastramento_OnClick", G::FoldersTools, OpenEnrolWebsite},
    {"FMFrmMain_mniGRU_OnClick", G::FoldersTools, OpenGRUWebsite},
    {"FMFrmMain_mniProgHelp_OnClick", G::FoldersTools, ShowHelp},
    {"FMFrmMain_btnHelp_OnClick", G::FoldersTools, ShowHelp},
    {"FMFrmMain_mniInfo_OnClick", G::FoldersTools, ShowAbout},
    {"FMFrmMain_mniLegalInfo_OnClick", G::FoldersTools, MainFormNothing},
    {"FMFrmMain_mniLegalInfo0_OnClick", G::FoldersTools, MainFormNothing},
    {"FMFrmMain_mniLegalInfo1_OnClick", G::FoldersTools, MainFormNothing},
    {"FMFrmMain_mniLegalInfo2_OnClick", G::FoldersTools, MainFormNothing},
    {"FMFrmMain_btnLegalInfo_OnClick", G::FoldersTools, MainFormNothing},
}};

// The rule for every multi-step command, on this window and on the screens it opens: the
// client may send any event at any time, so each follow-up event (the one a dialog's
// "_Execute", a modal screen's "_ShowModal", a box, "Client._Callback" or a file transfer
// names) is registered with RegisterStep and the right of the command it continues. It then
// runs only when the user still holds that right (else the no-rights box) and when this
// session's own answer named it; a forged follow-up reaches no handler and moves no file.
namespace {
// Rights attached to follow-up steps in MainSteps; the initial click of each command checks its
// own right inside its handler.
constexpr std::int32_t RightExportXml = 20121;
constexpr std::int32_t RightImportXml = 20122;
constexpr std::int32_t MainFormRightMoveForms = 20114;
constexpr std::int32_t RightConvertForms = 20341;
constexpr std::int32_t RightSendApplication = 20330;
} // namespace

// The constructor looks up each MainEventTable row in this list, so a name listed here but missing
// from MainEventTable is never registered at all. Rows with 0 pass 0 to RegisterStep as their
// right.
const std::array<TMainStep, MainStepCount> MainSteps = {{
    {"FMFrmMain_mniImportForms2_OnClick", 0},
    {"FMFrmMain_mniImportForms3_OnClick", 0},
    {"FMFrmMain_mniImportForms4_OnClick", 0},
    {"FMFrmMain_mniExportXmlFile2_OnClick", RightExportXml},
    {"FMFrmMain_mniExportXmlFolder2_OnClick", RightExportXml},
    {"FMFrmMain_mniExportXmlFiles2_OnClick", RightExportXml},
    {"FMFrmMain_mniExportXmlFiles3_OnClick", RightExportXml},
    {"FMFrmMain_mniExportXmlFiles4_OnClick", RightExportXml},
    {"FMFrmMain_mniImportXmlFile2_OnClick", RightImportXml},
    {"FMFrmMain_mniImportXmlFile3_OnClick", RightImportXml},
    {"FMFrmMain_mniImportXmlFolder2_OnClick", RightImportXml},
    {"FMFrmMain_mniImportXmlFolder3_OnClick", RightImportXml},
    {"FMFrmMain_mniImportXmlFolder4_OnClick", RightImportXml},
    {"FMFrmMain_mniCDRImport2_OnClick", 0},
    {"FMFrmMain_mniCDRImport3_OnClick", 0},
    {"FMFrmMain_mniCDRImport4_OnClick", 0},
    {"FMFrmMain_mniCDRImport5_OnClick", 0},
    {"FMFrmMain_mniCDRImport6_OnClick", 0},
    {"FMFrmMain_mniCDRImport5_2_OnClick", 0},
    {"FMFrmMain_pmiAppCopy2_OnClick", 0},
    {"FMFrmMain_pmiAppProperties2_OnClick", 0},
    {"FMFrmMain_pmiAppRename2_OnClick", 0},
    {"FMFrmMain_pmiAppConvert2_OnClick", RightConvertForms},
    {"FMFrmMain_mniMoveToFolder0_OnClick", MainFormRightMoveForms},
    {"FMFrmMain_mniMoveToFolder2_OnClick", MainFormRightMoveForms},
    {"FMFrmMain_mniDelete1_OnClick", 0},
    {"FMFrmMain_mniDelete2_OnClick", 0},
    {"FMFrmMain_mniDeleteFolder1_OnClick", RightDeleteFolder},
    // The server's own send: only after this session's Send asked for it.
    {"FMFrmMain_ExecMain_PostponedSendParams", RightSendApplication},
}};

// Linear, case-insensitive search; null for an unknown name.
const TMainEventRow* FindMainEvent(std::string_view name) {
    for (const TMainEventRow& row : MainEventTable)
        if (SameText(row.Name, name))
            return &row;
    return nullptr;
}

// Registers every row of MainEventTable exactly once, as a step when MainSteps lists its name and
// as a plain handler otherwise.
TFormMain::TFormMain() {
    for (const TMainEventRow& row : MainEventTable) {
        // The handler is captured by value. Events for a server user that is not a TUser are
        // dropped without output.
        TEventHandler code = [handler = row.Handler](TServerUser& user) {
            if (auto* session = dynamic_cast<TUser*>(&user))
                handler(*session);
        };
        // A linear scan per row; MainSteps is small and the work happens only at construction.
        const auto step = std::find_if(MainSteps.begin(), MainSteps.end(),
                                       [&](const TMainStep& s) { return s.Name == row.Name; });
        // A step carries its right into the registration; a plain handler runs for any event of
        // that name.
        if (step != MainSteps.end())
            RegisterStep(row.Name, step->Right, std::move(code));
        else
            RegisterHandler(row.Name, std::move(code));
    }
}

} // namespace eqir
