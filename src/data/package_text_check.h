#pragma once
/// The check every statement text of an update package passes before any database engine
/// sees it: on import and each time a screen opens a stored text. A text is bounded in size,
/// tokens and nesting, and made only of what the statements of code tables use; then it must
/// stay inside the update tables (update_tables.h), read nothing whose value depends on who
/// runs it and multiply no rows without bound (join_product.h). The engine itself judges what
/// passes as the update user (TUpdateStatementGuard).

#include "data/table_statements.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// The longest of a code table's four texts. The statements of code tables are a few hundred
/// bytes; the engine's parser takes time and memory that grow with a text, and a text of
/// hundreds of kilobytes held a login's thread for minutes.
inline constexpr std::size_t MaxPackageTextBytes = 16 * 1024;
/// Tokens in one of the four texts: the longest statements of code tables have a few hundred;
/// a chain of tens of thousands of OR terms overflowed the engine's stack while it prepared it.
inline constexpr std::size_t MaxPackageTextTokens = 2000;
/// Parentheses inside parentheses: code tables' statements nest a subquery or two; the
/// engine's parser takes gigabytes for thousands of levels.
inline constexpr int MaxPackageTextDepth = 16;
/// Tables one statement names as items of its FROM lists and JOINs, in every subquery: code
/// tables' statements name a few (an item table, a relation and the tables its columns
/// reference); each more multiplies the rows the engine may have to walk, and a select of 150
/// chained joins over items that share codes held the engine for good.
inline constexpr std::size_t MaxPackageTextTables = 16;

/// Why a code table's four texts may not stand in a package, as the end of the sentence
/// "the statements of table <name> ..." (for example "use OVER, which packages do not use");
/// none when they may. In this order: each text's length, tokens, nesting and the tables one
/// of its statements names (MaxPackageTextTables); words that no
/// statement of a code table uses (a window function's OVER first, then any other keyword or
/// function outside the list of those they use); the shapes of IsAllowedTableStatements; the
/// tables, procedures and generators they reach (ForeignTableOf); words whose value depends on
/// who runs them (ContextDependentWordOf); and rows multiplied without bound
/// (UnboundedProductOf).
std::optional<std::string> PackageTextsRefusal(const TTableStatements& texts);

/// The same for one statement (a select, or one piece of a script) that a package's import
/// runs or prepares.
std::optional<std::string> PackageStatementRefusal(std::string_view statement);

} // namespace eqir
