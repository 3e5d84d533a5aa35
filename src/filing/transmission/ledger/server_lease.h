#pragma once
/// This server's lease in each database it serves (SERVERLEASE, see
/// app/services/send_record_run.h): renewed on a connection of its own every
/// ServerLeaseRenewal while the server runs, so that another server never takes over a
/// transmission this one still finishes; dropped at a clean stop.

#include "data/local_data_set.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir {

class TApplicationLogger;

class TServerLeaseKeeper {
public:
    /// Renews the lease in each of `databases` (connection names) once before it returns, then
    /// every ServerLeaseRenewal on a thread of its own; a database that cannot be reached is
    /// logged to `log` (when set) and tried again at the next renewal.
    TServerLeaseKeeper(std::vector<std::string> databases, TDatabaseLogin login,
                       TApplicationLogger* log);
    /// Stops renewing and drops the leases.
    ~TServerLeaseKeeper();
    TServerLeaseKeeper(const TServerLeaseKeeper&) = delete;
    TServerLeaseKeeper& operator=(const TServerLeaseKeeper&) = delete;

private:
    struct TLease {
        std::string Database;
        std::unique_ptr<TLocalDataSet> Connection;
        bool Failing = false;
    };
    void RenewAll();
    /// Leases of servers that crashed long ago go: expired, they decide nothing.
    void DropOldLeases(TLease& lease);
    void Renew(TLease& lease);
    void Run();

    TDatabaseLogin login_;
    TApplicationLogger* log_;
    std::vector<TLease> leases_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

/// The keeper of the databases this server is configured with (production and
/// demonstration) that it reaches through a Firebird server.
std::unique_ptr<TServerLeaseKeeper> KeepConfiguredServerLeases(TApplicationLogger* log);

} // namespace eqir
