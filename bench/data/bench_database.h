#pragma once
/// The database the data benchmarks work on, made from the program's schema.

#include "data/database_setup.h"
#include "data/local_data_set.h"

#include <cstdio>
#include <memory>
#include <string>

namespace eqir::bench {

/// Creates the database at `path` when missing and connects to it; null, with a line on
/// stderr, when either fails.
inline std::unique_ptr<TLocalDataSet> OpenBenchDatabase(const std::string& path) {
    const TDatabaseLogin login{"SYSDBA", "bench"};
    if (!CreateDatabaseIfMissing(path, login, false)) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return nullptr;
    }
    auto db = std::make_unique<TLocalDataSet>(login);
    db->DatabasePath = path;
    if (!db->Connect()) {
        std::fprintf(stderr, "cannot connect: %s\n", db->LastConnectError().c_str());
        return nullptr;
    }
    return db;
}

} // namespace eqir::bench
