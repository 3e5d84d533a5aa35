#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/replaced_database_wait.h"

#include "data/local_data_set.h"
#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/server_lease.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "filing/transmission/postponed_send.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

namespace eqir {

namespace {

/// What the user is told of an application settled by the receipt kept for `packageFile`.
std::string KeptSettledText(const std::string& packageFile) {
    const std::string digest = SHA256FileHex(packageFile);
    return SettledText({digest, {}}, digest);
}

/// What a settle by the kept receipt does when none is kept for `packageFile`; nothing when one is.
std::optional<TKeptSettle> NoneKeptFor(const std::string& databasePath, std::int32_t formID,
                                       const std::string& packageFile) {
    std::string report;
    switch (FindKeptReceipt(databasePath, formID, packageFile, report)) {
    case TKeptReceipt::None:
        return TKeptSettle{};
    case TKeptReceipt::NotMatching:
        return TKeptSettle{TKeptSettleOutcome::NotMatching, report};
    case TKeptReceipt::Matching:
        break;
    }
    return std::nullopt;
}

/// A mark of a transmission of `packageDigest` that starts now.
TSendMark NewSendMark(const std::string& databasePath, std::int32_t formID, int retry,
                      const std::string& packageDigest) {
    TSendMark mark;
    mark.DatabasePath = databasePath;
    mark.FormID = formID;
    mark.Retry = retry;
    mark.PackageDigest = packageDigest;
    mark.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    return mark;
}

} // namespace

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
    const TSendMark mark = NewSendMark(
        databasePath, formID, 0, packageFile.empty() ? std::string() : SHA256FileHex(packageFile));
    // The mark, naming where the receipt arrived, before the receipt: a crash anywhere leaves a
    // receipt the start finds, beside the mark or where the mark (or the hold) says.
    return WriteReceiptBesideMark("receipt-ahead", mark, receiptFile, true, error);
}

bool TFilingLedger::CommitReceipt(TLocalDataSet& db, std::int32_t formID,
                                  const TReceiptFiles& files, std::string& error) {
    const TDurableStage stage("receipt-record");
    return CommitReceivedReceipt(db, formID, files, error);
}

TReceiptStore TFilingLedger::StoreReceiptIn(TLocalDataSet& db, std::int32_t formID,
                                            const TReceiptFiles& files,
                                            const std::function<void()>& storeAsItsReceipt) {
    return StoreReceiptWithApplication(db, formID, files, storeAsItsReceipt);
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

namespace {

/// Whether the file `path` holds exactly `bytes`: the checked receipt lies where it arrived, not
/// a file an earlier send left at its name.
bool FileHoldsReceiptBytes(const std::string& path, const std::string& bytes) {
    if (FileSize64(path) != static_cast<std::int64_t>(bytes.size()))
        return false;
    std::ifstream in(path, std::ios::binary);
    const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && found == bytes;
}

/// LandReceipt's steps in their order, the record's commit (`commit`) the road's own.
TReceiptLanding LandInOrder(TFilingLedger& ledger, TLocalDataSet& db, std::int32_t formID,
                            const TReceiptFiles& files, const std::string& packageFile,
                            const std::function<bool(std::string&)>& commit,
                            const std::function<void()>& storeAsItsReceipt) {
    TReceiptLanding landing;
    // Written ahead: beside a mark of this server's, where its start looks, before the record's
    // commit, which may never end; both go once the record or the application holds the receipt.
    std::string aheadError;
    landing.InHand = ledger.WriteReceiptAhead(db.DatabasePath, formID, files.Rpt.value_or(""),
                                              packageFile, aheadError);
    if (!landing.InHand)
        DefaultLogger().Log(1, "The receipt of form " + std::to_string(formID) +
                                   " could not be kept before its commit: " + aheadError);
    // The database hears of the filing before anything else can fail: with the receipt in the
    // send record, any server's next send stores it instead of filing again.
    std::string notRecorded;
    landing.InRecord = commit(notRecorded);
    if (landing.InRecord && landing.InHand)
        ledger.ReceiptLanded(db.DatabasePath, formID);
    const TDurableStage stage("receipt-store");
    if (!db.InTransaction())
        db.StartTransaction();
    try {
        landing.Store = ledger.StoreReceiptIn(db, formID, files, storeAsItsReceipt);
        // A refused commit is no store: the receipt stays where it was written ahead or kept.
        db.CommitOrRaise();
    } catch (const std::exception& e) {
        if (db.InTransaction())
            db.Rollback();
        landing.Error = e.what();
        // The office has the application: what proves it stays for a later send or the start.
        if (!landing.InRecord)
            landing.Keeping =
                ledger.KeepReceipt(db.DatabasePath, formID, files, packageFile, landing.InHand);
        return landing;
    }
    landing.Stored = true;
    if (landing.InHand)
        ledger.ReceiptLanded(db.DatabasePath, formID);
    return landing;
}

} // namespace

TReceiptLanding TFilingLedger::LandReceipt(TLocalDataSet& db, std::int32_t formID,
                                           const TReceiptFiles& files,
                                           const std::string& packageFile,
                                           const std::function<void()>& storeAsItsReceipt) {
    return LandInOrder(
        *this, db, formID, files, packageFile,
        [&](std::string& error) { return CommitReceipt(db, formID, files, error); },
        storeAsItsReceipt);
}

TReceiptLanding TFilingLedger::LandCheckedReceipt(
    TLocalDataSet& db, std::int32_t formID, const std::string& receiptFile,
    const std::vector<TReceiptFileBytes>& checked, const std::string& packageFile,
    const std::function<void(const TReceiptFiles&)>& storeAsItsReceipt) {
    // The receipt itself lies where it arrived, held since the claim; only what its check
    // unpacked needs a folder, the system's temp when the data folder has no room. One that
    // found no room to arrive in was checked from memory: its store reads it where it is placed,
    // never a file an earlier send left at its name.
    TReceiptScratch scratch;
    TReceiptFiles files;
    files.Rpt = receiptFile;
    const bool onDisk =
        !checked.empty() && FileHoldsReceiptBytes(receiptFile, checked.front().Bytes);
    const std::string placed = PlaceCheckedReceipt(receiptFile, onDisk, checked, scratch);
    if (!onDisk && !placed.empty() && !checked.empty())
        files.Rpt = JoinPath(placed, checked.front().Name);
    if (!placed.empty() && checked.size() == 3) {
        files.Document = JoinPath(placed, checked[1].Name);
        files.Pdf = JoinPath(placed, checked[2].Name);
    }
    TReceiptLanding landing = LandInOrder(
        *this, db, formID, files, packageFile,
        [&](std::string& error) { return CommitCheckedReceipt(db, formID, checked, error); },
        [&] { storeAsItsReceipt(files); });
    landing.FilesFolder = placed;
    return landing;
}

void TFilingLedger::Outcome(TLocalDataSet& db, std::int32_t formID, const TTransmissionEnd& end) {
    // An accepted receipt durable nowhere else keeps its folder held: the start takes it there.
    std::string reason;
    if (!end.Arrival.empty() && end.ReceiptLostIn.empty() &&
        !LetGoOfReceiptArrival("receipt-arrival.release", end.Arrival, reason))
        DefaultLogger().Log(1, "The hold of " + ExtractFileDir(end.Arrival) +
                                   " could not be let go: " + reason);
    const TDurableStage stage("outcome");
    SetSendRecordOutcome(db, formID,
                         SendRecordOutcomeOf(end.Filed, end.ReceiptAccepted, end.ReceiptKept,
                                             !end.ReceiptLostIn.empty()),
                         end.ReceiptLostIn.empty() ? std::string()
                                                   : end.ReceiptLostIn + " on the server at " +
                                                         SenderPlace(ThisSender()));
}

bool TFilingLedger::ReceiptKeptFor(const std::string& databasePath, std::int32_t formID,
                                   const std::string& packageFile) {
    return ReceiptKeptForPackage(databasePath, formID, packageFile);
}

bool TFilingLedger::RecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) {
    return SendRecordHoldsReceipt(db, formID);
}

std::string TFilingLedger::TellFurtherFiling(TLocalDataSet& db, std::int32_t formID) {
    return eqir::TellFurtherFiling(db, formID);
}

void TFilingLedger::EndSession(TLocalDataSet& db) {
    EndUnfinishedSendRuns(db);
}

void TFilingLedger::KeepReceiptsHeldIn(const std::string& sessionFolder) {
    try {
        for (const std::string& line : CheckArrivalsHeld(sessionFolder, true))
            DefaultLogger().Log(1, "At the end of a session: " + line);
        for (const std::string& line : eqir::KeepReceiptsHeldIn(sessionFolder))
            DefaultLogger().Log(1, "At the end of a session: " + line);
    } catch (const std::exception& e) {
        // The hold stays, and with it the folder: the start finds the receipt there.
        DefaultLogger().Log(1, "At the end of a session, the receipts held in " + sessionFolder +
                                   " could not be kept beside their marks: " + e.what());
    }
}

TSendMarkNotice NoticeBeforeSending(TLocalDataSet& db, std::int32_t formID,
                                    const std::string& signedDigest) {
    TSendMarkNotice notice = InterruptedSendNotice(db.DatabasePath, formID, signedDigest);
    if (notice.Verdict == TSendMarkVerdict::Interrupted)
        TellSendRecord(db, formID);
    else if (notice.Verdict == TSendMarkVerdict::GoAhead)
        if (std::string text = TellPersonAfterPMS(db, formID); !text.empty())
            return {TSendMarkVerdict::Interrupted, std::move(text)};
    return notice;
}

TSendMarkNotice SettleBeforeQueueSend(TLocalDataSet& db, std::int32_t formID,
                                      const std::string& packageFolder) {
    const std::string signedDigest = PackageDigestIn(packageFolder);
    const TRecordSettle byRecord = SettleByRecord(db, formID, signedDigest);
    if (byRecord.Outcome == TSettleOutcome::Failed)
        return {TSendMarkVerdict::ReceiptNotStored, byRecord.Text};
    if (byRecord.Outcome == TSettleOutcome::Settled)
        return {TSendMarkVerdict::Filed, byRecord.Text};
    // A receipt beside a mark of a database this server does not serve may be this one's.
    if (std::string refusal = UnservedReceiptRefusal(db.DatabasePath, formID); !refusal.empty())
        return {TSendMarkVerdict::ReceiptNotStored, std::move(refusal)};
    const auto cut = ReadSendMark(db.DatabasePath, formID);
    if (cut && ReceiptInHandFor(*cut))
        return InterruptedSendNotice(db.DatabasePath, formID, signedDigest);
    // Refused as a person's Send is: the office has it, and the mark stays as it is.
    if (TSendMarkNotice held = HeldWhereItArrivedNotice(db.DatabasePath, formID, cut);
        held.Verdict != TSendMarkVerdict::GoAhead)
        return held;
    if (!cut)
        return {};
    // The mark stays for that user to be told.
    if (cut->State != TSendMarkState::Told)
        return {TSendMarkVerdict::Interrupted, InterruptedSendText(*cut)};
    return {};
}

std::string FiledApplicationText(TLocalDataSet& db, std::int32_t formID,
                                 const std::string& signedDigest) {
    return SettledText(ReadSettledTransmission(db, formID), signedDigest);
}

TKeptSettle SettleByKeptReceipt(TLocalDataSet& db, std::int32_t formID,
                                const std::string& packageFile) {
    if (auto none = NoneKeptFor(db.DatabasePath, formID, packageFile))
        return *none;
    std::string error, further;
    if (!StoreKeptReceipt(db, formID, packageFile, error, &further))
        return {TKeptSettleOutcome::Failed, error};
    // Kept for this very package: nothing was signed since.
    if (!further.empty())
        return {TKeptSettleOutcome::Settled, FurtherSettledText(further, {}, {})};
    return {TKeptSettleOutcome::Settled, KeptSettledText(packageFile)};
}

TKeptSettle TakeKeptReceipt(const std::string& databasePath, std::int32_t formID,
                            const std::string& packageFile,
                            const std::function<void(const TReceiptFiles&)>& store) {
    if (auto none = NoneKeptFor(databasePath, formID, packageFile))
        return *none;
    store(KeptReceiptFiles(databasePath, formID));
    DropKeptReceipt(databasePath, formID);
    return {TKeptSettleOutcome::Settled, KeptSettledText(packageFile)};
}

bool ReceiptKeptForPackage(const std::string& databasePath, std::int32_t formID,
                           const std::string& packageFile) {
    return !NoneKeptFor(databasePath, formID, packageFile);
}

TSendRecordVerdict ClaimForComponent(TLocalDataSet& db, std::int32_t formID,
                                     const std::string& digest, const std::string& user,
                                     const std::string& arrival) {
    if (std::string refusal = UnservedReceiptRefusal(db.DatabasePath, formID); !refusal.empty())
        return {TSendRecordClaim::ReceiptElsewhere, std::move(refusal)};
    TSendRecordVerdict verdict = [&] {
        const TDurableStage stage("claim");
        return ClaimSendRecord(db, formID, digest, user);
    }();
    if (verdict.Claim != TSendRecordClaim::Claimed || arrival.empty())
        return verdict;
    // The receipt comes to this server's session folder, whose end or a start would otherwise
    // clear it between its arrival and its check.
    std::string reason;
    if (!HoldReceiptArrival(NewSendMark(db.DatabasePath, formID, 0, digest), arrival, reason))
        DefaultLogger().Log(1, "The folder where the receipt of application " +
                                   std::to_string(formID) +
                                   " arrives could not be held: " + reason);
    return verdict;
}

bool CommitCheckedReceipt(TLocalDataSet& db, std::int32_t formID,
                          const std::vector<TReceiptFileBytes>& files, std::string& error) {
    const TDurableStage stage("receipt-record");
    return CommitReceivedReceipt(db, formID, files, error);
}

TFilingRun::TFilingRun(TLocalDataSet& db, std::int32_t formID, std::string sender, bool markOnDisk)
    : stage_(std::make_unique<TDurableStage>("send-run")), db_(db), formID_(formID),
      sender_(std::move(sender)) {
    if (markOnDisk)
        running_ = std::make_unique<TRunningSend>(db.DatabasePath, formID);
}

TFilingRun::~TFilingRun() = default;

bool TFilingRun::Taken() const {
    return !running_ || running_->Taken();
}

void TFilingRun::Attach(TPostponedSendHooks& hooks) {
    hooks.BeforeTransmit = [this](int retry, const std::string& packageFile) {
        const TSendMark mark =
            NewSendMark(db_.DatabasePath, formID_, retry, SHA256FileHex(packageFile));
        // Every server of the database sees the record; a send another one runs, or one whose
        // sender died unheard of, stops here.
        const TSendRecordVerdict record = [&] {
            const TDurableStage stage("claim");
            return ClaimSendRecord(db_, formID_, mark.PackageDigest, sender_);
        }();
        if (record.Claim == TSendRecordClaim::Filed)
            settled_ = record.Text;
        if (record.Claim != TSendRecordClaim::Claimed)
            throw Exception(record.Text);
        claimed_ = true;
        sentPackage_ = packageFile;
        if (running_) {
            std::string reason;
            if (!WriteSendMark(mark, reason))
                throw Exception("The transmission could not be marked as started: " + reason);
            marked_ = std::make_unique<TSendMark>(mark);
        } else {
            unmarked_ = std::make_unique<TSendMark>(mark);
        }
        // Stalled since the claim for longer than the lease's expiry: another server may have
        // told its user and sent meanwhile. Its record is no longer this run's to write.
        if (SendRunTakenOver(db_, formID_)) {
            claimed_ = false;
            throw Exception("This application was taken over by another server while this "
                            "server's transmission waited to begin. It was not sent from here.");
        }
        if (!running_)
            return;
        // Until its check writes it beside the mark, the receipt's arrival is where the start
        // looks for it; without the hold the run goes on as before it.
        std::string reason;
        const std::string arrival = PackageReceiptFile(packageFile);
        if (HoldReceiptArrival(mark, arrival, reason))
            arrival_ = arrival;
        else
            DefaultLogger().Log(1, "The folder where the receipt of application " +
                                       std::to_string(formID_) +
                                       " arrives could not be held: " + reason);
    };
    hooks.RecordReceipt = true;
    hooks.ReceiptCommitted = &committed_;
    // Written ahead: on this disk before the record's commit, which may never end.
    hooks.ReceiptChecked = [this](const std::string& receiptFile) {
        std::string reason;
        if (!marked_) {
            // No receipt is written ahead on this road: its copy is filed before the record
            // hears of it, where a start looks once the database was restored from a backup
            // older than the receipt.
            if (unmarked_ && !FileReceiptCopy(*unmarked_, receiptFile, reason))
                DefaultLogger().Log(1, "The receipt of application " + std::to_string(formID_) +
                                           " could not be filed: " + reason);
            // Its only copy on this disk in the system's temp: held there with the mark it would
            // have had, so that a kill before the record's commit leaves it where the start and
            // the next send look.
            if (unmarked_ && !HoldReceiptCopy(*unmarked_, receiptFile, reason))
                DefaultLogger().Log(1, "The receipt of application " + std::to_string(formID_) +
                                           " could not be held in " + ExtractFileDir(receiptFile) +
                                           ": " + reason);
            return;
        }
        inHand_ = WriteReceiptBesideMark("receipt-ahead", *marked_, receiptFile, false, reason);
        if (!inHand_)
            DefaultLogger().Log(1, "The receipt of application " + std::to_string(formID_) +
                                       " could not be kept beside its mark: " + reason);
    };
    hooks.ReceiptAccepted = [this](const std::string& receiptFile) {
        accepted_ = true;
        receiptFolder_ = ExtractFileDir(receiptFile);
    };
    hooks.Settled = [this](const std::string& text) { settled_ = text; };
    hooks.FurtherFiling = [this](const std::string& text) { further_ = text; };
}

void TFilingRun::End(const std::string& error) {
    // Settled by an earlier transmission: nothing was sent, there is no outcome to write.
    if (!settled_.empty()) {
        LetGoOfArrival(false);
        return;
    }
    keptForPackage_ = !error.empty() && accepted_ && !committed_ &&
                      ReceiptKeptForPackage(db_.DatabasePath, formID_, sentPackage_);
    // Accepted and durable nowhere but at the office: the record says so to every server. A
    // road without this server's mark (the gateway's queue) holds the receipt in its own.
    const bool lost =
        running_ && !error.empty() && accepted_ && !committed_ && !inHand_ && !keptForPackage_;
    LetGoOfArrival(lost);
    const TDurableStage stage("outcome");
    if (claimed_)
        SetSendRecordOutcome(db_, formID_,
                             SendRecordOutcomeOf(error.empty(), accepted_,
                                                 !committed_ && (inHand_ || keptForPackage_), lost),
                             lost ? ReceiptLiesIn(ExtractFileDir(sentPackage_)) +
                                        " on the server at " + SenderPlace(ThisSender()) +
                                        UntilTheSessionEnds(true)
                                  : std::string());
    if (!marked_)
        return;
    // Settled once the application or the record holds the receipt; until then the mark stays,
    // with the receipt in hand when it could be written there.
    if (error.empty() || committed_ || !accepted_) {
        DropSendMark(db_.DatabasePath, formID_);
    } else if (!inHand_ && !keptForPackage_) {
        // Nowhere durable but the office: the mark says so, and no send of it goes ahead.
        marked_->State = TSendMarkState::Accepted;
        std::string reason;
        if (!WriteSendMark(*marked_, reason, "send-mark.accepted"))
            DefaultLogger().Log(1, "That the office accepted the receipt of application " +
                                       std::to_string(formID_) +
                                       " could not be written to its mark: " + reason);
    }
}

void TFilingRun::LetGoOfArrival(bool lost) {
    // An accepted receipt durable nowhere else keeps its folder held: the start takes it there.
    if (arrival_.empty() || lost)
        return;
    std::string reason;
    if (!LetGoOfReceiptArrival("receipt-arrival.release", arrival_, reason))
        DefaultLogger().Log(1, "The hold of " + ExtractFileDir(arrival_) +
                                   " could not be let go: " + reason);
    arrival_.clear();
}

std::string TFilingRun::WhereTheReceiptIs(const std::string& packageFolder) const {
    if (committed_)
        return ". The receipt is in the database and is stored with the application at the next "
               "attempt.";
    if (inHand_)
        return ". The receipt is kept in " + SendMarkReceiptFolder(db_.DatabasePath, formID_) +
               " and is stored at this server's next start or send.";
    if (keptForPackage_)
        return ". The receipt is kept in " + KeptReceiptFolder(db_.DatabasePath, formID_) +
               " and is stored at the next send.";
    return ". The office has this filing, but its receipt could be neither stored in the database "
           "nor kept on this server's disk; it lies in " +
           ReceiptLiesIn(packageFolder) + UntilTheSessionEnds(false) +
           ". The application is not sent again.";
}

std::string TFilingRun::UntilTheSessionEnds(bool past) const {
    if (!InPackageFolder())
        return {};
    // Held, the session's folder outlives the session: its end writes the receipt beside the
    // mark, where the start and the background retry store it.
    if (FolderHeld(ExtractFileDir(sentPackage_)))
        return std::string(past ? ", held there at the sending session's end"
                                : ", held there when this session ends") +
               " until it is written to " + SendMarkReceiptFolder(db_.DatabasePath, formID_) +
               ", from where it is stored once the database takes it";
    return past ? " until the sending session ended" : " until this session ends";
}

bool TFilingRun::InPackageFolder() const {
    return receiptFolder_.empty() || receiptFolder_ == ExtractFileDir(sentPackage_);
}

std::string TFilingRun::ReceiptLiesIn(const std::string& packageFolder) const {
    // The data folder and its room refused it: it stays in a copy of the system's temp.
    return InPackageFolder() ? packageFolder : receiptFolder_;
}

std::shared_ptr<IFilingLedger> MakeFilingLedger() {
    return std::make_shared<TFilingLedger>();
}

std::chrono::milliseconds UnsettledRetryInterval() {
    const std::int64_t seconds =
        TIniFile(GetConfFileName())
            .ReadInteger(SectionGeneral, "SettleRetrySeconds",
                         static_cast<int>(TUnsettledSendRetry::DefaultInterval.count()));
    return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, MaxSettleRetrySeconds));
}

TLedgerUpkeep::TLedgerUpkeep(TApplicationLogger* log)
    // The installation's identity is made at its first start, before anything names it; the
    // other servers of the database see this one live before any of its sends runs.
    // A database replaced since the last start is noted with the servers it waits for before
    // this server's lease and start change what it holds.
    : leases_(
          (ThisInstallation(), NoteReplacedSharedDatabases(log), KeepConfiguredServerLeases(log))) {
    // Room for a receipt that finds the data folder full, before any send runs.
    KeepReceiptReserve(log);
    // A send from the main window that a crash cut off is settled before any session can send
    // it again; what the start could not settle is tried again until it lands.
    // A database lost halfway ends the start's recovery, not the start: what is left undecided
    // stays on the disk for the retry and the next start.
    try {
        const TDurableStage stage("start");
        RecoverInterruptedSends(log);
        // Matched: a replaced database waits no longer for this server.
        LetGoOfSharedRestoreWaits(log);
    } catch (const std::exception& e) {
        (log ? *log : DefaultLogger())
            .Log(1, std::string("Interrupted send: the start's recovery ended early, what it left "
                                "is decided by the retry: ") +
                        e.what());
    }
    retry_ = std::make_unique<TUnsettledSendRetry>(log, UnsettledRetryInterval());
}

TLedgerUpkeep::~TLedgerUpkeep() {
    retry_.reset();
    leases_.reset();
}

} // namespace eqir
