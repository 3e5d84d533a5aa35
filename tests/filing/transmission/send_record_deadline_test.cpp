// The receipt's commit, the outcome and the settle's store are bounded in time: a write the
// database never finishes is cancelled once the bound has passed and fails as a refused write
// does, nothing of it written; the connection works on.

#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"

#include "support/database/held_statements.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using std::chrono::milliseconds;

constexpr int HeldFormId = 7;
constexpr milliseconds HeldWriteBound{500};

class SendRecordDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = MakeTestDatabase(dir_);
        admin_ = ConnectTestDatabase(path_);
        held_ = std::make_unique<THeldStatements>(*admin_);
        for (const char* name : {"pkg.rpt", "xmit-receipt.xml", "receipt.pdf"})
            std::ofstream(dir_.File(name), std::ios::binary) << "bytes of " << name;
        files_ = {dir_.File("pkg.rpt"), dir_.File("xmit-receipt.xml"), dir_.File("receipt.pdf"),
                  std::nullopt};
        InsertTestForm(*admin_, {HeldFormId, "ref7", 'R', 50003});
        admin_->Commit();
        SetSendRunStatementBoundForTests(HeldWriteBound);
    }
    void TearDown() override { SetSendRunStatementBoundForTests(milliseconds(0)); }

    /// A connection whose claim of the record went through.
    std::unique_ptr<TLocalDataSet> Claimer() {
        auto claimer = ConnectTestDatabase(path_);
        EXPECT_EQ(ClaimSendRecord(*claimer, HeldFormId, "d1", "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        return claimer;
    }
    /// How long `call` took; failed and released when the bound and a slack did not end it.
    milliseconds Timed(const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        held_->RunRescued(call, HeldWriteBound + milliseconds(10000) * WaitScale());
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::string Value(const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(*admin_, sql);
        admin_->Commit();
        return rows.empty() ? "<no row>" : rows.front();
    }
    std::string State() { return Value("SELECT STATE FROM SENDRECORD WHERE FORMID = 7"); }
    std::string ReceiptRows() { return Value("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = 7"); }
    void Exec(const std::string& sql) { admin_->Attachment()->ExecuteImmediate(sql); }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<TLocalDataSet> admin_;
    std::unique_ptr<THeldStatements> held_;
    TReceiptFiles files_;
};

// A receipt's commit that a trigger holds for ever fails once its bound has passed, as a
// refused commit does: nothing of it is written, the record stays "transmitting" and the
// connection, once the trigger is gone, commits the receipt.
TEST_F(SendRecordDeadlineTest, AReceiptsCommitHeldForEverFailsWithinItsBound) {
    auto claimer = Claimer();
    held_->HoldOn("SENDRECEIPT", "INSERT");
    std::string error;
    bool committed = true;
    const milliseconds took =
        Timed([&] { committed = CommitReceivedReceipt(*claimer, HeldFormId, files_, error); });
    EXPECT_FALSE(committed);
    EXPECT_NE(error.find("operation was cancelled"), std::string::npos) << error;
    EXPECT_GE(took, HeldWriteBound);
    EXPECT_EQ(State(), "transmitting|");
    EXPECT_EQ(ReceiptRows(), "0|");

    Exec("DROP TRIGGER HELD_SENDRECEIPT");
    EXPECT_TRUE(CommitReceivedReceipt(*claimer, HeldFormId, files_, error)) << error;
    EXPECT_EQ(State(), "received|");
    EXPECT_EQ(ReceiptRows(), "3|");
}

// The outcome and the settle's store, each held for ever by a trigger, end within their bound
// and leave the record, its receipt and the application as they were.
TEST_F(SendRecordDeadlineTest, AnOutcomeOrSettleHeldForEverEndsWithinItsBound) {
    struct Case {
        const char* Table;
        const char* Event;
        /// The record holds the receipt first.
        bool Received;
        std::function<void(TLocalDataSet& claimer)> Call;
        const char* StateAfter;
        const char* ReceiptRowsAfter;
    };
    const Case cases[] = {
        {"SENDRECORD", "UPDATE", false,
         [](TLocalDataSet& claimer) { SetSendRecordOutcome(claimer, HeldFormId, SendRecordFiled); },
         "transmitting|", "0|"},
        {"PATAPPL", "UPDATE", true,
         [](TLocalDataSet& claimer) {
             std::string error;
             EXPECT_EQ(SettleReceivedRecord(claimer, HeldFormId, error), TSettleOutcome::Failed);
             EXPECT_NE(error, "");
         },
         "received|", "3|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Table);
        Exec("DELETE FROM SENDRECORD");
        auto claimer = Claimer();
        std::string error;
        if (c.Received) {
            ASSERT_TRUE(CommitReceivedReceipt(*claimer, HeldFormId, files_, error)) << error;
        }
        held_->HoldOn(c.Table, c.Event);
        EXPECT_GE(Timed([&] { c.Call(*claimer); }), HeldWriteBound);
        EXPECT_EQ(State(), c.StateAfter);
        EXPECT_EQ(ReceiptRows(), c.ReceiptRowsAfter);
        EXPECT_EQ(Value("SELECT APPSTATUS FROM PATAPPL WHERE APPLSEQNO = 1007"), "R|");
        Exec(std::string("DROP TRIGGER HELD_") + c.Table);
    }
}

} // namespace
} // namespace eqir::test
