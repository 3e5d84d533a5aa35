#pragma once
/// How often a piece of text occurs in another, for tests that count log lines.

#include <cstddef>
#include <string>

namespace eqir::test {

/// The places where `part` starts in `text` (text first, then the part sought).
inline std::size_t TimesIn(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); !part.empty() && at != std::string::npos;
         at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace eqir::test
