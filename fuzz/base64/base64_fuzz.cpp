// Decoding arbitrary text either fails with an error or gives bytes of the length its groups
// promise; encoding always decodes back.

#include "foundation/base64.h"
#include "platform/exception.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (eqir::DecodeStringBase64(eqir::EncodeStringBase64(input)) != input)
        std::abort();
    try {
        const std::string bytes = eqir::DecodeStringBase64(input);
        std::string kept;
        for (char c : input)
            if (static_cast<unsigned char>(c) > 30)
                kept += c;
        std::size_t fill = kept.ends_with("==") ? 2 : kept.ends_with("=") ? 1 : 0;
        if (bytes.size() != kept.size() / 4 * 3 - fill)
            std::abort();
    } catch (const eqir::Exception&) {
    }
    return 0;
}
