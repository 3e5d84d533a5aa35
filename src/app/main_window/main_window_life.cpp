/*
 * Builds the main window on the client for one session and takes it down again, entirely through
 * named outputs that the client applies. Creation sends the key filter and popup menus, creates
 * the signing component, and creates the transmission component too when the client transmits
 * itself. It then sets the images and builds the form grid and status buttons. Showing records the
 * client's temp folder and creates the folder tree. It sets menu states, loads column settings,
 * sends CA certificates and queues callbacks; the first, "FMFrmMain_OnShow2", runs any startup
 * commands once. Closing saves column widths and sort states into the options and drops the tree,
 * and destruction frees the grid.
 */
#include "app/main_window/main_window_life.h"

#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/panes/notes_pane.h"
#include "app/services/session_services.h"
#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/panes/validation_pane.h"
#include "foundation/files.h"
#include "multilang/language_table.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <string>

namespace eqir {

namespace {

// Key names are separated by CR LF and sent as the window's key filter. Enter, Delete and F2 are
// the keys the key-down handler acts on.
constexpr const char* KeyFilter = "Enter\r\nCtrl+Q\r\nF5\r\nF2\r\nDelete";

void LifeOut(TUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

// The three values are the component class, the window that owns it, and the component's name, as
// "Client._Create" reads them.
Variant Triple(const char* a, const char* b, const char* c) {
    return Variant::Array({Variant(a), Variant(b), Variant(c)});
}

// ---- creation ----

void CreateSigningComponent(TUser& session) {
    // session.Options must be set before the window is created. This and the other creation
    // helpers dereference it without a check.
    const TUserOptions& options = *session.Options;
    LifeOut(session, "Client._Create", Triple("Te3_Sign", "FMFrmMain", "Sign"));
    // Each On... property names the event the client sends back when the component fires. Those
    // names are rows of the main window's event table.
    LifeOut(session, "Sign.OnCertificateList", Variant("FMFrmMain_Sign_OnCertificateList"));
    LifeOut(session, "Sign.OnSign", Variant("FMFrmMain_Sign_OnSign"));
    LifeOut(session, "Sign.OnCheckPin", Variant("FMFrmMain_Sign_OnCheckPin"));
    LifeOut(session, "Sign.SoftwareSecurity", Variant(options.SoftwareSecurity));
    // A key file name matters only with software security, so it is sent only then.
    if (options.SoftwareSecurity)
        LifeOut(session, "Sign.SoftwareKeyFileName", Variant(options.SoftwareKeyFileName));
    // The key usage is cast to a 32-bit integer, so the client receives a plain number.
    LifeOut(session, "Sign.CertType", Variant(static_cast<std::int32_t>(options.KeyUsageSign)));
}

/// The transmission component's events and the window's handlers for them.
constexpr std::pair<const char*, const char*> TransmissionEvents[] = {
    {"ZAZEProtocol.OnZAZEError", "FMFrmMain_ZAZEProtocol_OnError"},
    {"ZAZEProtocol.OnZAZEDebug", "FMFrmMain_ZAZEProtocol_OnDebug"},
    {"ZAZEProtocol.OnZAZEExit", "FMFrmMain_ZAZEProtocol_OnExit"},
    {"ZAZEProtocol.OnZAZEWaitRequest", "FMFrmMain_ZAZEProtocol_OnWaitRequest"},
    {"ZAZEProtocol.OnZAZEWaitCommand", "FMFrmMain_ZAZEProtocol_OnWaitCommand"},
    {"ZAZEProtocol.OnZAZEReceipt", "FMFrmMain_ZAZEProtocol_OnReceipt"},
};

/// Only a client that transmits itself needs the component; with "ServerSend" the server
/// sends.
void CreateTransmissionComponent(TUser& session) {
    const TUserOptions& options = *session.Options;
    LifeOut(session, "Client._Create", Triple("Te3_ZAZEProtocol", "FMFrmMain", "ZAZEProtocol"));
    LifeOut(session, "ZAZEProtocol.SoftwareSecurity", Variant(options.SoftwareSecurity));
    LifeOut(session, "ZAZEProtocol.SSL", Variant(options.SSL));
    if (options.SoftwareSecurity)
        LifeOut(session, "ZAZEProtocol.SoftwareKeyFileName", Variant(options.SoftwareKeyFileName));
    LifeOut(session, "ZAZEProtocol.BlockSize",
            Variant(static_cast<std::int32_t>(options.BlockSize)));
    // The six event properties are bound from the table, in table order.
    for (const auto& [property, event] : TransmissionEvents)
        LifeOut(session, property, Variant(event));
    // The language code is derived from the session's language, so the component requests
    // responses in that language.
    LifeOut(session, "ZAZEProtocol.AcceptLanguage", Variant(LanguageCodeById(session.Language)));
    LifeOut(session, "ZAZEProtocol.CertType",
            Variant(static_cast<std::int32_t>(options.KeyUsageSSL)));
    LifeOut(session, "ZAZEProtocol.SecurityPasswordLevel", Variant(1));
    LifeOut(session, "ZAZEProtocol.SecurityPinLevel", Variant(1));
    LifeOut(session, "ZAZEProtocol.RecursiveCount",
            Variant(static_cast<std::int32_t>(options.RecursiveCount)));
    LifeOut(session, "ZAZEProtocol.RecursiveTimeOut",
            Variant(static_cast<std::int32_t>(options.RecursiveTimeOut)));
    LifeOut(session, "ZAZEProtocol.GetStatusTimeOut",
            Variant(static_cast<std::int32_t>(options.GetStatusTimeOut)));
}

/// Controls and the image names they show.
constexpr std::pair<const char*, const char*> Pictures[] = {
    {"btnNewDraft.Glyph", "NewDraft"},       {"btnDelete.Glyph", "Delete"},
    {"btnBackward.Glyph", "Back"},           {"btnForward.Glyph", "Continue"},
    {"btnValidation.Glyph", "Validation"},   {"btnLegalInfo.Glyph", "3_search"},
    {"btnIntNotes.Glyph", "InternalNote"},   {"btnAddressBook.Glyph", "AddressBook"},
    {"btnPreferences.Glyph", "Preferences"}, {"btnHelp.Glyph", "Help"},
    {"btnSearch.Glyph", "search_small"},     {"imgLogo.Picture", "logo_PreviewArea"},
    {"imgGreenValid.Picture", "infoSmall"},  {"imgYellowValid.Picture", "warningSmall"},
    {"imgRedValid.Picture", "errorSmall"},   {"imgNotes.Picture", "disclosure_open"},
};

void FreeFormList(TUser& session) {
    if (!session.FormList)
        return;
    // The FileGrid alias is cleared when it points at this list, so it never outlives the list.
    // The data list is unregistered before the list itself is destroyed.
    if (session.FileGrid == session.FormList.get())
        session.FileGrid = nullptr;
    session.RemoveDGDataListServer(FormGridListName);
    session.FormList.reset();
}

void CreateFormList(TUser& session) {
    // A second creation without a destruction replaces the grid rather than leaving the old
    // one registered.
    FreeFormList(session);
    session.FormList = std::make_unique<TDBFormList>(session, 'A');
    // The grid is registered under FormGridListName; SetMenuStates later points
    // sgdFileList.DataList at the same name.
    session.AddDGDataListServer(FormGridListName, *session.FormList);
    session.FileGrid = session.FormList.get();
}

void AddStatusButtons(TUser& session) {
    const TLibConsts& c = *session.Constants;
    // The five captions are added in button order 0 to 4, the same order as StatusViewOfButton.
    for (const std::string* caption :
         {&c.ViewAll, &c.ViewDraft, &c.ViewReadyToSign, &c.ViewReadyToSend, &c.ViewSent})
        LifeOut(session, "nvbMain._AddButton", Variant(*caption + "<|>1"));
}

// ---- show ----

void ShowStatusLine(TUser& session) {
    LifeOut(session, "lblStatusLbl.Visible", Variant(false));
    LifeOut(session, "lblStatusItems.Visible", Variant(false));
    LifeOut(session, "pnlStatus1.Alignment", Variant(0));
    LifeOut(session, "pnlStatus2.Alignment", Variant(0));
    std::string caption;
    // Without user management, the caption stays empty and the panel shows no user. With it, the
    // text is two spaces followed by the dictionary text with the user name filled in.
    if (session.Options->UserManagement) {
        const std::string format =
            session.DictionaryWord("FM3Main.lblStatusLbl.Caption", "Logged in as %s");
        caption = "  " + FormatDictionaryText(format, {Variant(session.UserName)});
    }
    LifeOut(session, "pnlStatus1.Caption", Variant(caption));
}

/// A new folder selection lists that folder's forms.
void FolderChanged(TUser& session) {
    // Both the grid and the tree are needed. The grid takes the tree's selected folder and is
    // refreshed in full.
    if (!session.FormList || !session.FolderTree)
        return;
    session.FormList->FolderID = session.FolderTree->GetSelectedId();
    session.FormList->Refresh(true);
}

void CreateFolderTree(TUser& session) {
    // The old tree is destroyed before the new one is created under the same control name.
    session.FolderTree.reset();
    session.FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(session, "trvFolders");
    session.FolderTree->OnFolderChange = FolderChanged;
}

void SetMenuStates(TUser& session) {
    LifeOut(session, "sgdFileList.DataList", Variant(FormGridListName));
    // Changing the password is offered only with user management, and the administration menu only
    // with the admin right.
    LifeOut(session, "mniChangepassword.Enabled", Variant(session.Options->UserManagement));
    for (const char* item : {"mniFeeManage", "mniMnt"})
        LifeOut(session, std::string(item) + ".Visible", Variant(false));
    for (const char* item : {"btnLegalInfo", "mniCategories", "mniMinMax", "mniTutorial"})
        LifeOut(session, std::string(item) + ".Enabled", Variant(false));
    LifeOut(session, "mniOpenRecent.Visible", Variant(false));
    LifeOut(session, "mniAdministration.Enabled", Variant(session.HasAdminRight(false)));
    LifeOut(session, "FMFrmMain._OverrideMenuEdit", Variant("1"));
    LifeOut(session, "trvFolders._SetFocus", Variant(std::string()));
    LifeOut(session, "trvFolders.RightClickSelect", Variant(true));
    for (const char* item : {"mniSortA", "mniSortD"})
        LifeOut(session, std::string(item) + ".Visible", Variant(false));
}

bool OnDemoDatabase(TUser& session) {
    // An empty database path never counts as the demo database.
    const std::string path = session.DatabasePath();
    return !path.empty() && IsDemoDatabasePath(path);
}

void RegisterColumnWidthHandler(TUser& session) {
    LifeOut(session, "pnlStatus2._SizeGrip", Variant(true));
    // Any handler under ColumnWidthEvent is removed before the new one is set. The client sends
    // that event with sgdFileList._WidthData attached (the _EventFunction pair), and the handler
    // passes that text on to ChangeColumnWidths.
    session.RemoveUserHandler(ColumnWidthEvent);
    session.SetUserHandler(
        ColumnWidthEvent, [](TServerUser& user) { ChangeColumnWidths(static_cast<TUser&>(user)); });
    LifeOut(session, "sgdFileList.OnChangeColSize", Variant(ColumnWidthEvent));
    LifeOut(session, "Client._EventFunction",
            Variant::Array({Variant(ColumnWidthEvent), Variant("sgdFileList._WidthData")}));
}

void LoadGridSettings(TUser& session) {
    TUserOptions& options = *session.Options;
    // The titles come from the constants; then the user settings are loaded, and widths and sort
    // states are taken from them. OnCloseMainWindow writes the same four values back.
    session.FormColumns->SetTitles(session.Constants->FormColumnTitles);
    session.TemplateColumns->SetTitles(session.Constants->TemplateColumnTitles);
    options.LoadUserSettings();
    session.FormColumns->SetWidthText(options.GridWidthData);
    session.FormColumns->SortState = options.GridSortData;
    session.TemplateColumns->SetWidthText(options.TempWidthData);
    session.TemplateColumns->SortState = options.TempSortData;
}

/// The client checks server certificates against the CA certificates of "CADir"; it gets
/// them only when it transmits itself. An unset "CADir" lists nothing (an empty folder name
/// would list the working folder).
void SendCACertificates(TUser& session) {
    // When the server sends, the client needs no CA certificates, and not even the client folder
    // is sent.
    if (session.Options->ServerSend)
        return;
    TStringList files;
    const std::string folder = Trim(session.Options->CADir);
    if (!folder.empty() && IsDirectory(folder))
        ListFilesByMask("*.der", folder, files);
    // The client folder is the temp folder reported on show plus "\Certs". It is sent even when no
    // certificate file was found.
    const std::string clientFolder = session.ExecState.ClientTempDir + "\\Certs";
    LifeOut(session, "Client.CADir", Variant(clientFolder));
    if (files.Count() > 0)
        session.SendFilesToClient(clientFolder + "\\", files, false, "");
}

/// Each hidden part is switched off by its own menu event, as if the user had clicked it.
constexpr std::pair<const char*, const char*> PanelSwitches[] = {
    {"I", "FMFrmMain_mniSummary_OnClick"},
    {"L", "FMFrmMain_mniLocationIndicator_OnClick"},
    {"T", "FMFrmMain_mniToolbar_OnClick"},
    {"S", "FMFrmMain_mniStatusBar_OnClick"},
};

void StartCallbacks(TUser& session) {
    LifeOut(session, "FormSplash.Visible", Variant(false));
    LifeOut(session, "Client._ProcessMessages", Variant(std::string()));
    // Callbacks are queued in order: OnShow2 first, then one menu event for each part the options
    // mark as switched.
    LifeOut(session, "Client._Callback", Variant("FMFrmMain_OnShow2"));
    for (const auto& [letter, event] : PanelSwitches)
        if (session.Options->IsPanelSwitched(letter))
            LifeOut(session, "Client._Callback", Variant(event));
}

} // namespace

// Requires session.Options and session.Constants. Both are dereferenced here and in the helpers
// without a check.
void OnCreateMainWindow(TUser& session) {
    LifeOut(session, "FMFrmMain._KeyFilter", Variant(KeyFilter));
    LifeOut(session, "Client.FontSubstitution", Variant(session.Options->FontSubstitution));
    LifeOut(session, "Client.LangCharSet",
            Variant(static_cast<std::int32_t>(session.Options->CharSet)));
    LifeOut(session, "trvFolders.PopupMenu", Variant("pmiFolder"));
    LifeOut(session, "sgdFileList.PopupMenu", Variant("pmiApp"));
    LifeOut(session, "pnlApp.PopupMenu", Variant("pmiApp"));
    LifeOut(session, "lblIndicationLeft.Scale", Variant(true));
    LifeOut(session, "lblIndicationLeft.DeleteAlign", Variant(2));
    LifeOut(session, "FMFrmMain.ResizeDock", Variant(true));
    CreateSigningComponent(session);
    if (!session.Options->ServerSend)
        CreateTransmissionComponent(session);
    for (const auto& [property, image] : Pictures)
        LifeOut(session, property, Variant(image));
    CreateFormList(session);
    AddStatusButtons(session);
    // The folder caption starts at the all-applications name.
    session.FolderCaption = session.Constants->AllApplicationsName;
}

void OnShowMainWindow(TUser& session) {
    // This is read before SendCACertificates, which builds the client's certificate folder from
    // it.
    session.ExecState.ClientTempDir = session.GetInputStr("Client.TempDirForServer");
    ShowStatusLine(session);
    // View 0 lists all rows, which matches status button 0 and the ViewAll caption.
    session.StatusView = 0;
    session.StatusCaption = session.Constants->ViewAll;
    CreateFolderTree(session);
    SetMenuStates(session);
    // Both flags start cleared on each show.
    session.ExecState.LogOffRequested = false;
    session.ExecState.CloseConfirmed = false;
    // The start folder is selected after the tree and menus are set up.
    session.FolderTree->SelectNode(StartFolderId);
    LifeOut(session, "sgdFileList._ShowString",
            Variant::Array(
                {Variant(true), Variant(OnDemoDatabase(session) ? "DEMO" : ""), Variant(20)}));
    RegisterColumnWidthHandler(session);
    LoadGridSettings(session);
    SendCACertificates(session);
    StartCallbacks(session);
}

void OnShow2MainWindow(TUser& session) {
    // An empty command line means there is nothing to run. Clearing it afterwards makes a later
    // OnShow2 do nothing.
    if (session.CommandLine.empty())
        return;
    // Startup commands run only in XML mode and when not silent. A missing executor leaves them
    // unrun, but the command line is still cleared.
    if (session.XmlMode && !session.Silent) {
        if (IExecMain* executor = ServiceOrNotAvailable(session, session.Executor.get(), "Executor",
                                                        "RunStartupCommands"))
            executor->RunStartupCommands(session);
    }
    session.CommandLine.clear();
}

void OnCloseMainWindow(TUser& session) {
    TUserOptions& options = *session.Options;
    // The widths and sort states are written back into the options before they are saved, so the
    // next LoadGridSettings restores them.
    options.GridWidthData = session.FormColumns->GetWidthText();
    options.TempWidthData = session.TemplateColumns->GetWidthText();
    options.GridSortData = session.FormColumns->SortState;
    options.TempSortData = session.TemplateColumns->SortState;
    options.SaveUserSettings();
    // The validation and notes panes are hidden on close when they exist.
    if (TFormValidManager* validation = session.ValidManager())
        validation->SetVisible(false);
    if (session.NotesManager)
        session.NotesManager->SetVisible(false);
    // The tree is dropped on close and created again by the next show.
    session.FolderTree.reset();
}

void OnDestroyMainWindow(TUser& session) {
    FreeFormList(session);
}

void ChangeColumnWidths(TUser& session) {
    // The width text arrives with the ColumnWidthEvent. Without a grid it is ignored.
    if (session.FormList)
        session.FormList->SetWidthsFromClient(session.GetInputStr("sgdFileList._WidthData"));
}

} // namespace eqir
