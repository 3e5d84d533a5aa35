#pragma once
/// The Base64 copy of a signed file: the whole file as one line of standard Base64 with "="
/// padding, the same text as EncodeFileBase64, written in pieces so a large file needs no
/// second copy in memory.

#include <string>

namespace eqir {

/// Writes the Base64 text of `source` to `target` (temp + rename). False, with the reason in
/// `error` and no target left, when either file fails.
bool WriteFileBase64(const std::string& source, const std::string& target, std::string& error);

/// Bytes read per piece: a multiple of 3, so that pieces join without padding between them.
inline constexpr std::size_t Base64CopyPiece = 3 << 20;

} // namespace eqir
