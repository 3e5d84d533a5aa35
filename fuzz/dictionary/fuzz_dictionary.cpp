// Dictionary files and the value stream under them: any input is either loaded or refused with
// an error, never read out of bounds; a loaded one answers look-ups.

#include "multilang/item_session.h"
#include "platform/value_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        eqir::TValueReader reader(bytes);
        while (!reader.AtEnd())
            reader.SkipValue();
    } catch (const eqir::Exception&) {
    }
    eqir::TItemSession session;
    try {
        session.LoadFromStream(bytes);
    } catch (const eqir::Exception&) {
        return 0;
    }
    if (session.LanguageCount() >= 2 && session.WordLists(0).Count() > 0) {
        std::uint8_t notFound = 1;
        std::string result;
        session.Translate(session.WordLists(0).Strings(0), notFound, session.Languages(0).Name,
                          session.Languages(session.LanguageCount() - 1).Name, result);
    }
    return 0;
}
