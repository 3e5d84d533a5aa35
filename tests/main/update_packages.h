#pragma once
/// Update packages as the office builds them, for the tests that let the real program apply
/// them at an administrator's login, and the code table they fill.

#include "data/local_data_set.h"
#include "data/update.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// A signed package `zip` (a path inside `dir`): the files zipped flat, then the comment with
/// the signature and the maintenance id set, as the package maker does.
inline void WriteSignedPackage(const TempDir& dir, const std::string& zip,
                               const std::vector<std::pair<std::string, std::string>>& files,
                               const std::string& id) {
    std::vector<std::string> args{"zip", "-q", "-j", dir.File(zip)};
    for (const auto& [file, content] : files)
        args.push_back(dir.Write("src/" + zip + "/" + file, content));
    ASSERT_EQ(RunProgram(args), 0);
    std::string bytes = dir.Read(zip);
    ASSERT_GE(bytes.size(), 22u);
    const std::size_t end = bytes.size() - 22; // a zip without comment ends with its EOCD
    ASSERT_EQ(bytes.substr(end, 4), std::string("PK\x05\x06", 4));
    const std::string comment = std::string(PackageSignature) + " MaintenanceID=" + id;
    bytes[end + 20] = static_cast<char>(comment.size() & 0xff);
    bytes[end + 21] = static_cast<char>(comment.size() >> 8);
    std::ofstream(dir.File(zip), std::ios::binary) << bytes << comment;
}

/// The select of the code table "Country" as the dictionary stores it.
inline constexpr const char* CountrySelect =
    "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code, TABLEITEM.TINAME AS Name, "
    "TABLEITEM.DateB AS TMaintenanceDateB, TABLEITEM.DateE AS TMaintenanceDateE FROM TABLEITEM "
    "WHERE TABLEITEM.ID_TABLENAME = 101 AND ( TABLEITEM.DateB <= :DateMaintenance ) AND ( "
    "TABLEITEM.DateE > :DateMaintenance ) ORDER BY TICODE";

/// The code table "Country" as the dictionary describes it: its statements and columns.
inline void AddCountryTable(TLocalDataSet& db) {
    const std::string rows[] = {
        "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (101, "
        "'Country', '2020-01-01', '2100-01-01')",
        "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, FQUPDATE, "
        "FQINSERT, DATEB, DATEE) VALUES (101, 101, 'Countries', '" +
            std::string(CountrySelect) +
            "', 'UPDATE TABLEITEM SET TICODE = :Code, TINAME = :Name, DATEB = "
            ":TMaintenanceDateB, DATEE = :TMaintenanceDateE WHERE ID_TABLEITEM = :ID_TABLEITEM', "
            "'INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) "
            "VALUES (:ID_TABLEITEM, 101, :Code, :Name, :TMaintenanceDateB, :TMaintenanceDateE)', "
            "'2020-01-01', '2100-01-01')",
        "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
        "TCPRIMKEY, ID_TABLENAME2, TCNAMEKEY, DATEB, DATEE) VALUES (1, 101, 'ID_TABLEITEM', "
        "'TABLEITEM', 'ID_TABLEITEM', 1, 0, 'Code', '2020-01-01', '2100-01-01')",
        "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
        "TCPRIMKEY, ID_TABLENAME2, TCNAMEKEY, DATEB, DATEE) VALUES (2, 101, 'Code', 'TABLEITEM', "
        "'TICODE', 0, 0, 'Code', '2020-01-01', '2100-01-01')",
        "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
        "TCPRIMKEY, ID_TABLENAME2, TCNAMEKEY, DATEB, DATEE) VALUES (3, 101, 'Name', 'TABLEITEM', "
        "'TINAME', 0, 0, 'Code', '2020-01-01', '2100-01-01')",
    };
    for (const std::string& row : rows)
        ASSERT_TRUE(db.ExecSQL(row)) << row;
}

} // namespace eqir::test
