#pragma once
/// The gateway's durable send queue: each accepted send is a record file in
/// "data/gateway/sendqueue" before it is answered, and one transmitter thread per process sends
/// the records in their order, each at most once, also across a stop or a crash of the server.

#include "filing/transmission/ledger/filing_ledger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// Record states on disk: "queued", or the database record's own "transmitting".
inline constexpr const char* SendRecordQueued = "queued";

/// Raised by a transmission or a decision when the office's accepted receipt lies in the
/// record's work folder and is neither stored in the database nor kept beside it: the record
/// (marked "transmitting") and its folder stay, and the next send of the application or the
/// next start stores the receipt instead of filing again.
class EReceiptInHand : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    /// The application's "forms.retry" when the record was written (renewed when its
    /// transmission starts).
    int Retry = 0;
    /// The file has the fixed-width mark slot that the transmission's mark overwrites in place;
    /// a record written by an older server has none and is written anew instead.
    bool HasMarkSlot = true;

    /// The record file's text: the mark slot's line ("mark=", state and retry count at fixed
    /// widths), then one "name=value" a line.
    std::string Text() const;
    /// Reads a record file's text (also an older one with a "state" line instead of the slot);
    /// false (with the reason) for anything but a whole record. A slot that is neither the
    /// queued one nor a whole mark (a write torn by a crash) reads as "transmitting" with the
    /// record's own retry count, never as "queued".
    static bool Parse(const std::string& text, TPMSSendRecord& record, std::string& reason);
};

/// The process-wide queue and its transmitter.
class TPMSSendQueue {
public:
    /// Marks the record "transmitting" on disk with the application's retry count of now;
    /// raises when the record cannot be written.
    using TMark = std::function<void(int retry)>;
    /// Sends one record from its work folder (made empty for it). What it raises is a failure
    /// of the record, which is then counted; EReceiptInHand holds the record instead.
    using TTransmit =
        std::function<void(const TPMSSendRecord& record, const std::string& folder, const TMark& mark)>;
    /// Decides a record found "transmitting" at start, or one held with a receipt in hand when
    /// its application is sent again: never sends it again. EReceiptInHand holds it (again).
    using TRecover = std::function<void(const TPMSSendRecord& record, const std::string& folder)>;
    /// Counts a failure of a record: `reason` for the log and the debug file.
    using TCountFailure = std::function<void(const TPMSSendRecord& record, const std::string& folder,
                                             const std::string& reason)>;

    /// Records in `queueFolder`, work folders below `sendFolder` (both made when missing).
    TPMSSendQueue(std::string queueFolder, std::string sendFolder, TApplicationLogger* log);
    /// Stops the transmitter without grace.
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
    /// transmitter; records found "transmitting" are decided by `recover` first, never sent.
    void Start(TTransmit transmit, TRecover recover, TCountFailure countFailure);
    /// Lets the transmitter finish its record within `grace`, then leaves it; the records left
    /// stay on disk for the next start.
    void Stop(std::chrono::milliseconds grace);

    /// Records waiting or in transmission, in order.
    std::vector<TPMSSendRecord> Records() const;
    /// Records held with an accepted receipt in hand that is neither stored nor kept.
    std::vector<TPMSSendRecord> HeldRecords() const;
    std::size_t Count() const;
    const std::string& QueueFolder() const;
    /// The work folder of a record (with a trailing "/").
    std::string WorkFolderOf(const TPMSSendRecord& record) const;

    struct TState;

private:
    std::shared_ptr<TState> state_;
};

} // namespace eqir
