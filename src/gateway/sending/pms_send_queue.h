#pragma once
/// The gateway's durable send queue: each accepted send is a record file in
/// "data/gateway/sendqueue" before it is answered, and one transmitter thread per process sends
/// the records in their order, each at most once, also across a stop or a crash of the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// Record states on disk.
inline constexpr const char* SendRecordQueued = "queued";
inline constexpr const char* SendRecordTransmitting = "transmitting";

/// One queued transmission.
struct TPMSSendRecord {
    /// Sixteen digits; the order of the queue.
    std::string Id;
    int FormId = 0;
    /// The database the application lives in.
    std::string DatabasePath;
    /// The request's two-letter language, the transmission's accepted language.
    std::string Language;
    std::string State = SendRecordQueued;
    /// The application's "forms.retry" when the record was written.
    int Retry = 0;

    /// The record file's text: one "name=value" a line.
    std::string Text() const;
    /// Reads a record file's text; false (with the reason) for anything but a whole record.
    static bool Parse(const std::string& text, TPMSSendRecord& record, std::string& reason);
};

/// What a transmission of one record did.
enum class TPMSSendOutcome {
    /// The transmission ran (its own failures are counted by it).
    Transmitted,
    /// The record was not transmitted and its failure is counted already.
    Failed,
};

/// The process-wide queue and its transmitter.
class TPMSSendQueue {
public:
    /// Sends one record (the work folder is made and emptied for it) and reports how; what it
    /// raises is a counted failure of the record.
    using TTransmit = std::function<void(const TPMSSendRecord& record, const std::string& folder)>;
    /// Decides a record found "transmitting" at start: true when it is done with (sent, or its
    /// failure counted); false sends nothing and counts nothing. Raises for a counted failure.
    using TRecover = std::function<void(const TPMSSendRecord& record, const std::string& folder)>;
    /// Counts a failure of a record: `reason` for the log and the debug file.
    using TCountFailure = std::function<void(const TPMSSendRecord& record, const std::string& folder,
                                             const std::string& reason)>;

    /// Records in `queueFolder`, work folders below `sendFolder`.
    TPMSSendQueue(std::string queueFolder, std::string sendFolder, TApplicationLogger* log);
    ~TPMSSendQueue();
    TPMSSendQueue(const TPMSSendQueue&) = delete;
    TPMSSendQueue& operator=(const TPMSSendQueue&) = delete;

    /// Writes a new record (file and folder synced) unless the application of that database is
    /// queued already; false when the record could not be written. `added` tells whether one was.
    bool Add(int formId, const std::string& databasePath, const std::string& language, int retry,
             bool* added = nullptr);
    /// Wakes the transmitter.
    void Wake();

    /// Reads the records on disk (refused ones set aside as ".bad", logged) and starts the
    /// transmitter; records found "transmitting" are decided by `recover` first.
    void Start(TTransmit transmit, TRecover recover, TCountFailure countFailure);
    /// Lets the transmitter finish its record within `grace`, then leaves it; the records left
    /// stay on disk for the next start.
    void Stop(std::chrono::milliseconds grace);

    /// Records waiting or in transmission, in order.
    std::vector<TPMSSendRecord> Records() const;
    std::size_t Count() const;
    const std::string& QueueFolder() const { return queueFolder_; }
    /// The work folder of a record.
    std::string WorkFolderOf(const TPMSSendRecord& record) const;

private:
    bool WriteRecord(const TPMSSendRecord& record);
    void DropRecord(const TPMSSendRecord& record);
    void LoadRecords();
    void Run();
    void Process(TPMSSendRecord record);
    std::string NextId();

    std::string queueFolder_, sendFolder_;
    TApplicationLogger* log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<TPMSSendRecord> records_;
    std::uint64_t lastId_ = 0;
    bool stopping_ = false;
    bool running_ = false;
    bool idle_ = true;
    std::condition_variable idleChanged_;
    TTransmit transmit_;
    TRecover recover_;
    TCountFailure countFailure_;
    std::unique_ptr<std::thread> thread_;
    std::shared_ptr<bool> alive_;
};

} // namespace eqir
