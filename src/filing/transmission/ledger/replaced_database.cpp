#include "filing/transmission/ledger/replaced_database.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace eqir {

namespace {

namespace fs = std::filesystem;

/// One application's entries in one key folder.
struct TKeyEntries {
    std::string KeyFolder;
    std::int32_t FormID = 0;
    /// The mark, when its file reads whole.
    std::optional<TSendMark> Mark;
    /// A receipt lies beside the mark's file.
    bool ReceiptInHand = false;
    /// The kept receipt (its digest empty when none is kept whole).
    TKeptReceiptNote Kept;
    /// The database name the entries were written for.
    std::string DatabasePath;

    std::string MarkFile() const { return JoinPath(KeyFolder, SendMarkFileName(FormID)); }
    std::string KeptFolder() const { return JoinPath(KeyFolder, std::to_string(FormID)); }
};

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

/// The application numbers that name a mark file or a kept receipt's folder in `keyFolder`.
std::set<std::int32_t> FormsUnder(const std::string& keyFolder) {
    std::set<std::int32_t> forms;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(keyFolder, ec)) {
        std::error_code inner;
        const std::string name = entry.path().filename().string();
        std::int32_t formID = 0;
        if (entry.is_directory(inner) && ParseStrictInt(name, formID))
            forms.insert(formID);
        else if (IsSendMarkFile(name) && entry.is_regular_file(inner) &&
                 ParseStrictInt(entry.path().stem().string(), formID))
            forms.insert(formID);
    }
    return forms;
}

/// The entries of `keyFolder`, of `formID` only when it is not negative.
std::vector<TKeyEntries> EntriesUnder(const std::string& keyFolder, std::int32_t formID) {
    std::vector<TKeyEntries> found;
    std::string anyName;
    for (const std::int32_t form : FormsUnder(keyFolder)) {
        TKeyEntries entries;
        entries.KeyFolder = keyFolder;
        entries.FormID = form;
        entries.Mark = ReadSendMarkFile(entries.MarkFile());
        if (anyName.empty() && entries.Mark)
            anyName = entries.Mark->DatabasePath;
        if (formID >= 0 && form != formID)
            continue;
        entries.ReceiptInHand = entries.Mark && ReceiptBesideMarkFile(entries.MarkFile());
        entries.Kept = ReadKeptReceiptNote(entries.KeptFolder());
        entries.DatabasePath =
            entries.Mark ? entries.Mark->DatabasePath : entries.Kept.DatabasePath;
        found.push_back(std::move(entries));
    }
    // A receipt kept before kept receipts named their database is of the database its key's
    // marks name.
    for (TKeyEntries& entries : found)
        if (entries.DatabasePath.empty())
            entries.DatabasePath = anyName;
    return found;
}

/// The entries of `formID` (all when negative) under a key folder that is not the current one of
/// the served database they name, with that current folder.
struct TEarlierEntries {
    TKeyEntries Entries;
    std::string Served;
    std::string Current;
};

std::vector<TEarlierEntries> EarlierEntries(std::int32_t formID) {
    std::vector<TEarlierEntries> earlier;
    std::vector<std::string> keys;
    std::error_code ec;
    for (const auto& key : fs::directory_iterator(SentReceiptsFolder(), ec)) {
        std::error_code inner;
        if (key.is_directory(inner) && !key.is_symlink(inner))
            keys.push_back(key.path().string());
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        for (TKeyEntries& entries : EntriesUnder(key, formID)) {
            const std::string served = ServedDatabaseName(entries.DatabasePath);
            if (served.empty())
                continue;
            const std::string current = CurrentDatabaseFolder(served);
            if (current.empty() || fs::path(current).lexically_normal() ==
                                       fs::path(key).lexically_normal())
                continue;
            earlier.push_back({std::move(entries), served, current});
        }
    }
    return earlier;
}

/// What the database served now holds of an application: whether it exists, and the digests of
/// the packages (".zg1") stored with it.
struct TStoredApplication {
    bool Found = false;
    std::set<std::string> PackageDigests;
};

TStoredApplication ReadStoredApplication(TLocalDataSet& db, std::int32_t formID) {
    TStoredApplication stored;
    std::vector<int> packages;
    InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
        stored.Found = !ExecuteOnce(tra, "SELECT FORMID FROM FORMS WHERE FORMID = :FORMID",
                                    {Variant(formID)})
                            .empty();
        TFbStatement select(tra,
                            "SELECT FILEID, FILENAME FROM DIRECTORY WHERE FORMID = :FORMID");
        select.Open(tra, {Variant(formID)});
        for (std::vector<Variant> row; select.Fetch(row);) {
            const std::string name = Trim(row[1].AsString());
            if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".zg1"))
                packages.push_back(row[0].AsInteger());
        }
        select.CloseCursor();
    });
    for (const int fileID : packages)
        stored.PackageDigests.insert(StoredFileDigest(db, formID, fileID));
    return stored;
}

std::string NameOf(const TEarlierEntries& earlier) {
    return "application " + std::to_string(earlier.Entries.FormID) + " of the database " +
           earlier.Served;
}

/// Moves the mark and the receipt in hand beside it under the key `to`: the receipt first, so
/// that a crash between the two leaves the mark with its receipt's place known (the next round
/// moves the mark after it). Empty when moved; why not otherwise.
std::string MoveMark(const TKeyEntries& entries, const std::string& to) {
    const std::string markFrom = entries.MarkFile();
    const std::string markTo = JoinPath(to, SendMarkFileName(entries.FormID));
    const std::string inHandFrom = ReceiptFolderBesideMarkFile(markFrom);
    const std::string inHandTo = ReceiptFolderBesideMarkFile(markTo);
    if (Exists(markTo))
        return "a mark of it lies in " + to + " already";
    const bool receipt = Exists(inHandFrom);
    if (receipt && Exists(inHandTo))
        return "a receipt in hand of it lies in " + to + " already";
    std::string error;
    if (!MakeFoldersDurably("replaced-database.folder", to, error) ||
        (receipt && !RenameDurably("replaced-database.receipt", inHandFrom, inHandTo, error)) ||
        !RenameDurably("replaced-database.mark", markFrom, markTo, error))
        return error;
    return {};
}

/// Moves the kept receipt under the key `to`. Empty when moved; why not otherwise.
std::string MoveKept(const TKeyEntries& entries, const std::string& to) {
    const std::string keptTo = JoinPath(to, std::to_string(entries.FormID));
    if (Exists(keptTo))
        return "a receipt of it is kept in " + to + " already";
    std::string error;
    if (!MakeFoldersDurably("replaced-database.folder", to, error) ||
        !RenameDurably("replaced-database.kept", entries.KeptFolder(), keptTo, error))
        return error;
    return {};
}

/// What the adoption of one entry (the mark with its receipt, or the kept receipt, given for
/// the package `digest`) came to, for the log.
std::string Adopted(const TEarlierEntries& earlier, const char* what, const std::string& from,
                    const std::string& digest, const TStoredApplication& stored,
                    const std::string& notMoved) {
    const std::string entry = std::string(what) + " " + from + " of " + NameOf(earlier) +
                              ", written before that database was replaced,";
    if (!stored.Found)
        return entry + " stays where it lies: the database served now has no such application";
    if (digest.empty() || stored.PackageDigests.count(digest) == 0)
        return entry + " stays where it lies: the application of the database served now does "
                       "not hold the package it was given for";
    if (!notMoved.empty())
        return entry + " stays where it lies: " + notMoved;
    return entry + " goes under that database's key " + earlier.Current +
           ": its application holds the package it was given for";
}

std::vector<std::string> Adopt(const TEarlierEntries& earlier, TLocalDataSet& db) {
    const TKeyEntries& entries = earlier.Entries;
    const TStoredApplication stored = ReadStoredApplication(db, entries.FormID);
    const auto holds = [&](const std::string& digest) {
        return stored.Found && !digest.empty() && stored.PackageDigests.count(digest) != 0;
    };
    std::vector<std::string> lines;
    if (entries.Mark) {
        const std::string digest = entries.Mark->PackageDigest;
        const std::string notMoved = holds(digest) ? MoveMark(entries, earlier.Current) : "";
        lines.push_back(Adopted(earlier, "the mark", entries.MarkFile(), digest, stored, notMoved));
    }
    if (!entries.Kept.PackageDigest.empty()) {
        const std::string digest = entries.Kept.PackageDigest;
        const std::string notMoved = holds(digest) ? MoveKept(entries, earlier.Current) : "";
        lines.push_back(
            Adopted(earlier, "the kept receipt", entries.KeptFolder(), digest, stored, notMoved));
    }
    return lines;
}

} // namespace

std::vector<std::string> AdoptReplacedDatabaseEntries(std::int32_t formID) {
    const TDurableStage stage("replaced-database");
    std::vector<std::string> lines;
    std::map<std::string, std::unique_ptr<TLocalDataSet>> connections;
    for (const TEarlierEntries& earlier : EarlierEntries(formID)) {
        try {
            auto& db = connections[earlier.Served];
            if (!db)
                db = ConnectLedgerDatabase(earlier.Served);
            for (std::string& line : Adopt(earlier, *db))
                lines.push_back(std::move(line));
        } catch (const std::exception& e) {
            lines.push_back("what is kept of " + NameOf(earlier) + " in " +
                            earlier.Entries.KeyFolder +
                            ", written before that database was replaced, stays where it lies: " +
                            e.what());
        }
    }
    return lines;
}

std::string ReplacedDatabaseRefusal(const std::string& databasePath, std::int32_t formID) {
    const std::string served = ServedDatabaseName(databasePath);
    if (served.empty())
        return {};
    for (const std::string& line : AdoptReplacedDatabaseEntries(formID))
        DefaultLogger().Log(1, "Replaced database: " + line);
    for (const TEarlierEntries& earlier : EarlierEntries(formID)) {
        if (earlier.Served != served)
            continue;
        const TKeyEntries& entries = earlier.Entries;
        std::string where, started = "at a time not known";
        if (entries.ReceiptInHand) {
            where = ReceiptFolderBesideMarkFile(entries.MarkFile());
            if (!entries.Mark->Started.empty())
                started = entries.Mark->Started;
        } else if (!entries.Kept.PackageDigest.empty()) {
            where = entries.KeptFolder();
        } else {
            continue;
        }
        DefaultLogger().Log(1, "Application " + std::to_string(formID) + " of " + served +
                                   " not sent: the office's receipt in " + where +
                                   ", written before that database was replaced, is not stored");
        return "This application was not sent. The office's receipt of a transmission of "
               "application " +
               std::to_string(formID) + ", started " + started + ", lies in " + where +
               " on this server's disk and is not stored: the database " + served +
               " was replaced since (restored from a backup or moved), and the receipt could not "
               "be matched to its application " +
               std::to_string(formID) +
               " as it is now, which must hold the package that was sent then. A send now could "
               "file the application twice. Please ask the administrator to settle this filing "
               "with the office; this server stores the receipt as soon as the database holds the "
               "application that was sent then.";
    }
    return {};
}

} // namespace eqir
