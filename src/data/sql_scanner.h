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
/// (no DISTINCT, GROUP BY, HAVING, UNION or ORDER BY); else the statement unchanged, with
/// `counted` false.
std::string CountStatement(std::string_view statement, bool& counted);

} // namespace eqir
