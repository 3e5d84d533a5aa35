#pragma once
/// Base64 coders with the MIME alphabet: one output line without breaks; decoding drops
/// control characters (line breaks) and refuses anything else outside the alphabet.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace eqir {

/// Encodes groups of 3 bytes as 4 characters of a 64-character coding table.
class TEncoder3to4 {
public:
    virtual ~TEncoder3to4() = default;
    const std::string& CodingTable() const { return codingTable_; }
    char FillChar() const { return fillChar_; }
    void SetFillChar(char fill) { fillChar_ = fill; }

    /// The text of the bytes from the stream's position to its end; `expectedBytes` (a hint,
    /// 0 for none) sizes the text's room ahead.
    std::string Encode(std::istream& stream, std::size_t expectedBytes = 0) const;
    /// The text of the given bytes.
    std::string EncodeBytes(std::string_view bytes) const;

protected:
    TEncoder3to4(std::string codingTable, char fillChar);

private:
    void AppendEncoded(std::string_view bytes, bool final, std::string& out) const;

    std::string codingTable_;
    char fillChar_;
};

/// The RFC 2045 alphabet with "=" as fill character.
class TEncoderMIME : public TEncoder3to4 {
public:
    TEncoderMIME();
};

/// Decodes groups of 4 characters into 3 bytes.
class TDecoder4to3 {
public:
    /// Value of each character code; InvalidValue for characters outside the alphabet.
    using DecodeTable = std::array<std::uint8_t, 256>;
    static constexpr std::uint8_t InvalidValue = 255;

    virtual ~TDecoder4to3() = default;
    char FillChar() const { return fillChar_; }
    void SetFillChar(char fill) { fillChar_ = fill; }

    /// Writes the decoded bytes to the stream in one piece. Raises Exception
    /// "Uneven size in DecodeToStream." when the length without control characters is no
    /// multiple of 4, and Exception for a character outside the alphabet or a misplaced fill
    /// character; nothing is written then.
    void DecodeToStream(std::string_view text, std::ostream& stream) const;
    /// The decoded bytes, with the checks of DecodeToStream.
    std::string DecodeToString(std::string_view text) const;

protected:
    TDecoder4to3(const DecodeTable& table, char fillChar);

private:
    const DecodeTable& table_;
    char fillChar_;
};

/// Decoder of the RFC 2045 alphabet with "=" as fill character.
class TDecoderMIME : public TDecoder4to3 {
public:
    TDecoderMIME();
};

/// Base64 text of the whole file; empty when the file cannot be read.
std::string EncodeFileBase64(const std::string& fileName);
/// Base64 text of the stream's bytes from its position to its end.
std::string EncodeStreamBase64(std::istream& stream);
/// Base64 text of the text's bytes.
std::string EncodeStringBase64(std::string_view text);
/// Decodes and creates (or replaces) the file; raises EInOutError when it cannot be written.
/// Bad input raises before the file is touched.
void DecodeBase64ToFile(const std::string& fileName, std::string_view base64);
/// Writes the decoded bytes at the stream's position.
void DecodeBase64ToStream(std::string_view base64, std::ostream& stream);
/// The decoded bytes as a string.
std::string DecodeStringBase64(std::string_view base64);

} // namespace eqir
