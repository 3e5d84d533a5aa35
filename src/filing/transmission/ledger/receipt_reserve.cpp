#include "filing/transmission/ledger/receipt_reserve.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/ini_file.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// One reserve a process: its making and giving up do not cross.
std::mutex& ReserveLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

std::int64_t ReceiptReserveBytes() {
    const std::int64_t kb =
        TIniFile(GetConfFileName())
            .ReadInteger(SectionGeneral, "ReceiptReserveKB", static_cast<int>(DefaultReceiptReserveKB));
    return std::clamp<std::int64_t>(kb, 0, MaxReceiptReserveKB) * 1024;
}

std::string ReceiptReserveFile() {
    return GetDataDir() + "receipt-reserve";
}

bool MakeReceiptReserve(std::string& error) {
    const std::int64_t bytes = ReceiptReserveBytes();
    const std::string file = ReceiptReserveFile();
    std::lock_guard lock(ReserveLock());
    std::error_code ec;
    if (bytes == 0 || fs::file_size(file, ec) == static_cast<std::uintmax_t>(bytes))
        return true;
    return AllocateFileDurably("receipt-reserve", file, bytes, error);
}

void KeepReceiptReserve(TApplicationLogger* log) {
    static std::atomic<bool> missing{false};
    std::string error;
    if (MakeReceiptReserve(error)) {
        missing = false;
        return;
    }
    if (!missing.exchange(true))
        (log ? *log : DefaultLogger())
            .Log(1, "No room could be held for the office's receipts in " + ReceiptReserveFile() +
                        ": " + error + "; a receipt that finds the data folder full is kept "
                        "where the system's temporary files lie");
}

bool ReleaseReceiptReserve() {
    const std::string file = ReceiptReserveFile();
    std::lock_guard lock(ReserveLock());
    std::error_code ec;
    if (!fs::exists(file, ec))
        return false;
    std::string error;
    if (!RemoveDurably("receipt-reserve.release", file, error)) {
        DefaultLogger().Log(1, "The room held for receipts in " + file +
                                   " could not be given up: " + error);
        return false;
    }
    DefaultLogger().Log(1, "The data folder is full: the room held for receipts in " + file +
                               " is given up to the office's receipt");
    return true;
}

bool WriteRefusedReceipt(const std::string& file, const std::string& bytes, std::string& error) {
    ReleaseReceiptReserve();
    if (WriteFileDurably("receipt-refused", file, bytes, error))
        return true;
    std::error_code ignored;
    fs::remove(file + ".tmp", ignored);
    return false;
}

} // namespace eqir
