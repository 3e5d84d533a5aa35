#include "data/join_product.h"

#include "data/sql_scanner.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace eqir {

namespace {

using TTokens = std::vector<TSqlToken>;

/// Words that end a select's FROM list, or its WHERE, at their level.
constexpr std::array<std::string_view, 11> ClauseEnds{
    "WHERE", "GROUP", "HAVING", "ORDER", "UNION", "PLAN", "ROWS", "FOR", "WITH", "FETCH", "OFFSET"};
/// Words that begin the next join of a FROM list (and so end an ON condition).
constexpr std::array<std::string_view, 8> JoinWords{"JOIN", "INNER", "LEFT",  "RIGHT",
                                                    "FULL", "OUTER", "CROSS", "NATURAL"};

bool IsWord(const TSqlToken& t, std::string_view word) {
    return t.Kind == TSqlTokenKind::Word && t.Upper == word;
}

bool IsSymbol(const TSqlToken& t, std::string_view symbol) {
    return t.Kind == TSqlTokenKind::Symbol && t.Upper == symbol;
}

template <std::size_t N>
bool IsOneOf(const TSqlToken& t, const std::array<std::string_view, N>& words) {
    return t.Kind == TSqlTokenKind::Word &&
           std::find(words.begin(), words.end(), t.Upper) != words.end();
}

/// The ")" that closes the "(" at `open`; the end of the tokens when none does.
std::size_t Closing(const TTokens& tokens, std::size_t open) {
    for (std::size_t i = open + 1; i < tokens.size(); ++i)
        if (tokens[i].Depth <= tokens[open].Depth)
            return IsSymbol(tokens[i], ")") && tokens[i].Depth == tokens[open].Depth
                       ? i
                       : tokens.size();
    return tokens.size();
}

/// Where the clause that begins after `begin` at depth `depth` ends: at a word of `ends` or a
/// ";" at that depth, or where that depth closes.
template <std::size_t N>
std::size_t ClauseEnd(const TTokens& tokens, std::size_t begin, int depth,
                      const std::array<std::string_view, N>& ends) {
    std::size_t i = begin;
    for (; i < tokens.size(); ++i) {
        const TSqlToken& t = tokens[i];
        if (t.Depth < depth ||
            (t.Depth == depth && (IsOneOf(t, ends) || IsSymbol(t, ";") || IsWord(t, "SELECT"))))
            break;
    }
    return i;
}

/// One item of a FROM list: a table or a derived table.
struct TItem {
    /// The alias, or the table's name without one: what conditions qualify its columns by.
    std::string Name;
    /// As the refusal names it ("TABLEITEM T1").
    std::string Shown;
    bool OneRow = false;
};

/// A range of tokens that is one condition: a term of a WHERE, or of the ON of one item.
struct TCondition {
    std::size_t Begin;
    std::size_t End;
    /// The item whose ON it stands in; none for a term of the WHERE.
    std::optional<std::size_t> On;
};

/// One select's FROM list and conditions.
struct TProduct {
    std::vector<TItem> Items;
    std::vector<TCondition> Conditions;
    /// What sorts its rows ("ORDER BY", "DISTINCT", "GROUP BY"); empty when nothing does.
    std::string Sort;
};

/// The name after a table or derived table at `i` (skipping AS), when one stands there; `i`
/// then points past it.
std::string AliasAt(const TTokens& tokens, std::size_t& i) {
    std::size_t at = i;
    if (at < tokens.size() && IsWord(tokens[at], "AS"))
        ++at;
    if (at >= tokens.size())
        return {};
    const TSqlToken& t = tokens[at];
    const bool name = t.Kind == TSqlTokenKind::QuotedName ||
                      (t.Kind == TSqlTokenKind::Word && !IsOneOf(t, JoinWords) &&
                       !IsOneOf(t, ClauseEnds) && !IsWord(t, "ON") && !IsWord(t, "USING"));
    if (!name)
        return {};
    i = at + 1;
    return t.Upper;
}

/// [begin, end) without the parentheses that enclose all of it.
void Unwrap(const TTokens& tokens, std::size_t& begin, std::size_t& end) {
    while (begin + 1 < end && IsSymbol(tokens[begin], "(") && Closing(tokens, begin) == end - 1) {
        ++begin;
        --end;
    }
}

/// The ANDs that join all of the condition in [begin, end) at its top: none when an OR stands
/// there (AND binds closer, so the condition is that OR); never the AND of a BETWEEN, nor one
/// inside a CASE.
std::vector<std::size_t> TopAnds(const TTokens& tokens, std::size_t begin, std::size_t end) {
    std::vector<std::size_t> ands;
    const int depth = tokens[begin].Depth;
    int cases = 0;
    bool between = false;
    for (std::size_t i = begin; i < end; ++i) {
        const TSqlToken& t = tokens[i];
        if (t.Depth != depth)
            continue;
        if (IsWord(t, "CASE"))
            ++cases;
        else if (IsWord(t, "END") && cases > 0)
            --cases;
        else if (cases > 0)
            continue;
        else if (IsWord(t, "OR"))
            return {};
        else if (IsWord(t, "BETWEEN"))
            between = true;
        else if (IsWord(t, "AND") && between)
            between = false;
        else if (IsWord(t, "AND"))
            ands.push_back(i);
    }
    return ands;
}

/// The terms of the condition in [begin, end) joined by AND at its top, a term that is one
/// parenthesised condition split the same way inside.
void AddTerms(const TTokens& tokens, std::size_t begin, std::size_t end,
              std::optional<std::size_t> on, std::vector<TCondition>& terms) {
    Unwrap(tokens, begin, end);
    if (begin >= end)
        return;
    const std::vector<std::size_t> ands = TopAnds(tokens, begin, end);
    if (ands.empty()) {
        terms.push_back({begin, end, on});
        return;
    }
    std::size_t from = begin;
    for (const std::size_t at : ands) {
        AddTerms(tokens, from, at, on, terms);
        from = at + 1;
    }
    AddTerms(tokens, from, end, on, terms);
}

/// Reads the FROM list in [begin, end) into `product`.
void ReadFromList(const TTokens& tokens, std::size_t begin, std::size_t end, TProduct& product) {
    bool expectItem = true;
    for (std::size_t i = begin; i < end; ++i) {
        const TSqlToken& t = tokens[i];
        if (expectItem) {
            expectItem = false;
            if (IsSymbol(t, "(")) {
                if (i + 1 < end && IsWord(tokens[i + 1], "SELECT")) {
                    std::size_t after = std::min(Closing(tokens, i), end) + 1;
                    TItem item;
                    item.Name = AliasAt(tokens, after);
                    item.Shown = "(SELECT ...) " + item.Name;
                    product.Items.push_back(std::move(item));
                    i = after - 1;
                } else {
                    // Joins in parentheses: their items are items of this list.
                    expectItem = true;
                }
                continue;
            }
            if (t.Kind == TSqlTokenKind::Word || t.Kind == TSqlTokenKind::QuotedName) {
                std::size_t after = i + 1;
                TItem item;
                const std::string alias = AliasAt(tokens, after);
                item.Name = alias.empty() ? t.Upper : alias;
                item.Shown = alias.empty() ? t.Upper : t.Upper + " " + alias;
                item.OneRow = t.Upper == "RDB$DATABASE";
                product.Items.push_back(std::move(item));
                i = after - 1;
                continue;
            }
        }
        if (IsSymbol(t, ",") || IsWord(t, "JOIN")) {
            expectItem = true;
        } else if (IsWord(t, "ON")) {
            std::size_t close = i + 1;
            // A ")" at its depth closes a "(" of the condition itself; the one that closes a
            // join in parentheses stands one level up.
            while (close < end && tokens[close].Depth >= t.Depth &&
                   !(tokens[close].Depth == t.Depth &&
                     (IsOneOf(tokens[close], JoinWords) || IsSymbol(tokens[close], ","))))
                ++close;
            std::optional<std::size_t> on;
            if (!product.Items.empty())
                on = product.Items.size() - 1;
            AddTerms(tokens, i + 1, close, on, product.Conditions);
            i = close - 1;
        }
    }
}

/// The select that begins at `select`: its FROM list, its WHERE's terms and its sort.
TProduct ReadSelect(const TTokens& tokens, std::size_t select) {
    TProduct product;
    const int depth = tokens[select].Depth;
    for (std::size_t i = select + 1; i < tokens.size(); ++i) {
        const TSqlToken& t = tokens[i];
        if (t.Depth < depth ||
            (t.Depth == depth && (IsSymbol(t, ";") || IsWord(t, "UNION") || IsWord(t, "SELECT"))))
            break;
        if (t.Depth != depth)
            continue;
        if (IsWord(t, "DISTINCT") && product.Items.empty()) {
            product.Sort = "DISTINCT";
        } else if (IsWord(t, "FROM") && product.Items.empty()) {
            const std::size_t end = ClauseEnd(tokens, i + 1, depth, ClauseEnds);
            ReadFromList(tokens, i + 1, end, product);
            i = end - 1;
        } else if (IsWord(t, "WHERE")) {
            const std::size_t end = ClauseEnd(tokens, i + 1, depth, ClauseEnds);
            AddTerms(tokens, i + 1, end, std::nullopt, product.Conditions);
            i = end - 1;
        } else if ((IsWord(t, "ORDER") || IsWord(t, "GROUP")) && product.Sort.empty()) {
            product.Sort = t.Upper + " BY";
        }
    }
    return product;
}

/// The one item of `product` that `name` names; none when no item or more than one does.
std::optional<std::size_t> ItemNamed(const TProduct& product, const std::string& name) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < product.Items.size(); ++i)
        if (product.Items[i].Name == name) {
            if (found)
                return std::nullopt;
            found = i;
        }
    return found;
}

/// The two items whose bare columns `condition` is the equality of ("T1.TICODE = T0.TICODE"),
/// and nothing else; none for any other condition.
std::optional<std::pair<std::size_t, std::size_t>>
EqualityOfColumns(const TTokens& tokens, const TProduct& product, TCondition condition) {
    Unwrap(tokens, condition.Begin, condition.End);
    if (condition.End - condition.Begin != 7)
        return std::nullopt;
    const auto name = [&](std::size_t i) {
        const TSqlToken& t = tokens[condition.Begin + i];
        return t.Kind == TSqlTokenKind::Word || t.Kind == TSqlTokenKind::QuotedName;
    };
    const auto symbol = [&](std::size_t i, std::string_view s) {
        return IsSymbol(tokens[condition.Begin + i], s);
    };
    if (!name(0) || !symbol(1, ".") || !name(2) || !symbol(3, "=") || !name(4) || !symbol(5, ".") ||
        !name(6))
        return std::nullopt;
    const std::optional<std::size_t> left = ItemNamed(product, tokens[condition.Begin].Upper);
    const std::optional<std::size_t> right = ItemNamed(product, tokens[condition.Begin + 4].Upper);
    if (!left || !right)
        return std::nullopt;
    return std::pair{*left, *right};
}

/// Whether item `joined` is tied: a term of the WHERE or of its own ON is the equality of a bare
/// column of it and one of a table before it (the one-row table ties nothing).
bool Tied(const TTokens& tokens, const TProduct& product, std::size_t joined) {
    for (const TCondition& condition : product.Conditions) {
        if (condition.On && *condition.On != joined)
            continue;
        const auto items = EqualityOfColumns(tokens, product, condition);
        if (!items)
            continue;
        const auto [left, right] = *items;
        const std::size_t other = left == joined ? right : right == joined ? left : joined;
        if (other < joined && !product.Items[other].OneRow)
            return true;
    }
    return false;
}

/// The first item of `product` that is not tied to a table before it, so that it multiplies the
/// rows of the others without bound; none when there is none.
std::optional<std::size_t> UntiedItem(const TTokens& tokens, const TProduct& product) {
    bool first = true;
    for (std::size_t i = 0; i < product.Items.size(); ++i) {
        // The one-row table multiplies nothing and needs no tie.
        if (product.Items[i].OneRow)
            continue;
        if (!first && !Tied(tokens, product, i))
            return i;
        first = false;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> UnboundedProductOf(std::string_view statement) {
    const TTokens tokens = *SqlTokens(statement, TSqlTokenMode::Lenient);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!IsWord(tokens[i], "SELECT"))
            continue;
        const TProduct product = ReadSelect(tokens, i);
        const std::optional<std::size_t> untied = UntiedItem(tokens, product);
        if (!untied)
            continue;
        const std::string untiedJoin =
            product.Items[*untied].Shown +
            " without a condition that ties it to the other tables, which multiplies their rows "
            "without bound";
        return product.Sort.empty() ? "join " + untiedJoin
                                    : "sort (" + product.Sort + ") a join of " + untiedJoin;
    }
    return std::nullopt;
}

} // namespace eqir
