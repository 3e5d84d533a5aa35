/*
 * Commits a checked receipt's files into SENDRECEIPT while the claimed record turns "received",
 * and later settles such a record by storing the receipt with the application.
 * CommitReceivedReceipt writes through OnAnsweringConnection, so a write on an attachment that no
 * longer answers is repeated on a fresh connection. SettleReceivedRecord opens a connection of its
 * own and calls TrySettle in a loop: each try takes the record ("filed") first, so that a settle
 * beside it meets a held row. It then writes the record's rows to a scratch folder, stores them
 * with the application, updates FORMS and PatAppl and deletes the rows, all before one commit.
 * CloseSendRecordIn instead works in the caller's Edit transaction, and closes the record only
 * when the receipt it holds is the one just stored. Failures are caught, logged on one line
 * through ReceiptLogLine and handed back as text.
 */
#include "filing/transmission/ledger/send_record_receipt.h"

#include "app/services/receipt_reader.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "data/db_files.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// One receipt file as the record holds it: its stored name and its bytes.
using TReceiptRow = TReceiptFileBytes;

void LogRecordReceipt(const std::string& text) {
    DefaultLogger().Log(1, text);
}

/// A database's message on one line: its status lines ("exception 2", "-E_NAME", "-the
/// message", "-At trigger ...") joined, so that the log's line holds what refused.
std::string ReceiptLogLine(const std::string& message) {
    std::string line;
    std::size_t at = 0;
    // The bound is `<=` so that a message without a final newline still yields its last part;
    // after a final newline that part is empty and skipped, and the loop ends with `at` one past
    // the size. For example "exception 2\n-E_X\n-bad\r\n" gives "exception 2; E_X; bad".
    while (at <= message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string::npos)
            end = message.size();
        std::string part = message.substr(at, end - at);
        while (!part.empty() && (part.back() == '\r' || part.back() == ' '))
            part.pop_back();
        // Only one leading '-' goes; a part that is nothing but "-" becomes empty and is left out.
        if (!part.empty() && part.front() == '-')
            part.erase(0, 1);
        if (!part.empty())
            line += (line.empty() ? "" : "; ") + part;
        at = end + 1;
    }
    return line;
}

std::string ApplicationName(std::int32_t formID) {
    return "application " + std::to_string(formID);
}

// Returns the statement's affected row count; when `row` is given, a row the statement returns is
// put there, and it stays empty when there is none.
int RunStatement(TFbTransaction& tra, const std::string& sql, const std::vector<Variant>& values,
                 std::vector<Variant>* row = nullptr) {
    TFbStatement statement(tra, sql);
    statement.Execute(tra, values, row);
    return statement.RowsAffected();
}

/// The whole file, bounded by the largest receipt file the check reads.
std::string ReadReceiptFile(const std::string& path) {
    const std::int64_t size = FileSize64(path);
    // The size is checked before the file is opened, so a file that is too large is never read
    // into memory.
    if (size < 0 || size > MaxReceiptFileBytes)
        throw Exception("The receipt file " + path + " could not be read");
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit and clears good(), so only a failure that is not an end of
    // file raises.
    if (!in.good() && !in.eof())
        throw Exception("The receipt file " + path + " could not be read");
    return bytes;
}

/// The SHA-256 of `bytes` as 64 lower-case hex digits, as SHA256FileHex gives a file's.
std::string SHA256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The digest buffer has room for the largest digest; SHA-256 fills 32 bytes, which become 64
    // digits, each byte split into two nibbles: 0xA7 gives 'a' (0xA7 >> 4 = 10) and '7' (0xA7 &
    // 15).
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw Exception("The receipt's digest could not be made");
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::vector<TReceiptRow> RowsOf(const TReceiptFiles& files) {
    // The ".rpt" is required; the document and "receipt.pdf" are optional and skipped when absent.
    // The order puts the ".rpt" row first, the order the in-memory overload checks for.
    if (!files.Rpt)
        throw Exception("The checked receipt has no receipt file");
    std::vector<TReceiptRow> rows;
    for (const auto& file : {files.Rpt, files.Document, files.Pdf}) {
        if (!file)
            continue;
        const std::string name = StoredFileBaseName(*file);
        if (name.empty())
            throw Exception("The receipt file " + *file + " has no name to store it under");
        rows.push_back({name, ReadReceiptFile(*file)});
    }
    return rows;
}

/// The rows of a checked receipt held in memory, each under the name it is stored under.
std::vector<TReceiptRow> NamedRows(const std::vector<TReceiptFileBytes>& files) {
    // The first file must be named longer than ".rpt" and end in it, case-insensitively, so a file
    // named just ".rpt" is refused as well.
    if (files.empty() || files.front().Name.size() <= 4 ||
        !SameText(files.front().Name.substr(files.front().Name.size() - 4), ".rpt"))
        throw Exception("The checked receipt has no receipt file");
    std::vector<TReceiptRow> rows;
    for (const TReceiptFileBytes& file : files) {
        const std::string name = StoredFileBaseName(file.Name);
        if (name.empty())
            throw Exception("The receipt file " + file.Name + " has no name to store it under");
        rows.push_back({name, file.Bytes});
    }
    return rows;
}

/// A folder of its own below the data folder's temp, removed when it goes.
class TScratchFolder {
public:
    explicit TScratchFolder(std::int32_t formID) {
        // The process id, the application and a counter shared by the process keep two settles
        // apart, even settles of the same application, whether in one process or in two. Any
        // leftover folder of that name is removed before the folder is made.
        static std::atomic<unsigned> next{0};
        path_ =
            JoinPath(GetWorkTempDir(), "send-receipt-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(formID) + "-" + std::to_string(next++));
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        if (!ForcePrivateDirectories(path_))
            throw Exception("The folder " + path_ + " could not be made");
    }
    ~TScratchFolder() {
        // Errors are ignored so that the destructor never throws, not even while an exception
        // unwinds.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

void WriteScratchFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The stream is closed before the check so that a failure in the final flush is seen as well.
    out.close();
    if (!out)
        throw Exception("The file " + path + " could not be written");
}

void ExecOrRaise(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    // Raising rather than returning false makes the caller's transaction roll back as a whole.
    if (!db.ExecSQL(sql, params))
        throw Exception("The statement failed: " + sql);
}

/// Stores the record's receipt with the application in `own`'s running Edit transaction,
/// which took the record ("filed") already; `started` is when its transmission started. How the
/// store went: a further receipt's text names both filings.
TReceiptStore StoreRecordReceipt(TLocalDataSet& own, std::int32_t formID, const Variant& started) {
    // This is the transaction TrySettle started and in which it already set the record to "filed".
    TFbTransaction& tra = own.EditTransaction();
    std::vector<Variant> form;
    // APPLSEQNO is kept for the PatAppl update in the store's callback.
    RunStatement(tra, "SELECT APPLSEQNO FROM FORMS WHERE FORMID = :FORMID", {Variant(formID)},
                 &form);
    if (form.empty())
        throw Exception("The specified application was not found");
    std::vector<TReceiptRow> rows;
    {
        TFbStatement select(tra,
                            "SELECT FILENAME, CONTENT FROM SENDRECEIPT WHERE FORMID = :FORMID");
        select.Open(tra, {Variant(formID)});
        // A NULL CONTENT becomes an empty file rather than a failure.
        for (std::vector<Variant> row; select.Fetch(row);)
            rows.push_back(
                {row[0].AsString(), row[1].IsEmptyOrNull() ? std::string() : row[1].AsString()});
        select.CloseCursor();
    }
    if (rows.empty())
        throw Exception("The record holds no receipt");
    // The scratch files must outlive StoreReceiptWithApplication, which is given their paths; they
    // go when this function returns.
    const TScratchFolder scratch(formID);
    std::string number;
    TReceiptFiles files;
    std::vector<std::string> paths;
    // Every row is written out and later stored, but only three kinds fill `files`. A name ending
    // ".rpt" is the Rpt, one of ReceiptDocumentNames is the Document and the first of those gives
    // the application number, and "receipt.pdf" is the Pdf. A later row of the same kind replaces
    // an earlier one in `files`.
    for (const TReceiptRow& row : rows) {
        const std::string name = StoredFileBaseName(row.Name);
        if (name.empty())
            throw Exception("The receipt file \"" + row.Name + "\" has no name to store it under");
        const std::string path = JoinPath(scratch.Path(), name);
        WriteScratchFile(path, row.Bytes);
        paths.push_back(path);
        bool document = false;
        for (const char* known : ReceiptDocumentNames)
            document = document || SameText(name, known);
        if (document && number.empty())
            number = ReceiptApplicationNumber(row.Bytes);
        if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".rpt"))
            files.Rpt = path;
        else if (document)
            files.Document = path;
        else if (SameText(name, "receipt.pdf"))
            files.Pdf = path;
    }
    // The callback stores each scratch file under its name unless one is stored already, then
    // marks the form received with its sent date and number and sets the application status to
    // 'C'.
    const TReceiptStore stored = StoreReceiptWithApplication(own, formID, files, [&] {
        for (const std::string& path : paths) {
            const std::string name = ExtractFileName(path);
            // Stored once: the receipt's own store may have got that far before.
            if (DBFindFile(own, formID, name) < 0 &&
                !DBStoreFile(own, path, formID, ReceiptFileKind))
                throw Exception("The file " + name + " could not be stored");
        }
        // The sent date is when the transmission started, as the record holds it; the current time
        // is used only when the record has none.
        const Variant sent = started.IsEmptyOrNull() ? Variant::FromDateTime(Now()) : started;
        ExecOrRaise(
            own,
            "UPDATE Forms SET Receipt = 'R', SentDate = :SentDate, ApplRecNo = :ApplRecNo WHERE "
            "FormID = :FormID",
            {{"SentDate", sent},
             {"ApplRecNo", number.empty() ? Variant::Null() : Variant(number)},
             {"FormID", Variant(formID)}});
        ExecOrRaise(own, "UPDATE PatAppl SET AppStatus = 'C' WHERE ApplSeqNo = :ApplSeqNo",
                    {{"ApplSeqNo", form[0]}});
    });
    // A receipt the application took (or holds already) leaves the record.
    ExecOrRaise(own, "DELETE FROM SENDRECEIPT WHERE FORMID = :FORMID",
                {{"FORMID", Variant(formID)}});
    // `stored` tells the caller whether the receipt was stored beside another filing.
    return stored;
}

/// Firebird's answers to a write on a row another transaction holds (nowait).
bool IsRowConflict(const EDatabaseError& e) {
    // Only these four codes mean that another transaction holds the row, and only they lead the
    // caller to try again; any other database error propagates.
    constexpr std::int64_t deadlock = 335544336, lockConflict = 335544345,
                           updateConflict = 335544451, concurrentTransaction = 335544878;
    return e.Code == deadlock || e.Code == lockConflict || e.Code == updateConflict ||
           e.Code == concurrentTransaction;
}

enum class TSettleTry { Settled, NotReceived, Conflict };

/// One settle in a transaction of `own`: the record taken ("filed") first, so that a settle
/// beside this one meets a held row, then the receipt stored; how, in `stored` once settled.
TSettleTry TrySettle(TLocalDataSet& own, std::int32_t formID, TReceiptStore& stored) {
    const TDurableStage stage("settle");
    // The read and the update below happen in one transaction, so the record is held from the
    // moment it becomes "filed" until the commit or the rollback.
    own.StartTransaction();
    try {
        std::vector<Variant> record;
        RunStatement(own.EditTransaction(),
                     "SELECT STARTED FROM SENDRECORD WHERE FORMID = :FORMID AND STATE = 'received'",
                     {Variant(formID)}, &record);
        // An update count other than 1 means the record left "received" after it was read; the try
        // ends with nothing written.
        if (record.empty() ||
            RunStatement(own.EditTransaction(),
                         "UPDATE SENDRECORD SET STATE = 'filed' WHERE FORMID = :FORMID AND STATE "
                         "= 'received'",
                         {Variant(formID)}) != 1) {
            own.Rollback();
            return TSettleTry::NotReceived;
        }
        // STARTED becomes the form's sent date.
        TReceiptStore store = StoreRecordReceipt(own, formID, record[0]);
        own.CommitOrRaise();
        // `stored` is assigned only after the commit, so a try that rolls back leaves the caller's
        // value as it was.
        stored = std::move(store);
        return TSettleTry::Settled;
    } catch (const EDatabaseError& e) {
        // The rollback comes first in every failing path, so `own` never keeps a transaction open
        // into the next try.
        own.Rollback();
        if (IsRowConflict(e))
            return TSettleTry::Conflict;
        throw;
    } catch (...) {
        own.Rollback();
        throw;
    }
}

/// The record's state read in a transaction of its own; empty without a record.
std::string RecordState(TLocalDataSet& own, std::int32_t formID) {
    std::string state;
    // The state is trimmed of spaces so that it compares equal to the state names.
    InOwnTransaction(own.Attachment(), [&](TFbTransaction& tra) {
        std::vector<Variant> row;
        RunStatement(tra, "SELECT STATE FROM SENDRECORD WHERE FORMID = :FORMID", {Variant(formID)},
                     &row);
        if (!row.empty())
            state = Trim(row[0].AsString());
    });
    return state;
}

} // namespace

bool SendRecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) {
    bool received = false;
    InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
        std::vector<Variant> row;
        RunStatement(tra, "SELECT STATE FROM SENDRECORD WHERE FORMID = :FORMID", {Variant(formID)},
                     &row);
        // Only "received" counts; a record in any other state, or no record at all, gives false.
        received = !row.empty() && Trim(row[0].AsString()) == SendRecordReceived;
    });
    return received;
}

TReceiptFiles CheckedReceiptFiles(const std::string& receiptFile) {
    const std::string folder = ExtractFileDir(receiptFile);
    TReceiptFiles files;
    files.Rpt = receiptFile;
    files.Document = FindReceiptDocument(folder);
    files.Pdf = FindFileAnyCase(folder, "receipt.pdf");
    return files;
}

bool CommitReceivedReceipt(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                           std::string& error) {
    std::vector<TReceiptRow> rows;
    try {
        // A file that cannot be read is reported and logged the same way as a database refusal,
        // and nothing is written.
        rows = RowsOf(files);
    } catch (const std::exception& e) {
        error = e.what();
        LogRecordReceipt("The receipt of " + ApplicationName(formID) +
                         " could not be committed with its record: " + ReceiptLogLine(error));
        return false;
    }
    return CommitReceivedReceipt(db, formID, rows, error);
}

bool CommitReceivedReceipt(TLocalDataSet& db, std::int32_t formID,
                           const std::vector<TReceiptFileBytes>& files, std::string& error) {
    error.clear();
    // The token comes from this process's map of runs. With no token, RUNTOKEN is compared with
    // NULL, which never matches, so only the claiming connection itself can commit.
    const std::string token = SendRunToken(db, formID);
    const Variant run = token.empty() ? Variant::Null() : Variant(token);
    try {
        const std::vector<TReceiptRow> rows = NamedRows(files);
        // On a fresh connection CURRENT_CONNECTION differs from SENDERCONN, so there the update
        // matches through the run's token alone.
        OnAnsweringConnection(db, [&](TFbAttachment* attachment) {
            InOwnTransaction(attachment, [&](TFbTransaction& tra) {
                // Anything other than exactly one row updated raises ESendRunRefused before any
                // receipt row is written, and OnAnsweringConnection passes that on without a
                // retry.
                if (RunStatement(tra,
                                 "UPDATE SENDRECORD SET STATE = 'received' WHERE FORMID = :FORMID "
                                 "AND STATE = 'transmitting' AND (SENDERCONN = CURRENT_CONNECTION "
                                 "OR RUNTOKEN = :TOKEN)",
                                 {Variant(formID), run}) != 1)
                    throw ESendRunRefused("The record of " + ApplicationName(formID) +
                                          " is not this connection's transmission");
                // Earlier rows are deleted first, so a commit that is repeated replaces the
                // receipt instead of adding a second copy.
                RunStatement(tra, "DELETE FROM SENDRECEIPT WHERE FORMID = :FORMID",
                             {Variant(formID)});
                for (const TReceiptRow& row : rows)
                    RunStatement(tra,
                                 "INSERT INTO SENDRECEIPT (FORMID, FILENAME, CONTENT) VALUES "
                                 "(:FORMID, :FILENAME, :CONTENT)",
                                 {Variant(formID), Variant(row.Name), Variant(row.Bytes)});
            });
        });
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        LogRecordReceipt("The receipt of " + ApplicationName(formID) +
                         " could not be committed with its record: " + ReceiptLogLine(error));
        return false;
    }
}

TSettleOutcome SettleReceivedRecord(TLocalDataSet& db, std::int32_t formID, std::string& error,
                                    std::string* furtherFiling) {
    error.clear();
    if (furtherFiling)
        furtherFiling->clear();
    bool byAnother = false;
    TReceiptStore stored;
    try {
        {
            // Nearly every claim finds no receipt waiting: one read, no second connection.
            const TStatementDeadline deadline(db.Attachment(), SendRunStatementDeadline());
            // This check runs on the caller's attachment, bounded by the statement deadline; only
            // a "received" record goes on to open a second connection.
            if (!SendRecordHoldsReceipt(db, formID))
                return TSettleOutcome::NotReceived;
        }
        // A connection of its own: the caller's Edit transaction stays as it is.
        TLocalDataSet own(db.Login());
        own.DatabasePath = db.DatabasePath;
        if (!own.Connect())
            throw Exception("The database could not be opened: " + own.LastConnectError());
        // With SettleConflictWait at 60 s and SettleConflictPause at 100 ms, a settle makes up to
        // roughly 600 tries before it gives up.
        const auto until = std::chrono::steady_clock::now() + SettleConflictWait;
        for (bool settled = false; !settled;) {
            const TStatementDeadline deadline(own.Attachment(), SendRunStatementDeadline());
            // Settled ends the loop. A conflict marks `byAnother`, pauses and tries again until
            // the wait runs out, and then raises, which ends in Failed. NotReceived after a
            // conflict counts as settled when the record now reads "filed", because the other
            // settle filed it; otherwise, or on the first try, the outcome is NotReceived.
            switch (TrySettle(own, formID, stored)) {
            case TSettleTry::Settled:
                settled = true;
                break;
            case TSettleTry::NotReceived:
                // Another settle stored it while this one waited: filed all the same.
                if (!byAnother || RecordState(own, formID) != SendRecordFiled)
                    return TSettleOutcome::NotReceived;
                byAnother = settled = true;
                break;
            case TSettleTry::Conflict:
                byAnother = true;
                if (std::chrono::steady_clock::now() >= until)
                    throw Exception("another window or server is storing it now");
                std::this_thread::sleep_for(SettleConflictPause);
                break;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
        LogRecordReceipt("The receipt of " + ApplicationName(formID) +
                         " in its record could not be stored: " + ReceiptLogLine(error));
        return TSettleOutcome::Failed;
    }
    // A store beside another filing is reported only when this settle made it; after a conflict
    // the other settle's store is not known here.
    if (!byAnother && stored.Kind == TReceiptStoreKind::Further) {
        LogRecordReceipt("The receipt of " + ApplicationName(formID) +
                         " in its record is stored now; it was not sent again: " +
                         stored.Text);
        if (furtherFiling)
            *furtherFiling = stored.Text;
        return TSettleOutcome::Settled;
    }
    LogRecordReceipt("The receipt of " + ApplicationName(formID) + " in its record is stored " +
                     (byAnother ? "by another settle" : "now") +
                     "; the application is filed and was not sent again");
    return TSettleOutcome::Settled;
}

std::optional<std::string> RecordReceiptDigest(TFbTransaction& tra, std::int32_t formID,
                                               bool anyState) {
    std::vector<Variant> held;
    // ANYSTATE = 1 lifts the state condition. The file is matched case-insensitively on its ".RPT"
    // ending, and only the first row found is hashed.
    RunStatement(tra,
                 "SELECT s.CONTENT FROM SENDRECORD r JOIN SENDRECEIPT s ON s.FORMID = r.FORMID "
                 "WHERE r.FORMID = :FORMID AND (r.STATE = 'received' OR :ANYSTATE = 1) AND "
                 "UPPER(s.FILENAME) LIKE '%.RPT'",
                 {Variant(formID), Variant(anyState ? 1 : 0)}, &held);
    if (held.empty())
        return std::nullopt;
    // A NULL content is hashed as empty bytes.
    return SHA256Hex(held[0].IsEmptyOrNull() ? std::string() : held[0].AsString());
}

void CloseSendRecordIn(TLocalDataSet& db, std::int32_t formID, const std::string& storedDigest) {
    // A receipt in the record other than the one stored now is another filing's: it stays for
    // its settle, which stores it beside this one.
    if (const auto held = RecordReceiptDigest(db.EditTransaction(), formID);
        held && (storedDigest.empty() || *held != storedDigest))
        return;
    ExecOrRaise(db, "DELETE FROM SENDRECEIPT WHERE FORMID = :FORMID",
                {{"FORMID", Variant(formID)}});
    // A record another live sender is still transmitting, whether its connection or its unexpired
    // lease shows it, is not marked "filed". :LEASE carries this server's lease so that its own
    // lease never counts as another's.
    ExecOrRaise(db,
                "UPDATE SENDRECORD SET STATE = 'filed' WHERE FORMID = :FORMID AND NOT (STATE = "
                "'transmitting' AND " +
                    SendRecordOtherLiveSenderSQL() + ")",
                {{"FORMID", Variant(formID)}, {"LEASE", Variant(ThisServerLease())}});
}

std::string ReceivedNotStoredText(const std::string& why) {
    // The text ends without a trailing ": " when `why` is empty.
    return "The office has this filing: its receipt is in the database but could not be stored "
           "with the application" +
           (why.empty() ? std::string() : ": " + why) +
           ". It was not sent again; the receipt is stored at the next attempt.";
}

} // namespace eqir
