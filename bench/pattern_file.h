#pragma once
// A file of pseudo-random bytes (xorshift), written a mebibyte at a time, so that large
// benchmark inputs neither compress nor need their size in memory.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace eqir::bench {

inline void WritePatternFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t done = 0; done < size; done += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        out.write(block.data(), static_cast<long>(std::min(block.size(), size - done)));
    }
}

} // namespace eqir::bench
