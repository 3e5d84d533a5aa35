#include "filing/transmission/ledger/receipt_store.h"

#include "app/services/receipt_reader.h"
#include "data/db_files.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// One receipt stored with the application, by its ".rpt".
struct TStoredReceipt {
    int FileID = 0;
    std::string Name;
};

bool IsReceiptRptName(const std::string& name) {
    return name.size() > 4 && SameText(name.substr(name.size() - 4), ".rpt");
}

/// The ".rpt" files of the receipts stored with the application, in the order stored.
std::vector<TStoredReceipt> StoredReceipts(TFbTransaction& tra, std::int32_t formID) {
    std::vector<TStoredReceipt> found;
    TFbStatement select(tra, "SELECT FILEID, FILENAME FROM DIRECTORY WHERE FORMID = :FORMID AND "
                             "FILETYPE = :KIND ORDER BY FILEID");
    select.Open(tra, {Variant(formID), Variant(ReceiptFileKind)});
    for (std::vector<Variant> row; select.Fetch(row);)
        if (IsReceiptRptName(row[1].AsString()))
            found.push_back({row[0].AsInteger(), row[1].AsString()});
    select.CloseCursor();
    return found;
}

std::string NamesOf(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string FilingsCount(int filings) {
    return filings == 2 ? "two" : std::to_string(filings);
}

/// Stores the files under further names of filing `filing` (and, should a name be taken, the
/// next free one); the names stored.
std::vector<std::string> StoreFurther(TLocalDataSet& db, std::int32_t formID,
                                      const TReceiptFiles& files, int& filing) {
    const auto taken = [&](int n) {
        for (const auto& file : {files.Rpt, files.Document, files.Pdf})
            if (file && DBFindFile(db, formID, FurtherReceiptName(n, ExtractFileName(*file))) >= 0)
                return true;
        return false;
    };
    while (taken(filing))
        ++filing;
    std::vector<std::string> names;
    const std::string scratch =
        JoinPath(GetWorkTempDir(), "further-receipt-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(formID));
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (!ForcePrivateDirectories(scratch))
        throw Exception("The folder " + scratch + " could not be made");
    try {
        for (const auto& file : {files.Rpt, files.Document, files.Pdf}) {
            if (!file)
                continue;
            const std::string name = FurtherReceiptName(filing, ExtractFileName(*file));
            const std::string copy = JoinPath(scratch, name);
            if (!CopyFileOver(*file, copy) || !DBStoreFile(db, copy, formID, ReceiptFileKind))
                throw Exception("The receipt file " + *file + " could not be stored as " + name);
            names.push_back(name);
        }
    } catch (...) {
        fs::remove_all(scratch, ignored);
        throw;
    }
    fs::remove_all(scratch, ignored);
    return names;
}

/// Whether a file of the new receipt's names is stored with the application already: a store
/// as its receipt would replace it, or stand beside it under the same name.
bool ReceiptNameTaken(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files) {
    for (const auto& file : {files.Rpt, files.Document, files.Pdf})
        if (file && DBFindFile(db, formID, ExtractFileName(*file)) >= 0)
            return true;
    return false;
}

std::string ReceiptDocumentText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The application filed by this receipt, stored beside an earlier filing's: flagged, closed,
/// with this filing's number and date, as the road's own store of a first receipt leaves it.
void CloseAsFiledBeside(TFbTransaction& tra, std::int32_t formID, const TReceiptFiles& files) {
    std::string number;
    if (files.Document && FileSize64(*files.Document) <= MaxReceiptDocumentBytes)
        number = ReceiptApplicationNumber(ReceiptDocumentText(*files.Document));
    ExecuteOnce(tra,
                "UPDATE FORMS SET RECEIPT = 'R', SENTDATE = :SENT, APPLRECNO = :NUMBER WHERE "
                "FORMID = :FORMID",
                {Variant::FromDateTime(Now()), number.empty() ? Variant::Null() : Variant(number),
                 Variant(formID)});
    ExecuteOnce(tra,
                "UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPLSEQNO = (SELECT APPLSEQNO FROM "
                "FORMS WHERE FORMID = :FORMID)",
                {Variant(formID)});
}

/// Whether the receipt of `digest` stored now is of the transmission the application's record
/// names, the one begun last: the run that claimed it stores it, or the record holds it. Any
/// other (a late receipt of a transmission taken over, one in hand at a start) was begun before
/// that one.
bool OfTheLatestTransmission(TFbTransaction& tra, const TLocalDataSet& db, std::int32_t formID,
                             const std::string& digest) {
    const std::vector<Variant> record = ExecuteOnce(
        tra, "SELECT RUNTOKEN FROM SENDRECORD WHERE FORMID = :FORMID", {Variant(formID)});
    if (record.empty())
        return true;
    const std::string run = SendRunToken(db, formID);
    if (!run.empty() && !record[0].IsEmptyOrNull() && record[0].AsString() == run)
        return true;
    // The record's own receipt, stored by the settle that took the record. A record of no run
    // that holds no receipt was made only to carry a notice: it names no transmission.
    const auto held = RecordReceiptDigest(tra, formID, true);
    if (!held && record[0].IsEmptyOrNull())
        return true;
    return held == digest;
}

/// That the office holds another filing of the application, kept with its record (made when it
/// has none) in the store's own transaction, for the next person who opens, sends or looks it
/// up (TellFurtherFiling).
void RecordFurtherFiling(TFbTransaction& tra, std::int32_t formID, const std::string& text) {
    const Variant kept(text.substr(0, MaxFurtherFilingText));
    int rows = 0;
    ExecuteOnce(tra,
                "UPDATE SENDRECORD SET FURTHER = :TEXT, FURTHERTOLD = NULL WHERE FORMID = :FORMID",
                {kept, Variant(formID)}, &rows);
    if (rows == 0)
        ExecuteOnce(tra,
                    "INSERT INTO SENDRECORD (FORMID, STATE, FURTHER) VALUES (:FORMID, 'filed', "
                    ":TEXT)",
                    {Variant(formID), kept});
}

} // namespace

std::string StoredFileDigest(TLocalDataSet& db, std::int32_t formID, int fileID) {
    static std::atomic<unsigned> next{0};
    const std::string folder = GetWorkTempDir();
    if (!ForcePrivateDirectories(folder))
        throw Exception("The folder " + folder + " could not be made");
    const std::string file =
        JoinPath(folder, "stored-file-" + std::to_string(::getpid()) + "-" +
                             std::to_string(formID) + "-" + std::to_string(next++));
    const bool extracted = DBExtractFile(db, file, formID, fileID, false);
    const std::string digest = extracted ? SHA256FileHex(file) : std::string();
    std::error_code ignored;
    fs::remove(file, ignored);
    if (digest.empty())
        throw Exception("The file " + std::to_string(fileID) + " stored with application " +
                        std::to_string(formID) + " could not be read back");
    return digest;
}

std::string ReceiptDigest(const std::string& rptFile) {
    return SHA256FileHex(rptFile);
}

std::string FurtherReceiptName(int filing, const std::string& name) {
    return "filing" + std::to_string(filing) + "-" + name;
}

bool ReceiptStoredWith(TLocalDataSet& db, std::int32_t formID, const std::string& digest) {
    if (digest.empty())
        return false;
    std::vector<TStoredReceipt> stored;
    InOwnTransaction(db.Attachment(),
                     [&](TFbTransaction& tra) { stored = StoredReceipts(tra, formID); });
    const bool open = db.InTransaction();
    bool found = false;
    for (const TStoredReceipt& receipt : stored)
        found = found || StoredFileDigest(db, formID, receipt.FileID) == digest;
    // The reads leave nothing open that the caller did not have open.
    if (!open && db.InTransaction())
        db.Rollback();
    return found;
}

TReceiptStore StoreReceiptWithApplication(TLocalDataSet& db, std::int32_t formID,
                                          const TReceiptFiles& files,
                                          const std::function<void()>& storeAsItsReceipt) {
    if (!files.Rpt)
        throw Exception("The checked receipt has no receipt file");
    const std::string digest = ReceiptDigest(*files.Rpt);
    if (digest.empty())
        throw Exception("The receipt file " + *files.Rpt + " could not be read");
    TFbTransaction& tra = db.EditTransaction();
    // Held to the commit: a store beside this one waits or fails, it never decides on what
    // this one is about to change.
    int rows = 0;
    ExecuteOnce(tra, "UPDATE FORMS SET RECEIPT = RECEIPT WHERE FORMID = :FORMID", {Variant(formID)},
                &rows);
    if (rows != 1)
        throw Exception("The specified application was not found");
    const std::vector<Variant> form = ExecuteOnce(
        tra,
        "SELECT f.RECEIPT, p.APPSTATUS FROM FORMS f JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO "
        "WHERE f.FORMID = :FORMID",
        {Variant(formID)});
    const bool flagged = !form.empty() && Trim(form[0].AsString()) == "R";
    // Ready to send, or closed as sent without a receipt (saved for offline filing): still the
    // application that was sent. Any other status took it back since.
    const std::string status = form.empty() ? std::string() : Trim(form[1].AsString());
    const bool asSent = status == "R" || status == "C";
    const std::vector<TStoredReceipt> stored = StoredReceipts(tra, formID);
    std::vector<std::string> earlier;
    for (const TStoredReceipt& receipt : stored) {
        if (StoredFileDigest(db, formID, receipt.FileID) == digest) {
            DefaultLogger().Log(1, "The receipt " + *files.Rpt + " of application " +
                                       std::to_string(formID) + " is stored with it already as " +
                                       receipt.Name + "; it is not stored again");
            // Its filing stands: an application made ready to send again is closed, as a store
            // would close it.
            ExecuteOnce(tra,
                        "UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPSTATUS = 'R' AND APPLSEQNO "
                        "= (SELECT APPLSEQNO FROM FORMS WHERE FORMID = :FORMID)",
                        {Variant(formID)});
            CloseSendRecordIn(db, formID, digest);
            return {TReceiptStoreKind::AlreadyStored, {}};
        }
        earlier.push_back(receipt.Name);
    }
    // The receipt flag says whether it holds a filing's receipt: one taken back and made ready
    // again (its flag cleared) is sent anew. Its earlier filing's receipt files stay as they
    // are: the road's own store would replace one of the same name.
    const bool filedAnew = !flagged && asSent;
    if (filedAnew && earlier.empty() && !ReceiptNameTaken(db, formID, files)) {
        storeAsItsReceipt();
        CloseSendRecordIn(db, formID, digest);
        return {TReceiptStoreKind::First, {}};
    }
    int filing = std::max<int>(static_cast<int>(stored.size()), 1) + 1;
    // Read before the record is closed below.
    const bool latest = earlier.empty() || OfTheLatestTransmission(tra, db, formID, digest);
    const std::vector<std::string> names = StoreFurther(db, formID, files, filing);
    if (filedAnew)
        CloseAsFiledBeside(tra, formID, files);
    CloseSendRecordIn(db, formID, digest);
    TReceiptStore further{TReceiptStoreKind::Further, {}};
    // Earlier and later by the transactions' starts, not by the order the receipts came.
    if (!earlier.empty())
        further.Text = "The office holds " + FilingsCount(filing) +
                       " filings of this application: the receipt of the " +
                       (latest ? "earlier" : "later") + " filing is stored with it as " +
                       NamesOf(earlier) + "; the receipt of this one" +
                       (latest ? "" : ", begun earlier,") + " is stored beside it as " +
                       NamesOf(names) + ".";
    else
        further.Text = "The office's receipt of this transmission is stored beside the "
                       "application as " +
                       NamesOf(names) + ": the application was no longer ready to send (status \"" +
                       status + "\") when it came.";
    RecordFurtherFiling(tra, formID, further.Text);
    DefaultLogger().Log(1, "Application " + std::to_string(formID) + ": " + further.Text);
    return further;
}

} // namespace eqir
