/*
 * Implements TOwnWork. The constructor starts a transaction when none is open, or marks a
 * savepoint inside the caller's. Done commits or releases, Undo rolls back, and the destructor
 * undoes anything unfinished. open_ lets Done or Undo act only once.
 */
#include "filing/executor/own_work.h"

#include "data/local_query.h"
#include "foundation/logger.h"

namespace eqir {

namespace {

constexpr const char* Savepoint = "EXECMAIN_WORK";

void Run(TLocalDataSet& db, const std::string& sql) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    q->ExecSQL();
}

} // namespace

// own_ is read before anything starts, so a piece inside the caller's transaction never commits
// it.
TOwnWork::TOwnWork(TLocalDataSet& db) : db_(db), own_(!db.InTransaction()) {
    if (own_)
        db_.StartTransaction();
    else
        Run(db_, std::string("SAVEPOINT ") + Savepoint);
    open_ = true;
}

TOwnWork::~TOwnWork() {
    if (open_)
        Undo();
}

void TOwnWork::Done() {
    if (!open_)
        return;
    open_ = false;
    if (own_)
        db_.Commit();
    else
        Run(db_, std::string("RELEASE SAVEPOINT ") + Savepoint + " ONLY");
}

void TOwnWork::Undo() {
    if (!open_)
        return;
    // Cleared before the rollback, so a throwing rollback is not tried again by the destructor.
    open_ = false;
    try {
        if (own_) {
            if (db_.InTransaction())
                db_.Rollback();
        } else if (db_.InTransaction()) {
            // Undoes only the statements since the mark; the release then drops the savepoint and
            // leaves the caller's transaction open.
            Run(db_, std::string("ROLLBACK TO SAVEPOINT ") + Savepoint);
            Run(db_, std::string("RELEASE SAVEPOINT ") + Savepoint + " ONLY");
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("The database work could not be undone: ") + e.what());
    }
}

} // namespace eqir
