#pragma once
/// Reading the sections of a select statement: the column behind a field, a condition added
/// to the WHERE section, and the counting form of a statement. Top level means outside
/// parentheses (and so outside nested selects); quoted text and comments are skipped.

#include <string>
#include <string_view>

namespace eqir {

/// The expression of the select-list item whose visible name is `fieldName` (any case);
/// `fieldName` itself when no item matches.
std::string ColumnOfField(std::string_view statement, std::string_view fieldName);

/// `statement` with `condition` added to its top-level WHERE (the existing condition put in
/// parentheses so that an OR in it keeps its meaning) or inserted as a new WHERE before the
/// next section; a top-level UNION and all after it are dropped.
std::string InsertWhereCondition(std::string_view statement, std::string_view condition);

/// The statement with its select list replaced by " COUNT (*) " when it is a plain select
/// (no DISTINCT, GROUP BY, HAVING, UNION, ORDER BY or row limit); else the statement unchanged,
/// with `counted` false.
std::string CountStatement(std::string_view statement, bool& counted);

/// `statement` without its closing top-level ORDER BY section (the rows stay the same, only
/// their order is lost); unchanged when it has none or when a row limit, lock or plan follows
/// the sort.
std::string WithoutOrderBy(std::string_view statement);

/// "SELECT COUNT (*) FROM (<statement without its sort>)" for a statement that starts with
/// SELECT; empty for any other statement.
std::string DerivedCountStatement(std::string_view statement);

} // namespace eqir
