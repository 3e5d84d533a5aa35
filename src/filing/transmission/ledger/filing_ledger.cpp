#include "filing/transmission/ledger/filing_ledger.h"

#include "data/local_data_set.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "foundation/sha1.h"
#include "platform/datetime.h"

namespace eqir {

TRecordSettle TFilingLedger::Settle(TLocalDataSet& db, std::int32_t formID,
                                    const std::string& packageFolder) {
    return SettleByRecord(db, formID, PackageDigestIn(packageFolder));
}

TOfflineSaveCheck TFilingLedger::SettleForOfflineSave(TLocalDataSet& db, std::int32_t formID,
                                                      const std::string& packageDigest) {
    return CheckOfflineSave(db, formID, packageDigest);
}

bool TFilingLedger::WriteReceiptAhead(const std::string& databasePath, std::int32_t formID,
                                      const std::string& receiptFile,
                                      const std::string& packageFile, std::string& error) {
    TSendMark mark;
    mark.DatabasePath = databasePath;
    mark.FormID = formID;
    mark.PackageDigest = packageFile.empty() ? std::string() : SHA256FileHex(packageFile);
    mark.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    // The receipt first, so that a mark is never found without it.
    return KeepMarkedReceipt(databasePath, formID, receiptFile, error, mark.PackageDigest) &&
           WriteSendMark(mark, error);
}

bool TFilingLedger::CommitReceipt(TLocalDataSet& db, std::int32_t formID,
                                  const TReceiptFiles& files, std::string& error) {
    return CommitReceivedReceipt(db, formID, files, error);
}

void TFilingLedger::CloseRecordIn(TLocalDataSet& db, std::int32_t formID) {
    CloseSendRecordIn(db, formID);
}

void TFilingLedger::ReceiptLanded(const std::string& databasePath, std::int32_t formID) {
    DropSendMark(databasePath, formID);
}

TReceiptKeeping TFilingLedger::KeepReceipt(const std::string& databasePath, std::int32_t formID,
                                           const TReceiptFiles& files,
                                           const std::string& packageFile, bool inHand) {
    TReceiptKeeping keeping;
    keeping.ForPackage = eqir::KeepReceipt(files, databasePath, formID, packageFile, keeping.Error);
    if (keeping.ForPackage)
        keeping.Folder = KeptReceiptFolder(databasePath, formID);
    else if (inHand)
        keeping.Folder = SendMarkReceiptFolder(databasePath, formID);
    if (!keeping.Folder.empty())
        keeping.Error.clear();
    return keeping;
}

void TFilingLedger::Outcome(TLocalDataSet& db, std::int32_t formID, const TTransmissionEnd& end) {
    SetSendRecordOutcome(db, formID,
                         SendRecordOutcomeOf(end.Filed, end.ReceiptAccepted, end.ReceiptKept));
}

bool TFilingLedger::ReceiptKeptFor(const std::string& databasePath, std::int32_t formID,
                                   const std::string& packageFile) {
    std::string report;
    return FindKeptReceipt(databasePath, formID, packageFile, report) == TKeptReceipt::Matching;
}

bool TFilingLedger::RecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) {
    return SendRecordHoldsReceipt(db, formID);
}

void TFilingLedger::EndSession(TLocalDataSet& db) {
    EndUnfinishedSendRuns(db);
}

std::shared_ptr<IFilingLedger> MakeFilingLedger() {
    return std::make_shared<TFilingLedger>();
}

} // namespace eqir
