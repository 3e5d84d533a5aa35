#pragma once
/// Database connections the gateway's requests leave for the next ones, so that a request
/// seldom pays for a new attach ("[PMS] ConnectionPool" of them are kept idle).

#include "data/local_data_set.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace eqir {

class TPMSConnectionPool {
public:
    /// Prepared statements each connection keeps for the later requests on it.
    static constexpr std::size_t StatementsKept = 64;
    /// Requests a kept connection serves in one read transaction: starting one per request
    /// made the requests queue on the engine's transaction start. A read-only read-committed
    /// transaction sees every commit and holds back no other transaction or garbage
    /// collection; it is still renewed now and then.
    static constexpr unsigned RequestsPerReadTransaction = 1000;

    /// Idle connections kept at most; 0 keeps none.
    explicit TPMSConnectionPool(std::size_t capacity = 8) : capacity_(capacity) {}
    ~TPMSConnectionPool();
    TPMSConnectionPool(const TPMSConnectionPool&) = delete;
    TPMSConnectionPool& operator=(const TPMSConnectionPool&) = delete;

    void SetCapacity(std::size_t capacity);
    std::size_t Capacity() const;
    std::size_t Idle() const;

    /// The connection kept last that opens with `login`, else a new one not yet connected
    /// (which keeps up to StatementsKept prepared statements).
    std::unique_ptr<TLocalDataSet> Take(const TDatabaseLogin& login);
    /// Connects `db` to `path`: a connection already open there is kept when it still answers;
    /// one that does not is closed and opened again. False when no connection opens.
    static bool Open(TLocalDataSet& db, const std::string& path);
    /// Keeps the connection for a later Take when there is room and it is clean: connected,
    /// answering, no write transaction, no record lock or export row of its own. Anything else
    /// is closed here. Its read transaction stays open for the next request (see
    /// RequestsPerReadTransaction).
    void Give(std::unique_ptr<TLocalDataSet> db);

private:
    static bool Answers(TLocalDataSet& db);
    static bool IsClean(TLocalDataSet& db);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::vector<std::unique_ptr<TLocalDataSet>> idle_;
    // Requests served in the current read transaction, by kept connection.
    std::unordered_map<const TLocalDataSet*, unsigned> reads_;
};

} // namespace eqir
