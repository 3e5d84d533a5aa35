#include "app/session/user.h"

#include "app/main_window/about_form.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/session/lib_consts.h"
#include "app/panes/notes_pane.h"
#include "app/panes/validation_pane.h"
#include "app/services/filing_ledger_service.h"
#include "formobjects/application.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/server_application.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>

namespace eqir {

namespace fs = std::filesystem;

bool AnyNetworkInterfaceUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool up = false;
    for (const ifaddrs* entry = list; entry && !up; entry = entry->ifa_next)
        up = (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK);
    freeifaddrs(list);
    return up;
}

namespace {

std::string UserErrorOccured(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

} // namespace

TUser::TUser(TSessionHost* host, std::shared_ptr<const TSessionServices> services)
    : TVROUser(host),
      services_(services ? std::move(services) : std::make_shared<const TSessionServices>()) {
    if (!services_->CreateExecMain)
        Executor.reset();
    if (services_->FilingLedger)
        BeforeDatabaseCloses = [ledger = services_->FilingLedger](TLocalDataSet& db) {
            ledger->EndSession(db);
        };
}

std::unique_ptr<TUserOptions> TUser::MakeOptions(TUser& user) {
    auto options = std::make_unique<TUserOptions>(&user);
    options->SessionFolder = ExcludeTrailingPathDelimiter(user.TempDir);
    options->Load();
    return options;
}

std::unique_ptr<TUserOptions> TUser::MakeEditOptions(TUser& user) {
    return std::make_unique<TUserOptions>(&user);
}

std::unique_ptr<IExecMain> TUser::MakeExecutor(TUser& user) {
    return user.services_->CreateExecMain ? user.services_->CreateExecMain(user, user.ExecState)
                                          : nullptr;
}

std::unique_ptr<TGridCol> TUser::MakeFormColumns(TUser& user) {
    auto columns = std::make_unique<TGridCol>(&user);
    for (int column : FixedApplicationColumns)
        columns->SetFixed(column);
    return columns;
}

std::unique_ptr<TGridCol> TUser::MakeTemplateColumns(TUser& user) {
    auto columns = std::make_unique<TGridCol>(&user);
    for (int column : FixedTemplateColumns)
        columns->SetFixed(column);
    return columns;
}

std::unique_ptr<TLibConsts> TUser::MakeConstants(TUser&) {
    return std::make_unique<TLibConsts>();
}

std::unique_ptr<TExportConstants> TUser::MakeExportConstants(TUser&) {
    return std::make_unique<TExportConstants>();
}

const THandlerRegistry& TUser::SharedHandlers() const {
    static const THandlerRegistry handlers = [base = TVROUser::SharedHandlers()] {
        THandlerRegistry shared = base;
        shared.Replace("ShowMainForm",
                       [](TServerUser& u) { static_cast<TUser&>(u).ShowMainForm(); });
        shared.Replace("ShowAccesForm",
                       [](TServerUser& u) { static_cast<TUser&>(u).ShowAccesForm(); });
        shared.Replace("OnClientInit_1",
                       [](TServerUser& u) { static_cast<TUser&>(u).OnClientInit_1(); });
        shared.Replace("OnClientInit_2",
                       [](TServerUser& u) { static_cast<TUser&>(u).OnClientInit_2(); });
        return shared;
    }();
    return handlers;
}

namespace {

/// What a session without a user may run once the client start-up passed: the start-up's
/// follow-ups, the login screen and the fixed events that touch no data. Anything else (a
/// list, a table, a screen of the file manager) waits for the login.
constexpr std::string_view LoginFlowEvents[] = {
    "OnClientInit_1",
    "OnClientInit_2",
    "FMFrmAccess_OnShow",
    "FMFrmAccess_OnKeyDown",
    "FMFrmAccess_btnOK_OnClick",
    "FMFrmAccess_rbnDemo_OnChange",
    "Client.OnClientDone",
    "Client.OnDictionaryWord",
    "Client.OnHelp",
    "Client.OnClientIdle",
};

} // namespace

bool TUser::PassesBeforeLogin(const std::string& name) {
    // The gateway's opening of a form-editing application: here it would be a login without
    // a user, from any process on a trusted machine.
    if (SameText(name, "Client.OnPMSCommand")) {
        Log(1, "Client.OnPMSCommand refused from peer \"" + PeerAddress() + "\": no user's login",
            {});
        return false;
    }
    if (TVROUser::PassesBeforeLogin(name))
        return true;
    if (!clientStarted_)
        return false;
    for (std::string_view allowed : LoginFlowEvents)
        if (SameText(name, allowed))
            return true;
    // Once: a second OnCreate would make the form's lists again without a user.
    return setUpEvents_.erase(name) != 0;
}

void TUser::ExpectSetUpEvents(int first) {
    for (int i = first; i < Output.Count(); ++i) {
        const std::string& name = Output.Names(i);
        const Variant& value = Output.Objects(i).Value;
        if (SameText(name, "Client._CreateFormModal") && value.IsArray() &&
            value.AsArray().size() == 2) {
            setUpEvents_.insert(value.AsArray()[1].AsString() + "_OnCreate");
        } else if (EndsText(".DataList", name) && value.Kind() == VarKind::String &&
                   !value.AsString().empty() && FindDataList(value.AsString())) {
            setUpEvents_.insert("DLS_" + value.AsString() + "_OnInitGrid");
        }
    }
}

void TUser::PrepareParts() {
    if (partsMade_.load(std::memory_order_acquire))
        return;
    // In the order the session used to make them.
    Constants.get();
    Options.get();
    EditOptions.get();
    FormColumns.get();
    TemplateColumns.get();
    Executor.get();
    ExportConstants.get();
    partsMade_.store(true, std::memory_order_release);
}

void TUser::DispatchEvent(const std::string& name) {
    if (!SameText(name, "Client.OnDestroy"))
        PrepareParts();
    TVROUser::DispatchEvent(name);
}

TUser::~TUser() {
    FolderTree.reset();
    // The pane controllers withdraw their grids from this session while it is whole.
    validManager_.reset();
    NotesManager.reset();
    BuildList.reset();
    UpdateImport.reset();
    // Its lists and transactions use the database, which the base closes later.
    FeeList.reset();
    ReferenceState.reset();
    // A receipt whose only copy on the disk lies in the session's folders goes beside its mark
    // before they go; one that cannot stays held, and its folder with it.
    if (services_->FilingLedger && !TempDir.empty())
        services_->FilingLedger->KeepReceiptsHeldIn(ExcludeTrailingPathDelimiter(TempDir));
    if (KeepsFolders())
        TempDir.clear(); // the base would remove it
    else
        RemoveSessionFolders();
    Executor.reset();
    FormColumns.reset();
    TemplateColumns.reset();
    Options.reset();
    EditOptions.reset();
    Admin.reset();
    Constants.reset();
}

void TUser::RemoveSessionFolders() {
    try {
        // Settings never made made no folders either.
        const TUserOptions* options = Options.IfMade();
        if (!options)
            return;
        // Links are removed, never followed; a folder held by a receipt stays.
        for (const std::string& folder : {options->DatabaseFolder, options->WorkFolder})
            if (!folder.empty() && fs::is_directory(fs::symlink_status(fs::path(folder))))
                DeleteFolderTree(folder, true);
            else if (!folder.empty())
                fs::remove(fs::path(folder));
        // The session folder (TempDir) goes once, with whatever else it holds, when the base
        // removes TempDir; a folder of its own elsewhere goes here when it is left empty.
        if (!options->WorkFolder.empty()) {
            const fs::path session = fs::path(options->WorkFolder).parent_path();
            std::error_code ec;
            const bool isTempDir =
                !TempDir.empty() &&
                session.lexically_normal() ==
                    fs::path(ExcludeTrailingPathDelimiter(TempDir)).lexically_normal();
            if (!isTempDir && fs::is_directory(fs::symlink_status(session)) &&
                fs::is_empty(session, ec))
                fs::remove(session);
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, UserErrorOccured("TUser.Destroy", e.what()));
    }
}

bool TUser::CanAccessPath(const std::string& path) {
    if (TServerUser::CanAccessPath(path))
        return true;
    const std::string caDir = Options ? StringReplace(Options->CADir, "\\", "/") : std::string();
    if (Trim(caDir).empty() || path.empty())
        return false;
    return IsPathInside(caDir, StringReplace(path, "\\", "/"));
}

void TUser::RemoveTempDir() {
    if (!KeepsFolders())
        TServerUser::RemoveTempDir();
}

void TUser::LoggedOut() {
    AddOutput("FormSplash._Free", Variant(""));
    FreeScreens();
    FeeList.reset();
    ReferenceState.reset();
    TVROUser::LoggedOut();
    MntConstants.reset();
    ExportConstants.reset();
}

void TUser::ReceiveMessage(const std::string&, const std::string&, std::int32_t,
                           const std::string& messageID, const std::string& text,
                           const std::string&) {
    HandleEngineMessage(messageID, text);
}

void TUser::HandleEngineMessage(const std::string& code, const std::string& text) {
    AddOutput("FMFrmMain.Cursor", Variant(0));
    AddOutput("Client._HideInfoMessage", Variant(""));
    // Any message ends the wait for a form-editing application: a paused run may go on.
    ExecState.EngineWait = false;
    const int number = TryStrToInt(Trim(code)).value_or(-1) % 100;
    switch (number) {
    case 3:
        GridFullRefresh = true;
        break;
    case 20:
    case 21:
        if (Executor)
            Executor->HandleSigningMessage(*this, number, text);
        break;
    case 30:
        AddOutput("Client._Callback", Variant("FMFrmAddrBook_ddgAddr_Update"));
        break;
    case FolderTreeChangeCode:
        UpdateFolderTree(*this, text);
        break;
    default:
        break;
    }
    if (FileGrid)
        AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
}

std::string TUser::GetFormFileName(const std::string& name) {
    return ConfigFileIn(GetConfigDir(), "tfm", name, ".tfm");
}

std::string TUser::GetImageFileName(const std::string& name) {
    return ConfigFileIn(GetConfigDir(), "images", name, ".png");
}

void TUser::BroadcastEvent(std::int32_t code, const std::string& text) {
    TSessionMessage message;
    message.UID = std::to_string(TVROUser::UserID);
    message.LocalID = LocalID;
    message.MessageID = std::to_string(code);
    message.Text = text;
    message.Type = "3";
    if (auto* app = dynamic_cast<TServerApplication*>(Host()))
        app->UsersOnMessage(*this, message);
    else
        ReceiveMessage(message.EngineName, message.UID, message.LocalID, message.MessageID,
                       message.Text, message.Type);
}

void TUser::ShowHelp() {
    if (!Options)
        return;
    const std::string& entry = Options->HelpFile;
    const std::size_t at = LowerCase(entry).find("webhelp");
    if (at == std::string::npos)
        return;
    AddOutput("Client._StartURL", Variant("http://" + Options->IPAddress + ":" + Options->WebPort +
                                          "/" + entry.substr(at)));
}

void TUser::ShowAbout() {
    AddOutput("Client._CreateFormModal",
              Variant::Array({Variant("FrmAbout"), Variant("FormAbout")}));
    AddOutput("FormAbout._ShowModal", Variant(""));
    AddOutput("FormAbout._Free", Variant(""));
}

bool TUser::IsInternetConnected() const {
    return InternetCheck && InternetCheck();
}

} // namespace eqir
