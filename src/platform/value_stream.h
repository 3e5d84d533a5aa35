#pragma once
/// The binary value encoding of component streams: every value is one tag byte followed by its
/// data, integers little-endian. Dictionary files, exported rows and update packages are all
/// written in it. The writer builds the bytes in memory; the reader checks every length and
/// count against what is left, so a short or hostile input raises EReadError and is never read
/// beyond its end.

#include "platform/exception.h"
#include "platform/variant.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// The tag byte in front of every value.
enum class TValueType : std::uint8_t {
    vaNull = 0, ///< end of a list; a Null variant where a value is expected
    vaList = 1,
    vaInt8 = 2,
    vaInt16 = 3,
    vaInt32 = 4,
    vaExtended = 5, ///< 10-byte 80-bit float
    vaString = 6,   ///< one length byte, then single-byte characters
    vaIdent = 7,
    vaFalse = 8,
    vaTrue = 9,
    vaBinary = 10, ///< four-byte length, then raw bytes
    vaSet = 11,
    vaLString = 12, ///< four-byte length, then single-byte characters
    vaNil = 13,
    vaCollection = 14,
    vaSingle = 15,
    vaCurrency = 16,
    vaDate = 17,
    vaWString = 18, ///< four-byte count of UTF-16 units, then the units
    vaInt64 = 19,
    vaUTF8String = 20, ///< four-byte length, then UTF-8 bytes
};

/// Raised by TValueReader for input that ends early or holds a value of the wrong kind.
class EReadError : public Exception {
    using Exception::Exception;
};

/// The 10 bytes of an 80-bit extended float holding `value` (exact: every double fits).
std::array<std::uint8_t, 10> DoubleToExtended(double value);
/// The double nearest to an 80-bit extended float; out-of-range values become infinities or 0.
double ExtendedToDouble(const std::uint8_t* bytes);

/// Writes tagged values into a growing byte buffer.
class TValueWriter {
public:
    /// The bytes written so far.
    const std::string& Bytes() const { return buffer_; }
    /// Hands the bytes over and leaves the writer empty.
    std::string Release();

    /// A tag alone.
    void WriteValue(TValueType type);
    /// Opens a list; the values up to WriteListEnd belong to it.
    void WriteListBegin() { WriteValue(TValueType::vaList); }
    void WriteListEnd() { WriteValue(TValueType::vaNull); }
    /// The smallest of the 1, 2, 4 and 8-byte integer tags that holds the value.
    void WriteInteger(std::int64_t value);
    /// The true or the false tag.
    void WriteBoolean(bool value);
    /// An 80-bit extended float.
    void WriteFloat(double value);
    /// Plain ASCII as a short or long single-byte string; any other text as a UTF-8 string.
    void WriteString(std::string_view text);
    /// The bytes as a short string (under 256 bytes) or a long string, whatever they hold.
    void WriteStr(std::string_view bytes);
    /// UTF-8 text with a four-byte length.
    void WriteUTF8Str(std::string_view text);
    /// UTF-8 text written as UTF-16 units.
    void WriteWideString(std::string_view text);
    /// Raw bytes with a four-byte length.
    void WriteBinary(std::string_view bytes);
    /// The nil tag (an empty value).
    void WriteNil() { WriteValue(TValueType::vaNil); }
    /// Unassigned as nil, Null as the null tag, dates as 8-byte doubles, others by kind; an
    /// array raises EVariantError.
    void WriteVariant(const Variant& value);
    /// Bytes without a tag.
    void WriteRaw(std::string_view bytes) { buffer_.append(bytes); }

private:
    void WriteLE(std::uint64_t value, int size);
    std::string buffer_;
};

/// Reads tagged values from bytes it does not own; the bytes must outlive the reader.
class TValueReader {
public:
    explicit TValueReader(std::string_view data) : data_(data) {}

    /// Bytes consumed so far.
    std::size_t Position() const { return pos_; }
    std::size_t Size() const { return data_.size(); }
    /// True when every byte has been consumed.
    bool AtEnd() const { return pos_ >= data_.size(); }

    /// The next tag without consuming it.
    TValueType NextValue() const;
    /// Consumes the next tag.
    TValueType ReadValue();
    /// Consumes the next tag; raises unless it is `type`.
    void CheckValue(TValueType type);
    /// Consumes the tag that opens a list.
    void ReadListBegin() { CheckValue(TValueType::vaList); }
    /// Consumes the tag that ends a list.
    void ReadListEnd() { CheckValue(TValueType::vaNull); }
    /// True when the next tag ends the current list (not consumed).
    bool EndOfList() const { return NextValue() == TValueType::vaNull; }

    /// A 1, 2 or 4-byte integer.
    std::int32_t ReadInteger();
    /// A 1, 2, 4 or 8-byte integer.
    std::int64_t ReadInt64();
    /// Consumes one tag: true for the true tag, false for any other.
    bool ReadBoolean();
    /// An extended float, or any integer.
    double ReadFloat();
    /// Any of the four string kinds, as UTF-8. Single-byte strings that are not UTF-8 are
    /// read in the legacy code page.
    std::string ReadString();
    /// The bytes of a binary value.
    std::string ReadBinary();
    /// Any value the writer's WriteVariant writes.
    Variant ReadVariant();
    /// Consumes one value of any known kind, a whole list included.
    void SkipValue();
    /// `count` bytes without a tag.
    std::string_view ReadRaw(std::size_t count);

private:
    std::uint64_t ReadLE(int size);
    std::size_t ReadLength();
    void SkipOne(TValueType type, int& depth);
    std::string_view data_;
    std::size_t pos_ = 0;
};

} // namespace eqir
