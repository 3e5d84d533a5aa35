/*
 * Reads and writes the 432-byte header in place: a table of offsets and widths gives each field's
 * slice, setters overwrite exactly that slice, and readers parse it back, returning nullopt on any
 * non-digit or non-hex character. Seal and HashMatches hash everything after the hash field
 * together with the division data, so Seal must come after every other write, because a later
 * change to any other field makes the stored hash stale.
 */
#include "filing/zaze/zaze_header.h"

#include "foundation/sha1.h"
#include "platform/exception.h"

#include <algorithm>

namespace eqir {

namespace {

// Each offset is the previous offset plus its width, and the last field ends at 176 + 256 = 432 =
// TZazeHeader::Size; the order must follow TZazeField because ZazeFieldPlace indexes this table by
// the enum's value.
constexpr std::array<TZazeFieldPlace, 12> Places{{
    {0, 40},   // division_hash
    {40, 4},   // protocol_version
    {44, 4},   // transaction_type
    {48, 36},  // transaction_id
    {84, 32},  // reserved_use
    {116, 16}, // total_bytes
    {132, 16}, // division_length
    {148, 16}, // division_offset
    {164, 4},  // division_RC
    {168, 4},  // application_RC
    {172, 4},  // charset
    {176, 256} // message
}};

constexpr char HexDigits[] = "0123456789ABCDEF";

// Lower case is accepted on reading, though SetCode writes upper case; -1 marks a character that
// is not hex.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

const std::array<const char*, ZazeNamedFieldCount> ZazeFieldNames{
    "division_hash", "protocol_version", "transaction_type", "transaction_id", "reserved_use",
    "total_bytes",   "division_length",  "division_offset",  "division_RC",    "application_RC"};

TZazeFieldPlace ZazeFieldPlace(TZazeField field) {
    return Places[static_cast<std::size_t>(field)];
}

TZazeHeader::TZazeHeader() {
    // With every byte "0", Number reads 0 and Code reads 0 on a fresh header.
    bytes_.fill('0');
}

std::optional<TZazeHeader> TZazeHeader::FromBytes(std::string_view bytes) {
    // Bytes beyond Size are ignored.
    if (bytes.size() < Size)
        return std::nullopt;
    TZazeHeader header;
    std::copy_n(bytes.data(), Size, header.bytes_.data());
    return header;
}

std::string_view TZazeHeader::Text(TZazeField field) const {
    const auto place = ZazeFieldPlace(field);
    return Bytes().substr(place.Offset, place.Width);
}

void TZazeHeader::SetText(TZazeField field, std::string_view text) {
    const auto place = ZazeFieldPlace(field);
    const std::size_t n = std::min(text.size(), place.Width);
    char* target = bytes_.data() + place.Offset;
    std::copy_n(text.data(), n, target);
    // The padding goes after the text, so SetText on protocol_version with "1" stores "1000".
    std::fill(target + n, target + place.Width, '0');
}

void TZazeHeader::SetNumber(TZazeField field, std::uint64_t value) {
    if (value > MaxNumber)
        throw EConvertError("ZAZE header: " + std::to_string(value) + " does not fit its field");
    const auto place = ZazeFieldPlace(field);
    // Digits are written from the field's end backwards, so 1234 in total_bytes becomes
    // "0000000000001234"; in a 4-wide field only the low four digits are kept.
    char* p = bytes_.data() + place.Offset + place.Width;
    for (std::size_t i = 0; i < place.Width; ++i) {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

std::optional<std::uint64_t> TZazeHeader::Number(TZazeField field) const {
    std::uint64_t value = 0;
    for (char c : Text(field)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void TZazeHeader::SetCode(TZazeField field, std::uint16_t code) {
    char* p = bytes_.data() + ZazeFieldPlace(field).Offset;
    // The shifts 12, 8, 4 and 0 always write four digits, so 0x1A3 becomes "01A3".
    for (int shift = 12; shift >= 0; shift -= 4)
        *p++ = HexDigits[(code >> shift) & 0xF];
}

std::optional<std::uint16_t> TZazeHeader::Code(TZazeField field) const {
    unsigned value = 0;
    for (char c : Text(field)) {
        const int digit = HexValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

void TZazeHeader::Reset(TZazeField field) {
    SetText(field, {});
}

void TZazeHeader::Seal(std::string_view data) {
    // The hash field is not part of the hashed bytes, so writing the result into it keeps the hash
    // valid.
    const std::string hash = ZazeHash(*this, data);
    std::copy(hash.begin(), hash.end(), bytes_.data());
}

bool TZazeHeader::HashMatches(std::string_view data) const {
    // This is an exact text comparison, so a lower-case hash does not match.
    return Text(TZazeField::DivisionHash) == ZazeHash(*this, data);
}

std::string ZazeHash(const TZazeHeader& header, std::string_view data) {
    TSHA1Context context;
    SHA1Init(context);
    const auto hashed = header.Bytes().substr(TZazeHeader::HashedFrom);
    SHA1Update(context, hashed.data(), hashed.size());
    SHA1Update(context, data.data(), data.size());
    const TSHA1Digest digest = SHA1Final(context);
    std::string hex(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The high nibble comes first, so byte 0x3F gives "3F".
        hex[2 * i] = HexDigits[digest[i] >> 4];
        hex[2 * i + 1] = HexDigits[digest[i] & 0xF];
    }
    return hex;
}

} // namespace eqir
