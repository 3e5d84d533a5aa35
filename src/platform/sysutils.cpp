/*
 * Delphi-style text and number helpers. Case folding touches ASCII letters only, blanks are bytes
 * up to space, and positions from Pos are 1-based with 0 for none. Integer parsing goes through
 * one shared parser that takes the target's bounds; the 32-bit bound also switches hex to a 32-bit
 * bit-pattern reading. Each conversion comes in three layers: a Try form returning optional, a
 * form that throws EConvertError, and a Def form with a fallback, each built on the Try form.
 */
#include "platform/sysutils.h"

#include "platform/exception.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace eqir {

namespace {

// Bytes 128 and up are unchanged, so non-ASCII text compares by raw bytes.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Any byte up to space counts as blank, NUL and control characters included.
bool SysIsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view TrimView(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && SysIsBlank(s[b]))
        ++b;
    while (e > b && SysIsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Parses Delphi's integer text: blanks, sign, decimal digits or hex after "$", "0x" or "x".
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t lo, std::int64_t hi) {
    std::string_view s = TrimView(text);
    // The sign comes before any hex prefix, so "-$10" is -16; "$-10" fails because from_chars
    // rejects a minus for an unsigned target.
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == 'x' || s[0] == 'X')) {
        base = 16;
        s.remove_prefix(1);
    }
    // Rejects "", "-" and "$" with nothing after them.
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    // from_chars accepts no sign, blank or prefix here, so a second sign or an inner blank fails,
    // and anything above the 64-bit range reports an error.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    if (base == 16) {
        // Hex texts are bit patterns: $FFFFFFFF is -1 as a 32-bit integer.
        if (hi == std::numeric_limits<std::int32_t>::max()) {
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
            // $FFFFFFFF becomes -1 and $80000000 becomes -2147483648; anything above eight hex
            // digits fails.
            std::int64_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            return negative ? -v : v;
        }
        // The 64-bit reading wraps as well: $FFFFFFFFFFFFFFFF is -1.
        std::int64_t v = static_cast<std::int64_t>(value);
        return negative ? -v : v;
    }
    if (negative) {
        // -(lo + 1) + 1 forms the magnitude of lo without overflowing: for 32 bits it allows
        // 2147483648.
        if (value > static_cast<std::uint64_t>(-(lo + 1)) + 1)
            return std::nullopt;
        // Unsigned negation wraps and the cast gives -value, which reaches INT64_MIN for 2^63.
        return static_cast<std::int64_t>(0 - value);
    }
    if (value > static_cast<std::uint64_t>(hi))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

} // namespace

std::string UpperCase(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), UpperAscii);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), LowerAscii);
    return r;
}

// Compares upper-cased bytes as unsigned, so "a_" sorts after "aa" ('_' is above 'A'). On a common
// prefix the shorter text comes first: "ab" before "ABC".
int CompareText(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
        auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// char_traits compares bytes as unsigned; the result is reduced to -1, 0 or 1.
int CompareStr(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool StartsStr(std::string_view prefix, std::string_view s) { return s.starts_with(prefix); }
bool EndsStr(std::string_view suffix, std::string_view s) { return s.ends_with(suffix); }

// 1-based: Pos("b", "abc") is 2. Both an empty sub and no match give 0.
std::size_t Pos(std::string_view sub, std::string_view s) {
    if (sub.empty())
        return 0;
    auto p = s.find(sub);
    return p == std::string_view::npos ? 0 : p + 1;
}

std::size_t PosText(std::string_view sub, std::string_view s) {
    if (sub.empty())
        return 0;
    // Compared in place: the text may be a whole request of megabytes, searched once per name.
    const auto found = std::search(s.begin(), s.end(), sub.begin(), sub.end(),
                                   [](char a, char b) { return UpperAscii(a) == UpperAscii(b); });
    return found == s.end() ? 0 : static_cast<std::size_t>(found - s.begin()) + 1;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && SysIsBlank(s[b]))
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0 && SysIsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

// Matches are found in an upper-cased copy, but the output is copied from s, so unmatched parts
// keep their case; this works because ASCII upper-casing keeps every position.
std::string StringReplace(std::string_view s, std::string_view from, std::string_view to,
                          unsigned flags) {
    if (from.empty())
        return std::string(s);
    const bool ignoreCase = flags & rfIgnoreCase;
    const std::string haystack = ignoreCase ? UpperCase(s) : std::string(s);
    const std::string needle = ignoreCase ? UpperCase(from) : std::string(from);
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto p = haystack.find(needle, start);
        if (p == std::string::npos)
            break;
        out.append(s.substr(start, p - start));
        out.append(to);
        // The search resumes after the match, so replacements are never rescanned: replacing every
        // "aa" with "a" in "aaa" gives "aa".
        start = p + from.size();
        if (!(flags & rfReplaceAll))
            break;
    }
    out.append(s.substr(start));
    return out;
}

std::string QuotedStr(std::string_view s, char quote) {
    std::string r(1, quote);
    for (char c : s) {
        r += c;
        if (c == quote)
            r += quote;
    }
    r += quote;
    return r;
}

// Only a text both opened and closed by quote is changed, and each doubled quote collapses to one:
// 'a''b' gives a'b. A lone quote character is returned unchanged.
std::string DequotedStr(std::string_view s, char quote) {
    if (s.size() < 2 || s.front() != quote || s.back() != quote)
        return std::string(s);
    std::string r;
    std::string_view inner = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        r += inner[i];
        if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote)
            ++i;
    }
    return r;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string IntToStr(std::int64_t v) { return std::to_string(v); }

// Upper-case digits, zero-padded to at least digits; longer values are not cut, so 255 with 1
// digit gives "FF".
std::string IntToHex(std::uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::optional<std::int32_t> TryStrToInt(std::string_view s) {
    // Passing the 32-bit bounds also selects the 32-bit hex reading in ParseInteger.
    auto v = ParseInteger(s, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
    if (!v)
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> TryStrToInt64(std::string_view s) {
    return ParseInteger(s, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

// Stricter than TryStrToInt: decimal only, no blanks, no '+' and no hex, though a leading '-' is
// accepted; out-of-range text fails.
std::optional<std::int32_t> TryDecimalToInt(std::string_view s) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::int32_t StrToInt(std::string_view s) {
    if (auto v = TryStrToInt(s))
        return *v;
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

std::int64_t StrToInt64(std::string_view s) {
    if (auto v = TryStrToInt64(s))
        return *v;
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

std::int32_t StrToIntDef(std::string_view s, std::int32_t def) { return TryStrToInt(s).value_or(def); }

std::int64_t StrToInt64Def(std::string_view s, std::int64_t def) {
    return TryStrToInt64(s).value_or(def);
}

// 1234.5 prints as 1.23450000000000e+03, giving digits 12345 and exp10 4, so the text is 1234.5.
// 0.001 gives exp10 -2 and becomes "0.001", and 1e20 gives exp10 21 and becomes "1E20".
std::string FloatToStr(double v) {
    if (std::isnan(v))
        return "NAN";
    if (std::isinf(v))
        return v > 0 ? "INF" : "-INF";
    if (v == 0)
        return "0";
    // 15 significant digits as d.dddddddddddddde[+-]xx, then laid out the Delphi way.
    char buf[40];
    // Formats the magnitude; the sign is added to out separately.
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));
    std::string digits;
    digits += buf[0];
    digits.append(buf + 2, 14);
    // The exponent is read from the printed text, so rounding that carries into a new digit
    // (9.999...e2 to 1.0e3) is already counted.
    int exp10 = std::atoi(std::strchr(buf, 'e') + 1) + 1; // value = 0.digits * 10^exp10
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out = v < 0 ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // Numbers with more than 15 integer digits, or below 0.0001, go to exponent form.
    if (exp10 > 15 || exp10 < -3) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += std::to_string(exp10 - 1);
    } else if (exp10 <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10), '0');
        out += digits;
    } else if (n <= exp10) {
        out += digits;
        out.append(static_cast<std::size_t>(exp10 - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exp10));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp10));
    }
    return out;
}

std::string FloatToStrF(double v, int decimals) {
    // Room for the widest %f of a double, about 309 integer digits plus up to 18 decimals.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 18), v);
    std::string r = buf;
    // Values that round to zero lose the sign: -0.001 with 2 decimals gives "0.00".
    if (r.starts_with("-") && r.find_first_not_of("-0.") == std::string::npos)
        r.erase(0, 1); // no "-0.00"
    return r;
}

// Trims blanks and allows one leading '+'. from_chars then takes '-', exponents, inf and nan,
// always with '.' as the separator whatever the locale; out-of-range text fails.
std::optional<double> TryStrToFloat(std::string_view text) {
    std::string_view s = TrimView(text);
    if (s.empty())
        return std::nullopt;
    if (s[0] == '+')
        s.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return value;
}

double StrToFloat(std::string_view s) {
    if (auto v = TryStrToFloat(s))
        return *v;
    throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
}

double StrToFloatDef(std::string_view s, double def) { return TryStrToFloat(s).value_or(def); }

// The numeric form writes true as -1.
std::string BoolToStr(bool v, bool useBoolStrs) {
    if (useBoolStrs)
        return v ? "True" : "False";
    return v ? "-1" : "0";
}

// "True" and "False" match in any ASCII case; any other number counts, so "2" is true and "0.0" is
// false.
std::optional<bool> TryStrToBool(std::string_view s) {
    std::string t = Trim(s);
    if (SameText(t, "True"))
        return true;
    if (SameText(t, "False"))
        return false;
    if (auto d = TryStrToFloat(t))
        return *d != 0;
    return std::nullopt;
}

bool StrToBool(std::string_view s) {
    if (auto v = TryStrToBool(s))
        return *v;
    throw EConvertError("'" + std::string(s) + "' is not a valid boolean value");
}

} // namespace eqir
