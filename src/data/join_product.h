#pragma once
/// Reading whether a statement multiplies rows without bound: a table of a FROM list that its
/// conditions do not tie to the tables before it gives every one of its rows with every row of
/// those, and an ORDER BY, DISTINCT or GROUP BY over them sorts all of those rows in the
/// engine's temporary space. The rule is by the condition's form, not the words in it: a table
/// is tied only by a term of its own ON or of the WHERE, joined to the rest by AND at the top
/// (an OR there makes the whole condition one term), that is the equality of a bare column of
/// it and a bare column of a table before it ("T1.TICODE = T0.TICODE"). Anything else ties
/// nothing, whatever it names: "T1.ID > T0.ID - 1000", "T1.ID + 0 * T0.ID = T1.ID", an
/// equality ORed with another condition, a condition on unqualified columns, whose tables no
/// reader of the text alone knows. The engine's one-row table multiplies nothing and ties
/// nothing. Every select of a statement is read alike: subqueries, derived tables and the
/// members of a UNION.

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Why `statement` (one statement or a script) multiplies rows without bound, as the end of the
/// sentence "the statements of table <name> ..." (for example "join TABLEITEM T1 without a
/// condition that ties it to the other tables, which multiplies their rows without bound", or
/// with a sort "sort (ORDER BY) a join of TABLEITEM T1 without ..."); none when every table of
/// every FROM list of every select in it is tied to a table before it.
std::optional<std::string> UnboundedProductOf(std::string_view statement);

} // namespace eqir
