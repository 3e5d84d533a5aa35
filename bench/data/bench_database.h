#pragma once
/// The database the data benchmarks work on, made from the program's schema.

#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/schema_update.h"

#include <chrono>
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
    if (!UpdateDatabaseSchema(path, login)) {
        std::fprintf(stderr, "cannot update the schema of %s\n", path.c_str());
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

/// Seconds gone since `since`.
inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/// Adds `count` applications (ids 1..count, "REF-<id>"), each with one form whose LastSaved
/// rises with the id, in one transaction.
inline void FillApplications(TLocalDataSet& db, int count) {
    db.StartTransaction();
    TLocalQuery appl(&db), form(&db);
    appl.SetSQL(
        "INSERT INTO PATAPPL (APPLSEQNO, REFNO, APPSTATUS, FORMAPPL) VALUES (:ID, :REF, 'F', 19)");
    form.SetSQL("INSERT INTO FORMS (FORMID, APPLSEQNO, UID, FOLDERID, FORMTYP, LASTSAVED) "
                "VALUES (:ID, :ID, 10001, 50003, 1, :SAVED)");
    for (int i = 1; i <= count; ++i) {
        appl.ParamByName("ID").SetAsInteger(i);
        appl.ParamByName("REF").SetAsString("REF-" + std::to_string(i));
        appl.ExecSQL();
        form.ParamByName("ID").SetAsInteger(i);
        form.ParamByName("SAVED").SetAsDateTime(45000.0 + i / 1000.0);
        form.ExecSQL();
    }
    db.Commit();
}

/// GetNextID of FORMS per second over `count` calls; `rc` becomes 1 when one fails.
inline double NextIDsPerSecond(TLocalDataSet& db, int count, int& rc) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (db.GetNextID("FORMS", "FormID") < 0)
            rc = 1;
    return count / Seconds(start);
}

/// Selects of one form with its application by key per second over `count` selects spread over
/// the first `applications`; `rc` becomes 1 when one finds nothing.
inline double KeyedSelectsPerSecond(TLocalDataSet& db, int count, int applications, int& rc) {
    TLocalQuery one(&db);
    one.SetSQL("SELECT f.*, p.RefNo, p.AppStatus FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = "
               "f.ApplSeqNo WHERE f.FormID = :FormID");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        one.Close();
        one.ParamByName("FormID").SetAsInteger(1 + (i * 7919) % applications);
        one.Open();
        if (one.Eof())
            rc = 1;
    }
    return count / Seconds(start);
}

} // namespace eqir::bench
