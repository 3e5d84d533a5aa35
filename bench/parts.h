#pragma once
// The parts a benchmark runs: those named on its command line, or all when none is named.

#include <string_view>

namespace eqir::bench {

inline bool PartWanted(int argc, char** argv, std::string_view part) {
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i)
        if (part == argv[i])
            return true;
    return false;
}

} // namespace eqir::bench
