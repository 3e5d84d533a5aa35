#include "filing/transmission/ledger/send_mark_file.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace eqir {

namespace {

namespace fs = std::filesystem;

constexpr const char* MarkExtension = ".sending";
constexpr const char* ReceiptExtension = ".sending-receipt";
/// A mark is a few short lines; anything larger is not one.
constexpr std::uintmax_t MaxMarkBytes = 64 * 1024;
/// Beside a receipt in hand: the digest of the package it was given for.
constexpr const char* InHandDigestName = "package.sha256";
/// A filed copy is named by its application and this much of its receipt's digest.
constexpr std::size_t FiledDigestLength = 16;

const std::map<TSendMarkState, std::string>& StateWords() {
    static const std::map<TSendMarkState, std::string> words = {
        {TSendMarkState::Transmitting, "transmitting"},
        {TSendMarkState::Interrupted, "interrupted"},
        {TSendMarkState::Told, "told"},
        {TSendMarkState::Accepted, "accepted"}};
    return words;
}

/// Replaces `path` by `text` so that a crash leaves the old file or the new one, never a part.
bool ReplaceSynced(std::string_view point, const std::string& path, const std::string& text,
                   std::string& error) {
    return MakeFoldersDurably(std::string(point) + ".folder", ExtractFileDir(path), error) &&
           WriteFileDurably(point, path, text, error);
}

/// Where a receipt in hand is written before it is put in place whole.
std::string WriteAheadTemp(const std::string& folder) {
    return folder + ".new";
}

std::string ReadSmall(const std::string& path, bool& found) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    found = !ec;
    if (ec || size > MaxMarkBytes)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::string TSendMark::Text() const {
    // A path that would break a line is not written: the mark is then one without an arrival.
    const bool arrival = !Arrived.empty() && Arrived.find('\n') == std::string::npos;
    return "state=" + StateWords().at(State) + "\ndatabase=" + DatabasePath +
           "\nformid=" + std::to_string(FormID) + "\nretry=" + std::to_string(Retry) +
           "\npackage=" + PackageDigest + "\nstarted=" + Started +
           (arrival ? "\narrived=" + Arrived + "\nreceipt=" + ReceiptDigest : std::string()) +
           "\nend=1\n";
}

bool TSendMark::Parse(const std::string& text, TSendMark& mark) {
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false; // the last line is whole or the mark is not
        const std::string line = text.substr(at, end - at);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos ||
            !values.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
            return false;
        at = end + 1;
    }
    TSendMark read;
    const auto state =
        std::find_if(StateWords().begin(), StateWords().end(),
                     [&](const auto& word) { return word.second == values["state"]; });
    if (values["end"] != "1" || state == StateWords().end() || values["database"].empty() ||
        !ParseStrictInt(values["formid"], read.FormID) ||
        !ParseStrictInt(values["retry"], read.Retry))
        return false;
    read.State = state->first;
    read.DatabasePath = values["database"];
    read.PackageDigest = values["package"];
    read.Started = values["started"];
    read.Arrived = values["arrived"];
    read.ReceiptDigest = values["receipt"];
    mark = read;
    return true;
}

std::string SendMarkFile(const std::string& databasePath, std::int32_t formID) {
    return KeptReceiptFolder(databasePath, formID) + MarkExtension;
}

std::string SendMarkReceiptFolder(const std::string& databasePath, std::int32_t formID) {
    return KeptReceiptFolder(databasePath, formID) + ReceiptExtension;
}

bool WriteSendMark(const TSendMark& mark, std::string& error, std::string_view point) {
    error.clear();
    return ReplaceSynced(point, SendMarkFile(mark.DatabasePath, mark.FormID), mark.Text(), error);
}

std::optional<TSendMark> ReadSendMark(const std::string& databasePath, std::int32_t formID) {
    bool found = false;
    const std::string text = ReadSmall(SendMarkFile(databasePath, formID), found);
    if (!found)
        return std::nullopt;
    TSendMark mark;
    // The file's folder is the database's, whatever name the mark was written under.
    if (TSendMark::Parse(text, mark) && mark.FormID == formID) {
        mark.DatabasePath = databasePath;
        return mark;
    }
    // A mark that does not read is still a transmission that may have reached the office.
    mark = TSendMark{};
    mark.DatabasePath = databasePath;
    mark.FormID = formID;
    mark.State = TSendMarkState::Interrupted;
    return mark;
}

void DropSendMark(const std::string& databasePath, std::int32_t formID) {
    std::string ignored;
    // A receipt in hand goes only once its copy is filed: a restore of the database from a
    // backup older than its store would leave nothing else of it.
    const std::string inHand = SendMarkReceiptFolder(databasePath, formID);
    if (FileExists(JoinPath(inHand, "receipt.rpt"))) {
        TSendMark filed = ReadSendMark(databasePath, formID).value_or(TSendMark{});
        filed.DatabasePath = databasePath;
        filed.FormID = formID;
        bool found = false;
        if (const std::string digest = Trim(ReadSmall(JoinPath(inHand, InHandDigestName), found));
            found)
            filed.PackageDigest = digest;
        std::string error;
        if (!FileReceiptCopy(filed, JoinPath(inHand, "receipt.rpt"), error)) {
            DefaultLogger().Log(1, "The mark of application " + std::to_string(formID) +
                                       " and its receipt in " + inHand +
                                       " stay: the receipt's copy could not be filed: " + error);
            return;
        }
    }
    // The mark first: a receipt left without its mark is never taken for a transmission that
    // came to nothing.
    RemoveDurably("send-mark.drop", SendMarkFile(databasePath, formID), ignored);
    RemoveDurably("send-mark.drop-receipt", SendMarkReceiptFolder(databasePath, formID), ignored);
}

std::string FiledReceiptsFolder(const std::string& keyFolder) {
    return JoinPath(keyFolder, "filed");
}

std::int32_t FiledCopyFormID(const std::string& name) {
    const std::size_t dash = name.find('-');
    std::int32_t formID = -1;
    if (dash == std::string::npos || name.size() - dash - 1 != FiledDigestLength ||
        name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos ||
        !ParseStrictInt(name.substr(0, dash), formID) || formID < 0)
        return -1;
    return formID;
}

bool FileReceiptCopy(const TSendMark& mark, const std::string& rpt, std::string& error) {
    error.clear();
    const std::string digest = SHA256FileHex(rpt);
    if (digest.size() < FiledDigestLength) {
        error = "The receipt " + rpt + " could not be read";
        return false;
    }
    const std::string entry =
        JoinPath(FiledReceiptsFolder(KeptDatabaseFolder(mark.DatabasePath)),
                 std::to_string(mark.FormID) + "-" + digest.substr(0, FiledDigestLength));
    // Put in place whole by one rename: one there is this very receipt's.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(entry, ec)))
        return true;
    const std::string temp = WriteAheadTemp(entry);
    // Scratch: what a copy cut off before its rename left is read by no one, and written anew.
    fs::remove_all(temp, ec);
    const std::string inHand = JoinPath(temp, std::to_string(mark.FormID) + ReceiptExtension);
    return MakeFoldersDurably("receipt-filed.folders", inHand, error) &&
           CopyFileDurably("receipt-filed.receipt", rpt, JoinPath(inHand, "receipt.rpt"), error) &&
           (mark.PackageDigest.empty() ||
            WriteNewFileDurably("receipt-filed.digest", JoinPath(inHand, InHandDigestName),
                                mark.PackageDigest, error)) &&
           WriteNewFileDurably("receipt-filed.mark", JoinPath(temp, SendMarkFileName(mark.FormID)),
                               mark.Text(), error) &&
           SyncDurably("receipt-filed.receipt-folder", inHand, error) &&
           SyncDurably("receipt-filed.folder", temp, error) &&
           RenameDurably("receipt-filed.in-place", temp, entry, error);
}

namespace {

/// The mark a hold's note in `folder` names, when it is one written for a receipt arrived there.
std::optional<TSendMark> HoldersMark(const std::string& folder) {
    TSendMark mark;
    if (!TSendMark::Parse(FolderHoldNote(folder), mark) || mark.Arrived.empty() ||
        fs::path(mark.Arrived).parent_path().lexically_normal() !=
            fs::path(folder).lexically_normal())
        return std::nullopt;
    return mark;
}

/// Whether the earlier write-ahead left in `temp` may go before `text` is written there: it
/// holds no receipt, or one that is a start of this very receipt (cut off by a crash).
bool LeftoverIsThisReceipt(const std::string& temp, const std::string& text) {
    std::ifstream in(JoinPath(temp, "receipt.rpt"), std::ios::binary);
    if (!in)
        return true;
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return left.size() <= text.size() && text.compare(0, left.size(), left) == 0;
}

/// Writes `text` (the receipt) and the mark's package digest into a temporary folder and renames
/// it into place beside the mark; what an earlier one left there goes first.
bool WriteAheadInPlace(const std::string& point, const TSendMark& mark, const std::string& text,
                       std::string& error) {
    const std::string folder = SendMarkReceiptFolder(mark.DatabasePath, mark.FormID);
    const std::string temp = WriteAheadTemp(folder);
    // The receipt and its package's digest go in place together, by one rename: a crash leaves
    // both or neither, never a digest without its receipt.
    return RemoveDurably(point + ".stale", folder, error) &&
           RemoveDurably(point + ".leftover", temp, error) &&
           MakeFoldersDurably(point + ".folders", temp, error) &&
           WriteNewFileDurably(point + ".receipt", JoinPath(temp, "receipt.rpt"), text, error) &&
           (mark.PackageDigest.empty() ||
            WriteNewFileDurably(point + ".digest", JoinPath(temp, InHandDigestName),
                                mark.PackageDigest, error)) &&
           SyncDurably(point + ".folder", temp, error) &&
           RenameDurably(point + ".in-place", temp, folder, error);
}

/// Whether `folder` is a receipt's private folder in this installation's folder of the
/// system's temp.
bool InReceiptScratch(const std::string& folder) {
    return fs::path(folder).lexically_normal().parent_path() ==
           fs::path(ReceiptScratchRoot()).lexically_normal();
}

/// Lets go of the hold on `folder` once its receipt is in hand beside its mark. With
/// `dropScratch`, a private folder of the system's temp goes with it, its copies before the
/// hold: a kill in between leaves the hold, and the start, finding the receipt in hand, lets go
/// of it again.
bool LetGoOfReceiptCopy(std::string_view point, const std::string& folder, std::string& error,
                        bool dropScratch = true) {
    const bool scratch = dropScratch && InReceiptScratch(folder);
    std::error_code ec;
    if (scratch)
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().filename() != FolderHoldName) {
                std::error_code ignored;
                fs::remove_all(entry.path(), ignored);
            }
    if (!ReleaseFolderHold(point, folder, error))
        return false;
    if (scratch)
        fs::remove(folder, ec);
    return true;
}

} // namespace

bool WriteReceiptBesideMark(std::string_view point, const TSendMark& mark, const std::string& rpt,
                            bool writeMark, std::string& error) {
    error.clear();
    const std::string at(point);
    std::ifstream in(rpt, std::ios::binary);
    if (!in) {
        error = "The receipt " + rpt + " could not be read";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TSendMark named = mark;
    named.Arrived = rpt;
    named.ReceiptDigest = SHA256FileHex(rpt);
    // Until the receipt is in place beside the mark, the folder it came to is its only copy on
    // this disk: the start does not clear it, and finds the receipt's mark from the hold alone.
    const std::string arrived = ExtractFileDir(rpt);
    std::string holdError;
    // Held so already when the start writes it from there.
    const std::optional<TSendMark> holding = HoldersMark(arrived);
    const bool held = (holding && holding->Text() == named.Text()) ||
                      HoldFolderDurably(at + ".hold", arrived, holdError, named.Text());
    const std::string folder = SendMarkReceiptFolder(mark.DatabasePath, mark.FormID);
    if (FileExists(JoinPath(folder, "receipt.rpt"))) {
        error =
            "A receipt of an earlier transmission is in hand in " + folder + "; it is not replaced";
        return false;
    }
    const std::string temp = WriteAheadTemp(folder);
    if (!LeftoverIsThisReceipt(temp, text)) {
        error = "A receipt written ahead earlier lies in " + temp + "; it is not removed";
        return false;
    }
    if (writeMark && !WriteSendMark(named, error))
        return false;
    if (!WriteAheadInPlace(at, named, text, error)) {
        // The road goes on as without a receipt in hand; the hold keeps the arrival for a start.
        std::string ignored;
        if (writeMark)
            RemoveDurably("send-mark.undo", SendMarkFile(mark.DatabasePath, mark.FormID), ignored);
        return false;
    }
    // A send's own copy in the system's temp goes with the send, which still reads it; one a
    // start wrote from is read by nobody after this.
    if (held && !LetGoOfReceiptCopy(at + ".release", arrived, holdError, at == "receipt-arrived"))
        DefaultLogger().Log(1, "The hold of " + arrived + " could not be let go: " + holdError);
    return true;
}

bool HoldReceiptCopy(const TSendMark& mark, const std::string& rpt, std::string& error) {
    error.clear();
    const std::string folder = ExtractFileDir(rpt);
    if (!InReceiptScratch(folder))
        return true;
    TSendMark named = mark;
    named.Arrived = rpt;
    named.ReceiptDigest = SHA256FileHex(rpt);
    return HoldFolderDurably("receipt-ahead.hold", folder, error, named.Text());
}

bool KeepMarkedReceipt(const std::string& databasePath, std::int32_t formID, const std::string& rpt,
                       std::string& error, const std::string& packageDigest) {
    std::optional<TSendMark> mark = ReadSendMark(databasePath, formID);
    if (!mark || mark->PackageDigest != packageDigest) {
        mark = TSendMark{};
        mark->DatabasePath = databasePath;
        mark->FormID = formID;
        mark->PackageDigest = packageDigest;
    }
    mark->Arrived.clear();
    mark->ReceiptDigest.clear();
    return WriteReceiptBesideMark("receipt-ahead", *mark, rpt, false, error);
}

namespace {

/// Why the receipt written ahead in `temp` for the mark file `markFile` may not go in place;
/// empty when it may.
std::string WrittenAheadFault(const std::string& temp, const std::string& markFile,
                              const std::string& folder) {
    const std::optional<TSendMark> mark = ReadSendMarkFile(markFile);
    if (!mark)
        return "it has no mark that reads whole";
    std::error_code ec;
    const auto size = fs::file_size(JoinPath(temp, "receipt.rpt"), ec);
    if (ec || size == 0)
        return "its receipt is missing or empty";
    bool found = false;
    const std::string digest = Trim(ReadSmall(JoinPath(temp, InHandDigestName), found));
    if (digest != mark->PackageDigest)
        return found ? "it was given for another package than its mark's"
                     : "its package's digest is missing";
    if (FileExists(JoinPath(folder, "receipt.rpt")))
        return "a receipt is in hand in " + folder + " already";
    return {};
}

} // namespace

std::vector<std::string> CompleteReceiptsWrittenAhead(const std::string& keyFolder) {
    std::vector<std::string> report;
    std::error_code ec;
    std::vector<fs::path> temps;
    for (const auto& entry : fs::directory_iterator(keyFolder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = std::string(ReceiptExtension) + ".new";
        std::error_code inner;
        if (name.size() > suffix.size() && name.ends_with(suffix) && entry.is_directory(inner))
            temps.push_back(entry.path());
    }
    std::sort(temps.begin(), temps.end());
    for (const fs::path& path : temps) {
        const std::string temp = path.string();
        const std::string folder = temp.substr(0, temp.size() - 4);
        const std::string markFile = ChangeFileExt(folder, MarkExtension);
        std::string why = WrittenAheadFault(temp, markFile, folder);
        const bool whole = why.empty();
        const bool moved = whole && RenameDurably("receipt-ahead.completed", temp, folder, why);
        // Renamed but its folder not synced: it is in place all the same.
        std::error_code probe;
        if (moved || (whole && !fs::exists(temp, probe) && fs::exists(folder, probe))) {
            report.push_back("the receipt written ahead in " + temp +
                             " is whole and is put in place beside its mark " + markFile +
                             (moved ? std::string() : " (" + why + ")"));
            continue;
        }
        report.push_back("the receipt written ahead in " + temp + " stays there: " + why);
    }
    return report;
}

namespace {

/// The receipt that arrived in `folder` is in hand beside its mark: its hold goes.
std::string LetGoOfHold(const std::string& folder) {
    std::string error;
    return LetGoOfReceiptCopy("receipt-held.release", folder, error)
               ? "the receipt held in " + folder + " is in hand beside its mark; the hold is let go"
               : "the receipt held in " + folder +
                     " is in hand beside its mark; the hold could not be let go: " + error;
}

/// What the start does with the hold in `folder` whose note is `held`; empty when nothing.
std::string MarkFromHold(const std::string& folder, const TSendMark& held) {
    const std::string name = "the receipt held in " + folder + " (application " +
                             std::to_string(held.FormID) + " in " + held.DatabasePath + ")";
    // Held for its arrival, and not yet through its check (CheckArrivalsHeld): not a receipt.
    if (held.ReceiptDigest.empty())
        return name + " stays held: it has not passed its check";
    if (ServedDatabaseName(held.DatabasePath).empty())
        return name + " names a database this server does not serve; it stays held";
    const std::string file = SendMarkFile(held.DatabasePath, held.FormID);
    const std::string inPlace =
        JoinPath(SendMarkReceiptFolder(held.DatabasePath, held.FormID), "receipt.rpt");
    std::string error;
    if (FileExists(inPlace))
        return SHA256FileHex(inPlace) == held.ReceiptDigest
                   ? LetGoOfHold(folder)
                   : name + " stays held: another receipt is in hand beside the mark " + file;
    const std::optional<TSendMark> onDisk = ReadSendMarkFile(file);
    if (onDisk && onDisk->Arrived == held.Arrived && onDisk->ReceiptDigest == held.ReceiptDigest)
        return {};
    if (!onDisk && FileExists(file))
        return name + " stays held: its mark " + file + " does not read";
    // Cut off before its mark named it: the mark is written from the hold. What that very
    // transmission's mark says since (the office accepted a receipt kept nowhere) stays: it
    // refuses every send until the receipt is stored.
    TSendMark named = held;
    if (onDisk && onDisk->Started == held.Started && onDisk->PackageDigest == held.PackageDigest)
        named.State = onDisk->State;
    return WriteSendMark(named, error) ? name + " gets its mark " + file + " from the hold"
                                       : name + ": its mark could not be written: " + error;
}

/// The folders at and below `folder` that a receipt's write-ahead holds, by name.
std::vector<std::string> HeldFolders(const std::string& folder, bool withItself) {
    std::vector<std::string> folders;
    if (withItself && HoldersMark(folder))
        folders.push_back(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        if (it->is_directory(inner) && !it->is_symlink(inner) && HoldersMark(it->path().string()))
            folders.push_back(it->path().string());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

/// The note of a hold for `rpt`'s arrival before its check.
std::string ArrivalNote(const TSendMark& mark, const std::string& rpt) {
    TSendMark named = mark;
    named.Arrived = rpt;
    named.ReceiptDigest.clear();
    return named.Text();
}

} // namespace

bool HoldReceiptArrival(const TSendMark& mark, const std::string& rpt, std::string& error,
                        std::string_view point) {
    error.clear();
    return HoldFolderDurably(point, ExtractFileDir(rpt), error, ArrivalNote(mark, rpt));
}

bool LetGoOfReceiptArrival(std::string_view point, const std::string& rpt, std::string& error) {
    error.clear();
    const std::string folder = ExtractFileDir(rpt);
    const std::optional<TSendMark> held = HoldersMark(folder);
    // A hold naming a checked receipt is the write-ahead's: it stays until that one is in place.
    if (!held || !held->ReceiptDigest.empty() || held->Arrived != rpt)
        return true;
    return ReleaseFolderHold(point, folder, error);
}

std::vector<std::pair<std::string, TSendMark>> ArrivalsHeldUnchecked(const std::string& folder,
                                                                     bool withItself) {
    std::vector<std::pair<std::string, TSendMark>> held;
    for (const std::string& each : HeldFolders(folder, withItself))
        if (std::optional<TSendMark> mark = HoldersMark(each); mark && mark->ReceiptDigest.empty())
            held.emplace_back(each, std::move(*mark));
    return held;
}

std::vector<std::string> MarksFromFolderHolds(const std::string& workTemp) {
    std::vector<std::string> report;
    for (const std::string& folder : HeldFolders(workTemp, false))
        if (std::string line = MarkFromHold(folder, *HoldersMark(folder)); !line.empty())
            report.push_back(std::move(line));
    return report;
}

std::vector<std::string> KeepReceiptsHeldIn(const std::string& sessionFolder) {
    std::vector<std::string> report;
    for (const std::string& folder : HeldFolders(sessionFolder, true)) {
        const TSendMark held = *HoldersMark(folder);
        if (std::string line = MarkFromHold(folder, held); !line.empty())
            report.push_back(std::move(line));
        if (held.ReceiptDigest.empty())
            continue;
        const std::string served = ServedDatabaseName(held.DatabasePath);
        if (served.empty())
            continue;
        const std::optional<TSendMark> own = ReadSendMark(served, held.FormID);
        if (!own || own->ReceiptDigest != held.ReceiptDigest)
            continue;
        if (std::string line = CompleteReceiptFromArrival(*own); !line.empty())
            report.push_back(std::move(line));
    }
    return report;
}

std::string CompleteReceiptFromArrival(const TSendMark& mark) {
    if (mark.Arrived.empty() || mark.ReceiptDigest.empty())
        return {};
    const std::string inPlace =
        JoinPath(SendMarkReceiptFolder(mark.DatabasePath, mark.FormID), "receipt.rpt");
    if (FileExists(inPlace)) {
        // Put in place by the start from its write-ahead: the arrival is held no longer.
        const std::string arrived = ExtractFileDir(mark.Arrived);
        const std::optional<TSendMark> held = HoldersMark(arrived);
        return held && held->ReceiptDigest == mark.ReceiptDigest &&
                       SHA256FileHex(inPlace) == mark.ReceiptDigest
                   ? LetGoOfHold(arrived)
                   : std::string();
    }
    if (SHA256FileHex(mark.Arrived) != mark.ReceiptDigest)
        return "the receipt that arrived in " + mark.Arrived +
               " is gone or not whole; the mark is decided without it";
    std::string error;
    if (!WriteReceiptBesideMark("receipt-arrived", mark, mark.Arrived, false, error))
        return "the receipt that arrived in " + mark.Arrived +
               " could not be written beside its mark: " + error;
    return "the receipt that arrived in " + mark.Arrived + " is written beside its mark from there";
}

std::string ReceiptHeldWhereItArrived(const std::string& databasePath, std::int32_t formID) {
    const std::string served = ServedDatabaseName(databasePath);
    if (served.empty())
        return {};
    std::vector<std::string> folders = HeldFolders(GetWorkTempDir(), false);
    // Where the data folder had no room for it: the system's temp.
    for (std::string& folder : HeldFolders(ReceiptScratchRoot(), false))
        folders.push_back(std::move(folder));
    for (const std::string& folder : folders) {
        const std::optional<TSendMark> held = HoldersMark(folder);
        if (!held || held->FormID != formID || held->ReceiptDigest.empty() ||
            ServedDatabaseName(held->DatabasePath) != served)
            continue;
        const std::optional<TSendMark> own = ReadSendMark(served, formID);
        if (own && ReceiptInHandFor(*own) &&
            SHA256FileHex(JoinPath(SendMarkReceiptFolder(served, formID), "receipt.rpt")) ==
                held->ReceiptDigest)
            continue;
        if (SHA256FileHex(held->Arrived) == held->ReceiptDigest)
            return held->Arrived;
    }
    return {};
}

bool ReceiptInHandFor(const TSendMark& mark) {
    const std::string folder = SendMarkReceiptFolder(mark.DatabasePath, mark.FormID);
    if (!FileExists(JoinPath(folder, "receipt.rpt")))
        return false;
    bool found = false;
    const std::string digest = Trim(ReadSmall(JoinPath(folder, InHandDigestName), found));
    return !found || digest == mark.PackageDigest;
}

std::optional<TSendMark> ReadSendMarkFile(const std::string& file) {
    bool found = false;
    TSendMark mark;
    if (!TSendMark::Parse(ReadSmall(file, found), mark) ||
        fs::path(file).filename() != SendMarkFileName(mark.FormID))
        return std::nullopt;
    return mark;
}

bool IsSendMarkFile(const std::string& path) {
    return fs::path(path).extension() == MarkExtension;
}

std::string SendMarkFileName(std::int32_t formID) {
    return std::to_string(formID) + MarkExtension;
}

std::string ReceiptFolderBesideMarkFile(const std::string& file) {
    return ChangeFileExt(file, "") + ReceiptExtension;
}

bool ReceiptBesideMarkFile(const std::string& file) {
    return FileExists(JoinPath(ReceiptFolderBesideMarkFile(file), "receipt.rpt"));
}

} // namespace eqir
