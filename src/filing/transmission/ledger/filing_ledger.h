#pragma once
/// The filing ledger: the one owner of a filing's durable state. Nothing else reads or writes
/// this server's send marks and the receipts written ahead beside them, the send record in the
/// database (SENDRECORD, SENDRECEIPT, SERVERLEASE) or the kept receipts; the files of this
/// folder are its parts, and the roads (the server's own send, the client's transmission
/// component through the file manager, the gateway's action and queue, the CD-R routes) reach
/// them through the verbs below, in this order: settle, claim, receipt checked, outcome; the
/// start, the background retry and a session's end recover.
///
/// STATE MACHINE
///
/// Durable at each step, and what a crash there leaves: see the table below.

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
