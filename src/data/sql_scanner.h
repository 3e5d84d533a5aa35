#pragma once
/// Reading the sections of a select statement: its tokens, the column behind a field, a
/// condition added to the WHERE section, and the counting form of a statement. Top level
/// means outside parentheses (and so outside nested selects); quoted text and comments are
/// skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

enum class TSqlTokenKind { Word, Number, Text, QuotedName, Param, Symbol };

/// One token of a statement: where it stands, how deep in parentheses, and its text (a word
/// upper-cased, anything else as written).
struct TSqlToken {
    TSqlTokenKind Kind = TSqlTokenKind::Symbol;
    std::size_t Start = 0;
    std::size_t End = 0;
    int Depth = 0;
    std::string Upper;
};

enum class TSqlTokenMode {
    /// Every statement is read: comments are skipped, a "quoted name", an unknown character
    /// and unterminated text are tokens like any other.
    Lenient,
    /// Only a statement of words, numbers, 'text', :parameters and operators is read; any
    /// other gives no tokens, for readers that must understand every part of it.
    Strict
};

/// The tokens of `statement`; nullopt only in the strict mode.
std::optional<std::vector<TSqlToken>> SqlTokens(std::string_view statement, TSqlTokenMode mode);

/// The first word of `statement` whose value depends on who runs it or on which connection:
/// a monitoring or security table ("MON$...", "SEC$..."), a context variable (CURRENT_USER,
/// USER, CURRENT_ROLE, CURRENT_CONNECTION, CURRENT_TRANSACTION) or a context function
/// (RDB$GET_CONTEXT, RDB$SET_CONTEXT, RDB$ROLE_IN_USE, ...); none when it has no such word.
std::optional<std::string> ContextDependentWordOf(std::string_view statement);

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
