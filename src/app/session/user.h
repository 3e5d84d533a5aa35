#pragma once
/// The file manager's session: settings, rights cache, the two column sets of the file grid,
/// the executor's state and the per-session holders of the higher libraries.

#include "app/services/exec_main.h"
#include "app/grid/grid_col.h"
#include "app/services/session_services.h"
#include "app/settings/user_options.h"
#include "app/session/lib_consts.h"
#include "app/session/made_on_use.h"
#include "app/session/user_rights.h"
#include "app/panes/validation_pane.h"
#include "app/session/vro_user.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace eqir {

class IFolderGrid;
class TDBEditFolderTree;
class TDBFolderTree;
class TDBFormList;
class TFormIntNotesManager;
class TFormValidManager;
class To3Application;

/// Columns of the application set the user may not hide.
inline constexpr int FixedApplicationColumns[] = {1, 3, 4, 5};
/// Columns of the template set the user may not hide.
inline constexpr int FixedTemplateColumns[] = {0};

/// True when a network interface other than loopback is up.
bool AnyNetworkInterfaceUp();

class TDGBuildList;
class TFormIntNotesManager;
class TLibConsts;

/// Results of `TUser::Login` and `TUser::CheckLogin`.
inline constexpr std::int32_t LoginOk = 0;
inline constexpr std::int32_t LoginUnknownUser = 1;
inline constexpr std::int32_t LoginWrongPassword = 2;
inline constexpr std::int32_t LoginDisabled = 3;
/// The account that every login is when user management is off, and that is never disabled.
inline constexpr std::int32_t AdministratorUID = 10001;
inline constexpr const char* AdministratorName = "Administrator";
/// How long a session refuses logins after a password from the client's command line failed:
/// scripted clients cannot try passwords quickly, and no worker waits meanwhile.
inline constexpr std::chrono::seconds CommandLineLoginPause{60};

class TUser : public TVROUser, public IValidPaneHolder {
public:
    /// Its four start-up handlers are shared by every session. The settings (loaded for the
    /// session's folder, which makes its "db" and "work" folders), the column sets, the texts,
    /// the export holder and the executor are made at the session's first event, or at a first
    /// use before it: a session that has only connected holds none of them.
    TUser(TSessionHost* host, std::shared_ptr<const TSessionServices> services);
    /// Keeps the session's folders when both Silent and XmlMode are set; otherwise removes the
    /// settings' database and work folders and the session folder when that is then empty.
    ~TUser() override;

    /// Base check (inside TempDir), else inside the "CADir" folder: canonical, by components,
    /// case-sensitive; an empty "CADir" allows nothing.
    bool CanAccessPath(const std::string& path) override;
    /// Makes the parts not made yet, before the first event reads any of them.
    void PrepareParts() override;
    /// The same for events dispatched without the transport (internal events, tests).
    void DispatchEvent(const std::string& name) override;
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

    // ---- pane and summary services of the main window (user_panes.cpp) ----
    /// Loads the file grid's current form for the side panes: its one stored application
    /// file (kind 1003), else the "_bo.xml" entry of its stored package.
    void LoadPaneApplication();
    /// Loads the "internal.xml" entry of the form's stored package; its invention title
    /// becomes the grid's Title.
    void LoadSummaryApplication();
    /// Binds both panes to the current form (reloaded unless `reload` says it is loaded).
    void RefreshPanes(bool reload);
    /// Fills the summary's notes and title; false when there is nothing to show.
    bool ShowSelectionInfo();
    /// 0 hidden, 1 docked, 2 floating.
    std::int32_t GetValidationPaneState();
    std::int32_t GetNotesPaneState();
    /// -1 toggles, 0 hides, 1 docks, 2 floats the pane.
    void SetValidationPaneMode(std::int32_t mode);
    void SetNotesPaneMode(std::int32_t mode);

    /// The subsystem-5 half of the executor's message handler.
    void HandleEngineMessage(const std::string& code, const std::string& text);

    // ---- client start-up, login and privileges ----
    /// The client start-up passed: the client's names, the command line (Silent, XmlMode) and
    /// the request for the client's ini section, which comes back as "OnClientInit_1". The
    /// dispatcher opens only with the user's login (Login).
    void LoggedIn() override;
    /// The client ini copy, the screens and the splash; asks for "OnClientInit_2".
    void OnClientInit_1();
    /// The database, the holders, the client set-up commands and the login decision.
    void OnClientInit_2();
    /// The login screen closed: the main window follows a successful login.
    void ShowMainForm();
    /// The main window closed: after a log-off the screens are made again and the login
    /// screen shows.
    void ShowAccesForm();
    /// LoginOk, LoginUnknownUser, LoginWrongPassword or LoginDisabled; a login is journalled
    /// and opens the dispatcher to every event. While logins are refused, LoginUnknownUser
    /// without asking the database.
    std::int32_t Login(const std::string& name, const std::string& password);
    /// The database check behind Login, with the lock-out after failed passwords.
    std::int32_t CheckLogin(const std::string& name, const std::string& password);
    /// The password check of one login against the "eusers" row.
    std::int32_t CheckStoredLogin(const std::string& name, const std::string& password);
    /// Whether the user holds the privilege; with `ask` a denial shows the no-rights box.
    bool CheckRight(std::int32_t code, bool ask);
    bool HoldsStepRight(std::int32_t right, bool ask) override { return CheckRight(right, ask); }
    /// The services the program wired; null when the session was made without any.
    const TSessionServices* Services() const { return services_.get(); }
    /// Whether the user holds any user-administration privilege.
    bool HasAdminRight(bool ask);
    void ShowNoRightsMessage();
    /// The screens of one main-window cycle and their controllers.
    void CreateScreens();
    /// Frees them again; writes the logout journal row after a login through the login screen.
    void FreeScreens();
    /// True while logins are refused after a failed command-line password.
    bool LoginsRefused() const;
    TFormValidManager* ValidManager() override { return validManager_.get(); }

    std::string LastFailedName;
    TUserRights Rights;
    std::unique_ptr<IAdmin> Admin;
    std::int32_t DialogMode = 0;
    std::int32_t RightsUserID = -1;
    std::unique_ptr<IUpdateImport> UpdateImport;
    /// The reference-data screens' state from the client start-up to the logout.
    std::unique_ptr<IReferenceState> ReferenceState;
    TMadeOnUse<TUserOptions, TUser> Options{*this, &MakeOptions};
    TMadeOnUse<TUserOptions, TUser> EditOptions{*this, &MakeEditOptions};
    bool ImportFromPending = false;
    TExecMainState ExecState;
    TMadeOnUse<IExecMain, TUser> Executor{*this, &MakeExecutor};
    TMadeOnUse<TGridCol, TUser> FormColumns{*this, &MakeFormColumns};
    TMadeOnUse<TGridCol, TUser> TemplateColumns{*this, &MakeTemplateColumns};
    std::unique_ptr<TMntConstants> MntConstants;
    /// The fees screen's fee-sheet list while that screen is open.
    std::unique_ptr<IFeeFormList> FeeList;
    TMadeOnUse<TExportConstants, TUser> ExportConstants{*this, &MakeExportConstants};
    std::string Password;
    std::string ClientAddress;
    bool Silent = false;
    bool XmlMode = false;
    bool PasswordOnCommandLine = false;
    std::int32_t FailedCount = 0;
    /// The selected application as the side panes show it. Declared before the panes, so
    /// that they go first.
    std::unique_ptr<To3Application> PaneApplication;
    /// The main window's file grid.
    std::unique_ptr<TDBFormList> FormList;
    /// Caption of the selected status button.
    std::string StatusCaption;
    /// Set by a code-3 message: the file grid reloads in full at its next refresh.
    bool GridFullRefresh = false;

    // ---- the main window's folder tree and file grid ----
    /// The folder tree "trvFolders" while the main window is open.
    std::unique_ptr<TDBEditFolderTree> FolderTree;
    /// The folder tree of the open dialog that picks a target folder (new, folder picker,
    /// save as template); made and freed by that dialog.
    std::unique_ptr<TDBFolderTree> DialogFolderTree;
    /// The file grid while the main window is open (not owned: its owner sets and clears it).
    IFolderGrid* FileGrid = nullptr;
    /// The selected status view: 0 all, 3 drafts, 4 ready to sign, 5 ready to send, 6 sent.
    std::int32_t StatusView = 0;
    /// Caption of the selected folder.
    std::string FolderCaption;
    /// The client's command-line text (it may hold a password: never logged).
    std::string CommandLine;
    TMadeOnUse<TLibConsts, TUser> Constants{*this, &MakeConstants};
    std::unique_ptr<TFormIntNotesManager> NotesManager;
    /// The about box's build grid ("BuildAboutList") of the current main-window cycle.
    std::unique_ptr<TDGBuildList> BuildList;
    /// The user logged in through the login screen since the screens were last freed.
    bool LoginScreenUsed = false;
    /// Set when the client start-up has run to its end.
    bool StartupComplete = false;

    // The transmission component's last error and message, kept between its events.
    std::int32_t LastZAZEError = 0;
    std::string LastZAZEMessage;

protected:
    /// The four start-up handlers beside the base's.
    const THandlerRegistry& SharedHandlers() const override;
    /// Before a login: "Client.OnClientInit" (never "Client.OnPMSCommand", which logs nobody
    /// in here) and, once the client start-up passed, its two follow-ups, the login screen's
    /// events, the harmless fixed events and, once each, the set-up events of the screens the
    /// current cycle made.
    bool PassesBeforeLogin(const std::string& name) override;

private:
    static std::unique_ptr<TUserOptions> MakeOptions(TUser& user);
    static std::unique_ptr<TUserOptions> MakeEditOptions(TUser& user);
    static std::unique_ptr<IExecMain> MakeExecutor(TUser& user);
    static std::unique_ptr<TGridCol> MakeFormColumns(TUser& user);
    static std::unique_ptr<TGridCol> MakeTemplateColumns(TUser& user);
    static std::unique_ptr<TLibConsts> MakeConstants(TUser& user);
    static std::unique_ptr<TExportConstants> MakeExportConstants(TUser& user);
    bool KeepsFolders() const { return Silent && XmlMode; }
    void RemoveSessionFolders();
    IClock& SessionClock() const;
    void RefuseLogins();
    void ReplaceLegacyPassword(std::int32_t uid, const std::string& password);
    void DecideLogin(const std::string& mode);
    /// Notes the set-up events that the OUTPUT items from `first` on ask of the GUI engine.
    void ExpectSetUpEvents(int first);

    std::unique_ptr<TFormValidManager> validManager_;
    std::optional<IClock::MonotonicTime> loginsRefusedUntil_;

    std::shared_ptr<const TSessionServices> services_;
    /// The client start-up passed its address and version checks.
    bool clientStarted_ = false;
    /// The events a GUI engine sends at once for the screens of the current cycle, before any
    /// login: each created form's "<form>_OnCreate" and "DLS_<list>_OnInitGrid" of each list
    /// bound to one of their grids. They read no user's data; each passes once.
    std::set<std::string, std::less<>> setUpEvents_;
    /// Set once every part has been made: later events, and their dispatch after the
    /// transport's entry, pass with one check.
    std::atomic<bool> partsMade_{false};
};

} // namespace eqir
