#include "filing/transmission/ledger/replaced_database.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
    /// A filed copy of a receipt let go of once stored (KeyFolder is the copy's own folder).
    bool Filed = false;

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

/// A served database replaced while this process runs: its name, and the key folder of what it
/// is now (the process goes on with the key it asked for first until it starts again).
struct TReplacedNow {
    std::string Served;
    std::string Current;
};

/// The key folder of the served database `served` now: as this process knows it, or as it is
/// now when it was replaced while this process runs.
std::string CurrentFolderOf(const std::string& served, const TReplacedNow* now) {
    return now && now->Served == served ? now->Current : CurrentDatabaseFolder(served);
}

/// The filed copies in `keyFolder` (of `formID` only when it is not negative), when that folder
/// is not the current one of the served database they name.
void AddEarlierFiledCopies(const std::string& keyFolder, std::int32_t formID,
                           std::vector<TEarlierEntries>& earlier, const TReplacedNow* now) {
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& copy : fs::directory_iterator(FiledReceiptsFolder(keyFolder), ec)) {
        std::error_code inner;
        const std::int32_t form = FiledCopyFormID(copy.path().filename().string());
        if (form >= 0 && (formID < 0 || form == formID) && copy.is_directory(inner) &&
            !copy.is_symlink(inner))
            copies.push_back(copy.path().string());
    }
    std::sort(copies.begin(), copies.end());
    // One key folder is one database's: the first copy that names it decides for all, so the
    // copies of the database served now are never read one by one.
    std::string served, current;
    for (const std::string& copy : copies) {
        std::vector<TKeyEntries> entries = EntriesUnder(copy, -1);
        if (entries.empty()) {
            // Emptied by a move of its mark and receipt under the database served now: an empty
            // folder holds nothing a crash could lose, and only goes when empty.
            fs::remove(copy, ec);
            continue;
        }
        if (served.empty()) {
            served = ServedDatabaseName(entries.front().DatabasePath);
            if (served.empty())
                return;
            current = CurrentFolderOf(served, now);
            if (current.empty() ||
                fs::path(current).lexically_normal() == fs::path(keyFolder).lexically_normal())
                return;
        }
        for (TKeyEntries& each : entries) {
            each.Filed = true;
            earlier.push_back({std::move(each), served, current});
        }
    }
}

std::vector<TEarlierEntries> EarlierEntries(std::int32_t formID,
                                            const TReplacedNow* now = nullptr) {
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
            const std::string current = CurrentFolderOf(served, now);
            if (current.empty() || fs::path(current).lexically_normal() ==
                                       fs::path(key).lexically_normal())
                continue;
            earlier.push_back({std::move(entries), served, current});
        }
        AddEarlierFiledCopies(key, formID, earlier, now);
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

/// Tells every server of the database what this server holds of an application whose database
/// was replaced by a backup that does not hold the package it was sent with. The backup's record
/// is older than that transmission: a receipt (in hand or kept) makes a record that says nothing
/// of another receipt (none, failed, told, filed) "receipt stranded", naming where it lies, so
/// that no server files the application again until an administrator clears it; a filing
/// recorded after that transmission (another server's Send since the restore) stays, and its
/// next person is told of both filings. A mark alone makes a missing record "transmitting" with
/// no sender alive, so that the next send on any server tells its user once that the office may
/// have it. A record that holds or names another receipt (transmitting, received, kept, lost,
/// stranded) is left as it is. The line for the log; empty when nothing was written.
std::string NoteUnmatched(const TEarlierEntries& earlier, TLocalDataSet& db) {
    const TKeyEntries& entries = earlier.Entries;
    std::string place;
    if (entries.ReceiptInHand)
        place = ReceiptFolderBesideMarkFile(entries.MarkFile());
    else if (!entries.Kept.PackageDigest.empty())
        place = entries.KeptFolder();
    else if (!entries.Mark)
        return {};
    const std::string started = entries.Mark ? entries.Mark->Started : std::string();
    const std::optional<TDateTime> startedAt = TryStrToDateTime(started);
    const Variant startedValue = startedAt ? Variant::FromDateTime(*startedAt) : Variant::Null();
    const std::string digest =
        entries.Mark ? entries.Mark->PackageDigest : entries.Kept.PackageDigest;
    const std::string sender = SenderPlace(ThisSender());
    const std::string strandedIn =
        place.empty() ? std::string() : place + " on the server at " + sender;
    // Read first: the record says so already at every later start and send.
    std::vector<Variant> row;
    {
        TFbTransaction read(db.Attachment(), TFbTransactionKind::ReadOnly);
        read.Start();
        row = ExecuteOnce(read, "SELECT STATE, STARTED FROM SENDRECORD WHERE FORMID = :FORMID",
                          {Variant(entries.FormID)});
        read.Commit();
    }
    const std::string state = row.empty() ? std::string() : Trim(row[0].AsString());
    const bool saysNoReceipt = state == SendRecordFailed || state == SendRecordTold ||
                               state == SendRecordToldPMS || state == SendRecordFiled;
    // Begun after this server's transmission: on the database as it is now.
    const bool later =
        !row.empty() && startedAt && !row[1].IsEmptyOrNull() && row[1].AsDateTime() > *startedAt;
    const bool filedSince = state == SendRecordFiled && later;
    if (!row.empty() && (place.empty() || !saysNoReceipt))
        return {};
    const std::string further =
        filedSince ? "The office holds two filings of this application: besides the one filed "
                     "with it (started " +
                         FormatDateTime("yyyy-mm-dd hh:nn:ss", row[1].AsDateTime()) +
                         "), it accepted the transmission started " + started +
                         " by the server at " + sender + ", whose receipt lies in " + place +
                         " on that server and is not stored: the database was replaced since by "
                         "a backup whose application does not hold the package sent then."
                   : std::string();
    bool written = false;
    const TDurableStage stage("replaced-notice");
    InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
        const std::vector<Variant> values{Variant(entries.FormID), Variant(digest),
                                          Variant(ThisSender()), startedValue,
                                          Variant(strandedIn.substr(0, 1000))};
        int rows = 0;
        if (place.empty()) {
            // Cut off before a receipt: another server's next send tells its user first.
            ExecuteOnce(tra,
                        "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, STARTED, STATE) "
                        "VALUES (:FORMID, :DIGEST, :SENDER, :STARTED, 'transmitting')",
                        {values.begin(), values.begin() + 4}, &rows);
        } else if (row.empty()) {
            ExecuteOnce(tra,
                        "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, STARTED, LOSTIN, "
                        "LOSTAT, STATE) VALUES (:FORMID, :DIGEST, :SENDER, :STARTED, :LOSTIN, "
                        "CURRENT_TIMESTAMP, 'receipt stranded')",
                        values, &rows);
        } else if (filedSince) {
            ExecuteOnce(tra,
                        "UPDATE SENDRECORD SET FURTHER = :TEXT, FURTHERTOLD = NULL WHERE FORMID = "
                        ":FORMID AND STATE = 'filed' AND FURTHER IS NULL",
                        {Variant(further.substr(0, 4000)), values[0]}, &rows);
        } else {
            ExecuteOnce(tra,
                        "UPDATE SENDRECORD SET PKGDIGEST = :DIGEST, SENDER = :SENDER, STARTED = "
                        ":STARTED, LOSTIN = :LOSTIN, LOSTAT = CURRENT_TIMESTAMP, SENDERCONN = "
                        "NULL, SENDERLEASE = NULL, RUNTOKEN = NULL, STATE = 'receipt stranded' "
                        "WHERE FORMID = :FORMID AND STATE = :OLDSTATE",
                        {values[1], values[2], values[3], values[4], values[0], Variant(state)},
                        &rows);
        }
        written = rows == 1;
    });
    if (!written)
        return {};
    if (place.empty())
        return "the mark " + entries.MarkFile() + " of " + NameOf(earlier) +
               " stands in that database's send record now: its next send tells the user first "
               "that the office may have it";
    if (filedSince)
        return "the receipt in " + place + " of " + NameOf(earlier) +
               " is of a filing beside the one that database's send record holds: its next "
               "person is told of both";
    return "the receipt in " + place + " of " + NameOf(earlier) +
           " stands in that database's send record now: no server sends the application again "
           "until an administrator clears the record";
}

/// Moves a filed copy that stands for nothing in the database served now (`because`) under
/// that database's key with the rest of its filed copies, where no later start reads it again.
/// The line for the log.
std::string MoveFiledCopy(const TEarlierEntries& earlier, const std::string& because) {
    const TKeyEntries& entries = earlier.Entries;
    const std::string to = JoinPath(FiledReceiptsFolder(earlier.Current),
                                    fs::path(entries.KeyFolder).filename().string());
    const std::string copy = "the filed copy " + entries.KeyFolder + " of " + NameOf(earlier);
    std::error_code ec;
    if (Exists(to)) {
        // This very receipt is filed under the database served now already: this copy is a
        // duplicate. Its mark goes first, so that what a removal cut off leaves is a receipt
        // without a mark, which is never read as a transmission.
        fs::remove(entries.MarkFile(), ec);
        fs::remove_all(entries.KeyFolder, ec);
        return copy + " goes, filed in " + to + " already: " + because;
    }
    std::string error;
    if (!MakeFoldersDurably("replaced-database.folder", FiledReceiptsFolder(earlier.Current),
                            error) ||
        !RenameDurably("replaced-database.filed", entries.KeyFolder, to, error))
        return copy + " stays where it lies: " + error;
    return copy + " goes to " + to + ": " + because;
}

/// With `noticeOnly` (the database replaced while this process runs, which goes on with its
/// earlier key): nothing moves; what the database served now lacks is written into its send
/// record for every server, whatever package its application holds, until this server's next
/// start matches it.
std::vector<std::string> Adopt(const TEarlierEntries& earlier, TLocalDataSet& db,
                               bool noticeOnly = false) {
    const TKeyEntries& entries = earlier.Entries;
    // A filed copy stands for a receipt only while the database served now lacks it.
    if (entries.Filed) {
        // A copy is put in place whole: a mark alone in it is one whose move under the
        // database served now was cut off after its receipt went, and the mark follows it.
        if (!entries.ReceiptInHand) {
            if (!entries.Mark || noticeOnly)
                return {};
            const std::string notMoved = MoveMark(entries, earlier.Current);
            return {"the mark " + entries.MarkFile() + " of " + NameOf(earlier) +
                    (notMoved.empty()
                         ? " follows its receipt under that database's key " + earlier.Current
                         : " stays where it lies: " + notMoved)};
        }
        const std::string digest =
            ReceiptDigest(JoinPath(ReceiptFolderBesideMarkFile(entries.MarkFile()), "receipt.rpt"));
        if (!digest.empty() && ReceiptStoredWith(db, entries.FormID, digest))
            return noticeOnly ? std::vector<std::string>{}
                              : std::vector<std::string>{MoveFiledCopy(
                                    earlier, "its receipt is stored with the application")};
    }
    const TStoredApplication stored = ReadStoredApplication(db, entries.FormID);
    if (noticeOnly) {
        std::string line = stored.Found ? NoteUnmatched(earlier, db) : std::string();
        return line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
    }
    // Restored from before the application was made: no server sends it again, and an
    // application numbered alike later is another one.
    if (entries.Filed && !stored.Found)
        return {MoveFiledCopy(earlier, "the database served now has no such application")};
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
    // An application that does not hold the package sent then never takes the entries: every
    // server must hear of them from its record. One that does takes them at the next round.
    const bool markMatches = entries.Mark && holds(entries.Mark->PackageDigest);
    const bool keptMatches = holds(entries.Kept.PackageDigest);
    if (stored.Found && !markMatches && !keptMatches)
        if (std::string line = NoteUnmatched(earlier, db); !line.empty())
            lines.push_back(std::move(line));
    return lines;
}

} // namespace

namespace {

std::vector<std::string> AdoptEntries(std::int32_t formID, const TReplacedNow* now) {
    const TDurableStage stage("replaced-database");
    std::vector<std::string> lines;
    std::map<std::string, std::unique_ptr<TLocalDataSet>> connections;
    for (const TEarlierEntries& earlier : EarlierEntries(formID, now)) {
        if (now && earlier.Served != now->Served)
            continue;
        try {
            auto& db = connections[earlier.Served];
            if (!db)
                db = ConnectLedgerDatabase(earlier.Served);
            for (std::string& line : Adopt(earlier, *db, now != nullptr))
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

/// The identities of databases found replaced while this process runs whose whole notice was
/// written: the rest of the process writes only what a send asks for.
struct TNoticed {
    std::mutex Mutex;
    std::set<std::string> Identities;
};
TNoticed& Noticed() {
    static TNoticed noticed;
    return noticed;
}

} // namespace

std::vector<std::string> AdoptReplacedDatabaseEntries(std::int32_t formID) {
    return AdoptEntries(formID, nullptr);
}

std::string ReplacedDatabaseRefusal(const std::string& databasePath, std::int32_t formID) {
    const std::string served = ServedDatabaseName(databasePath);
    if (served.empty())
        return {};
    // Replaced while this process runs: what it holds under the key it goes on with is matched
    // only by its next start, so every server hears of it from the send records now, and this
    // server sends nothing of that database until it starts again.
    const std::string known = DatabaseIdentity(served);
    const std::string now = DatabaseIdentityNow(served);
    if (!known.empty() && !now.empty() && known != now) {
        const TReplacedNow replaced{served, DatabaseFolderOfIdentity(now)};
        bool whole = false;
        {
            std::lock_guard lock(Noticed().Mutex);
            whole = Noticed().Identities.insert(now).second;
        }
        for (const std::string& line : AdoptEntries(whole ? -1 : formID, &replaced))
            DefaultLogger().Log(1, "Replaced database: " + line);
        DefaultLogger().Log(1, "Application " + std::to_string(formID) + " of " + served +
                                   " not sent: the database was replaced while this server runs");
        return "This application was not sent. The database " + served +
               " was replaced (restored from a backup or moved) while this server was running: "
               "the receipts and transmissions this server holds of the database it served "
               "before are matched to the one served now only when it starts again, and a send "
               "now could file an application twice. Please ask the administrator to restart this "
               "server.";
    }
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
