#pragma once
/// Values of the component stream form that the form objects write beside strings.

#include "platform/datetime.h"
#include "platform/value_stream.h"

#include <bit>
#include <cstdint>
#include <string>

namespace eqir {

/// A date value: its type byte and the day count as a little-endian double.
inline void WriteDateValue(TValueWriter& writer, TDateTime date) {
    writer.WriteValue(TValueType::vaDate);
    const auto bits = std::bit_cast<std::uint64_t>(date);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    writer.WriteRaw(bytes);
}

} // namespace eqir
