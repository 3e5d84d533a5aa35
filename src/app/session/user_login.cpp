// The session's side of the client start-up, the login with its lock-out, the privilege
// checks and the cycle of login screen and main window.

#include "app/main_window/about_form.h"
#include "app/session/internal_event.h"
#include "app/session/lib_consts.h"
#include "app/panes/notes_pane.h"
#include "app/session/passwords.h"
#include "app/session/privileges.h"
#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "app/session/user_rights.h"
#include "data/database_setup.h"
#include "data/local_query.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

/// Every mode word that counts as given occurs inside this text ("demo", "prod", ...).
constexpr std::string_view KnownModes = "DEMOPRODUCTION";

// Derives the ini path from the program path in the first argument. For "C:\app\client.exe" with
// no client directory, the name becomes "client.ini" in the program's folder; with a client
// directory it is joined to that directory. With no arguments the result is empty, and that empty
// name is what LoggedIn stores.
std::string ClientIniFileName(const std::vector<std::string>& arguments,
                              const std::string& clientDirectory) {
    if (arguments.empty())
        return {};
    std::string name = ClientExtractFileName(arguments.front());
    // Only the last dot of the file name is cut, and dots in folder names are never seen because
    // the folder was already split off: "a.b.exe" gives "a.b.ini", and "client" gives
    // "client.ini".
    const std::size_t dot = name.rfind('.');
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + ".ini";
    if (!clientDirectory.empty())
        return ClientJoinPath(clientDirectory, name);
    return ClientExtractFilePath(arguments.front()) + name;
}

// Any id outside these three cases, including an unset one, gets the "splash_pt" picture.
const char* SplashPicture(int languageId) {
    switch (languageId) {
    case 2:
        return "splash_en";
    case 3:
        return "splash_de";
    case 5:
        return "splash_fr";
    default:
        return "splash_pt";
    }
}

Variant Pair(const char* first, const char* second) {
    return Variant::Array({Variant(first), Variant(second)});
}

} // namespace

// Uses the host's clock when there is a host and the system clock otherwise, so the lock-out and
// the update date read one clock.
IClock& TUser::SessionClock() const {
    return Host() ? Host()->Clock() : SystemClock();
}

// False when no refusal was ever set. Once the deadline passes it stays false until RefuseLogins
// runs again. The time is monotonic, so changing the wall clock neither shortens nor extends the
// pause.
bool TUser::LoginsRefused() const {
    return loginsRefusedUntil_ && SessionClock().MonotonicNow() < *loginsRefusedUntil_;
}

// A second call restarts the pause from now; pauses do not add up.
void TUser::RefuseLogins() {
    loginsRefusedUntil_ = SessionClock().MonotonicNow() + CommandLineLoginPause;
}

// ---------------------------------------------------------------- client start-up

void TUser::LoggedIn() {
    NoteClientStart();
    clientStarted_ = true;
    // The command line is parsed into ExecState before the -silent and -xml flags are read from
    // it, so both flags describe this client.
    CommandLine = GetInputStr("CommandLine");
    ExecState.SetCommandLine(CommandLine);
    Silent = ExecState.HasArgument("-silent");
    XmlMode = ExecState.HasArgument("-xml");
    Options->ClientIniName =
        ClientIniFileName(ExecState.Arguments, GetInputStr("ClientDirectory"));
    // The last element names the handler the client calls back, OnClientInit_1, which receives the
    // ini text as ModalResult.
    AddOutput("Client._GetIniFile",
              Variant::Array({Variant(Options->ClientIniName), Variant("Common"), Variant(""),
                              Variant(""), Variant("OnClientInit_1")}));
}

void TUser::OnClientInit_1() {
    // The ini text is stored before CreateScreens runs Options->Load().
    Options->ClientIni.SetText(GetInputStr("ModalResult"));
    CreateScreens();
    AddOutput("Client._CreateFormModal", Pair("FrmSplash", "FormSplash"));
    AddOutput("FormSplash.imgSplashHeader.Picture", Variant(SplashPicture(Language)));
    AddOutput("FormSplash.imgDE.Visible", Variant(false));
    AddOutput("FormSplash.imgFr.Visible", Variant(false));
    AddOutput("FormSplash.imgSplashHeader.Visible", Variant(true));
    // In silent mode the splash form is still created and set up but never shown.
    if (!Silent)
        AddOutput("FormSplash._Show", Variant(""));
    // Start-up continues in OnClientInit_2 only after the client answers this callback.
    AddOutput("Client._Callback", Variant("OnClientInit_2"));
}

void TUser::OnClientInit_2() {
    ClientAddress = IPAddress;
    // Resets the key of the rights cache, so the first rights check of the session loads the
    // rights afresh.
    RightsUserID = -1;

    const TDatabaseSettings settings = ReadDatabaseSettings();
    // A failed open is only logged; the connection check below decides whether start-up goes on.
    try {
        OpenDatabase(settings.ProductionPath, settings.Login);
    } catch (const std::exception& e) {
        Log(1, "TUser.OnClientInit_2 : " + std::string(e.what()), {});
    }
    // Without a connection, start-up ends at OnClientDone, and StartupComplete is not set.
    if (!Database || !Database->Connected()) {
        CloseDatabase();
        ShowMessage("TUser.OnClientInit_2.InitDataBase", "Warning",
                    TranslateTitle | eqir::TranslateText, "", "&Ok", "0",
                    "QIR server can't establish database connection!");
        AddOutput("Client._Callback", Variant("OnClientDone"));
        return;
    }

    UserName = ExecState.ArgumentValue("username");
    Password = ExecState.ArgumentValue("password");
    const std::string mode = ExecState.ArgumentValue("mode");
    // The mode is compared case-insensitively. Demo moves the connection to the demo alias before
    // anything reads from it.
    if (SameText(mode, "demo"))
        SelectDatabase(*Database, true, *Options);

    MntConstants = std::make_unique<TMntConstants>();
    if (services_->Exchange) {
        ReferenceState = services_->Exchange->CreateSessionState(*this);
        UpdateImport = services_->Exchange->CreateUpdateImport(*this);
    }

    // Matches "PASSWORD" anywhere in the upper-cased command line, so "-password=x" counts. When
    // this holds, a failed login also pauses further logins.
    PasswordOnCommandLine = UpperCase(CommandLine).find("PASSWORD") != std::string::npos;

    // The user's own values are read when the main window opens, so until then the user's
    // TLS method name is empty.
    AddOutput("Client._InitOpenSSL",
              Variant(Options->DefaultProxy ? Options->SSLVersion : Options->UserSSLVersion));
    if (!Options->SoftwareSecurity)
        AddOutput("Client._InitPKCS11", Variant(Options->PKCS11LibraryName));
    Options->SetClientValue("RetryConnect", std::to_string(Options->RetryConnect));
    AddOutput("Client.FontSubstitution", Variant(Options->FontSubstitution));
    AddOutput("Client.LangCharSet", Variant(static_cast<std::int32_t>(Options->CharSet)));
    // Login reads UserManagement, so it must be set here, before DecideLogin.
    Options->UserManagement = Database->IsUserManagerEnabled();
    Options->FolderManager = Database->IsFolderManagerEnabled();
    AddOutput("Client._EventFunction", Pair("FMFrmMain_OnShow", "Client.TempDirForServer"));

    // StartupComplete is set after this, even when the login failed or was never tried.
    DecideLogin(mode);

    ExecState.LogOffRequested = false;
    StartupComplete = true;
}

void TUser::DecideLogin(const std::string& mode) {
    // The upper-cased mode must occur inside KnownModes: "demo" and "prod" do, "test" does not.
    const bool modeGiven =
        !mode.empty() && KnownModes.find(UpperCase(mode)) != std::string_view::npos;
    // In silent mode no screen is shown. A failed login only pauses further logins when the
    // password came on the command line.
    if (Silent) {
        if (!modeGiven)
            return;
        if (Login(UserName, Password) == LoginOk) {
            if (Executor)
                Executor->RunStartupCommands(*this);
        } else if (PasswordOnCommandLine) {
            RefuseLogins();
        }
        return;
    }
    // With no usable mode, the login screen opens, and its close calls back ShowMainForm.
    if (!modeGiven) {
        AddOutput("FMFrmAccess._ShowModal", Variant("ShowMainForm"));
        return;
    }
    // A failed command-line login falls back to the login screen.
    if (Login(UserName, Password) != LoginOk) {
        AddOutput("FMFrmAccess._ShowModal", Variant("ShowMainForm"));
        if (PasswordOnCommandLine)
            RefuseLogins();
        return;
    }
    // Interactive -xml starts skip the start-up commands, but silent starts run them whatever the
    // flag.
    if (!XmlMode && Executor)
        Executor->RunStartupCommands(*this);
    AddOutput("FMFrmMain._ShowModal", Variant("ShowAccesForm"));
}

// ---------------------------------------------------------------- login

std::int32_t TUser::Login(const std::string& name, const std::string& password) {
    // During a pause every attempt answers LoginUnknownUser without touching the database, so a
    // pause cannot be told apart from a wrong name.
    if (LoginsRefused())
        return LoginUnknownUser;
    std::int32_t result = LoginOk;
    // Without user management, any name and password log in as the administrator, and both
    // arguments are ignored.
    if (!Options->UserManagement) {
        TVROUser::UserID = AdministratorUID;
        UserName = AdministratorName;
        FullName = AdministratorName;
    } else {
        result = CheckLogin(name, password);
    }
    if (result == LoginOk) {
        IsLoggedIn = true;
        RefreshUserInfoSnapshot();
        // The session's own log starts here: the start-up before it went to the server's.
        NoteLoggedIn();
        // Without a configured build the log names the program's own version, never nothing.
        WriteLoginJournal(Options->FormBuild.empty() ? Options->ProgramVersion
                                                     : Options->FormBuild);
    }
    return result;
}

std::int32_t TUser::CheckLogin(const std::string& name, const std::string& password) {
    // A missing connection throws instead of returning a login result.
    if (!Database)
        throw Exception("TUser.CheckLogin: no database connection");
    // Guessing across sessions: a name that failed three times in a row pauses for every
    // session, before any password work; nothing is written to the person's row. The check
    // is reserved before the key is derived, so logins arriving together compare no more
    // passwords than the failures left.
    TLoginThrottle* throttle = Host() ? &Host()->LoginThrottle() : nullptr;
    // Read once, so the reservation and a recorded failure carry the same time.
    const IClock::MonotonicTime now = SessionClock().MonotonicNow();
    TLoginThrottle::TReservation attempt;
    // Without a host there is no shared throttle, and only this session's count in
    // CheckStoredLogin applies.
    if (throttle) {
        attempt = throttle->Reserve(name, now);
        // A refused reservation answers LoginDisabled without comparing the password.
        if (!attempt)
            return LoginDisabled;
    }
    const std::int32_t result = CheckStoredLogin(name, password);
    if (attempt) {
        if (result == LoginOk)
            attempt.Succeeded();
        else
            attempt.Failed(now);
    }
    return result;
}

std::int32_t TUser::CheckStoredLogin(const std::string& name, const std::string& password) {
    // A name longer than its column names nobody (the database would refuse the parameter).
    if (name.size() > UserNameBytes)
        return LoginUnknownUser;
    auto q = Database->NewQuery();
    // EnabledPersonFirst makes an enabled account of this name win over a disabled namesake, so
    // only a name whose accounts are all disabled reaches the disabled answer below.
    q->SetSQL("SELECT * FROM EUsers WHERE UNAME = :UNAME AND UTYPE = :UTYPE " +
              std::string(EnabledPersonFirst));
    q->ParamByName("UNAME").SetAsString(name);
    q->ParamByName("UTYPE").SetAsInteger(4);
    q->Open();
    if (q->Eof())
        return LoginUnknownUser;
    // A disabled account answers before its password is compared.
    if (Trim(q->FieldByName("UDISABLED").AsString()) == "1")
        return LoginDisabled;
    const std::int32_t uid = q->FieldByName("UID").AsInteger();
    if (CheckPassword(*q, password)) {
        TField& stored = q->FieldByName("UP");
        // The stored value is read while the query is still open; the legacy replacement runs only
        // after Close.
        const bool legacy = !stored.IsNull() && IsLegacyPasswordValue(stored.AsString());
        q->Close();
        if (legacy)
            ReplaceLegacyPassword(uid, password);
        LoadUser(uid);
        Password = password;
        Options->LastAccountName = name;
        return LoginOk;
    }
    q->Close();
    // Counts this session's consecutive failures of one name. The first failure of "bob" after
    // another name gives 0, the second 1, and the third 2, which disables the row.
    FailedCount = name == LastFailedName ? FailedCount + 1 : 0;
    std::int32_t result = LoginWrongPassword;
    // The administrator is never disabled here. After disabling, the count is held at 2, and later
    // attempts stop at the disabled check above.
    if (FailedCount >= 2 && name != AdministratorName) {
        Database->ExecSQL("UPDATE EUSERS SET UDISABLED = 1 WHERE UID = :UID",
                          {{"UID", Variant(uid)}});
        FailedCount = 2;
        result = LoginDisabled;
    }
    LastFailedName = name;
    return result;
}

void TUser::ReplaceLegacyPassword(std::int32_t uid, const std::string& password) {
    // The unsalted digest goes at the first login that proves the password.
    std::string error;
    // A failed replacement is only logged, and the login still succeeds.
    if (!Database || !eqir::ReplaceLegacyPassword(*Database, uid, password, error))
        Log(1, "TUser.CheckLogin : " + error, {});
}

// ---------------------------------------------------------------- privileges

bool TUser::CheckRight(std::int32_t code, bool ask) {
    // Without user management every right is held.
    if (!Options->UserManagement)
        return true;
    // The code is passed as its decimal text. The rights are cached under RightsUserID and
    // reloaded when the user differs. Without a connection no right is held.
    const bool held = Database && HasAllRights(*Database, TVROUser::UserID, std::to_string(code),
                                               RightsUserID, Rights);
    if (!held && ask)
        ShowNoRightsMessage();
    return held;
}

bool TUser::HasAdminRight(bool ask) {
    if (!Options->UserManagement)
        return true;
    // Held when any one of the administrator codes is held.
    const bool held = Database && HasAnyRight(*Database, TVROUser::UserID, AdminRightCodesText(),
                                              RightsUserID, Rights);
    if (!held && ask)
        ShowNoRightsMessage();
    return held;
}

void TUser::ShowNoRightsMessage() {
    ShowMessage("GUIUser.Message.1", "Warning", TranslateTitle | eqir::TranslateText, "", "&OK",
                "0", "You do not have appropriate rights to perform this operation");
}

// ---------------------------------------------------------------- screens of one cycle

void TUser::CreateScreens() {
    // Output counted before this cycle's screens are added, so ExpectSetUpEvents covers only the
    // output from here on.
    const int first = Output.Count();
    // The options are loaded before the constants, and the column titles are taken from the
    // constants.
    Options->Load();
    FillLibConsts(*Constants, *this);
    FormColumns->SetTitles(Constants->FormColumnTitles);
    TemplateColumns->SetTitles(Constants->TemplateColumnTitles);
    AddOutput("Client._CreateFormModal", Pair("FMMain", "FMFrmMain"));
    AddOutput("Client._Title", Variant(DictionaryWord("GUIUser.Client.Title", "File Manager")));
    AddOutput("FMFrmMain.Caption",
              Variant(DictionaryWord("GUIUser.FMFrmMain.Caption", "File Manager")));
    AddOutput("Client._CreateFormModal", Pair("FMAccess", "FMFrmAccess"));
    AddOutput("Client._CreateFormModal", Pair("FrmIntNotes", "FormIntNotes"));
    NotesManager = std::make_unique<TFormIntNotesManager>(this);
    BuildList = CreateBuildAboutList(*this);
    validManager_ = std::make_unique<TFormValidManager>(*this, nullptr);
    validManager_->SetAllPages(true);
    ExecState.LogOffRequested = false;
    // The engine sets these screens up as it makes them, before anyone logs in.
    ExpectSetUpEvents(first);
}

void TUser::FreeScreens() {
    // The managers and lists are dropped before the client is told to free the forms they belong
    // to.
    setUpEvents_.clear();
    validManager_.reset();
    NotesManager.reset();
    FreeBuildAboutList(*this, BuildList);
    AddOutput("FormIntNotes._Free", Variant(""));
    AddOutput("FMFrmAccess._Free", Variant(""));
    AddOutput("FMFrmMain._Free", Variant(""));
    // Nothing in this file sets LoginScreenUsed, so the logout row depends on whoever does.
    if (LoginScreenUsed) {
        WriteJournalRecord(1, 0);
        // One logout row per login: a later free without a new login writes none.
        LoginScreenUsed = false;
    }
}

// ---------------------------------------------------------------- main window cycle

void TUser::ShowMainForm() {
    // Returns without output when the login screen closed without a login.
    if (!ExecState.LoginDone)
        return;
    // Dates are compared as whole days. With LastUpdate 100 and LiveUpdateDays 7, an update is due
    // from day 107 and not on day 106.
    const int today = static_cast<int>(LocalDateTime(SessionClock().SystemNow()));
    const bool updateDue = Options->LiveUpdate && !Trim(Options->MainDir).empty() &&
                           today - Options->LastUpdate >= Options->LiveUpdateDays;
    if (updateDue) {
        if (IsInternetConnected() && Executor)
            Executor->RunLiveUpdate(*this);
        // Sent whenever an update is due, even when there was no internet connection and no update
        // ran.
        AddOutput("Client._ProcessMessages", Variant(""));
    }
    AddOutput("FMFrmMain._ShowModal", Variant("ShowAccesForm"));
}

void TUser::ShowAccesForm() {
    // Closing the main window without a log-off request does nothing.
    if (!ExecState.LogOffRequested)
        return;
    // The screens are freed, writing any logout row, while the user is still set. The user is then
    // cleared, and new screens are made for the next login.
    FreeScreens();
    NoteLoggedOut();
    // Back on the login screen the session has no user until the next login.
    IsLoggedIn = false;
    CreateScreens();
    // Cleared so ShowMainForm does nothing until the next login sets it.
    ExecState.LoginDone = false;
    AddOutput("FMFrmAccess._ShowModal", Variant("ShowMainForm"));
}

} // namespace eqir
