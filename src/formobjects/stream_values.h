#pragma once
/// Values of the component stream form that the form objects write beside strings.

#include "platform/datetime.h"
#include "platform/value_stream.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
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

/// An extended float value: its type byte and the ten bytes of the 80-bit number, so no
/// precision is lost on the way.
inline void WriteExtendedValue(TValueWriter& writer, long double value) {
    static_assert(std::numeric_limits<long double>::digits == 64, "80-bit extended floats");
    writer.WriteValue(TValueType::vaExtended);
    char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &value, sizeof(long double));
    writer.WriteRaw(std::string(bytes, 10));
}

} // namespace eqir
