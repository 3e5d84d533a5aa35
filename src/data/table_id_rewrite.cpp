/*
 * Rewrites table ids inside statement texts by scanning them character by character. Quoted text
 * and comments are stepped over whole through QuotedOrCommentLength, and the result is built by
 * copying the unchanged spans between replacements. Conditions are found as a table-id field word,
 * "=" and a plain number. In an insert, each VALUES list is paired with the column list closed
 * just before it, and the value standing at a table-id column is replaced. AllPeriodsSelect
 * instead works by plain text replacement on a code table's select.
 */
#include "data/table_id_rewrite.h"

#include "data/sql_text.h"
#include "platform/sysutils.h"

#include <cctype>
#include <vector>

namespace eqir {
namespace {

/// Where the quoted text or comment starting at `i` ends (one past it); `i` when none starts.
std::size_t SkipQuotedOrComment(std::string_view s, std::size_t i) {
    return i + QuotedOrCommentLength(s, i);
}

// A whole-word match against TableIdFields with case ignored: "id_tablename" counts,
// "ID_TABLENAMES" does not.
bool IsTableIdField(std::string_view word) {
    for (std::string_view f : TableIdFields)
        if (SameText(word, f))
            return true;
    return false;
}

/// Blanks (and comments) from `i` on.
std::size_t SkipBlanks(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        const std::size_t j = SkipQuotedOrComment(s, i);
        // A quote starts a literal, not a blank, so the walk stops on it; a comment is stepped
        // over whole and the walk goes on after it.
        if (j == i || s[i] == '\'' || s[i] == '"')
            break;
        i = j;
    }
    return i;
}

/// The name of the word ending at `end` (after an optional "alias." prefix, the last part).
std::string_view WordBefore(std::string_view s, std::size_t end) {
    std::size_t b = end;
    // Walks back over word characters only; an `end` with no word character before it gives an
    // empty view.
    while (b > 0 && IsSQLWordChar(s[b - 1]))
        --b;
    return s.substr(b, end - b);
}

/// Splits the text inside parentheses at top-level commas; positions relative to `s`.
struct TPart {
    std::size_t Begin, End;
};
// Commas inside quotes or comments are passed with them, and commas inside nested parentheses by
// the depth count, so "a, f(b, c), d" gives three parts. There is always at least one part: an
// empty range gives one empty part.
std::vector<TPart> SplitList(std::string_view s, std::size_t begin, std::size_t end) {
    std::vector<TPart> parts;
    int depth = 0;
    std::size_t start = begin;
    for (std::size_t i = begin; i < end;) {
        const std::size_t j = SkipQuotedOrComment(s, i);
        if (j != i) {
            i = j;
            continue;
        }
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')')
            --depth;
        else if (s[i] == ',' && depth == 0) {
            parts.push_back({start, i});
            start = i + 1;
        }
        ++i;
    }
    parts.push_back({start, end});
    return parts;
}

/// The position of the parenthesis closing the one at `open`; npos when none.
std::size_t MatchingParen(std::string_view s, std::size_t open) {
    // The depth starts at 0, so the parenthesis at `open` raises it to 1: in "(a(b))" with `open`
    // 0 the result is 5. Parentheses in quotes or comments do not count.
    int depth = 0;
    for (std::size_t i = open; i < s.size();) {
        const std::size_t j = SkipQuotedOrComment(s, i);
        if (j != i) {
            i = j;
            continue;
        }
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')' && --depth == 0)
            return i;
        ++i;
    }
    return std::string_view::npos;
}

std::string Trimmed(std::string_view s, TPart p) {
    return Trim(s.substr(p.Begin, p.End - p.Begin));
}

} // namespace

std::string ReplaceTableIdConditions(std::string_view statements, int oldId, int newId) {
    return ReplaceTableIdConditions(statements, std::map<int, int>{{oldId, newId}});
}

std::string ReplaceTableIdConditions(std::string_view statements, const std::map<int, int>& ids) {
    // Keys are the decimal texts of the old ids, so a number matches only as written so: "5"
    // matches id 5 and "05" does not. A negative id never matches, since the scan below reads
    // digits only.
    std::map<std::string, int, std::less<>> byText;
    for (const auto& [from, to] : ids)
        byText.emplace(std::to_string(from), to);
    std::string out;
    // `copied` is where the next unchanged span of `statements` begins; `out` gets each such span,
    // then a replacement.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < statements.size();) {
        const std::size_t j = SkipQuotedOrComment(statements, i);
        if (j != i) {
            i = j;
            continue;
        }
        // Only a position where a word starts is read, and the whole word must be a table-id field
        // name.
        if (!IsSQLWordChar(statements[i]) || (i > 0 && IsSQLWordChar(statements[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < statements.size() && IsSQLWordChar(statements[end]))
            ++end;
        const std::string_view word = statements.substr(i, end - i);
        i = end;
        if (!IsTableIdField(word))
            continue;
        std::size_t k = SkipBlanks(statements, end);
        if (k >= statements.size() || statements[k] != '=')
            continue;
        k = SkipBlanks(statements, k + 1);
        std::size_t numberEnd = k;
        while (numberEnd < statements.size() &&
               std::isdigit(static_cast<unsigned char>(statements[numberEnd])))
            ++numberEnd;
        // A number must be there and end at a non-word character, so ":P" or "12AB" are passed
        // over.
        if (numberEnd == k || (numberEnd < statements.size() && IsSQLWordChar(statements[numberEnd])))
            continue;
        // The replacement goes to `out` and the scan resumes after the number, so each number is
        // replaced at most once. With {5 -> 7, 7 -> 5}, "ID_TABLENAME = 5 OR ID_RELATNAME=7"
        // becomes "ID_TABLENAME = 7 OR ID_RELATNAME=5".
        if (const auto it = byText.find(statements.substr(k, numberEnd - k)); it != byText.end()) {
            out.append(statements.substr(copied, k - copied));
            out += std::to_string(it->second);
            copied = numberEnd;
        }
        i = numberEnd;
    }
    out.append(statements.substr(copied));
    return out;
}

std::string ReplaceTableIdInsertValues(std::string_view statements, int oldId, int newId) {
    const std::string oldText = std::to_string(oldId);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < statements.size();) {
        const std::size_t j = SkipQuotedOrComment(statements, i);
        if (j != i) {
            i = j;
            continue;
        }
        // Each "VALUES (" pairs with the column list closed just before it.
        if (!(i + 6 <= statements.size() && SameText(statements.substr(i, 6), "VALUES") &&
              (i == 0 || !IsSQLWordChar(statements[i - 1])) &&
              (i + 6 == statements.size() || !IsSQLWordChar(statements[i + 6])))) {
            ++i;
            continue;
        }
        const std::size_t valuesOpen = SkipBlanks(statements, i + 6);
        // Walks back over white space only, not comments; `columnsClose` ends one past the column
        // list's closing parenthesis.
        std::size_t columnsClose = i;
        while (columnsClose > 0 &&
               std::isspace(static_cast<unsigned char>(statements[columnsClose - 1])))
            --columnsClose;
        i += 6;
        if (valuesOpen >= statements.size() || statements[valuesOpen] != '(' || columnsClose == 0 ||
            statements[columnsClose - 1] != ')')
            continue;
        // The column list's opening parenthesis: the nearest one before at depth 0.
        int depth = 0;
        std::size_t columnsOpen = std::string_view::npos;
        // Starts at the character before that closing parenthesis and stops at 0; a nested ")"
        // raises the depth that the "(" opening it lowers again.
        for (std::size_t p = columnsClose - 1; p-- > 0;) {
            if (statements[p] == ')')
                ++depth;
            else if (statements[p] == '(') {
                if (depth == 0) {
                    columnsOpen = p;
                    break;
                }
                --depth;
            }
        }
        const std::size_t valuesClose = MatchingParen(statements, valuesOpen);
        if (columnsOpen == std::string_view::npos || valuesClose == std::string_view::npos)
            continue;
        const auto columns = SplitList(statements, columnsOpen + 1, columnsClose - 1);
        const auto values = SplitList(statements, valuesOpen + 1, valuesClose);
        // Lists of unequal length are left as they are, since columns and values cannot be paired.
        if (columns.size() != values.size())
            continue;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string column = Trimmed(statements, columns[c]);
            // The column's last word decides, and the trimmed value must be exactly the old id:
            // "12" matches old id 12, "12 + 0" does not.
            if (!IsTableIdField(WordBefore(column, column.size())) ||
                Trimmed(statements, values[c]) != oldText)
                continue;
            // The trimmed value equals the old id, so its first occurrence from the part's start
            // is the value itself. With old 12 and new 30, "(ID_TABLENAME, NAME) VALUES ( 12,
            // 'x')" becomes "... VALUES ( 30, 'x')".
            const std::size_t at = statements.find(oldText, values[c].Begin);
            out.append(statements.substr(copied, at - copied));
            out += std::to_string(newId);
            copied = at + oldText.size();
        }
        i = valuesClose + 1;
    }
    out.append(statements.substr(copied));
    return out;
}

std::string AllPeriodsSelect(std::string_view select, bool isRelation) {
    std::string text(select);
    // Both tables' filters are replaced whatever `isRelation` says.
    for (const char* table : {"TABLEITEM", "RELATITEM"}) {
        const std::string filter = std::string("( ") + table +
                                   ".DateB <= :DateMaintenance ) AND ( " + table +
                                   ".DateE > :DateMaintenance )";
        // Only a filter written with exactly these single spaces is found; the replacement keeps
        // the WHERE or AND around it well formed.
        text = StringReplace(text, filter, " ( 1 = 1 ) ", rfReplaceAll | rfIgnoreCase);
    }
    const std::size_t order = PosText("ORDER BY", text); // 1-based, 0 when none
    // Everything from the first "ORDER BY" on is cut, whatever follows it, and the walk order
    // below takes its place.
    if (order > 0)
        text.erase(order - 1);
    text += isRelation ? " ORDER BY TICODE1, TICODE2, TICODE3, TICODE4, RELATITEM.DateB "
                       : " ORDER BY TABLEITEM.DateB ";
    return text;
}

} // namespace eqir
