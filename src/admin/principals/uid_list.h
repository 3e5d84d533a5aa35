#pragma once
/// Comma lists of row ids as the screens pass them between each other ("60001,60002").

#include <cstdint>
#include <string_view>
#include <vector>

namespace eqir {

/// The ids of a comma list, each once, in the order given; blanks around an item are allowed,
/// an item that is no plain decimal or is negative is skipped (no row has such an id).
std::vector<std::int32_t> ParseUidList(std::string_view text);

} // namespace eqir
