#include "gateway/sending/pms_send.h"

#include "app/settings/options_item.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/database_setup.h"
#include "data/db_files.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/package/store_package_file.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/postponed_send.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/sending/pms_prepare.h"
#include "gateway/session/pms_session.h"
#include "multilang/language_table.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace eqir {

namespace {

constexpr const char* SendLogPrefix = "TPMSSOAPServerUser.Send UserID = ";
constexpr int DebugFileKind = 1007;
// Who holds a form while the queue transmits it, as the lock's holder lines show it.
constexpr const char* SendLockHolder = "eqir3-server\r\nPMS send queue";

std::atomic<TPMSSendQueue*> gQueue{nullptr};
std::mutex gOwnedMutex;
std::unique_ptr<TPMSSendQueue> gOwned;

void LogSend(const std::string& text) { DefaultLogger().Log(1, "PMS send queue: " + text); }

/// Counts a failed try of the record's application and stores its transmission log, with
/// `reason` written into it first unless `writeReason` is false (the transmission wrote it).
void CountFailure(const TPMSSendRecord& record, const std::string& folder,
                  const std::string& reason, bool writeReason);

/// A connection of the queue's own to the record's database.
std::unique_ptr<TLocalDataSet> ConnectRecordDatabase(const TPMSSendRecord& record) {
    auto db = std::make_unique<TLocalDataSet>(ReadDatabaseSettings().Login);
    db->DatabasePath = record.DatabasePath;
    if (!db->Connect())
        throw Exception("The database " + record.DatabasePath + " could not be opened: " + db->LastConnectError());
    return db;
}

struct TApplicationState {
    bool Found = false;
    std::string Status;
    int Retry = 0;
};

TApplicationState ReadApplicationState(TLocalDataSet& db, int formId) {
    TApplicationState state;
    auto q = db.NewQuery();
    q->SetSQL("SELECT p.appstatus, f.retry FROM forms f JOIN patappl p ON f.applseqno = p.applseqno "
              "WHERE f.formid = :formid");
    q->ParamByName("formid").SetAsInteger(formId);
    q->Open();
    if (!q->Eof()) {
        state.Found = true;
        state.Status = Trim(q->FieldByName("appstatus").AsString());
        state.Retry = q->FieldByName("retry").IsNull() ? 0 : q->FieldByName("retry").AsInteger();
    }
    q->Close();
    return state;
}

// The transmission log of the folder's send, which the PMS reads in its information action:
// the package zip's name with ".tmp", whether the transmission wrote it or not; empty without a
// package zip.
std::string TransmissionLogIn(const std::string& folder) {
    const std::string zip = FirstZipIn(folder);
    return zip.empty() ? std::string() : ChangeFileExt(zip, ".tmp");
}

void AppendLogLine(const std::string& log, const std::string& line) {
    std::ofstream(log, std::ios::binary | std::ios::app) << line << "\r\n";
}

/// The size of the file `log`; 0 when there is none.
std::uintmax_t LogSize(const std::string& log) {
    std::error_code none;
    const std::uintmax_t size = std::filesystem::file_size(log, none);
    return none ? 0 : size;
}

/// Whether `line` is what the transmission wrote into `log` after its first `before` bytes: a
/// failure it met once its package was known it wrote there itself.
bool WrittenSince(const std::string& log, std::uintmax_t before, const std::string& line) {
    std::ifstream in(log, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(before)))
        return false;
    const std::string added{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return added == line + "\r\n";
}

// Stores the log with the application in the connection's edit transaction.
void StoreTransmissionLog(TLocalDataSet& db, const std::string& log, int formId) {
    if (!StorePackageFile(db, log, formId, DebugFileKind))
        throw Exception("The file " + ExtractFileName(log) + " could not be stored");
}

std::string ApplicationName(const TPMSSendRecord& record) {
    return "application " + std::to_string(record.FormId) + " in " + record.DatabasePath;
}

// A settle reaches the PMS where every end of a queued send does, in the transmission log its
// information action returns, with the text the send action answers; no try is counted. A log
// that cannot be written leaves the application filed.
void ReportSettle(const TPMSSendRecord& record, const std::string& folder,
                  const std::string& text) {
    LogSend(ApplicationName(record) + " was filed and not sent: " + text);
    const std::string log = TransmissionLogIn(folder);
    if (log.empty())
        return;
    try {
        const auto db = ConnectRecordDatabase(record);
        // The stored log goes on: a settle by a kept receipt stored the log of that receipt's
        // transmission, and this run transmitted nothing worth a line.
        const int stored = DBFindFile(*db, record.FormId, ExtractFileName(log));
        if (stored >= 0 && !DBExtractFile(*db, log, record.FormId, stored, false))
            throw Exception("the stored log could not be read");
        if (stored < 0)
            std::ofstream(log, std::ios::binary | std::ios::trunc);
        AppendLogLine(log, text);
        const TDurableStage stage("queue-log");
        InEditTransaction(*db, [&] { StoreTransmissionLog(*db, log, record.FormId); });
    } catch (const std::exception& e) {
        LogSend(ApplicationName(record) +
                ": its settle could not be written into its transmission log: " + e.what());
    }
}

// A filing stored beside an earlier filing's receipt reaches the PMS as a person's send tells
// its user: in the transmission log its information action returns, which goes with the
// application (the store of a further receipt leaves it out). A log that cannot be written
// leaves the application filed.
void ReportFurtherFiling(const TPMSSendRecord& record, const std::string& folder,
                         const std::string& text) {
    LogSend(ApplicationName(record) + " was filed: " + text);
    const std::string log = TransmissionLogIn(folder);
    if (log.empty())
        return;
    try {
        AppendLogLine(log, text);
        const auto db = ConnectRecordDatabase(record);
        const TDurableStage stage("queue-log");
        InEditTransaction(*db, [&] { StoreTransmissionLog(*db, log, record.FormId); });
    } catch (const std::exception& e) {
        LogSend(ApplicationName(record) +
                ": that it was filed beside an earlier filing could not be written into its "
                "transmission log: " +
                e.what());
    }
}

std::string FirstReceiptIn(const std::string& folder) { return FirstFileIn(folder, "*.rpt"); }

// Whether the receipt of the package in `folder` is kept for the application's next send.
bool ReceiptKeptFor(const std::string& databasePath, int formId, const std::string& folder) {
    const std::string zg1 = FirstFileIn(folder, "*.zg1");
    return !zg1.empty() && ReceiptKeptForPackage(databasePath, formId, zg1);
}

// What stops the queue's send before anything goes: the office's receipt of an earlier
// transmission in the send record is stored first (true: the application is filed, `settled`
// says so), whatever a send from the main window left beside its mark. A receipt in hand beside
// that mark is stored then; one the database refuses, one held where it arrived, or a
// transmission cut off whose user was not told yet, raises with what that user is told.
bool SettleBeforeSending(TLocalDataSet& db, const TPMSSendRecord& record, const std::string& folder,
                         std::string& settled) {
    const TSendMarkNotice notice = SettleBeforeQueueSend(db, record.FormId, folder);
    if (notice.Verdict == TSendMarkVerdict::Filed) {
        settled = notice.Text;
        return true;
    }
    if (notice.Verdict != TSendMarkVerdict::GoAhead)
        throw Exception(notice.Text);
    return false;
}

// Takes the form's lock for the transmission on the queue's connection; 37 when another holds it.
void LockSendForm(TLocalDataSet& db, int formId) {
    std::string holder;
    if (!db.CheckFormLock(formId, holder))
        throw EPMSException::Code(37, {Trim(holder)});
    db.StartTransaction();
    bool locked = false;
    try {
        locked = db.LockForm(formId, SendLockOperation, "", SendLockHolder);
    } catch (const std::exception&) {
    }
    if (!locked) {
        db.Rollback();
        holder.clear();
        db.CheckFormLock(formId, holder);
        throw EPMSException::Code(37, {Trim(holder)});
    }
    db.Commit();
}

class TFormUnlock {
public:
    TFormUnlock(TLocalDataSet& db, int formId) : db_(db), formId_(formId) {}
    /// Releases the lock in the connection's running transaction; a commit of it leaves nothing
    /// to do at the end (Committed).
    void InTransaction() { inTransaction_ = db_.UnlockForm(formId_); }
    /// The transaction that released the lock was committed.
    void Committed() { done_ = inTransaction_; }
    ~TFormUnlock() {
        if (done_)
            return;
        try {
            if (!db_.UnlockForm(formId_))
                LogSend("the form " + std::to_string(formId_) + " could not be unlocked");
        } catch (const std::exception& e) {
            LogSend("the form " + std::to_string(formId_) + " could not be unlocked: " + e.what());
        }
    }
    TFormUnlock(const TFormUnlock&) = delete;
    TFormUnlock& operator=(const TFormUnlock&) = delete;

private:
    TLocalDataSet& db_;
    int formId_;
    bool inTransaction_ = false;
    bool done_ = false;
};

} // namespace

// ---------------------------------------------------------------- filing server

std::string GetFilingServer(TUserOptions& options, TLocalDataSet& db, const std::string& folder,
                            bool production) {
    const TOptionsItem* item = options.FindFormItemByCode(PackageFormTypeIn(folder));
    if (!item)
        return {};
    TFQDataBase dictionary(Date(), &db);
    return GetFilingOption(dictionary, item, folder, production ? "PServer" : "DServer");
}

// ---------------------------------------------------------------- the queue's work

namespace {

/// Sends the record's application on `db`, a connection to its database that the transmission
/// takes as its own too; `trust` (when given) keeps the receipt check's CA certificates.
void TransmitOn(TLocalDataSet& db, const TPMSSendRecord& record, const std::string& folder,
                const TPMSSendQueue::TMark& mark, TReceiptTrust* trust) {
    if (db.InTransaction())
        db.Rollback();
    const TApplicationState before = ReadApplicationState(db, record.FormId);
    if (!before.Found)
        throw Exception("The application " + std::to_string(record.FormId) + " was not found");
    if (before.Status != "R") {
        // Sent or changed by someone else meanwhile: nothing to send, nothing to count.
        LogSend("application " + std::to_string(record.FormId) + " is no longer ready to send (status \"" +
                before.Status + "\"); not sent");
        return;
    }
    // The mark's syncs run while the package is made ready in the work folder: nothing is
    // locked or sent before the mark is on disk, and a failure waits for it too.
    auto marked = std::async(std::launch::async, [&] { mark(before.Retry); });
    TUserOptions options(nullptr);
    std::string server;
    try {
        std::string zip;
        if (DBExtractAllFiles(db, folder, record.FormId) > 0) {
            zip = FirstZipIn(folder);
            if (!zip.empty() && !UnpackMissingEntries(zip, folder, ReadPackageLimits()))
                zip.clear();
        }
        if (zip.empty())
            throw EPMSException::Code(24);
        options.Load();
        server = GetFilingServer(options, db, folder, IsProductionDatabasePath(record.DatabasePath));
    } catch (...) {
        marked.wait();
        throw;
    }
    marked.get();
    LockSendForm(db, record.FormId);
    TFormUnlock unlock(db, record.FormId);
    // A send from the main window that a stop cut off may have reached the office: the queue
    // does not file the application again before its user has been told there, nor ever when
    // the office's receipt of it is in hand. Checked under the form's lock: a send running
    // there now holds the lock.
    std::string settled;
    if (SettleBeforeSending(db, record, folder, settled)) {
        ReportSettle(record, folder, settled);
        return;
    }

    std::string error;
    TPostponedSendHooks hooks;
    hooks.Connection = &db;
    hooks.ReceiptTrust = trust;
    // The lock goes in the commit that stores the receipt and closes the application; any
    // other end releases it on its own.
    hooks.BeforeStore = [&unlock] { unlock.InTransaction(); };
    // The queue's own mark stands for the transmission on this disk: the run claims the record
    // only. A checked receipt goes into the record before the goodbye: once committed, any
    // server that claims the application stores it instead of filing again.
    TFilingRun run(db, record.FormId, "PMS send queue", false);
    run.Attach(hooks);
    const std::string log = TransmissionLogIn(folder);
    const std::uintmax_t logBefore = LogSize(log);
    PostponedSendParams(db, folder, options.CADir, record.Language, server, record.FormId, 0, error,
                        hooks);
    run.End(error);
    const std::string name = ApplicationName(record);
    if (!run.Settled().empty()) {
        if (error.empty())
            unlock.Committed();
        ReportSettle(record, folder, run.Settled());
        return;
    }
    if (error.empty()) {
        unlock.Committed();
        if (!run.FurtherFiling().empty())
            ReportFurtherFiling(record, folder, run.FurtherFiling());
        return;
    }
    if (run.Accepted()) {
        // The office has the application: no failed try. Its receipt, when the database did not
        // store it, is in the record or kept for the next send of the package, which stores it
        // instead of filing; when neither took it, it stays in the work folder.
        if (!run.Committed() && !run.KeptForPackage())
            throw EReceiptInHand(WithoutFullStop(error) + "; the office's receipt lies in " +
                                 run.ReceiptLiesIn(folder));
        LogSend(name + " was filed: " + error +
                (run.Committed() ? "; its receipt is in the send record, stored at the next attempt"
                                 : ""));
        return;
    }
    // A transmission that ran counted its own failure; one refused before it ran did not, and
    // must not look as if it were still waiting.
    const TApplicationState after = ReadApplicationState(db, record.FormId);
    if (after.Found && after.Status == "R" && after.Retry <= before.Retry)
        CountFailure(record, folder, error, !WrittenSince(log, logBefore, error));
}

/// The transmitter's connections to the databases of its records and the receipts' CA
/// certificates: kept while records wait behind the one sent, so a run of sends attaches and
/// reads the certificates once; let go when the queue runs empty (the next run sees a changed
/// CA folder).
class TTransmitterConnections {
public:
    static constexpr std::size_t KeptStatements = 64;

    TLocalDataSet& For(const TPMSSendRecord& record) {
        auto& kept = kept_[record.DatabasePath];
        if (!kept || !kept->Connected()) {
            kept = ConnectRecordDatabase(record);
            // Each record runs the same statements as the one before it.
            kept->KeepStatements(KeptStatements);
        }
        return *kept;
    }
    void Drop(const std::string& databasePath) { kept_.erase(databasePath); }
    void Clear() {
        kept_.clear();
        trust_.Reset();
    }
    TReceiptTrust& Trust() { return trust_; }

private:
    std::map<std::string, std::unique_ptr<TLocalDataSet>> kept_;
    TReceiptTrust trust_;
};

} // namespace

void TransmitSendRecord(const TPMSSendRecord& record, const std::string& folder,
                        const TPMSSendQueue::TMark& mark) {
    const auto db = ConnectRecordDatabase(record);
    TransmitOn(*db, record, folder, mark, nullptr);
}

void RecoverSendRecord(const TPMSSendRecord& record, const std::string& folder) {
    auto db = ConnectRecordDatabase(record);
    const TApplicationState state = ReadApplicationState(*db, record.FormId);
    const std::string name = ApplicationName(record);
    if (!state.Found || state.Status != "R") {
        LogSend("interrupted send of " + name + " ends: status \"" + state.Status + "\"");
        return;
    }
    // The office's receipt in the send record decides first: stored now, never sent again; one
    // the database does not store yet stays there for the next attempt.
    const TRecordSettle settle = SettleByRecord(*db, record.FormId, PackageDigestIn(folder));
    switch (settle.Outcome) {
    case TSettleOutcome::Settled:
        ReportSettle(record, folder, settle.Text);
        return;
    case TSettleOutcome::Failed:
        LogSend("interrupted send of " + name + " ends: " + settle.Text);
        return;
    case TSettleOutcome::NotReceived:
        break;
    }
    // A receipt that checks out decides first: the office has the application, whatever was
    // counted since.
    const std::string rpt = FirstReceiptIn(folder);
    if (!rpt.empty()) {
        Te3_EFIProtocol received;
        received.ReceiptFile = rpt;
        int code = -1;
        std::string message;
        CheckReceipt(received, 0, code, message, IniReadString(GetConfFileName(), SectionLocation, "CADir"));
        if (code == 0) {
            std::string error, further;
            StoreReceivedReceipt(*db, folder, record.FormId, error, &further);
            if (!error.empty() && !ReceiptKeptFor(record.DatabasePath, record.FormId, folder))
                throw EReceiptInHand(error);
            LogSend("interrupted send of " + name + " ends with its receipt" +
                    (error.empty() ? std::string(" stored") : ", kept for the next send: " + error));
            if (!further.empty())
                ReportFurtherFiling(record, folder, further);
            return;
        }
        LogSend("interrupted send of " + name + ": its receipt is refused: " + message);
    }
    if (state.Retry > record.Retry) {
        LogSend("interrupted send of " + name + " ends: its failure was counted");
        TellSendRecordToPMS(*db, record.FormId);
        return;
    }
    LogSend("interrupted send of " + name + " ends without a receipt in hand: counted as a failed try, "
            "the application stays ready to send");
    // The PMS reads the count and this line in the transmission log its information action
    // returns; the record then says the PMS was told, so the queue's next send files instead of
    // being refused for a second notice of the same crash, and a person's send is told once.
    CountSendFailure(record, folder, SendInterruptedText);
    TellSendRecordToPMS(*db, record.FormId);
}

void CountSendFailure(const TPMSSendRecord& record, const std::string& folder, const std::string& reason) {
    CountFailure(record, folder, reason, true);
}

namespace {

void CountFailure(const TPMSSendRecord& record, const std::string& folder,
                  const std::string& reason, bool writeReason) {
    auto db = ConnectRecordDatabase(record);
    // Also a send refused before it transmitted: the PMS reads why.
    const std::string log = TransmissionLogIn(folder);
    if (!log.empty() && writeReason)
        AppendLogLine(log, reason);
    const TDurableStage stage("queue-failure");
    InEditTransaction(*db, [&] {
        if (!db->ExecSQL("UPDATE forms SET retry = COALESCE(retry, 0) + 1 WHERE applseqno = "
                         "(SELECT applseqno FROM forms WHERE formid = :formid)",
                         {{"formid", Variant(record.FormId)}}))
            throw Exception("The retry count could not be written");
        if (!log.empty())
            StoreTransmissionLog(*db, log, record.FormId);
    });
}

} // namespace

// ---------------------------------------------------------------- the process's queue

TPMSSendQueue* GatewaySendQueue() { return gQueue.load(); }

void SetGatewaySendQueue(TPMSSendQueue* queue) { gQueue.store(queue); }

void StartSendQueue(TPMSSendQueue& queue) {
    auto connections = std::make_shared<TTransmitterConnections>();
    queue.Start(
        [&queue, connections](const TPMSSendRecord& record, const std::string& folder,
                              const TPMSSendQueue::TMark& mark) {
            // The record being sent still counts: more than one means others wait behind it.
            try {
                TransmitOn(connections->For(record), record, folder, mark, &connections->Trust());
            } catch (...) {
                // A failed send's connection is not trusted for the next one.
                connections->Drop(record.DatabasePath);
                if (queue.Count() <= 1)
                    connections->Clear();
                throw;
            }
            if (queue.Count() <= 1)
                connections->Clear();
        },
        RecoverSendRecord, CountSendFailure);
}

void StartGatewaySendQueue(TApplicationLogger* log) {
    std::lock_guard lock(gOwnedMutex);
    if (gOwned)
        return;
    const std::string base = GetDataDir() + "gateway/";
    ForcePrivateDirectories(base);
    gOwned = std::make_unique<TPMSSendQueue>(base + "sendqueue", base + "send", log);
    StartSendQueue(*gOwned);
    SetGatewaySendQueue(gOwned.get());
}

void StopGatewaySendQueue() {
    std::lock_guard lock(gOwnedMutex);
    if (!gOwned)
        return;
    SetGatewaySendQueue(nullptr);
    const int seconds = TIniFile(GetConfFileName()).ReadInteger("PMS", "SendStopSeconds", 30);
    gOwned->Stop(std::chrono::seconds(std::max(seconds, 0)));
    gOwned.reset();
}

// ---------------------------------------------------------------- the action

void SendQueued(TBaseSOAPServerUser&) {
    if (TPMSSendQueue* running = GatewaySendQueue())
        running->Wake();
}

void Send(TPMSSOAPServerUser& session) {
    const TKeepCryptoModes keepModes;
    try {
        const TPMSAction& action = session.Request.GetAction();
        const int formId = action.ApplicationId;
        if (formId < 0)
            throw EPMSException::Code(17);
        auto q = OpenGatewayApplication(session, formId);
        if (Trim(q->FieldByName("appstatus").AsString()) != "R")
            throw EPMSException::Code(22);
        const bool kind3 = q->FieldByName("formappl").AsInteger() == 3;
        const int retry = q->FieldByName("retry").IsNull() ? 0 : q->FieldByName("retry").AsInteger();
        q->Close();
        CheckGatewayFormLock(session, formId);
        TPMSSendQueue* queue = GatewaySendQueue();
        if (!queue)
            throw Exception("The send queue does not run");

        const std::string work = session.GetWorkDir();
        ExtractStoredPackage(session, formId);
        // The office's receipt of an earlier transmission in the send record settles the
        // application now: the PMS hears that it was filed and not sent again.
        const TRecordSettle settle =
            SettleByRecord(session.Database, formId, PackageDigestIn(work));
        if (settle.Outcome == TSettleOutcome::Failed)
            throw Exception(settle.Text);
        if (settle.Outcome == TSettleOutcome::Settled) {
            LogSend("application " + std::to_string(formId) + " in " +
                    session.Database.DatabasePath + " was filed and not sent: " + settle.Text);
            session.WriteMessageResponse(settle.Text);
            return;
        }
        if (FirstFileIn(work, "*.sg1").empty() || FirstFileIn(work, "*.zg1").empty()) {
            PreparePackage(session, kind3);
            InEditTransaction(session.Database, [&] {
                for (const char* mask : {"*.sg1", "*.zg1", "*.hsh"}) {
                    const std::string file = FirstFileIn(work, mask);
                    if (!file.empty())
                        StoreWorkFile(session, file, PMSSignedFileKind);
                }
            });
        }
        if (session.Options->PmsMode == 1)
            PrepareSSL(session);
        // On disk before the answer: an accepted send survives a stop or a crash.
        if (!queue->Add(formId, session.Database.DatabasePath, LanguageCodeById(session.Request.Language), retry))
            throw Exception("The send could not be queued");
        session.PostponedOperation = SendQueued;
        session.WriteMessageResponse("Sending has been initialized successfully");
    } catch (const std::exception&) {
        RaiseAs(session, SendLogPrefix, 5);
    }
}

} // namespace eqir
