#pragma once
/// Readable OUTPUT items in test failure messages.

#include "support/scripted_client.h"

#include <ostream>

namespace eqir::test {

inline void PrintTo(const TOutputItem& item, std::ostream* os) {
    *os << "{\"" << item.Name << "\", \"" << item.Value << "\"}";
}

} // namespace eqir::test
