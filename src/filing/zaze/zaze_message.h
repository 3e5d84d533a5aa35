#pragma once
/// "ZAZE" messages: a 432-byte header, then a data block. The client side builds the request
/// of each transaction step and reads the answer; the server side (the office, or a test's
/// stand-in for it) reads a request and builds an answer.

#include "filing/zaze/zaze_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// The transaction types, in the order of a transaction.
enum class TZazeType {
    Begin,   ///< "pbeg"
    Header,  ///< "phdr": a division of the signed package header
    Data,    ///< "pdat": a division of the WASP
    Receipt, ///< "prct": asks for the next receipt division
    End,     ///< "pend"
};

/// "pbeg", "phdr", "pdat", "prct" or "pend".
std::string_view ZazeTypeText(TZazeType type);
/// The type whose text is exactly `text`; nullopt for anything else.
std::optional<TZazeType> ZazeTypeFromText(std::string_view text);

inline constexpr std::string_view ZazeProtocolVersion = "0100";
inline constexpr std::string_view ZazeCharset = "UTF8";
/// division_RC FFFD: not an error; with application_RC 1000 in a "prct" answer: not ready.
inline constexpr std::uint16_t ZazeCodeNotAnError = 0xFFFD;
/// division_RC FFFE: not an error in answers; marks a repeated "prct" request.
inline constexpr std::uint16_t ZazeCodeRepeated = 0xFFFE;
inline constexpr std::uint16_t ZazeAppReceiptNotReady = 0x1000;
/// application_RC of the "phdr" answer that completes the header file: no WASP is needed.
inline constexpr std::uint16_t ZazeAppNoWasp = 0x0001;
/// Width of the block-size text that follows the header of a "pbeg" answer.
inline constexpr std::size_t ZazeBlockSizeWidth = 16;

/// The 432 header bytes followed by the data, with the hash over both written first.
std::string SealZazeMessage(TZazeHeader& header, std::string_view data);

// ---- client side ----

/// The client's header of one transaction, kept between its steps: each request sets only
/// the fields of its step, the others keep their last values.
class TZazeRequestBuilder {
public:
    /// A header of "0" with protocol_version "0100" and charset "UTF8".
    TZazeRequestBuilder();

    /// "pbeg": hash, transaction_id, total_bytes, division_length and division_offset "0".
    std::string BuildBegin();
    /// "phdr" or "pdat" carrying `division`, which starts at `offset` of a file of
    /// `totalBytes`.
    std::string BuildDivision(TZazeType type, std::uint64_t totalBytes, std::uint64_t offset,
                              std::string_view division);
    /// "prct" asking for `askLength` bytes at `receivedSoFar`. A repeated request carries
    /// division_RC FFFE and application_RC 0000; division_RC is 0000 again afterwards.
    std::string BuildReceiptRequest(std::uint64_t askLength, std::uint64_t receivedSoFar,
                                    bool repeated);
    /// "pend" with the low 16 bits of the client's result code in application_RC.
    std::string BuildEnd(int resultCode);

    /// Takes the server's transaction_id from its begin answer for every later request.
    void TakeTransactionId(const TZazeHeader& beginAnswer);
    const TZazeHeader& Header() const { return header_; }

private:
    std::string Build(TZazeType type, std::string_view data);
    TZazeHeader header_;
};

/// What an answer means for the client.
enum class TZazeStatus {
    Success,        ///< division_RC 0000 to 7FFF
    NotReady,       ///< "prct" answer with FFFD and application_RC 1000: ask again later
    NotAnError,     ///< FFFD otherwise, or FFFE
    Error,          ///< 8000 to FFFC or FFFF: ErrorNumber and ErrorText are set
    BadHeader,      ///< fewer than 432 bytes, another type, or a code that is not hex
    BadBeginHeader, ///< "pbeg" answer without its 16 block-size characters
    BadDivision,    ///< "prct" division whose hash does not match
};

/// An answer as read by the client. Views point into the answer's bytes.
struct TZazeAnswer {
    TZazeStatus Status = TZazeStatus::BadHeader;
    TZazeHeader Header;
    std::uint16_t DivisionRC = 0;
    std::uint16_t ApplicationRC = 0;
    int ErrorNumber = 0;       ///< minus division_RC for errors (8001 gives -32769)
    std::string ErrorText;     ///< the trimmed message field for errors
    bool NoWaspNeeded = false; ///< successful "phdr" answer with application_RC 0001
    /// "prct": the receipt division, at most division_length bytes of what follows the
    /// header (all of it when division_length is not a number).
    std::string_view Division;
};

/// Reads the answer to a request of `requestType`. A "pbeg" answer lowers `blockSize` to
/// the value it carries when that is a positive number below it; other text is ignored.
/// Never reads past `bytes`.
TZazeAnswer ReadZazeAnswer(TZazeType requestType, std::string_view bytes, std::uint64_t& blockSize);

// ---- server side ----

/// A request as read by the server. Data points into the request's bytes.
struct TZazeRequest {
    TZazeType Type = TZazeType::Begin;
    TZazeHeader Header;
    std::string_view Data;
    bool HashMatches = false;
};

/// The request in `bytes`; nullopt when it is shorter than a header or its type is unknown.
std::optional<TZazeRequest> ReadZazeRequest(std::string_view bytes);
/// An answer header for `request`: its header with the message field reset to "0".
TZazeHeader ZazeAnswerHeader(const TZazeRequest& request);
/// The 16 characters of a "pbeg" answer's block size; raises EConvertError above
/// TZazeHeader::MaxNumber.
std::string ZazeBlockSizeText(std::uint64_t blockSize);

} // namespace eqir
