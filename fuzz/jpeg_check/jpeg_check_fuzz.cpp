// Any bytes: the JPEG check answers true or false and never faults or leaks.
#include "common/fuzz_dictionary.h"
#include "gateway/images/image_checks.h"

#include <cstddef>
#include <cstdint>

namespace {

// The decoder is the system's library and gives no coverage of its own: a walk over the
// markers, branching on each kind, tells the fuzzer which structures it has reached.
int WalkMarkers(const std::uint8_t* data, std::size_t size) {
    int kinds = 0;
    std::size_t at = 2;
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return 0;
    for (int segments = 0; at + 4 <= size && segments < 64; ++segments) {
        if (data[at] != 0xFF)
            return kinds | 0x10000;
        const std::uint8_t marker = data[at + 1];
        const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
        switch (marker) {
        case 0xC0: case 0xC1: kinds |= 1; break;
        case 0xC2: kinds |= 2; break;
        case 0xC9: case 0xCA: kinds |= 4; break;
        case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
            kinds |= 8; break;
        case 0xC4: kinds |= 0x10; break;
        case 0xCC: kinds |= 0x20; break;
        case 0xDB: kinds |= 0x40; break;
        case 0xDD: kinds |= 0x80; break;
        case 0xDA: return kinds | 0x100;
        case 0xE0: kinds |= 0x200; break;
        case 0xEE: kinds |= 0x400; break;
        case 0xFE: kinds |= 0x800; break;
        case 0xD9: return kinds | 0x1000;
        default:
            kinds |= marker >= 0xE1 && marker <= 0xEF ? 0x2000 : 0x4000;
        }
        if (length < 2)
            return kinds | 0x8000;
        at += 2 + length;
    }
    return kinds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    eqir::fuzz::AddDictionary(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool valid = eqir::IsValidJpegData({data, size});
    // Kept live, so the walk is not optimised away.
    static volatile int seen;
    seen = WalkMarkers(data, size) + (valid ? 1 : 0);
    return 0;
}
