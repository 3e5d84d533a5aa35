/*
 * Character-level scanning of SQL text, shared by the tokenizer and the script tools. The helpers
 * measure a number, a quoted text, a q-text or a comment at a position, and tell whether a
 * position starts a token. Each length helper returns 0 when nothing of its kind starts there, so
 * callers can chain them in if-initializers. The parameter rewriter and the script splitter copy
 * quoted parts and comments whole through QuotedOrCommentLength, so a ':' or a terminator inside
 * them is never acted on.
 */
#include "data/sql_text.h"

#include "platform/sysutils.h"

#include <cctype>

namespace eqir {

bool IsSQLWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

namespace {

/// The engine reads at most this many hex digits after "0x" as a number.
constexpr std::size_t MaxHexDigits = 16;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

/// A character that starts a name (or, "_", a character set's name before a text).
bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameChar(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '$';
}

/// Characters that can stand inside a name or a number ("1.5e-3").
bool IsNameOrNumberChar(char c) {
    return IsNameChar(c) || c == '.' || c == '+' || c == '-';
}

} // namespace

// Returns 0 when no number starts at i, 1 for a malformed number so that the caller takes only its
// first character, and otherwise its length. For example, "0x1F" gives 4, "1.5e-3" gives 6 and
// "1.2.3" gives 1.
std::size_t SQLNumberLength(std::string_view s, std::size_t i) {
    if (i >= s.size())
        return 0;
    if (s[i] == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        IsHexDigit(s[i + 2])) {
        std::size_t j = i + 2;
        while (j < s.size() && IsHexDigit(s[j]))
            ++j;
        // More than 16 hex digits, or 19 characters with "0x", gives 1.
        return j - i <= 2 + MaxHexDigits ? j - i : 1;
    }
    if (!IsDigit(s[i]) && !(s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])))
        return 0;
    bool digit = false, decimal = false, exponent = false, sign = false, exponentDigit = false;
    std::size_t j = i;
    for (; j < s.size(); ++j) {
        const char c = s[j];
        // Once the exponent has a digit, the first non-digit ends the number: "3e5x" gives 3.
        if (exponentDigit && !IsDigit(c))
            break;
        // A sign without a following digit is malformed: "2e+x" gives 1.
        if (sign && !IsDigit(c))
            return 1;
        if (exponent) {
            if (c == '-' || c == '+')
                sign = true;
            else if (IsDigit(c))
                exponentDigit = sign = true;
            else
                return 1;
        } else if (c == '.') {
            if (decimal)
                return 1;
            decimal = true;
        } else if (IsDigit(c)) {
            digit = true;
        } else if ((c == 'e' || c == 'E') && digit) {
            exponent = true;
        } else {
            break;
        }
    }
    // An exponent cut short at the end of the text is malformed as well.
    return exponent && !exponentDigit ? 1 : j - i;
}

// For "abq'x'" at the 'q', the scan goes back to 'a' and reads the name "abq" past i, so the q
// there is not the start of a q-text.
bool SQLTokenStartsAt(std::string_view s, std::size_t i) {
    // Back to where the run of name and number characters before `i` begins, then forward as
    // the lexer reads it.
    std::size_t at = i;
    while (at > 0 && IsNameOrNumberChar(s[at - 1]))
        --at;
    while (at < i) {
        if (const std::size_t number = SQLNumberLength(s, at)) {
            at += number;
        } else if (IsNameStart(s[at])) {
            while (at < s.size() && IsNameChar(s[at]))
                ++at;
        } else {
            ++at;
        }
    }
    return at == i;
}

// "q'{it's}'" gives 9: the opening '{' closes with "}'", and the quote inside does not end it.
// Text without its close runs to the end of `s`, with *closed left false.
std::size_t QTextLength(std::string_view s, std::size_t i, bool* closed) {
    if (closed)
        *closed = false;
    if (i + 2 >= s.size() || (s[i] != 'q' && s[i] != 'Q') || s[i + 1] != '\'' ||
        !SQLTokenStartsAt(s, i))
        return 0;
    const char open = s[i + 2];
    const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}'
                     : open == '<' ? '>' : open;
    // The search starts after the opening character, so q'!!' with an identical close character
    // still gives 5.
    for (std::size_t j = i + 3; j + 1 < s.size(); ++j)
        if (s[j] == close && s[j + 1] == '\'') {
            if (closed)
                *closed = true;
            return j + 2 - i;
        }
    return s.size() - i;
}

// Reads s[i], so i must be below s.size(). An unclosed quote or comment returns the rest of the
// text.
std::size_t QuotedOrCommentLength(std::string_view s, std::size_t i) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        while (j < s.size()) {
            if (s[j] == c) {
                if (j + 1 < s.size() && s[j + 1] == c) {
                    j += 2;
                    continue;
                }
                return j + 1 - i;
            }
            ++j;
        }
        return s.size() - i;
    }
    if (const std::size_t q = QTextLength(s, i))
        return q;
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        // The engine ends the comment at a CR as well as at a LF.
        const std::size_t end = s.find_first_of("\r\n", i);
        return (end == std::string_view::npos ? s.size() : end) - i;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        const std::size_t end = s.find("*/", i + 2);
        return (end == std::string_view::npos ? s.size() : end + 2) - i;
    }
    return 0;
}

namespace {

/// Copies `sql` with every ":name" outside quotes and comments replaced by `marker(n)`, n
/// counting the parameters from 0; the names are kept in order.
template <typename Marker> TPositionalSQL ReplaceParams(std::string_view sql, Marker marker) {
    // n is the count of parameters replaced so far. "A = :id AND B = :Id" gives "A = ? AND B = ?"
    // with Names {"ID", "ID"}, since a repeated name is listed each time.
    TPositionalSQL result;
    result.Text.reserve(sql.size());
    std::size_t i = 0;
    while (i < sql.size()) {
        if (const std::size_t skip = QuotedOrCommentLength(sql, i)) {
            result.Text.append(sql.substr(i, skip));
            i += skip;
            continue;
        }
        // Digits count as word characters, so ":1" is a parameter named "1".
        if (sql[i] == ':' && i + 1 < sql.size() && IsSQLWordChar(sql[i + 1])) {
            std::size_t j = i + 1;
            while (j < sql.size() && IsSQLWordChar(sql[j]))
                ++j;
            result.Text += marker(result.Names.size());
            result.Names.push_back(UpperCase(sql.substr(i + 1, j - i - 1)));
            i = j;
            continue;
        }
        result.Text.push_back(sql[i]);
        ++i;
    }
    return result;
}

} // namespace

TPositionalSQL ToPositionalSQL(std::string_view sql) {
    return ReplaceParams(sql, [](std::size_t) { return std::string("?"); });
}

// With prefix "P" the markers are ":P0", ":P1" and so on.
TPositionalSQL ToNumberedParams(std::string_view sql, std::string_view prefix) {
    return ReplaceParams(
        sql, [prefix](std::size_t n) { return ":" + std::string(prefix) + std::to_string(n); });
}

// Statements are cut at the current terminator. "SET TERM ^ ;" makes the terminator "^", so the
// ';' characters inside a procedure body stay in that statement until "END^".
std::vector<std::string> SplitSQLScript(std::string_view script) {
    std::vector<std::string> statements;
    std::string terminator = ";";
    std::string current;
    auto finish = [&] {
        std::string text = Trim(current);
        current.clear();
        if (text.empty())
            return;
        const std::string upper = UpperCase(text);
        if (upper == "COMMIT" || upper == "COMMIT WORK")
            return;
        if (StartsStr("SET TERM", upper)) {
            // Skips the eight characters of "SET TERM"; the new terminator is the first run of
            // characters up to whitespace.
            std::string rest = Trim(text.substr(8));
            if (!rest.empty())
                terminator = Trim(rest.substr(0, rest.find_first_of(" \t\r\n")));
            return;
        }
        if (StartsStr("SET SQL DIALECT", upper) || StartsStr("SET NAMES", upper))
            return;
        statements.push_back(std::move(text));
    };
    std::size_t i = 0;
    while (i < script.size()) {
        if (const std::size_t skip = QuotedOrCommentLength(script, i)) {
            // A comment before any statement text is dropped, so a statement never starts with
            // one. Comments inside a statement and quoted text are kept.
            const bool comment = script[i] == '-' || script[i] == '/';
            if (!comment || !Trim(current).empty())
                current.append(script.substr(i, skip));
            i += skip;
            continue;
        }
        // "SET TERM" ends with the terminator that is current before it.
        if (script.compare(i, terminator.size(), terminator) == 0) {
            finish();
            i += terminator.size();
            continue;
        }
        current.push_back(script[i]);
        ++i;
    }
    finish();
    return statements;
}

// Up to 31 characters; the first must be a letter, and the rest letters, digits, '_' or '$'.
// "RDB$X" passes; "_A" fails.
bool IsSQLIdentifier(std::string_view name) {
    if (name.empty() || name.size() > 31 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!IsSQLWordChar(c))
            return false;
    return true;
}

} // namespace eqir
