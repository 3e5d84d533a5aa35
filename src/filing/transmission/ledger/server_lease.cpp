/*
 * Keeps this server's lease row alive in each shared database from a background thread, so that
 * other servers see it still runs. The constructor connects and renews every lease once, clears
 * day-old leases and then starts Run. Run renews every times_.Renewal, or ServerLeaseRetryPause
 * after a failure, and wakes early when RenewServerLeasesNow sets renewNow_. Each successful
 * renewal also looks for other live leases under this installation's identity; at the first one it
 * notes those already alive and ends the leases of earlier runs. The destructor stops the thread,
 * then drops each lease and disconnects. A process-wide keeper list is always locked before a
 * keeper's own lock.
 */
#include "filing/transmission/ledger/server_lease.h"

#include "filing/transmission/ledger/send_record_run.h"
#include "data/database_setup.h"
#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/send_record.h"
#include "data/fb_database.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/exception.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace eqir {

namespace {

/// The keepers of this process, for RenewServerLeasesNow. Taken before a keeper's own lock.
struct TKeepers {
    std::mutex Lock;
    std::vector<TServerLeaseKeeper*> All;
};

// Function-local static, built at first use and shared by every keeper of the process.
TKeepers& Keepers() {
    static TKeepers keepers;
    return keepers;
}

} // namespace

// Takes the registry lock, then each keeper's lock_, the same order the destructor uses, so the
// two cannot deadlock.
void RenewServerLeasesNow() {
    std::lock_guard<std::mutex> keepers(Keepers().Lock);
    for (TServerLeaseKeeper* keeper : Keepers().All) {
        {
            std::lock_guard<std::mutex> lock(keeper->lock_);
            // Set under the keeper's lock so that Run's wait predicate cannot miss it; the notify
            // follows once the lock is released.
            keeper->renewNow_ = true;
        }
        keeper->wake_.notify_all();
    }
}

TServerLeaseKeeper::TServerLeaseKeeper(std::vector<std::string> databases, TDatabaseLogin login,
                                       TApplicationLogger* log, TServerLeaseTimes times)
    : login_(std::move(login)), log_(log), times_(times) {
    // A blank database name gives no lease at all.
    for (std::string& database : databases)
        if (!database.empty())
            leases_.emplace_back().Database = std::move(database);
    // The first renewal runs on the constructing thread before thread_ exists, so leases_ needs no
    // lock yet; a lease that fails here is marked Failing and retried by Run.
    RenewAll();
    for (TLease& lease : leases_)
        DropOldLeases(lease);
    // Started only once leases_ is complete; from here until the join in the destructor, only Run
    // touches leases_.
    thread_ = std::thread([this] { Run(); });
    std::lock_guard<std::mutex> keepers(Keepers().Lock);
    // Registered after the thread starts, so RenewServerLeasesNow only ever wakes a keeper whose
    // Run loop exists.
    Keepers().All.push_back(this);
}

void TServerLeaseKeeper::DropOldLeases(TLease& lease) {
    // A lease whose first renewal failed has no connection, and the cleanup is skipped for it.
    if (!lease.Connection)
        return;
    try {
        const TDurableStage stage("lease-old");
        InOwnTransaction(lease.Connection->Attachment(), [](TFbTransaction& tra) {
            // Deletes the rows of any server, not only this one's, that were last renewed more
            // than a day ago by the database's clock.
            TFbStatement statement(
                tra,
                "DELETE FROM SERVERLEASE WHERE RENEWED < DATEADD(-1 DAY TO CURRENT_TIMESTAMP)");
            statement.Execute(tra, {});
        });
    } catch (const std::exception&) {
        // Another server's start clears them at the same moment.
    }
}

TServerLeaseKeeper::~TServerLeaseKeeper() {
    {
        std::lock_guard<std::mutex> keepers(Keepers().Lock);
        // Leaves the registry first, so RenewServerLeasesNow no longer reaches this keeper while
        // it is torn down.
        std::erase(Keepers().All, this);
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined before leases_ is touched, since the thread may be in the middle of a renewal.
    thread_.join();
    for (TLease& lease : leases_) {
        if (!lease.Connection)
            continue;
        try {
            const TDurableStage stage("lease-drop");
            DropServerLease(lease.Connection->Attachment());
        } catch (const std::exception&) {
            // It expires on its own.
        }
        // Disconnects even when the drop raised.
        lease.Connection->Disconnect();
    }
}

void TServerLeaseKeeper::Run() {
    // lock_ is held only while waiting and is released around RenewAll, so RenewServerLeasesNow
    // never waits on a database call.
    std::unique_lock<std::mutex> lock(lock_);
    bool renewed = true;
    for (;;) {
        // With the default times: 5 s after a full renewal, 500 ms after any lease failed.
        const std::chrono::milliseconds pause = renewed ? times_.Renewal : ServerLeaseRetryPause;
        // The predicate covers spurious wakeups and a renewNow_ set before the wait began.
        wake_.wait_for(lock, pause, [this] { return stop_ || renewNow_; });
        if (stop_)
            return;
        // Cleared before the renewal, so a request that arrives during it causes one more round.
        renewNow_ = false;
        lock.unlock();
        // A renewal that fails past its own handling (no memory) is tried again soon.
        renewed = false;
        RunBounded("The server's lease", [this, &renewed] { renewed = RenewAll(); });
        lock.lock();
    }
}

bool TServerLeaseKeeper::RenewAll() {
    // Renew is called before the && test, so every lease is renewed even after one has failed.
    bool all = true;
    for (TLease& lease : leases_) {
        Renew(lease);
        all = all && !lease.Failing;
    }
    return all;
}

void TServerLeaseKeeper::Renew(TLease& lease) {
    // A database restart ended the old connection: one new one at once.
    for (int attempt = lease.Connection ? 2 : 1; attempt > 0; --attempt) {
        try {
            if (!lease.Connection) {
                auto connection = std::make_unique<TLocalDataSet>(login_);
                connection->DatabasePath = lease.Database;
                if (!connection->Connect())
                    throw Exception(connection->LastConnectError());
                lease.Connection = std::move(connection);
            }
            const TDurableStage stage("lease-renew");
            RenewServerLease(lease.Connection->Attachment(), ThisSender());
            // Logged only on the change from failing to renewed.
            if (lease.Failing && log_)
                log_->Log(1, "The server's lease in " + lease.Database + " is renewed again");
            lease.Failing = false;
            // Runs after every successful renewal; it limits itself to one check per
            // times_.DuplicateCheck.
            FindDuplicates(lease);
            return;
        } catch (const std::exception& e) {
            // Dropped so that the next try, or the next round, connects afresh.
            lease.Connection.reset();
            // Logged only on the last try and only when the lease was not already failing, so an
            // outage is logged once.
            if (attempt == 1 && !lease.Failing && log_)
                log_->Log(1, "The server's lease in " + lease.Database +
                                 " could not be renewed: " + e.what());
        }
    }
    // Reached only when every try raised.
    lease.Failing = true;
}

namespace {

struct TOtherLease {
    std::string Lease, Sender;
};

/// The leases in the database of `attachment` other than this server's that name `identity`,
/// renewed after `since` (any live one when null).
std::vector<TOtherLease> LeasesOfIdentity(TFbAttachment* attachment, const std::string& identity,
                                          const Variant& since) {
    std::vector<TOtherLease> leases;
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        // Compares the last 33 characters of SENDER with SenderIdentityMark followed by the
        // identity. With SINCE null, the cutoff is ServerLeaseExpiry (60 s) before now, so only
        // live leases count; ORDER BY LEASEID keeps the order stable.
        TFbStatement statement(
            tra, "SELECT LEASEID, SENDER FROM SERVERLEASE WHERE LEASEID <> :LEASE AND "
                 "RIGHT(SENDER, 33) = :MARKED AND RENEWED > COALESCE(CAST(:SINCE AS TIMESTAMP), "
                 "DATEADD(-" +
                     std::to_string(ServerLeaseExpiry.count()) +
                     " SECOND TO CURRENT_TIMESTAMP)) ORDER BY LEASEID");
        statement.Open(tra, {Variant(ThisServerLease()),
                             Variant(std::string(1, SenderIdentityMark) + identity), since});
        std::vector<Variant> row;
        while (statement.Fetch(row))
            leases.push_back({row[0].AsString(), row[1].IsEmptyOrNull() ? std::string()
                                                                        : row[1].AsString()});
    });
    return leases;
}

/// This server's lease's last renewal by the database's clock; null without one.
Variant RenewedAt(TFbAttachment* attachment) {
    std::vector<Variant> row;
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        row = ExecuteOnce(tra, "SELECT RENEWED FROM SERVERLEASE WHERE LEASEID = :LEASE",
                          {Variant(ThisServerLease())});
    });
    // No row leaves Since null, so FindDuplicates takes its first-renewal path again at the next
    // renewal.
    return row.empty() ? Variant::Null() : row[0];
}

} // namespace

void TServerLeaseKeeper::FindDuplicates(TLease& lease) {
    TFbAttachment* attachment = lease.Connection->Attachment();
    // Uses the steady clock, so the check interval does not depend on the database's clock.
    const auto now = std::chrono::steady_clock::now();
    try {
        const std::string identity = ThisInstallation();
        // Since is null only until the first successful pass of this branch.
        if (lease.Since.IsEmptyOrNull()) {
            // Any live one now ran before this server: a predecessor of this installation that
            // stopped (its lease lapses on its own), or a copy that runs on.
            for (const TOtherLease& other : LeasesOfIdentity(attachment, identity, Variant::Null()))
                lease.LiveAtStart.push_back(other.Lease);
            // Kept by the database's clock, so the later SQL comparison with RENEWED uses one
            // clock.
            lease.Since = RenewedAt(attachment);
            lease.Checked = now;
            // Runs after LiveAtStart is noted.
            EndEarlierRuns(lease);
            return;
        }
        // With DuplicateCheck 10 s and renewals every 5 s, roughly every second renewal queries.
        if (now - lease.Checked < times_.DuplicateCheck)
            return;
        lease.Checked = now;
        // Renewed since this server's first renewal: it runs now, beside this one.
        for (const TOtherLease& other : LeasesOfIdentity(attachment, identity, lease.Since)) {
            // Each other lease is handled once, whatever later checks find.
            if (std::find(lease.Reported.begin(), lease.Reported.end(), other.Lease) !=
                lease.Reported.end())
                continue;
            lease.Reported.push_back(other.Lease);
            const std::string found =
                "Another server runs under this installation's identity " + identity + " in " +
                lease.Database + " at the same time as this one (the server at " +
                SenderPlace(other.Sender) + ", lease " + other.Lease +
                "): one of the two is a copy of the other, and neither is taken for the other "
                "started again";
            // The other lease was already live at this server's first renewal, so it ran first:
            // this server replaces its own identity and stops looking this round.
            if (std::find(lease.LiveAtStart.begin(), lease.LiveAtStart.end(), other.Lease) !=
                lease.LiveAtStart.end()) {
                ReplaceThisInstallation(found + ". That one ran first");
                return;
            }
            DefaultLogger().Log(1, found + ". That one started later and takes a new identity");
        }
    } catch (const std::exception& e) {
        // Looked for again at the next check.
        DefaultLogger().Log(2, "The leases of this installation's identity in " + lease.Database +
                                   " could not be read: " + e.what());
    }
}

void TServerLeaseKeeper::EndEarlierRuns(TLease& lease) {
    try {
        const TDurableStage stage("lease-renew");
        const std::vector<std::string> ended =
            EndEarlierRunsLeases(lease.Connection->Attachment(), ThisSender());
        if (ended.empty())
            return;
        std::string leases;
        // Joins the ended lease ids as "a, b, c".
        for (const std::string& earlier : ended)
            leases += (leases.empty() ? "" : ", ") + earlier;
        DefaultLogger().Log(1, "The leases of this server's earlier runs on this root in " +
                                   lease.Database + " end at this start (" + leases +
                                   "): their sends are decided now");
    } catch (const std::exception& e) {
        // Only logged; those leases lapse ServerLeaseExpiry after their last renewal.
        DefaultLogger().Log(1, "The leases of this server's earlier runs on this root in " +
                                   lease.Database + " could not be ended; they lapse " +
                                   std::to_string(ServerLeaseExpiry.count()) +
                                   " seconds after their last renewal: " + e.what());
    }
}

std::vector<std::string> SharedDatabases() {
    const TDatabaseSettings settings = ReadDatabaseSettings();
    // Only a database reached through a Firebird server is shared with other servers; the
    // settings give every other one as an absolute path, which a held attachment would keep
    // from other processes.
    std::vector<std::string> databases;
    // For example "host:/data/prod.fdb" is kept and "/data/demo.fdb" is skipped; a name set for
    // both production and demo yields one lease.
    for (const std::string& path : {settings.ProductionPath, settings.DemoPath})
        if (!path.empty() && path.front() != '/' &&
            std::find(databases.begin(), databases.end(), path) == databases.end())
            databases.push_back(path);
    return databases;
}

std::unique_ptr<TServerLeaseKeeper> KeepConfiguredServerLeases(TApplicationLogger* log) {
    // Reads the settings a second time for the login, and uses the default times.
    return std::make_unique<TServerLeaseKeeper>(SharedDatabases(), ReadDatabaseSettings().Login,
                                                log);
}

} // namespace eqir
