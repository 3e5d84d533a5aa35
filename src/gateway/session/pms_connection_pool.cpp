#include "gateway/session/pms_connection_pool.h"

#include "data/local_query.h"

#include <algorithm>
#include <exception>

namespace eqir {

TPMSConnectionPool::~TPMSConnectionPool() = default;

void TPMSConnectionPool::SetCapacity(std::size_t capacity) {
    std::vector<std::unique_ptr<TLocalDataSet>> closing;
    {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
        while (idle_.size() > capacity_) {
            reads_.erase(idle_.front().get());
            closing.push_back(std::move(idle_.front()));
            idle_.erase(idle_.begin());
        }
    }
}

std::size_t TPMSConnectionPool::Capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t TPMSConnectionPool::Idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::unique_ptr<TLocalDataSet> TPMSConnectionPool::Take(const TDatabaseLogin& login) {
    std::unique_ptr<TLocalDataSet> stale;
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            const TDatabaseLogin& kept = (*it)->Login();
            if (kept.UserName == login.UserName && kept.Password == login.Password) {
                std::unique_ptr<TLocalDataSet> db = std::move(*it);
                idle_.erase(std::next(it).base());
                return db;
            }
        }
        // The settings changed: the oldest kept connection goes, so old logins drain away.
        if (!idle_.empty()) {
            reads_.erase(idle_.front().get());
            stale = std::move(idle_.front());
            idle_.erase(idle_.begin());
        }
    }
    auto db = std::make_unique<TLocalDataSet>(login);
    // A request runs the same few statements as the one before it on this connection.
    db->KeepStatements(StatementsKept);
    return db;
}

bool TPMSConnectionPool::Answers(TLocalDataSet& db) {
    try {
        auto q = db.NewQuery();
        q->SetSQL("SELECT 1 FROM RDB$DATABASE");
        q->Open();
        const bool ok = !q->Eof();
        q->Close();
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

bool TPMSConnectionPool::Open(TLocalDataSet& db, const std::string& path) {
    if (db.Connected() && db.DatabasePath == path && Answers(db))
        return true;
    if (db.Connected()) {
        // The kept read transaction goes first: on a connection that no longer answers it
        // cannot be committed, and its handle must not outlive the connection.
        try {
            db.DefaultTransaction().Rollback();
        } catch (const std::exception&) {
        }
        db.Disconnect();
    }
    db.DatabasePath = path;
    db.ConnectedOnce = false;
    return db.Connect();
}

bool TPMSConnectionPool::IsClean(TLocalDataSet& db) {
    if (!db.Connected() || db.InTransaction())
        return false;
    try {
        // Record locks and export rows belong to the connection that wrote them: a connection
        // still holding any must end with its request, as it would without the pool.
        auto q = db.NewQuery();
        q->SetSQL("SELECT (SELECT COUNT(*) FROM lockinfo WHERE li_attachment = CURRENT_CONNECTION) + "
                  "(SELECT COUNT(*) FROM Backup WHERE BK_ATTACHMENT = CURRENT_CONNECTION) FROM RDB$DATABASE");
        q->Open();
        const bool clean = !q->Eof() && q->Fields(0).AsInteger() == 0;
        q->Close();
        return clean;
    } catch (const std::exception&) {
        return false;
    }
}

void TPMSConnectionPool::Give(std::unique_ptr<TLocalDataSet> db) {
    if (!db)
        return;
    const TLocalDataSet* key = db.get();
    const auto forget = [&] {
        std::lock_guard lock(mutex_);
        reads_.erase(key);
    };
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() >= capacity_) {
            reads_.erase(key);
            return; // closed as it goes out of scope, outside the lock
        }
    }
    if (!IsClean(*db)) {
        forget();
        return;
    }
    bool renew = false;
    {
        std::lock_guard lock(mutex_);
        unsigned& served = reads_[key];
        renew = ++served >= RequestsPerReadTransaction;
        if (renew)
            served = 0;
    }
    if (renew) {
        try {
            db->DefaultTransaction().Commit();
        } catch (const std::exception&) {
            forget();
            return;
        }
    }
    std::unique_ptr<TLocalDataSet> surplus;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= capacity_) {
        reads_.erase(key);
        surplus = std::move(db);
    } else {
        idle_.push_back(std::move(db));
    }
}

} // namespace eqir
