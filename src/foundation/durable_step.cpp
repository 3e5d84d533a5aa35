/*
 * Carries out each durable step as a short run of POSIX writes, syncs and renames, and passes a
 * named point after each stage so that a test's hook can stop the process between them.
 * Process-wide state lives in atomics: the point hook, the switch that refuses writes, and the two
 * function pointers the program sets for receipts; the stage name and the commit refusal belong to
 * each thread. A whole-file replacement goes through a ".tmp" beside the target, in three steps:
 * WriteWhole, then WrittenSynced, then RenameOver, so the rename comes only after the new bytes
 * are on the disk. Hold files and the records' list of receipts together decide, in
 * WhySessionFolderStays, whether a session's folder may be deleted.
 */
#include "foundation/durable_step.h"

#include "foundation/disk_sync.h"
#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// A hold's text when its holder gives no note.
constexpr const char* DefaultHoldText = "a receipt of the office lies here\n";
/// A note is a few short lines; anything larger is not one.
constexpr std::uintmax_t MaxHoldNoteBytes = 64 * 1024;

// Shared by every thread: each setter stores with release and each reader loads with acquire, so a
// thread that sees a new pointer also sees what was written before it was stored.
std::atomic<TDurablePointHook> durablePointHook{nullptr};
std::atomic<TReceiptsNamedByRecords> receiptsNamedByRecords{nullptr};
std::atomic<TRefusedReceiptWriter> refusedReceiptWriter{nullptr};
// The name of this thread's innermost TDurableStage; nullptr outside any stage, which
// PassCommitPoint turns into plain "commit".
thread_local const char* durableStage = nullptr;
// One call to SetDurableWritesRefused affects the writes of every thread, unlike commitRefused
// below.
std::atomic<bool> writesRefused{false};
// The thread's own: a commit of another thread (a lease's renewal) never takes it.
thread_local bool commitRefused = false;

/// The error a full disk gives, when the test said the disk is full.
bool RefusedWrite(const std::string& path, std::string& error) {
    // Only the test's switch refuses here; a real full disk shows up as the error of the write
    // itself.
    if (!writesRefused.load(std::memory_order_acquire))
        return false;
    // The text is what strerror gives for a real full disk, so callers and tests see the same
    // message either way.
    error = path + ": " + std::strerror(ENOSPC);
    return true;
}

// The hook is checked before the name is built, so nothing is allocated when no test listens;
// point "p" and step "synced" give "p.synced".
void Pass(std::string_view point, const char* step) {
    if (durablePointHook.load(std::memory_order_acquire))
        PassDurablePoint(std::string(point) + "." + step);
}

// The folder to sync after a rename or removal; a bare name such as "a.txt" has an empty parent
// and gives ".", the current folder.
std::string FolderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

/// Writes the whole text through `fd`, opened at `path`'s start, cut to the text's length when
/// `cut`, and closes it; false with the error naming `path` when any of it failed.
bool WriteAndClose(int fd, const std::string& path, const std::string& text, bool cut,
                   std::string& error) {
    // Holds the first error number; a write that returns 0 for a non-empty rest counts as EIO, so
    // the loop cannot spin, and EINTR simply retries.
    int failed = 0;
    for (std::size_t done = 0; failed == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failed = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // The cut matters only when writing over an existing file: 100 old bytes overwritten by 60 new
    // ones would otherwise keep 40 stale bytes at the end.
    if (failed == 0 && cut && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        failed = errno;
    // close runs even after a failure, so the descriptor is never left open; its own error is kept
    // only when nothing failed before, so the first cause is the one reported.
    if (::close(fd) != 0 && failed == 0)
        failed = errno;
    if (failed != 0)
        error = path + ": " + std::strerror(failed);
    return failed == 0;
}

/// Opens `path` with `flags` (mode 0600 when it is made); false with the error when it cannot.
int OpenForWrite(const std::string& path, int flags, std::string& error) {
    // Every caller's flags get O_WRONLY and O_CLOEXEC added; the mode 0600 counts only when
    // O_CREAT makes the file. Returns -1, with `error` set, on failure.
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        error = path + ": " + std::strerror(errno);
    return fd;
}

/// Writes the whole text to a new `path` (mode 0600) without syncing it.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
    // The refusal is checked before open, so a refused write neither makes nor empties any file.
    if (RefusedWrite(path, error))
        return false;
    // O_TRUNC empties a ".tmp" left behind by an earlier crash instead of writing into its old
    // bytes.
    const int fd = OpenForWrite(path, O_CREAT | O_TRUNC, error);
    return fd >= 0 && WriteAndClose(fd, path, text, false, error);
}

/// The points of a file written whole: "written", then its sync and "synced".
bool WrittenSynced(std::string_view point, const std::string& path, std::string& error) {
    // "written" passes before the sync, so a test that stops there finds bytes that need not have
    // reached the disk.
    Pass(point, "written");
    if (!SyncToDisk(path, error))
        return false;
    Pass(point, "synced");
    return true;
}

/// Renames the synced `temp` over `path` and syncs the folder, passing "<point>.renamed" and
/// "<point>.folder-synced".
bool RenameOver(std::string_view point, const std::string& temp, const std::string& path,
                std::string& error) {
    // The temporary lies beside `path` in the same folder, so rename replaces the file in one
    // step: a reader finds the old file or the new one, never a mix.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    Pass(point, "renamed");
    // A rename changes only the folder's entry; syncing the folder is what makes the new name
    // outlive a crash.
    if (!SyncToDisk(FolderOf(path), error))
        return false;
    Pass(point, "folder-synced");
    return true;
}

} // namespace

void SetDurablePointHook(TDurablePointHook hook) {
    durablePointHook.store(hook, std::memory_order_release);
}

// The hook is loaded once into a local, so a hook cleared by another thread between the check and
// the call is never called as null.
void PassDurablePoint(std::string_view point) {
    if (const TDurablePointHook hook = durablePointHook.load(std::memory_order_acquire))
        hook(point);
}

// The constructor saves the stage it shadows and the destructor puts it back, so stages nest like
// a stack: inside "a" then "b" commits pass "b.commit", and once "b" ends, "a.commit" again.
TDurableStage::TDurableStage(const char* name) : outer_(durableStage) {
    durableStage = name;
}

TDurableStage::~TDurableStage() {
    durableStage = outer_;
}

void SetDurableWritesRefused(bool refused) {
    writesRefused.store(refused, std::memory_order_release);
}

bool DurableWritesRefused() {
    return writesRefused.load(std::memory_order_acquire);
}

void RefuseNextCommit() {
    commitRefused = true;
}

// std::exchange returns the flag and clears it in one step, so one RefuseNextCommit refuses
// exactly one commit on this thread.
bool TakeCommitRefusal() {
    return std::exchange(commitRefused, false);
}

void PassCommitPoint() {
    if (!durablePointHook.load(std::memory_order_acquire))
        return;
    PassDurablePoint(durableStage ? std::string(durableStage) + ".commit" : std::string("commit"));
}

bool WriteFileDurably(std::string_view point, const std::string& path, const std::string& text,
                      std::string& error) {
    // The && chain stops at the first failing step, so no later point is passed; after a failure
    // the old `path` is left as it was and the temporary may remain.
    const std::string temp = path + ".tmp";
    return WriteWhole(temp, text, error) && WrittenSynced(point, temp, error) &&
           RenameOver(point, temp, path, error);
}

bool AllocateFileDurably(std::string_view point, const std::string& path, std::int64_t bytes,
                         std::string& error) {
    const std::string temp = path + ".tmp";
    // Opened here directly rather than through WriteWhole, since no bytes are written, only blocks
    // taken.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    // Blocks taken now, so that giving the file up later frees room on a full file system.
    int failed = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    // posix_fallocate returns its error number instead of setting errno, so `failed` takes its
    // value directly; fsync's failure is read from errno.
    if (failed == 0 && ::fsync(fd) != 0)
        failed = errno;
    if (::close(fd) != 0 && failed == 0)
        failed = errno;
    // On any failure the temporary is unlinked, so no partly allocated file keeps taking room.
    if (failed != 0) {
        error = temp + ": " + std::strerror(failed);
        ::unlink(temp.c_str());
        return false;
    }
    Pass(point, "allocated");
    return RenameOver(point, temp, path, error);
}

bool MakeFoldersDurably(std::string_view point, const std::string& folder, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> missing;
    // Walks upward from `folder`, collecting each folder that is not there until it meets one that
    // is: for "/a/b/c" with only "/a" present it collects "/a/b/c", then "/a/b". The root is its
    // own parent, which ends the walk.
    for (fs::path at = fs::path(folder); !at.empty() && !fs::exists(at, ec);
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    // With nothing missing it returns true at once, with no refusal check and no point passed.
    if (missing.empty())
        return true;
    if (RefusedWrite(folder, error))
        return false;
    if (!ForcePrivateDirectories(folder)) {
        error = "The folder " + folder + " could not be made";
        return false;
    }
    // Outermost first: each new folder's entry is on the disk before what goes into it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!SyncToDisk(FolderOf(it->string()), error))
            return false;
    Pass(point, "made");
    return true;
}

bool WriteNewFileDurably(std::string_view point, const std::string& path, const std::string& text,
                         std::string& error) {
    // No temporary and no rename: the bytes go straight to `path`, so a crash before the sync can
    // leave a partial file there.
    return WriteWhole(path, text, error) && WrittenSynced(point, path, error);
}

bool OverwriteFileDurably(std::string_view point, const std::string& path, const std::string& text,
                          std::string& error) {
    // No refusal: the file's blocks are taken already.
    const int fd = OpenForWrite(path, 0, error);
    return fd >= 0 && WriteAndClose(fd, path, text, true, error) &&
           WrittenSynced(point, path, error);
}

bool CopyFileDurably(std::string_view point, const std::string& source, const std::string& target,
                     std::string& error) {
    if (RefusedWrite(target, error))
        return false;
    std::error_code ec;
    // A folder or missing `source` fails before copying; an existing `target` is replaced.
    if (!fs::is_regular_file(source, ec) ||
        !fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec) || ec) {
        error = "The file " + source + " could not be copied to " + target +
                (ec ? ": " + ec.message() : std::string());
        return false;
    }
    Pass(point, "copied");
    if (!SyncToDisk(target, error))
        return false;
    Pass(point, "synced");
    return true;
}

bool SyncDurably(std::string_view point, const std::string& path, std::string& error) {
    if (!SyncToDisk(path, error))
        return false;
    Pass(point, "synced");
    return true;
}

bool RenameDurably(std::string_view point, const std::string& from, const std::string& to,
                   std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = from + " -> " + to + ": " + std::strerror(errno);
        return false;
    }
    Pass(point, "renamed");
    const std::string toFolder = FolderOf(to);
    const std::string fromFolder = FolderOf(from);
    // The entry leaves one folder and enters another, so both folders are synced when they differ;
    // with one folder a single sync covers both changes.
    if (!SyncToDisk(toFolder, error) || (fromFolder != toFolder && !SyncToDisk(fromFolder, error)))
        return false;
    Pass(point, "folder-synced");
    return true;
}

bool RemoveDurably(std::string_view point, const std::string& path, std::string& error) {
    std::error_code ec;
    // symlink_status counts a dangling link as present, so it is removed rather than skipped; a
    // path that is not there returns true with no point passed.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return true;
    // remove_all takes a symbolic link away without following it, so its target stays.
    fs::remove_all(path, ec);
    if (ec) {
        error = path + ": " + ec.message();
        return false;
    }
    Pass(point, "removed");
    if (!SyncToDisk(FolderOf(path), error))
        return false;
    Pass(point, "folder-synced");
    return true;
}

bool HoldFolderDurably(std::string_view point, const std::string& folder, std::string& error,
                       const std::string& note) {
    const std::string hold = (fs::path(folder) / FolderHoldName).string();
    // The hold is written straight to its place with the default text when `note` is empty, then
    // the folder is synced so that its new entry survives a crash too.
    if (!WriteWhole(hold, note.empty() ? std::string(DefaultHoldText) : note, error) ||
        !WrittenSynced(point, hold, error))
        return false;
    if (!SyncToDisk(folder, error))
        return false;
    Pass(point, "folder-synced");
    return true;
}

bool ReleaseFolderHold(std::string_view point, const std::string& folder, std::string& error) {
    // Goes through RemoveDurably, so releasing a hold that is not there succeeds.
    return RemoveDurably(point, (fs::path(folder) / FolderHoldName).string(), error);
}

bool FolderHeld(const std::string& folder) {
    std::error_code ec;
    // The folder's own hold is checked first, with no walk; the walk then looks at every level
    // below. A folder that does not exist also fails to open for the walk, so it too reads as
    // held.
    if (fs::exists(fs::path(folder) / FolderHoldName, ec))
        return true;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == FolderHoldName)
            return true;
    // A folder that cannot be read whole may hold one: it stays.
    return static_cast<bool>(ec);
}

std::string FolderHoldNote(const std::string& folder) {
    const fs::path hold = fs::path(folder) / FolderHoldName;
    std::error_code ec;
    // The size is read before the file is opened, so a missing hold or one over 64 KiB gives an
    // empty note without being read.
    const auto size = fs::file_size(hold, ec);
    if (ec || size > MaxHoldNoteBytes)
        return {};
    std::ifstream in(hold, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == DefaultHoldText ? std::string() : text;
}

void SetRefusedReceiptWriter(TRefusedReceiptWriter writer) {
    refusedReceiptWriter.store(writer, std::memory_order_release);
}

TRefusedReceiptWriter RefusedReceiptWriter() {
    return refusedReceiptWriter.load(std::memory_order_acquire);
}

void SetReceiptsNamedByRecords(TReceiptsNamedByRecords named) {
    receiptsNamedByRecords.store(named, std::memory_order_release);
}

const std::vector<std::string>* TNamedReceipts::Files(TReceiptsNamedByRecords named) {
    // Only the first call asks `named` and keeps the answer; every later call returns that same
    // answer, whatever function it is given, so the records are read once per clean-up.
    if (!read_) {
        read_ = true;
        known_ = named(files_);
    }
    return known_ ? &files_ : nullptr;
}

std::string WhySessionFolderStays(const std::string& folder) {
    TNamedReceipts named;
    return WhySessionFolderStays(folder, named);
}

std::string WhySessionFolderStays(const std::string& folder, TNamedReceipts& namedReceipts) {
    if (FolderHeld(folder))
        return "it holds an office's receipt not kept elsewhere";
    // Without a reader of the records set, only a hold keeps a folder.
    const TReceiptsNamedByRecords named = receiptsNamedByRecords.load(std::memory_order_acquire);
    if (!named)
        return {};
    // Only a folder with a receipt in it is asked about: most hold none.
    std::vector<std::string> receipts;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        // Paths are normalized lexically, without touching the disk, so they compare as text with
        // the records' paths normalized below.
        if (it->is_regular_file(inner) && it->path().extension() == ".rpt")
            receipts.push_back(it->path().lexically_normal().string());
    }
    if (receipts.empty())
        return {};
    const std::vector<std::string>* files = namedReceipts.Files(named);
    if (!files)
        return "it holds an office's receipt, and the records that may name it could not be read";
    // A record names the receipt's file, or the folder it lies in.
    for (const std::string& place : *files) {
        // Trailing slashes are cut, but a lone "/" is kept; a record naming "/w/s1" then matches
        // "/w/s1" and "/w/s1/r.rpt", but not "/w/s10/r.rpt", thanks to the added "/".
        std::string named = fs::path(place).lexically_normal().string();
        while (named.size() > 1 && named.back() == '/')
            named.pop_back();
        for (const std::string& receipt : receipts)
            if (!named.empty() && (receipt == named || receipt.rfind(named + "/", 0) == 0))
                return "a record names the office's receipt " + receipt + " there as its only copy";
    }
    return {};
}

} // namespace eqir
