#pragma once
/// Reading SQL text without a database: named parameters, statement scripts, identifiers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// A statement whose ":NAME" parameters were turned into "?" markers for the client library.
struct TPositionalSQL {
    std::string Text;
    /// Parameter name of each "?" in order, upper case; a name may repeat.
    std::vector<std::string> Names;
};

/// Whether `c` may stand in an SQL name: a letter, a digit, "_" or "$".
bool IsSQLWordChar(char c);

/// Length of the number the engine's lexer reads at `i`: digits with at most one ".", an
/// exponent ("e", a sign, digits), or "0x" and hex digits; 0 when none starts there. A malformed
/// number counts 1, as the engine takes its first character alone (and refuses the statement).
std::size_t SQLNumberLength(std::string_view sql, std::size_t i);

/// Whether the engine's lexer starts a token at `i`, `i` lying outside quoted text and
/// comments: not inside a name, nor inside a number (after a number a token begins at once, so
/// "1q'x'" is a number and a q'' text).
bool SQLTokenStartsAt(std::string_view sql, std::size_t i);

/// Length of the quoted text ("'...'" or "\"...\"", doubled quotes inside, or a q'' text) or
/// comment ("--" to a CR or a LF, as the engine ends it; "/* */") starting at `i`; 0 when none
/// starts there.
std::size_t QuotedOrCommentLength(std::string_view sql, std::size_t i);
/// The length of the q'<c>...<c>' text starting at `i` (to the end of `sql` when it is not
/// closed), 0 when none starts there (see SQLTokenStartsAt); `closed` tells whether its closing
/// character and quote end it.
std::size_t QTextLength(std::string_view sql, std::size_t i, bool* closed = nullptr);

/// Replaces every ":name" outside quotes and comments by "?", remembering the names.
TPositionalSQL ToPositionalSQL(std::string_view sql);

/// As ToPositionalSQL, but the n-th parameter (from 0) becomes ":<prefix>n": the name by which
/// a statement inside a PSQL block reads the block's n-th input.
TPositionalSQL ToNumberedParams(std::string_view sql, std::string_view prefix);

/// Cuts a DDL script into statements. Statements end with the current terminator (";" at
/// first; "SET TERM x ;" changes it), comments and quoted text are respected, "COMMIT" and
/// "SET ..." lines are dropped. Returned texts have no terminator.
std::vector<std::string> SplitSQLScript(std::string_view script);

/// Whether `name` is a plain SQL identifier: a letter, then letters, digits, "_" or "$",
/// at most 31 characters.
bool IsSQLIdentifier(std::string_view name);

} // namespace eqir
