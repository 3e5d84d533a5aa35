/*
 * Encodes values as one tag byte plus little-endian data, and decodes them again. TValueWriter
 * appends each value to buffer_, which Release hands over. TValueReader walks a borrowed view with
 * pos_. Its readers either consume a tag through ReadValue, or peek with NextValue and then
 * advance pos_ themselves, so that a fallback reader can still see the tag. Every length passes
 * through ReadRaw or ReadLength before bytes are taken. Floats travel as 80-bit extended through
 * DoubleToExtended and ExtendedToDouble. SkipValue walks nested lists with a depth counter instead
 * of recursion.
 */
#include "platform/value_stream.h"

#include "platform/encoding.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace eqir {

namespace {

// A stored exponent equal to this bias means a power of 2^0.
constexpr int ExtendedBias = 16383;
// An all-ones exponent marks infinities and NaNs.
constexpr std::uint16_t ExtendedMaxExponent = 0x7FFF;

[[noreturn]] void ThrowReadError() {
    throw EReadError("Stream read error");
}
[[noreturn]] void ThrowInvalidValue() {
    throw EReadError("Invalid property value");
}

// Any byte above 127, which includes every byte of a multi-byte UTF-8 sequence, sends WriteString
// to the UTF-8 tag.
bool IsPlainAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 127)
            return false;
    return true;
}

// memcpy keeps these bit reinterpretations within defined behaviour.
double BitsToDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float BitsToFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint64_t DoubleToBits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

} // namespace

// frexp scaled by 2^64 puts the explicit integer bit at bit 63. For 1.0, frexp gives m 0.5 and e
// 1, so the mantissa is 0x8000000000000000 and the exponent is 1-1+16383 = 0x3FFF. A double's 53
// bits fit in the 64-bit mantissa, and frexp normalises double denormals, so the value is kept
// exactly. Zero keeps mantissa and exponent 0.
std::array<std::uint8_t, 10> DoubleToExtended(double value) {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    // A NaN becomes one fixed quiet pattern with the integer bit and the top fraction bit set; its
    // payload is dropped.
    if (std::isnan(value)) {
        exponent = ExtendedMaxExponent;
        mantissa = 0xC000000000000000ull;
    } else if (std::isinf(value)) {
        exponent = ExtendedMaxExponent;
        mantissa = 0x8000000000000000ull;
    } else if (value != 0) {
        int e = 0;
        double m = std::frexp(std::fabs(value), &e); // |value| = m * 2^e, m in [0.5, 1)
        mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
        exponent = static_cast<std::uint16_t>(e - 1 + ExtendedBias);
    }
    // Checked separately so that -0.0 and negative infinities and NaNs keep their sign.
    if (std::signbit(value))
        exponent |= 0x8000;
    std::array<std::uint8_t, 10> out{};
    // The layout is eight mantissa bytes, low byte first, then the exponent's low and high byte.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(mantissa >> (8 * i));
    out[8] = static_cast<std::uint8_t>(exponent);
    out[9] = static_cast<std::uint8_t>(exponent >> 8);
    return out;
}

double ExtendedToDouble(const std::uint8_t* bytes) {
    std::uint64_t mantissa = 0;
    for (int i = 7; i >= 0; --i)
        mantissa = (mantissa << 8) | bytes[i];
    const std::uint16_t top = static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
    const bool negative = (top & 0x8000) != 0;
    const int exponent = top & 0x7FFF;
    double result;
    // Shifting out the integer bit leaves the fraction: a zero fraction means infinity, any other
    // means NaN.
    if (exponent == ExtendedMaxExponent) {
        result = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::quiet_NaN();
    } else {
        // The integer bit is explicit, so denormals and unnormals need no special case.
        result = std::ldexp(static_cast<double>(mantissa), exponent - ExtendedBias - 63);
    }
    // The sign is applied last, so a negative zero encoding yields -0.0.
    return negative ? -result : result;
}

// ---- writer ----

std::string TValueWriter::Release() {
    // A moved-from string is only valid, not surely empty, so clear makes the writer reusable.
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
}

// Writes the low `size` bytes of value, lowest first; higher bytes are dropped.
void TValueWriter::WriteLE(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        buffer_ += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void TValueWriter::WriteValue(TValueType type) {
    buffer_ += static_cast<char>(type);
}

// Negative values keep their two's-complement low bytes, and the reader sign-extends them again.
// For example, -1 is written as vaInt8 FF, and 200 as vaInt16 C8 00.
void TValueWriter::WriteInteger(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -128 && value <= 127) {
        WriteValue(TValueType::vaInt8);
        WriteLE(bits, 1);
    } else if (value >= -32768 && value <= 32767) {
        WriteValue(TValueType::vaInt16);
        WriteLE(bits, 2);
    } else if (value >= std::numeric_limits<std::int32_t>::min() &&
               value <= std::numeric_limits<std::int32_t>::max()) {
        WriteValue(TValueType::vaInt32);
        WriteLE(bits, 4);
    } else {
        WriteValue(TValueType::vaInt64);
        WriteLE(bits, 8);
    }
}

void TValueWriter::WriteBoolean(bool value) {
    WriteValue(value ? TValueType::vaTrue : TValueType::vaFalse);
}

// Always the extended tag; a double read back through ReadFloat is unchanged except for NaN
// payloads.
void TValueWriter::WriteFloat(double value) {
    WriteValue(TValueType::vaExtended);
    const auto bytes = DoubleToExtended(value);
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TValueWriter::WriteString(std::string_view text) {
    if (IsPlainAscii(text))
        WriteStr(text);
    else
        WriteUTF8Str(text);
}

// One length byte holds at most 255, so 256 bytes already take vaLString with a four-byte length.
void TValueWriter::WriteStr(std::string_view bytes) {
    if (bytes.size() < 256) {
        WriteValue(TValueType::vaString);
        WriteLE(bytes.size(), 1);
    } else {
        WriteValue(TValueType::vaLString);
        WriteLE(bytes.size(), 4);
    }
    buffer_.append(bytes);
}

void TValueWriter::WriteUTF8Str(std::string_view text) {
    WriteValue(TValueType::vaUTF8String);
    WriteLE(text.size(), 4);
    buffer_.append(text);
}

// The count is of UTF-16 units, not bytes; each unit is written as two bytes.
void TValueWriter::WriteWideString(std::string_view text) {
    const std::u16string units = Utf8ToUtf16(text);
    WriteValue(TValueType::vaWString);
    WriteLE(units.size(), 4);
    for (char16_t unit : units)
        WriteLE(unit, 2);
}

void TValueWriter::WriteBinary(std::string_view bytes) {
    WriteValue(TValueType::vaBinary);
    WriteLE(bytes.size(), 4);
    buffer_.append(bytes);
}

// Integer and Int64 both go through WriteInteger, so a small Int64 is read back by ReadVariant as
// an Integer. A date is written as the raw 8 bytes of its double, not as an extended float.
void TValueWriter::WriteVariant(const Variant& value) {
    switch (value.Kind()) {
    case VarKind::Unassigned:
        WriteNil();
        break;
    case VarKind::Null:
        WriteValue(TValueType::vaNull);
        break;
    case VarKind::Boolean:
        WriteBoolean(value.AsBoolean());
        break;
    case VarKind::Integer:
    case VarKind::Int64:
        WriteInteger(value.AsInt64());
        break;
    case VarKind::Double:
        WriteFloat(value.AsDouble());
        break;
    case VarKind::DateTime:
        WriteValue(TValueType::vaDate);
        WriteLE(DoubleToBits(value.AsDateTime()), 8);
        break;
    case VarKind::String:
        WriteString(value.AsString());
        break;
    case VarKind::Array:
        throw EVariantError("A variant array has no value stream form");
    }
}

// ---- reader ----

TValueType TValueReader::NextValue() const {
    // Peeking at the end raises instead of reading past the view.
    if (AtEnd())
        ThrowReadError();
    return static_cast<TValueType>(static_cast<std::uint8_t>(data_[pos_]));
}

TValueType TValueReader::ReadValue() {
    TValueType type = NextValue();
    ++pos_;
    return type;
}

void TValueReader::CheckValue(TValueType type) {
    if (ReadValue() != type)
        ThrowInvalidValue();
}

// Compared against what is left rather than as pos_ + count, so a huge count cannot overflow. The
// returned view points into the caller's bytes.
std::string_view TValueReader::ReadRaw(std::size_t count) {
    if (count > data_.size() - pos_)
        ThrowReadError();
    std::string_view out = data_.substr(pos_, count);
    pos_ += count;
    return out;
}

// Built from the highest byte down, so the first byte ends up least significant.
std::uint64_t TValueReader::ReadLE(int size) {
    std::string_view bytes = ReadRaw(static_cast<std::size_t>(size));
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// A four-byte length, refused before anything is allocated when less than that is left.
std::size_t TValueReader::ReadLength() {
    const auto length = static_cast<std::size_t>(ReadLE(4));
    if (length > data_.size() - pos_)
        ThrowReadError();
    return length;
}

// The cast to the narrower signed type sign-extends, so byte FF gives -1. An 8-byte tag raises
// here.
std::int32_t TValueReader::ReadInteger() {
    switch (ReadValue()) {
    case TValueType::vaInt8:
        return static_cast<std::int8_t>(ReadLE(1));
    case TValueType::vaInt16:
        return static_cast<std::int16_t>(ReadLE(2));
    case TValueType::vaInt32:
        return static_cast<std::int32_t>(ReadLE(4));
    default:
        ThrowInvalidValue();
    }
}

// Only peeks, so that any other tag is left for ReadInteger to consume and check.
std::int64_t TValueReader::ReadInt64() {
    if (NextValue() == TValueType::vaInt64) {
        ++pos_;
        return static_cast<std::int64_t>(ReadLE(8));
    }
    return ReadInteger();
}

bool TValueReader::ReadBoolean() {
    return ReadValue() == TValueType::vaTrue;
}

// Each known tag is consumed here; the default leaves the tag for ReadInt64. Currency is an int64
// scaled by 10000, so 12345 reads as 1.2345.
double TValueReader::ReadFloat() {
    switch (NextValue()) {
    case TValueType::vaExtended:
        ++pos_;
        return ExtendedToDouble(reinterpret_cast<const std::uint8_t*>(ReadRaw(10).data()));
    case TValueType::vaSingle:
        ++pos_;
        return BitsToFloat(static_cast<std::uint32_t>(ReadLE(4)));
    case TValueType::vaDate:
        ++pos_;
        return BitsToDouble(ReadLE(8));
    case TValueType::vaCurrency:
        ++pos_;
        return static_cast<double>(static_cast<std::int64_t>(ReadLE(8))) / 10000.0;
    default:
        return static_cast<double>(ReadInt64());
    }
}

// A short string's length is a single byte. A wide count is checked against half the bytes left
// before the u16string is allocated. Single-byte and UTF-8 bodies both go through LegacyToUtf8,
// whose encoding error is turned into an invalid-value error.
std::string TValueReader::ReadString() {
    std::string_view bytes;
    switch (ReadValue()) {
    case TValueType::vaString:
        bytes = ReadRaw(ReadLE(1));
        break;
    case TValueType::vaLString:
    case TValueType::vaUTF8String:
        bytes = ReadRaw(ReadLength());
        break;
    case TValueType::vaWString: {
        const auto count = static_cast<std::size_t>(ReadLE(4));
        if (count > (data_.size() - pos_) / 2)
            ThrowReadError();
        std::u16string units(count, u'\0');
        for (auto& unit : units)
            unit = static_cast<char16_t>(ReadLE(2));
        return Utf16ToUtf8(units);
    }
    default:
        ThrowInvalidValue();
    }
    try {
        return LegacyToUtf8(bytes);
    } catch (const EEncodingError&) {
        ThrowInvalidValue();
    }
}

std::string TValueReader::ReadBinary() {
    CheckValue(TValueType::vaBinary);
    return std::string(ReadRaw(ReadLength()));
}

// The tag decides the Variant kind. 1, 2 and 4-byte integers come back as Integer, and single and
// currency as Double. vaDate becomes a DateTime from its raw double.
Variant TValueReader::ReadVariant() {
    switch (NextValue()) {
    case TValueType::vaNil:
        ++pos_;
        return Variant();
    case TValueType::vaNull:
        ++pos_;
        return Variant::Null();
    case TValueType::vaFalse:
    case TValueType::vaTrue:
        return Variant(ReadBoolean());
    case TValueType::vaInt8:
    case TValueType::vaInt16:
    case TValueType::vaInt32:
        return Variant(static_cast<int>(ReadInteger()));
    case TValueType::vaInt64:
        return Variant(ReadInt64());
    case TValueType::vaDate:
        return Variant::FromDateTime(ReadFloat());
    case TValueType::vaExtended:
    case TValueType::vaSingle:
    case TValueType::vaCurrency:
        return Variant(ReadFloat());
    case TValueType::vaString:
    case TValueType::vaLString:
    case TValueType::vaWString:
    case TValueType::vaUTF8String:
        return Variant(ReadString());
    default:
        ThrowInvalidValue();
    }
}

// Consumes the data of one tag whose tag byte is already read. A list tag raises depth and the
// null tag, which ends a list, lowers it. Tags not listed here, such as vaCollection, raise.
void TValueReader::SkipOne(TValueType type, int& depth) {
    switch (type) {
    case TValueType::vaList:
        ++depth;
        break;
    case TValueType::vaNull:
        --depth;
        break;
    case TValueType::vaFalse:
    case TValueType::vaTrue:
    case TValueType::vaNil:
        break;
    case TValueType::vaInt8:
        ReadRaw(1);
        break;
    case TValueType::vaInt16:
        ReadRaw(2);
        break;
    case TValueType::vaInt32:
    case TValueType::vaSingle:
        ReadRaw(4);
        break;
    case TValueType::vaInt64:
    case TValueType::vaCurrency:
    case TValueType::vaDate:
        ReadRaw(8);
        break;
    case TValueType::vaExtended:
        ReadRaw(10);
        break;
    case TValueType::vaString:
    case TValueType::vaIdent:
        ReadRaw(ReadLE(1));
        break;
    case TValueType::vaLString:
    case TValueType::vaUTF8String:
    case TValueType::vaBinary:
        ReadRaw(ReadLength());
        break;
    case TValueType::vaWString: {
        const auto count = static_cast<std::size_t>(ReadLE(4));
        if (count > (data_.size() - pos_) / 2)
            ThrowReadError();
        ReadRaw(count * 2);
        break;
    }
    // data_[pos_ - 1] is the length byte ReadLE has just consumed, so each name is skipped by its
    // own length.
    case TValueType::vaSet:
        // Element names as short strings up to an empty one.
        while (ReadLE(1) != 0)
            ReadRaw(static_cast<std::uint8_t>(data_[pos_ - 1]));
        break;
    default:
        ThrowInvalidValue();
    }
}

// A leading null tag counts as one whole value. Otherwise, for example, vaList, vaInt8 05, vaNull
// runs SkipOne three times: depth goes to 1, one byte is skipped, then depth returns to 0.
void TValueReader::SkipValue() {
    // Iterative, so nesting depth costs no stack.
    int depth = 0;
    TValueType type = ReadValue();
    if (type == TValueType::vaNull)
        return;
    SkipOne(type, depth);
    while (depth > 0)
        SkipOne(ReadValue(), depth);
}

} // namespace eqir
