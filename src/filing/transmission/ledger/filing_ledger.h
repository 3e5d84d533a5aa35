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
/// TFilingRun, or WriteReceiptAhead then CommitReceipt (the component's road). Outcome:
/// TFilingRun::End, TFilingLedger::Outcome. Recover: RecoverInterruptedSends at the start,
/// TUnsettledSendRetry in the background, TServerLeaseKeeper while serving, EndSession.
///
/// Where it lives: the record in the shared database (SENDRECORD, one row an application, a
/// checked receipt's files in SENDRECEIPT; each step one committed transaction), this server's
/// mark "sent-receipts/<key>/<FormID>.sending" with a receipt in hand in ".sending-receipt/"
/// beside it, and the kept receipt "sent-receipts/<key>/<FormID>/". <key> is the database's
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
///  transmitting --tell (a person's send, after the mark's notice)--> told, unless its sender
///    lives.
///  transmitting --receipt checked (both roads)--> received, with SENDRECEIPT in one commit;
///    only by the claiming connection or the run's token (on fresh connections for 30 s when
///    that one is gone); otherwise nothing is written and the receipt stays on the disk.
///  received --settle (any claim, the start, the background retry, the gateway, the CD-R save,
///    a person's send before its claim)--> filed, in one commit with the receipt stored, the
///    flag 'R', status "C" and SENDRECEIPT emptied; a settle beside it is waited for (60 s).
///    Store refused: stays received, the road says the office has it; nothing is sent.
///  any, unless another live sender's transmitting --close (inside the commit that stores a
///    receipt with the application, both roads)--> filed, SENDRECEIPT emptied.
///  transmitting --outcome (server road's end, client's exit; this run only, never received)-->
///    filed | failed (no receipt accepted) | receipt kept (in hand or kept for the package) |
///    transmitting with its lease cleared (accepted, kept nowhere: the next claim tells).
///  transmitting --a session's end (its runs without an outcome)--> transmitting, lease cleared.
///  receipt kept --claim--> receipt kept, refused naming the server whose disk holds it.
///
/// MARK (server road from its claim; the client road writes one at its receipt's check):
///  none --mark (server road, after the claim, before the first byte)--> Transmitting.
///  Transmitting --receipt checked (both roads; the package digest, then the receipt, each
///    synced, before the record's commit)--> Transmitting + receipt in hand.
///  any --landed (record received or receipt stored; or no receipt accepted)--> none.
///  Transmitting, accepted, not committed, in hand nowhere, not kept --end--> Accepted: every
///    send is refused ("the office has this filing") until the application is no longer "R".
///  Transmitting, nothing in hand --the start--> Interrupted, Forms.Retry + 1; none when the
///    failure was counted, a receipt is kept for its package or the application is not "R".
///  + receipt in hand --the start, the background retry (60 s), the next send's notice-->
///    receipt checked and stored (record filed), mark and the package's kept receipt gone;
///    store refused: stays. Not "R" and not stored: stays for ever with its receipt.
///  Interrupted | Transmitting (decided now) --the next send's notice--> Told (record told).
///  Told --the next send--> goes ahead; the server road's claim writes Transmitting again.
///  received record --notice, start, retry--> settled, mark dropped; the notice then writes the
///    mark Told (dropped at the next start: status "C").
///  A mark under a database this server does not serve is left alone; with a receipt beside it
///    every send of that application number on this server is refused.
///
/// KEPT RECEIPT: none --keep (store refused, record not received)--> kept for the package; its
///  digest written last, so a half-kept one never matches. kept --send of that package, the
///  start's store of a mark's receipt--> stored, gone (record filed). Another package's: stays,
///  never used.
///
/// A CRASH (server road) AT: the claim committed: record transmitting without a mark; once the
///  lease lapses (60 s, or at once when the server starts again) the next claim anywhere tells.
///  Marked, transmitting: the start marks it Interrupted; this server's next send tells, as
///  any other server's claim does. Receipt in hand, commit not done: the start stores it; until
///  then another server tells and names this one. Received: any claim or start settles it.
///  Stored: the start drops the mark (status "C"). Outcome: nothing left. Client road: no mark
///  before its receipt; its session's end clears the lease, so the next claim tells at once.

#include "app/services/filing_ledger_service.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/server_lease.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace eqir {

struct TPostponedSendHooks;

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
    void CloseRecordIn(TLocalDataSet& db, std::int32_t formID) override;
    void ReceiptLanded(const std::string& databasePath, std::int32_t formID) override;
    TReceiptKeeping KeepReceipt(const std::string& databasePath, std::int32_t formID,
                                const TReceiptFiles& files, const std::string& packageFile,
                                bool inHand) override;
    void Outcome(TLocalDataSet& db, std::int32_t formID, const TTransmissionEnd& end) override;
    bool ReceiptKeptFor(const std::string& databasePath, std::int32_t formID,
                        const std::string& packageFile) override;
    bool RecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) override;
    void EndSession(TLocalDataSet& db) override;
};

/// Settle, as a person's send of the application starts (main window, both roads): what this
/// server's mark of it says (InterruptedSendNotice: a receipt in hand stored now, a transmission
/// cut off, a receipt beside a mark of a database this server does not serve). A cut-off
/// transmission the user is told of now becomes "told" in the record as well, so that the next
/// send goes ahead on any server. `signedDigest` is the package signed now.
TSendMarkNotice NoticeBeforeSending(TLocalDataSet& db, std::int32_t formID,
                                    const std::string& signedDigest);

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

private:
    TLocalDataSet& db_;
    std::int32_t formID_;
    std::string sender_;
    std::unique_ptr<TRunningSend> running_;
    std::unique_ptr<TSendMark> marked_;
    std::string sentPackage_;
    std::string settled_;
    bool claimed_ = false;
    bool accepted_ = false;
    bool committed_ = false;
    bool inHand_ = false;
    bool keptForPackage_ = false;
};

/// The ledger the program's sessions reach.
std::shared_ptr<IFilingLedger> MakeFilingLedger();

} // namespace eqir
