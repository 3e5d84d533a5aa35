#include "filing/transmission/ledger/send_mark.h"

#include "filing/transmission/ledger/send_record_outcome.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/replaced_database.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "app/settings/shared_settings.h"
#include "data/database_setup.h"
#include "data/db_files.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/transmission/postponed_send.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/boundary.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// The sends this process runs now, by database and application.
struct TRunningSends {
    std::mutex Mutex;
    std::set<std::pair<std::string, std::int32_t>> Sends;
};
TRunningSends& RunningSends() {
    static TRunningSends running;
    return running;
}

std::string NameOf(const TSendMark& mark) {
    return "application " + std::to_string(mark.FormID) + " in " + mark.DatabasePath;
}

void LogTo(TApplicationLogger* log, const std::string& text) {
    (log ? *log : DefaultLogger()).Log(1, "Interrupted send: " + text);
}

TSendMarkFacts ReadFacts(TLocalDataSet& db, const TSendMark& mark) {
    TSendMarkFacts facts;
    auto q = db.NewQuery();
    q->SetSQL("SELECT p.AppStatus, f.Retry, f.Receipt FROM Forms f JOIN PatAppl p ON "
              "p.ApplSeqNo = f.ApplSeqNo WHERE f.FormID = :FormID");
    q->ParamByName("FormID").SetAsInteger(mark.FormID);
    q->Open();
    if (!q->Eof()) {
        facts.Found = true;
        facts.Status = Trim(q->FieldByName("AppStatus").AsString());
        facts.Retry = q->FieldByName("Retry").IsNull() ? 0 : q->FieldByName("Retry").AsInteger();
    }
    q->Close();
    if (db.InTransaction())
        db.Rollback();
    facts.ReceiptInHand = ReceiptInHandFor(mark);
    // Stored only when this very receipt is: the application's flag may be another filing's.
    facts.ReceiptStored =
        facts.Found && facts.ReceiptInHand &&
        ReceiptStoredWith(db, mark.FormID,
                          ReceiptDigest(JoinPath(SendMarkReceiptFolder(mark.DatabasePath,
                                                                       mark.FormID),
                                                 "receipt.rpt")));
    // Only a receipt kept for the marked package settles the mark.
    facts.ReceiptKept = !mark.PackageDigest.empty() &&
                        KeptReceiptDigest(mark.DatabasePath, mark.FormID) == mark.PackageDigest;
    return facts;
}

/// The name the receipt of the application's package is stored under, as a send stores it: the
/// stem of the package (".zg1") stored last with the application, with ".rpt"; "receipt.rpt"
/// when none is stored or it cannot be read.
std::string PackageReceiptName(TLocalDataSet& db, std::int32_t formID) {
    std::string name;
    const bool inTransaction = db.InTransaction();
    try {
        auto q = db.NewQuery();
        q->SetSQL("SELECT FileName FROM Directory WHERE FormID = :F AND UPPER(FileName) LIKE "
                  "'%.ZG1' ORDER BY FileID DESC");
        q->ParamByName("F").SetAsInteger(formID);
        q->Open();
        if (!q->Eof())
            name = StoredFileBaseName(Trim(q->Fields(0).AsString()));
        q->Close();
    } catch (const std::exception& e) {
        LogTo(nullptr, "the package name of application " + std::to_string(formID) +
                           " could not be read: " + e.what());
    }
    if (!inTransaction && db.InTransaction())
        db.Rollback();
    return name.empty() ? std::string("receipt.rpt") : ChangeFileExt(name, ".rpt");
}

/// Checks the receipt `rpt` in a copy of its own in `scratch` (named `name`), which goes
/// after; false with the reason.
bool CheckedInCopy(const std::string& rpt, const std::string& scratch, const std::string& name,
                   std::string& error) {
    const std::string copy = JoinPath(scratch, name);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (!ForcePrivateDirectories(scratch) || !CopyFileOver(rpt, copy)) {
        error = "The receipt could not be copied to " + scratch;
        return false;
    }
    Te3_EFIProtocol received;
    received.ReceiptFile = copy;
    int code = -1;
    CheckReceipt(received, 0, code, error,
                 IniReadString(GetConfFileName(), SectionLocation, "CADir"));
    return code == 0;
}

/// Checks the receipt kept beside the mark in a scratch folder and stores it; false with the
/// reason. Stored beside another filing's receipt, `further` gets the store's text.
bool StoreReceiptInHand(TLocalDataSet& db, const TSendMark& mark, std::string& error,
                        std::string& further) {
    further.clear();
    const std::string kept = SendMarkReceiptFolder(mark.DatabasePath, mark.FormID);
    const std::string scratch = JoinPath(kept, "check");
    // Named as the package's receipt is, whichever name the copy beside the mark has.
    if (!CheckedInCopy(JoinPath(kept, "receipt.rpt"), scratch, PackageReceiptName(db, mark.FormID),
                       error))
        return false;
    StoreReceivedReceipt(db, scratch, mark.FormID, error, &further);
    return error.empty();
}

/// Drops the receipt kept for the mark's package when that very receipt is stored; a kept
/// receipt of another filing stays for its send.
void DropKeptReceiptOnceStored(TLocalDataSet& db, const TSendMark& mark) {
    const TReceiptFiles kept = KeptReceiptFiles(mark.DatabasePath, mark.FormID);
    try {
        if (kept.Rpt && ReceiptStoredWith(db, mark.FormID, ReceiptDigest(*kept.Rpt)))
            DropKeptReceipt(mark.DatabasePath, mark.FormID);
    } catch (const std::exception& e) {
        LogTo(nullptr, NameOf(mark) + ": the kept receipt stays, its store could not be read: " +
                           e.what());
    }
}

void CountInterruptedTry(TLocalDataSet& db, std::int32_t formID) {
    const TDurableStage stage("interrupted-try");
    db.StartTransaction();
    try {
        if (!db.ExecSQL("UPDATE Forms SET Retry = COALESCE(Retry, 0) + 1 WHERE ApplSeqNo = "
                        "(SELECT ApplSeqNo FROM Forms WHERE FormID = :FormID)",
                        {{"FormID", Variant(formID)}}))
            throw Exception("The retry count could not be written");
        db.CommitOrRaise();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

/// What deciding a mark came to.
struct TRecovery {
    /// The receipt in hand was stored.
    bool Stored = false;
    /// Why the receipt in hand was not stored, when it was not.
    std::string Error;
    /// What the user is told of the settle when stored (SettledText).
    std::string Settled;
};

/// Decides one mark and carries the decision out; `signedDigest` is the SHA-256 of the package
/// signed now (empty when no send asks).
TRecovery DecideMark(const TSendMark& mark, TApplicationLogger* log,
                     const std::string& signedDigest) {
    const std::string name = NameOf(mark);
    std::unique_ptr<TLocalDataSet> db;
    TSendMarkFacts facts;
    try {
        db = ConnectLedgerDatabase(mark.DatabasePath);
        facts = ReadFacts(*db, mark);
    } catch (const std::exception& e) {
        LogTo(log,
              name + ": undecided, the mark stays and the next send tells the user: " + e.what());
        return {false, e.what(), {}};
    }
    // The office's receipt went into the send record before the stop: it is stored now, before
    // any session of this server sends.
    if (facts.Found) {
        std::string error, further;
        switch (SettleReceivedRecord(*db, mark.FormID, error, &further)) {
        case TSettleOutcome::Settled: {
            // The record may have held another server's receipt: the one in hand beside this
            // mark then proves a filing of its own, and is stored beside, not dropped.
            if (facts.ReceiptInHand) {
                facts = ReadFacts(*db, mark);
                if (!facts.ReceiptStored) {
                    LogTo(log, name + ": the office's receipt in its send record is stored" +
                                   (further.empty() ? std::string() : ": " + further) +
                                   "; the receipt in hand is another");
                    break;
                }
            }
            DropSendMark(mark.DatabasePath, mark.FormID);
            const TSettledTransmission settled = ReadSettledTransmission(*db, mark.FormID);
            if (!further.empty()) {
                LogTo(log, name + ": ends, the office's receipt in its send record is stored: " +
                               further);
                return {true, {}, FurtherSettledText(further, settled, signedDigest)};
            }
            LogTo(log, name + ": ends, the office's receipt in its send record is stored and the "
                              "application sent");
            return {true, {}, SettledText(settled, signedDigest)};
        }
        case TSettleOutcome::Failed:
            LogTo(log, name + ": the office's receipt in its send record is not stored: " + error +
                           "; the mark stays");
            return {false, error, {}};
        case TSettleOutcome::NotReceived:
            break;
        }
    }
    std::string reason;
    switch (DecideSendMark(mark, facts, reason)) {
    case TSendMarkDecision::Drop:
        DropSendMark(mark.DatabasePath, mark.FormID);
        LogTo(log, name + ": ends, " + reason);
        return {};
    case TSendMarkDecision::Keep:
        LogTo(log, name + ": kept, " + reason);
        return {};
    case TSendMarkDecision::StoreReceipt: {
        std::string error, further;
        if (StoreReceiptInHand(*db, mark, error, further)) {
            DropSendMark(mark.DatabasePath, mark.FormID);
            // A copy kept for the package's next send goes too once it is that very receipt.
            if (KeptReceiptDigest(mark.DatabasePath, mark.FormID) == mark.PackageDigest)
                DropKeptReceiptOnceStored(*db, mark);
            if (!further.empty()) {
                LogTo(log, name + ": ends, " + reason + "; the receipt is stored: " + further);
                return {true, {},
                        FurtherSettledText(further, {mark.PackageDigest, mark.Started},
                                           signedDigest)};
            }
            LogTo(log,
                  name + ": ends, " + reason + "; the receipt is stored and the application sent");
            return {true, {}, SettledText({mark.PackageDigest, mark.Started}, signedDigest)};
        }
        LogTo(log, name + ": " + reason + ", but it is not stored: " + error +
                       "; the mark stays and the next send tells the user");
        return {false, error, {}};
    }
    case TSendMarkDecision::Interrupt: {
        TSendMark interrupted = mark;
        interrupted.State = TSendMarkState::Interrupted;
        std::string error;
        if (!WriteSendMark(interrupted, error)) {
            LogTo(log, name + ": " + reason + "; the mark could not be rewritten: " + error);
            return {};
        }
        try {
            CountInterruptedTry(*db, mark.FormID);
        } catch (const std::exception& e) {
            LogTo(log, name + ": the interrupted try could not be counted: " + e.what());
        }
        LogTo(log, name + ": interrupted, " + reason);
        return {};
    }
    }
    return {};
}

/// DecideMark, bounded: a database lost halfway (its connections ended after a settle's commit)
/// leaves the mark and its receipt where the next start or the retry decides them again.
TRecovery Recover(const TSendMark& mark, TApplicationLogger* log,
                  const std::string& signedDigest = {}) {
    try {
        return DecideMark(mark, log, signedDigest);
    } catch (const std::exception& e) {
        LogTo(log, NameOf(mark) + ": undecided, the mark stays and is decided again: " + e.what());
        return {false, e.what(), {}};
    }
}

/// Rewrites `mark` as told; a failure is logged, and the user is told once more at the next
/// send rather than never.
void MarkTold(TSendMark mark, const std::string& what) {
    mark.State = TSendMarkState::Told;
    std::string error;
    if (!WriteSendMark(mark, error))
        LogTo(nullptr, NameOf(mark) + ": that the user was told could not be written: " + error);
    else
        LogTo(nullptr, NameOf(mark) + ": not sent; the user is told " + what);
}

} // namespace

TRunningSend::TRunningSend(std::string databasePath, std::int32_t formID)
    : databasePath_(std::move(databasePath)), formID_(formID) {
    std::lock_guard lock(RunningSends().Mutex);
    taken_ = RunningSends().Sends.emplace(databasePath_, formID_).second;
}

TRunningSend::~TRunningSend() {
    if (!taken_)
        return;
    std::lock_guard lock(RunningSends().Mutex);
    RunningSends().Sends.erase({databasePath_, formID_});
}

bool SendRunning(const std::string& databasePath, std::int32_t formID) {
    std::lock_guard lock(RunningSends().Mutex);
    return RunningSends().Sends.count({databasePath, formID}) != 0;
}

std::unique_ptr<TLocalDataSet> ConnectLedgerDatabase(const std::string& databasePath) {
    auto db = std::make_unique<TLocalDataSet>(ReadDatabaseSettings().Login);
    db->DatabasePath = databasePath;
    if (!db->Connect())
        throw Exception("The database could not be opened: " + db->LastConnectError());
    return db;
}

bool ConfiguredDatabase(const std::string& databasePath) {
    return !ServedDatabaseName(databasePath).empty();
}

TSendMarkDecision DecideSendMark(const TSendMark& mark, const TSendMarkFacts& facts,
                                 std::string& reason) {
    // The receipt in hand is the only proof of a filing the database does not hold yet: it goes
    // only once that very receipt is stored.
    if (!facts.Found) {
        reason = "the application no longer exists";
        if (!facts.ReceiptInHand)
            return TSendMarkDecision::Drop;
        reason += ", and the office's receipt in hand is not stored: both stay";
        return TSendMarkDecision::Keep;
    }
    if (facts.ReceiptInHand && facts.ReceiptStored) {
        reason = "the office's receipt in hand is stored with the application";
        return TSendMarkDecision::Drop;
    }
    if (facts.ReceiptInHand) {
        // Stored beside another filing's receipt when the application holds one.
        reason = "the office's receipt arrived before the stop";
        return TSendMarkDecision::StoreReceipt;
    }
    if (facts.Status != "R") {
        reason = "the application is no longer ready to send (status \"" + facts.Status + "\")";
        return TSendMarkDecision::Drop;
    }
    if (facts.ReceiptKept) {
        reason = "its receipt is kept, and the next send stores it instead of filing again";
        return TSendMarkDecision::Drop;
    }
    switch (mark.State) {
    case TSendMarkState::Interrupted:
        reason = "the user has not been told yet";
        return TSendMarkDecision::Keep;
    case TSendMarkState::Told:
        reason = "the user was told; a send of the user's goes ahead";
        return TSendMarkDecision::Keep;
    case TSendMarkState::Accepted:
        reason = "the office accepted its receipt, which is neither stored nor kept; it is not "
                 "sent again";
        return TSendMarkDecision::Keep;
    case TSendMarkState::Transmitting:
        break;
    }
    if (facts.Retry > mark.Retry) {
        reason = "its failure was counted before the stop";
        return TSendMarkDecision::Drop;
    }
    reason = "the transmission started " + mark.Started +
             " ended without a receipt in hand and may have reached the office; the next send "
             "tells the user and does not go ahead";
    return TSendMarkDecision::Interrupt;
}

namespace {

/// The mark files in the data folder, by name; only those of the application `formID` when
/// given.
std::vector<std::string> MarkFiles(std::optional<std::int32_t> formID = std::nullopt) {
    const std::string base = GetDataDir() + "sent-receipts";
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& key : fs::directory_iterator(base, ec)) {
        std::error_code inner;
        if (!key.is_directory(inner))
            continue;
        if (formID) {
            const fs::path file = key.path() / fs::path(SendMarkFileName(*formID));
            if (fs::is_regular_file(file, inner))
                files.push_back(file.string());
            continue;
        }
        for (const auto& entry : fs::directory_iterator(key.path(), inner))
            if (IsSendMarkFile(entry.path().string()) && entry.is_regular_file(inner))
                files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::vector<std::string> CheckArrivalsHeld(const std::string& folder, bool withItself) {
    std::vector<std::string> report;
    for (auto& [held, mark] : ArrivalsHeldUnchecked(folder, withItself)) {
        const std::string name = "the receipt to arrive in " + mark.Arrived + " (application " +
                                 std::to_string(mark.FormID) + " in " + mark.DatabasePath + ")";
        std::string error;
        std::error_code ec;
        if (!fs::exists(mark.Arrived, ec) || fs::file_size(mark.Arrived, ec) == 0) {
            report.push_back(LetGoOfReceiptArrival("receipt-arrival.none", mark.Arrived, error)
                                 ? name + " did not arrive; the hold is let go"
                                 : name + " did not arrive; the hold could not be let go: " +
                                       error);
            continue;
        }
        const std::string scratch = JoinPath(held, "arrival-check");
        const bool checked =
            CheckedInCopy(mark.Arrived, scratch, ExtractFileName(mark.Arrived), error);
        fs::remove_all(scratch, ec);
        if (!checked) {
            report.push_back(name + " arrived and did not pass its check; it stays held: " +
                             error);
            continue;
        }
        // From here on it is held as its check holds it: written beside its mark from there.
        mark.ReceiptDigest = SHA256FileHex(mark.Arrived);
        report.push_back(HoldFolderDurably("receipt-arrival.checked", held, error, mark.Text())
                             ? name + " arrived before its check and passed it now"
                             : name + " passed its check; the hold could not name it: " + error);
    }
    return report;
}

void RecoverInterruptedSends(TApplicationLogger* log) {
    // Marks written under another name of one of this server's databases go under its
    // identity first, where its sends look for them.
    for (const std::string& file : MarkFiles())
        if (const auto mark = ReadSendMarkFile(file);
            mark && ConfiguredDatabase(mark->DatabasePath))
            KeptReceiptFolder(mark->DatabasePath, mark->FormID);
    // A receipt a crash cut off between its arrival and its check is checked now; then, as one
    // whose write-ahead a crash cut off before its mark named it, it gets that mark from the
    // hold on the folder it arrived in.
    // A receipt whose record names it where it arrived, kept nowhere else, goes that way too.
    for (const std::string& line : HoldReceiptsNamedAsLost())
        LogTo(log, line);
    for (const std::string& line : CheckArrivalsHeld(GetWorkTempDir(), false))
        LogTo(log, line);
    for (const std::string& line : MarksFromFolderHolds(GetWorkTempDir()))
        LogTo(log, line);
    // One the data folder had no room for lies in the system's temp, held there the same way.
    for (const std::string& line : MarksFromFolderHolds(ReceiptScratchRoot()))
        LogTo(log, line);
    // A receipt written ahead whole whose rename a crash cut off goes beside its mark first,
    // where the mark's decision stores it.
    std::error_code ec;
    for (const auto& key : fs::directory_iterator(GetDataDir() + "sent-receipts", ec)) {
        std::error_code inner;
        if (key.is_directory(inner))
            for (const std::string& line : CompleteReceiptsWrittenAhead(key.path().string()))
                LogTo(log, line);
    }
    // What was written before a served database was replaced goes under its key when its
    // application holds the package sent then, where the decisions below store its receipt.
    for (const std::string& line : AdoptReplacedDatabaseEntries())
        LogTo(log, line);
    for (const std::string& file : MarkFiles()) {
        const std::optional<TSendMark> mark = ReadSendMarkFile(file);
        if (!mark) {
            LogTo(log, "the mark " + file +
                           " does not read; it stays and the next send of its "
                           "application tells the user");
            continue;
        }
        // A mark file names the database it is decided against: only this server's own are
        // ever decided, under whatever name the mark was written.
        const std::string served = ServedDatabaseName(mark->DatabasePath);
        if (served.empty()) {
            LogTo(log, "the mark " + file + " names the database " + mark->DatabasePath +
                           ", which is none of this server's; it is left alone" +
                           (ReceiptBesideMarkFile(file)
                                ? ", and the office's receipt beside it is not stored; this server "
                                  "sends no application " +
                                      std::to_string(mark->FormID) +
                                      " until that database is served again"
                                : ""));
            continue;
        }
        // A mark under another file than the one the name reaches now is that file's.
        if (fs::path(file).parent_path() != fs::path(KeptDatabaseFolder(served))) {
            LogTo(log, "the mark " + file + " names the database " + mark->DatabasePath +
                           ", which is now another file than when it was written; it is left "
                           "alone" +
                           (ReceiptBesideMarkFile(file)
                                ? ", and the office's receipt beside it is not stored; this server "
                                  "sends no application " +
                                      std::to_string(mark->FormID) +
                                      " of that database until it is"
                                : ""));
            continue;
        }
        if (const std::optional<TSendMark> own = ReadSendMark(served, mark->FormID)) {
            // Not written ahead whole: written from where it arrived, when that copy is whole.
            if (const std::string line = CompleteReceiptFromArrival(*own); !line.empty())
                LogTo(log, NameOf(*own) + ": " + line);
            Recover(*own, log);
        }
    }
}

std::vector<std::string> ServedDatabases() {
    const TDatabaseSettings settings = ReadDatabaseSettings();
    std::vector<std::string> databases;
    for (const std::string& path : {settings.ProductionPath, settings.DemoPath})
        if (!path.empty() && (path.front() != '/' || FileExists(path)) &&
            std::find(databases.begin(), databases.end(), path) == databases.end())
            databases.push_back(path);
    return databases;
}

namespace {

/// The applications whose record in `db` holds a checked receipt not stored yet.
std::vector<std::int32_t> ReceivedRecords(TLocalDataSet& db) {
    std::vector<std::int32_t> forms;
    InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
        TFbStatement select(tra, "SELECT FORMID FROM SENDRECORD WHERE STATE = 'received'");
        select.Open(tra, {});
        for (std::vector<Variant> row; select.Fetch(row);)
            forms.push_back(row[0].AsInteger());
        select.CloseCursor();
    });
    return forms;
}

/// Settles the received records of every database this server serves, whichever server
/// received them: a receipt whose store failed lands without anybody's send. A record a send
/// of this process runs now is that send's to store.
void SettleReceivedRecords(TApplicationLogger* log) {
    for (const std::string& path : ServedDatabases()) {
        try {
            const auto db = ConnectLedgerDatabase(path);
            for (const std::int32_t formID : ReceivedRecords(*db)) {
                const TRunningSend held(path, formID);
                if (!held.Taken())
                    continue;
                std::string error, further;
                if (SettleReceivedRecord(*db, formID, error, &further) != TSettleOutcome::Settled)
                    continue;
                LogTo(log, "application " + std::to_string(formID) + " in " + path +
                               ": the office's receipt in its send record is stored in the "
                               "background" +
                               (further.empty() ? "; the application is filed" : ": " + further));
            }
        } catch (const std::exception& e) {
            LogTo(log, "the send records of " + path + " could not be settled: " + e.what());
        }
    }
}

} // namespace

void RetryUnsettledSends(TApplicationLogger* log) {
    // The room a receipt took, held again once the data folder has it.
    KeepReceiptReserve(log);
    SettleReceivedRecords(log);
    for (const std::string& file : MarkFiles()) {
        const std::optional<TSendMark> mark = ReadSendMarkFile(file);
        const std::string served = mark ? ServedDatabaseName(mark->DatabasePath) : std::string();
        if (served.empty())
            continue;
        // While it is held, no send of this process starts beside the decision.
        const TRunningSend held(served, mark->FormID);
        const std::optional<TSendMark> own = ReadSendMark(served, mark->FormID);
        if (held.Taken() && own &&
            (own->State == TSendMarkState::Transmitting || ReceiptInHandFor(*own)))
            Recover(*own, log);
    }
}

struct TUnsettledSendRetry::TState {
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stop = false;
    std::thread Thread;
};

TUnsettledSendRetry::TUnsettledSendRetry(TApplicationLogger* log,
                                         std::chrono::milliseconds interval)
    : state_(std::make_unique<TState>()) {
    state_->Thread = std::thread([state = state_.get(), log, interval] {
        std::unique_lock lock(state->Mutex);
        while (!state->Wake.wait_for(lock, interval, [&] { return state->Stop; })) {
            lock.unlock();
            RunBounded("The retry of unsettled sends", [log] {
                try {
                    RetryUnsettledSends(log);
                } catch (const std::exception& e) {
                    LogTo(log, std::string("the retry of unsettled sends failed: ") + e.what());
                }
            });
            lock.lock();
        }
    });
}

TUnsettledSendRetry::~TUnsettledSendRetry() {
    {
        std::lock_guard lock(state_->Mutex);
        state_->Stop = true;
    }
    state_->Wake.notify_all();
    state_->Thread.join();
}

std::string InterruptedSendText(const TSendMark& mark, const std::string& sender) {
    const std::string started =
        mark.Started.empty() ? std::string() : " (started " + mark.Started + ")";
    // Only what this server can know: a receipt may still lie on the disk of the sender.
    const std::string receipt =
        sender.empty()
            ? "; its receipt is neither in the database nor on this server's disk"
            : ". If the office's receipt reached the server at " + sender +
                  ", it is on that server's disk (in its system temp folder when its data folder "
                  "was full, which a restart of that machine may clear) and is stored at that "
                  "server's next start that finds room in its data folder";
    return "The last transmission of this application" + started +
           " was interrupted and may have reached the office" + receipt +
           ". Please check with the office whether it has this filing before you send it again. "
           "It was not sent now.";
}

namespace {

/// What is true of a receipt the office accepted and nobody could keep.
std::string AcceptedNotKeptText(const TSendMark& mark) {
    const std::string started =
        mark.Started.empty() ? std::string() : " (started " + mark.Started + ")";
    return "The office has this filing: it accepted the receipt of its last transmission" +
           started +
           ", which could be neither stored in the database nor kept on this server's disk. It "
           "was not sent again.";
}

std::string ReceiptNotStoredText(const TSendMark& mark, const std::string& error) {
    const std::string started =
        mark.Started.empty() ? std::string() : " (started " + mark.Started + ")";
    const std::string why = error.empty() ? std::string() : ": " + error;
    return "The office has this filing: the receipt of its last transmission" + started +
           " is in hand but could not be stored" + why +
           ". It was not sent again; the receipt is stored at the next attempt.";
}

/// What is true of a checked receipt the data folder refused at a start or a send: it lies
/// where it arrived, held, until a start or the session's end writes it beside its mark.
std::string HeldWhereItArrivedText(const std::optional<TSendMark>& mark,
                                   const std::string& arrived) {
    const std::string started = !mark || mark->Started.empty()
                                    ? std::string()
                                    : " (started " + mark->Started + ")";
    const std::string folder = ExtractFileDir(arrived);
    const bool inTemp = fs::path(folder).parent_path() == fs::path(ReceiptScratchRoot());
    return "The office has this filing: the receipt of its last transmission" + started +
           " lies in " + folder +
           (inTemp ? " on this server's disk, in its system temp folder (which a restart of "
                     "this machine may clear)"
                   : " on this server's disk, where it arrived") +
           "; the data folder had no room for it. It was not sent again; the receipt is stored "
           "once the data folder has room, at this server's next start.";
}

} // namespace

std::string UnservedReceiptRefusal(const std::string& databasePath, std::int32_t formID) {
    // The sending database's own mark is decided as its own, whatever its name.
    const fs::path own = SendMarkFile(databasePath, formID);
    for (const std::string& file : MarkFiles(formID)) {
        if (fs::path(file) == own || !ReceiptBesideMarkFile(file))
            continue;
        const std::optional<TSendMark> mark = ReadSendMarkFile(file);
        if (!mark || !ServedDatabaseName(mark->DatabasePath).empty())
            continue;
        const std::string started = mark->Started.empty() ? "at a time not known" : mark->Started;
        LogTo(nullptr, "application " + std::to_string(formID) +
                           " not sent: the office's receipt beside the mark " + file +
                           " of the database " + mark->DatabasePath + " is not stored");
        return "This application was not sent. The office's receipt of a transmission of "
               "application " +
               std::to_string(formID) + " to the database " + mark->DatabasePath + ", started " +
               started + ", lies in " + ReceiptFolderBesideMarkFile(file) +
               " on this server's disk and is not stored: this server does not serve that "
               "database now. It may be this very database under another name, and a send now "
               "could file the application twice. Please ask the administrator to serve the "
               "database " +
               mark->DatabasePath + " again: this server's next start stores the receipt.";
    }
    // A receipt written before this database was replaced under its name may be this very
    // application's filing.
    return ReplacedDatabaseRefusal(databasePath, formID);
}

TSendMarkNotice HeldWhereItArrivedNotice(const std::string& databasePath, std::int32_t formID,
                                         const std::optional<TSendMark>& mark) {
    // Checked and held where it arrived: the office has it, whatever the mark says.
    const std::string arrived = ReceiptHeldWhereItArrived(databasePath, formID);
    if (arrived.empty())
        return {};
    LogTo(nullptr, "application " + std::to_string(formID) + " in " + databasePath +
                       ": not sent; its receipt lies where it arrived, " + arrived);
    return {TSendMarkVerdict::ReceiptNotStored, HeldWhereItArrivedText(mark, arrived)};
}

TSendMarkNotice InterruptedSendNotice(const std::string& databasePath, std::int32_t formID,
                                      const std::string& signedDigest) {
    if (SendRunning(databasePath, formID))
        return {TSendMarkVerdict::Running,
                "This application is being sent now. It was not sent a second time."};
    if (std::string refusal = UnservedReceiptRefusal(databasePath, formID); !refusal.empty())
        return {TSendMarkVerdict::ReceiptNotStored, std::move(refusal)};
    std::optional<TSendMark> mark = ReadSendMark(databasePath, formID);
    // Left undecided at the start (its database was out of reach then), or with a receipt in
    // hand not stored yet: decided now.
    if (mark && (mark->State == TSendMarkState::Transmitting ||
                 mark->State == TSendMarkState::Accepted || ReceiptInHandFor(*mark))) {
        const TRecovery recovery = Recover(*mark, nullptr, signedDigest);
        if (recovery.Stored) {
            // The office has the application and its receipt is stored: the user hears that it
            // was filed, not that it cannot be sent.
            MarkTold(*mark, "that it was filed, its receipt in hand stored now");
            return {TSendMarkVerdict::Filed, recovery.Settled};
        }
        mark = ReadSendMark(databasePath, formID);
        // The office has it: never sent again, never told that no receipt came.
        if (mark && ReceiptInHandFor(*mark)) {
            LogTo(nullptr, NameOf(*mark) + ": not sent; its receipt in hand is not stored");
            return {TSendMarkVerdict::ReceiptNotStored,
                    ReceiptNotStoredText(*mark, recovery.Error)};
        }
    }
    if (TSendMarkNotice held = HeldWhereItArrivedNotice(databasePath, formID, mark);
        held.Verdict != TSendMarkVerdict::GoAhead)
        return held;
    if (!mark || mark->State == TSendMarkState::Told)
        return {};
    if (mark->State == TSendMarkState::Accepted) {
        LogTo(nullptr, NameOf(*mark) + ": not sent; the office accepted its receipt");
        return {TSendMarkVerdict::ReceiptNotStored, AcceptedNotKeptText(*mark)};
    }
    TSendMarkNotice notice{TSendMarkVerdict::Interrupted, InterruptedSendText(*mark)};
    MarkTold(*mark, "that its last transmission was interrupted");
    return notice;
}

} // namespace eqir
