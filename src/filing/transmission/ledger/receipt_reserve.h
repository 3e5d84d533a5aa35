#pragma once
/// Room held in the data folder for the office's receipts: a file allocated at the start and
/// again whenever it is missing and there is room, given up the moment a receipt that the office
/// served finds the data folder full. The receipt is then written where it was to go, and from
/// there beside its mark, where the start finds it and where every text says it lies. Its check
/// asks the data folder for no room (it reads the receipt in memory); what the data folder could
/// not take is written to this installation's folder of the system's temp, which the start
/// reads too.

#include "app/services/receipt_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// The room held when "[General] ReceiptReserveKB" is not set: a receipt of some two megabytes
/// written where it arrived, unpacked by its check and written ahead beside its mark.
inline constexpr std::int64_t DefaultReceiptReserveKB = 16 * 1024;
/// The most "[General] ReceiptReserveKB" may hold: a receipt at the largest the check takes.
inline constexpr std::int64_t MaxReceiptReserveKB = 1024 * 1024;

/// The room held, in bytes: "[General] ReceiptReserveKB" (0 holds none; at most
/// MaxReceiptReserveKB), DefaultReceiptReserveKB when not set.
std::int64_t ReceiptReserveBytes();

/// The reserve's file in the data folder.
std::string ReceiptReserveFile();

/// Holds the room when it is not held (none configured: nothing to do); false with the reason
/// when the data folder has no room for it.
bool MakeReceiptReserve(std::string& error);

/// MakeReceiptReserve at the start and in the background retry: a failure is logged to `log`
/// (the default logger when null) once, until the room is held again.
void KeepReceiptReserve(TApplicationLogger* log);

/// Gives the room up (its file removed and the folder synced) so that a receipt can take it;
/// false when none was held.
bool ReleaseReceiptReserve();

/// The folder of this installation (its data folder) in the system's temp folder where a
/// receipt the data folder had no room for is checked and held ("eqir-receipts-<16 hex>"), one
/// private folder below it a receipt; a hold there names the receipt's mark, so that the start
/// and the next Send of its application find it as one held where it arrived.
std::string ReceiptScratchRoot();
/// That folder of the installation whose data folder is `dataDir` (as GetDataDir gives it).
std::string ReceiptScratchRootOf(const std::string& dataDir);

/// Makes ReceiptScratchRoot when missing and checks that it is this user's own private folder
/// (not a link, nobody else's, closed to others: the system's temp folder is shared); false
/// with the reason when not.
bool MakeReceiptScratchRoot(std::string& error);

/// Writes `bytes`, a receipt the data folder refused, to `file` there: into the room held for
/// receipts, its file renamed to `file` and written over, so that no moment passes with the room
/// given up and the receipt not yet in a file at its name. A receipt the room cannot take (none
/// held, too small, another file system) is written as any file (synced, renamed into place)
/// once the room is given up. False with the reason when even then it could not be written
/// (nothing of it is left there then) or its folder could not be synced.
bool WriteRefusedReceipt(const std::string& file, const std::string& bytes, std::string& error);

/// A private folder in ReceiptScratchRoot for the files of one receipt the data folder refused,
/// so that its store can run and the start finds it; removed when it goes unless Keep was
/// called. Removing it is not a durable step: a folder a crash leaves behind is what the start
/// reads.
class TReceiptScratch {
public:
    TReceiptScratch() = default;
    ~TReceiptScratch();
    TReceiptScratch(const TReceiptScratch&) = delete;
    TReceiptScratch& operator=(const TReceiptScratch&) = delete;

    /// Writes the checked receipt's files (the receipt first) into the folder, made now, each
    /// synced with the folder; the receipt's path, or empty with the reason and no folder left.
    std::string WriteAll(const std::vector<TReceiptFileBytes>& files, std::string& error);
    /// The receipt lies nowhere else: the folder stays.
    void Keep() { kept_ = !path_.empty(); }
    const std::string& Folder() const { return path_; }

private:
    std::string Write(const std::string& name, const std::string& bytes, std::string& error);
    std::string WriteIn(const std::string& name, const std::string& bytes, std::string& error);
    void Drop();

    std::string path_;
    bool kept_ = false;
};

/// The checked receipt's files (`checked`: the receipt first, then its document and PDF) for
/// its store: beside the receipt `rpt` when `onDisk` (it lies there) and the data folder takes
/// them, otherwise in `scratch`. The folder they lie in; empty when neither took them (logged:
/// the record's commit takes them from memory).
std::string PlaceCheckedReceipt(const std::string& rpt, bool onDisk,
                                const std::vector<TReceiptFileBytes>& checked,
                                TReceiptScratch& scratch);

} // namespace eqir
