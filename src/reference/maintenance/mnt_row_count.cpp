#include "reference/maintenance/mnt_row_count.h"

#include "data/local_query.h"
#include "data/sql_scanner.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace eqir {

namespace {

bool IsOneOf(const std::string& word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

/// The columns the counts carry: a condition on these alone chooses whole periods.
bool IsCountedColumn(const std::string& word) {
    return IsOneOf(word, {"ID_TABLENAME", "DATEB", "DATEE"});
}

bool IsSymbol(const std::vector<TSqlToken>& t, std::size_t i, std::string_view symbol) {
    return i < t.size() && t[i].Kind == TSqlTokenKind::Symbol && t[i].Upper == symbol;
}

bool IsWord(const std::vector<TSqlToken>& t, std::size_t i, std::string_view word) {
    return i < t.size() && t[i].Kind == TSqlTokenKind::Word && t[i].Upper == word;
}

} // namespace

std::string ItemCountStatement(std::string_view select) {
    const std::string unordered = WithoutOrderBy(select);
    // A select holding anything the strict reading does not know (a comment, a quoted name,
    // an unknown character, unterminated text) is counted the ordinary way.
    const auto read = SqlTokens(unordered, TSqlTokenMode::Strict);
    if (!read || read->empty())
        return {};
    const std::vector<TSqlToken>& t = *read;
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
        else if (t[i].Kind == TSqlTokenKind::Word) {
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
    if (i < t.size() && t[i].Kind == TSqlTokenKind::Word && t[i].Upper != "WHERE") {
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
    const std::size_t conditionAt = t[i].Start + 5;
    // The condition may name the counted columns (bare or through the table's name), compare
    // them with literals and parameters, and join such tests with AND, OR and NOT.
    depth = 0;
    for (++i; i < t.size(); ++i) {
        const TSqlToken& token = t[i];
        if (token.Kind == TSqlTokenKind::Word) {
            if (IsSymbol(t, i + 1, ".")) {
                if (token.Upper != alias || i + 2 >= t.size() ||
                    t[i + 2].Kind != TSqlTokenKind::Word || !IsCountedColumn(t[i + 2].Upper))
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
        count.StatementBound = query.StatementBound;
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
