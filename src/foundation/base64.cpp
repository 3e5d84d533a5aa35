/*
 * Base64 coding with a 64-character table: the encoder turns each 3 bytes into 4 characters and
 * fills the last group with the fill character. The decoder first drops layout characters, then
 * requires whole groups of 4 and turns each into 3 bytes. A fill character is allowed only at the
 * end of the last group, where it shortens the output. The file, stream and string helpers below
 * each build a MIME coder for one call, and decoding finishes completely before anything is
 * written.
 */
#include "foundation/base64.h"

#include "platform/exception.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

namespace eqir {

namespace {

// The position of a character is its 6-bit value, for example 'A' is 0 and '/' is 63.
constexpr char MimeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters up to this code are line breaks and other layout, dropped before decoding.
constexpr unsigned char LastDroppedChar = 30;

// Input is read in pieces of whole 3-byte groups so that a large stream is not held twice.
constexpr std::size_t EncodeReadBlock = 3 * 64 * 1024;

// Every code outside the alphabet, including the fill character '=', keeps InvalidValue, so any
// value of 64 or more marks a character that is not data.
TDecoder4to3::DecodeTable BuildTable(std::string_view alphabet) {
    TDecoder4to3::DecodeTable table;
    table.fill(TDecoder4to3::InvalidValue);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

// Built once on first use (thread-safe static); only read afterwards.
const TDecoder4to3::DecodeTable& MimeTable() {
    // The length 64 leaves out the array's terminating NUL, which would otherwise be mapped to 64.
    static const TDecoder4to3::DecodeTable table = BuildTable({MimeAlphabet, 64});
    return table;
}

// The position is one-based and counts only the text left after layout characters were dropped, so
// it can differ from the caller's index.
[[noreturn]] void InvalidCharacter(std::size_t position) {
    throw Exception("Invalid character in DecodeToStream at position " +
                    std::to_string(position + 1) + ".");
}

// Lets DecodeToString skip the copy when the text has no layout characters.
bool HasDroppedChars(std::string_view text) {
    for (unsigned char c : text)
        if (c <= LastDroppedChar)
            return true;
    return false;
}

std::string WithoutDroppedChars(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) > LastDroppedChar)
            kept += c;
    return kept;
}

} // namespace

TEncoder3to4::TEncoder3to4(std::string codingTable, char fillChar)
    : codingTable_(std::move(codingTable)), fillChar_(fillChar) {}

// Each group packs 24 bits and cuts them into four 6-bit indices. For "Man" (0x4D 0x61 0x6E), v is
// 0x4D616E, which gives indices 19, 22, 5, 46 and the text "TWFu". With final false, one or two
// trailing bytes are left for the caller. With final true they are padded: "M" gives "TQ==" and
// "Ma" gives "TWE=".
void TEncoder3to4::AppendEncoded(std::string_view bytes, bool final, std::string& out) const {
    const char* table = codingTable_.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t whole = bytes.size() / 3 * 3;
    std::size_t start = out.size();
    // The room for the whole groups is made once and then filled through dst instead of appending
    // character by character.
    out.resize(start + whole / 3 * 4);
    char* dst = out.data() + start;
    for (std::size_t i = 0; i < whole; i += 3, dst += 4) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        dst[0] = table[v >> 18];
        dst[1] = table[(v >> 12) & 63];
        dst[2] = table[(v >> 6) & 63];
        dst[3] = table[v & 63];
    }
    std::size_t rest = bytes.size() - whole;
    if (!final || rest == 0)
        return;
    std::uint32_t v = std::uint32_t(in[whole]) << 16;
    if (rest == 2)
        v |= std::uint32_t(in[whole + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : fillChar_;
    out += fillChar_;
}

std::string TEncoder3to4::EncodeBytes(std::string_view bytes) const {
    std::string out;
    // The room is rounded up to whole groups: 4 bytes take 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    AppendEncoded(bytes, true, out);
    return out;
}

// The block size is a multiple of 3, so a full read leaves nothing carried over. Only the short
// read that ends the loop (end of stream or a failed read) can leave one or two bytes. These are
// encoded with fill characters by the final call.
std::string TEncoder3to4::Encode(std::istream& stream, std::size_t expectedBytes) const {
    std::string out;
    out.reserve((expectedBytes + 2) / 3 * 4);
    // Whole groups are encoded from the block where they were read; the one or two bytes of a
    // group cut by the block's end move to its start for the next read.
    std::string block(EncodeReadBlock, '\0');
    std::size_t carried = 0;
    for (;;) {
        const std::size_t wanted = block.size() - carried;
        stream.read(block.data() + carried, static_cast<std::streamsize>(wanted));
        const auto got = static_cast<std::size_t>(stream.gcount());
        const std::size_t held = carried + got;
        const std::size_t whole = held / 3 * 3;
        AppendEncoded(std::string_view(block.data(), whole), false, out);
        carried = held - whole;
        std::memmove(block.data(), block.data() + whole, carried);
        if (got < wanted)
            break;
    }
    AppendEncoded(std::string_view(block.data(), carried), true, out);
    return out;
}

TEncoderMIME::TEncoderMIME() : TEncoder3to4(std::string(MimeAlphabet, 64), '=') {}

// Only a reference to the table is kept, so the table must outlive the decoder; MimeTable's table
// is static.
TDecoder4to3::TDecoder4to3(const DecodeTable& table, char fillChar)
    : table_(table), fillChar_(fillChar) {}

std::string TDecoder4to3::DecodeToString(std::string_view text) const {
    std::string kept;
    if (HasDroppedChars(text)) {
        kept = WithoutDroppedChars(text);
        text = kept;
    }
    // Checked after dropping: "TWFu\r\n" has 4 characters left and passes, while "TWF" raises.
    if (text.size() % 4 != 0)
        throw Exception("Uneven size in DecodeToStream.");

    // Room for full groups; a last group with fill characters makes it shorter, which the resize
    // at the end takes back.
    std::string out(text.size() / 4 * 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint8_t* table = table_.data();
    std::size_t n = text.size();
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint8_t a = table[src[i]], b = table[src[i + 1]];
        std::uint8_t c = table[src[i + 2]], d = table[src[i + 3]];
        // Every value that is not data is 255, so the OR stays below 64 only when all four
        // characters are data.
        if ((a | b | c | d) < 64) {
            std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                              (std::uint32_t(c) << 6) | d;
            dst[written] = static_cast<unsigned char>(v >> 16);
            dst[written + 1] = static_cast<unsigned char>(v >> 8);
            dst[written + 2] = static_cast<unsigned char>(v);
            written += 3;
            continue;
        }
        // Fill characters end the data: allowed only in the last group, as "xx==" or "xxx=".
        bool last = i + 4 == n;
        bool fill3 = src[i + 2] == static_cast<unsigned char>(fillChar_);
        bool fill4 = src[i + 3] == static_cast<unsigned char>(fillChar_);
        for (std::size_t k = 0; k < 4; ++k) {
            // "xx==" and "xxx=" pass, while "xx=x", a fill character in an earlier group and any
            // other character outside the alphabet raise at their position. For "TQ==" one byte
            // 'M' comes out; for "TWE=" two bytes, "Ma".
            bool allowedFill = last && ((k == 3 && fill4) || (k == 2 && fill3 && fill4));
            if (table[src[i + k]] >= 64 && !allowedFill)
                InvalidCharacter(i + k);
        }
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12);
        dst[written++] = static_cast<unsigned char>(v >> 16);
        if (!fill3) {
            v |= std::uint32_t(c) << 6;
            dst[written++] = static_cast<unsigned char>(v >> 8);
        }
    }
    out.resize(written);
    return out;
}

// The whole text is decoded first, so bad input writes nothing to the stream.
void TDecoder4to3::DecodeToStream(std::string_view text, std::ostream& stream) const {
    std::string bytes = DecodeToString(text);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TDecoderMIME::TDecoderMIME() : TDecoder4to3(MimeTable(), '=') {}

// A file that cannot be opened gives the same empty text as an empty file. If its size cannot be
// read, the hint is 0 and the text just grows as it is filled.
std::string EncodeFileBase64(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return {};
    // The text's room is taken once for the file's size, not grown as it is read.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fileName, ec);
    return TEncoderMIME().Encode(in, ec ? 0 : static_cast<std::size_t>(size));
}

std::string EncodeStreamBase64(std::istream& stream) { return TEncoderMIME().Encode(stream); }

std::string EncodeStringBase64(std::string_view text) { return TEncoderMIME().EncodeBytes(text); }

// The create error and the write error are told apart: opening fails before any byte is written,
// while a failed write or close is found after close.
void DecodeBase64ToFile(const std::string& fileName, std::string_view base64) {
    std::string bytes = TDecoderMIME().DecodeToString(base64);
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        throw EInOutError("Cannot create file \"" + fileName + "\".");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw EInOutError("Cannot write file \"" + fileName + "\".");
}

void DecodeBase64ToStream(std::string_view base64, std::ostream& stream) {
    TDecoderMIME().DecodeToStream(base64, stream);
}

std::string DecodeStringBase64(std::string_view base64) {
    return TDecoderMIME().DecodeToString(base64);
}

} // namespace eqir
