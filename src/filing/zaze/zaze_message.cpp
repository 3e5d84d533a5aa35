/*
 * Builds and reads ZAZE messages, each a fixed-size header followed by a data block. On the client
 * side, TZazeRequestBuilder keeps one header for a whole transaction and changes only the fields
 * of each step before SealZazeMessage seals the header over the data and joins the two.
 * TakeTransactionId has to run on the begin answer so that later requests carry the server's id.
 * ReadZazeAnswer checks an answer against the request type, classifies its return codes through
 * StatusOf and then reads the extra payload of that step. On the server side, ReadZazeRequest
 * parses a request and ZazeAnswerHeader starts its answer from the request's own header.
 */
#include "filing/zaze/zaze_message.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <array>

namespace eqir {

namespace {

// Indexed by the TZazeType value, so this order must match the enum's order; ZazeTypeText and
// ZazeTypeFromText both rely on it.
constexpr std::array<std::string_view, 5> TypeTexts{"pbeg", "phdr", "pdat", "prct", "pend"};

// A decimal text with optional surrounding blanks; nullopt for anything else or overflow.
std::optional<std::uint64_t> DecimalValue(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the loop
    // below cannot overflow. Longer texts are refused, even when they are only leading zeros.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For " 42 " the blanks are trimmed and the loop gives 4, then 4*10+2 = 42.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

TZazeStatus StatusOf(TZazeType type, std::uint16_t divisionRC, std::uint16_t applicationRC) {
    // Codes 0000 to 7FFF mean success whatever the type; the checks below deal only with the high
    // half.
    if (divisionRC <= 0x7FFF)
        return TZazeStatus::Success;
    // FFFD means NotReady only in a receipt answer with application code 1000; with any other type
    // or code it is NotAnError.
    if (divisionRC == ZazeCodeNotAnError)
        return type == TZazeType::Receipt && applicationRC == ZazeAppReceiptNotReady
                   ? TZazeStatus::NotReady
                   : TZazeStatus::NotAnError;
    if (divisionRC == ZazeCodeRepeated)
        return TZazeStatus::NotAnError;
    // Whatever is left, 8000 to FFFC and FFFF, is an error.
    return TZazeStatus::Error;
}

} // namespace

std::string_view ZazeTypeText(TZazeType type) {
    // The enum value is the index, so Receipt, the fourth entry, gives "prct".
    return TypeTexts[static_cast<std::size_t>(type)];
}

std::optional<TZazeType> ZazeTypeFromText(std::string_view text) {
    for (std::size_t i = 0; i < TypeTexts.size(); ++i)
        if (TypeTexts[i] == text)
            return static_cast<TZazeType>(i);
    // The comparison is exact, so "PBEG" or " pbeg" find no type.
    return std::nullopt;
}

std::string SealZazeMessage(TZazeHeader& header, std::string_view data) {
    header.Seal(data);
    std::string message;
    message.reserve(TZazeHeader::Size + data.size());
    message.append(header.Bytes());
    message.append(data);
    return message;
}

// ---- client side ----

TZazeRequestBuilder::TZazeRequestBuilder() {
    // No later step sets or resets these two fields, so every request of the transaction carries
    // them.
    header_.SetText(TZazeField::ProtocolVersion, ZazeProtocolVersion);
    header_.SetText(TZazeField::Charset, ZazeCharset);
}

std::string TZazeRequestBuilder::Build(TZazeType type, std::string_view data) {
    // Only the type changes here; every other field keeps whatever earlier steps left in header_.
    header_.SetText(TZazeField::TransactionType, ZazeTypeText(type));
    return SealZazeMessage(header_, data);
}

std::string TZazeRequestBuilder::BuildBegin() {
    // Resets what an earlier transaction may have left, the transaction id included, so a new
    // begin does not carry the old id.
    for (auto field : {TZazeField::DivisionHash, TZazeField::TransactionId, TZazeField::TotalBytes,
                       TZazeField::DivisionLength, TZazeField::DivisionOffset})
        header_.Reset(field);
    return Build(TZazeType::Begin, {});
}

std::string TZazeRequestBuilder::BuildDivision(TZazeType type, std::uint64_t totalBytes,
                                               std::uint64_t offset, std::string_view division) {
    if (type != TZazeType::Header && type != TZazeType::Data)
        throw EConvertError("ZAZE: only \"phdr\" and \"pdat\" carry divisions");
    header_.SetNumber(TZazeField::TotalBytes, totalBytes);
    header_.SetNumber(TZazeField::DivisionLength, division.size());
    header_.SetNumber(TZazeField::DivisionOffset, offset);
    return Build(type, division);
}

std::string TZazeRequestBuilder::BuildReceiptRequest(std::uint64_t askLength,
                                                     std::uint64_t receivedSoFar, bool repeated) {
    header_.Reset(TZazeField::DivisionHash);
    header_.Reset(TZazeField::TotalBytes);
    header_.SetNumber(TZazeField::DivisionLength, askLength);
    header_.SetNumber(TZazeField::DivisionOffset, receivedSoFar);
    if (repeated) {
        header_.SetCode(TZazeField::DivisionRC, ZazeCodeRepeated);
        header_.SetCode(TZazeField::ApplicationRC, 0);
    }
    std::string request = Build(TZazeType::Receipt, {});
    // Set back after building, so the next receipt request is not marked repeated; ApplicationRC
    // keeps the 0 a repeated request gave it.
    header_.SetCode(TZazeField::DivisionRC, 0);
    return request;
}

std::string TZazeRequestBuilder::BuildEnd(int resultCode) {
    for (auto field : {TZazeField::DivisionHash, TZazeField::TotalBytes, TZazeField::DivisionLength,
                       TZazeField::DivisionOffset})
        header_.Reset(field);
    // Casting through uint32 and masking keeps the two's-complement low bits: -1 gives FFFF, and
    // 70000 gives 70000 & 0xFFFF = 0x1170.
    header_.SetCode(TZazeField::ApplicationRC,
                    static_cast<std::uint16_t>(static_cast<std::uint32_t>(resultCode) & 0xFFFF));
    return Build(TZazeType::End, {});
}

void TZazeRequestBuilder::TakeTransactionId(const TZazeHeader& beginAnswer) {
    header_.SetText(TZazeField::TransactionId, beginAnswer.Text(TZazeField::TransactionId));
}

TZazeAnswer ReadZazeAnswer(TZazeType requestType, std::string_view bytes,
                           std::uint64_t& blockSize) {
    TZazeAnswer answer;
    auto header = TZazeHeader::FromBytes(bytes);
    // A header that does not parse, or that answers another type, leaves the default BadHeader
    // status.
    if (!header || header->Text(TZazeField::TransactionType) != ZazeTypeText(requestType))
        return answer;
    answer.Header = *header;
    const auto divisionRC = header->Code(TZazeField::DivisionRC);
    const auto applicationRC = header->Code(TZazeField::ApplicationRC);
    // Header is already filled, but the status stays BadHeader when either code is not hex.
    if (!divisionRC || !applicationRC)
        return answer;
    answer.DivisionRC = *divisionRC;
    answer.ApplicationRC = *applicationRC;
    answer.Status = StatusOf(requestType, answer.DivisionRC, answer.ApplicationRC);
    const std::string_view rest = bytes.substr(TZazeHeader::Size);

    switch (answer.Status) {
    case TZazeStatus::Error:
        // ErrorNumber is minus the code, so FFFF gives -65535.
        answer.ErrorNumber = -static_cast<int>(answer.DivisionRC);
        answer.ErrorText = Trim(header->Text(TZazeField::Message));
        return answer;
    case TZazeStatus::Success:
        break;
    // NotReady and NotAnError return without reading any payload.
    default:
        return answer;
    }
    if (requestType == TZazeType::Begin) {
        if (rest.size() < ZazeBlockSizeWidth) {
            answer.Status = TZazeStatus::BadBeginHeader;
            return answer;
        }
        // A zero block size would never finish a file, so it is ignored like other non-sizes.
        const auto offered = DecimalValue(rest.substr(0, ZazeBlockSizeWidth));
        // With a block size of 65536, an offer of 4096 lowers it to 4096, while 100000, 0 or a
        // non-number leave it unchanged.
        if (offered && *offered > 0 && *offered < blockSize)
            blockSize = *offered;
    } else if (requestType == TZazeType::Header) {
        answer.NoWaspNeeded = answer.ApplicationRC == ZazeAppNoWasp;
    } else if (requestType == TZazeType::Receipt) {
        const auto length = header->Number(TZazeField::DivisionLength);
        // division_length caps the view: length 10 with 25 bytes after the header gives the first
        // 10, while a missing length or one of 25 or more gives all 25.
        answer.Division = length && *length < rest.size() ? rest.substr(0, *length) : rest;
        if (!header->HashMatches(answer.Division))
            answer.Status = TZazeStatus::BadDivision;
    }
    return answer;
}

// ---- server side ----

std::optional<TZazeRequest> ReadZazeRequest(std::string_view bytes) {
    auto header = TZazeHeader::FromBytes(bytes);
    if (!header)
        return std::nullopt;
    const auto type = ZazeTypeFromText(header->Text(TZazeField::TransactionType));
    if (!type)
        return std::nullopt;
    TZazeRequest request;
    request.Type = *type;
    request.Header = *header;
    request.Data = bytes.substr(TZazeHeader::Size);
    // The hash result is only recorded, so a request that fails the check is still returned and
    // the caller decides what to do with it.
    request.HashMatches = header->HashMatches(request.Data);
    return request;
}

TZazeHeader ZazeAnswerHeader(const TZazeRequest& request) {
    // Starting from the request's header sends its type and transaction id back; the client's
    // ReadZazeAnswer refuses an answer whose type differs.
    TZazeHeader header = request.Header;
    header.Reset(TZazeField::Message);
    return header;
}

std::string ZazeBlockSizeText(std::uint64_t blockSize) {
    TZazeHeader scratch; // its 16-digit number fields have the block size's width
    // SetNumber does both the formatting and the range check, so the text has exactly the form of
    // a header number field.
    scratch.SetNumber(TZazeField::TotalBytes, blockSize);
    return std::string(scratch.Text(TZazeField::TotalBytes));
}

} // namespace eqir
