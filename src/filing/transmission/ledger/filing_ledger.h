#pragma once
/// The filing ledger: the one owner of a filing's durable state. Nothing else reads or writes
/// this server's send marks and the receipts written ahead beside them, the send record in the
/// database (SENDRECORD, SENDRECEIPT, SERVERLEASE) or the kept receipts; the files of this
/// folder are its parts, and the roads (the server's own send, the client's transmission
/// component through the file manager, the gateway's action and queue, the CD-R routes) reach
/// them through the verbs below, in this order: settle, claim, receipt checked, outcome; the
/// start, the background retry and a session's end recover.
///
/// VERBS. Settle: TFilingLedger::Settle and SettleForOfflineSave (the record), NoticeBeforeSending
/// (this server's mark), the claim itself (a received record). Claim: TFilingRun (the server's
/// own send, the gateway's queue), ClaimSendRecord (the component's start). Receipt checked:
/// TFilingRun, or LandReceipt (the component's road: write ahead, commit, store or keep). Outcome:
/// TFilingRun::End, TFilingLedger::Outcome. Recover: RecoverInterruptedSends at the start,
/// TUnsettledSendRetry in the background, TServerLeaseKeeper while serving, EndSession and
/// KeepReceiptsHeldIn at a session's end.
///  SettleBeforeQueueSend: the gateway queue's settle under the form's lock (record, then mark).
///  FiledApplicationText: the settle text of an application already filed (receipt flag set).
///  SettleByKeptReceipt: settle by the receipt kept for this package, on a connection of its own.
///  TakeKeptReceipt: the same with the road's own store; the kept copy goes once stored.
///  ReceiptKeptForPackage: whether a receipt is kept for this package's next send.
///  ClaimForComponent: the component's claim, refused first by a receipt of an unserved mark.
///  CommitCheckedReceipt: the server road's commit of a checked receipt found beside its ".rpt".
///  TLedgerUpkeep: the program's lease, start's recovery and background retry, in that order.
///  StoreReceiptWithApplication (receipt_store.h; TFilingLedger::StoreReceiptIn for the
///    component): every road's store of a receipt with the application, checked in its
///    transaction; a receipt the application does not take as its own is stored beside the one
///    it holds, never over it, and nothing of a receipt is deleted before that very receipt
///    (its digest) is stored.
///
/// Where it lives: the record in the shared database (SENDRECORD, one row an application, a
/// checked receipt's files in SENDRECEIPT; each step one committed transaction), this server's
/// mark "sent-receipts/<key>/<FormID>.sending" with a receipt in hand in ".sending-receipt/"
/// beside it, the kept receipt "sent-receipts/<key>/<FormID>/", and the copy of every receipt
/// let go of once stored "sent-receipts/<key>/filed/<FormID>-<digest>/". <key> is the database's
/// identity (its file and creation date), whatever its name's spelling. Files are written to a
/// temporary, synced, renamed, their folder synced: a crash leaves the old file or the new one.
///
/// RECORD: none, transmitting, told, received, filed, failed, receipt kept.
///  none|failed|filed|told --claim (every road, before its first byte)--> transmitting: commits
///    this connection, this server's lease and a new run token. Refused, nothing written: the
///    application is "C" already, or another claim won the row.
///  transmitting --claim--> transmitting, refused: its connection lives, another session of
///    this server runs it, or its server's lease lives ("being sent or settled by <server>").
///  transmitting --claim--> told: its sender is gone (neither connection nor lease, or this
///    connection's own ended run). The user is told, nothing is sent; the next claim goes.
///    A lease lives until it was not renewed for ServerLeaseExpiry by the database's clock; the
///    end of its server's connections does not end it.
///  told | told the PMS --claim--> refused, nothing written, while its sender's lease lives
///    again (told while that server was cut off from the database for longer than the expiry:
///    it still runs the transmission) or another session of this server runs it.
///  transmitting --tell (a person's send, after the mark's notice)--> told, unless its sender
///    lives.
///  transmitting --the gateway queue's start, its cut-off try counted for the PMS--> told the
///    PMS, unless its sender lives. told the PMS --a person's send (NoticeBeforeSending)-->
///    told, the person told once; --claim--> transmitting, nobody told again.
///  transmitting --receipt checked (both roads)--> received, with SENDRECEIPT in one commit;
///    only by the claiming connection or the run's token (on fresh connections for 30 s when
///    that one is gone); otherwise nothing is written and the receipt stays on the disk.
///  received --settle (any claim, the start, the background retry of every served database,
///    the gateway, the CD-R save,
///    a person's send before its claim)--> filed, in one commit with the receipt stored, the
///    flag 'R', status "C" and SENDRECEIPT emptied; a settle beside it is waited for (60 s).
///    Store refused: stays received, the road says the office has it; nothing is sent.
///  any, unless another live sender's transmitting --close (inside the commit that stores a
///    receipt with the application, both roads)--> filed, SENDRECEIPT emptied.
///  any --a receipt stored beside another filing's (same commit; a record made when none)-->
///    FURTHER holds what a person is told; --the next person who opens or sends the
///    application (TellFurtherFiling)--> FURTHERTOLD set, told once; --the PMS's next look-up
///    (TellFurtherFilingToPMS)--> FURTHERTOLDPMS set, told once, apart from the people.
///  transmitting | told | told the PMS --outcome (server road's end, client's exit; this run
///    only, never received)-->
///    filed | failed (no receipt accepted) | receipt kept (in hand or kept for the package) |
///    receipt lost (accepted, kept nowhere: where it lay and when) | transmitting with its
///    lease cleared (nothing known of the receipt: the next claim tells).
///  transmitting --a session's end (its runs without an outcome)--> transmitting, lease cleared.
///  receipt kept --claim--> receipt kept, refused naming the server whose disk holds it.
///  receipt lost --claim (every road, every server), the save for offline filing--> receipt
///    lost, refused with where the receipt lay and when, until an administrator deletes the
///    record.
///
/// MARK (server road from its claim; the client road writes one at its receipt's check):
///  none --mark (server road, after the claim, before the first byte)--> Transmitting.
///  Transmitting --receipt checked (both roads; the session folder the receipt came to held,
///    the hold naming the mark with where the receipt arrived and its digest; on the client
///    road that mark written next; then the receipt and its package digest written into a
///    temporary folder, synced, renamed into place, before the record's commit)-->
///    Transmitting + receipt in hand, the hold let go. Until then no deletion clears the
///    session folder (the start, the session's end, a tree deletion). At the start, and at the
///    session's end for its own folder, before it decides any mark: a hold whose mark is not on
///    the disk, or does not name that arrival, writes it (a mark of that transmission keeps its
///    state); written ahead whole (receipt, then the
///    mark's package digest) but not renamed --> in place; a mark naming where its receipt
///    arrived with none beside it --> written ahead from there when that copy is whole (its
///    digest the mark's); in place --> the hold let go. One not whole, not the mark's, or
///    without a mark stays where it lies, logged; a write-ahead of another receipt left behind
///    is never removed (the next write-ahead is refused).
///  any --landed (record received or receipt stored; or no receipt accepted)--> none.
///  Transmitting, accepted, not committed, in hand nowhere, not kept --end--> Accepted: every
///    send is refused ("the office has this filing") until the application is no longer "R".
///  Transmitting, nothing in hand --the start--> Interrupted, Forms.Retry + 1; none when the
///    failure was counted, a receipt is kept for its package or the application is not "R".
///  + receipt in hand --the start, the background retry (60 s), the next send's notice-->
///    receipt checked and stored (record filed), mark and the package's kept receipt (when it
///    is that very receipt) gone; stored beside another filing's receipt when the application
///    holds one or is closed; store refused: stays. Application gone: stays for ever.
///  Interrupted | Transmitting (decided now) --the next send's notice--> Told (record told).
///  Told --the next send--> goes ahead; the server road's claim writes Transmitting again.
///  received record --notice, start, retry--> settled, mark dropped (a receipt in hand that is
///    not the record's is stored beside first); the notice then writes the mark Told (dropped at
///    the next start: status "C").
///  A mark under a database this server does not serve is left alone; with a receipt beside it
///    every send of that application number on this server is refused.
///  A mark, its receipt in hand or a kept receipt under an earlier identity of a database this
///    server serves (restored or moved under its name) --the start, a send of its application
///    (replaced_database.h)--> moved under the database's key, receipt first, when the
///    application holds the package it was given for, and decided there; otherwise left, and
///    with a receipt every send of that application of that database on this server is refused.
///
/// KEPT RECEIPT: none --keep (store refused, record not received)--> kept for the package; its
///  digest written last, so a half-kept one never matches. kept --send of that package, the
///  start's store of a mark's receipt--> stored, gone (record filed). Another package's: stays,
///  never used.
///
/// A CRASH (server road) AT: the claim committed: record transmitting without a mark; once the
///  lease lapses (60 s after its last renewal, whether the server starts again or not) the next
///  claim anywhere tells.
///  Marked, transmitting: the start marks it Interrupted; this server's next send tells, as
///  any other server's claim does. Receipt in hand, commit not done: the start stores it; until
///  then another server tells and names this one. Received: any claim or start settles it.
///  Stored: the start drops the mark (status "C"). Outcome: nothing left. Client road: no mark
///  before its receipt, but the folder it arrives in on this server is held from the claim on;
///  its session's end clears the lease, so the next claim tells at once. From the receipt's
///  arrival on, as the server road (the hold, then the mark, then the receipt).

#include "app/services/filing_ledger_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;
class TDurableStage;
class TRunningSend;
class TServerLeaseKeeper;
class TUnsettledSendRetry;
struct TPostponedSendHooks;
struct TReceiptFileBytes;
struct TSendMark;

/// The states a record takes.
inline constexpr const char* SendRecordTransmitting = "transmitting";
/// The sender was gone before an outcome was written, and the user was told.
inline constexpr const char* SendRecordTold = "told";
/// The gateway's queue was cut off and the PMS heard of it as a failed try: any claim goes
/// ahead, and a person's send is told once (then "told").
inline constexpr const char* SendRecordToldPMS = "told the PMS";
inline constexpr const char* SendRecordFiled = "filed";
inline constexpr const char* SendRecordFailed = "failed";
/// The office's receipt is in hand on the sender's disk, not in the database.
inline constexpr const char* SendRecordReceiptKept = "receipt kept";
/// The office accepted the filing and its receipt could be neither stored nor kept anywhere: the
/// record says where it lay and when (LOSTIN, LOSTAT), and every claim refuses until an
/// administrator clears the record.
inline constexpr const char* SendRecordReceiptLost = "receipt lost";
/// The office accepted the filing and its receipt lies on the sender's disk, written before the
/// database was replaced by a backup that does not hold that filing: one whose application does
/// not hold the package sent then, or one replaced while the sender runs, until its next start
/// stores the receipt. The record says where it lies (LOSTIN) and since when (LOSTAT), and every
/// claim refuses until an administrator clears the record (or that store closes it).
inline constexpr const char* SendRecordReceiptStranded = "receipt stranded";
/// The office has the filing and its checked receipt is in the database with the record
/// (send_record_receipt.h): whichever server claims the record next stores it.
inline constexpr const char* SendRecordReceived = "received";

/// What the record lets a send do.
enum class TSendRecordClaim {
    /// The record is this connection's, "transmitting", committed: the send goes ahead.
    Claimed,
    /// Another connection that still lives sends it, or the record could not be written.
    Refused,
    /// The last sender is gone without an outcome: the user is told now and nothing is sent;
    /// the next send goes ahead.
    Interrupted,
    /// A server (this one or another) holds the office's receipt on its disk, or the receipt in
    /// the record could not be stored with the application: nothing is sent.
    ReceiptElsewhere,
    /// The record held the office's receipt ("received"): it is stored with the application
    /// now, which is filed ("C"); nothing is sent.
    Filed,
};

struct TSendRecordVerdict {
    TSendRecordClaim Claim = TSendRecordClaim::Refused;
    /// What the user is told; empty when claimed.
    std::string Text;
};

/// What the application's mark says of a send the user asked for.
enum class TSendMarkVerdict {
    /// No mark stands in the way: the send goes ahead.
    GoAhead,
    /// The last transmission was cut off and the user had not been told: nothing is sent.
    Interrupted,
    /// The office's receipt the last transmission left in hand (or its send record held) was
    /// stored now: the application is filed and closed, nothing is sent.
    Filed,
    /// The office's receipt of the last transmission is in hand but could not be stored: the
    /// office has the filing, nothing is sent, and the receipt stays for the next attempt.
    ReceiptNotStored,
    /// This process sends the application now: nothing is sent beside it.
    Running,
};

/// The verdict, with the text to show for an interrupted transmission.
struct TSendMarkNotice {
    TSendMarkVerdict Verdict = TSendMarkVerdict::GoAhead;
    /// What the user is told (SettledText for Filed); empty for GoAhead.
    std::string Text;
};

/// The kind the receipt's files are stored with the application under.
inline constexpr int ReceiptFileKind = 1006;

/// What settling by a receipt kept on this server's disk did.
enum class TKeptSettleOutcome {
    /// None is kept for the application: nothing was done.
    None,
    /// One is kept for another package, or names no database: it is not used.
    NotMatching,
    /// The one kept for this package is stored with the application, which is filed; the kept
    /// copy is gone.
    Settled,
    /// The one kept for this package could not be stored: it stays kept.
    Failed,
};

struct TKeptSettle {
    TKeptSettleOutcome Outcome = TKeptSettleOutcome::None;
    /// Settled: that the application was filed and not sent again. Failed: why the store failed.
    /// NotMatching: which receipt is not used, for the log. Empty for None.
    std::string Text;
};

/// The ledger's verbs for the file manager's road, on the ledger's parts.
class TFilingLedger final : public IFilingLedger {
public:
    TRecordSettle Settle(TLocalDataSet& db, std::int32_t formID,
                         const std::string& packageFolder) override;
    TOfflineSaveCheck SettleForOfflineSave(TLocalDataSet& db, std::int32_t formID,
                                           const std::string& packageDigest) override;
    bool WriteReceiptAhead(const std::string& databasePath, std::int32_t formID,
                           const std::string& receiptFile, const std::string& packageFile,
                           std::string& error) override;
    bool CommitReceipt(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                       std::string& error) override;
    TReceiptStore StoreReceiptIn(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                                 const std::function<void()>& storeAsItsReceipt) override;
    void ReceiptLanded(const std::string& databasePath, std::int32_t formID) override;
    TReceiptKeeping KeepReceipt(const std::string& databasePath, std::int32_t formID,
                                const TReceiptFiles& files, const std::string& packageFile,
                                bool inHand) override;
    TReceiptLanding LandReceipt(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                                const std::string& packageFile,
                                const std::function<void()>& storeAsItsReceipt) override;
    TReceiptLanding
    LandCheckedReceipt(TLocalDataSet& db, std::int32_t formID, const std::string& receiptFile,
                       const std::vector<TReceiptFileBytes>& checked,
                       const std::string& packageFile,
                       const std::function<void(const TReceiptFiles&)>& storeAsItsReceipt) override;
    void Outcome(TLocalDataSet& db, std::int32_t formID, const TTransmissionEnd& end) override;
    bool ReceiptKeptFor(const std::string& databasePath, std::int32_t formID,
                        const std::string& packageFile) override;
    bool RecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) override;
    std::string TellFurtherFiling(TLocalDataSet& db, std::int32_t formID) override;
    void EndSession(TLocalDataSet& db) override;
    void KeepReceiptsHeldIn(const std::string& sessionFolder) override;
};

/// Settle, as a person's send of the application starts (main window, both roads): what this
/// server's mark of it says (InterruptedSendNotice: a receipt in hand stored now, a transmission
/// cut off, a receipt beside a mark of a database this server does not serve). A cut-off
/// transmission the user is told of now becomes "told" in the record as well, so that the next
/// send goes ahead on any server; so does one of the gateway's queue that only the PMS heard of
/// ("told the PMS"). `signedDigest` is the package signed now.
TSendMarkNotice NoticeBeforeSending(TLocalDataSet& db, std::int32_t formID,
                                    const std::string& signedDigest);

/// Settle, as the gateway's queue is about to send the package in `packageFolder` under the
/// form's lock: a record holding the office's receipt is stored first (Filed), whatever a send
/// from the main window left beside its mark; then a receipt beside a mark of a database this
/// server does not serve refuses (ReceiptNotStored), a receipt in hand beside the mark is stored
/// (Filed) or, refused by the database, refuses; a checked receipt held where it arrived refuses
/// as a person's Send is refused (HeldWhereItArrivedNotice), and a cut-off transmission whose
/// user was not told yet refuses with what that user is told (Interrupted). The record is never
/// told here: the mark stays for that user. GoAhead when nothing stands in the way.
TSendMarkNotice SettleBeforeQueueSend(TLocalDataSet& db, std::int32_t formID,
                                      const std::string& packageFolder);

/// The SHA-256 of the package a send from `folder` transmits, its first ".zg1" by name (any
/// case); empty when there is none.
std::string PackageDigestIn(const std::string& folder);

/// Settles the application's record when it holds the office's receipt (SettleReceivedRecord)
/// and says so, judging the receipt's package against `signedDigest`. Never raises.
TRecordSettle SettleByRecord(TLocalDataSet& db, std::int32_t formID,
                             const std::string& signedDigest);

/// The settle text of an application already filed (its receipt flag set): what its record says
/// of the transmission whose receipt was stored, judged against the package signed now
/// (`signedDigest`). A record that cannot be read leaves out what it would have said.
std::string FiledApplicationText(TLocalDataSet& db, std::int32_t formID,
                                 const std::string& signedDigest);

/// Settle by a receipt kept for this package: when the one kept for the application was given
/// for `packageFile`, it is stored with the application through a connection of its own with
/// the login of `db` (StoreKeptReceipt) and the application is filed. Never raises.
TKeptSettle SettleByKeptReceipt(TLocalDataSet& db, std::int32_t formID,
                                const std::string& packageFile);

/// The same with the road's own store: when the receipt kept for the application was given for
/// `packageFile`, `store` stores its files with the application, and the kept copy goes once it
/// returned. What `store` raises is passed on, and the receipt stays kept.
TKeptSettle TakeKeptReceipt(const std::string& databasePath, std::int32_t formID,
                            const std::string& packageFile,
                            const std::function<void(const TReceiptFiles&)>& store);

/// Whether a receipt is kept for `packageFile`'s next send of the application.
bool ReceiptKeptForPackage(const std::string& databasePath, std::int32_t formID,
                           const std::string& packageFile);

/// The component's claim (a package sent online from the client, also one from a CD-R): a
/// receipt beside a mark of a database this server does not serve refuses first
/// (ReceiptElsewhere: that database may be this one), then the record is claimed for the
/// package with `digest` by `user` (ClaimSendRecord). Once claimed, the folder where the
/// receipt arrives on this server (`arrival`, its ".rpt") is held as the server's road holds its
/// own (HoldReceiptArrival) before the client is told to begin, until the receipt's check writes
/// it beside its mark or the outcome lets it go; a hold that cannot be written is logged and the
/// send goes on. An empty `arrival` holds nothing.
TSendRecordVerdict ClaimForComponent(TLocalDataSet& db, std::int32_t formID,
                                     const std::string& digest, const std::string& user,
                                     const std::string& arrival = {});

/// What the next person who opens, sends or looks up the application (main window, the
/// gateway's information action) is told once: that the office holds more than one filing of
/// it and where each receipt is stored, as the store beside another filing's kept it with the
/// record. Empty when there is nothing to tell or it was told already; the record says it was
/// told in the same commit, so that two people at once are not both told. Never raises.
std::string TellFurtherFiling(TLocalDataSet& db, std::int32_t formID);
/// The same for the PMS that looks up the application with the gateway's information action,
/// apart from the people: each is told once, whichever looks first.
std::string TellFurtherFilingToPMS(TLocalDataSet& db, std::int32_t formID);

/// The user was told of an interrupted transmission by this server's mark: a record
/// "transmitting" of a gone connection becomes "told", so that it is not told twice.
void TellSendRecord(TLocalDataSet& db, std::int32_t formID);

/// The PMS was told of the gateway queue's cut-off transmission (a counted try): a record
/// "transmitting" of a gone sender becomes "told the PMS", so that the queue's next send goes
/// ahead and a person's send is still told once.
void TellSendRecordToPMS(TLocalDataSet& db, std::int32_t formID);

/// Receipt checked, on the server's own road: the checked receipt's files as its check read
/// them in memory (receipt, document, PDF), committed into the record this connection claimed
/// (CommitReceivedReceipt), whatever room the data folder has. False with the reason when not.
/// Never raises.
bool CommitCheckedReceipt(TLocalDataSet& db, std::int32_t formID,
                          const std::vector<TReceiptFileBytes>& files, std::string& error);

/// Copies the files to the kept folder with the digest of `packageFile` (the ".zg1" that was
/// sent), each file and the folder synced to the disk. False with the reason in `error` when
/// they could not all be written.
bool KeepReceipt(const TReceiptFiles& files, const std::string& databasePath, std::int32_t formID,
                 const std::string& packageFile, std::string& error);

/// Inside the caller's open Edit transaction of `db` that stores the receipt of
/// `storedDigest` with the application (receipt_store.h; empty when none is stored now): the
/// record's receipt rows go and the record becomes "filed", unless another connection that
/// still lives transmits it now, or the record holds another receipt ("received"), which stays
/// for its settle. Raises what the database raises, so that the store fails whole.
void CloseSendRecordIn(TLocalDataSet& db, std::int32_t formID,
                       const std::string& storedDigest = {});

/// One transmission of the server's own sending (the main window's deferred send, the gateway's
/// queue) as the ledger follows it: the road hands its hooks to the run (Attach) and the run
/// claims the record right before the first byte (with this server's mark, synced, when it keeps
/// one), writes the checked receipt ahead beside that mark, has it committed into the record,
/// and ends with the outcome (End), which says where a receipt the application did not take is.
class TFilingRun {
public:
    /// `sender` is what the record names as the sender. With `markOnDisk` the run is marked on
    /// this server's disk and the receipt written ahead beside the mark; a road that keeps its
    /// own durable mark of the send (the gateway's queue) runs without.
    TFilingRun(TLocalDataSet& db, std::int32_t formID, std::string sender, bool markOnDisk);
    ~TFilingRun();
    TFilingRun(const TFilingRun&) = delete;
    TFilingRun& operator=(const TFilingRun&) = delete;

    /// False when this process sends the application already (runs with a mark only): the road
    /// must not go ahead.
    bool Taken() const;
    /// Sets the hooks of the claim, of the receipt's check and commit and of a settle.
    void Attach(TPostponedSendHooks& hooks);

    /// What the user or the PMS is told when the application was settled by a receipt of an
    /// earlier transmission instead of being sent; empty otherwise.
    const std::string& Settled() const { return settled_; }
    /// What the user or the PMS is told when the receipt was stored beside another filing's
    /// receipt of the application (receipt_store.h); empty otherwise.
    const std::string& FurtherFiling() const { return further_; }
    /// The record was claimed: the transmission went ahead.
    bool Claimed() const { return claimed_; }
    /// The office's receipt passed its check.
    bool Accepted() const { return accepted_; }
    /// The checked receipt is in the record.
    bool Committed() const { return committed_; }
    /// The checked receipt is written ahead beside this server's mark.
    bool InHand() const { return inHand_; }
    /// A receipt the application did not take is kept for the package sent (set by End).
    bool KeptForPackage() const { return keptForPackage_; }

    /// Outcome, with the transmission's `error` (empty on success): written into the record; the
    /// mark goes once the application or the record holds the receipt or none was accepted, and
    /// becomes "Accepted" when the office's receipt is durable nowhere but at the office.
    void End(const std::string& error);
    /// For the user: where the office's receipt is once the application did not take it
    /// (`packageFolder` is where the transmission left it).
    std::string WhereTheReceiptIs(const std::string& packageFolder) const;
    /// The folder the accepted receipt lies in: `packageFolder` when it is the package's.
    std::string ReceiptLiesIn(const std::string& packageFolder) const;

private:
    /// Whether the accepted receipt lies in the folder of the package sent (none accepted: so
    /// taken), not in a copy the data folder's refusal left in the system's temp (when no room
    /// held for receipts took it there).
    bool InPackageFolder() const;
    /// Lets go of the hold on the receipt's arrival, unless an accepted receipt lies there
    /// alone (`lost`).
    void LetGoOfArrival(bool lost);
    /// What becomes of a receipt left in the package's folder when the sending session ends
    /// (`past`: as the record tells it later); empty for one in another folder.
    std::string UntilTheSessionEnds(bool past) const;

    /// Names the run's commits that no step of its own names (the road's store).
    std::unique_ptr<TDurableStage> stage_;
    TLocalDataSet& db_;
    std::int32_t formID_;
    std::string sender_;
    std::unique_ptr<TRunningSend> running_;
    std::unique_ptr<TSendMark> marked_;
    /// The mark of a run without one on the disk (the queue's), for its receipt's filed copy.
    std::unique_ptr<TSendMark> unmarked_;
    std::string sentPackage_;
    /// Where the office's receipt arrives, its folder held until the run ends; empty when not.
    std::string arrival_;
    /// Where the receipt that passed its check lies.
    std::string receiptFolder_;
    std::string settled_;
    std::string further_;
    bool claimed_ = false;
    bool accepted_ = false;
    bool committed_ = false;
    bool inHand_ = false;
    bool keptForPackage_ = false;
};

/// The longest period "[General] SettleRetrySeconds" may give the background retry: a receipt
/// in the database or on the disk waits at most that long once the database takes it.
inline constexpr std::int64_t MaxSettleRetrySeconds = 3600;
/// The background retry's period: "[General] SettleRetrySeconds" (1 to MaxSettleRetrySeconds),
/// once a minute when not set.
std::chrono::milliseconds UnsettledRetryInterval();

/// The ledger the program's sessions reach.
std::shared_ptr<IFilingLedger> MakeFilingLedger();

/// Recover while the server runs: this server's lease in each database it serves
/// (KeepConfiguredServerLeases), the marks the last run left decided (RecoverInterruptedSends),
/// then what they could not settle tried again in the background (TUnsettledSendRetry). Made
/// before any send of the server runs and ended after the last: the retry stops, then the
/// leases are dropped.
class TLedgerUpkeep {
public:
    explicit TLedgerUpkeep(TApplicationLogger* log);
    ~TLedgerUpkeep();
    TLedgerUpkeep(const TLedgerUpkeep&) = delete;
    TLedgerUpkeep& operator=(const TLedgerUpkeep&) = delete;

private:
    std::unique_ptr<TServerLeaseKeeper> leases_;
    std::unique_ptr<TUnsettledSendRetry> retry_;
};

} // namespace eqir
