#pragma once
/// Strings of the form objects in the component value stream.

#include "platform/value_stream.h"

#include <string_view>

namespace eqir {

/// Writes `text` as a short string (length under 256, one length byte) or a long string (four
/// length bytes), whatever characters it holds.
inline void WriteStringValue(TValueWriter& writer, std::string_view text) {
    writer.WriteStr(text);
}

} // namespace eqir
