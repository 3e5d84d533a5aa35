/*
 * Detects that a shared database was replaced by comparing the file name and creation time the
 * server reports with the identity stored in DATABASESELF, and records in RESTOREWAIT the other
 * servers whose leases were live then. The noting pass must come before letting go, since the wait
 * rows it inserts are what LetGoOfRestoreWaits removes. A server's own wait ends once it holds no
 * receipt beside a mark in its kept folder; another server's wait ends when an administrator lists
 * its place under ReleasedServers. RestoreWaitText turns the same two tables into the text a
 * refused send shows. It covers both a wait still standing and a changed identity that no start
 * has noted yet.
 */
#include "filing/transmission/ledger/replaced_database_wait.h"

#include "data/database_setup.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/server_lease.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace eqir {

namespace {

/// Two servers that start at once on a replaced database both find it so; the second's write
/// meets the first's (a lock conflict) and reads again, this often at most.
constexpr int RestoreNoteTries = 20;
// A failed attempt pauses before the next, except the last, which rethrows: 19 pauses of 250 ms,
// about 4.75 s at most before the error reaches the caller.
constexpr std::chrono::milliseconds RestoreNotePause{250};

/// What the database is, as a server reads it: its file and its creation time.
std::string DatabaseSelf(TFbTransaction& tra) {
    // Name and creation time are joined with '|' into one string, so a change in either one alone
    // makes the stored identity differ.
    const std::vector<Variant> row = ExecuteOnce(
        tra,
        "SELECT TRIM(MON$DATABASE_NAME) || '|' || CAST(MON$CREATION_DATE AS VARCHAR(32)) FROM "
        "MON$DATABASE",
        {});
    // Empty stands for an identity that cannot be read; callers then note nothing.
    return row.empty() || row[0].IsEmptyOrNull() ? std::string() : row[0].AsString();
}

/// The senders the waits name, each once, in order.
std::vector<std::string> AwaitedSenders(TFbTransaction& tra) {
    std::vector<std::string> senders;
    // Grouping lists each sender once even when several wait rows name it.
    TFbStatement select(tra, "SELECT SENDER, MIN(NOTED) FROM RESTOREWAIT GROUP BY SENDER ORDER BY "
                             "SENDER");
    select.Open(tra, {});
    for (std::vector<Variant> row; select.Fetch(row);)
        senders.push_back(row[0].AsString());
    select.CloseCursor();
    return senders;
}

/// The senders' places, each once: two installations under one place are one to name.
std::string Places(const std::vector<std::string>& senders) {
    // `named` holds the places already written, so a place shared by several senders is written
    // only once.
    std::vector<std::string> named;
    std::string places;
    for (const std::string& sender : senders) {
        const std::string place = SenderPlace(sender);
        // Whole places compared: "srv:/opt/eqir3/data/" is no part of "filesrv:/opt/eqir3/data/".
        if (std::find(named.begin(), named.end(), place) != named.end())
            continue;
        named.push_back(place);
        places += (places.empty() ? "" : ", ") + place;
    }
    return places;
}

} // namespace

std::vector<std::string> NoteReplacedDatabase(TFbAttachment* attachment,
                                              const std::string& database) {
    const TDurableStage stage("database-self");
    for (int attempt = 1;; ++attempt) {
        // Declared inside the loop so that a retried attempt starts without lines from an attempt
        // that was rolled back.
        std::vector<std::string> report;
        // Names the commit that notes the servers awaited apart from a first note.
        std::optional<TDurableStage> waits;
        try {
            InOwnTransaction(attachment, [&](TFbTransaction& tra) {
                const std::string self = DatabaseSelf(tra);
                if (self.empty())
                    return;
                const std::vector<Variant> known =
                    ExecuteOnce(tra, "SELECT KNOWNAS FROM DATABASESELF WHERE SELFID = 1", {});
                // First note of this database: there is no earlier identity to compare with, so no
                // servers are awaited.
                if (known.empty()) {
                    ExecuteOnce(tra,
                                "INSERT INTO DATABASESELF (SELFID, KNOWNAS, NOTED) VALUES (1, "
                                ":SELF, CURRENT_TIMESTAMP)",
                                {Variant(self)});
                    return;
                }
                const std::string was = known[0].IsEmptyOrNull() ? "" : known[0].AsString();
                if (was == self)
                    return;
                int rows = 0;
                // Acts as a compare-and-set on the identity read above. If another server already
                // stored the new identity, `rows` is 0 and this server leaves the waits to it, so
                // one replacement inserts its waits once.
                ExecuteOnce(tra,
                            "UPDATE DATABASESELF SET KNOWNAS = :SELF, NOTED = CURRENT_TIMESTAMP "
                            "WHERE SELFID = 1 AND KNOWNAS = :WAS",
                            {Variant(self), Variant(was)}, &rows);
                if (rows != 1)
                    return;
                // The stage that names this commit is set only after this server won the update,
                // so a plain first note is never reported as noting waits.
                waits.emplace("restore-wait.noted");
                // The servers that lived when the backup was taken: renewed within the expiry
                // of the last renewal it holds.
                ExecuteOnce(tra,
                            "INSERT INTO RESTOREWAIT (SENDER, NOTED) SELECT DISTINCT SENDER, "
                            "CURRENT_TIMESTAMP FROM SERVERLEASE WHERE SENDER IS NOT NULL AND "
                            "LEASEID <> :LEASE AND RENEWED > DATEADD(-" +
                                std::to_string(ServerLeaseExpiry.count()) +
                                " SECOND TO (SELECT MAX(RENEWED) FROM SERVERLEASE))",
                            {Variant(ThisServerLease())});
                const std::vector<std::string> awaited = AwaitedSenders(tra);
                report.push_back(
                    "The database " + database + " was replaced (restored from a backup or " +
                    "moved; it was " + was + ", it is " + self + "): " +
                    (awaited.empty()
                         ? std::string("no lease of it names a server that served it then")
                         : "no application of it is sent until the servers that served it then "
                           "started on it once: " +
                               Places(awaited)));
            });
            return report;
        } catch (const EDatabaseError&) {
            if (attempt >= RestoreNoteTries)
                throw;
        }
        std::this_thread::sleep_for(RestoreNotePause);
    }
}

std::vector<std::string> LetGoOfRestoreWaits(TFbAttachment* attachment, const std::string& database,
                                             const std::vector<std::string>& released,
                                             bool ownMatched) {
    std::vector<std::string> report;
    // Compared with each awaited sender to pick out this server's own wait.
    const std::string self = ThisSender();
    const TDurableStage stage("restore-wait.released");
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        const std::vector<std::string> awaited = AwaitedSenders(tra);
        std::vector<std::string> left;
        for (const std::string& sender : awaited) {
            const bool own = sender == self;
            const bool byAdministrator =
                std::find(released.begin(), released.end(), SenderPlace(sender)) != released.end();
            // This server's own wait stays while it holds a receipt beside a mark that the
            // database lacks, unless an administrator released its place.
            if (own && !ownMatched && !byAdministrator) {
                report.push_back("The database " + database +
                                 " still waits for this server: it holds an office's receipt "
                                 "of it beside its mark that the database does not, and a start "
                                 "that stores it lets go of the wait");
                left.push_back(sender);
                continue;
            }
            // Other servers end only their own waits; this one removes theirs only when an
            // administrator released their place.
            if (!own && !byAdministrator) {
                left.push_back(sender);
                continue;
            }
            // Removes every row for the sender, however many were noted.
            ExecuteOnce(tra, "DELETE FROM RESTOREWAIT WHERE SENDER = :SENDER", {Variant(sender)});
            report.push_back("The database " + database + " waits no longer for " +
                             (own ? "this server: its start matched what it holds of it"
                                  : "the server at " + SenderPlace(sender) +
                                        ": released by \"[General] ReleasedServers\""));
        }
        if (!left.empty())
            report.push_back("The database " + database +
                             " still waits for the servers that served it before it was "
                             "replaced: " +
                             Places(left) + "; no application of it is sent until they started");
    });
    return report;
}

namespace {

/// Runs `work` on a connection of its own to each shared database, its lines logged to `log`;
/// a database that cannot be reached, or that refuses, is logged as `what` failed.
template <class Work>
void OnEachSharedDatabase(TApplicationLogger* log, const char* what, Work work) {
    // A null log writes to the default logger.
    TApplicationLogger& to = log ? *log : DefaultLogger();
    const TDatabaseLogin login = ReadDatabaseSettings().Login;
    for (const std::string& database : SharedDatabases()) {
        try {
            TLocalDataSet db(login);
            db.DatabasePath = database;
            // A failed connect is turned into an exception, so it is logged like any other failure
            // and the loop goes on with the next database.
            if (!db.Connect())
                throw Exception(db.LastConnectError());
            for (const std::string& line : work(db.Attachment(), database))
                to.Log(1, line);
            db.Disconnect();
        } catch (const std::exception& e) {
            to.Log(1, std::string(what) + " " + database + " failed: " + e.what());
        }
    }
}

} // namespace

void NoteReplacedSharedDatabases(TApplicationLogger* log) {
    OnEachSharedDatabase(log, "Looking whether a restore replaced the database",
                         &NoteReplacedDatabase);
}

void LetGoOfSharedRestoreWaits(TApplicationLogger* log) {
    // Read once and used for every shared database.
    const std::vector<std::string> released = ReleasedServerPlaces();
    OnEachSharedDatabase(log, "Letting go of this server's wait after a restore of",
                         [&](TFbAttachment* attachment, const std::string& database) {
                             // Matched means no kept mark of this database has a receipt beside
                             // it.
                             return LetGoOfRestoreWaits(attachment, database, released,
                                                        !HoldsReceiptNotStored(database));
                         });
}

bool HoldsReceiptNotStored(const std::string& database) {
    // Passing an error code makes a missing or unreadable kept folder give an empty listing, so
    // the result is false rather than an exception.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(KeptDatabaseFolder(database), ec)) {
        const std::string file = entry.path().string();
        if (IsSendMarkFile(file) && ReceiptBesideMarkFile(file))
            return true;
    }
    return false;
}

std::vector<std::string> ReleasedServerPlaces() {
    std::vector<std::string> places;
    // Entries are separated by ';', trimmed, and empty entries dropped. For example " a:/x ;
    // ;b:/y" gives two places, "a:/x" and "b:/y".
    std::istringstream list(
        TIniFile(GetConfFileName()).ReadString(SectionGeneral, "ReleasedServers", ""));
    for (std::string place; std::getline(list, place, ';');)
        if (const std::string trimmed = Trim(place); !trimmed.empty())
            places.push_back(trimmed);
    return places;
}

std::string RestoreWaitText(TFbTransaction& tra) {
    // Replaced, and no start noted it yet (or its note failed): whom it waits for is not known.
    const std::vector<Variant> known =
        ExecuteOnce(tra, "SELECT KNOWNAS FROM DATABASESELF WHERE SELFID = 1", {});
    // The identity changed, but no start has stored the new one or inserted its waits. This is
    // checked before listing waits, because RESTOREWAIT cannot yet name the awaited servers.
    if (!known.empty() && !known[0].IsEmptyOrNull() && known[0].AsString() != DatabaseSelf(tra))
        return "This application's database was replaced (restored from a backup or moved), and "
               "no server has noted since which servers served it then: no application of it is "
               "sent until every one of them has started on it once and matched what it holds of "
               "it. Please have the servers of this database started again.";
    std::vector<std::string> senders;
    // Takes the first non-null NOTED in NOTED order, the earliest time any of these waits was
    // noted.
    Variant noted = Variant::Null();
    TFbStatement select(tra, "SELECT SENDER, NOTED FROM RESTOREWAIT ORDER BY NOTED, SENDER");
    select.Open(tra, {});
    for (std::vector<Variant> row; select.Fetch(row);) {
        if (noted.IsEmptyOrNull())
            noted = row[1];
        senders.push_back(row[0].AsString());
    }
    select.CloseCursor();
    // No wait rows and no unnoted change mean nothing stands in the way, and an empty text means
    // no refusal.
    if (senders.empty())
        return {};
    const std::string places = Places(senders);
    return "This application's database was replaced (restored from a backup or moved) at " +
           (noted.IsEmptyOrNull() ? std::string("a time not known")
                                  : FormatDateTime("yyyy-mm-dd hh:nn:ss", noted.AsDateTime())) +
           ": no application of it is sent until every server that served it then has started "
           "on it once and matched what it holds of it. It waits for the server" +
           (places.find(", ") == std::string::npos ? " at " : "s at ") + places +
           ". An administrator names a server that is gone for good in \"[General] "
           "ReleasedServers\" of a server and starts that server.";
}

} // namespace eqir
