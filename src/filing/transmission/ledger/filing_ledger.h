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

#include <memory>

namespace eqir {

class TSessionServices;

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

/// The ledger the program's sessions reach.
std::shared_ptr<IFilingLedger> MakeFilingLedger();

} // namespace eqir
