// The run of a transmission in its send record: only the run that claimed the record commits
// the office's receipt into it, also on a fresh connection once its own is gone; a settle beside
// another settle reports the filing; a record whose server still holds its lease is that
// server's to finish.

#include "data/local_query.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/server_lease.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/datetime.h"

#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
    /// What a claim refused by the live lease `lease` of the server at `place` says: when that
    /// server renewed it, by the database's clock, and when it lapses.
    std::string LeaseHeldText(const std::string& place, const std::string& lease) {
        auto q = admin_->NewQuery();
        q->SetSQL("SELECT RENEWED, DATEADD(60 SECOND TO RENEWED) FROM SERVERLEASE WHERE LEASEID "
                  "= :L");
        q->ParamByName("L").SetAsString(lease);
        q->Open();
        std::string renewed = "<no lease>", lapses = "<no lease>";
        if (!q->Eof()) {
            renewed = FormatDateTime("yyyy-mm-dd hh:nn:ss", q->Fields(0).AsDateTime());
            lapses = FormatDateTime("yyyy-mm-dd hh:nn:ss", q->Fields(1).AsDateTime());
        }
        q->Close();
        admin_->Commit();
        return "This application is being sent or settled by the server at " + place +
               ", which was running at " + renewed +
               " and may have stopped since. If it has, a Send from " + lapses +
               " on tells what became of its transmission. It was not sent a second time.";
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
// that server's lease was renewed within the expiry by the database's clock it is, and the
// claim names the server, whatever became of its connections; once the lease is not renewed for
// the whole expiry, or is gone, the user is told.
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
        // Its connections were ended while the database ran on: the server renews on others.
        {"renewed, its connection gone", "999999", "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Refused},
        {"renewed 59 seconds ago, its connection gone", "999999",
         "DATEADD(-59 SECOND TO CURRENT_TIMESTAMP)", false, TSendRecordClaim::Refused},
        {"not renewed within the expiry", live, "DATEADD(-61 SECOND TO CURRENT_TIMESTAMP)", false,
         TSendRecordClaim::Interrupted},
        {"no lease", "", "", false, TSendRecordClaim::Interrupted},
        // A later lease under the same identity: a copy of that installation as well as its
        // restart, so its earlier lease lapses on its own.
        {"a later lease of its installation", live, "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Refused, true},
        {"a later lease of its installation, its own lapsed", live,
         "DATEADD(-61 SECOND TO CURRENT_TIMESTAMP)", false, TSendRecordClaim::Interrupted, true},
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
            EXPECT_EQ(verdict.Text, LeaseHeldText("other-host:/srv/other/", "LEASE-B"));
            EXPECT_EQ(State(), "transmitting|");
        } else {
            EXPECT_NE(verdict.Text.find("was interrupted"), std::string::npos) << verdict.Text;
            EXPECT_EQ(State(), "told|");
        }
    }
}

// A record told while its sender's lease had lapsed (that server cut off from the database for
// longer than the expiry) is that server's again once it renews: every claim is refused naming
// it, as a running server's is; a lease that stays lapsed or gone, or this server's own lease
// without a run of its own, lets the claim go.
TEST_F(SendRecordRunTest, ATransmissionToldIsRefusedWhileItsSendersLeaseLivesAgain) {
    struct TCase {
        const char* Name;
        const char* State;
        /// The lease the record names; none when empty.
        std::string Lease;
        /// Its renewal; no lease row when empty.
        std::string Renewed;
        /// Another session of this server runs the record's token.
        bool OwnRun;
        TSendRecordClaim Claim;
        const char* Text;
    };
    const std::string otherServer = "<the lease's text>";
    const std::string ownSession = "This application is being sent now from another window or "
                                   "server. It was not sent a second time.";
    const TCase cases[] = {
        {"told, renewed again", "told", "LEASE-B", "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Refused, otherServer.c_str()},
        {"told the PMS, renewed again", "told the PMS", "LEASE-B", "CURRENT_TIMESTAMP", false,
         TSendRecordClaim::Refused, otherServer.c_str()},
        {"told, still lapsed", "told", "LEASE-B", "DATEADD(-61 SECOND TO CURRENT_TIMESTAMP)",
         false, TSendRecordClaim::Claimed, ""},
        {"told, its lease gone", "told", "LEASE-B", "", false, TSendRecordClaim::Claimed, ""},
        {"told, no lease named", "told", "", "", false, TSendRecordClaim::Claimed, ""},
        {"told, another session of this server runs it", "told", ThisServerLease(),
         "CURRENT_TIMESTAMP", true, TSendRecordClaim::Refused, ownSession.c_str()},
        {"told, this server's lease, no run", "told", ThisServerLease(), "CURRENT_TIMESTAMP",
         false, TSendRecordClaim::Claimed, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        Exec("DELETE FROM SERVERLEASE");
        ASSERT_TRUE(admin_->ExecSQL(
            "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
            "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (7, 'd1', 'other-host:/srv/other/', "
            "'B (7)', 999999, :L, 'RUN-B', CURRENT_TIMESTAMP, :S)",
            {{"L", c.Lease.empty() ? Variant::Null() : Variant(c.Lease)},
             {"S", Variant(std::string(c.State))}}));
        admin_->Commit();
        if (!c.Renewed.empty()) {
            ASSERT_TRUE(admin_->ExecSQL(
                "INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES (:L, "
                "'other-host:/srv/other/', 999999, " + c.Renewed + ")",
                {{"L", Variant(c.Lease)}}));
        }
        admin_->Commit();
        auto running = Connect();
        if (c.OwnRun)
            BeginSendRun(*running, RunFormId, "RUN-B");
        auto claimer = Connect();
        const TSendRecordVerdict verdict = ClaimSendRecord(*claimer, RunFormId, "d2", "A (1)");
        EndSendRun(*running, RunFormId);
        EXPECT_EQ(verdict.Claim, c.Claim) << verdict.Text;
        EXPECT_EQ(verdict.Text, c.Text == otherServer
                                    ? LeaseHeldText("other-host:/srv/other/", "LEASE-B")
                                    : std::string(c.Text));
        EXPECT_EQ(State(), std::string(c.Claim == TSendRecordClaim::Claimed ? "transmitting"
                                                                             : c.State) +
                               "|");
        if (c.Claim == TSendRecordClaim::Claimed)
            EndSendRun(*claimer, RunFormId);
    }
}

// The run of a record told while this server's lease had lapsed writes its outcome when it
// ends: nobody claimed the record since. The receipt it kept is named to the next claim, and a
// run that knows nothing of its receipt lets go of its lease; another run's outcome writes
// nothing.
TEST_F(SendRecordRunTest, TheOutcomeOfARunToldMeanwhileIsWritten) {
    struct TCase {
        const char* Name;
        const char* Told;
        const char* Outcome;
        /// The record's token is another run's.
        bool OtherRun;
        const char* After;
    };
    const TCase cases[] = {
        {"receipt kept", "told", SendRecordReceiptKept, false, "receipt kept|kept|"},
        {"receipt kept, told the PMS", "told the PMS", SendRecordReceiptKept, false,
         "receipt kept|kept|"},
        {"failed", "told", SendRecordFailed, false, "failed|kept|"},
        {"receipt lost", "told", SendRecordReceiptLost, false, "receipt lost|none|"},
        {"nothing known", "told", SendRecordTransmitting, false, "told|none|"},
        {"another run's record", "told", SendRecordReceiptKept, true, "told|kept|"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        auto claimer = ClaimedAndCutOff("d1");
        Exec(std::string("UPDATE SENDRECORD SET STATE = '") + c.Told + "'" +
             (c.OtherRun ? ", RUNTOKEN = 'RUN-B'" : ""));
        SetSendRecordOutcome(*claimer, RunFormId, c.Outcome, "/srv/pkg on the server at here");
        EXPECT_EQ(Value("SELECT STATE, CASE WHEN SENDERLEASE IS NULL THEN 'none' ELSE 'kept' END "
                        "FROM SENDRECORD WHERE FORMID = 7"),
                  c.After);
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

// The database ended this server's connections, its lease's among them (an administrator, a
// network reset): as soon as the send record's road finds its own connection gone, the lease is
// renewed on a new connection, not at the keeper's next period.
TEST_F(SendRecordRunTest, AnEndedLeaseConnectionIsRenewedOnceARunFindsItsConnectionGone) {
    const TServerLeaseKeeper keeper({path_}, TestLogin(), nullptr,
                                    {std::chrono::hours(1), std::chrono::hours(1)});
    const std::string leaseConn =
        "SELECT LEASECONN FROM SERVERLEASE WHERE LEASEID = '" + ThisServerLease() + "'";
    const std::string before = Value(leaseConn);
    ASSERT_NE(before, "<no row>");
    EndAttachment(std::stoll(before));
    auto claimer = ClaimedAndCutOff("d1");
    std::string error;
    EXPECT_TRUE(CommitReceivedReceipt(*claimer, RunFormId, files_, error)) << error;
    EXPECT_TRUE(WaitUntil([&] {
        return Value(leaseConn) != before &&
               Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = (" +
                     leaseConn + ")") == "1|";
    })) << "the lease is renewed on a new connection";
    EXPECT_EQ(State(), "received|");
}

// Another server renewing a lease under this installation's identity while this one runs is a
// copy of this installation, never taken for it started again and never a reason to take a lease
// for dead. When it ran before this server started, this one takes a new identity; when it
// started later, this one logs it and keeps its own (the other takes a new one); a lease of this
// identity that lived at the start and is not renewed again (an earlier run of this
// installation) is neither.
TEST_F(SendRecordRunTest, ACopyRunningUnderThisIdentityIsFoundNotTakenForARestart) {
    struct TCase {
        const char* Name;
        /// Its lease lived before this server's keeper started.
        bool RanFirst;
        /// It goes on renewing.
        bool Renews;
        bool Replaced;
        const char* Logged;
    };
    const TCase cases[] = {
        {"a copy that ran first", true, true, true, ". That one ran first"},
        {"a copy that started later", false, true, false,
         ". That one started later and takes a new identity"},
        {"an earlier run of this installation", true, false, false, nullptr},
    };
    const std::string previousLog = DefaultLogger().FileName();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        std::filesystem::create_directories(root.File("root/bin"));
        OverrideProgramPath(root.File("root/bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("server.log"));
        Exec("DELETE FROM SERVERLEASE");
        const std::string identity = ThisInstallation();
        const std::string renewCopy =
            "UPDATE OR INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
            "('LEASE-COPY', 'copy-host:/srv/copy/|" +
            identity + "', 0, CURRENT_TIMESTAMP) MATCHING (LEASEID)";
        if (c.RanFirst)
            Exec(renewCopy);
        {
            const TServerLeaseKeeper keeper({path_}, TestLogin(), nullptr,
                                            {std::chrono::milliseconds(20),
                                             std::chrono::milliseconds(100)});
            if (!c.RanFirst)
                Exec(renewCopy);
            // Watched for several checks by this server's own renewals.
            const std::string ownRenewals =
                "SELECT DATEDIFF(MILLISECOND FROM (SELECT RENEWED FROM SERVERLEASE WHERE "
                "LEASEID = 'LEASE-COPY') TO RENEWED) FROM SERVERLEASE WHERE LEASEID = '" +
                ThisServerLease() + "'";
            const auto logged = [&] {
                return ReadFileBytes(root.File("server.log")).find("Another server runs") !=
                       std::string::npos;
            };
            EXPECT_TRUE(WaitUntil([&] {
                if (c.Renews)
                    Exec(renewCopy);
                if (c.Logged)
                    return logged();
                const std::string ahead = Value(ownRenewals);
                return ahead != "<no row>" && std::stoi(ahead) > 500;
            })) << ReadFileBytes(root.File("server.log"));
            const std::string log = ReadFileBytes(root.File("server.log"));
            if (c.Logged) {
                EXPECT_NE(log.find("Another server runs under this installation's identity " +
                                   identity + " in " + path_ +
                                   " at the same time as this one (the server at "
                                   "copy-host:/srv/copy/, lease LEASE-COPY)"),
                          std::string::npos)
                    << log;
                EXPECT_NE(log.find(c.Logged), std::string::npos) << log;
            } else {
                EXPECT_FALSE(logged()) << log;
            }
            EXPECT_EQ(ThisInstallation() != identity, c.Replaced);
            EXPECT_EQ(root.Read("root/data/installation.id"), ThisInstallation() + "\n");
            if (c.Replaced) {
                EXPECT_TRUE(WaitUntil([&] {
                    return Value("SELECT SENDER FROM SERVERLEASE WHERE LEASEID = '" +
                                 ThisServerLease() + "'") == ThisSender() + "|";
                })) << "the lease names the new identity";
            }
        }
        DefaultLogger().SetFileName(previousLog);
        OverrideProgramPath("");
    }
}

// The process that starts on a root holds its instance lock: an earlier run of this
// installation on this root (same host, root and identity) is gone. Its live lease ends at the
// keeper's start, so that the send it cut off is told of at once, on each road (the gateway
// queue's start telling the PMS, a person's notice, another claim), and the next send goes. A
// lease of this identity elsewhere (a copy) and one of this root under another identity stay.
TEST_F(SendRecordRunTest, TheStartEndsTheLeasesOfEarlierRunsOnItsRoot) {
    const std::string place = SenderPlace(ThisSender());
    struct TCase {
        const char* Name;
        std::string Sender;
        /// How the cut-off send is told of next.
        void (*Tell)(TLocalDataSet&, std::int32_t);
        bool Ended;
        const char* State;
    };
    const std::string copy = "copy-host:/srv/copy/|" + ThisInstallation();
    const std::string otherIdentity = place + "|0123456789ABCDEF0123456789ABCDEF";
    const TCase cases[] = {
        {"an earlier run, the queue's start", ThisSender(), &TellSendRecordToPMS, true,
         "told the PMS"},
        {"an earlier run, a person's notice", ThisSender(), &TellSendRecord, true, "told"},
        {"an earlier run, another claim", ThisSender(), nullptr, true, "told"},
        {"a copy elsewhere", copy, &TellSendRecordToPMS, false, "transmitting"},
        {"another identity on this root", otherIdentity, &TellSendRecord, false, "transmitting"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        Exec("DELETE FROM SERVERLEASE");
        // Killed in the office's hold a moment ago: its lease lives, its connection is gone.
        ASSERT_TRUE(admin_->ExecSQL(
            "INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('EARLIER', "
            ":S, 999999, CURRENT_TIMESTAMP)",
            {{"S", Variant(c.Sender)}}));
        ASSERT_TRUE(admin_->ExecSQL(
            "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
            "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (7, 'd1', :S, 'PMS send queue', "
            "999999, 'EARLIER', 'RUN-E', CURRENT_TIMESTAMP, 'transmitting')",
            {{"S", Variant(c.Sender)}}));
        admin_->Commit();
        {
            const TServerLeaseKeeper keeper({path_}, TestLogin(), nullptr,
                                            {std::chrono::hours(1), std::chrono::hours(1)});
            EXPECT_EQ(Value("SELECT COUNT(*) FROM SERVERLEASE WHERE LEASEID = 'EARLIER'"),
                      c.Ended ? "0|" : "1|");
            auto db = Connect();
            if (c.Tell) {
                c.Tell(*db, RunFormId);
                EXPECT_EQ(State(), std::string(c.State) + "|");
            } else {
                const TSendRecordVerdict verdict = ClaimSendRecord(*db, RunFormId, "d2", "A (1)");
                EXPECT_EQ(verdict.Claim, TSendRecordClaim::Interrupted) << verdict.Text;
                EXPECT_EQ(State(), std::string(c.State) + "|");
            }
            // Told once: the next send goes.
            if (c.Ended) {
                EXPECT_EQ(ClaimSendRecord(*db, RunFormId, "d2", "A (1)").Claim,
                          TSendRecordClaim::Claimed);
                EndSendRun(*db, RunFormId);
            }
        }
    }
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
