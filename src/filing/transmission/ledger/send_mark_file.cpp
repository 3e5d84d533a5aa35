#include "filing/transmission/ledger/send_mark_file.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/files.h"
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
    return "state=" + StateWords().at(State) + "\ndatabase=" + DatabasePath +
           "\nformid=" + std::to_string(FormID) + "\nretry=" + std::to_string(Retry) +
           "\npackage=" + PackageDigest + "\nstarted=" + Started + "\nend=1\n";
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
    mark = read;
    return true;
}

std::string SendMarkFile(const std::string& databasePath, std::int32_t formID) {
    return KeptReceiptFolder(databasePath, formID) + MarkExtension;
}

std::string SendMarkReceiptFolder(const std::string& databasePath, std::int32_t formID) {
    return KeptReceiptFolder(databasePath, formID) + ReceiptExtension;
}

bool WriteSendMark(const TSendMark& mark, std::string& error) {
    error.clear();
    return ReplaceSynced("send-mark", SendMarkFile(mark.DatabasePath, mark.FormID), mark.Text(),
                         error);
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
    // The mark first: a receipt left without its mark is never taken for a transmission that
    // came to nothing.
    std::string ignored;
    RemoveDurably("send-mark.drop", SendMarkFile(databasePath, formID), ignored);
    RemoveDurably("send-mark.drop-receipt", SendMarkReceiptFolder(databasePath, formID), ignored);
}

bool KeepMarkedReceipt(const std::string& databasePath, std::int32_t formID, const std::string& rpt,
                       std::string& error, const std::string& packageDigest) {
    error.clear();
    std::ifstream in(rpt, std::ios::binary);
    if (!in) {
        error = "The receipt " + rpt + " could not be read";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Until the receipt is in place beside the mark, the folder it came to is its only copy on
    // this disk: the start does not clear it.
    const std::string arrived = ExtractFileDir(rpt);
    std::string holdError;
    const bool held = HoldFolderDurably("receipt-ahead.hold", arrived, holdError);
    const std::string folder = SendMarkReceiptFolder(databasePath, formID);
    const std::string temp = WriteAheadTemp(folder);
    if (FileExists(JoinPath(folder, "receipt.rpt"))) {
        error = "A receipt of an earlier transmission is in hand in " + folder +
                "; it is not replaced";
        return false;
    }
    // The receipt and its package's digest go in place together, by one rename: a crash leaves
    // both or neither, never a digest without its receipt.
    if (!RemoveDurably("receipt-ahead.stale", folder, error) ||
        !RemoveDurably("receipt-ahead.leftover", temp, error))
        return false;
    if (!MakeFoldersDurably("receipt-ahead.folders", temp, error))
        return false;
    if (!WriteNewFileDurably("receipt-ahead.receipt", JoinPath(temp, "receipt.rpt"), text, error) ||
        (!packageDigest.empty() &&
         !WriteNewFileDurably("receipt-ahead.digest", JoinPath(temp, InHandDigestName),
                              packageDigest, error)) ||
        !SyncDurably("receipt-ahead.folder", temp, error) ||
        !RenameDurably("receipt-ahead.in-place", temp, folder, error))
        return false;
    if (held && !ReleaseFolderHold("receipt-ahead.release", arrived, holdError))
        DefaultLogger().Log(1, "The hold of " + arrived + " could not be let go: " + holdError);
    return true;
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
