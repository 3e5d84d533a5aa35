#pragma once
/// The file manager's session: settings, rights cache, the two column sets of the file grid,
/// the executor's state and the per-session holders of the higher libraries.

#include "app/exec_main.h"
#include "app/grid_col.h"
#include "app/session_services.h"
#include "app/user_options.h"
#include "app/user_rights.h"
#include "app/vro_user.h"

#include <functional>
#include <memory>
#include <string>

namespace eqir {

class IFolderGrid;
class TDBEditFolderTree;

/// Columns of the application set the user may not hide.
inline constexpr int FixedApplicationColumns[] = {1, 3, 4, 5};
/// Columns of the template set the user may not hide.
inline constexpr int FixedTemplateColumns[] = {0};

/// True when a network interface other than loopback is up.
bool AnyNetworkInterfaceUp();

class TUser : public TVROUser {
public:
    /// Registers the four start-up handlers, makes the settings (loaded for the session's
    /// folder), the column sets, the executor and the export holder.
    TUser(TSessionHost* host, std::shared_ptr<const TSessionServices> services);
    /// Keeps the session's folders when both Silent and XmlMode are set; otherwise removes the
    /// settings' database and work folders and the session folder when that is then empty.
    ~TUser() override;

    /// Base check (inside TempDir), else inside the "CADir" folder: canonical, by components,
    /// case-sensitive; an empty "CADir" allows nothing.
    bool CanAccessPath(const std::string& path) override;
    /// The base removal, except when both Silent and XmlMode are set.
    void RemoveTempDir() override;
    /// "FormSplash._Free", the base logout, then the holders of the client start-up go.
    void LoggedOut() override;
    /// Hands the message to the executor's message handler.
    void ReceiveMessage(const std::string& engineName, const std::string& uid, std::int32_t localID,
                        const std::string& messageID, const std::string& text,
                        const std::string& type) override;
    /// name + ".tfm" in config/tfm when it exists (a single file-name component), else empty.
    std::string GetFormFileName(const std::string& name) override;
    /// name + ".png" in config/images when it exists, else empty.
    std::string GetImageFileName(const std::string& name) override;

    /// Hands a code and a text to every session of the application: this one at once, the
    /// others through their message queues, each under its own lock.
    void BroadcastEvent(std::int32_t code, const std::string& text);
    /// Opens the web help of the current language when its entry names "Webhelp".
    void ShowHelp();
    /// Opens the about box modally.
    void ShowAbout();
    /// Whether the machine is on a network (tests replace the check).
    bool IsInternetConnected() const;
    std::function<bool()> InternetCheck = AnyNetworkInterfaceUp;

    /// The subsystem-5 half of the executor's message handler.
    void HandleEngineMessage(const std::string& code, const std::string& text);

    std::string LastFailedName;
    TUserRights Rights;
    std::unique_ptr<IAdmin> Admin;
    std::int32_t DialogMode = 0;
    std::int32_t RightsUserID = -1;
    std::unique_ptr<IUpdateImport> UpdateImport;
    std::unique_ptr<TUserOptions> Options;
    std::unique_ptr<TUserOptions> EditOptions;
    bool ImportFromPending = false;
    TExecMainState ExecState;
    std::unique_ptr<IExecMain> Executor;
    std::unique_ptr<TGridCol> FormColumns;
    std::unique_ptr<TGridCol> TemplateColumns;
    std::unique_ptr<TMntConstants> MntConstants;
    std::unique_ptr<TExportConstants> ExportConstants;
    std::string Password;
    std::string ClientAddress;
    bool Silent = false;
    bool XmlMode = false;
    bool PasswordOnCommandLine = false;
    std::int32_t FailedCount = 0;
    /// Set by a code-3 message: the file grid reloads in full at its next refresh.
    bool GridFullRefresh = false;

    // ---- the main window's folder tree and file grid ----
    /// The folder tree "trvFolders" while the main window is open.
    std::unique_ptr<TDBEditFolderTree> FolderTree;
    /// The file grid while the main window is open (not owned: its owner sets and clears it).
    IFolderGrid* FileGrid = nullptr;
    /// The selected status view: 0 all, 3 drafts, 4 ready to sign, 5 ready to send, 6 sent.
    std::int32_t StatusView = 0;
    /// Caption of the selected folder.
    std::string FolderCaption;

    // The transmission component's last error and message, kept between its events.
    std::int32_t LastZAZEError = 0;
    std::string LastZAZEMessage;

private:
    bool KeepsFolders() const { return Silent && XmlMode; }
    void RemoveSessionFolders();

    std::shared_ptr<const TSessionServices> services_;
};

} // namespace eqir
