/*
 * Handles a logged-in user's change of their own password. Each of the three registered client
 * events first passes Allowed, then reaches OnShow, Change or OnKeyDown. Change trims the three
 * edits and hands them to ChangeOwnPassword. That function reads the stored value in a transaction
 * of its own, proves the old password against it, checks the confirmation and the new password's
 * form, and writes the hash in a second transaction of its own. Only after that write does it
 * update the session's password. The result picks the message: the three input errors keep the
 * screen open, while Changed and NotStored close it.
 */
#include "admin/settings/change_password.h"

#include "app/session/passwords.h"
#include "app/session/user.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <optional>

namespace eqir {

namespace {

// Names the form in the ".Modalresult" and "._Close" outputs; Source below prefixes the message
// ids.
constexpr const char* FormName = "FMFrmChangePassword";
constexpr const char* Source = "FMFrmChangePassword.";
// Both the read and the update match only rows of this utype, besides the user's uid.
constexpr std::int32_t KindPerson = 4;
// Compared with the "Key" INPUT of OnKeyDown.
constexpr std::int32_t KeyEnter = 13;
constexpr std::int32_t KeyEscape = 27;

/// The screen is the user's own: a logged-in person while user management is on (the main
/// window offers it only then; a client may send the events at any time).
TUser* Allowed(TServerUser& session) {
    // A session that is not a TUser yields null here and is refused like one without a user.
    auto* user = dynamic_cast<TUser*>(&session);
    if (!user || !user->IsLoggedIn || !user->Options || !user->Options->UserManagement ||
        !user->Database || user->TVROUser::UserID == NoLoggedInUser) {
        session.Log(2, "FMFrmChangePassword : refused, no logged-in user with user management", {});
        return nullptr;
    }
    return user;
}

// The message id is Source plus item, so "Incorrect_Password" becomes
// "FMFrmChangePassword.Incorrect_Password"; one OK button and no callback.
void Message(TUser& session, const char* item, const char* text) {
    session.ShowMessage(std::string(Source) + item, "Information", 3, "", "&OK", "0", text);
}

// Selecting all before focusing lets the next typing replace the rejected entry.
void Focus(TUser& session, const std::string& edit) {
    session.AddOutput(edit + "._SelectAll", Variant(0));
    session.AddOutput(edit + "._SetFocus", Variant(0));
}

/// A new password is stored only when it is short enough and holds no control characters
/// (a NUL would cut it short wherever it is handled as a C string).
bool StorablePassword(const std::string& password) {
    // The cast keeps bytes at 0x80 and above (multi-byte characters) allowed, since a signed char
    // would be negative; "ab\t" is refused (tab is 0x09), as are 257 bytes.
    return password.size() <= MaxNewPasswordBytes &&
           std::none_of(password.begin(), password.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

/// The stored value of the user's own row; nullopt when the row is gone or unreadable. The
/// read runs on its own so that work pending in the session's Edit transaction plays no part.
std::optional<Variant> StoredPassword(TUser& session) {
    // Stays empty when no row is fetched, so a missing row also comes back as nullopt, which
    // ChangeOwnPassword reports as NotStored.
    std::optional<Variant> stored;
    try {
        InOwnTransaction(session.Database->Attachment(), [&](TFbTransaction& tra) {
            TFbStatement stmt(tra, "SELECT up FROM eusers WHERE uid = :uid AND utype = :utype");
            stmt.Open(tra, {Variant(session.TVROUser::UserID), Variant(KindPerson)});
            std::vector<Variant> row;
            if (stmt.Fetch(row) && !row.empty())
                stored = row[0];
            // The cursor is closed inside the lambda, before the transaction ends.
            stmt.CloseCursor();
        });
    } catch (const std::exception& e) {
        session.Log(
            1, std::string("FMFrmChangePassword : the stored password was not read: ") + e.what(),
            {});
        return std::nullopt;
    }
    return stored;
}

bool StorePassword(TUser& session, const std::string& password) {
    try {
        // An empty new password is stored as NULL, not as a hash; the next change then reads it
        // through the IsEmptyOrNull branch of ChangeOwnPassword.
        const Variant value =
            password.empty() ? Variant::Null() : Variant(MakePasswordHash(password));
        int rows = 0;
        InOwnTransaction(session.Database->Attachment(), [&](TFbTransaction& tra) {
            TFbStatement stmt(tra,
                              "UPDATE eusers SET up = :up WHERE uid = :uid AND utype = :utype");
            stmt.Execute(tra, {value, Variant(session.TVROUser::UserID), Variant(KindPerson)});
            rows = stmt.RowsAffected();
            // Exactly one row must change; zero or several raise, and the catch turns that into
            // false.
            if (rows != 1)
                throw EDatabaseError("no row of the user was updated");
        });
        return true;
    } catch (const std::exception& e) {
        session.Log(
            1, std::string("FMFrmChangePassword : the password was not stored: ") + e.what(), {});
        return false;
    }
}

} // namespace

TPasswordChange ChangeOwnPassword(TUser& session, const std::string& oldPassword,
                                  const std::string& newPassword, const std::string& confirmation) {
    const std::optional<Variant> stored = StoredPassword(session);
    if (!stored)
        return TPasswordChange::NotStored;
    // A NULL or empty stored value is passed as isNull with an empty string, so PasswordMatches
    // alone decides how a blank password is proven.
    const bool isNull = stored->IsEmptyOrNull();
    if (!PasswordMatches(isNull, isNull ? std::string() : stored->AsString(), oldPassword))
        return TPasswordChange::WrongOld;
    // The old password is checked first, so a wrong old password with a mismatched confirmation
    // reports WrongOld.
    if (newPassword != confirmation)
        return TPasswordChange::Mismatch;
    if (!StorablePassword(newPassword))
        return TPasswordChange::Refused;
    if (!StorePassword(session, newPassword))
        return TPasswordChange::NotStored;
    // Set only after the store succeeded; every failing path leaves the session's password as it
    // was.
    session.Password = newPassword;
    return TPasswordChange::Changed;
}

TFormChangePassword::TFormChangePassword() {
    RegisterHandler("FMFrmChangePassword_OnShow", [](TServerUser& session) {
        if (TUser* user = Allowed(session))
            OnShow(*user);
    });
    RegisterHandler("FMFrmChangePassword_btnOK_OnClick", [](TServerUser& session) {
        if (TUser* user = Allowed(session))
            Change(*user);
    });
    RegisterHandler("FMFrmChangePassword_OnKeyDown", [](TServerUser& session) {
        if (TUser* user = Allowed(session))
            OnKeyDown(*user);
    });
}

void TFormChangePassword::OnShow(TUser& session) {
    session.AddOutput("edtUsername.Text", Variant(session.UserName));
}

void TFormChangePassword::Change(TUser& session) {
    // All three values are trimmed, so "  abc " is checked and stored as "abc".
    const std::string oldPassword = Trim(session.GetInputStr("edtPassword.Text"));
    const std::string newPassword = Trim(session.GetInputStr("edtNewPassword.Text"));
    const std::string confirmation = Trim(session.GetInputStr("edtConfirm.Text"));
    const TPasswordChange result =
        ChangeOwnPassword(session, oldPassword, newPassword, confirmation);
    switch (result) {
    case TPasswordChange::WrongOld:
        Message(session, "Incorrect_Password", "Incorrect password was entered!");
        Focus(session, "edtPassword");
        return;
    case TPasswordChange::Mismatch:
        Message(session, "Incorrect_NewPassword", "The confirmation does not match the password!");
        Focus(session, "edtConfirm");
        return;
    case TPasswordChange::Refused:
        // Too long or with control characters: the screen stays open for another one.
        Message(session, "PasswordNotChanged", "Password has not been changed.");
        Focus(session, "edtNewPassword");
        return;
    // Both close the screen; NotStored covers a failed read as well as a failed write.
    case TPasswordChange::Changed:
    case TPasswordChange::NotStored:
        break;
    }
    // Modal result 1 first, then the close, then the outcome message.
    session.AddOutput(std::string(FormName) + ".Modalresult", Variant(1));
    session.AddOutput(std::string(FormName) + "._Close", Variant(0));
    if (result == TPasswordChange::Changed)
        Message(session, "Password_Changed", "Password successfully changed.");
    else
        Message(session, "PasswordNotChanged", "Password has not been changed.");
}

void TFormChangePassword::OnKeyDown(TUser& session) {
    // A non-numeric key yields nullopt, which equals neither code and is ignored; Escape only sets
    // modal result 2, with no explicit close.
    const std::optional<std::int32_t> key = TryStrToInt(session.GetInputStr("Key"));
    if (key == KeyEnter)
        Change(session);
    else if (key == KeyEscape)
        session.AddOutput(std::string(FormName) + ".Modalresult", Variant(2));
}

} // namespace eqir
