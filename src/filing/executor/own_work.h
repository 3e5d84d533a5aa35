#pragma once
/// One piece of database work that must change everything or nothing, whether or not the
/// caller has the Edit transaction open: without one it starts and ends its own; inside the
/// caller's it marks a savepoint and undoes only its own statements on failure, so the
/// caller's earlier work and its transaction stay as they were.

#include "data/local_data_set.h"

#include <string>

namespace eqir {

class TOwnWork {
public:
    /// Starts the transaction or marks the savepoint; raises when that fails.
    explicit TOwnWork(TLocalDataSet& db);
    /// An unfinished piece is undone.
    ~TOwnWork();
    TOwnWork(const TOwnWork&) = delete;
    TOwnWork& operator=(const TOwnWork&) = delete;

    /// Commits the own transaction or releases the savepoint; raises on failure.
    void Done();
    /// Undoes the piece; never raises (a failure is logged).
    void Undo();
    /// True when the piece runs in a transaction of its own.
    bool OwnTransaction() const { return own_; }

private:
    TLocalDataSet& db_;
    bool own_ = false;
    bool open_ = false;
};

} // namespace eqir
