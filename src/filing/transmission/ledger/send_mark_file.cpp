#include "filing/transmission/ledger/send_mark_file.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "foundation/disk_sync.h"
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

std::string ErrnoText() {
    return std::strerror(errno);
}

/// Writes the whole text to `path` and syncs it.
bool WriteSynced(const std::string& path, const std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + ErrnoText();
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok)
        error = path + ": " + ErrnoText();
    if (::close(fd) != 0 && ok) {
        error = path + ": " + ErrnoText();
        ok = false;
    }
    return ok;
}

/// Replaces `path` by `text` so that a crash leaves the old file or the new one, never a part.
bool ReplaceSynced(const std::string& path, const std::string& text, std::string& error) {
    const std::string folder = ExtractFileDir(path);
    if (!ForcePrivateDirectories(folder)) {
        error = "The folder " + folder + " could not be made";
        return false;
    }
    const std::string temp = path + ".tmp";
    if (!WriteSynced(temp, text, error))
        return false;
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        error = path + ": " + ec.message();
        return false;
    }
    return SyncToDisk(folder, error);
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
    return ReplaceSynced(SendMarkFile(mark.DatabasePath, mark.FormID), mark.Text(), error);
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
    std::error_code ec;
    fs::remove(SendMarkFile(databasePath, formID), ec);
    fs::remove_all(SendMarkReceiptFolder(databasePath, formID), ec);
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
    const std::string folder = SendMarkReceiptFolder(databasePath, formID);
    // The digest first: a crash between the two leaves no receipt, never one of unknown package.
    return (packageDigest.empty() ||
            ReplaceSynced(JoinPath(folder, InHandDigestName), packageDigest, error)) &&
           ReplaceSynced(JoinPath(folder, "receipt.rpt"), text, error);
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
