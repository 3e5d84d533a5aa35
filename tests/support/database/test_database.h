#pragma once
/// A database of the program's schema for one test: a copy of a template file that is made
/// once per build from the schema script.

#include "data/local_data_set.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// The login the test databases are made and opened with.
TDatabaseLogin TestLogin();

/// Copies the template database to `dir`/`name` and returns the path.
std::string MakeTestDatabase(const TempDir& dir, const std::string& name = "test.fdb");

/// A connected TLocalDataSet on `path`; fails the test when it cannot connect.
std::unique_ptr<TLocalDataSet> ConnectTestDatabase(const std::string& path);

/// Every row `sql` reads through `db` as text ("<null>" for NULL, each value followed by "|"),
/// in the order read.
std::vector<std::string> RowTexts(TLocalDataSet& db, const std::string& sql);
/// RowTexts sorted: what a connection sees, to compare whatever the order.
std::vector<std::string> SortedRowTexts(TLocalDataSet& db, const std::string& sql);

} // namespace eqir::test
