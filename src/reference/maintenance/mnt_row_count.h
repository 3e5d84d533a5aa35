#pragma once
/// Counting the rows of a code table's select from the item counts per validity period
/// (TABLEITEM_COUNTS) instead of reading every item row.

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

class TCustomLocalQuery;

/// The statement that sums the item counts of the periods `select` chooses, when its rows are
/// the items of TABLEITEM alone chosen by a condition on ID_TABLENAME, DATEB and DATEE only
/// (parameters and literals allowed; its sort dropped); empty for any other select, whose rows
/// the counts cannot tell.
std::string ItemCountStatement(std::string_view select);

/// The rows of the open `query` counted through ItemCountStatement, with its parameters and in
/// its transaction; none when the select is of another kind or the database has no counts.
std::optional<int> CountItemsByPeriod(TCustomLocalQuery& query);

} // namespace eqir
