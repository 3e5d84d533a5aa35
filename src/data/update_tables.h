#pragma once
/// The tables update packages exist for. A package's code-table statements run with the
/// server's database rights, so every table and generator they name is checked against these
/// lists after the statement is read: a package never reaches users, rights, locks or
/// applications.

#include "data/table_statements.h"

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Whether a package's statements may write `table` (code items, relations, fees, words).
bool IsUpdateWritableTable(std::string_view table);
/// Whether a package's statements may read `table`: the writable ones, the data dictionary
/// and the engine's one-row table.
bool IsUpdateReadableTable(std::string_view table);

/// The first table, generator or construct of `statement` (one statement, no ";") that lies
/// outside what a package may touch: a name outside the lists, a write to a table only read,
/// a procedure, an EXECUTE, a quoted name or text the reader cannot follow. None when the
/// statement stays inside the lists.
std::optional<std::string> ForeignTableOf(std::string_view statement);

/// The same for a code table's four statement texts, the scripts cut at unquoted ";".
std::optional<std::string> ForeignTableOf(const TTableStatements& statements);

} // namespace eqir
