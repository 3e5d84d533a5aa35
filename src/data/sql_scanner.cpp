/*
 * Reads select statements as token lists and rewrites them by splicing the original text at token
 * offsets, so spelling, spacing and nested parts outside the cut points come through as written.
 * SqlTokens makes one pass over the text and records each token's parenthesis depth; the helpers
 * here then look only at depth-0 words, so nested selects and function arguments never match.
 * Every rewrite tokenizes in lenient mode and so cannot fail: it finds SELECT, FROM and the
 * section keywords, then joins substrings taken between token Start and End positions. The derived
 * count form reuses the ORDER BY removal and wraps its result.
 */
#include "data/sql_scanner.h"

#include "data/sql_text.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

namespace eqir {

namespace {

using Token = TSqlToken;

// The dereference cannot fail: every nullopt return in SqlTokens is guarded by the strict flag.
std::vector<Token> Tokenize(std::string_view s) {
    return *SqlTokens(s, TSqlTokenMode::Lenient);
}

bool IsWordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Word tokens carry upper-cased text, so callers pass upper-case keywords and the match ignores
// the case of the statement.
bool IsTop(const Token& t, std::string_view word) {
    return t.Kind == TSqlTokenKind::Word && t.Depth == 0 && t.Upper == word;
}

// A top-level keyword that starts a section after FROM.
bool IsSectionStart(const std::vector<Token>& t, std::size_t i) {
    if (t[i].Kind != TSqlTokenKind::Word || t[i].Depth != 0)
        return false;
    const std::string& w = t[i].Upper;
    // GROUP and ORDER count only when followed by a top-level BY, and FOR only before UPDATE.
    auto nextIs = [&](std::string_view word) { return i + 1 < t.size() && IsTop(t[i + 1], word); };
    return w == "WHERE" || w == "HAVING" || w == "UNION" || w == "PLAN" || w == "ROWS" ||
           (w == "GROUP" && nextIs("BY")) || (w == "ORDER" && nextIs("BY")) ||
           (w == "FOR" && nextIs("UPDATE"));
}

// Returns t.size() when the word is absent, or when `from` is already past the end; callers use
// that value as "not found".
std::size_t FindTop(const std::vector<Token>& t, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i < t.size(); ++i)
        if (IsTop(t[i], word))
            return i;
    return t.size();
}

// Splits on whitespace only, so "COALESCE(a, b) x" gives "COALESCE(a,", "b)" and "x"; callers use
// only the last word and the word count.
std::vector<std::string> SplitWords(std::string_view item) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < item.size()) {
        while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i])))
            ++i;
        std::size_t j = i;
        while (j < item.size() && !std::isspace(static_cast<unsigned char>(item[j])))
            ++j;
        if (j > i)
            words.emplace_back(item.substr(i, j - i));
        i = j;
    }
    return words;
}

} // namespace

std::optional<std::vector<TSqlToken>> SqlTokens(std::string_view s, TSqlTokenMode mode) {
    const bool strict = mode == TSqlTokenMode::Strict;
    std::vector<TSqlToken> tokens;
    // One allocation for the tokens of most texts: growing the vector step by step costs more
    // than the reading itself once it outgrows the allocator's small blocks.
    tokens.reserve(s.size() / 4 + 8);
    // Each token stores the depth in force when it is read. An unmatched ')' makes the depth
    // negative, so no later token counts as top level.
    int depth = 0;
    // Start and End are byte offsets into `s`. Only words are upper-cased; text, names and symbols
    // keep their spelling.
    auto add = [&](TSqlTokenKind kind, std::size_t from, std::size_t to) {
        std::string text(s.substr(from, to - from));
        if (kind == TSqlTokenKind::Word)
            text = UpperCase(text);
        tokens.push_back({kind, from, to, depth, std::move(text)});
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '\'' || c == '"') {
            // A doubled quote stands for one inside the text.
            std::size_t j = i + 1;
            // For 'it''s' the pair at "''" is stepped over, and the loop stops on the final quote.
            // When no closing quote exists, j reaches s.size().
            while (j < s.size()) {
                if (s[j] == c && j + 1 < s.size() && s[j + 1] == c)
                    j += 2;
                else if (s[j] == c)
                    break;
                else
                    ++j;
            }
            // In strict mode a double-quoted name, or text that runs to the end, rejects the whole
            // statement.
            if (strict && (c == '"' || j >= s.size()))
                return std::nullopt;
            // An unterminated text token is clamped so that it ends at the end of `s`.
            add(c == '"' ? TSqlTokenKind::QuotedName : TSqlTokenKind::Text, i,
                std::min(j + 1, s.size()));
            i = std::min(j + 1, s.size());
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            if (strict)
                return std::nullopt;
            // The engine ends the comment at a CR as well as at a LF.
            const std::size_t e = s.find_first_of("\r\n", i);
            i = e == std::string_view::npos ? s.size() : e;
        } else if (bool closed = false; const std::size_t q = QTextLength(s, i, &closed)) {
            // q'<c>...<c>' text ends at its closing character and a quote, whatever quotes
            // stand inside.
            if (strict)
                return std::nullopt;
            const std::size_t end = i + q;
            add(TSqlTokenKind::Text, i, end);
            // Unterminated text never ends with its quote: readers refuse it.
            if (!closed && tokens.back().Upper.back() == '\'')
                tokens.back().Upper.pop_back();
            i = end;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            if (strict)
                return std::nullopt;
            // An unclosed block comment swallows the rest of the text.
            const std::size_t e = s.find("*/", i + 2);
            i = e == std::string_view::npos ? s.size() : e + 2;
        } else if (IsWordStart(c)) {
            std::size_t j = i;
            while (j < s.size() && IsWordChar(s[j]))
                ++j;
            add(TSqlTokenKind::Word, i, j);
            i = j;
        } else if (const std::size_t number = SQLNumberLength(s, i)) {
            add(TSqlTokenKind::Number, i, i + number);
            i += number;
        } else if (c == ':' && i + 1 < s.size() && IsWordStart(s[i + 1])) {
            std::size_t j = i + 1;
            while (j < s.size() && IsWordChar(s[j]))
                ++j;
            add(TSqlTokenKind::Param, i, j);
            i = j;
        } else {
            // Two-character operators are tried first, so "<=" is one token, not "<" followed by
            // "=".
            static constexpr std::string_view pairs[] = {"<=", ">=", "<>", "!=", "^=", "~=", "||"};
            const std::string_view two = s.substr(i, 2);
            const bool pair = std::find(std::begin(pairs), std::end(pairs), two) != std::end(pairs);
            const bool known =
                pair || std::string_view("=<>(),.+-*/").find(c) != std::string_view::npos;
            if (strict && !known)
                return std::nullopt;
            // Decrementing before adding gives ')' the same depth as its '('. In "f(a)" both
            // parentheses are at 0 and "a" is at 1.
            if (c == ')')
                --depth;
            // In lenient mode any other character, such as ';', becomes a one-character Symbol.
            add(TSqlTokenKind::Symbol, i, i + (pair ? 2 : 1));
            if (c == '(')
                ++depth;
            i += pair ? 2 : 1;
        }
    }
    return tokens;
}

std::optional<std::string> ContextDependentWordOf(std::string_view statement) {
    // The update user reads these as well as the server's login, but what they give differs.
    static constexpr std::string_view Prefixes[] = {"MON$", "SEC$"};
    static constexpr std::string_view Words[] = {"CURRENT_USER",         "USER",
                                                 "CURRENT_ROLE",         "CURRENT_CONNECTION",
                                                 "CURRENT_TRANSACTION",  "RDB$GET_CONTEXT",
                                                 "RDB$SET_CONTEXT",      "RDB$ROLE_IN_USE",
                                                 "RDB$SYSTEM_PRIVILEGE", "RDB$GET_TRANSACTION_CN"};
    // Only Word tokens are checked, so a matching name inside quotes or in a comment is never
    // reported. Words are already upper-case, so "mon$attachments" matches the "MON$" prefix.
    for (const TSqlToken& token : Tokenize(statement)) {
        if (token.Kind != TSqlTokenKind::Word)
            continue;
        for (std::string_view prefix : Prefixes)
            if (token.Upper.compare(0, prefix.size(), prefix) == 0)
                return token.Upper;
        if (std::find(std::begin(Words), std::end(Words), token.Upper) != std::end(Words))
            return token.Upper;
    }
    return std::nullopt;
}

// For "SELECT a.ID, NAME AS N FROM T": with field "id", the one-word item "a.ID" shows "ID" and is
// returned whole. With field "n", the item "NAME AS N" loses its last word and its AS, giving
// "NAME".
std::string ColumnOfField(std::string_view statement, std::string_view fieldName) {
    const auto t = Tokenize(statement);
    const std::size_t sel = FindTop(t, "SELECT");
    if (sel == t.size())
        return std::string(fieldName);
    // Without a FROM, `from` is t.size(), and the list runs to the end of the statement.
    const std::size_t from = FindTop(t, "FROM", sel + 1);
    std::size_t listStart = t[sel].End;
    // A DISTINCT or ALL qualifier is moved out of the way so that it does not become part of the
    // first item.
    if (sel + 1 < from && (IsTop(t[sel + 1], "DISTINCT") || IsTop(t[sel + 1], "ALL")))
        listStart = t[sel + 1].End;
    const std::size_t listEnd = from < t.size() ? t[from].Start : statement.size();
    // Items end at top-level commas.
    std::vector<std::string_view> items;
    std::size_t itemStart = listStart;
    for (std::size_t i = sel + 1; i < from; ++i) {
        // Skips the DISTINCT or ALL token itself. Commas inside parentheses have depth above 0, so
        // they do not split items.
        if (t[i].Start < listStart)
            continue;
        if (t[i].Kind == TSqlTokenKind::Symbol && t[i].Depth == 0 && t[i].Upper == ",") {
            items.push_back(statement.substr(itemStart, t[i].Start - itemStart));
            itemStart = t[i].End;
        }
    }
    items.push_back(statement.substr(itemStart, listEnd - itemStart));
    for (std::string_view item : items) {
        const auto words = SplitWords(item);
        if (words.empty())
            continue;
        std::string visible;
        if (words.size() == 1) {
            // A single qualified word is seen by the part after its first dot.
            const std::size_t dot = words[0].find('.');
            visible = dot == std::string::npos ? words[0] : words[0].substr(dot + 1);
        } else {
            visible = words.back();
        }
        if (!SameText(visible, fieldName))
            continue;
        if (words.size() == 1)
            return words[0];
        std::string expr = Trim(item);
        expr = TrimRight(expr.substr(0, expr.size() - words.back().size()));
        // Removes a trailing AS keyword left after the alias is dropped; the space left behind is
        // trimmed on return.
        if (EndsText(" AS", expr) || SameText(expr, "AS"))
            expr = expr.substr(0, expr.size() - 2);
        return Trim(expr);
    }
    return std::string(fieldName);
}

// "SELECT * FROM T WHERE A=1 OR B=2 ORDER BY C" with "X=3" gives "SELECT * FROM T WHERE (A=1 OR
// B=2) AND X=3 ORDER BY C".
std::string InsertWhereCondition(std::string_view statement, std::string_view condition) {
    const auto t = Tokenize(statement);
    const std::size_t sel = FindTop(t, "SELECT");
    // Without a SELECT, FROM is searched from the start. Without a FROM, no section is found and
    // the new WHERE is appended at the end.
    const std::size_t from = FindTop(t, "FROM", sel == t.size() ? 0 : sel + 1);
    std::size_t section = t.size();
    for (std::size_t i = from + 1; i < t.size(); ++i)
        if (IsSectionStart(t, i)) {
            section = i;
            break;
        }
    std::string head, where;
    std::size_t restFrom = 0;
    if (section < t.size() && t[section].Upper == "WHERE") {
        std::size_t next = t.size();
        for (std::size_t i = section + 1; i < t.size(); ++i)
            if (IsSectionStart(t, i) && t[i].Upper != "WHERE") {
                next = i;
                break;
            }
        const std::size_t oldEnd = next < t.size() ? t[next].Start : statement.size();
        head = std::string(statement.substr(0, t[section].Start));
        const std::string oldCondition =
            Trim(statement.substr(t[section].End, oldEnd - t[section].End));
        where = std::string(statement.substr(t[section].Start, t[section].End - t[section].Start)) +
                " (" + oldCondition + ") AND " + std::string(condition) + " ";
        restFrom = next;
    } else {
        const std::size_t at = section < t.size() ? t[section].Start : statement.size();
        head = std::string(statement.substr(0, at));
        where = " WHERE " + std::string(condition) + " ";
        restFrom = section;
    }
    std::string rest;
    // The kept rest stops at the first top-level UNION. When the section found was the UNION
    // itself, the rest is empty, so the union's branches are dropped.
    if (restFrom < t.size()) {
        std::size_t end = statement.size();
        for (std::size_t i = restFrom; i < t.size(); ++i)
            if (IsTop(t[i], "UNION")) {
                end = t[i].Start;
                break;
            }
        rest = std::string(statement.substr(t[restFrom].Start, end - t[restFrom].Start));
    }
    return head + where + rest;
}

// "SELECT A, B FROM T WHERE X=1" becomes "SELECT COUNT (*) FROM T WHERE X=1" with counted true.
std::string CountStatement(std::string_view statement, bool& counted) {
    counted = false;
    const auto t = Tokenize(statement);
    const std::size_t sel = FindTop(t, "SELECT");
    if (sel == t.size())
        return std::string(statement);
    std::size_t stop = t.size();
    // Only a top-level DISTINCT stops the search; COUNT(DISTINCT x) is at depth 1 and is passed
    // over.
    for (std::size_t i = sel + 1; i < t.size(); ++i)
        if (IsTop(t[i], "FROM") || IsTop(t[i], "DISTINCT")) {
            stop = i;
            break;
        }
    if (stop == t.size() || t[stop].Upper != "FROM")
        return std::string(statement);
    // A row limit keeps only some rows: COUNT over the whole source would count them all.
    if (sel + 1 < t.size() && (IsTop(t[sel + 1], "FIRST") || IsTop(t[sel + 1], "SKIP")))
        return std::string(statement);
    // Any grouping, union, sort or row limit after FROM changes how many rows come back, so such a
    // statement is returned untouched.
    for (std::size_t i = stop + 1; i < t.size(); ++i) {
        if (IsTop(t[i], "HAVING") || IsTop(t[i], "UNION") || IsTop(t[i], "ROWS") ||
            IsTop(t[i], "OFFSET") || IsTop(t[i], "FETCH"))
            return std::string(statement);
        if ((IsTop(t[i], "GROUP") || IsTop(t[i], "ORDER")) && i + 1 < t.size() &&
            IsTop(t[i + 1], "BY"))
            return std::string(statement);
    }
    counted = true;
    return std::string(statement.substr(0, t[sel].End)) + " COUNT (*) " +
           std::string(statement.substr(t[stop].Start));
}

std::string WithoutOrderBy(std::string_view statement) {
    const auto t = Tokenize(statement);
    std::size_t order = t.size();
    // The loop keeps overwriting `order`, so the last top-level ORDER BY is the one found.
    for (std::size_t i = 0; i + 1 < t.size(); ++i)
        if (IsTop(t[i], "ORDER") && IsTop(t[i + 1], "BY"))
            order = i;
    if (order == t.size())
        return std::string(statement);
    // Anything after the sort that is not part of it (a row limit, a lock) keeps the sort.
    for (std::size_t i = order + 2; i < t.size(); ++i)
        if (IsTop(t[i], "ROWS") || IsTop(t[i], "OFFSET") || IsTop(t[i], "FETCH") ||
            IsTop(t[i], "FOR") || IsTop(t[i], "WITH") || IsTop(t[i], "PLAN") ||
            (t[i].Depth == 0 && t[i].Upper == ";"))
            return std::string(statement);
    // "SELECT * FROM T ORDER BY A" gives "SELECT * FROM T". Adding " ROWS 10" after the sort
    // returns the statement unchanged.
    return TrimRight(std::string(statement.substr(0, t[order].Start)));
}

std::string DerivedCountStatement(std::string_view statement) {
    // The empty check comes first, so t[0] is read only when it exists.
    if (const auto t = Tokenize(statement); t.empty() || !IsTop(t[0], "SELECT"))
        return {};
    const std::string unordered = WithoutOrderBy(statement);
    // Ends at the last token, so a closing "--" note cannot swallow the parenthesis.
    const auto t = Tokenize(unordered);
    // `unordered` still starts with SELECT, so t.back() exists. "SELECT * FROM T -- all" gives
    // "SELECT COUNT (*) FROM (SELECT * FROM T) ".
    return "SELECT COUNT (*) FROM (" + unordered.substr(0, t.back().End) + ") ";
}

} // namespace eqir
