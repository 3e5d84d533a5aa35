/*
 * Keeps a checked receipt that the database could not store, in a folder below the data folder
 * named by a hex SHA-1 of the database path and then the FormID, together with a file holding the
 * SHA-256 of the sent package. KeepReceipt replaces the folder, copies and syncs each file, and
 * only then writes, rereads and syncs the digest and the folders above it. FindKeptReceipt
 * compares that digest with the package about to be sent, KeptReceiptFiles lists the files back,
 * and DropKeptReceipt removes the folder. A folder whose digest is missing or differs is never
 * reported as Matching.
 */
#include "app/services/kept_receipts.h"

#include "app/services/receipt_reader.h"
#include "foundation/config.h"
#include "foundation/disk_sync.h"
#include "foundation/files.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// Holds the digest of the package the kept receipt was given for.
constexpr const char* PackageDigestName = "package.sha256";

std::string SentReceiptsDir() { return GetDataDir() + "sent-receipts/"; }

// Each digest byte becomes two lowercase hex digits, high nibble first: a byte 0x3A gives "3a", so
// the key has twice as many characters as the digest has bytes.
std::string DatabaseKey(const std::string& databasePath) {
    static const char* const digits = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : SHA1OfString(databasePath)) {
        key += digits[byte >> 4];
        key += digits[byte & 0x0F];
    }
    return key;
}

// Errors are swallowed, so a path that cannot be examined counts as no folder.
bool IsFolder(const std::string& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// A file that cannot be opened yields an empty string, which the callers treat as no digest.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The first file of the folder (by name) whose extension is `ext`, in any case.
std::optional<std::string> FirstWithExtension(const std::string& folder, std::string_view ext) {
    // The smallest full path wins, which means the first name in byte order. A folder that cannot
    // be read leaves the loop empty and gives none.
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec) && SameText(entry.path().extension().string(), ext))
            found.push_back(entry.path().string());
    if (found.empty())
        return std::nullopt;
    return *std::min_element(found.begin(), found.end());
}

} // namespace

// For FormID 42 this gives "<data>/sent-receipts/<key>/42", with no trailing slash.
std::string KeptReceiptFolder(const std::string& databasePath, std::int32_t formID) {
    return SentReceiptsDir() + DatabaseKey(databasePath) + "/" + std::to_string(formID);
}

bool KeepReceipt(const TReceiptFiles& files, const std::string& databasePath, std::int32_t formID,
                 const std::string& packageFile, std::string& error) {
    error.clear();
    // An empty or unreadable package gives an empty digest, and the call fails before an earlier
    // kept receipt is touched.
    const std::string digest = packageFile.empty() ? std::string() : SHA256FileHex(packageFile);
    if (digest.empty()) {
        error = "The sent package " + packageFile + " could not be read";
        return false;
    }
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    std::error_code ignored;
    // The old folder goes first so that its files cannot mix with the new receipt's. A crash
    // before the digest is written leaves a folder without one, which FindKeptReceipt reports as
    // NotMatching.
    fs::remove_all(kept, ignored);
    if (!ForcePrivateDirectories(kept)) {
        error = "The folder " + kept + " could not be made";
        return false;
    }
    // Absent entries are skipped. Each copy keeps its source's file name, which KeptReceiptFiles
    // later finds by extension or name.
    for (const auto& file : {files.Rpt, files.Document, files.Pdf, files.Debug}) {
        if (!file)
            continue;
        const std::string copy = JoinPath(kept, ExtractFileName(*file));
        if (!CopyFileOver(*file, copy)) {
            error = "The file " + *file + " could not be kept";
            return false;
        }
        // On the disk before the digest that makes them a whole receipt.
        if (!SyncToDisk(copy, error))
            return false;
    }
    // Written last: a folder without it is never taken for a whole receipt.
    const std::string digestFile = JoinPath(kept, PackageDigestName);
    // The stream's state is not consulted. Reading the file back and comparing it after trimming
    // proves that the digest landed.
    std::ofstream(digestFile, std::ios::binary | std::ios::trunc) << digest;
    if (Trim(ReadText(digestFile)) != digest) {
        error = "The digest of the kept receipt could not be written";
        return false;
    }
    // The receipt is the only proof of a filing the database did not take: it must outlive a
    // crash, the folder made for it included.
    const std::string parent = ExtractFileDir(kept);
    // The digest file, the FormID folder, the database-key folder and "sent-receipts" itself are
    // synced in turn, so that each new directory entry survives a crash.
    for (const std::string& path : {digestFile, kept, parent, ExtractFileDir(parent)})
        if (!SyncToDisk(path, error))
            return false;
    return true;
}

// Checks the named folder first and falls back to the older unnamed one, which can only give
// NotMatching.
TKeptReceipt FindKeptReceipt(const std::string& databasePath, std::int32_t formID,
                             const std::string& packageFile, std::string& report) {
    report.clear();
    const std::string name = "application " + std::to_string(formID);
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    if (!IsFolder(kept)) {
        // Kept before receipts named their database: it may belong to either database.
        const std::string unnamed = SentReceiptsDir() + std::to_string(formID);
        if (!IsFolder(unnamed))
            return TKeptReceipt::None;
        report = "The receipt kept in " + unnamed + " names no database; it is not used for " + name;
        return TKeptReceipt::NotMatching;
    }
    const std::string keptDigest = Trim(ReadText(JoinPath(kept, PackageDigestName)));
    const std::string digest = packageFile.empty() ? std::string() : SHA256FileHex(packageFile);
    // A half-written folder (no digest) or an unreadable package counts as another package, so
    // neither can be mistaken for a match.
    if (keptDigest.empty() || digest.empty() || keptDigest != digest) {
        report = "The receipt kept in " + kept + " was given for another package; it is not used for " + name;
        return TKeptReceipt::NotMatching;
    }
    return TKeptReceipt::Matching;
}

// Empty when the folder or its digest file is absent.
std::string KeptReceiptDigest(const std::string& databasePath, std::int32_t formID) {
    return Trim(ReadText(JoinPath(KeptReceiptFolder(databasePath, formID), PackageDigestName)));
}

// Each kind is looked up on its own and is none when absent. The digest file matches none of the
// lookups, so it is left out.
TReceiptFiles KeptReceiptFiles(const std::string& databasePath, std::int32_t formID) {
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    TReceiptFiles files;
    files.Rpt = FirstWithExtension(kept, ".rpt");
    files.Document = FindReceiptDocument(kept);
    files.Pdf = FindFileAnyCase(kept, "receipt.pdf");
    files.Debug = FirstWithExtension(kept, ".tmp");
    return files;
}

// Removing a folder that is absent is no error, and failures are ignored.
void DropKeptReceipt(const std::string& databasePath, std::int32_t formID) {
    std::error_code ignored;
    fs::remove_all(KeptReceiptFolder(databasePath, formID), ignored);
}

} // namespace eqir
