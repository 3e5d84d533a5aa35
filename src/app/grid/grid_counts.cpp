/*
 * Compacts the GRIDCOUNTS table inside one snapshot transaction. It reads each group's sum,
 * deletes the rows, writes back one row per group whose sum is not zero and commits. A database
 * error instead rolls back, is logged and gives false.
 */
#include "app/grid/grid_counts.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/sql_text.h"
#include "foundation/logger.h"

#include <vector>

namespace eqir {

bool FoldGridCounts(TLocalDataSet& db) {
    if (!db.Attachment())
        return false;
    TFbTransaction transaction(db.Attachment(), TFbTransactionKind::Snapshot);
    try {
        transaction.Start();
        std::vector<std::vector<Variant>> sums;
        {
            // The reading statement lives only in this block, so all its rows are copied into sums
            // before the table is emptied.
            TFbStatement read(transaction,
                              "SELECT FOLDERID, UID, APPSTATUS, FORMKEY, SUM(N) FROM GRIDCOUNTS "
                              "GROUP BY FOLDERID, UID, APPSTATUS, FORMKEY HAVING SUM(N) <> 0");
            read.Open(transaction, {});
            for (std::vector<Variant> row; read.Fetch(row);)
                sums.push_back(row);
        }
        // The snapshot deletes only the rows it summed.
        TFbStatement(transaction, "DELETE FROM GRIDCOUNTS").Execute(transaction, {});
        TFbStatement write(transaction,
                           TPositionalSQL{"INSERT INTO GRIDCOUNTS (FOLDERID, UID, APPSTATUS, "
                                          "FORMKEY, N) VALUES (?, ?, ?, ?, ?)",
                                          {"FOLDERID", "UID", "APPSTATUS", "FORMKEY", "N"}});
        // Each fetched row has its five columns in the same order as the insert's parameters, so
        // it is passed on unchanged.
        for (const std::vector<Variant>& sum : sums)
            write.Execute(transaction, sum);
        transaction.Commit();
        return true;
    } catch (const EDatabaseError& e) {
        // The rollback leaves the rows as they were, so a failed fold loses no counts.
        if (transaction.Active())
            transaction.Rollback();
        DefaultLogger().Log(2, "The grid's counts were not folded: " + e.Message());
        return false;
    }
}

} // namespace eqir
