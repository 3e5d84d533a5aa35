#pragma once
/// Locale-free text and number routines with the behaviour of the Delphi run-time library
/// that the rest of the program is written against. Case rules fold ASCII letters only;
/// other UTF-8 bytes compare as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
/// Negative, zero or positive like strcmp, ignoring ASCII case.
int CompareText(std::string_view a, std::string_view b);
/// Negative, zero or positive like strcmp.
int CompareStr(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);
/// 1-based position of sub in s ignoring ASCII case, 0 when absent.
std::size_t PosText(std::string_view sub, std::string_view s);
/// 1-based position of sub in s, 0 when absent (Delphi Pos).
std::size_t Pos(std::string_view sub, std::string_view s);

/// Removes characters up to and including blank (<= ' ') from both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

enum ReplaceFlags : unsigned { rfNone = 0, rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view from, std::string_view to,
                          unsigned flags = rfReplaceAll);

/// Delphi QuotedStr: encloses in the quote and doubles the quotes inside.
std::string QuotedStr(std::string_view s, char quote = '\'');
/// Removes one pair of enclosing quotes and undoubles the inner ones; other text unchanged.
std::string DequotedStr(std::string_view s, char quote = '"');

/// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigitValue(char c);

std::string IntToStr(std::int64_t v);
/// Upper-case hex with at least `digits` digits.
std::string IntToHex(std::uint64_t v, int digits);
/// Decimal with optional sign and blanks, or hex after "$", "0x" or "x". Out-of-range or
/// other text raises EConvertError "'%s' is not a valid integer value".
std::int32_t StrToInt(std::string_view s);
std::int64_t StrToInt64(std::string_view s);
std::int32_t StrToIntDef(std::string_view s, std::int32_t def);
std::int64_t StrToInt64Def(std::string_view s, std::int64_t def);
std::optional<std::int32_t> TryStrToInt(std::string_view s);
std::optional<std::int64_t> TryStrToInt64(std::string_view s);
/// A plain decimal: an optional "-" and digits only (no blanks, "+" or hex), in 32-bit range;
/// what a client sends for a number, where anything else is junk.
std::optional<std::int32_t> TryDecimalToInt(std::string_view s);

/// Delphi FloatToStr: 15 significant digits, general format, "." as decimal point.
std::string FloatToStr(double v);
/// Fixed format with `decimals` digits after the point, "." as decimal point.
std::string FloatToStrF(double v, int decimals);
/// "." as decimal point; leading and trailing blanks allowed; raises EConvertError
/// "'%s' is not a valid floating point value".
double StrToFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);
std::optional<double> TryStrToFloat(std::string_view s);

/// "True"/"False" (or "-1"/"0" when useBoolStrs is false, as Delphi does).
std::string BoolToStr(bool v, bool useBoolStrs = true);
/// "True"/"False" in any case, or a number (non-zero is true); else EConvertError.
bool StrToBool(std::string_view s);
std::optional<bool> TryStrToBool(std::string_view s);

} // namespace eqir
