#pragma once
/// Rewriting the code-table ids written into imported statements: a statement from another
/// installation names its table by that installation's id, which is replaced by the local one.
/// Only numbers directly after the field name and "=" (or, in an insert, the value given for
/// the field's column) change; quoted text and comments stay as they are.

#include <map>
#include <string>
#include <string_view>

namespace eqir {

/// The field names whose values are table ids.
inline constexpr std::string_view TableIdFields[] = {"ID_TABLENAME", "ID_RELATNAME"};

/// `statements` (pieces cut at ";" outside quotes) with every number equal to `oldId` that
/// follows "ID_TABLENAME =" or "ID_RELATNAME =" (any case and spacing) replaced by `newId`.
std::string ReplaceTableIdConditions(std::string_view statements, int oldId, int newId);
/// The same for several ids at once (old id -> new id): each number is replaced at most once,
/// so that ids swapping places do not run into each other.
std::string ReplaceTableIdConditions(std::string_view statements, const std::map<int, int>& ids);

/// `statements` with the value given for an ID_TABLENAME or ID_RELATNAME column of an
/// "INSERT INTO t (columns) VALUES (values)" replaced by `newId` when it is `oldId`.
std::string ReplaceTableIdInsertValues(std::string_view statements, int oldId, int newId);

/// A code table's select made to read every validity period: its date filter on TABLEITEM or
/// RELATITEM (":DateMaintenance" on both sides) becomes " ( 1 = 1 ) ", and everything from
/// "ORDER BY" on becomes the order the import walks the periods in.
std::string AllPeriodsSelect(std::string_view select, bool isRelation);

} // namespace eqir
