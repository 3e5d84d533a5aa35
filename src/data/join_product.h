#pragma once
/// Reading whether a statement multiplies rows without bound: the tables of a FROM list that
/// its conditions do not tie together give every row of one with every row of the others, and
/// an ORDER BY, DISTINCT or GROUP BY over them sorts all of those rows in the engine's temporary
/// space. A table is tied by a condition (its ON, a term of the WHERE joined by AND) that names
/// it and another table of the list by alias or name ("T1.TICODE = T0.TICODE"); a condition on
/// unqualified columns ties nothing, as no reader of the text alone knows their tables. The
/// engine's one-row table multiplies nothing.

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Why `statement` (one statement or a script) multiplies rows without bound, as the end of the
/// sentence "the statements of table <name> ..." (for example "join TABLEITEM T1 without a
/// condition that ties it to the other tables, which multiplies their rows without bound", or
/// with a sort "sort (ORDER BY) a join of TABLEITEM T1 without ..."); none when the tables of
/// every FROM list of every select in it, subqueries included, are tied together.
std::optional<std::string> UnboundedProductOf(std::string_view statement);

} // namespace eqir
