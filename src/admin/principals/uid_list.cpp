/*
 * Splits a comma list into non-negative ids, each kept once in first-seen order, with spaces and
 * tabs trimmed around every item.
 */
#include "admin/principals/uid_list.h"

#include "platform/sysutils.h"

#include <unordered_set>

namespace eqir {

std::vector<std::int32_t> ParseUidList(std::string_view text) {
    std::vector<std::int32_t> ids;
    std::unordered_set<std::int32_t> seen;
    std::size_t from = 0;
    // Using <= also reads the item after the last comma: "5,5," gives 5, then a second 5 that seen
    // drops, then an empty item that fails to parse.
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string_view::npos)
            comma = text.size();
        std::string_view item = text.substr(from, comma - from);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        const auto id = TryDecimalToInt(item);
        if (id && *id >= 0 && seen.insert(*id).second)
            ids.push_back(*id);
        from = comma + 1;
    }
    return ids;
}

} // namespace eqir
