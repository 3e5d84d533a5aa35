#include "gateway/sending/pms_send_queue.h"

#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/boundary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace eqir {

namespace fs = std::filesystem;

namespace {

constexpr const char* RecordExtension = ".rec";
// A record file holds a handful of short lines; anything bigger is not one.
constexpr std::uintmax_t MaxRecordBytes = 16 * 1024;
constexpr std::size_t MaxPathText = 4096;
/// How long a record whose processing failed past its own handling waits before its next try.
constexpr std::chrono::seconds kFailedRecordPause{5};

bool IsDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Writes the whole text to a file and syncs it; false with errno's text in `error`.
bool WriteSynced(const std::string& path, const std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool SyncFolder(const std::string& folder, std::string& error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok)
        error = std::strerror(errno);
    ::close(fd);
    return ok;
}

std::string ReadSmallFile(const fs::path& path, bool& tooBig) {
    std::error_code ec;
    tooBig = fs::file_size(path, ec) > MaxRecordBytes || ec;
    if (tooBig)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mark slot: the state word and the retry count at fixed widths, first in the file, so the
// mark is one overwrite of a few bytes of one block and one fdatasync (no rename, no folder or
// journal sync). The queued slot's state word shares no byte with "transmitting" at any place
// and its count is dashes: a write torn anywhere leaves a slot that is neither.
constexpr std::string_view MarkPrefix = "mark=";
constexpr std::size_t MarkWordWidth = 12;
constexpr std::size_t MarkRetryWidth = 10;
constexpr std::size_t MarkSlotWidth = MarkWordWidth + 1 + MarkRetryWidth;
constexpr std::string_view QueuedSlot = "queued       ----------";
static_assert(QueuedSlot.size() == MarkSlotWidth);

std::string TransmittingSlot(int retry) {
    char slot[MarkSlotWidth + 1];
    std::snprintf(slot, sizeof slot, "%-12s %010d", SendRecordTransmitting, retry);
    return std::string(slot, MarkSlotWidth);
}

// The retry count of a whole "transmitting" slot; false for anything else.
bool ReadTransmittingSlot(const std::string& slot, int& retry) {
    if (slot.size() != MarkSlotWidth || slot.compare(0, MarkWordWidth, SendRecordTransmitting) != 0 ||
        slot[MarkWordWidth] != ' ')
        return false;
    const std::string digits = slot.substr(MarkWordWidth + 1);
    return IsDigits(digits) && ParseStrictInt(digits, retry) && retry >= 0;
}

std::uint64_t MicrosecondsNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

// ---------------------------------------------------------------- the record

std::string TPMSSendRecord::Text() const {
    const std::string slot = State == SendRecordTransmitting ? TransmittingSlot(Retry) : std::string(QueuedSlot);
    return std::string(MarkPrefix) + slot + "\nid=" + Id + "\nformid=" + std::to_string(FormId) +
           "\ndatabase=" + DatabasePath + "\nlanguage=" + Language + "\nretry=" + std::to_string(Retry) + "\n";
}

bool TPMSSendRecord::Parse(const std::string& text, TPMSSendRecord& record, std::string& reason) {
    if (text.empty() || text.back() != '\n') {
        reason = "truncated";
        return false;
    }
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            reason = "line without \"=\": " + line.substr(0, 80);
            return false;
        }
        const std::string name = line.substr(0, eq);
        if (values.count(name)) {
            reason = "repeated field " + name.substr(0, 40);
            return false;
        }
        values[name] = line.substr(eq + 1);
    }
    // A record of this server has the mark slot; an older one the state line.
    const bool slotted = values.count("mark") != 0;
    if (slotted && values.count("state")) {
        reason = "both mark and state";
        return false;
    }
    // The mark is written at its fixed place only.
    if (slotted && !text.starts_with(MarkPrefix)) {
        reason = "mark not first";
        return false;
    }
    for (const char* name : {"id", "formid", "database", "language", slotted ? "mark" : "state", "retry"})
        if (!values.count(name)) {
            reason = std::string("no field ") + name;
            return false;
        }
    TPMSSendRecord r;
    r.Id = values["id"];
    r.DatabasePath = values["database"];
    r.Language = values["language"];
    r.HasMarkSlot = slotted;
    r.State = slotted ? (values["mark"] == QueuedSlot ? SendRecordQueued : SendRecordTransmitting) : values["state"];
    if (r.Id.size() != 16 || !IsDigits(r.Id)) {
        reason = "bad id";
        return false;
    }
    if (!ParseStrictInt(values["formid"], r.FormId) || r.FormId < 0) {
        reason = "bad form id";
        return false;
    }
    if (!ParseStrictInt(values["retry"], r.Retry) || r.Retry < 0) {
        reason = "bad retry count";
        return false;
    }
    // A whole mark carries the retry count of its transmission's start; a torn one keeps the
    // record's own (nothing was sent: the send waits for the mark's sync).
    int marked = 0;
    if (slotted && ReadTransmittingSlot(values["mark"], marked))
        r.Retry = marked;
    if (r.DatabasePath.empty() || r.DatabasePath.size() > MaxPathText || HasControl(r.DatabasePath)) {
        reason = "bad database";
        return false;
    }
    if (r.Language.size() > 8 || HasControl(r.Language)) {
        reason = "bad language";
        return false;
    }
    if (r.State != SendRecordQueued && r.State != SendRecordTransmitting) {
        reason = "bad state";
        return false;
    }
    record = std::move(r);
    return true;
}

// ---------------------------------------------------------------- the queue

/// Everything the transmitter thread uses: it may outlive the queue object when a stop's grace
/// runs out.
struct TPMSSendQueue::TState {
    std::string QueueFolder, SendFolder;
    TApplicationLogger* Log = nullptr;
    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::condition_variable Finished;
    std::vector<TPMSSendRecord> Records;
    // Records whose accepted receipt is neither stored nor kept, off the queue's order.
    std::vector<TPMSSendRecord> Held;
    std::uint64_t LastId = 0;
    // Read by the transmitter's logging without the lock.
    std::atomic<bool> Stopping{false};
    bool Running = false;
    bool Done = false;
    TTransmit Transmit;
    TRecover Recover;
    TCountFailure CountFailure;
    std::thread Thread;

    void Write(int level, const std::string& text) {
        if (Log && !Stopping.load())
            Log->Log(level, "TPMSSendQueue: " + text);
        else
            DefaultLogger().Log(level, "TPMSSendQueue: " + text);
    }

    std::string RecordFile(const TPMSSendRecord& record) const {
        return (fs::path(QueueFolder) / (record.Id + RecordExtension)).string();
    }
    std::string WorkFolder(const TPMSSendRecord& record) const {
        return (fs::path(SendFolder) / record.Id).string() + "/";
    }

    // Temp file, rename, folder synced: a record is either whole on disk or not there.
    bool WriteRecord(const TPMSSendRecord& record, std::string& error) {
        const std::string file = RecordFile(record);
        const std::string temp = file + ".tmp";
        if (!WriteSynced(temp, record.Text(), error)) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
        std::error_code ec;
        fs::rename(temp, file, ec);
        if (ec) {
            error = ec.message();
            fs::remove(temp, ec);
            return false;
        }
        return SyncFolder(QueueFolder, error);
    }

    // The record's slot overwritten with the mark in place and synced; the file must still
    // begin with the queued slot this queue wrote.
    bool MarkInPlace(const TPMSSendRecord& marked, std::string& error) {
        const std::string file = RecordFile(marked);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        const std::string queued = std::string(MarkPrefix) + std::string(QueuedSlot) + "\n";
        std::string head(queued.size(), '\0');
        const std::string slot = TransmittingSlot(marked.Retry);
        bool ok = false;
        errno = 0;
        if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || head != queued)
            error = "the record file " + file + " is not the one queued";
        else if (::pwrite(fd, slot.data(), slot.size(), static_cast<off_t>(MarkPrefix.size())) !=
                 static_cast<ssize_t>(slot.size()))
            error = errno ? std::strerror(errno) : "short write";
        else if (::fdatasync(fd) != 0)
            error = std::strerror(errno);
        else
            ok = true;
        if (::close(fd) != 0 && ok) {
            error = std::strerror(errno);
            ok = false;
        }
        return ok;
    }

    // The record's file goes; its work folder is left to the caller.
    void DropRecord(const TPMSSendRecord& record) {
        // No sync of the folder: a removal lost to a crash brings back the record as it was
        // last synced, "transmitting" once anything was sent, which the next start decides
        // from the application without sending it again.
        std::error_code ec;
        fs::remove(RecordFile(record), ec);
        if (ec)
            Write(1, "the record " + record.Id + " could not be removed: " + ec.message());
    }

    std::string NextId() {
        LastId = std::max(LastId + 1, MicrosecondsNow());
        std::string id = std::to_string(LastId);
        return std::string(16 - std::min<std::size_t>(16, id.size()), '0') + id;
    }

    void SetAside(const fs::path& file, const std::string& reason) {
        Write(1, "refused record file " + file.filename().string() + ": " + reason);
        std::error_code ec;
        fs::rename(file, fs::path(file.string() + ".bad"), ec);
        if (ec)
            Write(1, "cannot set aside " + file.string() + ": " + ec.message());
    }

    void LoadRecords() {
        std::vector<TPMSSendRecord> loaded;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(QueueFolder, ec)) {
            const fs::path path = entry.path();
            const std::string name = path.filename().string();
            if (name.size() > 4 && name.ends_with(".tmp")) {
                // A record never renamed into place was never answered.
                fs::remove(path, ec);
                continue;
            }
            if (!name.ends_with(RecordExtension))
                continue;
            if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) {
                SetAside(path, "not a plain file");
                continue;
            }
            bool tooBig = false;
            const std::string text = ReadSmallFile(path, tooBig);
            TPMSSendRecord record;
            std::string reason;
            if (tooBig)
                reason = "too big";
            else if (!TPMSSendRecord::Parse(text, record, reason))
                ;
            else if (record.Id + RecordExtension != name)
                reason = "id and file name differ";
            else if (record.DatabasePath.find(':') == std::string::npos && !fs::exists(record.DatabasePath, ec))
                reason = "the database " + record.DatabasePath + " does not exist";
            if (!reason.empty()) {
                SetAside(path, reason);
                continue;
            }
            loaded.push_back(std::move(record));
        }
        std::sort(loaded.begin(), loaded.end(),
                  [](const TPMSSendRecord& a, const TPMSSendRecord& b) { return a.Id < b.Id; });
        for (const auto& record : loaded)
            LastId = std::max<std::uint64_t>(LastId, std::stoull(record.Id));
        Records = std::move(loaded);
        // A held record is on disk "transmitting": it is decided again in its turn.
        Held.clear();
        // Work folders of records that are gone.
        for (const auto& entry : fs::directory_iterator(SendFolder, ec)) {
            const std::string name = entry.path().filename().string();
            const bool known = std::any_of(Records.begin(), Records.end(),
                                           [&](const TPMSSendRecord& r) { return r.Id == name; });
            if (!known)
                fs::remove_all(entry.path(), ec);
        }
    }

    void Fail(const TPMSSendRecord& record, const std::string& folder, const std::string& reason) {
        Write(1, "the send of application " + std::to_string(record.FormId) + " in " + record.DatabasePath +
                     " failed: " + reason);
        try {
            if (CountFailure)
                CountFailure(record, folder, reason);
        } catch (const std::exception& e) {
            Write(1, "the failure of application " + std::to_string(record.FormId) + " could not be counted: " +
                         e.what());
        }
    }

    // A record whose accepted receipt is neither stored nor kept: its file ("transmitting")
    // and work folder stay for the next send of the application or the next start.
    void Hold(const TPMSSendRecord& record, const std::string& reason) {
        Write(1, "application " + std::to_string(record.FormId) + " in " + record.DatabasePath +
                     ": the office's receipt is neither stored nor kept: " + reason +
                     "; the record and its folder " + WorkFolder(record) +
                     " stay, and the next send or start stores the receipt found there");
        std::lock_guard lock(Mutex);
        Held.push_back(record);
    }

    std::optional<TPMSSendRecord> HeldFor(const TPMSSendRecord& record) const {
        std::lock_guard lock(Mutex);
        const auto found = std::find_if(Held.begin(), Held.end(), [&](const TPMSSendRecord& r) {
            return r.FormId == record.FormId && r.DatabasePath == record.DatabasePath;
        });
        return found == Held.end() ? std::nullopt : std::optional<TPMSSendRecord>(*found);
    }

    // A held receipt of the record's application is stored before anything is sent; while it
    // is not, the office has the filing and nothing is sent. False when the record may go on.
    bool SettleHeld(const TPMSSendRecord& record, const std::string& folder) {
        const auto held = HeldFor(record);
        if (!held)
            return false;
        bool settled = true;
        std::string reason;
        try {
            if (Recover)
                Recover(*held, WorkFolder(*held));
        } catch (const std::exception& e) {
            settled = false;
            reason = e.what();
        }
        if (settled) {
            {
                std::lock_guard lock(Mutex);
                std::erase_if(Held, [&](const TPMSSendRecord& r) { return r.Id == held->Id; });
            }
            Remove(*held);
            return false;
        }
        Fail(record, folder,
             "The office has this filing: the receipt of its last transmission is in hand but "
             "could not be stored: " +
                 WithoutFullStop(reason) + ". It was not sent again.");
        return true;
    }

    // True when the record and its work folder stay (held).
    bool Process(const TPMSSendRecord& record) {
        const std::string folder = WorkFolder(record);
        std::error_code ec;
        if (record.State == SendRecordTransmitting) {
            // Interrupted by a stop: decided, never sent again.
            try {
                if (Recover)
                    Recover(record, folder);
            } catch (const EReceiptInHand& e) {
                Hold(record, e.what());
                return true;
            } catch (const std::exception& e) {
                Write(1, "the interrupted send of application " + std::to_string(record.FormId) +
                             " could not be decided: " + e.what());
            }
            return false;
        }
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
        if (SettleHeld(record, folder))
            return false;
        // The transmission reads `record`; the mark (which may run on another thread while the
        // transmission prepares) keeps what it wrote in `current`, under the lock.
        TPMSSendRecord current = record;
        const auto latest = [&] {
            std::lock_guard lock(Mutex);
            return current;
        };
        try {
            if (ec)
                throw std::runtime_error("cannot make the work folder " + folder + ": " + ec.message());
            const TMark mark = [&](int retry) {
                TPMSSendRecord marked = record;
                marked.State = SendRecordTransmitting;
                marked.Retry = retry;
                std::string error;
                // An older record without the slot is written anew, with one.
                if (!(record.HasMarkSlot ? MarkInPlace(marked, error) : WriteRecord(marked, error)))
                    throw std::runtime_error("the record could not be marked: " + error);
                marked.HasMarkSlot = true;
                std::lock_guard lock(Mutex);
                current = marked;
                if (!Records.empty() && Records.front().Id == record.Id)
                    Records.front() = marked;
            };
            Transmit(record, folder, mark);
        } catch (const EReceiptInHand& e) {
            Hold(latest(), e.what());
            return true;
        } catch (const std::exception& e) {
            Fail(latest(), folder, e.what());
        } catch (...) {
            Fail(latest(), folder, "unknown failure");
        }
        return false;
    }

    // The record's file, then its work folder.
    void Remove(const TPMSSendRecord& record) {
        DropRecord(record);
        std::error_code ignored;
        fs::remove_all(WorkFolder(record), ignored);
    }

    void Run() {
        // A finished record's file and work folder are removed while the next record is sent
        // (a removal lost to a crash is decided at the next start, as above); the last one of a
        // run before the queue counts it gone, so an empty queue has no record or folder left.
        std::future<void> removing;
        const auto finishRemoving = [&] {
            if (removing.valid())
                removing.wait();
        };
        for (;;) {
            TPMSSendRecord record;
            {
                std::unique_lock lock(Mutex);
                Wake.wait(lock, [&] { return Stopping.load() || !Records.empty(); });
                if (Stopping.load())
                    break;
                record = Records.front();
            }
            bool held = false;
            if (!RunBounded("TPMSSendQueue", [&] { held = Process(record); })) {
                // Failed past its own handling (no memory): the record stays first and is
                // taken up again after a pause, as after a stop.
                std::unique_lock lock(Mutex);
                Wake.wait_for(lock, kFailedRecordPause, [&] { return Stopping.load(); });
                continue;
            }
            finishRemoving();
            bool others = false;
            {
                std::lock_guard lock(Mutex);
                others = Records.size() > 1;
            }
            if (!held && others) {
                try {
                    removing = std::async(std::launch::async, [this, record] { Remove(record); });
                } catch (const std::system_error&) {
                    others = false; // no thread to spare: removed here
                }
            }
            if (!held && !others)
                Remove(record);
            // Record and removal in one step under the lock: an Add meanwhile is either seen
            // by the next round or appended after it.
            std::lock_guard lock(Mutex);
            if (!Records.empty() && Records.front().Id == record.Id)
                Records.erase(Records.begin());
        }
        finishRemoving();
        std::lock_guard lock(Mutex);
        Done = true;
        Finished.notify_all();
    }
};

TPMSSendQueue::TPMSSendQueue(std::string queueFolder, std::string sendFolder, TApplicationLogger* log)
    : state_(std::make_shared<TState>()) {
    state_->QueueFolder = std::move(queueFolder);
    state_->SendFolder = std::move(sendFolder);
    state_->Log = log;
    std::error_code ec;
    fs::create_directories(state_->QueueFolder, ec);
    fs::create_directories(state_->SendFolder, ec);
    fs::permissions(state_->QueueFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

TPMSSendQueue::~TPMSSendQueue() { Stop(std::chrono::milliseconds(0)); }

bool TPMSSendQueue::Add(int formId, const std::string& databasePath, const std::string& language, int retry,
                        bool* added) {
    if (added)
        *added = false;
    TState& s = *state_;
    std::lock_guard lock(s.Mutex);
    const bool queued = std::any_of(s.Records.begin(), s.Records.end(), [&](const TPMSSendRecord& r) {
        return r.FormId == formId && r.DatabasePath == databasePath;
    });
    if (queued)
        return true;
    TPMSSendRecord record;
    record.Id = s.NextId();
    record.FormId = formId;
    record.DatabasePath = databasePath;
    record.Language = language;
    record.Retry = retry;
    TPMSSendRecord check;
    std::string error;
    if (!TPMSSendRecord::Parse(record.Text(), check, error)) {
        s.Write(1, "refused to queue application " + std::to_string(formId) + ": " + error);
        return false;
    }
    if (!s.WriteRecord(record, error)) {
        s.Write(1, "the record of application " + std::to_string(formId) + " could not be written: " + error);
        return false;
    }
    s.Records.push_back(std::move(record));
    if (added)
        *added = true;
    return true;
}

void TPMSSendQueue::Wake() { state_->Wake.notify_all(); }

void TPMSSendQueue::Start(TTransmit transmit, TRecover recover, TCountFailure countFailure) {
    TState& s = *state_;
    std::lock_guard lock(s.Mutex);
    if (s.Running)
        return;
    s.Transmit = std::move(transmit);
    s.Recover = std::move(recover);
    s.CountFailure = std::move(countFailure);
    s.LoadRecords();
    if (!s.Records.empty())
        s.Write(2, std::to_string(s.Records.size()) + " queued sends found");
    // What each record found at start becomes is said before anything is decided.
    for (const TPMSSendRecord& record : s.Records)
        s.Write(1, "application " + std::to_string(record.FormId) + " in " + record.DatabasePath +
                       (record.State == SendRecordTransmitting
                            ? ": its transmission was interrupted; decided from the database and "
                              "its receipt, not sent again"
                            : ": queued, not transmitted yet; sent in its turn"));
    s.Stopping = false;
    s.Done = false;
    s.Running = true;
    s.Thread = std::thread([state = state_] { state->Run(); });
}

void TPMSSendQueue::Stop(std::chrono::milliseconds grace) {
    TState& s = *state_;
    std::unique_lock lock(s.Mutex);
    if (!s.Running)
        return;
    s.Stopping = true;
    s.Running = false;
    s.Wake.notify_all();
    const bool done = s.Finished.wait_for(lock, grace, [&] { return s.Done; });
    std::thread thread = std::move(s.Thread);
    lock.unlock();
    if (done) {
        thread.join();
    } else {
        // The transmission goes on with the state it shares; the record stays "transmitting"
        // on disk and the next start decides it.
        DefaultLogger().Log(1, "TPMSSendQueue: a transmission still runs at stop; left to the next start");
        thread.detach();
    }
}

std::vector<TPMSSendRecord> TPMSSendQueue::Records() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Records;
}

std::vector<TPMSSendRecord> TPMSSendQueue::HeldRecords() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Held;
}

std::size_t TPMSSendQueue::Count() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Records.size();
}

const std::string& TPMSSendQueue::QueueFolder() const { return state_->QueueFolder; }

std::string TPMSSendQueue::WorkFolderOf(const TPMSSendRecord& record) const { return state_->WorkFolder(record); }

} // namespace eqir
