/*
 * Tests the helpers that read and write application and form rows through a user's database
 * connection. Each test starts from a new database seeded with two applications (ApplSeqNo 1 and
 * 2, form type 3, status D), one form for each and a lock row. It then calls one helper and reads
 * the rows back with plain SQL through Value. The checks cover what each write changes, what it
 * leaves alone, whether the form's CryptoHex column is cleared, and whether a transaction is left
 * open. A commit that the database refuses must be reported as a failed write.
 */
#include "app/services/exec_rules.h"

#include "app/app_session_fixture.h"
#include "app/filing_options_fixture.h"
#include "app/settings/options_item.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "app/session/user.h"
#include "data/local_query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace eqir::test {
namespace {

// Fixture that gives each test its own TUser on the host from AppSessionTest, with a freshly
// seeded database attached.
class ExecRulesTest : public AppSessionTest {
protected:
    ExecRulesTest() {
        // The user is built first, because every seed statement below runs through user->Database.
        user = std::make_unique<TUser>(&host, nullptr);
        user->Database = ConnectTestDatabase(NewDatabase());
        // Applications 1 (R-1) and 2 (R-2) start alike, so a change to one can be checked against
        // the untouched other.
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (1, 'R-1', 3, "
             "'D')");
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (2, 'R-2', 3, "
             "'D')");
        // Form 11 of application 1 starts with Retry 4, digest ABCD and no receipt. Form 12 of
        // application 2 starts with Retry 2, digest EF01 and receipt R. These are the values that
        // later checks compare against.
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, Retry, CryptoHex, Receipt) "
             "VALUES (11, 1, 4, 'ABCD', NULL)");
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, Retry, CryptoHex, Receipt) "
             "VALUES (12, 2, 2, 'EF01', 'R')");
        // The lock row's RefNo matches no application, so ReferenceExists can find it only through
        // lockinfo.
        Exec("INSERT INTO lockinfo (ID_LOCKINFO, LI_NAME, RefNo) VALUES (900, 'x', 'LOCKED-REF')");
    }
    // ASSERT_TRUE inside a void helper returns only from the helper, but it still marks the test
    // as failed when a seed statement fails.
    void Exec(const std::string& sql) { ASSERT_TRUE(user->Database->ExecSQL(sql)); }
    std::string Value(const std::string& sql) {
        auto q = user->Database->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
    }

    std::unique_ptr<TUser> user;
};

// Matching is case-sensitive (r-1 fails), needs the given form type (R-1 with type 4 fails) and
// accepts a lock row whatever the type. An empty reference finds nothing, and a reference
// containing quotes is matched as a literal value.
TEST_F(ExecRulesTest, ReferenceExistsInApplicationsOfTheFormApplOrInLocks) {
    struct Case {
        std::string reference;
        int formAppl;
        bool exists;
    };
    const Case cases[] = {{"R-1", 3, true},        {"R-1", 4, false}, {"r-1", 3, false},
                          {"LOCKED-REF", 9, true}, {"", 3, false},    {"R-1' OR '1'='1", 3, false}};
    // The reference is streamed into the failure message, so a failing case can be identified.
    for (const Case& c : cases)
        EXPECT_EQ(ReferenceExists(*user, c.reference, c.formAppl), c.exists) << c.reference;
}

TEST_F(ExecRulesTest, SetAppStatusChangesOneApplicationAndResetsTheFormOnRequest) {
    user->ExecState.FormID = 11;
    // With both flags true, application 1 gets status R and form 11 (the ExecState form) gets
    // Retry 0 and a NULL digest. Application 2 and form 12 keep their seed values.
    EXPECT_TRUE(SetAppStatus(*user, 1, true, true, "R"));
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "R");
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 2"), "D");
    EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = 11"), "0");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 11"), "<null>");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 12"), "EF01");

    // A quote in the letter is data, not SQL; too long for the column: rolled back, logged.
    EXPECT_FALSE(SetAppStatus(*user, 2, false, true, "X' , RefNo = 'hacked"));
    // The status value is too long for the column, so the statement fails. RefNo staying R-2 shows
    // that the text after the quote was never run as SQL.
    EXPECT_EQ(Value("SELECT RefNo FROM PatAppl WHERE ApplSeqNo = 2"), "R-2");
    // SetAppStatus rolled back the transaction it opened itself, so none is left open.
    EXPECT_FALSE(user->Database->InTransaction());
}

TEST_F(ExecRulesTest, ReceiptFlagAndRecordNumberOfAForm) {
    // A NULL receipt (form 11) reads false, a stored one (form 12) reads true, and a form that
    // does not exist (99) reads false.
    EXPECT_FALSE(IsReceiptStored(*user, 11));
    EXPECT_TRUE(IsReceiptStored(*user, 12));
    EXPECT_FALSE(IsReceiptStored(*user, 99));
    // Storing the flag also fills SentDate and clears the digest, as the next checks show.
    EXPECT_TRUE(StoreReceiptFlag(*user, "R", 11));
    EXPECT_TRUE(IsReceiptStored(*user, 11));
    EXPECT_NE(Value("SELECT SentDate FROM Forms WHERE FormID = 11"), "<null>");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 11"), "<null>");
    // Writes the record number into form 12 and clears that form's digest.
    EXPECT_TRUE(SetApplRecNo(*user, 12, true, "EP1234567"));
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = 12"), "EP1234567");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 12"), "<null>");
}

TEST_F(ExecRulesTest, LastSavedAndDescriptionClearTheDigest) {
    // The stored date is checked as year*10000 + month*100 + day, computed in SQL, so the check
    // does not depend on how the driver formats a date.
    EXPECT_TRUE(SetLastSaved(*user, 11, true, EncodeDate(2024, 5, 6)));
    EXPECT_EQ(Value("SELECT EXTRACT(YEAR FROM LastSaved) * 10000 + EXTRACT(MONTH FROM LastSaved) "
                    "* 100 + EXTRACT(DAY FROM LastSaved) FROM Forms WHERE FormID = 11"),
              "20240506");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 11"), "<null>");
    // The apostrophe comes back unchanged, which shows the description is passed as a value.
    EXPECT_TRUE(SetDescription(*user, 12, "it's a text"));
    EXPECT_EQ(Value("SELECT Description FROM Forms WHERE FormID = 12"), "it's a text");
    EXPECT_EQ(Value("SELECT CryptoHex FROM Forms WHERE FormID = 12"), "<null>");
    // Each write ran in a transaction of its own, and none is left open.
    EXPECT_FALSE(user->Database->InTransaction());
}

TEST_F(ExecRulesTest, AFailureInsideTheCallersTransactionLeavesItToTheCaller) {
    // The caller opens its own transaction and sets Retry to 9 on form 12 before the failing call.
    user->Database->StartTransaction();
    ASSERT_TRUE(user->Database->ExecSQL("UPDATE Forms SET Retry = 9 WHERE FormID = 12"));
    std::string error;
    // Too long for the column: the statement fails, the caller's work and transaction stay.
    EXPECT_FALSE(SetAppStatus(*user, 2, false, true, "too long a status", &error));
    // The failure text comes back through the optional error out parameter.
    EXPECT_FALSE(error.empty());
    // SetAppStatus neither commits nor rolls back a transaction it did not start. The caller's
    // transaction stays open, and Commit below keeps Retry 9.
    EXPECT_TRUE(user->Database->InTransaction());
    user->Database->Commit();
    EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = 12"), "9");
    // Application 2 keeps D because the failed statement changed nothing.
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 2"), "D");
}

// A write whose commit the database refuses did not happen: each write in a transaction of its
// own reports the failure with the database's text and leaves no transaction open.
TEST_F(ExecRulesTest, AWriteWhoseCommitIsRefusedIsReportedAsFailed) {
    // A named exception gives the trigger a message that each write's error text must contain.
    Exec("CREATE EXCEPTION commit_refused 'commit refused'");
    // Refuses any commit that leaves application 1 or form 11 changed.
    Exec("CREATE TRIGGER refuse_commit ON TRANSACTION COMMIT AS BEGIN IF (EXISTS (SELECT 1 FROM "
         "PatAppl WHERE ApplSeqNo = 1 AND AppStatus <> 'D') OR EXISTS (SELECT 1 FROM Forms "
         "WHERE FormID = 11 AND CryptoHex IS NULL)) THEN EXCEPTION commit_refused; END");
    // A connection loads the database's triggers when it attaches.
    ASSERT_TRUE(user->Database->Reconnect());
    // Form 11 is the form that SetAppStatus resets, so the "status and retry" case on application
    // 2 also clears form 11's digest and is refused.
    user->ExecState.FormID = 11;
    struct Case {
        const char* Name;
        // Each case wraps one write behind the same signature, so the loop can run them all alike.
        std::function<bool(std::string*)> Write;
        /// Whether the write hands back the database's text.
        bool GivesText = true;
    };
    // Every case changes application 1 or clears form 11's digest, which the trigger refuses at
    // commit. StoreReceiptFlag takes no error parameter, so its case checks only the result.
    const Case cases[] = {
        {"status", [&](std::string* e) { return SetAppStatus(*user, 1, false, true, "R", e); }},
        {"status and retry",
         [&](std::string* e) { return SetAppStatus(*user, 2, true, true, "R", e); }},
        {"record number", [&](std::string* e) { return SetApplRecNo(*user, 11, true, "EP1", e); }},
        {"last saved",
         [&](std::string* e) { return SetLastSaved(*user, 11, true, EncodeDate(2024, 5, 6), e); }},
        {"description", [&](std::string* e) { return SetDescription(*user, 11, "words", e); }},
        {"receipt flag", [&](std::string*) { return StoreReceiptFlag(*user, "R", 11); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        // The statement itself runs; only the commit is refused, and the write must still report
        // false.
        EXPECT_FALSE(c.Write(&error));
        if (c.GivesText) {
            EXPECT_NE(error.find("commit refused"), std::string::npos) << error;
        }
        // After each refused commit, no transaction is open and every seed value is back.
        EXPECT_FALSE(user->Database->InTransaction());
        EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "D");
        EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 2"), "D");
        // Five form columns are joined into one string so that a single comparison checks them
        // all. COALESCE turns each NULL into "-". The expected text has Retry 4 and digest ABCD,
        // which are the seed values.
        EXPECT_EQ(Value("SELECT Retry || ' ' || CryptoHex || ' ' || COALESCE(ApplRecNo, '-') || "
                        "' ' || COALESCE(Description, '-') || ' ' || COALESCE(Receipt, '-') "
                        "FROM Forms WHERE FormID = 11"),
                  "4 ABCD - - -");
    }
    // A write the trigger lets through still commits.
    EXPECT_TRUE(SetDescription(*user, 12, "kept"));
    // Form 12 lies outside the trigger's condition, so this description commits.
    EXPECT_EQ(Value("SELECT Description FROM Forms WHERE FormID = 12"), "kept");
}

TEST_F(ExecRulesTest, AccessRightsFollowTheSigningPrivilege) {
    user->TVROUser::UserID = 10001; // the administrator of the seed rows holds every privilege
    // The rights are derived from the privileges of TVROUser::UserID and stored in
    // ExecState.AccessRights.
    InitAccessRights(*user);
    EXPECT_EQ(user->ExecState.AccessRights, "si");
    user->TVROUser::UserID = 77777; // nobody
    InitAccessRights(*user);
    EXPECT_EQ(user->ExecState.AccessRights, "");
    // With no database connection, the rights come out empty and no error is raised.
    user->Database.reset();
    InitAccessRights(*user);
    EXPECT_EQ(user->ExecState.AccessRights, "");
}

TEST_F(ExecRulesTest, ServerAddressByRouteDatabaseAndInstalledFormType) {
    // The filing option rows must all be written before the dictionary below is built over this
    // connection.
    for (const char* row : FilingOptionRows)
        ASSERT_TRUE(user->Database->ExecSQL(row)) << row;
    user->DataDictionary = std::make_unique<TFQDataBase>(Date(), user->Database.get());
    // One installed form item, Localize 1 and FormType 1. FormAppl 9 in the cases matches no
    // installed item.
    auto item = std::make_unique<TOptionsItem>();
    item->Localize = 1;
    item->FormType = 1;
    item->FormCode = "QZ1001";
    user->Options->FormItems.push_back(std::move(item));
    // The CD-R route returns this URL whether or not the form type is installed.
    user->Options->CdrURL = "https://cdr.example/";
    // The aliases are process-wide, so they are saved here and restored after the loop.
    const TDatabaseAliases saved = DatabaseAliases();
    struct Case {
        const char* Name;
        int SendRoute;
        int FormAppl;
        bool Production;
        const char* Expected;
    } cases[] = {
        {"online on production", 3, 1, true, "P1"},
        {"online on another database", 3, 1, false, "D1"},
        {"CD-R package", 4, 1, true, "https://cdr.example/"},
        {"CD-R package, type not installed", 4, 9, false, "https://cdr.example/"},
        {"type not installed", 3, 9, true, ""},
    };
    // Route 3 gives P1 on the production database and D1 elsewhere, and an empty string for an
    // uninstalled type. Route 4 gives the CD-R URL in both of its cases.
    for (const Case& c : cases) {
        TDatabaseAliases aliases = saved;
        // The production alias names the test database, as written or in another case.
        aliases.Production = c.Production ? UpperCase(user->DatabasePath()) : "elsewhere";
        SetDatabaseAliases(aliases);
        user->ExecState.SendRoute = c.SendRoute;
        user->ExecState.FormAppl = c.FormAppl;
        user->ExecState.FormTyp = 1;
        EXPECT_EQ(GetServerURL(*user), c.Expected) << c.Name;
    }
    // Restores the aliases before the final check and for later tests.
    SetDatabaseAliases(saved);
    // With no data dictionary, the online route yields an empty URL even for the installed type.
    user->DataDictionary.reset();
    user->ExecState.SendRoute = 3;
    user->ExecState.FormAppl = 1;
    EXPECT_EQ(GetServerURL(*user), "") << "no dictionary";
}

} // namespace
} // namespace eqir::test
