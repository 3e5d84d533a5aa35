#pragma once
/// Checks the file grid's key rows and counts against the join of forms, applications and
/// owners they stand for.

#include "data/local_data_set.h"
#include "data/local_query.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace eqir::test {

/// Every row of a select, each value as text and NULL as "<null>", a row per line.
inline std::vector<std::string> GridCheckRows(TLocalDataSet& db, const std::string& sql) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    q->Open();
    std::vector<std::string> rows;
    for (; !q->Eof(); q->Next()) {
        std::string row;
        for (int i = 0; i < q->FieldCount(); ++i)
            row += (q->Fields(i).IsNull() ? std::string("<null>") : q->Fields(i).AsString()) + "|";
        rows.push_back(row);
    }
    q->Close();
    return rows;
}

/// The first difference between the key rows and the join, then between the summed counts
/// and the join's counts; empty when both agree.
inline std::string GridKeysMismatch(TLocalDataSet& db) {
    // Dates as days since 1899-12-30 with their fraction: the text of a date has no time.
    const std::string columns =
        "APPLSEQNO, LISTED, FOLDERID, UID, FORMTYP, RETRY, LASTSAVED - CAST('1899-12-30' AS "
        "TIMESTAMP), SENTDATE - CAST('1899-12-30' AS TIMESTAMP), APPLRECNO, FORMAPPL, APPSTATUS, "
        "APPSTATUSINT, REFNO";
    const auto keys = GridCheckRows(db, "SELECT FORMID, NEGFORMID, " + columns +
                                            " FROM GRIDKEYS ORDER BY FORMID");
    const auto joined = GridCheckRows(
        db, "SELECT f.FORMID, -f.FORMID, f.APPLSEQNO, CASE WHEN p.APPLSEQNO IS NOT NULL AND "
            "e.UID IS NOT NULL THEN 1 ELSE 0 END, f.FOLDERID, f.UID, f.FORMTYP, f.RETRY, "
            "f.LASTSAVED - CAST('1899-12-30' AS TIMESTAMP), f.SENTDATE - CAST('1899-12-30' AS "
            "TIMESTAMP), f.APPLRECNO, p.FORMAPPL, p.APPSTATUS, p.APPSTATUSINT, "
            "p.REFNO FROM FORMS f LEFT JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO LEFT JOIN "
            "EUSERS e ON e.UID = f.UID ORDER BY f.FORMID");
    for (std::size_t i = 0; i < std::max(keys.size(), joined.size()); ++i) {
        const std::string k = i < keys.size() ? keys[i] : "<missing>";
        const std::string j = i < joined.size() ? joined[i] : "<missing>";
        if (k != j)
            return "key row " + k + " against the join's " + j;
    }
    const auto counts = GridCheckRows(
        db, "SELECT FOLDERID, UID, APPSTATUS, FORMKEY, SUM(N) FROM GRIDCOUNTS GROUP BY "
            "FOLDERID, UID, APPSTATUS, FORMKEY HAVING SUM(N) <> 0 ORDER BY 1, 2, 3, 4");
    const auto joinedCounts = GridCheckRows(
        db, "SELECT f.FOLDERID, f.UID, p.APPSTATUS, CAST(p.FORMAPPL * 100 + f.FORMTYP AS DOUBLE "
            "PRECISION), COUNT(*) FROM FORMS f JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO "
            "JOIN EUSERS e ON e.UID = f.UID GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4");
    for (std::size_t i = 0; i < std::max(counts.size(), joinedCounts.size()); ++i) {
        const std::string c = i < counts.size() ? counts[i] : "<missing>";
        const std::string j = i < joinedCounts.size() ? joinedCounts[i] : "<missing>";
        if (c != j)
            return "count " + c + " against the join's " + j;
    }
    return {};
}

} // namespace eqir::test
