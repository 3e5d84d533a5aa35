// Feeds arbitrary bytes to the MIME decoder as a request body with a preset boundary.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/mime_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    eqir::TMimeDecode decoder;
    decoder.DefaultBoundary = "Mime_boundary__";
    std::size_t total = 0;
    decoder.OnPartLine = [&](eqir::TMimeDecode& d, std::string_view line) {
        total += line.size();
        // Offsets must always point inside the input.
        if (d.LinePosition < 0 || static_cast<std::size_t>(d.NextLinePosition) > size)
            __builtin_trap();
    };
    try {
        decoder.DecodeFromStream(in);
    } catch (const eqir::EMimeDecodeError&) {
    }
    return 0;
}
