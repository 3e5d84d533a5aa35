// The run of a transmission in its send record: only the run that claimed the record commits
// the office's receipt into it, also on a fresh connection once its own is gone; a settle beside
// another settle reports the filing; a record whose server still holds its lease is that
// server's to finish.

#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/server_lease.h"
#include "foundation/logger.h"

#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace eqir::test {
namespace {

constexpr int RunFormId = 7;

class SendRecordRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = MakeTestDatabase(dir_);
        admin_ = ConnectTestDatabase(path_);
        for (const char* name : {"pkg.rpt", "xmit-receipt.xml", "receipt.pdf"})
            std::ofstream(dir_.File(name), std::ios::binary) << "bytes of " << name;
        files_ = {dir_.File("pkg.rpt"), dir_.File("xmit-receipt.xml"), dir_.File("receipt.pdf"),
                  std::nullopt};
    }
    std::unique_ptr<TLocalDataSet> Connect() { return ConnectTestDatabase(path_); }
    /// Every row `sql` reads, in a transaction of its own (the attachments as they are now).
    std::vector<std::string> Rows(const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(*admin_, sql);
        admin_->Commit();
        return rows;
    }
    /// The first row `sql` reads, "<no row>" without one.
    std::string Value(const std::string& sql) {
        const std::vector<std::string> rows = Rows(sql);
        return rows.empty() ? "<no row>" : rows.front();
    }
    std::string State() { return Value("SELECT STATE FROM SENDRECORD WHERE FORMID = 7"); }
    std::string ReceiptRows() { return Value("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = 7"); }
    /// Ends `db`'s attachment from outside, as a database restart does.
    void EndAttachment(TLocalDataSet& db) { EndAttachment(db.Attachment()->AttachmentId()); }
    void EndAttachment(std::int64_t id) {
        ASSERT_TRUE(admin_->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :A",
                                    {{"A", Variant(id)}}));
        admin_->Commit();
    }
    /// A connection that claimed the record, then was ended from outside.
    std::unique_ptr<TLocalDataSet> ClaimedAndCutOff(const std::string& digest) {
        auto claimer = Connect();
        EXPECT_EQ(ClaimSendRecord(*claimer, RunFormId, digest, "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        EndAttachment(*claimer);
        return claimer;
    }
    void Exec(const std::string& sql) {
        ASSERT_TRUE(admin_->ExecSQL(sql)) << sql;
        admin_->Commit();
    }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<TLocalDataSet> admin_;
    TReceiptFiles files_;
};

// Another live connection, one that never claimed: its commit is refused and writes no row; the
// claimer's own commit then goes in whole.
TEST_F(SendRecordRunTest, OnlyTheClaimingConnectionCommitsTheReceipt) {
    auto claimer = Connect();
    auto other = Connect();
    ASSERT_EQ(ClaimSendRecord(*claimer, RunFormId, "d1", "A (1)").Claim, TSendRecordClaim::Claimed);

    std::string error;
    EXPECT_FALSE(CommitReceivedReceipt(*other, RunFormId, files_, error));
    EXPECT_NE(error.find("is not this connection's transmission"), std::string::npos) << error;
    EXPECT_EQ(State(), "transmitting|");
    EXPECT_EQ(ReceiptRows(), "0|");

    EXPECT_TRUE(CommitReceivedReceipt(*claimer, RunFormId, files_, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(State(), "received|");
    EXPECT_EQ(ReceiptRows(), "3|");
}

// A record that is not "transmitting" takes no receipt, whoever commits.
TEST_F(SendRecordRunTest, ARecordNotTransmittingTakesNoReceipt) {
    for (const char* state : {"failed", "filed", "told", "told the PMS", "receipt kept"}) {
        SCOPED_TRACE(state);
        auto claimer = Connect();
        Exec("DELETE FROM SENDRECORD");
        ASSERT_EQ(ClaimSendRecord(*claimer, RunFormId, "d1", "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        Exec(std::string("UPDATE SENDRECORD SET STATE = '") + state + "'");
        std::string error;
        EXPECT_FALSE(CommitReceivedReceipt(*claimer, RunFormId, files_, error));
        EXPECT_EQ(State(), std::string(state) + "|");
        EXPECT_EQ(ReceiptRows(), "0|");
    }
}

// The database ended the claiming connection (a restart): the receipt's commit and the outcome
// go through a fresh connection, proven the run's own by its token.
TEST_F(SendRecordRunTest, AGoneClaimingConnectionCommitsThroughAFreshOne) {
    auto claimer = ClaimedAndCutOff("d1");
    std::string error;
    EXPECT_TRUE(CommitReceivedReceipt(*claimer, RunFormId, files_, error)) << error;
    EXPECT_EQ(State(), "received|");
    EXPECT_EQ(ReceiptRows(), "3|");

    Exec("UPDATE SENDRECORD SET STATE = 'failed'");
    auto second = ClaimedAndCutOff("d2");
    SetSendRecordOutcome(*second, RunFormId, SendRecordFiled);
    EXPECT_EQ(State(), "filed|");
}

// A run whose record was told of and claimed again by another server's run cannot write into
// it, not even through a fresh connection, and is refused at once.
TEST_F(SendRecordRunTest, AnEarlierRunsTokenWritesNothing) {
    auto first = ClaimedAndCutOff("d1");
    auto other = Connect();
    Exec("UPDATE SENDRECORD SET PKGDIGEST = 'd2', SENDERCONN = " +
         std::to_string(other->Attachment()->AttachmentId()) +
         ", SENDERLEASE = 'LEASE-B', RUNTOKEN = 'RUN-B' WHERE FORMID = 7");

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(CommitReceivedReceipt(*first, RunFormId, files_, error));
    EXPECT_NE(error.find("is not this connection's transmission"), std::string::npos) << error;
    SetSendRecordOutcome(*first, RunFormId, SendRecordFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, SendRunRetryTime / 2);
    EXPECT_EQ(State(), "transmitting|");
    EXPECT_EQ(Value("SELECT PKGDIGEST FROM SENDRECORD WHERE FORMID = 7"), "d2|");
    EXPECT_EQ(ReceiptRows(), "0|");
}

// A settle that meets another one holding the record waits for it: once that one filed the
// application, it reports the filing, and once that one gave up, it stores the receipt itself.
TEST_F(SendRecordRunTest, ASettleBesideAnotherReportsTheFiling) {
    InsertTestForm(*admin_, {RunFormId, "ref7", 'R', 50003});
    admin_->Commit();
    struct Case {
        bool HolderCommits;
        const char* Status;
        const char* Stored;
    };
    for (const Case c : {Case{true, "R|", "0|"}, Case{false, "C|", "3|"}}) {
        SCOPED_TRACE(c.HolderCommits);
        Exec("DELETE FROM SENDRECORD");
        auto claimer = Connect();
        ASSERT_EQ(ClaimSendRecord(*claimer, RunFormId, "d1", "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        std::string error;
        ASSERT_TRUE(CommitReceivedReceipt(*claimer, RunFormId, files_, error)) << error;
        // The other settle has taken the record and stores the receipt now.
        auto holder = Connect();
        holder->StartTransaction();
        ASSERT_TRUE(holder->ExecSQL("UPDATE SENDRECORD SET STATE = 'filed' WHERE FORMID = 7"));

        TSendRecordVerdict verdict;
        auto settler = Connect();
        std::thread settle([&] { verdict = ClaimSendRecord(*settler, RunFormId, "d1", "B (7)"); });
        // The other settle's store takes its time.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.HolderCommits)
            holder->Commit();
        else
            holder->Rollback();
        settle.join();
        EXPECT_EQ(verdict.Claim, TSendRecordClaim::Filed);
        // The transmission's start is the record's, written by the claim at its own time.
        EXPECT_EQ(verdict.Text.rfind("The office has this filing: the receipt of its "
                                     "transmission started at ",
                                     0),
                  0u)
            << verdict.Text;
        EXPECT_NE(verdict.Text.find(" is stored with the application now. It was not sent again."),
                  std::string::npos)
            << verdict.Text;
        EXPECT_EQ(State(), "filed|");
        EXPECT_EQ(Value("SELECT APPSTATUS FROM PATAPPL WHERE APPLSEQNO = 1007"), c.Status);
        EXPECT_EQ(Value("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = 7 AND FILETYPE = 1006"),
                  c.Stored);
    }
}

// Whether a "transmitting" record whose connection is gone is its server's to finish: while
// that server's lease lives it is, and the claim names the server; once the lease is gone (not
// renewed, or its connection ended while the database ran on) the user is told.
TEST_F(SendRecordRunTest, ARecordOfALiveServerIsRefusedNamingIt) {
    auto leaseHolder = Connect();
    const std::string live = std::to_string(leaseHolder->Attachment()->AttachmentId());
    struct Case {
        const char* Name;
        /// The lease row's connection and renewal; no row when empty.
        std::string Conn, Renewed;
        /// Every connection ends after the renewal and the database opens anew.
        bool Restart;
        TSendRecordClaim Claim;
        /// A later lease of the same server.
        bool Started = false;
    };
    const Case cases[] = {
        {"renewed, its connection lives", live, "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Refused},
        // An attachment older than the renewal: the database ran on, the server died.
        {"renewed, its connection gone", "999999", "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Interrupted},
        {"not renewed within the expiry", live, "DATEADD(-61 SECOND TO CURRENT_TIMESTAMP)", false,
         TSendRecordClaim::Interrupted},
        {"no lease", "", "", false, TSendRecordClaim::Interrupted},
        // The same server, started again: a later lease of its root.
        {"its server started again since", live, "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Interrupted, true},
        // No attachment is older than the renewal: the database restarted since, and the server
        // may be reconnecting.
        {"renewed before the database's restart", live, "CURRENT_TIMESTAMP", true,
         TSendRecordClaim::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        Exec("DELETE FROM SERVERLEASE");
        Exec("INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
             "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (7, 'd1', 'other-host:/srv/other/', "
             "'B (7)', 999999, 'LEASE-B', 'RUN-B', CURRENT_TIMESTAMP, 'transmitting')");
        if (!c.Conn.empty())
            Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
                 "('LEASE-B', 'other-host:/srv/other/', " +
                 c.Conn + ", " + c.Renewed + ")");
        if (c.Started)
            Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
                 "('LEASE-B2', 'other-host:/srv/other/', " +
                 live + ", DATEADD(1 SECOND TO CURRENT_TIMESTAMP))");
        if (c.Restart) {
            leaseHolder.reset();
            admin_.reset();
            admin_ = Connect();
        }
        auto claimer = Connect();
        const TSendRecordVerdict verdict = ClaimSendRecord(*claimer, RunFormId, "d2", "A (1)");
        EXPECT_EQ(verdict.Claim, c.Claim) << verdict.Text;
        if (c.Claim == TSendRecordClaim::Refused) {
            EXPECT_EQ(verdict.Text, "This application is being sent or settled by the server at "
                                    "other-host:/srv/other/, which is running. It was not sent a "
                                    "second time.");
            EXPECT_EQ(State(), "transmitting|");
        } else {
            EXPECT_NE(verdict.Text.find("was interrupted"), std::string::npos) << verdict.Text;
            EXPECT_EQ(State(), "told|");
        }
    }
}

// A refused commit of the receipt is logged on one line with what refused it: the database's
// own message after a trigger's exception number, the record's refusal as it stands.
TEST_F(SendRecordRunTest, ARefusedCommitLogsWhatRefusedItOnOneLine) {
    Exec("CREATE EXCEPTION E_RUN_REFUSED 'The database refuses the receipt'");
    struct TCase {
        const char* Name;
        /// A trigger refuses the receipt's rows; otherwise another connection commits.
        bool Trigger;
        const char* Logged;
    };
    const TCase cases[] = {
        {"a trigger's exception", true, "The database refuses the receipt"},
        {"not the claiming connection", false, "is not this connection's transmission"},
    };
    const std::string previousLog = DefaultLogger().FileName();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        if (c.Trigger)
            Exec("CREATE OR ALTER TRIGGER RUN_REFUSE FOR SENDRECEIPT ACTIVE BEFORE INSERT AS "
                 "BEGIN EXCEPTION E_RUN_REFUSED; END");
        auto claimer = Connect();
        ASSERT_EQ(ClaimSendRecord(*claimer, RunFormId, "d1", "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        auto committer = c.Trigger ? std::move(claimer) : Connect();
        const std::string log = dir_.File(std::string("refused-") + (c.Trigger ? "1" : "2") +
                                          ".log");
        DefaultLogger().SetFileName(log);
        std::string error;
        EXPECT_FALSE(CommitReceivedReceipt(*committer, RunFormId, files_, error));
        DefaultLogger().SetFileName(previousLog);
        if (c.Trigger)
            Exec("DROP TRIGGER RUN_REFUSE");
        EXPECT_EQ(State(), "transmitting|");
        std::ifstream in(log);
        std::string line, found;
        while (std::getline(in, line))
            if (line.find("could not be committed with its record: ") != std::string::npos)
                found = line;
        EXPECT_NE(found.find(c.Logged), std::string::npos) << found;
    }
}

// This server's own lease: a run of another of its sessions whose connection is gone is that
// session's to finish; a run that ended without an outcome is told of.
TEST_F(SendRecordRunTest, ThisServersRunOnAGoneConnectionIsItsSessions) {
    auto first = ClaimedAndCutOff("d1");
    auto second = Connect();
    const TSendRecordVerdict running = ClaimSendRecord(*second, RunFormId, "d1", "A (2)");
    EXPECT_EQ(running.Claim, TSendRecordClaim::Refused);
    EXPECT_EQ(running.Text, "This application is being sent now from another window or server. "
                            "It was not sent a second time.");

    // The run ends with its receipt neither stored nor kept: the record stays for the notice.
    SetSendRecordOutcome(*first, RunFormId, SendRecordTransmitting);
    EXPECT_EQ(State(), "transmitting|");
    EXPECT_EQ(ClaimSendRecord(*second, RunFormId, "d1", "A (2)").Claim, TSendRecordClaim::Interrupted);
}

// A server's lease is written before its keeper returns, on a connection of its own; leases of
// servers long gone go at the start, and the server's own at its stop.
TEST_F(SendRecordRunTest, TheKeeperHoldsTheLeaseWhileTheServerRuns) {
    Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('OLD', "
         "'gone-host:/srv/gone/', 0, DATEADD(-2 DAY TO CURRENT_TIMESTAMP))");
    const std::vector<std::string> ours{ThisServerLease() + "|" + ThisSender() + "|"};
    {
        const TServerLeaseKeeper keeper({path_}, TestLogin(), nullptr);
        EXPECT_EQ(Rows("SELECT LEASEID, SENDER FROM SERVERLEASE"), ours);
        EXPECT_EQ(Rows("SELECT LEASEID, SENDER FROM SERVERLEASE WHERE LEASECONN IN (SELECT "
                       "MON$ATTACHMENT_ID FROM MON$ATTACHMENTS) AND LEASECONN <> "
                       "CURRENT_CONNECTION"),
                  ours);
    }
    EXPECT_EQ(Value("SELECT COUNT(*) FROM SERVERLEASE"), "0|");
}

// The keeper's start clears the leases renewed more than a day ago, whoever held them; an expired
// lease younger than that (a server restarting), another server's live one and this server's own
// stay.
TEST_F(SendRecordRunTest, TheKeepersStartClearsOnlyLeasesADayOld) {
    struct TCase {
        const char* Lease;
        const char* Renewed;
        bool Kept;
    };
    const TCase cases[] = {
        {"TWO-DAYS", "DATEADD(-2 DAY TO CURRENT_TIMESTAMP)", false},
        {"DAY-AND-A-MINUTE", "DATEADD(-1441 MINUTE TO CURRENT_TIMESTAMP)", false},
        {"DAY-LESS-A-MINUTE", "DATEADD(-1439 MINUTE TO CURRENT_TIMESTAMP)", true},
        {"EXPIRED-RECENTLY", "DATEADD(-2 MINUTE TO CURRENT_TIMESTAMP)", true},
        {"LIVE", "CURRENT_TIMESTAMP", true},
    };
    std::vector<std::string> kept{ThisServerLease() + "|"};
    for (const TCase& c : cases) {
        // Constant test text only: the lease and its time come from the table above.
        Exec(
            std::string("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('") +
            c.Lease + "', 'host-" + c.Lease + ":/srv/', CURRENT_CONNECTION, " + c.Renewed + ")");
        if (c.Kept)
            kept.push_back(std::string(c.Lease) + "|");
    }
    std::sort(kept.begin(), kept.end());
    const TServerLeaseKeeper keeper({path_}, TestLogin(), nullptr);
    EXPECT_EQ(Rows("SELECT LEASEID FROM SERVERLEASE ORDER BY LEASEID"), kept);
}

} // namespace
} // namespace eqir::test
