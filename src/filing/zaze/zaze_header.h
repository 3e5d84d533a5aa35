#pragma once
/// The fixed 432-byte header of a "ZAZE" filing message: ASCII text, fixed-width fields,
/// decimal numbers right-aligned with "0", codes as four upper-case hex digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// The header's fields in their order in the header.
enum class TZazeField {
    DivisionHash,
    ProtocolVersion,
    TransactionType,
    TransactionId,
    ReservedUse,
    TotalBytes,
    DivisionLength,
    DivisionOffset,
    DivisionRC,
    ApplicationRC,
    Charset,
    Message,
};

/// Place of a field in the header.
struct TZazeFieldPlace {
    std::size_t Offset;
    std::size_t Width;
};

/// The field's offset and width.
TZazeFieldPlace ZazeFieldPlace(TZazeField field);

/// Number of fields the debug dump prints, in header order; charset and message have no
/// printed name.
inline constexpr std::size_t ZazeNamedFieldCount = 10;
/// The printed names of the first ZazeNamedFieldCount fields, in header order.
extern const std::array<const char*, ZazeNamedFieldCount> ZazeFieldNames;

/// A message header. A new one holds 432 characters "0".
class TZazeHeader {
public:
    static constexpr std::size_t Size = 432;
    /// Where the hashed part starts: everything after the hash field.
    static constexpr std::size_t HashedFrom = 40;
    /// Decimal fields are 16 characters wide, so this is their largest value.
    static constexpr std::uint64_t MaxNumber = 9'999'999'999'999'999ull;

    TZazeHeader();
    /// The first Size bytes of `bytes`; nullopt when there are fewer.
    static std::optional<TZazeHeader> FromBytes(std::string_view bytes);

    /// The raw field, exactly as stored.
    std::string_view Text(TZazeField field) const;
    /// Writes `text` left-aligned, the rest of the field "0"; longer text is cut at the width.
    void SetText(TZazeField field, std::string_view text);
    /// Writes the number right-aligned with "0"; raises EConvertError above MaxNumber.
    void SetNumber(TZazeField field, std::uint64_t value);
    /// The field as a decimal number; nullopt when it holds anything but digits.
    std::optional<std::uint64_t> Number(TZazeField field) const;
    /// Writes four upper-case hex digits into a code field.
    void SetCode(TZazeField field, std::uint16_t code);
    /// The code field as a 16-bit value; nullopt when it is not four hex digits.
    std::optional<std::uint16_t> Code(TZazeField field) const;
    /// Resets a field to its "0" characters.
    void Reset(TZazeField field);

    /// Computes the hash over the hashed part and `data` and writes it into division_hash.
    void Seal(std::string_view data);
    /// True when division_hash holds the hash of the hashed part and `data`.
    bool HashMatches(std::string_view data) const;

    /// The 432 bytes.
    std::string_view Bytes() const { return {bytes_.data(), bytes_.size()}; }

private:
    std::array<char, Size> bytes_;
};

/// The 40 upper-case hex digits of SHA-1 over the header's bytes 40 to 431 and `data`.
std::string ZazeHash(const TZazeHeader& header, std::string_view data);

} // namespace eqir
