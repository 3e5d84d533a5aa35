#include "data/join_product.h"

#include "data/sql_scanner.h"

#include <algorithm>
#include <array>
#include <numeric>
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

/// A range of tokens that is one condition.
struct TCondition {
    std::size_t Begin;
    std::size_t End;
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

/// The terms of the condition in [begin, end) joined by AND at its top, a term that is one
/// parenthesised condition split the same way inside.
void AddTerms(const TTokens& tokens, std::size_t begin, std::size_t end,
              std::vector<TCondition>& terms) {
    if (begin >= end)
        return;
    if (IsSymbol(tokens[begin], "(") && Closing(tokens, begin) == end - 1) {
        AddTerms(tokens, begin + 1, end - 1, terms);
        return;
    }
    const int depth = tokens[begin].Depth;
    std::vector<TCondition> parts;
    std::size_t from = begin;
    for (std::size_t i = begin; i < end; ++i)
        if (tokens[i].Depth == depth && IsWord(tokens[i], "AND")) {
            parts.push_back({from, i});
            from = i + 1;
        }
    if (parts.empty()) {
        terms.push_back({begin, end});
        return;
    }
    parts.push_back({from, end});
    for (const TCondition& part : parts)
        AddTerms(tokens, part.Begin, part.End, terms);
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
            while (close < end && tokens[close].Depth >= t.Depth &&
                   !(tokens[close].Depth == t.Depth &&
                     (IsOneOf(tokens[close], JoinWords) || IsSymbol(tokens[close], ",") ||
                      IsSymbol(tokens[close], ")"))))
                ++close;
            AddTerms(tokens, i + 1, close, product.Conditions);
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
            AddTerms(tokens, i + 1, end, product.Conditions);
            i = end - 1;
        } else if ((IsWord(t, "ORDER") || IsWord(t, "GROUP")) && product.Sort.empty()) {
            product.Sort = t.Upper + " BY";
        }
    }
    return product;
}

/// The items of `product` that `condition` names by alias or name.
std::vector<std::size_t> NamedItems(const TTokens& tokens, const TProduct& product,
                                    const TCondition& condition) {
    std::vector<std::size_t> named;
    for (std::size_t i = condition.Begin; i + 1 < condition.End; ++i) {
        const TSqlToken& t = tokens[i];
        if ((t.Kind != TSqlTokenKind::Word && t.Kind != TSqlTokenKind::QuotedName) ||
            !IsSymbol(tokens[i + 1], "."))
            continue;
        for (std::size_t item = 0; item < product.Items.size(); ++item)
            if (product.Items[item].Name == t.Upper &&
                std::find(named.begin(), named.end(), item) == named.end())
                named.push_back(item);
    }
    return named;
}

/// The first item of `product` that its conditions do not tie to the first, so that it
/// multiplies the rows of the others without bound; none when there is none.
std::optional<std::size_t> UntiedItem(const TTokens& tokens, const TProduct& product) {
    const std::vector<TItem>& items = product.Items;
    std::vector<std::size_t> root(items.size());
    std::iota(root.begin(), root.end(), 0);
    const auto find = [&](std::size_t i) {
        while (root[i] != i)
            i = root[i] = root[root[i]];
        return i;
    };
    for (const TCondition& condition : product.Conditions) {
        const std::vector<std::size_t> named = NamedItems(tokens, product, condition);
        for (std::size_t n = 1; n < named.size(); ++n)
            root[find(named[n])] = find(named[0]);
    }
    // The one-row table ties nothing and needs no tie.
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].OneRow)
            continue;
        if (!first)
            first = i;
        else if (find(i) != find(*first))
            return i;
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
