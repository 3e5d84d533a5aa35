// View definitions and field values from update packages: any input is either read or refused
// with an error, never read out of bounds; a definition read is written back in a form that
// reads back to the same bytes.

#include "data/field_stream.h"
#include "data/view_definition.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        eqir::TValueReader reader(bytes);
        while (!reader.AtEnd()) {
            eqir::TField16 value;
            eqir::ReadTransferValue(reader, value);
            value.GetAsString();
            value.GetAsDateTime();
        }
    } catch (const eqir::Exception&) {
    }
    eqir::TvwTableData table;
    std::size_t position = 0;
    try {
        table.LoadFromStream(bytes, position);
    } catch (const eqir::Exception&) {
        return 0;
    }
    if (position > bytes.size())
        std::abort();
    std::string saved;
    table.SaveToStream(saved);
    eqir::TvwTableData again;
    std::size_t at = 0;
    again.LoadFromStream(saved, at);
    std::string resaved;
    again.SaveToStream(resaved);
    if (at != saved.size() || resaved != saved)
        std::abort();
    return 0;
}
