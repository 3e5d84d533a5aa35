/*
 * Implements the login screen as one shared object whose static handlers act only on the TUser
 * passed in. On show it fills in the account name and the database choice. On OK it logs in and
 * either explains a refusal or closes the screen, records the owed logout and may start the update
 * import. The demo radio switches the database and stores the choice.
 */
#include "app/session/form_access.h"

#include "app/session/open_logins.h"

#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

/// Runs a handler for a file-manager session; other sessions have no login screen.
template <void (*Handler)(TUser&)> TEventHandler ForUser() {
    // A session that is not a TUser is ignored with no output, which lets the handlers take TUser
    // directly.
    return [](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session))
            Handler(*user);
    };
}

void SelectDatabaseOf(TUser& user, bool demo) {
    // Without a database object no database is selected, but the caller's other outputs and
    // settings still go out.
    if (user.Database)
        SelectDatabase(*user.Database, demo, *user.Options);
}

void ShowLoginRefusal(TUser& user, std::int32_t result, const std::string& name) {
    constexpr int Translated = TranslateTitle | eqir::TranslateText;
    switch (result) {
    case LoginUnknownUser:
        user.ShowMessage("FM3Access.Unknown.User", "Information", Translated, "", "&OK", "0",
                         "Unknown user name or password");
        break;
    case LoginWrongPassword:
        // The administrator gets no wrong-password box. Others see 2 minus FailedCount as Login
        // left it; after one failure that is "1 attempt(s) still allowed".
        if (name != AdministratorName)
            user.ShowMessageFmt("FM3Access.Wrong.Password", "Information", 2, "",
                                {Variant(std::to_string(2 - user.FailedCount))}, "&OK", "0",
                                "Wrong password, %s attempt(s) still allowed");
        break;
    case LoginDisabled:
        user.ShowMessageFmt("FM3Access.ShowMessage.1", "Information", 2, "", {Variant(name)},
                            "&OK", "0",
                            "User name %s is blocked, please contact your administrator");
        break;
    // Any other code, LoginOk included, shows nothing.
    default:
        break;
    }
}

} // namespace

TFormAccess::TFormAccess() {
    RegisterHandler("FMFrmAccess_OnShow", ForUser<&FMFrmAccess_OnShow>());
    RegisterHandler("FMFrmAccess_OnKeyDown", ForUser<&FMFrmAccess_OnKeyDown>());
    RegisterHandler("FMFrmAccess_btnOK_OnClick", ForUser<&FMFrmAccess_btnOK_OnClick>());
    RegisterHandler("FMFrmAccess_rbnDemo_OnChange", ForUser<&FMFrmAccess_rbnDemo_OnChange>());
}

void TFormAccess::FMFrmAccess_OnShow(TUser& user) {
    TUserOptions& options = *user.Options;
    // The name falls back from the session's user name to the client-stored LastAccountName, then
    // to the administrator's name.
    options.LastAccountName = user.UserName;
    if (options.LastAccountName.empty())
        options.LastAccountName = options.GetClientValue("LastAccountName");
    if (options.LastAccountName.empty())
        options.LastAccountName = AdministratorName;
    user.AddOutput("Client._RestoreApplication", Variant(""));
    // StartupMode 1 selects the demonstration database; any other value selects production.
    const bool demo = options.StartupMode == 1;
    user.AddOutput("rbnProduction.Checked", Variant(!demo));
    user.AddOutput("rbnDemo.Checked", Variant(demo));
    SelectDatabaseOf(user, demo);
    UpdateUserFields(user);
    // Asks the client to report only Enter and Escape, the two keys OnKeyDown handles.
    user.AddOutput("FMFrmAccess._KeyFilter", Variant("Enter\r\nEscape"));
    user.AddOutput("FormSplash.Visible", Variant(false));
}

void TFormAccess::UpdateUserFields(TUser& user) {
    const TUserOptions& options = *user.Options;
    user.AddOutput("edtUsername.Enabled", Variant(options.UserManagement));
    user.AddOutput("edtPassword.Enabled", Variant(options.UserManagement));
    // Without user management both fields are disabled and the name is fixed to the
    // administrator's. A login then sends that name.
    user.AddOutput("edtUsername.Text", Variant(options.UserManagement
                                                   ? options.LastAccountName
                                                   : std::string(AdministratorName)));
}

void TFormAccess::FMFrmAccess_OnKeyDown(TUser& user) {
    switch (user.GetInputInt("Key")) {
    // Enter acts exactly as the OK button. Escape sets ModalResult 2 without attempting a login.
    case AccessEnterKey:
        FMFrmAccess_btnOK_OnClick(user);
        break;
    case AccessEscapeKey:
        user.AddOutput("FMFrmAccess.ModalResult", Variant(2));
        break;
    default:
        break;
    }
}

void TFormAccess::FMFrmAccess_btnOK_OnClick(TUser& user) {
    const std::string name = Trim(user.GetInputStr("edtUsername.Text"));
    const std::string password = Trim(user.GetInputStr("edtPassword.Text"));
    std::int32_t result = LoginUnknownUser;
    // LoginOwesLogout is true only while Login runs. It is cleared on both the normal and the
    // throwing path, so it is false again before any exception leaves.
    user.LoginOwesLogout = true;
    try {
        result = user.Login(name, password);
    } catch (...) {
        user.LoginOwesLogout = false;
        throw;
    }
    user.LoginOwesLogout = false;
    // On refusal the screen stays open, and the password is selected and focused for another try.
    if (result != LoginOk) {
        ShowLoginRefusal(user, result, name);
        user.AddOutput("edtPassword._SelectAll", Variant(0));
        user.AddOutput("edtPassword._SetFocus", Variant(0));
        return;
    }
    TUserOptions& options = *user.Options;
    user.AddOutput("FMFrmAccess.Modalresult", Variant(1));
    user.LoginScreenUsed = true;
    // Recorded only after a successful login, so a refused attempt owes no logout.
    NoteLogoutOwed(static_cast<const TVROUser*>(&user));
    user.ExecState.LoginDone = true;
    // The update import starts only when the session has an update controller, and only for anyone
    // when user management is off or for the administrator when it is on. The database kind is
    // stored first.
    if ((!options.UserManagement || user.TVROUser::UserID == AdministratorUID) &&
        user.UpdateImport) {
        options.SetClientValue("LastAccountBase",
                               IsDemoDatabasePath(user.DatabasePath()) ? "demo" : "production");
        user.UpdateImport->Start(user);
    }
    user.AddOutput("FMFrmAccess._Close", Variant(0));
    // Stored on the client for the next OnShow, then the options are reloaded.
    options.SetClientValue("LastAccountName", user.UserName);
    options.Load();
}

void TFormAccess::FMFrmAccess_rbnDemo_OnChange(TUser& user) {
    // Unlike OnShow, this writes LastAccountBase at once, so the choice is kept even without a
    // login.
    const bool demo = user.GetInputBool("rbnDemo.Checked");
    SelectDatabaseOf(user, demo);
    user.Options->SetClientValue("LastAccountBase", demo ? "demo" : "production");
    UpdateUserFields(user);
}

} // namespace eqir
