#include "reference/maintenance/mnt_row_count.h"

#include "data/local_query.h"
#include "data/sql_scanner.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace eqir {

namespace {

enum class TTokenKind { Word, Number, Text, Param, Symbol };

struct TToken {
    TTokenKind Kind;
    std::string Upper; // words upper-cased; other tokens as written
    std::size_t At = 0;
};

bool IsWordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

/// The tokens of `sql`; none when it holds anything this reading does not know (comments,
/// double quotes, unterminated text), so that such a select is counted the ordinary way.
std::optional<std::vector<TToken>> Tokens(std::string_view sql) {
    std::vector<TToken> tokens;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (IsWordStart(c)) {
            const std::size_t from = i;
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            tokens.push_back(
                {TTokenKind::Word, UpperCase(std::string(sql.substr(from, i - from))), from});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            const std::size_t from = i;
            while (i < sql.size() &&
                   (std::isdigit(static_cast<unsigned char>(sql[i])) || sql[i] == '.'))
                ++i;
            tokens.push_back({TTokenKind::Number, std::string(sql.substr(from, i - from)), from});
        } else if (c == '\'') {
            const std::size_t from = i++;
            for (;;) {
                if (i >= sql.size())
                    return std::nullopt;
                if (sql[i] == '\'') {
                    if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            tokens.push_back({TTokenKind::Text, std::string(sql.substr(from, i - from)), from});
        } else if (c == ':' && i + 1 < sql.size() && IsWordStart(sql[i + 1])) {
            const std::size_t from = i++;
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            tokens.push_back({TTokenKind::Param, std::string(sql.substr(from, i - from)), from});
        } else {
            static constexpr std::string_view pairs[] = {"<=", ">=", "<>", "!=", "^=", "~=", "||"};
            const std::string_view two = sql.substr(i, 2);
            if (std::find(std::begin(pairs), std::end(pairs), two) != std::end(pairs)) {
                tokens.push_back({TTokenKind::Symbol, std::string(two), i});
                i += 2;
            } else if (std::string_view("=<>(),.+-*/").find(c) != std::string_view::npos) {
                tokens.push_back({TTokenKind::Symbol, std::string(1, c), i});
                ++i;
            } else {
                return std::nullopt;
            }
        }
    }
    return tokens;
}

bool IsOneOf(const std::string& word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

/// The columns the counts carry: a condition on these alone chooses whole periods.
bool IsCountedColumn(const std::string& word) {
    return IsOneOf(word, {"ID_TABLENAME", "DATEB", "DATEE"});
}

bool IsSymbol(const std::vector<TToken>& t, std::size_t i, std::string_view symbol) {
    return i < t.size() && t[i].Kind == TTokenKind::Symbol && t[i].Upper == symbol;
}

bool IsWord(const std::vector<TToken>& t, std::size_t i, std::string_view word) {
    return i < t.size() && t[i].Kind == TTokenKind::Word && t[i].Upper == word;
}

} // namespace

std::string ItemCountStatement(std::string_view select) {
    const std::string unordered = WithoutOrderBy(select);
    const auto read = Tokens(unordered);
    if (!read || read->empty())
        return {};
    const std::vector<TToken>& t = *read;
    if (!IsWord(t, 0, "SELECT"))
        return {};
    // The select list: one row per item, so no aggregate, window, DISTINCT, row limit or
    // nested select.
    std::size_t i = 1;
    int depth = 0;
    for (; i < t.size(); ++i) {
        if (IsSymbol(t, i, "("))
            ++depth;
        else if (IsSymbol(t, i, ")") && --depth < 0)
            return {};
        else if (t[i].Kind == TTokenKind::Word) {
            if (depth == 0 && t[i].Upper == "FROM")
                break;
            if (IsOneOf(t[i].Upper, {"SELECT", "DISTINCT", "FIRST", "SKIP", "COUNT", "SUM", "MIN",
                                     "MAX", "AVG", "LIST", "OVER"}))
                return {};
        }
    }
    if (i >= t.size() || !IsWord(t, ++i, "TABLEITEM"))
        return {};
    std::string alias = "TABLEITEM";
    ++i;
    if (IsWord(t, i, "AS"))
        ++i;
    if (i < t.size() && t[i].Kind == TTokenKind::Word && t[i].Upper != "WHERE") {
        if (IsOneOf(t[i].Upper,
                    {"JOIN", "LEFT", "RIGHT", "INNER", "FULL", "CROSS", "NATURAL", "GROUP",
                     "HAVING", "ORDER", "PLAN", "UNION", "ROWS", "FOR", "WITH", "AS"}))
            return {};
        alias = t[i].Upper;
        ++i;
    } else if (IsWord(t, i - 1, "AS")) {
        return {};
    }
    std::string statement = "SELECT COALESCE(SUM(N), 0) FROM TABLEITEM_COUNTS " + alias;
    if (i == t.size())
        return statement;
    if (!IsWord(t, i, "WHERE"))
        return {};
    const std::size_t conditionAt = t[i].At + 5;
    // The condition may name the counted columns (bare or through the table's name), compare
    // them with literals and parameters, and join such tests with AND, OR and NOT.
    depth = 0;
    for (++i; i < t.size(); ++i) {
        const TToken& token = t[i];
        if (token.Kind == TTokenKind::Word) {
            if (IsSymbol(t, i + 1, ".")) {
                if (token.Upper != alias || i + 2 >= t.size() ||
                    t[i + 2].Kind != TTokenKind::Word || !IsCountedColumn(t[i + 2].Upper))
                    return {};
                i += 2;
            } else if (!IsCountedColumn(token.Upper) &&
                       !IsOneOf(token.Upper, {"AND", "OR", "NOT", "IS", "NULL", "BETWEEN", "IN"})) {
                return {};
            }
        } else if (IsSymbol(t, i, "(")) {
            ++depth;
        } else if (IsSymbol(t, i, ")")) {
            if (--depth < 0)
                return {};
        } else if (IsSymbol(t, i, ".")) {
            return {};
        }
    }
    if (depth != 0)
        return {};
    return statement + " WHERE" + unordered.substr(conditionAt);
}

std::optional<int> CountItemsByPeriod(TCustomLocalQuery& query) {
    const std::string statement = ItemCountStatement(query.SQL());
    if (statement.empty())
        return std::nullopt;
    try {
        TLocalQuery count(query.Database());
        // The same snapshot as the rows the grid shows.
        if (query.Transaction())
            count.SetTransaction(query.Transaction());
        count.SetSQL(statement);
        for (int p = 0; p < count.Params().Count(); ++p)
            if (TParam* source = query.Params().FindParam(count.Params()[p].Name))
                count.Params()[p].Value = source->Value;
        count.Open();
        if (count.Eof())
            return std::nullopt;
        return count.Fields(0).AsInteger();
    } catch (const Exception&) {
        // A database made before the counts existed.
        return std::nullopt;
    }
}

} // namespace eqir
