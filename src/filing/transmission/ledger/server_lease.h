#pragma once
/// This server's lease in each database it serves (SERVERLEASE, see send_record_run.h): renewed
/// on a connection of its own every ServerLeaseRenewal while the server runs, so that another
/// server never takes over a transmission this one still finishes; dropped at a clean stop. The
/// keeper is made by the process that holds the root's instance lock: the leases of earlier runs
/// on that root end at its first renewal.
/// When the database ended this server's connections, the lease is renewed on a new one as soon
/// as a connection of this process is found gone (RenewServerLeasesNow), and every
/// ServerLeaseRetryPause while the database cannot be reached.

#include "data/local_data_set.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "platform/variant.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// How often the keeper looks for another live lease under this installation's identity: two
/// servers of one identity at the same time are a copied installation, found within this.
inline constexpr std::chrono::seconds ServerLeaseDuplicateCheck{10};

/// How soon a renewal that failed is tried again: the database may be back at once (its
/// connections ended, a restart) and the lease must not lapse meanwhile.
inline constexpr std::chrono::milliseconds ServerLeaseRetryPause{500};

/// The keeper's periods: the constants above, shorter in tests.
struct TServerLeaseTimes {
    std::chrono::milliseconds Renewal = ServerLeaseRenewal;
    std::chrono::milliseconds DuplicateCheck = ServerLeaseDuplicateCheck;
};

class TServerLeaseKeeper {
public:
    /// Renews the lease in each of `databases` (connection names) once before it returns, then
    /// every `times.Renewal` on a thread of its own; a database that cannot be reached is
    /// logged to `log` (when set) and tried again every ServerLeaseRetryPause.
    TServerLeaseKeeper(std::vector<std::string> databases, TDatabaseLogin login,
                       TApplicationLogger* log, TServerLeaseTimes times = {});
    /// Stops renewing and drops the leases.
    ~TServerLeaseKeeper();
    TServerLeaseKeeper(const TServerLeaseKeeper&) = delete;
    TServerLeaseKeeper& operator=(const TServerLeaseKeeper&) = delete;

private:
    struct TLease {
        std::string Database;
        std::unique_ptr<TLocalDataSet> Connection;
        bool Failing = false;
        /// This lease's first renewal, by the database's clock; null until then.
        Variant Since = Variant::Null();
        /// The leases of this installation's identity that lived at that first renewal.
        std::vector<std::string> LiveAtStart;
        std::chrono::steady_clock::time_point Checked{};
        /// The other leases under this identity already logged.
        std::vector<std::string> Reported;
    };
    /// Renews every lease; false when one could not be renewed.
    bool RenewAll();
    friend void RenewServerLeasesNow();
    /// Leases of servers that crashed long ago go: expired, they decide nothing.
    void DropOldLeases(TLease& lease);
    void Renew(TLease& lease);
    /// Another server renewing a lease under this installation's identity at the same time as
    /// this one is a copy: both log it; the one that started later takes a new identity. Never
    /// taken for this installation started again.
    void FindDuplicates(TLease& lease);
    /// At the first renewal, once the leases that lived then are noted: the leases of earlier
    /// runs on this root end (EndEarlierRunsLeases), so that their sends are decided at once
    /// (told once, the next send goes), not a lease's expiry later. A copy of this installation
    /// that still runs renews again and is found as FindDuplicates finds one.
    void EndEarlierRuns(TLease& lease);
    void Run();

    TDatabaseLogin login_;
    TApplicationLogger* log_;
    TServerLeaseTimes times_;
    std::vector<TLease> leases_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool renewNow_ = false;
    std::thread thread_;
};

/// Wakes the keepers of this process to renew their leases at once: a connection of this
/// process to a database was found gone, and the keeper's own is likely gone with it.
void RenewServerLeasesNow();

/// The databases this server is configured with (production and demonstration) that it reaches
/// through a Firebird server: the ones shared with other servers.
std::vector<std::string> SharedDatabases();

/// The keeper of the databases this server is configured with (production and
/// demonstration) that it reaches through a Firebird server.
std::unique_ptr<TServerLeaseKeeper> KeepConfiguredServerLeases(TApplicationLogger* log);

} // namespace eqir
