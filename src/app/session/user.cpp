#include "app/session/user.h"

#include "app/main_window/about_form.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/session/lib_consts.h"
#include "app/panes/notes_pane.h"
#include "app/panes/validation_pane.h"
#include "formobjects/application.h"
#include "foundation/config.h"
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

std::string ErrorOccured(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

} // namespace

TUser::TUser(TSessionHost* host, std::shared_ptr<const TSessionServices> services)
    : TVROUser(host),
      services_(services ? std::move(services) : std::make_shared<const TSessionServices>()) {
    SetUserHandler("ShowMainForm", [](TServerUser& u) { static_cast<TUser&>(u).ShowMainForm(); });
    SetUserHandler("ShowAccesForm",
                   [](TServerUser& u) { static_cast<TUser&>(u).ShowAccesForm(); });
    SetUserHandler("OnClientInit_1",
                   [](TServerUser& u) { static_cast<TUser&>(u).OnClientInit_1(); });
    SetUserHandler("OnClientInit_2",
                   [](TServerUser& u) { static_cast<TUser&>(u).OnClientInit_2(); });
    Constants = std::make_unique<TLibConsts>();
    Options = std::make_unique<TUserOptions>(this);
    EditOptions = std::make_unique<TUserOptions>(this);
    FormColumns = std::make_unique<TGridCol>(this);
    TemplateColumns = std::make_unique<TGridCol>(this);
    for (int column : FixedApplicationColumns)
        FormColumns->SetFixed(column);
    for (int column : FixedTemplateColumns)
        TemplateColumns->SetFixed(column);
    Options->SessionFolder = ExcludeTrailingPathDelimiter(TempDir);
    Options->Load();
    if (services_->CreateExecMain)
        Executor = services_->CreateExecMain(*this, ExecState);
    ExportConstants = std::make_unique<TExportConstants>();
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
        if (!Options)
            return;
        for (const std::string& folder : {Options->DatabaseFolder, Options->WorkFolder})
            if (!folder.empty())
                fs::remove_all(fs::path(folder)); // links are removed, never followed
        // The session folder (TempDir) goes once, with whatever else it holds, when the base
        // removes TempDir; a folder of its own elsewhere goes here when it is left empty.
        if (!Options->WorkFolder.empty()) {
            const fs::path session = fs::path(Options->WorkFolder).parent_path();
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
        DefaultLogger().Log(1, ErrorOccured("TUser.Destroy", e.what()));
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
