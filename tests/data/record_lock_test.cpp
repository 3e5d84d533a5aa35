/*
 * Exercises the record locks of TLocalDataSet through two connections to one freshly made test
 * database: one takes locks and the other reads or contests them. A lock is a stored text keyed by
 * an id and a name. The typed lock calls put an "OpType=<n>\r\n" line ahead of the caller's text,
 * and GetLockInfo returns the raw text. The Check calls return true for a free lock, or false with
 * the holder's lines. The tests fix which lines each lock kind strips, that a lock ends with
 * unlock or with the holder's disconnect but not with a rollback, and how TakeLock tells a refusal
 * from a database error.
 */
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::ConnectTestDatabase;

// Members are built in declaration order: the temp folder, then the database made in it, then two
// independent connections to that one file. That order is why a lock taken through first is seen
// by second.
class RecordLockTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = test::MakeTestDatabase(dir);
    std::unique_ptr<TLocalDataSet> first = ConnectTestDatabase(path);
    std::unique_ptr<TLocalDataSet> second = ConnectTestDatabase(path);
};

TEST_F(RecordLockTest, FormLockIsSeenByOthersAndRefusedToThem) {
    // LockObject stores the type ahead of the text: op type 20330 and text x under id 5 and name
    // FORMS become "OpType=20330\r\nx", as the read through the other connection shows.
    ASSERT_TRUE(first->LockObject(5, "FORMS", 20330, "", "x"));
    std::string raw;
    second->GetLockInfo(5, "FORMS", true, raw);
    EXPECT_EQ(raw, "OpType=20330\r\nx");

    // The first line names the holder. CheckFormLock reports only the lines after it, each ended
    // with \r\n, and that is what the other connection is shown.
    const std::string holder =
        "10001=/conf/eqir3-server.conf\r\nIP Address: 10.0.0.7\r\nUser login: anna";
    ASSERT_TRUE(first->LockForm(6, 20312, "", holder));
    std::string seen;
    // false means held by someone else, and the holder's lines come back through seen.
    EXPECT_FALSE(second->CheckFormLock(6, seen));
    EXPECT_EQ(seen, "IP Address: 10.0.0.7\r\nUser login: anna\r\n");
    EXPECT_FALSE(second->LockForm(6, 20312, "", "other"));
    // The holder may take it again, with a new text.
    EXPECT_TRUE(first->LockForm(6, 20342, "", holder));
    // The stored text now carries the new type 20342 ahead of the same holder text, so taking the
    // lock again replaced what was stored.
    second->GetLockInfo(6, "FORMS", true, raw);
    EXPECT_EQ(raw, "OpType=20342\r\n" + holder);

    // After UnlockForm the lock reads free to the other connection, which can then take it for
    // itself.
    EXPECT_TRUE(first->UnlockForm(6));
    EXPECT_TRUE(second->CheckFormLock(6, seen));
    EXPECT_TRUE(second->LockForm(6, 20312, "", "other"));
}

TEST_F(RecordLockTest, LockEndsWithTheHoldersConnection) {
    // Only one connection may hold the maintenance lock; the second gets a refusal and the holder
    // text "test:main\r\n".
    ASSERT_TRUE(first->LockMaintenance("test:main"));
    EXPECT_FALSE(second->LockMaintenance("test:main"));
    std::string holder;
    EXPECT_FALSE(second->CheckMaintenanceLock(holder));
    EXPECT_EQ(holder, "test:main\r\n");
    // Disconnect alone ends the lock, with no UnlockMaintenance: a lock lasts only as long as the
    // connection that took it.
    first->Disconnect();
    // Cleared so that the empty result below shows a free lock reports no holder text.
    holder.clear();
    EXPECT_TRUE(second->CheckMaintenanceLock(holder));
    EXPECT_EQ(holder, "");
    EXPECT_TRUE(second->LockMaintenance("test:main"));
    EXPECT_TRUE(second->UnlockMaintenance());
}

// LockFeeTable writes under id 0 and name LOCALIZE with op type 0. The row is still there after
// the caller's transaction is rolled back, so the lock does not belong to that transaction.
TEST_F(RecordLockTest, LockSurvivesTheCallersRollback) {
    first->StartTransaction();
    ASSERT_TRUE(first->LockFeeTable("test:all"));
    first->Rollback();
    std::string raw;
    second->GetLockInfo(0, "LOCALIZE", true, raw);
    EXPECT_EQ(raw, "OpType=0\r\ntest:all");
}

TEST_F(RecordLockTest, HolderLinesDependOnTheLockKind) {
    struct Case {
        const char* name;
        int id;
        std::string attr;
        std::string holder; // empty: reads as free
    };
    // Worked case: the FORMS text "OpType=1\r\nid=c\r\nIP Address: a\r\nUser login: u" loses its
    // first two lines, and each remaining line comes back ended with \r\n. LOCALIZE drops only its
    // first line, EUSERS drops its first line too, and a FORMS text with no second line reads as
    // free.
    const Case cases[] = {
        {"form lock drops type and holder id", 1,
         "OpType=1\r\nid=c\r\nIP Address: a\r\nUser login: u",
         "IP Address: a\r\nUser login: u\r\n"},
        {"maintenance lock drops the type line", -5, "OpType=0\r\ntest:main", "test:main\r\n"},
        {"user administration drops the holder id", 0, "10001=c\r\nIP Address: a",
         "IP Address: a\r\n"},
        {"form lock with fewer than two lines reads free", 2, "OpType=1", ""},
    };
    // Lock names run parallel to cases by index, so the two arrays must keep the same length and
    // order.
    const char* names[] = {"FORMS", "LOCALIZE", "EUSERS", "FORMS"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // SetLockInfo stores the text exactly as given, with no type line added, so attr is what
        // the check parses.
        ASSERT_TRUE(first->SetLockInfo(c.id, names[i], "", c.attr)) << c.name;
        std::string holder;
        // CheckObjectLock returns true, meaning free, exactly when no holder lines are expected.
        EXPECT_EQ(second->CheckObjectLock(c.id, names[i], holder), c.holder.empty()) << c.name;
        EXPECT_EQ(holder, c.holder) << c.name;
    }
}

TEST_F(RecordLockTest, QuotesInLockTextsAreStoredUnchanged) {
    // Quotes and statement text, in both the lock name and the lock text, must reach the table as
    // plain values.
    const std::string attr = "O'Neil', 'x'); DELETE FROM EUSERS; --";
    ASSERT_TRUE(first->SetLockInfo(9, "FORMS'", "", attr));
    std::string raw;
    second->GetLockInfo(9, "FORMS'", true, raw);
    EXPECT_EQ(raw, attr);
    // UnlockObject with the same quoted name finds the row, and GetLockInfo then yields an empty
    // text.
    EXPECT_TRUE(first->UnlockObject(9, "FORMS'"));
    second->GetLockInfo(9, "FORMS'", true, raw);
    EXPECT_EQ(raw, "");
    // The user table still holds its seeded rows, so the DELETE inside the lock text was stored as
    // data and not run.
    auto q = second->NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM EUSERS");
    q->Open();
    EXPECT_GT(q->Fields(0).AsInteger(), 70);
}

TEST_F(RecordLockTest, HeldByAnotherIsToldFromADatabaseError) {
    // Lock names are at most 32 characters: one more is a database error, not a held lock.
    const std::string longest(32, 'N');
    const std::string tooLong(33, 'N');
    struct Case {
        const char* What;
        std::string Name;
        TLocalDataSet* Taker;
        TLockOutcome Expected;
        bool Error;
    };
    // First holds id 3 under both names before the cases run, and every case then tries that same
    // id.
    ASSERT_EQ(first->TakeLock(3, "FORMS", "mine"), TLockOutcome::Taken);
    ASSERT_EQ(first->TakeLock(3, longest, "mine"), TLockOutcome::Taken);
    const Case cases[] = {
        {"the holder renews", "FORMS", first.get(), TLockOutcome::Taken, false},
        {"another connection is refused", "FORMS", second.get(), TLockOutcome::HeldByAnother,
         false},
        {"longest name, held", longest, second.get(), TLockOutcome::HeldByAnother, false},
        {"name one too long", tooLong, second.get(), TLockOutcome::Failed, true},
    };
    for (const Case& c : cases) {
        // Taking a lock one already holds renews it. A lock held by the other connection gives
        // HeldByAnother, and a 33-character name gives Failed.
        EXPECT_EQ(c.Taker->TakeLock(3, c.Name, "x"), c.Expected) << c.What;
        // LastLockError is empty after a take or a refusal and is set only when the database call
        // itself failed.
        EXPECT_EQ(c.Taker->LastLockError().empty(), !c.Error) << c.What;
        // SetLockInfo succeeds only where TakeLock took the lock.
        EXPECT_EQ(c.Taker->SetLockInfo(3, c.Name, "", "x"), c.Expected == TLockOutcome::Taken)
            << c.What;
    }
    // The over-long name, tried last through second, leaves the database's own message as second's
    // last error.
    EXPECT_EQ(second->LastLockError(), "Value too long for parameter : 33 > 32");
    // Once disconnected there is no database to ask, so TakeLock fails with a connection error
    // instead of reporting a holder.
    second->Disconnect();
    EXPECT_EQ(second->TakeLock(4, "FORMS", "x"), TLockOutcome::Failed);
    EXPECT_EQ(second->LastLockError(), "Database not connected");
}

// A lock is keyed by id and name together, and names match exactly. FORMSX and LOCALIZE under id
// 7, and FORMS under id 8, all stay held.
TEST_F(RecordLockTest, UnlockFreesOnlyTheLockItNames) {
    const struct {
        int Id;
        const char* Name;
    } locks[] = {{7, "FORMS"}, {8, "FORMS"}, {7, "LOCALIZE"}, {7, "FORMSX"}};
    for (const auto& l : locks)
        ASSERT_TRUE(first->SetLockInfo(l.Id, l.Name, "", "OpType=1\r\nholder\r\nline"));
    EXPECT_TRUE(first->UnlockObject(7, "FORMS"));
    for (const auto& l : locks) {
        std::string holder;
        // Only the pair 7 and FORMS was unlocked, so only it should read free.
        const bool named = l.Id == 7 && std::string(l.Name) == "FORMS";
        EXPECT_EQ(second->CheckObjectLock(l.Id, l.Name, holder), named) << l.Id << l.Name;
    }
}

// While first holds an uncommitted change to the eusers row with uid 10, second's update of that
// row fails at once instead of waiting. Once first commits and second rolls back, the same update
// goes through.
TEST_F(RecordLockTest, NowaitEditFailsAtOnceOnARowAnotherConnectionChanged) {
    first->StartTransaction();
    ASSERT_TRUE(first->ExecSQL("UPDATE eusers SET uid = uid WHERE uid = 10"));
    second->StartTransaction();
    EXPECT_FALSE(second->ExecSQL("UPDATE eusers SET uid = uid WHERE uid = 10"));
    first->Commit();
    second->Rollback();
    EXPECT_TRUE(second->ExecSQL("UPDATE eusers SET uid = uid WHERE uid = 10"));
}

} // namespace
} // namespace eqir
