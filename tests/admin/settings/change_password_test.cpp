/*
 * Tests the change-password screen for a logged-in "anna" (uid 20001) next to a disabled user with
 * the same login name (uid 20002). Ok() sends the OK click with the three edit texts and returns
 * the answer as "name=value" lines. A refused change answers with a box, then selects and focuses
 * the offending edit. A completed or failed save closes the screen with Modalresult=1 followed by
 * a box. StoredUp reads the stored UP column after each step, so every test checks what was
 * written, not only what was shown. The tests cover length bounds, control characters, trimming,
 * legacy values, stale session copies, a locked row, open transactions, keys, the handlers' gate
 * and leaks into output or logs.
 */
#include "admin/settings/change_password.h"
#include "admin/settings/settings_fixture.h"
#include "app/session/passwords.h"
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// Expected answer lines, as Lines() renders them, of the four boxes the screen shows.
constexpr const char* WrongOld =
    "Client._ShowMessage=Information<|>Incorrect password was entered!<|>0<|>&OK<|>";
constexpr const char* PasswordMismatch =
    "Client._ShowMessage=Information<|>The confirmation does not match the password!<|>0<|>&OK<|>";
constexpr const char* NotChanged =
    "Client._ShowMessage=Information<|>Password has not been changed.<|>0<|>&OK<|>";
constexpr const char* Changed =
    "Client._ShowMessage=Information<|>Password successfully changed.<|>0<|>&OK<|>";

// Both users share the login "anna"; the extra "1" argument adds 20002 disabled.
class ChangePasswordTest : public SettingsFixture {
protected:
    ChangePasswordTest() {
        SetUserManagement(production, true);
        AddLoginUser(production, 20001, "anna", "anna-pw");
        // A disabled namesake: the login never reaches it, nor may the change.
        AddLoginUser(production, 20002, "anna", "namesake-pw", "1");
    }
    // Sends the OK click with the old password, the new one and the confirmation as the three
    // edits' inputs.
    std::vector<std::string> Ok(TLoggedIn& s, const std::string& old, const std::string& next,
                                const std::string& confirmation) {
        return Lines(s.Client->Send("FMFrmChangePassword_btnOK_OnClick",
                                    {{"edtPassword.Text", old},
                                     {"edtNewPassword.Text", next},
                                     {"edtConfirm.Text", confirmation}}));
    }
    // The answer of a screen that finishes: result 1, close, then the given box. A database
    // failure closes this way too, with NotChanged.
    const std::vector<std::string> closed(const char* message) {
        return {"FMFrmChangePassword.Modalresult=1", "FMFrmChangePassword._Close=0", message};
    }
};

// OnShow ignores the name the client sends ("ben") and fills in the session's own.
TEST_F(ChangePasswordTest, ShowingGivesTheSessionsNameOnly) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    EXPECT_EQ(Lines(s.Client->Send("FMFrmChangePassword_OnShow", {{"edtUsername.Text", "ben"}})),
              (std::vector<std::string>{"edtUsername.Text=anna"}));
}

// Every refused case must leave both rows' stored values and the session's in-memory password as
// they were. Wrong old passwords mark edtPassword, a mismatch marks edtConfirm, and an unusable
// new password marks edtNewPassword.
TEST_F(ChangePasswordTest, RefusedChangesLeaveTheStoredPasswordAndKeepTheScreenOpen) {
    struct Case {
        const char* what;
        std::string old, next, confirmation;
        std::vector<std::string> output;
    };
    // 65536 'x' bytes, used both as an old password to compare and as a new one to store.
    const std::string longPassword(64 * 1024, 'x');
    const Case cases[] = {
        {"wrong old password",
         "anna-PW",
         "n1",
         "n1",
         {WrongOld, "edtPassword._SelectAll=0", "edtPassword._SetFocus=0"}},
        {"the namesake's password is not this user's",
         "namesake-pw",
         "n1",
         "n1",
         {WrongOld, "edtPassword._SelectAll=0", "edtPassword._SetFocus=0"}},
        {"empty old password against a stored one",
         "",
         "",
         "",
         {WrongOld, "edtPassword._SelectAll=0", "edtPassword._SetFocus=0"}},
        {"64 KiB old password",
         longPassword,
         "n1",
         "n1",
         {WrongOld, "edtPassword._SelectAll=0", "edtPassword._SetFocus=0"}},
        {"confirmation differs",
         "anna-pw",
         "n1",
         "n2",
         {PasswordMismatch, "edtConfirm._SelectAll=0", "edtConfirm._SetFocus=0"}},
        {"confirmation differs in case",
         "anna-pw",
         "n1",
         "N1",
         {PasswordMismatch, "edtConfirm._SelectAll=0", "edtConfirm._SetFocus=0"}},
        {"64 KiB new password",
         "anna-pw",
         longPassword,
         longPassword,
         {NotChanged, "edtNewPassword._SelectAll=0", "edtNewPassword._SetFocus=0"}},
        {"one byte over the bound",
         "anna-pw",
         std::string(MaxNewPasswordBytes + 1, 'y'),
         std::string(MaxNewPasswordBytes + 1, 'y'),
         {NotChanged, "edtNewPassword._SelectAll=0", "edtNewPassword._SetFocus=0"}},
        {"a NUL inside",
         "anna-pw",
         std::string("ab\0cd", 5),
         std::string("ab\0cd", 5),
         {NotChanged, "edtNewPassword._SelectAll=0", "edtNewPassword._SetFocus=0"}},
        {"a line break inside",
         "anna-pw",
         "ab\ncd",
         "ab\ncd",
         {NotChanged, "edtNewPassword._SelectAll=0", "edtNewPassword._SetFocus=0"}},
    };
    // Captured after the login, so each case compares against the state the login left.
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string stored = StoredUp(20001);
    const std::string namesake = StoredUp(20002);
    for (const Case& c : cases) {
        EXPECT_EQ(Ok(s, c.old, c.next, c.confirmation), c.output) << c.what;
        EXPECT_EQ(StoredUp(20001), stored) << c.what;
        EXPECT_EQ(StoredUp(20002), namesake) << c.what;
        EXPECT_EQ(s.User->Password, "anna-pw") << c.what;
    }
}

// MaxNewPasswordBytes bytes exactly are stored, while one byte more is refused in the previous
// test, so the bound is inclusive.
TEST_F(ChangePasswordTest, ExactlyTheBoundIsStored) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string longest(MaxNewPasswordBytes, 'z');
    EXPECT_EQ(Ok(s, "anna-pw", longest, longest), closed(Changed));
    EXPECT_TRUE(PasswordMatches(false, StoredUp(20001), longest));
}

// All three texts are compared after trimming, so "  anna-pw " proves the old password and " new
// secret\t" matches " new secret". Only the trimmed text is stored and matches. A fresh login
// screen then rejects the old password, accepts the new one and resolves to 20001, not to the
// namesake.
TEST_F(ChangePasswordTest, TheNewPasswordIsStoredSaltedWithoutBlanksAndLogsIn) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string namesake = StoredUp(20002);
    EXPECT_EQ(Ok(s, "  anna-pw ", " new secret\t", " new secret"), closed(Changed));
    const std::string stored = StoredUp(20001);
    // rfind with position 0 returns 0 only when the stored value starts with PasswordHashMarker.
    EXPECT_EQ(stored.rfind(PasswordHashMarker, 0), 0u) << stored;
    EXPECT_TRUE(PasswordMatches(false, stored, "new secret"));
    EXPECT_FALSE(PasswordMatches(false, stored, " new secret"));
    EXPECT_EQ(s.User->Password, "new secret");
    EXPECT_EQ(StoredUp(20002), namesake) << "the disabled namesake keeps its password";

    auto next = OnLoginScreen();
    EXPECT_EQ(next->Login("anna", "anna-pw"), LoginWrongPassword);
    EXPECT_EQ(next->Login("anna", "new secret"), LoginOk);
    EXPECT_EQ(next->TVROUser::UserID, 20001);
    // The old password is now the wrong one on the screen too.
    EXPECT_EQ(Ok(s, "anna-pw", "x", "x").front(), WrongOld);
}

// "  " trims to empty, equal to the empty confirmation. It is stored as NULL, which StoredUp
// renders as "<null>", and the empty password then logs in.
TEST_F(ChangePasswordTest, AnEmptyNewPasswordStoresNullAndTheEmptyPasswordLogsIn) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    EXPECT_EQ(Ok(s, "anna-pw", "  ", ""), closed(Changed));
    EXPECT_EQ(StoredUp(20001), "<null>");
    EXPECT_EQ(OnLoginScreen()->Login("anna", ""), LoginOk);
}

// The old password is proven against a bare SHA1 value written directly into the row. After the
// change, the row holds the salted form and IsLegacyPasswordValue no longer accepts it.
TEST_F(ChangePasswordTest, ALegacyStoredValueIsProvenAndReplacedBySaltedForm) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    // Stored after the login, so that the login's own replacement does not step in.
    Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 20001",
         {{"UP", Variant(SHA1OfString("legacy-pw"))}});
    EXPECT_EQ(Ok(s, "legacy-pw", "fresh", "fresh"), closed(Changed));
    EXPECT_TRUE(PasswordMatches(false, StoredUp(20001), "fresh"));
    EXPECT_FALSE(IsLegacyPasswordValue(StoredUp(20001)));
}

// After the row is rewritten, "anna-pw" from the login is refused and "admin-set" is accepted, so
// the check reads the row.
TEST_F(ChangePasswordTest, TheOldPasswordIsCheckedAgainstTheStoredValueNotTheSessionsCopy) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    // Changed meanwhile by an administrator: the session's copy is stale.
    Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 20001",
         {{"UP", Variant(MakePasswordHash("admin-set", FixturePasswordIterations))}});
    EXPECT_EQ(Ok(s, "anna-pw", "n1", "n1").front(), WrongOld);
    EXPECT_EQ(Ok(s, "admin-set", "n1", "n1"), closed(Changed));
}

// The update fails at once because another connection holds the row. The screen still closes, with
// the NotChanged box, and neither the stored value nor the session's copy changes.
TEST_F(ChangePasswordTest, ADatabaseFailureKeepsTheOldPasswordAndClosesWithTheNotChangedBox) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string stored = StoredUp(20001);
    // Another connection holds the row: the update fails at once (no wait).
    auto other = Other(production);
    other->StartTransaction();
    ASSERT_TRUE(other->ExecSQL("UPDATE EUSERS SET UFIRSTNAME = 'Held' WHERE UID = 20001"));
    EXPECT_EQ(Ok(s, "anna-pw", "n1", "n1"), closed(NotChanged));
    other->Rollback();
    EXPECT_EQ(StoredUp(20001), stored);
    EXPECT_EQ(s.User->Password, "anna-pw");
}

// The session's own transaction, with a pending update of 20002, stays open across the change. The
// password is committed and visible through production at once, while 20002's last name stays
// unchanged before and after the rollback.
TEST_F(ChangePasswordTest, TheChangeRunsApartFromTheSessionsPendingWork) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    s.User->Database->StartTransaction();
    ASSERT_TRUE(
        s.User->Database->ExecSQL("UPDATE EUSERS SET ULASTNAME = 'Pending' WHERE UID = 20002"));
    EXPECT_EQ(Ok(s, "anna-pw", "n1", "n1"), closed(Changed));
    EXPECT_TRUE(PasswordMatches(false, StoredUp(20001), "n1"));
    EXPECT_EQ(Text(production, "SELECT ULASTNAME FROM EUSERS WHERE UID = 20002"), "anna")
        << "the session's pending update is not committed by the change";
    EXPECT_TRUE(s.User->Database->InTransaction());
    s.User->Database->Rollback();
    EXPECT_EQ(Text(production, "SELECT ULASTNAME FROM EUSERS WHERE UID = 20002"), "anna");
}

// Key 27 (Escape) answers Modalresult=2 and saves nothing. Key 65 and the text "13x" answer
// nothing, so the key must read as 13 exactly. Only a plain "13" (Enter) runs the OK path with the
// typed edits and closes with Changed.
TEST_F(ChangePasswordTest, KeysEnterChangesEscapeCloses) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const TValues typed = {
        {"edtPassword.Text", "anna-pw"}, {"edtNewPassword.Text", "k1"}, {"edtConfirm.Text", "k1"}};
    TValues escape = typed;
    escape.push_back({"Key", "27"});
    EXPECT_EQ(Lines(s.Client->Send("FMFrmChangePassword_OnKeyDown", escape)),
              (std::vector<std::string>{"FMFrmChangePassword.Modalresult=2"}));
    TValues other = typed;
    other.push_back({"Key", "65"});
    EXPECT_TRUE(s.Client->Send("FMFrmChangePassword_OnKeyDown", other).empty());
    TValues garbled = typed;
    garbled.push_back({"Key", "13x"});
    EXPECT_TRUE(s.Client->Send("FMFrmChangePassword_OnKeyDown", garbled).empty());
    EXPECT_TRUE(PasswordMatches(false, StoredUp(20001), "anna-pw"));
    TValues enter = typed;
    enter.push_back({"Key", "13"});
    EXPECT_EQ(Lines(s.Client->Send("FMFrmChangePassword_OnKeyDown", enter)), closed(Changed));
    EXPECT_TRUE(PasswordMatches(false, StoredUp(20001), "k1"));
}

// Through the scripted client, OK and OnShow send nothing with user management off, and OK sends
// nothing when the session is not logged in.
TEST_F(ChangePasswordTest, WithoutUserManagementOrLoginNothingIsChanged) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string stored = StoredUp(20001);
    s.User->Options->UserManagement = false;
    EXPECT_TRUE(Ok(s, "anna-pw", "n1", "n1").empty());
    EXPECT_TRUE(s.Client->Send("FMFrmChangePassword_OnShow").empty());
    s.User->Options->UserManagement = true;
    s.User->IsLoggedIn = false;
    EXPECT_TRUE(Ok(s, "anna-pw", "n1", "n1").empty());
    EXPECT_EQ(StoredUp(20001), stored);
}

// The screen's handlers hold their own gate, whatever passes an event to them: a session whose
// start-up has not passed, one that is not the file manager's and one without user management
// get nothing shown and nothing changed.
TEST_F(ChangePasswordTest, EachHandlerServesOnlyALoggedInUserOfTheFileManager) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    const std::string stored = StoredUp(20001);
    // The handlers are called straight from a form instance, so no client or dispatcher stands
    // between event and handler.
    const TFormChangePassword form;
    TServerUser bare(nullptr);
    struct Case {
        const char* what;
        std::function<void()> set;
        TServerUser* session;
    };
    // The setters run cumulatively on the same session: the first clears IsLoggedIn and the third
    // restores it while turning user management off, so the cases' order matters.
    const Case cases[] = {
        {"start-up not passed", [&] { s.User->IsLoggedIn = false; }, s.User.get()},
        {"not the file manager's session", [] {}, &bare},
        {"user management off",
         [&] {
             s.User->IsLoggedIn = true;
             s.User->Options->UserManagement = false;
         },
         s.User.get()},
    };
    for (const Case& c : cases) {
        c.set();
        // Inputs are set on the session directly; Key 13 lets OnKeyDown try the OK path as well.
        for (const auto& [name, value] : TValues{{"edtPassword.Text", "anna-pw"},
                                                 {"edtNewPassword.Text", "n1"},
                                                 {"edtConfirm.Text", "n1"},
                                                 {"Key", "13"}})
            c.session->SetInput(name, Variant(value));
        for (const char* event : {"FMFrmChangePassword_OnShow", "FMFrmChangePassword_btnOK_OnClick",
                                  "FMFrmChangePassword_OnKeyDown"}) {
            // Cleared before each handler so the parsed answer belongs to that handler alone.
            c.session->Output.Clear();
            const auto handler = form.Handlers.Find(event);
            ASSERT_TRUE(handler) << event;
            handler->Call(*c.session);
            EXPECT_TRUE(ParseAnswer(c.session->StoreOutputList()->Lines.Text()).empty())
                << c.what << " " << event;
        }
        EXPECT_EQ(StoredUp(20001), stored) << c.what;
        EXPECT_EQ(s.User->Password, "anna-pw") << c.what;
    }
}

// Three attempts are made: a wrong old password, a mismatch and a success. Every answer line is
// collected and none may contain any typed password or the old one. The session, users and app are
// released before AllLogs is read. The logs must name the OK event, yet none of the five typed
// strings.
TEST_F(ChangePasswordTest, NoPasswordReachesAnOutputItemOrALog) {
    TLoggedIn s = LogIn("anna", "anna-pw");
    std::vector<std::string> all;
    for (const auto& line : Ok(s, "wrong-old-7", "typed-new-7", "typed-new-7"))
        all.push_back(line);
    for (const auto& line : Ok(s, "anna-pw", "typed-new-8", "other-conf-8"))
        all.push_back(line);
    for (const auto& line : Ok(s, "anna-pw", "typed-new-9", "typed-new-9"))
        all.push_back(line);
    for (const std::string& line : all)
        for (const char* secret : {"wrong-old-7", "typed-new-7", "typed-new-8", "other-conf-8",
                                   "typed-new-9", "anna-pw"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    s.User.reset();
    users.clear();
    app.reset();
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("FMFrmChangePassword_btnOK_OnClick"), std::string::npos)
        << "the events are logged";
    for (const char* secret :
         {"wrong-old-7", "typed-new-7", "typed-new-8", "other-conf-8", "typed-new-9"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

} // namespace
} // namespace eqir::test
