#include "filing/transmission/ledger/kept_receipts.h"

#include "app/services/receipt_reader.h"
#include "app/settings/shared_settings.h"
#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// Holds the digest of the package the kept receipt was given for.
constexpr const char* PackageDigestName = "package.sha256";
/// Holds the name of the database it was kept for: a key folder of an earlier identity of that
/// name is known by it once the database was replaced (restored or moved).
constexpr const char* DatabaseNoteName = "database.name";

std::string SentReceiptsDir() { return GetDataDir() + "sent-receipts/"; }

std::string HexDigest(const std::string& text) {
    static const char* const digits = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : SHA1OfString(text)) {
        key += digits[byte >> 4];
        key += digits[byte & 0x0F];
    }
    return key;
}

/// Identities asked of the database, by the name they were asked by.
struct TIdentities {
    std::mutex Mutex;
    std::map<std::string, std::string> ByName;
};
TIdentities& Identities() {
    static TIdentities identities;
    return identities;
}

/// Moves what was kept under `from` (the key of a name) to `to` (its identity's), entry by
/// entry, each rename synced in both folders; an entry the identity's folder holds already stays
/// where it is. A crash between two entries (a mark moved, its receipt not yet) leaves the rest
/// for the next call, which every start makes before it decides a mark.
void MoveKeptEntries(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (from == to || !fs::is_directory(from, ec))
        return;
    std::string error;
    if (!MakeFoldersDurably("kept-key.folders", to, error)) {
        DefaultLogger().Log(1, "What was kept in " + from + " stays there: " + error);
        return;
    }
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(from, ec))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const fs::path target = fs::path(to) / entry.filename();
        std::error_code probe;
        if (!fs::exists(target, probe) &&
            !RenameDurably("kept-key.move", entry.string(), target.string(), error))
            DefaultLogger().Log(1, "The kept entry " + entry.string() + " stays there: " + error);
    }
    fs::remove(from, ec); // only when empty
}

} // namespace

namespace {

/// A database's name taken apart as Firebird reads it: the server's host (empty when embedded,
/// "loopback" for any name of this machine's loopback) and port, and the file.
struct TDatabaseName {
    std::string Host, Port, File;
    bool operator==(const TDatabaseName&) const = default;
};

TDatabaseName SplitDatabaseName(const std::string& name) {
    TDatabaseName split;
    std::string hostPort;
    if (const std::size_t scheme = name.find("://"); scheme != std::string::npos) {
        const std::size_t slash = name.find('/', scheme + 3);
        hostPort = name.substr(scheme + 3, slash - scheme - 3);
        split.File = slash == std::string::npos ? std::string() : name.substr(slash + 1);
        if (const std::size_t colon = hostPort.rfind(':');
            colon != std::string::npos && hostPort.find(']', colon) == std::string::npos)
            hostPort[colon] = '/';
    } else {
        const std::size_t colon = name.find(':');
        // A plain path, or a drive letter's.
        if (colon == std::string::npos || colon == 1 || name.front() == '/') {
            split.File = name;
            return split;
        }
        hostPort = name.substr(0, colon);
        split.File = name.substr(colon + 1);
    }
    const std::size_t slash = hostPort.find('/');
    split.Host = LowerCase(hostPort.substr(0, slash));
    split.Port = slash == std::string::npos ? "3050" : hostPort.substr(slash + 1);
    if (split.Host == "localhost" || split.Host.rfind("127.", 0) == 0 || split.Host == "::1" ||
        split.Host == "[::1]")
        split.Host = "loopback";
    return split;
}

/// The names of this server's databases: as written in the configuration and as the data layer
/// resolves them.
std::vector<std::string> ServedNames() {
    const std::string conf = GetConfFileName();
    const std::pair<const char*, const char*> databases[] = {
        {KeyDataBaseProduction, ProductionDatabaseFile}, {KeyDataBaseDemo, DemoDatabaseFile}};
    std::vector<std::string> names;
    for (const auto& [key, file] : databases) {
        const std::string written = IniReadString(conf, SectionLocation, key);
        if (!written.empty())
            names.push_back(written);
        names.push_back(ResolveDataPath(written, file));
    }
    return names;
}

} // namespace

std::string ServedDatabaseName(const std::string& databasePath) {
    if (databasePath.empty())
        return {};
    const std::vector<std::string> names = ServedNames();
    for (const std::string& name : names)
        if (databasePath == name)
            return name;
    // Only this machine's names are compared as names: another host's name is its own.
    const TDatabaseName split = SplitDatabaseName(databasePath);
    if (split.Host != "loopback")
        return {};
    for (const std::string& name : names)
        if (SplitDatabaseName(name) == split)
            return name;
    return {};
}

std::string SentReceiptsFolder() {
    return GetDataDir() + "sent-receipts";
}

std::string CurrentDatabaseFolder(const std::string& databasePath) {
    const std::string served = ServedDatabaseName(databasePath);
    if (served.empty() || DatabaseIdentity(served).empty())
        return {};
    return KeptDatabaseFolder(served);
}

std::string KeptDatabaseFolder(const std::string& databasePath) {
    const std::string byName = SentReceiptsDir() + HexDigest(databasePath);
    // Only this server's own databases are asked what they are.
    const std::string served = ServedDatabaseName(databasePath);
    const std::string identity = served.empty() ? std::string() : DatabaseIdentity(served);
    if (identity.empty())
        return byName;
    // The identity, not the spelling of the name: "localhost/…" and "127.0.0.1/…" of one file
    // share their marks, and a new file under an old name does not take the old one's.
    const std::string byIdentity = DatabaseFolderOfIdentity(identity);
    MoveKeptEntries(byName, byIdentity);
    MoveKeptEntries(SentReceiptsDir() + HexDigest(served), byIdentity);
    return byIdentity;
}

namespace {

bool IsFolder(const std::string& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::string DatabaseIdentity(const std::string& databasePath) {
    if (databasePath.empty())
        return {};
    {
        std::lock_guard lock(Identities().Mutex);
        const auto known = Identities().ByName.find(databasePath);
        if (known != Identities().ByName.end())
            return known->second;
    }
    const std::string identity = DatabaseIdentityNow(databasePath);
    if (!identity.empty()) {
        std::lock_guard lock(Identities().Mutex);
        Identities().ByName.emplace(databasePath, identity);
    }
    return identity;
}

std::string DatabaseIdentityNow(const std::string& databasePath) {
    if (databasePath.empty())
        return {};
    // Firebird 3 gives a database no id of its own: the file its server resolved the name to,
    // with the moment that file was made, tells one database from another under any name.
    std::string identity;
    try {
        TLocalDataSet db(ReadDatabaseSettings().Login);
        db.DatabasePath = databasePath;
        if (!db.Connect())
            return {};
        auto q = db.NewQuery();
        q->SetSQL("SELECT MON$DATABASE_NAME, CAST(MON$CREATION_DATE AS VARCHAR(32)) FROM "
                  "MON$DATABASE");
        q->Open();
        if (!q->Eof())
            identity = Trim(q->Fields(0).AsString()) + "|" + Trim(q->Fields(1).AsString());
        q->Close();
        if (db.InTransaction())
            db.Rollback();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The database " + databasePath +
                                   " could not tell what it is: " + e.what());
        return {};
    }
    return identity;
}

std::string DatabaseFolderOfIdentity(const std::string& identity) {
    return SentReceiptsDir() + HexDigest("identity:" + identity);
}

std::string KeptReceiptFolder(const std::string& databasePath, std::int32_t formID) {
    return KeptDatabaseFolder(databasePath) + "/" + std::to_string(formID);
}

bool KeepReceipt(const TReceiptFiles& files, const std::string& databasePath, std::int32_t formID,
                 const std::string& packageFile, std::string& error) {
    error.clear();
    const std::string digest = packageFile.empty() ? std::string() : SHA256FileHex(packageFile);
    if (digest.empty()) {
        error = packageFile.empty() ? "No sent package was found to keep the receipt for"
                                    : "The sent package " + packageFile + " could not be read";
        return false;
    }
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    // A receipt kept whole (its digest written) is the only proof of its filing; a folder
    // without its digest is a keep cut off, which never counted.
    if (!Trim(ReadText(JoinPath(kept, PackageDigestName))).empty()) {
        error = "A receipt of an earlier transmission is kept in " + kept + "; it is not replaced";
        return false;
    }
    // Written whole into a folder of its own and put in place by one rename: a crash leaves the
    // receipt kept whole or not at all.
    const std::string temp = kept + ".new";
    if (!RemoveDurably("kept-receipt.stale", kept, error) ||
        !RemoveDurably("kept-receipt.leftover", temp, error))
        return false;
    if (!MakeFoldersDurably("kept-receipt.folders", temp, error))
        return false;
    for (const auto& file : {files.Rpt, files.Document, files.Pdf, files.Debug}) {
        if (file && !CopyFileDurably("kept-receipt.file", *file,
                                     JoinPath(temp, ExtractFileName(*file)), error)) {
            error = "The file " + *file + " could not be kept: " + error;
            return false;
        }
    }
    // The receipt is the only proof of a filing the database did not take: it must outlive a
    // crash, the folders made for it included.
    return WriteNewFileDurably("kept-receipt.database", JoinPath(temp, DatabaseNoteName),
                               databasePath, error) &&
           WriteNewFileDurably("kept-receipt.digest", JoinPath(temp, PackageDigestName), digest,
                               error) &&
           SyncDurably("kept-receipt.folder", temp, error) &&
           RenameDurably("kept-receipt.in-place", temp, kept, error);
}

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
    if (keptDigest.empty() || digest.empty() || keptDigest != digest) {
        report = "The receipt kept in " + kept + " was given for another package; it is not used for " + name;
        return TKeptReceipt::NotMatching;
    }
    return TKeptReceipt::Matching;
}

std::string KeptReceiptDigest(const std::string& databasePath, std::int32_t formID) {
    return Trim(ReadText(JoinPath(KeptReceiptFolder(databasePath, formID), PackageDigestName)));
}

TKeptReceiptNote ReadKeptReceiptNote(const std::string& keptFolder) {
    return {Trim(ReadText(JoinPath(keptFolder, PackageDigestName))),
            Trim(ReadText(JoinPath(keptFolder, DatabaseNoteName)))};
}

TReceiptFiles KeptReceiptFiles(const std::string& databasePath, std::int32_t formID) {
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    TReceiptFiles files;
    files.Rpt = FirstFileWithExtension(kept, ".rpt");
    files.Document = FindReceiptDocument(kept);
    files.Pdf = FindFileAnyCase(kept, "receipt.pdf");
    files.Debug = FirstFileWithExtension(kept, ".tmp");
    return files;
}

void DropKeptReceipt(const std::string& databasePath, std::int32_t formID) {
    const std::string kept = KeptReceiptFolder(databasePath, formID);
    // Its copy is filed first: a restore of the database from a backup older than its store
    // would leave nothing else of it.
    if (const std::optional<std::string> rpt = FirstFileWithExtension(kept, ".rpt")) {
        TSendMark filed;
        filed.DatabasePath = databasePath;
        filed.FormID = formID;
        filed.PackageDigest = Trim(ReadText(JoinPath(kept, PackageDigestName)));
        std::string error;
        if (!FileReceiptCopy(filed, *rpt, error)) {
            DefaultLogger().Log(1, "The receipt kept in " + kept +
                                       " stays: its copy could not be filed: " + error);
            return;
        }
    }
    std::string ignored;
    RemoveDurably("kept-receipt.drop", kept, ignored);
}

} // namespace eqir
