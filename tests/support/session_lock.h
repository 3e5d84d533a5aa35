#pragma once
/// Whether a session's lock is free, seen from another thread (the lock is re-entrant: the
/// calling thread's own hold would not show).

#include "server/session/server_user.h"

#include <thread>

namespace eqir::test {

inline bool LockFreeForOtherThreads(TServerUser& session) {
    bool taken = false;
    std::thread([&] {
        taken = session.TryLock();
        if (taken)
            session.Unlock();
    }).join();
    return taken;
}

} // namespace eqir::test
