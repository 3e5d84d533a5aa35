#include "filing/transmission/ledger/receipt_reserve.h"

#include "foundation/config.h"
#include "foundation/disk_sync.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// One reserve a process: its making and giving up do not cross.
std::mutex& ReserveLock() {
    static std::mutex lock;
    return lock;
}

/// How the receipt went into the room held for receipts: written; not taken (nothing changed);
/// failed (nothing of it left, the room's blocks freed); written but its folder not synced.
enum class TRoomTaken { Written, NotTaken, Failed, Unsynced };

/// Writes `bytes` into the room held for receipts without giving it up: the room's file is
/// renamed to `file` and the receipt written over its blocks, which are taken already, so a
/// full disk cannot refuse it. NotTaken, nothing changed, when no room is held, it is too small
/// or `file` lies on another file system.
TRoomTaken WriteIntoTheRoom(const std::string& file, const std::string& bytes, std::string& error) {
    const std::string room = ReceiptReserveFile();
    std::lock_guard lock(ReserveLock());
    std::error_code ec;
    const std::uintmax_t held = fs::file_size(room, ec);
    if (ec || bytes.empty() || held < bytes.size())
        return TRoomTaken::NotTaken;
    if (::rename(room.c_str(), file.c_str()) != 0)
        return TRoomTaken::NotTaken;
    // No point until the receipt's bytes are in the file: a kill here leaves the room's zeros
    // at the receipt's name, which its check refuses; the receipt is then in memory only, as it
    // was from the moment the disk refused it, and no step of ours can be undone to keep it.
    if (!OverwriteFileDurably("receipt-reserve.taken", file, bytes, error)) {
        // What lies there is not the receipt: scratch, its blocks freed for the write that
        // follows.
        ::unlink(file.c_str());
        return TRoomTaken::Failed;
    }
    // The receipt's name first: the room's old name matters only to its next making.
    if (!SyncToDisk(ExtractFileDir(file), error) || !SyncToDisk(ExtractFileDir(room), error))
        return TRoomTaken::Unsynced;
    PassDurablePoint("receipt-reserve.taken.folder-synced");
    return TRoomTaken::Written;
}

} // namespace

std::int64_t ReceiptReserveBytes() {
    const std::int64_t kb = TIniFile(GetConfFileName())
                                .ReadInteger(SectionGeneral, "ReceiptReserveKB",
                                             static_cast<int>(DefaultReceiptReserveKB));
    return std::clamp<std::int64_t>(kb, 0, MaxReceiptReserveKB) * 1024;
}

std::string ReceiptReserveFile() {
    return GetDataDir() + "receipt-reserve";
}

std::string ReceiptScratchRoot() {
    return ReceiptScratchRootOf(GetDataDir());
}

std::string ReceiptScratchRootOf(const std::string& dataDir) {
    // Named by the data folder: two installations on one machine never read each other's.
    const std::string digest = SHA1OfString(dataDir);
    static const char* const hex = "0123456789abcdef";
    std::string name = "eqir-receipts-";
    for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        name += hex[byte >> 4];
        name += hex[byte & 15];
    }
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return ((ec ? fs::path("/tmp") : temp) / name).string();
}

bool MakeReceiptScratchRoot(std::string& error) {
    const std::string root = ReceiptScratchRoot();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        error = root + ": " + std::strerror(errno);
        return false;
    }
    struct stat held = {};
    if (::lstat(root.c_str(), &held) != 0 || !S_ISDIR(held.st_mode) || held.st_uid != ::geteuid() ||
        (held.st_mode & 077) != 0) {
        error = root + " is not this user's private folder";
        return false;
    }
    return true;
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
                        ": " + error +
                        "; a receipt that finds the data folder full is kept "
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
    switch (WriteIntoTheRoom(file, bytes, error)) {
    case TRoomTaken::Written:
        DefaultLogger().Log(1, "The data folder is full: the office's receipt " + file +
                                   " is written into the room held for receipts");
        return true;
    case TRoomTaken::Failed:
        DefaultLogger().Log(1, "The office's receipt could not be written into the room held "
                               "for receipts (" +
                                   error + "); it is given up to the receipt");
        break;
    case TRoomTaken::Unsynced:
        return false;
    case TRoomTaken::NotTaken:
        break;
    }
    // The room cannot take it: given up, its blocks are free for the receipt's own write.
    ReleaseReceiptReserve();
    if (WriteFileDurably("receipt-refused", file, bytes, error))
        return true;
    std::error_code ignored;
    fs::remove(file + ".tmp", ignored);
    return false;
}

TReceiptScratch::~TReceiptScratch() {
    if (path_.empty() || kept_)
        return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TReceiptScratch::Write(const std::string& name, const std::string& bytes,
                                   std::string& error) {
    const std::string root = ReceiptScratchRoot();
    std::string pattern = JoinPath(root, "receipt-XXXXXX");
    if (!MakeReceiptScratchRoot(error))
        return {};
    if (!::mkdtemp(pattern.data())) {
        error = "no private folder could be made in " + root;
        return {};
    }
    path_ = pattern;
    return WriteIn(name, bytes, error);
}

std::string TReceiptScratch::WriteAll(const std::vector<TReceiptFileBytes>& files,
                                      std::string& error) {
    std::string rpt;
    for (const TReceiptFileBytes& file : files) {
        const std::string path = path_.empty() ? Write(file.Name, file.Bytes, error)
                                               : WriteIn(file.Name, file.Bytes, error);
        if (path.empty() || !SyncToDisk(path, error)) {
            Drop();
            return {};
        }
        if (rpt.empty())
            rpt = path;
    }
    if (!SyncToDisk(path_, error)) {
        Drop();
        return {};
    }
    return rpt;
}

std::string TReceiptScratch::WriteIn(const std::string& name, const std::string& bytes,
                                     std::string& error) {
    const std::string file = JoinPath(path_, name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        error = "the receipt could not be written to " + file;
        return {};
    }
    return file;
}

void TReceiptScratch::Drop() {
    std::error_code ignored;
    if (!path_.empty() && !kept_)
        fs::remove_all(path_, ignored);
    path_.clear();
}

std::string PlaceCheckedReceipt(const std::string& rpt, bool onDisk,
                                const std::vector<TReceiptFileBytes>& checked,
                                TReceiptScratch& scratch) {
    std::string error;
    if (onDisk && WriteBesideReceipt(rpt, checked, error))
        return ExtractFileDir(rpt);
    if (!scratch.WriteAll(checked, error).empty())
        return scratch.Folder();
    DefaultLogger().Log(1, "The checked receipt " + rpt +
                               " could not be written to a private folder of the system's temp "
                               "folder either (" +
                               error + "); it is committed from memory");
    return {};
}

} // namespace eqir
