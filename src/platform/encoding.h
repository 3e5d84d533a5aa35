#pragma once
/// Character-set conversion at the edges. Text inside the program is UTF-8; single-byte text
/// from stored files and old peers is converted from the legacy code page through iconv.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// The code page of legacy single-byte text ("LegacyCodePage" in section "General").
std::string LegacyCodePage();
/// Set once at start-up from the configuration; "WINDOWS-1252" until then.
void SetLegacyCodePage(std::string charset);

bool IsValidUtf8(std::string_view text);
/// Converts from a named charset (any name iconv knows) to UTF-8; raises EEncodingError
/// for an unknown charset or bytes that are not text in that charset.
std::string ConvertToUtf8(std::string_view bytes, std::string_view charset);
/// Converts UTF-8 to a named charset; characters it cannot hold raise EEncodingError.
std::string ConvertFromUtf8(std::string_view utf8, std::string_view charset);
/// Valid UTF-8 is kept as it is; anything else is read in the legacy code page.
std::string LegacyToUtf8(std::string_view bytes);

/// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, std::uint32_t codePoint);
/// Writes the UTF-8 bytes of one code point (at most four) at `out`; the byte after them.
char* WriteUtf8(char* out, std::uint32_t codePoint);

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace eqir
