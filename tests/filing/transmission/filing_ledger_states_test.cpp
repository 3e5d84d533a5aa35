// Every move of a filing's durable state, verb by verb: for each state the send record can be in
// and each kind of sender it can name (a live connection, a live server, one gone, this
// connection's own ended run), what the verb answers and what the record, its receipt rows, the
// application, the mark and the receipts on this server's disk are after it.
//
// Moves checked elsewhere the same way, not again here:
//   the claim over a lapsed lease, a restarted database, a later lease of the installation:
//     SendRecordRunTest.ARecordOfALiveServerIsRefusedNamingIt;
//   the claim over a record told while its sender's lease had lapsed, and that run's outcome:
//     SendRecordRunTest.ATransmissionToldIsRefusedWhileItsSendersLeaseLivesAgain,
//     .TheOutcomeOfARunToldMeanwhileIsWritten;
//   the claim over another session's run of this server:
//     SendRecordRunTest.ThisServersRunOnAGoneConnectionIsItsSessions;
//   many claims of one finished record at once:
//     SendRecordClaim.OneFinishedRecordClaimedByManyConnectionsAtOnceIsGrantedToOne;
//   the receipt's commit by another connection, into a told, failed, filed or kept record,
//   through a fresh connection, with an earlier run's token:
//     SendRecordRunTest.OnlyTheClaimingConnectionCommitsTheReceipt,
//     .ARecordNotTransmittingTakesNoReceipt, .AGoneClaimingConnectionCommitsThroughAFreshOne,
//     .AnEarlierRunsTokenWritesNothing;
//   two settles at once: SendRecordRunTest.ASettleBesideAnotherReportsTheFiling;
//   the start's decision on a mark with its receipt in hand, counted, kept or sent meanwhile:
//     SendMarkDecision.EachMarkIsSettledOrKeptForTheUser,
//     PostponedSendTest.AStartSettlesEachMarkACrashLeft;
//   the notice of a mark without a record, and of one with its receipt in hand:
//     PostponedSendTest.AnInterruptedSendIsToldOnceBeforeItGoesAhead;
//   the background retry of a receipt in hand:
//     ServerReceiptTest.AReceiptInHandLandsInTheBackgroundOnceTheDatabaseTakesIt;
//   a receipt beside a mark of a database this server does not serve:
//     UnservedMarkTest.AReceiptBesideAMarkOfAnUnservedDatabaseRefusesTheSend;
//   marks kept under the database's name moved under its identity:
//     ServerReceiptTest.AMarkKeptUnderTheDatabasesNameIsFoundAndDecided;
//   the save for offline filing judged by the record:
//     SettleRoadsTest.ASaveForOfflineFilingSettlesOrStopsByTheRecord.

#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "filing/transmission/postponed_send.h"

#include "data/db_files.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

constexpr int LedgerForm = 17;
const std::string LedgerFormText = std::to_string(LedgerForm);
const std::string LedgerOtherServer = "other-host:/srv/other/";

/// Who the record names as its sender.
enum class TLedgerSender {
    /// Another connection that still lives, no lease.
    LiveConnection,
    /// Another server whose lease lives; the claiming connection is gone.
    LiveServer,
    /// Its connection gone and its server's lease not renewed for longer than the expiry.
    Gone,
    /// The connection the verb runs on, this server's lease, a run that has ended.
    ThisRunEnded,
};

/// The record before a verb: none when State is null.
struct TLedgerRecord {
    const char* State = nullptr;
    TLedgerSender Sender = TLedgerSender::Gone;
    /// SENDRECEIPT holds the three files of a checked receipt.
    bool ReceiptRows = false;
};

/// A record in `state` left by `sender`; with a checked receipt's rows when `rows`.
TLedgerRecord Recorded(const char* state, TLedgerSender sender = TLedgerSender::Gone,
                       bool rows = false) {
    return {state, sender, rows};
}
const TLedgerRecord NoRecord{};

class FilingLedgerStatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverrideProgramPath(dir_.File("root/bin/eqir3-server"));
        fs::create_directories(dir_.File("root/log"));
        path_ = MakeTestDatabase(dir_);
        dir_.Write("root/config/eqir3-server.conf",
                   "[Location]\nDataBaseProduction=" + path_ + "\n");
        admin_ = ConnectTestDatabase(path_);
        live_ = ConnectTestDatabase(path_);
        // A database that refuses to close this one application stands for any store refused.
        Exec("CREATE EXCEPTION E_LEDGER_REFUSED 'The database refuses the receipt'");
        Exec("CREATE TRIGGER LEDGER_REFUSE_C FOR PATAPPL ACTIVE BEFORE UPDATE AS BEGIN IF "
             "(NEW.APPSTATUS = 'C' AND NEW.REFNO = 'refuses C') THEN EXCEPTION E_LEDGER_REFUSED; "
             "END");
        receipt_ = {dir_.Write("in/P17.rpt", "the receipt"),
                    dir_.Write("in/xmit-receipt.xml", "<APPNO>EP17</APPNO>"),
                    dir_.Write("in/receipt.pdf", "%PDF receipt"), std::nullopt};
        package_ = dir_.Write("in/P17.zg1", "the package sent");
    }
    void TearDown() override {
        live_.reset();
        admin_.reset();
        OverrideProgramPath("");
    }

    std::unique_ptr<TLocalDataSet> Connect() { return ConnectTestDatabase(path_); }
    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(admin_->ExecSQL(sql, params)) << sql;
        admin_->Commit();
    }
    std::string Value(const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(*admin_, sql);
        admin_->Commit();
        return rows.empty() ? "<no row>" : rows.front();
    }

    /// A fresh application in `status`, nothing recorded, stored or leased; 'X' is one ready to
    /// send that the database refuses to close.
    void Fresh(char status = 'R') {
        Exec("DELETE FROM SENDRECORD");
        Exec("DELETE FROM SENDRECEIPT");
        Exec("DELETE FROM SERVERLEASE");
        Exec("DELETE FROM DIRECTORY WHERE FORMID = " + LedgerFormText);
        Exec("DELETE FROM FAT WHERE FORMID = " + LedgerFormText);
        Exec("DELETE FROM FORMS WHERE FORMID = " + LedgerFormText);
        Exec("DELETE FROM PATAPPL WHERE APPLSEQNO = " + std::to_string(LedgerForm + 1000));
        TTestForm form;
        form.FormID = LedgerForm;
        form.RefNo = status == 'X' ? "refuses C" : "ref17";
        form.Status = status == 'X' ? 'R' : status;
        InsertTestForm(*admin_, form);
        Exec("UPDATE FORMS SET RETRY = 2 WHERE FORMID = " + LedgerFormText);
    }

    /// Writes `record` as its sender left it; `own` is the connection the verb then runs on.
    /// Returns the record's columns as Record() reads them.
    std::string Seed(const TLedgerRecord& record, TLocalDataSet& own) {
        if (!record.State)
            return "<no row>";
        std::string conn = "999999";
        Variant lease = Variant::Null();
        switch (record.Sender) {
        case TLedgerSender::LiveConnection:
            conn = std::to_string(live_->Attachment()->AttachmentId());
            break;
        case TLedgerSender::LiveServer:
        case TLedgerSender::Gone:
            lease = Variant(std::string("LEASE-B"));
            Exec(std::string("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) "
                             "VALUES ('LEASE-B', :S, :C, ") +
                     (record.Sender == TLedgerSender::LiveServer
                          ? "CURRENT_TIMESTAMP)"
                          : "DATEADD(-61 SECOND TO CURRENT_TIMESTAMP))"),
                 {{"S", Variant(LedgerOtherServer)},
                  {"C", Variant(live_->Attachment()->AttachmentId())}});
            break;
        case TLedgerSender::ThisRunEnded:
            conn = std::to_string(own.Attachment()->AttachmentId());
            lease = Variant(ThisServerLease());
            break;
        }
        Exec("INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
             "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (:F, 'd-before', :S, 'B (7)', " +
                 conn + ", :L, 'RUN-BEFORE', CAST('2026-12-14 14:00:00' AS TIMESTAMP), :STATE)",
             {{"F", Variant(LedgerForm)},
              {"S", Variant(LedgerOtherServer)},
              {"L", lease},
              {"STATE", Variant(std::string(record.State))}});
        if (record.ReceiptRows)
            for (const auto& file : {receipt_.Rpt, receipt_.Document, receipt_.Pdf})
                Exec("INSERT INTO SENDRECEIPT (FORMID, FILENAME, CONTENT) VALUES (:F, :N, :C)",
                     {{"F", Variant(LedgerForm)},
                      {"N", Variant(fs::path(*file).filename().string())},
                      {"C", Variant(dir_.Read("in/" + fs::path(*file).filename().string()))}});
        return Record();
    }
    /// `record` (as Record() reads it) once told: this server's lease no longer named.
    static std::string Told(std::string record) {
        if (const std::size_t at = record.find("|" + ThisServerLease() + "|");
            at != std::string::npos)
            record.replace(at + 1, ThisServerLease().size(), "<null>");
        return record;
    }
    /// The record's state, package, connection, lease and run token.
    std::string Record() {
        return Value("SELECT STATE, PKGDIGEST, CAST(SENDERCONN AS INTEGER), SENDERLEASE, "
                     "RUNTOKEN FROM SENDRECORD WHERE FORMID = " +
                     LedgerFormText);
    }
    std::string State() {
        return Value("SELECT STATE FROM SENDRECORD WHERE FORMID = " + LedgerFormText);
    }
    /// The record as a claim by `claimer` writes it for the package "d-new".
    std::string ClaimedBy(TLocalDataSet& claimer) {
        const std::string token = SendRunToken(claimer, LedgerForm);
        EXPECT_EQ(token.size(), 32u) << "the claim's run is this connection's";
        return "transmitting|d-new|" + std::to_string(claimer.Attachment()->AttachmentId()) + "|" +
               ThisServerLease() + "|" + token + "|";
    }
    /// The names of the receipt files the record holds.
    std::string ReceiptRows() {
        std::string names;
        for (const std::string& row :
             RowTexts(*admin_, "SELECT FILENAME FROM SENDRECEIPT WHERE FORMID = " + LedgerFormText +
                                   " ORDER BY FILENAME"))
            names += row;
        admin_->Commit();
        return names;
    }
    /// Status, receipt flag, application number and receipt files stored with the application.
    std::string Application() {
        return Value("SELECT p.APPSTATUS, f.RECEIPT, f.APPLRECNO, (SELECT COUNT(*) FROM DIRECTORY "
                     "d WHERE d.FORMID = f.FORMID AND d.FILETYPE = 1006) FROM FORMS f JOIN PATAPPL "
                     "p ON p.APPLSEQNO = f.APPLSEQNO WHERE f.FORMID = " +
                     LedgerFormText);
    }
    std::string Retry() {
        return Value("SELECT RETRY FROM FORMS WHERE FORMID = " + LedgerFormText);
    }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<TLocalDataSet> admin_;
    /// A connection that lives through the test: a live sender's, and a live lease's.
    std::unique_ptr<TLocalDataSet> live_;
    TReceiptFiles receipt_;
    std::string package_;
};

constexpr const char* LedgerReady = "R|<null>|<null>|0|";
constexpr const char* LedgerClosed = "C|<null>|<null>|0|";
constexpr const char* LedgerSettled = "C|R|EP17|3|";
constexpr const char* LedgerRows = "P17.rpt|receipt.pdf|xmit-receipt.xml|";

// ---------------------------------------------------------------- the record

TEST_F(FilingLedgerStatesTest, TheClaimMovesEachRecordAsItsSenderAllows) {
    using S = TLedgerSender;
    using C = TSendRecordClaim;
    struct Case {
        const char* Name;
        TLedgerRecord Before;
        char Status;
        C Claim;
        /// A part of the text; empty when none is shown.
        const char* Text;
        /// The state after; "claimed" for the claim's own record, null for unchanged.
        const char* After;
        const char* Rows;
        const char* Application;
    };
    const Case cases[] = {
        {"no record", NoRecord, 'R', C::Claimed, "", "claimed", "", LedgerReady},
        {"no record, sent meanwhile", NoRecord, 'C', C::Refused, "sent meanwhile", nullptr, "",
         LedgerClosed},
        {"failed", Recorded("failed"), 'R', C::Claimed, "", "claimed", "", LedgerReady},
        {"filed, ready again", Recorded("filed"), 'R', C::Claimed, "", "claimed", "", LedgerReady},
        {"filed, sent meanwhile", Recorded("filed"), 'C', C::Refused, "sent meanwhile", nullptr, "",
         LedgerClosed},
        {"told", Recorded("told"), 'R', C::Claimed, "", "claimed", "", LedgerReady},
        // The PMS heard of the gateway queue's cut-off send: its next send is not told again.
        {"told the PMS", Recorded("told the PMS"), 'R', C::Claimed, "", "claimed", "", LedgerReady},
        {"transmitting, its connection lives", Recorded("transmitting", S::LiveConnection), 'R',
         C::Refused, "is being sent now from another window or server", nullptr, "", LedgerReady},
        {"transmitting, its server lives", Recorded("transmitting", S::LiveServer), 'R', C::Refused,
         "being sent or settled by the server at other-host:/srv/other/", nullptr, "", LedgerReady},
        {"transmitting, its sender gone", Recorded("transmitting"), 'R', C::Interrupted,
         "was interrupted and may have reached the office", "told", "", LedgerReady},
        {"transmitting, this connection's ended run", Recorded("transmitting", S::ThisRunEnded),
         'R', C::Interrupted, "was interrupted", "told", "", LedgerReady},
        {"received", Recorded("received", S::Gone, true), 'R', C::Filed,
         "The changes signed since were not sent", "filed", "", LedgerSettled},
        {"received, its store refused", Recorded("received", S::Gone, true), 'X',
         C::ReceiptElsewhere, "could not be stored", nullptr, LedgerRows, LedgerReady},
        {"receipt kept", Recorded("receipt kept"), 'R', C::ReceiptElsewhere,
         "kept by the server at other-host:/srv/other/", nullptr, "", LedgerReady},
        {"receipt lost", Recorded("receipt lost"), 'R', C::ReceiptElsewhere,
         "by the server at other-host:/srv/other/, which could be neither stored in the database "
         "nor kept on that server's disk",
         nullptr, "", LedgerReady},
        {"receipt stranded", Recorded("receipt stranded"), 'R', C::ReceiptElsewhere,
         "by the server at other-host:/srv/other/, whose receipt lies in", nullptr, "",
         LedgerReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Status);
        auto claimer = Connect();
        const std::string before = Seed(c.Before, *claimer);
        const TSendRecordVerdict verdict = ClaimSendRecord(*claimer, LedgerForm, "d-new", "A (1)");
        EXPECT_EQ(verdict.Claim, c.Claim) << verdict.Text;
        EXPECT_EQ(verdict.Text.empty(), !*c.Text) << verdict.Text;
        EXPECT_NE(verdict.Text.find(c.Text), std::string::npos) << verdict.Text;
        // Moved, not taken: a record told of still names the run it was told of; this server's
        // own lease no longer stands for it, another server's stays should it live again.
        const std::string after = !c.After ? before
                                  : std::string(c.After) == "claimed"
                                      ? ClaimedBy(*claimer)
                                      : Told(c.After + before.substr(before.find('|')));
        EXPECT_EQ(Record(), after);
        EXPECT_EQ(SendRunToken(*claimer, LedgerForm).empty(), c.Claim != C::Claimed)
            << "a run of this connection only when claimed";
        EXPECT_EQ(ReceiptRows(), c.Rows);
        EXPECT_EQ(Application(), c.Application);
        EndSendRun(*claimer, LedgerForm);
    }
}

// The user was told of this server's mark: only a record whose sender is gone becomes "told".
TEST_F(FilingLedgerStatesTest, TellingMovesOnlyATransmissionWhoseSenderIsGone) {
    using S = TLedgerSender;
    struct Case {
        const char* Name;
        TLedgerRecord Before;
        /// The state after; null for unchanged.
        const char* After;
    };
    const Case cases[] = {
        {"no record", NoRecord, nullptr},
        {"transmitting, its sender gone", Recorded("transmitting"), "told"},
        {"transmitting, this connection's ended run", Recorded("transmitting", S::ThisRunEnded),
         "told"},
        {"transmitting, its connection lives", Recorded("transmitting", S::LiveConnection),
         nullptr},
        {"transmitting, its server lives", Recorded("transmitting", S::LiveServer), nullptr},
        {"received", Recorded("received", S::Gone, true), nullptr},
        {"receipt kept", Recorded("receipt kept"), nullptr},
        {"failed", Recorded("failed"), nullptr},
        {"filed", Recorded("filed"), nullptr},
        {"told", Recorded("told"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        auto teller = Connect();
        const std::string before = Seed(c.Before, *teller);
        TellSendRecord(*teller, LedgerForm);
        EXPECT_EQ(Record(), c.After ? Told(c.After + before.substr(before.find('|'))) : before);
        EXPECT_EQ(ReceiptRows(), c.Before.ReceiptRows ? LedgerRows : "");
    }
}

// The checked receipt's commit writes nothing unless the record is this run's transmission: a
// record already holding a receipt keeps the one it holds, and no record takes rows at all.
TEST_F(FilingLedgerStatesTest, TheReceiptsCommitWritesNothingIntoARecordNotTransmitting) {
    const std::string earlier = dir_.Write("earlier/E17.rpt", "an earlier receipt");
    struct Case {
        const char* Name;
        bool Received;
    };
    for (const Case c : {Case{"no record", false}, Case{"received already", true}}) {
        SCOPED_TRACE(c.Name);
        Fresh();
        auto committer = Connect();
        std::string before = "<no row>";
        if (c.Received) {
            ASSERT_EQ(ClaimSendRecord(*committer, LedgerForm, "d-new", "A (1)").Claim,
                      TSendRecordClaim::Claimed);
            std::string error;
            ASSERT_TRUE(CommitReceivedReceipt(
                *committer, LedgerForm, {earlier, std::nullopt, std::nullopt, std::nullopt}, error))
                << error;
            before = Record();
            ASSERT_EQ(before.rfind("received|", 0), 0u) << before;
        }
        std::string error;
        EXPECT_FALSE(CommitReceivedReceipt(*committer, LedgerForm, receipt_, error));
        EXPECT_NE(error.find("is not this connection's transmission"), std::string::npos) << error;
        EXPECT_EQ(Record(), before);
        EXPECT_EQ(ReceiptRows(), c.Received ? "E17.rpt|" : "");
        EndSendRun(*committer, LedgerForm);
    }
}

// Whoever settles: a record holding a receipt is filed with the receipt stored and the
// application closed in one commit, or stays as it is when the database refuses; any other
// record is left alone.
TEST_F(FilingLedgerStatesTest, TheSettleFilesOnlyARecordHoldingAReceipt) {
    using S = TLedgerSender;
    using O = TSettleOutcome;
    struct Case {
        const char* Name;
        TLedgerRecord Before;
        char Status;
        O Outcome;
        const char* Rows;
        const char* Application;
    };
    const Case cases[] = {
        {"received", Recorded("received", S::Gone, true), 'R', O::Settled, "", LedgerSettled},
        {"received, its sender alive", Recorded("received", S::LiveConnection, true), 'R',
         O::Settled, "", LedgerSettled},
        {"received, its store refused", Recorded("received", S::Gone, true), 'X', O::Failed,
         LedgerRows, LedgerReady},
        {"no record", NoRecord, 'R', O::NotReceived, "", LedgerReady},
        {"transmitting", Recorded("transmitting"), 'R', O::NotReceived, "", LedgerReady},
        {"told", Recorded("told"), 'R', O::NotReceived, "", LedgerReady},
        {"receipt kept", Recorded("receipt kept"), 'R', O::NotReceived, "", LedgerReady},
        {"failed", Recorded("failed"), 'R', O::NotReceived, "", LedgerReady},
        {"filed", Recorded("filed"), 'R', O::NotReceived, "", LedgerReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Status);
        auto settler = Connect();
        const std::string before = Seed(c.Before, *settler);
        std::string error;
        EXPECT_EQ(SettleReceivedRecord(*settler, LedgerForm, error), c.Outcome) << error;
        EXPECT_EQ(error.empty(), c.Outcome != O::Failed) << error;
        EXPECT_EQ(Record(),
                  c.Outcome == O::Settled ? "filed" + before.substr(before.find('|')) : before);
        EXPECT_EQ(ReceiptRows(), c.Rows);
        EXPECT_EQ(Application(), c.Application);
    }
}

// The close rides in the commit that stores a receipt with the application: every record but
// another live sender's transmission becomes "filed" with it, and none when the store rolls
// back.
TEST_F(FilingLedgerStatesTest, TheCloseFilesTheRecordWithTheStoreUnlessAnotherSenderLives) {
    using S = TLedgerSender;
    struct Case {
        const char* Name;
        TLedgerRecord Before;
        bool Filed;
        bool RolledBack = false;
        /// The store is of a receipt other than the one the record holds.
        bool AnotherReceipt = false;
    };
    const Case cases[] = {
        {"no record", NoRecord, false},
        {"transmitting, this connection's", Recorded("transmitting", S::ThisRunEnded), true},
        {"transmitting, its sender gone", Recorded("transmitting"), true},
        {"transmitting, its connection lives", Recorded("transmitting", S::LiveConnection), false},
        {"transmitting, its server lives", Recorded("transmitting", S::LiveServer), false},
        {"received", Recorded("received", S::Gone, true), true},
        {"receipt kept", Recorded("receipt kept"), true},
        {"told", Recorded("told"), true},
        {"failed", Recorded("failed"), true},
        {"received, its store rolled back", Recorded("received", S::Gone, true), false, true},
        // Another filing's receipt in the record stays for its settle.
        {"received, another receipt stored", Recorded("received", S::Gone, true), false, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        auto storer = Connect();
        const std::string before = Seed(c.Before, *storer);
        storer->StartTransaction();
        CloseSendRecordIn(*storer, LedgerForm,
                          c.AnotherReceipt ? SHA256FileHex(package_) : ReceiptDigest(*receipt_.Rpt));
        if (c.RolledBack)
            storer->Rollback();
        else
            storer->Commit();
        EXPECT_EQ(Record(), c.Filed ? "filed" + before.substr(before.find('|')) : before);
        EXPECT_EQ(ReceiptRows(), c.Before.ReceiptRows && !c.Filed ? LedgerRows : "");
    }
}

// The run's end writes its outcome into its own transmitting record only, and the next claim of
// the same session acts on it: a receipt kept only where one is kept; an accepted receipt the
// road knows it lost refuses every claim with where it lay; one nothing is known of leaves the
// record to be told of.
TEST_F(FilingLedgerStatesTest, TheOutcomeEndsOnlyItsOwnRunAndTheNextClaimActsOnIt) {
    using C = TSendRecordClaim;
    enum class TBefore { Claimed, ReceiptCommitted, TakenByAnotherRun };
    struct Case {
        const char* Name;
        TBefore Before;
        bool Filed, Accepted, Kept;
        /// The record's state and lease after; the lease is this server's unless "<null>".
        const char* State;
        const char* Lease;
        C Next;
        /// The road knows the accepted receipt was neither stored nor kept.
        bool Lost = false;
    };
    const Case cases[] = {
        {"filed", TBefore::Claimed, true, true, false, "filed", "ours", C::Claimed},
        {"failed before a receipt", TBefore::Claimed, false, false, false, "failed", "ours",
         C::Claimed},
        {"accepted, its receipt kept", TBefore::Claimed, false, true, true, "receipt kept", "ours",
         C::ReceiptElsewhere},
        {"accepted, nothing known of its receipt", TBefore::Claimed, false, true, false,
         "transmitting", "<null>", C::Interrupted},
        {"accepted, its receipt lost", TBefore::Claimed, false, true, false, "receipt lost",
         "<null>", C::ReceiptElsewhere, true},
        {"lost, its receipt in the record", TBefore::ReceiptCommitted, false, true, false,
         "received", "ours", C::Filed, true},
        {"accepted, its receipt in the record", TBefore::ReceiptCommitted, false, true, false,
         "received", "ours", C::Filed},
        {"failed after its receipt was committed", TBefore::ReceiptCommitted, false, false, false,
         "received", "ours", C::Filed},
        {"its record told of and taken by another run", TBefore::TakenByAnotherRun, false, false,
         false, "transmitting", "LEASE-B", C::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        auto claimer = Connect();
        ASSERT_EQ(ClaimSendRecord(*claimer, LedgerForm, "d-new", "A (1)").Claim, C::Claimed);
        const std::string token = SendRunToken(*claimer, LedgerForm);
        std::string error;
        if (c.Before == TBefore::ReceiptCommitted) {
            ASSERT_TRUE(CommitReceivedReceipt(*claimer, LedgerForm, receipt_, error)) << error;
        }
        if (c.Before == TBefore::TakenByAnotherRun)
            Exec("UPDATE SENDRECORD SET SENDERCONN = " +
                 std::to_string(live_->Attachment()->AttachmentId()) +
                 ", SENDERLEASE = 'LEASE-B', RUNTOKEN = 'RUN-B' WHERE FORMID = " + LedgerFormText);

        SetSendRecordOutcome(*claimer, LedgerForm,
                             SendRecordOutcomeOf(c.Filed, c.Accepted, c.Kept, c.Lost),
                             c.Lost ? "/srv/a/temp/P17 on the server at a-host:/srv/a/" : "");

        EXPECT_EQ(SendRunToken(*claimer, LedgerForm), "") << "the run has ended";
        const std::string lease = std::string(c.Lease) == "ours" ? ThisServerLease() : c.Lease;
        EXPECT_EQ(Value("SELECT STATE, SENDERLEASE, RUNTOKEN FROM SENDRECORD WHERE FORMID = " +
                        LedgerFormText),
                  std::string(c.State) + "|" + lease + "|" +
                      (c.Before == TBefore::TakenByAnotherRun ? "RUN-B" : token) + "|");
        EXPECT_EQ(ReceiptRows(), c.Before == TBefore::ReceiptCommitted ? LedgerRows : "");
        EXPECT_EQ(Value("SELECT LOSTIN, CASE WHEN LOSTAT IS NULL THEN 0 ELSE 1 END FROM "
                        "SENDRECORD WHERE FORMID = " +
                        LedgerFormText),
                  std::string(c.State) == "receipt lost"
                      ? "/srv/a/temp/P17 on the server at a-host:/srv/a/|1|"
                      : "<null>|0|");
        const TSendRecordVerdict next = ClaimSendRecord(*claimer, LedgerForm, "d-next", "A (1)");
        EXPECT_EQ(next.Claim, c.Next) << next.Text;
        EndSendRun(*claimer, LedgerForm);
    }
}

// A session that ends with runs it never ended leaves each record "transmitting" without this
// server's lease, as a crash would: its next claim is told; a run that ended is not touched.
TEST_F(FilingLedgerStatesTest, ASessionsEndLeavesItsUnendedRunsToBeToldOf) {
    Fresh();
    TTestForm ended;
    ended.FormID = LedgerForm + 1;
    ended.RefNo = "ref18";
    ended.Status = 'R';
    InsertTestForm(*admin_, ended);
    admin_->Commit();
    auto session = Connect();
    ASSERT_EQ(ClaimSendRecord(*session, LedgerForm, "d-new", "A (1)").Claim,
              TSendRecordClaim::Claimed);
    const std::string token = SendRunToken(*session, LedgerForm);
    ASSERT_EQ(ClaimSendRecord(*session, LedgerForm + 1, "d-18", "A (1)").Claim,
              TSendRecordClaim::Claimed);
    SetSendRecordOutcome(*session, LedgerForm + 1, SendRecordFailed);

    EndUnfinishedSendRuns(*session);

    EXPECT_EQ(SendRunToken(*session, LedgerForm), "");
    EXPECT_EQ(Record(), "transmitting|d-new|" +
                            std::to_string(session->Attachment()->AttachmentId()) + "|<null>|" +
                            token + "|");
    EXPECT_EQ(Value("SELECT STATE, SENDERLEASE FROM SENDRECORD WHERE FORMID = " +
                    std::to_string(LedgerForm + 1)),
              "failed|" + ThisServerLease() + "|");
    EXPECT_EQ(ClaimSendRecord(*session, LedgerForm, "d-new", "A (1)").Claim,
              TSendRecordClaim::Interrupted);
    EXPECT_EQ(State(), "told|");
}

// ---------------------------------------------------------------- the mark

/// A mark of this server's send of the application, and the record beside it.
struct TLedgerMarkCase {
    const char* Name;
    /// No mark when empty.
    std::optional<TSendMarkState> Mark;
    TLedgerRecord Record;
    char Status = 'R';
    /// This process sends the application now.
    bool Running = false;
    /// What the user's send is told (notice only).
    TSendMarkVerdict Verdict = TSendMarkVerdict::GoAhead;
    /// The mark's state after ("none" without one); the record's state after (null: unchanged).
    const char* MarkAfter = "none";
    const char* RecordAfter = nullptr;
    const char* Application = LedgerReady;
    const char* Retry = "2";
};

class FilingLedgerMarkTest : public FilingLedgerStatesTest {
protected:
    /// Writes the case's mark and record; returns the record as Record() reads it.
    std::string SeedMark(const TLedgerMarkCase& c) {
        Fresh(c.Status);
        DropSendMark(path_, LedgerForm);
        if (c.Mark) {
            TSendMark mark;
            mark.DatabasePath = path_;
            mark.FormID = LedgerForm;
            mark.Retry = 2;
            mark.PackageDigest = "d-before";
            mark.Started = "2026-12-14 14:00:00";
            mark.State = *c.Mark;
            std::string error;
            EXPECT_TRUE(WriteSendMark(mark, error)) << error;
        }
        return Seed(c.Record, *admin_);
    }
    /// The mark's state as its file says; "none" without one.
    std::string MarkState() {
        const std::optional<TSendMark> mark = ReadSendMark(path_, LedgerForm);
        if (!mark)
            return "none";
        const char* words[] = {"transmitting", "interrupted", "told", "accepted"};
        return words[static_cast<int>(mark->State)] +
               std::string(ReceiptInHandFor(*mark) ? " + receipt" : "");
    }
    void ExpectAfter(const TLedgerMarkCase& c, const std::string& before) {
        EXPECT_EQ(MarkState(), c.MarkAfter);
        EXPECT_EQ(Record(),
                  c.RecordAfter ? c.RecordAfter + before.substr(before.find('|')) : before);
        EXPECT_EQ(Application(), c.Application);
        EXPECT_EQ(Retry(), std::string(c.Retry) + "|");
    }
};

// The start decides every mark of this server's databases; a receipt the record holds is
// settled before the mark is looked at.
TEST_F(FilingLedgerMarkTest, TheStartDecidesEachMarkWithItsRecord) {
    using M = TSendMarkState;
    using V = TSendMarkVerdict;
    using S = TLedgerSender;
    const TLedgerMarkCase cases[] = {
        {"transmitting, its receipt in the record", M::Transmitting,
         Recorded("received", S::Gone, true), 'R', false, V::GoAhead, "none", "filed",
         LedgerSettled},
        {"transmitting, its receipt in the record, the store refused", M::Transmitting,
         Recorded("received", S::Gone, true), 'X', false, V::GoAhead, "transmitting"},
        {"transmitting, its record's sender gone", M::Transmitting, Recorded("transmitting"), 'R',
         false, V::GoAhead, "interrupted", nullptr, LedgerReady, "3"},
        {"interrupted, not counted twice", M::Interrupted, Recorded("transmitting"), 'R', false,
         V::GoAhead, "interrupted"},
        {"told", M::Told, Recorded("told"), 'R', false, V::GoAhead, "told"},
        {"accepted", M::Accepted, Recorded("transmitting"), 'R', false, V::GoAhead, "accepted"},
        {"accepted, sent meanwhile", M::Accepted, NoRecord, 'C', false, V::GoAhead, "none", nullptr,
         LedgerClosed},
    };
    for (const TLedgerMarkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string before = SeedMark(c);
        RecoverInterruptedSends(nullptr);
        ExpectAfter(c, before);
        EXPECT_EQ(ReceiptRows(), c.RecordAfter || !c.Record.ReceiptRows ? "" : LedgerRows);
    }
}

// What a send is told by the mark, with the record told after it as the server's road does:
// a record whose server lives is never told, a receipt the record holds settles it.
TEST_F(FilingLedgerMarkTest, TheNoticeTellsOnceAndMovesTheRecordOnlyWhenItsSenderIsGone) {
    using M = TSendMarkState;
    using V = TSendMarkVerdict;
    using S = TLedgerSender;
    const TLedgerMarkCase cases[] = {
        {"no mark", std::nullopt, Recorded("transmitting"), 'R', false, V::GoAhead, "none"},
        {"transmitting, its record's sender gone", M::Transmitting, Recorded("transmitting"), 'R',
         false, V::Interrupted, "told", "told", LedgerReady, "3"},
        {"interrupted, its record's server alive", M::Interrupted,
         Recorded("transmitting", S::LiveServer), 'R', false, V::Interrupted, "told"},
        {"transmitting, its receipt in the record", M::Transmitting,
         Recorded("received", S::Gone, true), 'R', false, V::Filed, "told", "filed", LedgerSettled},
        {"accepted", M::Accepted, Recorded("transmitting"), 'R', false, V::ReceiptNotStored,
         "accepted"},
        {"told", M::Told, Recorded("told"), 'R', false, V::GoAhead, "told"},
        {"transmitting, sent by this process now", M::Transmitting, Recorded("transmitting"), 'R',
         true, V::Running, "transmitting"},
    };
    for (const TLedgerMarkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string before = SeedMark(c);
        std::optional<TRunningSend> running;
        if (c.Running)
            running.emplace(path_, LedgerForm);
        auto session = Connect();
        const TSendMarkNotice notice = InterruptedSendNotice(path_, LedgerForm);
        if (notice.Verdict == V::Interrupted)
            TellSendRecord(*session, LedgerForm);
        EXPECT_EQ(notice.Verdict, c.Verdict) << notice.Text;
        EXPECT_EQ(notice.Text.empty(), c.Verdict == V::GoAhead) << notice.Text;
        ExpectAfter(c, before);
    }
}

// The background retry decides again only the marks still transmitting (or with a receipt in
// hand) whose send this process does not run now, and settles every record of this server's
// databases that holds a receipt, mark or none.
TEST_F(FilingLedgerMarkTest, TheBackgroundRetrySettlesOnlyUndecidedMarksNotRunning) {
    using M = TSendMarkState;
    using V = TSendMarkVerdict;
    using S = TLedgerSender;
    const TLedgerMarkCase cases[] = {
        {"transmitting, its receipt in the record", M::Transmitting,
         Recorded("received", S::Gone, true), 'R', false, V::GoAhead, "none", "filed",
         LedgerSettled},
        {"transmitting, sent by this process now", M::Transmitting,
         Recorded("received", S::Gone, true), 'R', true, V::GoAhead, "transmitting"},
        // The record's receipt lands whatever the mark says: the retry settles every record.
        {"told, its receipt in the record", M::Told, Recorded("received", S::Gone, true), 'R',
         false, V::GoAhead, "told", "filed", LedgerSettled},
        {"no mark, its receipt in the record", std::nullopt, Recorded("received", S::Gone, true),
         'R', false, V::GoAhead, "none", "filed", LedgerSettled},
        {"interrupted", M::Interrupted, Recorded("transmitting"), 'R', false, V::GoAhead,
         "interrupted"},
    };
    for (const TLedgerMarkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string before = SeedMark(c);
        std::optional<TRunningSend> running;
        if (c.Running)
            running.emplace(path_, LedgerForm);
        RetryUnsettledSends(nullptr);
        ExpectAfter(c, before);
    }
}

// ---------------------------------------------------------------- the kept receipt

// A receipt kept because the database refused it serves only the package it was given for, a
// keep cut off before its digest serves none, and its store files the record and removes it.
TEST_F(FilingLedgerStatesTest, AKeptReceiptServesOnlyItsPackageAndGoesOnceStored) {
    Fresh();
    const std::string before = Seed(Recorded("receipt kept"), *admin_);
    const std::string other = dir_.Write("in/other/P17.zg1", "the package signed again");
    std::string report;
    EXPECT_EQ(FindKeptReceipt(path_, LedgerForm, package_, report), TKeptReceipt::None);

    std::string error;
    ASSERT_TRUE(KeepReceipt(receipt_, path_, LedgerForm, package_, error)) << error;
    const std::string kept = KeptReceiptFolder(path_, LedgerForm);
    for (const char* name : {"P17.rpt", "xmit-receipt.xml", "receipt.pdf"})
        EXPECT_TRUE(fs::exists(kept + "/" + name)) << name;
    EXPECT_EQ(KeptReceiptDigest(path_, LedgerForm), SHA256FileHex(package_));
    EXPECT_EQ(FindKeptReceipt(path_, LedgerForm, package_, report), TKeptReceipt::Matching);

    auto session = Connect();
    EXPECT_EQ(FindKeptReceipt(path_, LedgerForm, other, report), TKeptReceipt::NotMatching);
    EXPECT_FALSE(StoreKeptReceipt(*session, LedgerForm, other, error));
    EXPECT_TRUE(fs::exists(kept + "/P17.rpt"));
    EXPECT_EQ(Record(), before);
    EXPECT_EQ(Application(), std::string(LedgerReady));

    // Cut off before its digest: never taken for a whole receipt.
    fs::remove(kept + "/package.sha256");
    EXPECT_EQ(FindKeptReceipt(path_, LedgerForm, package_, report), TKeptReceipt::NotMatching);
    EXPECT_FALSE(StoreKeptReceipt(*session, LedgerForm, package_, error));
    EXPECT_EQ(Application(), std::string(LedgerReady));

    ASSERT_TRUE(KeepReceipt(receipt_, path_, LedgerForm, package_, error)) << error;
    EXPECT_TRUE(StoreKeptReceipt(*session, LedgerForm, package_, error)) << error;
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(Record(), "filed" + before.substr(before.find('|')));
    EXPECT_EQ(Application(), std::string(LedgerSettled));
}

// The connection of a send ended from outside (a database restart) before the receipt lands: the
// landing commits it into the record through a fresh connection and reports the store that was
// not done, which the caller tells the user with where the receipt is.
TEST_F(FilingLedgerStatesTest, ALandingWhoseConnectionEndedSaysTheReceiptIsInTheRecord) {
    Fresh();
    auto session = Connect();
    ASSERT_EQ(ClaimSendRecord(*session, LedgerForm, SHA256FileHex(package_), "A (1)").Claim,
              TSendRecordClaim::Claimed);
    Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
         std::to_string(session->Attachment()->AttachmentId()));
    TFilingLedger ledger;
    TReceiptLanding landing;
    ASSERT_NO_THROW(landing = ledger.LandReceipt(*session, LedgerForm, receipt_, package_, [] {}));
    EXPECT_TRUE(landing.InRecord);
    EXPECT_FALSE(landing.Stored);
    EXPECT_FALSE(landing.Error.empty());
    EXPECT_EQ(State(), "received|");
    EndSendRun(*session, LedgerForm);
}

// ---------------------------------------------------------------- the store of a receipt

/// The roads that store a checked receipt with its application.
enum class TLedgerStoreRoad {
    /// The server's own send and the gateway's queue, the start and the retry (a receipt in hand).
    ServerSend,
    /// A receipt kept for the package, stored by its next send.
    KeptReceipt,
    /// The settle of a record holding the receipt.
    RecordSettle,
    /// The client's component online and from a CD-R.
    Component,
};

/// What the application holds before the receipt comes.
enum class TLedgerHeld {
    Nothing,
    AnotherFilingsReceipt,
    ThisReceipt,
    /// Another filing's receipt under its own names, its flag cleared: taken back and made
    /// ready again.
    TakenBack,
    /// The same, its receipt stored beside as "filing2-…" when it came to a draft.
    TakenBackBeside,
};

class FilingLedgerStoreTest : public FilingLedgerStatesTest {
protected:
    /// The application in `status` holding `held`; another filing's receipt is of "EP99".
    void SeedApplication(char status, TLedgerHeld held) {
        Fresh(status);
        if (held == TLedgerHeld::Nothing)
            return;
        const bool another = held != TLedgerHeld::ThisReceipt;
        const std::string prefix = held == TLedgerHeld::TakenBackBeside ? "filing2-" : "";
        const TReceiptFiles files =
            another ? TReceiptFiles{dir_.Write("other/" + prefix + "P17.rpt", ReadFileBytes(other_)),
                                    dir_.Write("other/" + prefix + "xmit-receipt.xml",
                                               "<APPNO>EP99</APPNO>"),
                                    dir_.Write("other/" + prefix + "receipt.pdf", "%PDF another"),
                                    std::nullopt}
                    : receipt_;
        admin_->StartTransaction();
        for (const auto& file : {files.Rpt, files.Document, files.Pdf})
            ASSERT_TRUE(DBStoreFile(*admin_, *file, LedgerForm, ReceiptFileKind)) << *file;
        admin_->Commit();
        const bool takenBack = held == TLedgerHeld::TakenBack || held == TLedgerHeld::TakenBackBeside;
        Exec("UPDATE FORMS SET RECEIPT = :R, APPLRECNO = :N WHERE FORMID = " + LedgerFormText,
             {{"R", takenBack ? Variant::Null() : Variant(std::string("R"))},
              {"N", Variant(std::string(another ? "EP99" : "EP17"))}});
    }

    /// Stores the fixture's receipt by `road`; the store's text (the component's only).
    std::string StoreBy(TLedgerStoreRoad road) {
        auto session = Connect();
        std::string error;
        switch (road) {
        case TLedgerStoreRoad::ServerSend:
            StoreReceivedReceipt(*session, dir_.File("in"), LedgerForm, error);
            EXPECT_EQ(error, "");
            return {};
        case TLedgerStoreRoad::KeptReceipt:
            EXPECT_TRUE(KeepReceipt(receipt_, path_, LedgerForm, package_, error)) << error;
            EXPECT_TRUE(StoreKeptReceipt(*session, LedgerForm, package_, error)) << error;
            EXPECT_FALSE(fs::exists(KeptReceiptFolder(path_, LedgerForm))) << "stored, it goes";
            return {};
        case TLedgerStoreRoad::RecordSettle:
            EXPECT_EQ(SettleReceivedRecord(*session, LedgerForm, error), TSettleOutcome::Settled)
                << error;
            return {};
        case TLedgerStoreRoad::Component: {
            TFilingLedger ledger;
            session->StartTransaction();
            const TReceiptStore stored =
                ledger.StoreReceiptIn(*session, LedgerForm, receipt_, [&] {
                    for (const auto& file : {receipt_.Rpt, receipt_.Document, receipt_.Pdf})
                        if (!DBStoreFile(*session, *file, LedgerForm, ReceiptFileKind))
                            throw Exception("not stored");
                    if (!session->ExecSQL("UPDATE FORMS SET RECEIPT = 'R', APPLRECNO = 'EP17' "
                                          "WHERE FORMID = " +
                                          LedgerFormText) ||
                        !session->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPLSEQNO = " +
                                          std::to_string(LedgerForm + 1000)))
                        throw Exception("not closed");
                });
            session->Commit();
            return stored.Text;
        }
        }
        return {};
    }

    /// The names of the receipt files stored with the application, in the order stored.
    std::string StoredNames() {
        std::string names;
        for (const std::string& row :
             RowTexts(*admin_, "SELECT FILENAME FROM DIRECTORY WHERE FILETYPE = 1006 AND FORMID = " +
                                   LedgerFormText + " ORDER BY FILEID"))
            names += row;
        admin_->Commit();
        return names;
    }

    std::string other_ = dir_.Write("other/P17.rpt", "another filing's receipt");
};

// Every road's store goes through one check in its transaction: the application's first receipt
// files it; a receipt it holds already is not stored again; any other is stored beside the one
// it holds, never over it, and the application keeps its number and status.
TEST_F(FilingLedgerStoreTest, EveryRoadStoresAReceiptBesideAnotherNeverOverIt) {
    using R = TLedgerStoreRoad;
    using H = TLedgerHeld;
    const std::string firstNames = "P17.rpt|xmit-receipt.xml|receipt.pdf|";
    const std::string furtherNames = "filing2-P17.rpt|filing2-xmit-receipt.xml|filing2-receipt.pdf|";
    struct Case {
        const char* Name;
        char Status;
        H Held;
        const char* Application;
        std::string Names;
        /// A part of the component's text; empty when it says nothing.
        const char* Told;
    };
    const Case cases[] = {
        {"ready, holding none", 'R', H::Nothing, LedgerSettled, firstNames, ""},
        {"filed again by another server", 'C', H::AnotherFilingsReceipt, "C|R|EP99|6|",
         firstNames + furtherNames,
         "The office holds two filings of this application: the receipt of the earlier filing is "
         "stored with it as P17.rpt; the receipt of this one is stored beside it as "
         "filing2-P17.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf."},
        {"this very receipt stored", 'C', H::ThisReceipt, LedgerSettled, firstNames, ""},
        // Saved for offline filing: closed, no receipt, and the one sent from the CD-R.
        {"closed without a receipt", 'C', H::Nothing, LedgerSettled, firstNames, ""},
        {"back to draft", 'D', H::Nothing, "D|<null>|<null>|3|", furtherNames,
         "no longer ready to send (status \"D\")"},
        // Taken back and made ready again: filed anew, its earlier receipt files untouched.
        {"taken back, ready again", 'R', H::TakenBack, "C|R|EP17|6|", firstNames + furtherNames,
         "The office holds two filings of this application: the receipt of the earlier filing is "
         "stored with it as P17.rpt; the receipt of this one is stored beside it as "
         "filing2-P17.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf."},
        {"taken back after a receipt stored beside", 'R', H::TakenBackBeside, "C|R|EP17|6|",
         furtherNames + "filing3-P17.rpt|filing3-xmit-receipt.xml|filing3-receipt.pdf|",
         "the receipt of the earlier filing is stored with it as filing2-P17.rpt; the receipt of "
         "this one is stored beside it as filing3-P17.rpt"},
    };
    for (const R road : {R::ServerSend, R::KeptReceipt, R::RecordSettle, R::Component}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + ", road " + std::to_string(static_cast<int>(road)));
            SeedApplication(c.Status, c.Held);
            if (road == R::RecordSettle)
                Seed(Recorded("received", TLedgerSender::Gone, true), *admin_);
            // The earlier filing stored beside was told of already, to a person and the PMS: the
            // one stored now is told anew.
            if (c.Held == H::TakenBackBeside) {
                const std::string told = "FURTHER = 'two filings, told', FURTHERTOLD = "
                                         "CURRENT_TIMESTAMP, FURTHERTOLDPMS = CURRENT_TIMESTAMP";
                Exec(road == R::RecordSettle
                         ? "UPDATE SENDRECORD SET " + told + " WHERE FORMID = " + LedgerFormText
                         : "INSERT INTO SENDRECORD (FORMID, STATE, FURTHER, FURTHERTOLD, "
                           "FURTHERTOLDPMS) VALUES (" +
                               LedgerFormText +
                               ", 'filed', 'two filings, told', CURRENT_TIMESTAMP, "
                               "CURRENT_TIMESTAMP)");
            }
            const std::string told = StoreBy(road);
            EXPECT_EQ(Application(), c.Application);
            EXPECT_EQ(StoredNames(), c.Names);
            EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(*receipt_.Rpt)));
            if (c.Held != H::Nothing && c.Held != H::ThisReceipt) {
                EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(other_)))
                    << "the earlier filing's receipt is never replaced";
            }
            if (road == R::Component) {
                EXPECT_EQ(told.empty(), !*c.Told) << told;
                EXPECT_NE(told.find(c.Told), std::string::npos) << told;
            }
            EXPECT_EQ(ReceiptRows(), "");
            // Stored beside another filing's: the record keeps what the next person is told,
            // made for it when there was none.
            const bool further = *c.Told != '\0';
            EXPECT_EQ(State(), road == R::RecordSettle || further ? "filed|" : "<no row>");
            const std::string kept =
                Value("SELECT FURTHER FROM SENDRECORD WHERE FURTHER IS NOT NULL AND FURTHERTOLD "
                      "IS NULL AND FURTHERTOLDPMS IS NULL AND FORMID = " +
                      LedgerFormText);
            if (further) {
                EXPECT_NE(kept.find(c.Told), std::string::npos) << kept;
            } else {
                EXPECT_EQ(kept, "<no row>");
            }
        }
    }
}

// A receipt stored beside another filing's names the two by when their transactions began, not
// by which receipt came first: stored by the run the record names (the transmission begun last),
// the one it holds is the earlier filing; a late receipt of a transmission another server took
// over since, or one a start stores from this server's disk, is of the filing begun earlier.
TEST_F(FilingLedgerStoreTest, AReceiptStoredBesideNamesTheFilingBegunEarlier) {
    const std::string names = "filing2-P17.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf.";
    struct TCase {
        const char* Name;
        /// The run of the storing connection; none when empty.
        const char* Run;
        std::string Told;
    };
    const TCase cases[] = {
        {"the run the record names", "RUN-BEFORE",
         "the receipt of the earlier filing is stored with it as P17.rpt; the receipt of this one "
         "is stored beside it as " +
             names},
        {"a run taken over since", "RUN-TAKEN-OVER",
         "the receipt of the later filing is stored with it as P17.rpt; the receipt of this one, "
         "begun earlier, is stored beside it as " +
             names},
        {"no run: a start's store", "",
         "the receipt of the later filing is stored with it as P17.rpt; the receipt of this one, "
         "begun earlier, is stored beside it as " +
             names},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SeedApplication('C', TLedgerHeld::AnotherFilingsReceipt);
        auto session = Connect();
        // The record names the transmission begun last, whose receipt the application holds.
        Seed(Recorded("filed"), *admin_);
        if (*c.Run)
            BeginSendRun(*session, LedgerForm, c.Run);
        session->StartTransaction();
        const TReceiptStore stored =
            TFilingLedger().StoreReceiptIn(*session, LedgerForm, receipt_, [] {
                throw Exception("the application holds a receipt: not its first");
            });
        session->Commit();
        EndSendRun(*session, LedgerForm);
        EXPECT_EQ(stored.Kind, TReceiptStoreKind::Further);
        EXPECT_EQ(stored.Text, "The office holds two filings of this application: " + c.Told);
        EXPECT_EQ(StoredNames(), "P17.rpt|xmit-receipt.xml|receipt.pdf|filing2-P17.rpt|"
                                 "filing2-xmit-receipt.xml|filing2-receipt.pdf|");
    }
}

// A receipt of another filing in the record is not deleted by the store of this one: it stays
// "received" for its settle, which then stores it beside this one.
TEST_F(FilingLedgerStoreTest, AnotherFilingsReceiptInTheRecordIsStoredBesideByItsSettle) {
    SeedApplication('R', TLedgerHeld::Nothing);
    auto session = Connect();
    const std::string before = Seed(Recorded("received", TLedgerSender::Gone, true), *admin_);
    Exec("UPDATE SENDRECEIPT SET CONTENT = 'another filing''s receipt' WHERE FORMID = " +
         LedgerFormText + " AND FILENAME = 'P17.rpt'");
    StoreBy(TLedgerStoreRoad::ServerSend);
    EXPECT_EQ(Record(), before);
    EXPECT_EQ(ReceiptRows(), LedgerRows);

    std::string error;
    EXPECT_EQ(SettleReceivedRecord(*session, LedgerForm, error), TSettleOutcome::Settled) << error;
    EXPECT_EQ(StoredNames(), "P17.rpt|xmit-receipt.xml|receipt.pdf|filing2-P17.rpt|"
                             "filing2-xmit-receipt.xml|filing2-receipt.pdf|");
    EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(other_)));
    EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(*receipt_.Rpt)));
    EXPECT_EQ(State(), "filed|");
    EXPECT_EQ(ReceiptRows(), "");
}

/// The roads that settle a record holding the office's receipt.
enum class TLedgerSettleRoad {
    /// A person's or the server's send: the claim (ClaimSendRecord).
    Claim,
    /// The client's component: its claim.
    ComponentClaim,
    /// The file manager's Send through the ledger (SettleByRecord).
    LedgerSettle,
    /// A save for offline filing.
    OfflineSave,
    /// The gateway's queue before it sends.
    QueueSettle,
    /// A person's send, by this server's mark of a transmission whose receipt is in the record.
    MarkNotice,
    /// The start (no person: its log).
    Start,
    /// The background retry (no person: its log).
    BackgroundRetry,
};

// The office's receipt in the record is of another filing than the one the application holds:
// every road's settle stores it beside that one, never over it, and what the road says (to a
// person, or in its log) names both filings and where each receipt is.
TEST_F(FilingLedgerStoreTest, EverySettleOfAnotherFilingsReceiptTellsOfBothFilings) {
    using R = TLedgerSettleRoad;
    const std::string twoFilings =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as P17.rpt; the receipt of this one is stored beside it as "
        "filing2-P17.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf.";
    const std::string notSent = " It was not sent again.";
    const std::string changes = " The changes signed since were not sent.";
    struct Case {
        const char* Name;
        R Road;
        /// What the road tells the person; empty for a road with none (its log is read).
        std::string Told;
    };
    const Case cases[] = {
        {"claim of a package signed since", R::Claim, twoFilings + notSent + changes},
        {"component's claim", R::ComponentClaim, twoFilings + notSent + changes},
        {"ledger's settle, the package sent then", R::LedgerSettle, twoFilings + notSent},
        {"save for offline filing", R::OfflineSave, twoFilings + notSent + changes},
        {"queue's settle", R::QueueSettle, twoFilings + notSent + changes},
        {"notice by this server's mark", R::MarkNotice, twoFilings + notSent},
        {"start", R::Start, ""},
        {"background retry", R::BackgroundRetry, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SeedApplication('C', TLedgerHeld::AnotherFilingsReceipt);
        DropSendMark(path_, LedgerForm);
        if (c.Road == R::MarkNotice || c.Road == R::Start) {
            TSendMark mark;
            mark.DatabasePath = path_;
            mark.FormID = LedgerForm;
            mark.PackageDigest = "d-before";
            mark.Started = "2026-12-14 14:00:00";
            std::string error;
            ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        }
        Seed(Recorded("received", TLedgerSender::Gone, true), *admin_);
        auto session = Connect();
        TApplicationLogger log;
        const std::string logFile =
            dir_.File("root/log/settle-" + std::to_string(static_cast<int>(c.Road)) + ".log");
        log.SetFileName(logFile);
        std::string told;
        switch (c.Road) {
        case R::Claim: {
            const TSendRecordVerdict verdict =
                ClaimSendRecord(*session, LedgerForm, "d-new", "A (1)");
            EXPECT_EQ(verdict.Claim, TSendRecordClaim::Filed);
            told = verdict.Text;
            break;
        }
        case R::ComponentClaim: {
            const TSendRecordVerdict verdict =
                ClaimForComponent(*session, LedgerForm, "d-new", "A (1)");
            EXPECT_EQ(verdict.Claim, TSendRecordClaim::Filed);
            told = verdict.Text;
            break;
        }
        case R::LedgerSettle: {
            const TRecordSettle settle = SettleByRecord(*session, LedgerForm, "d-before");
            EXPECT_EQ(settle.Outcome, TSettleOutcome::Settled);
            EXPECT_EQ(settle.FurtherFiling, twoFilings);
            told = settle.Text;
            break;
        }
        case R::OfflineSave: {
            const TOfflineSaveCheck save = CheckOfflineSave(*session, LedgerForm, "d-new");
            EXPECT_EQ(save.Verdict, TOfflineSaveVerdict::Settled);
            told = save.Text;
            break;
        }
        case R::QueueSettle: {
            const TSendMarkNotice notice =
                SettleBeforeQueueSend(*session, LedgerForm, dir_.File("in"));
            EXPECT_EQ(notice.Verdict, TSendMarkVerdict::Filed);
            told = notice.Text;
            break;
        }
        case R::MarkNotice: {
            const TSendMarkNotice notice = InterruptedSendNotice(path_, LedgerForm);
            EXPECT_EQ(notice.Verdict, TSendMarkVerdict::Filed);
            told = notice.Text;
            break;
        }
        case R::Start:
            RecoverInterruptedSends(&log);
            break;
        case R::BackgroundRetry:
            RetryUnsettledSends(&log);
            break;
        }
        EXPECT_EQ(told, c.Told);
        if (c.Told.empty()) {
            const std::string logged = ReadFileBytes(logFile);
            EXPECT_NE(logged.find(twoFilings), std::string::npos) << logged;
        }
        EXPECT_EQ(StoredNames(), "P17.rpt|xmit-receipt.xml|receipt.pdf|filing2-P17.rpt|"
                                 "filing2-xmit-receipt.xml|filing2-receipt.pdf|");
        EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(other_)))
            << "the earlier filing's receipt is never replaced";
        EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(*receipt_.Rpt)));
        EXPECT_EQ(Application(), "C|R|EP99|6|") << "its number and status stay the earlier's";
        EXPECT_EQ(State(), "filed|");
        EXPECT_EQ(ReceiptRows(), "");
    }
    DropSendMark(path_, LedgerForm);
}

// A receipt kept for the package, stored by the next send of an application taken back since
// and holding an earlier filing's receipt: the main window's settle by it and the server's own
// send both store it beside that one and tell of both filings.
TEST_F(FilingLedgerStoreTest, AKeptReceiptStoredBesideAnotherFilingsTellsOfBothFilings) {
    const std::string told =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as P17.rpt; the receipt of this one is stored beside it as "
        "filing2-P17.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf. It was not sent again.";
    struct Case {
        const char* Name;
        bool ServerSend;
    };
    for (const Case c : {Case{"main window's settle by the kept receipt", false},
                         Case{"server's own send", true}}) {
        SCOPED_TRACE(c.Name);
        SeedApplication('R', TLedgerHeld::TakenBack);
        std::string error;
        ASSERT_TRUE(KeepReceipt(receipt_, path_, LedgerForm, package_, error)) << error;
        auto session = Connect();
        std::string text;
        if (c.ServerSend) {
            TPostponedSendHooks hooks;
            hooks.Settled = [&](const std::string& settled) { text = settled; };
            PostponedSendParams(*session, dir_.File("in"), dir_.File("ca"), "en", "", LedgerForm,
                                0, error, hooks);
            EXPECT_EQ(error, "");
        } else {
            const TKeptSettle kept = SettleByKeptReceipt(*session, LedgerForm, package_);
            EXPECT_EQ(kept.Outcome, TKeptSettleOutcome::Settled) << kept.Text;
            text = kept.Text;
        }
        EXPECT_EQ(text, told);
        EXPECT_EQ(StoredNames(), "P17.rpt|xmit-receipt.xml|receipt.pdf|filing2-P17.rpt|"
                                 "filing2-xmit-receipt.xml|filing2-receipt.pdf|");
        EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(other_)))
            << "the earlier filing's receipt is never replaced";
        EXPECT_TRUE(ReceiptStoredWith(*admin_, LedgerForm, ReceiptDigest(*receipt_.Rpt)));
        EXPECT_EQ(Application(), "C|R|EP17|6|");
        EXPECT_FALSE(fs::exists(KeptReceiptFolder(path_, LedgerForm))) << "stored, it goes";
    }
}

// An accepted receipt that was neither stored nor kept, or that lies on a server's disk while the
// database replaced since cannot take it, is in the record with where it lay and when: every
// road's claim and the save for offline filing refuse with that, until an administrator deletes
// the record.
TEST_F(FilingLedgerStatesTest, AReceiptLostOrStrandedRefusesEveryRoadUntilTheRecordIsCleared) {
    struct Case {
        const char* State;
        const char* Told;
    };
    const Case cases[] = {
        {"receipt lost",
         "The office has this filing: it accepted the receipt of the transmission started "
         "2026-12-14 14:00:00 by the server at other-host:/srv/other/, which could be neither "
         "stored in the database nor kept on that server's disk; at 2026-12-14 14:05:00 it lay in "
         "/srv/other/temp/P17 on the server at other. It was not sent again."},
        {"receipt stranded",
         "The office has this filing: it accepted the transmission started 2026-12-14 14:00:00 "
         "by the server at other-host:/srv/other/, whose receipt lies in /srv/other/temp/P17 on "
         "the server at other and is not stored: the database was replaced since by a backup "
         "that does not hold this filing (noted 2026-12-14 14:05:00). It was not sent again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.State);
        Fresh();
        Seed(Recorded(c.State), *admin_);
        Exec("UPDATE SENDRECORD SET LOSTIN = '/srv/other/temp/P17 on the server at other', "
             "LOSTAT = CAST('2026-12-14 14:05:00' AS TIMESTAMP) WHERE FORMID = " +
             LedgerFormText);
        auto session = Connect();
        for (int round = 0; round < 2; ++round) {
            const TSendRecordVerdict claim =
                ClaimSendRecord(*session, LedgerForm, "d-new", "A (1)");
            EXPECT_EQ(claim.Claim, TSendRecordClaim::ReceiptElsewhere);
            EXPECT_EQ(claim.Text.rfind(c.Told, 0), 0u) << claim.Text;
            const TSendRecordVerdict component =
                ClaimForComponent(*session, LedgerForm, "d-new", "A (1)");
            EXPECT_EQ(component.Claim, TSendRecordClaim::ReceiptElsewhere);
            EXPECT_EQ(component.Text, claim.Text);
            const TOfflineSaveCheck save = CheckOfflineSave(*session, LedgerForm, "d-new");
            EXPECT_EQ(save.Verdict, TOfflineSaveVerdict::Refused);
            EXPECT_EQ(save.Text.rfind(c.Told, 0), 0u) << save.Text;
            EXPECT_EQ(State(), std::string(c.State) + "|") << "refused, never moved";
        }
        Exec("DELETE FROM SENDRECORD WHERE FORMID = " + LedgerFormText);
        EXPECT_EQ(ClaimSendRecord(*session, LedgerForm, "d-new", "A (1)").Claim,
                  TSendRecordClaim::Claimed);
        EndSendRun(*session, LedgerForm);
    }
}

} // namespace
} // namespace eqir::test
