/*
 * Replaces an owner's links in uinherit inside a savepoint. The caller's delete runs first, then
 * each listed id that skip does not exclude and that is a row of the wanted kind is inserted. Any
 * exception rolls back to the savepoint and is rethrown.
 */
#include "admin/lists/link_replace.h"

#include "admin/principals/uid_list.h"
#include "data/local_data_set.h"
#include "data/local_query.h"

namespace eqir {

namespace {

void LinkExec(TLocalDataSet& db, const char* sql) {
    TLocalQuery q(&db);
    q.SetSQL(sql);
    q.ExecSQL();
}

} // namespace

void ReplaceLinks(TLocalDataSet& db, std::int32_t owner, const char* deleteSql,
                  std::int32_t kind, const std::string& ids,
                  const std::function<bool(std::int32_t)>& skip) {
    // The savepoint nests inside the caller's transaction and is not released here, so the changes
    // commit or roll back with that transaction.
    LinkExec(db, "SAVEPOINT ADMIN_LINKS");
    try {
        TLocalQuery remove(&db);
        remove.SetSQL(deleteSql);
        remove.ParamByName("uidp").SetAsInteger(owner);
        remove.ExecSQL();
        // Prepared once for every id.
        TLocalQuery isKind(&db), insert(&db);
        isKind.SetSQL("SELECT uid FROM eusers WHERE uid = :uid AND utype = :kind");
        isKind.ParamByName("kind").SetAsInteger(kind);
        insert.SetSQL("INSERT INTO uinherit (uid, uidp) VALUES (:uid, :uidp)");
        insert.ParamByName("uidp").SetAsInteger(owner);
        // Ids that skip excludes, or that name no row of the kind, are dropped without any report.
        for (const std::int32_t id : ParseUidList(ids)) {
            if (skip && skip(id))
                continue;
            // Closing before rebinding lets the prepared select reopen with the new uid.
            isKind.Close();
            isKind.ParamByName("uid").SetAsInteger(id);
            isKind.Open();
            if (isKind.Eof())
                continue;
            insert.ParamByName("uid").SetAsInteger(id);
            insert.ExecSQL();
        }
    } catch (...) {
        LinkExec(db, "ROLLBACK TO SAVEPOINT ADMIN_LINKS");
        throw;
    }
}

} // namespace eqir
