#pragma once
/// The durable steps of state that must outlive a crash (the filing ledger's files, every
/// committed write transaction): each step is written through here and passes a named point
/// once done, so that a test can end the process there as a kill would and check what the next
/// start finds. A step added later through these helpers gets its point by construction.
///
/// Argument order: the point's name first, then the paths, then the error text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// Called at every point passed, with its name; must be safe on any thread.
using TDurablePointHook = void (*)(std::string_view point);

/// Tests only: the hook called at every point from now on; nullptr for none (the default).
void SetDurablePointHook(TDurablePointHook hook);

/// Marks `point` as passed: the steps before it are done, none after it.
void PassDurablePoint(std::string_view point);

/// Names the commits of the calling thread while it lives ("<stage>.commit"); stages nest, the
/// innermost names.
class TDurableStage {
public:
    explicit TDurableStage(const char* name);
    ~TDurableStage();
    TDurableStage(const TDurableStage&) = delete;
    TDurableStage& operator=(const TDurableStage&) = delete;

private:
    const char* outer_;
};

/// Passed by the data layer right after a write transaction committed: "<stage>.commit", or
/// "commit" outside any stage.
void PassCommitPoint();

// Faults a test injects at a point, so that what a full disk or a refusing database leaves is
// checked at every point as a crash is.

/// Tests only: from now on every durable write of this process (a file's bytes, a copy, a new
/// folder, a hold) fails as on a full disk; removals, renames and syncs still go. false lifts
/// it.
void SetDurableWritesRefused(bool refused);
/// Whether durable writes are refused now; a writer of its own (the office's receipt as it
/// arrives) refuses its write then too.
bool DurableWritesRefused();
/// Tests only: the next commit of a write transaction on this thread is refused, as a database
/// refuses one (raised, the transaction left to be rolled back).
void RefuseNextCommit();
/// Called by the data layer before a write transaction's commit: true, once, when it is to be
/// refused.
bool TakeCommitRefusal();

/// Writes `text` to `path` whole: a temporary beside it written and synced, renamed over it,
/// and the folder synced; a crash leaves the old file or the new one. Passes
/// "<point>.written", "<point>.synced", "<point>.renamed", "<point>.folder-synced".
bool WriteFileDurably(std::string_view point, const std::string& path, const std::string& text,
                      std::string& error);

/// Makes `path` a file of `bytes` whose blocks are taken on its file system (allocated, not only
/// sized), by a temporary beside it synced and renamed over it, and the folder synced; passes
/// "<point>.allocated", "<point>.renamed", "<point>.folder-synced". False with the reason, and
/// nothing left behind, when the file system has no room for it.
bool AllocateFileDurably(std::string_view point, const std::string& path, std::int64_t bytes,
                         std::string& error);

/// Makes `folder` and the folders above it that are missing (private to this user), each new
/// one synced into its parent; passes "<point>.made" once any was made.
bool MakeFoldersDurably(std::string_view point, const std::string& folder, std::string& error);

/// Writes `text` to the new file `path` (inside a folder not yet in place) and syncs it;
/// passes "<point>.written", "<point>.synced".
bool WriteNewFileDurably(std::string_view point, const std::string& path, const std::string& text,
                         std::string& error);

/// Writes `text` over the start of the existing file `path`, cuts it to its length and syncs
/// it; passes "<point>.written", "<point>.synced". It takes no new blocks where the file has
/// them, so a full disk (the test's too) does not refuse it.
bool OverwriteFileDurably(std::string_view point, const std::string& path, const std::string& text,
                          std::string& error);

/// Copies `source` to `target` (a new file) and syncs it; passes "<point>.copied",
/// "<point>.synced".
bool CopyFileDurably(std::string_view point, const std::string& source, const std::string& target,
                     std::string& error);

/// Syncs a file or a folder's entries; passes "<point>.synced".
bool SyncDurably(std::string_view point, const std::string& path, std::string& error);

/// Renames `from` to `to` (a file or a folder, replacing an empty folder or a file there) and
/// syncs the folder of `to` and, when another, the folder of `from`; passes "<point>.renamed",
/// "<point>.folder-synced".
bool RenameDurably(std::string_view point, const std::string& from, const std::string& to,
                   std::string& error);

/// Removes `path` with everything below it, and syncs its folder; passes "<point>.removed",
/// "<point>.folder-synced". Nothing there is no failure.
bool RemoveDurably(std::string_view point, const std::string& path, std::string& error);

/// The hold's file (HoldFolderDurably): a name no package or receipt file takes. A folder that
/// holds one is never deleted, by a start, a session's end or any tree deletion (files.h).
inline constexpr const char* FolderHoldName = ".receipt-not-yet-kept";

/// Holds `folder` (a session's work folder where the office's receipt arrived) against the
/// start's clean-up until the receipt is durable elsewhere: a synced file of its own inside it.
/// `note` (one the holder reads back at a start, e.g. what the receipt is and whose) is the
/// file's text when given. Passes "<point>.written", "<point>.synced", "<point>.folder-synced".
bool HoldFolderDurably(std::string_view point, const std::string& folder, std::string& error,
                       const std::string& note = {});
/// Lets go of the hold; passes "<point>.removed", "<point>.folder-synced".
bool ReleaseFolderHold(std::string_view point, const std::string& folder, std::string& error);
/// Whether a hold lies in `folder` or any folder below it.
bool FolderHeld(const std::string& folder);
/// The note of the hold in `folder` itself; empty when none lies there or it has none.
std::string FolderHoldNote(const std::string& folder);

/// Gives the files of the office's receipts that records name as lying where they arrived,
/// kept nowhere else (the filing ledger reads them); false when the records could not be read.
using TReceiptsNamedByRecords = bool (*)(std::vector<std::string>& files);
/// Set by the program before its application is made; nullptr for none (the default).
void SetReceiptsNamedByRecords(TReceiptsNamedByRecords named);
/// Writes the office's receipt `bytes` to `file` after the data folder refused it there (the
/// filing ledger gives the room held for receipts up to it); false with the reason.
using TRefusedReceiptWriter = bool (*)(const std::string& file, const std::string& bytes,
                                       std::string& error);
/// Set by the program before its application is made; nullptr for none (the default).
void SetRefusedReceiptWriter(TRefusedReceiptWriter writer);
/// The writer set; nullptr when none is.
TRefusedReceiptWriter RefusedReceiptWriter();

/// What the records name, read once for a clean-up of many folders, by the first that holds a
/// receipt.
class TNamedReceipts {
public:
    /// The files the records name; nullptr when they could not be read.
    const std::vector<std::string>* Files(TReceiptsNamedByRecords named);

private:
    bool read_ = false;
    bool known_ = false;
    std::vector<std::string> files_;
};
/// Why a session's folder must outlive a clean-up (a start's, a stop's, the session's end):
/// it is held, or a receipt in it is one a record names (any receipt in it while the records
/// cannot be read); empty when it may go. `named` carries the records' reading from one folder
/// to the next.
std::string WhySessionFolderStays(const std::string& folder, TNamedReceipts& named);
std::string WhySessionFolderStays(const std::string& folder);

} // namespace eqir
