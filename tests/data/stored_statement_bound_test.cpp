// Stored texts that pass every check of a package's texts and still keep the engine busy for
// good: a screen's open of such a code table, and the count of one whose rows come at once, are
// cancelled once the dictionary's bound has passed and say so; the connection serves the next
// table. Through a Firebird server, the update guard's prepare of a package's statement is
// bounded the same way.

#include "data/fb_database.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/update_tables.h"
#include "platform/datetime.h"
#include "support/database/chained_code_select.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace eqir {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// Beyond a bound, how long a cancelled call may take to return on a loaded machine.
milliseconds StoredCancelSlack() {
    return milliseconds(3000) * test::WaitScale();
}

class StoredStatementBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = test::ConnectTestDatabase(test::MakeTestDatabase(dir_));
        // The shared code in 20 tables: every join multiplies the rows by 20.
        test::AddSharedCodeItems(*db_, 9000, 700, 20);
        AddTable(700, "fmEndless", test::ChainedCodeSelect(700, 11));
        AddTable(701, "fmCountless", test::ChainedCodeRows(11));
        AddTable(702, "fmPlain",
                 "SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE "
                 "TICODE = 'ZZ'");
        dictionary_ = std::make_unique<TFQDataBase>(Now(), db_.get());
        dictionary_->StatementBound = Bound;
    }

    void AddTable(int id, const std::string& name, const std::string& select) {
        ASSERT_TRUE(db_->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) "
                                 "VALUES (:I, :N, '2000-01-01', '2100-01-01')",
                                 {{"I", Variant(id)}, {"N", Variant(name)}}));
        ASSERT_TRUE(
            db_->ExecSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, "
                         "FQSELECT, DATEB, DATEE) VALUES (:I, :I, :N, :S, '2000-01-01', "
                         "'2100-01-01')",
                         {{"I", Variant(id)}, {"N", Variant(name)}, {"S", Variant(select)}}));
    }

    /// Runs `work`, which must raise the cancel of a stored statement, under a rescue that
    /// cancels whatever still runs well after the bound; the message it raised, and how long
    /// it took in `took`.
    template <class F> std::string Stopped(F&& work, milliseconds& took) {
        const TStatementDeadline rescue(db_->Attachment(), Bound + StoredCancelSlack());
        const auto start = steady_clock::now();
        std::string message = "<nothing raised>";
        try {
            work();
        } catch (const EDatabaseError& e) {
            message =
                e.Code == FbCancelledCode ? e.what() : std::string("not cancelled: ") + e.what();
        }
        took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
        return message;
    }

    static constexpr milliseconds Bound{500};
    test::TempDir dir_;
    std::unique_ptr<TLocalDataSet> db_;
    std::unique_ptr<TFQDataBase> dictionary_;
};

// The select of a table that reads no row in a lifetime: its open is cancelled after the bound,
// nothing is left open, and the next table opens on the same connection.
TEST_F(StoredStatementBoundTest, AnOpenThatOutlastsTheBoundIsCancelledAndSaysSo) {
    milliseconds took{};
    const std::string message = Stopped([&] { dictionary_->OpenTable("fmEndless"); }, took);
    EXPECT_EQ(message, "Statement of table fmEndless did not end within 500 ms and was stopped");
    EXPECT_GE(took, Bound);
    EXPECT_LT(took, Bound + StoredCancelSlack());
    const TFQTable* endless = dictionary_->FindTable("fmEndless");
    ASSERT_NE(endless, nullptr);
    EXPECT_FALSE(endless->Opened);
    EXPECT_FALSE(endless->DataSet && endless->DataSet->Active());

    TFullQuery* plain = dictionary_->OpenTableDataSet("fmPlain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->CountRecords(), 20);
    EXPECT_EQ(plain->FieldByName("Code").AsString(), test::SharedItemCode);
}

// Rows that come at once open the table; counting them is cancelled after the bound instead of
// counting again over every row.
TEST_F(StoredStatementBoundTest, ACountThatOutlastsTheBoundIsCancelledNotRepeated) {
    TFullQuery* rows = dictionary_->OpenTableDataSet("fmCountless");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->FieldByName("Code").AsString(), test::SharedItemCode);
    milliseconds took{};
    const std::string message = Stopped([&] { rows->CountRecords(); }, took);
    EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
    EXPECT_GE(took, Bound);
    EXPECT_LT(took, Bound + StoredCancelSlack());
}

// A table opened within its bound reads every row and is not cancelled later: the bound is of
// each call, not of the table's life.
TEST_F(StoredStatementBoundTest, CallsWithinTheBoundRunToTheirEnd) {
    TFullQuery* plain = dictionary_->OpenTableDataSet("fmPlain");
    ASSERT_NE(plain, nullptr);
    int rows = 0;
    for (plain->First(); !plain->Eof(); plain->Next())
        ++rows;
    EXPECT_EQ(rows, 20);
    // Well after the bound the same connection still runs statements of the table.
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < Bound * 2)
        EXPECT_EQ(plain->CountRecords(), 20);
}

// Through a Firebird server the guard prepares a package's statement itself: a text the
// server's engine takes longer over than the bound is refused, and the guard's next statement
// passes. (The engine takes no cancel while it plans a chain of joins: the refusal comes when it
// is done; the check's bound on tables keeps such texts from it in the first place.)
TEST(ServerPrepareBoundTest, APrepareThatOutlastsTheBoundIsRefused) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir dir;
    TLocalDataSet db(server->Login());
    db.DatabasePath = server->Name(test::MakeTestDatabase(dir));
    ASSERT_TRUE(db.Connect()) << db.LastConnectError();
    TUpdateStatementGuard guard(db, std::string(GuardLoginPrefix) + std::string(19, '0') + "B");
    EXPECT_EQ(guard.PrepareBound, std::chrono::seconds(10));
    // 101 tables: the server's engine plans them for seconds (175 took it 10 s).
    guard.PrepareBound = milliseconds(250);
    EXPECT_EQ(guard.RefusalOf(test::ChainedCodeSelect(101, 100)).value_or(""),
              "the database engine took longer than 250 ms over it; it was not run");
    EXPECT_EQ(guard.RefusalOf("SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 101"),
              std::nullopt);
}

} // namespace
} // namespace eqir
