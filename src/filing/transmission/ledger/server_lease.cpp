#include "filing/transmission/ledger/server_lease.h"

#include "filing/transmission/ledger/send_record_run.h"
#include "data/database_setup.h"
#include "filing/transmission/ledger/send_record.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/exception.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace eqir {

TServerLeaseKeeper::TServerLeaseKeeper(std::vector<std::string> databases, TDatabaseLogin login,
                                       TApplicationLogger* log)
    : login_(std::move(login)), log_(log) {
    for (std::string& database : databases)
        if (!database.empty())
            leases_.push_back({std::move(database), nullptr, false});
    RenewAll();
    for (TLease& lease : leases_)
        DropOldLeases(lease);
    thread_ = std::thread([this] { Run(); });
}

void TServerLeaseKeeper::DropOldLeases(TLease& lease) {
    if (!lease.Connection)
        return;
    try {
        InOwnTransaction(lease.Connection->Attachment(), [](TFbTransaction& tra) {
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
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (TLease& lease : leases_) {
        if (!lease.Connection)
            continue;
        try {
            DropServerLease(lease.Connection->Attachment());
        } catch (const std::exception&) {
            // It expires on its own.
        }
        lease.Connection->Disconnect();
    }
}

void TServerLeaseKeeper::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!wake_.wait_for(lock, ServerLeaseRenewal, [this] { return stop_; })) {
        lock.unlock();
        // A renewal that fails past its own handling (no memory) waits for the next round.
        RunBounded("The server's lease", [this] { RenewAll(); });
        lock.lock();
    }
}

void TServerLeaseKeeper::RenewAll() {
    for (TLease& lease : leases_)
        Renew(lease);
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
            RenewServerLease(lease.Connection->Attachment(), ThisSender());
            if (lease.Failing && log_)
                log_->Log(1, "The server's lease in " + lease.Database + " is renewed again");
            lease.Failing = false;
            return;
        } catch (const std::exception& e) {
            lease.Connection.reset();
            if (attempt == 1 && !lease.Failing && log_)
                log_->Log(1, "The server's lease in " + lease.Database +
                                 " could not be renewed: " + e.what());
        }
    }
    lease.Failing = true;
}

std::unique_ptr<TServerLeaseKeeper> KeepConfiguredServerLeases(TApplicationLogger* log) {
    const TDatabaseSettings settings = ReadDatabaseSettings();
    // Only a database reached through a Firebird server is shared with other servers; the
    // settings give every other one as an absolute path, which a held attachment would keep
    // from other processes.
    std::vector<std::string> databases;
    for (const std::string& path : {settings.ProductionPath, settings.DemoPath})
        if (!path.empty() && path.front() != '/' &&
            std::find(databases.begin(), databases.end(), path) == databases.end())
            databases.push_back(path);
    return std::make_unique<TServerLeaseKeeper>(std::move(databases), settings.Login, log);
}

} // namespace eqir
