#pragma once
/// Decoding of multipart/related SOAP bodies: the envelope part goes to the parser's
/// ParseEnvelope, each attachment part is saved byte for byte in the parser's work folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mime_decode.h"

namespace eqir {

class Te3SOAPParser;

/// Parts one multipart body may hold (its envelope among them). A request carries its envelope
/// and at most one attachment; each part costs a file opened in the work folder, and a body of
/// many tiny parts would keep a worker busy before any login is checked.
inline constexpr int MaxMessageParts = 32;

/// Media types whose parts are saved as attachment files.
bool IsAttachmentMediaType(std::string_view mediaType);

/// The file name for an attachment's Content-ID: its last "/" segment. Raises ESOAPError for
/// an id that could name anything but one plain file in the work folder.
std::string AttachmentFileNameFor(std::string_view contentId);

/// Decodes one multipart body into a parser; lives for one ParseMessage call.
class Te3SOAPMimeDecoder {
public:
    /// Decodes the parser's Body followed by `received` (bytes that outlive the decoder).
    explicit Te3SOAPMimeDecoder(Te3SOAPParser& parser, std::string_view received = {});
    ~Te3SOAPMimeDecoder();
    Te3SOAPMimeDecoder(const Te3SOAPMimeDecoder&) = delete;
    Te3SOAPMimeDecoder& operator=(const Te3SOAPMimeDecoder&) = delete;

    /// Decodes from the start; raises ESOAPError on a broken body.
    void Decode();

    TMimeDecode Decoder;
    /// Collected raw lines of the XML part.
    std::vector<std::string> XMLLines;
    /// Descriptor of the attachment file being received, -1 when none.
    int AttachmentStream = -1;
    /// Offset in the decoded bytes of the attachment's first content byte; -1 until known.
    std::int64_t AttachmentStart = -1;
    Te3SOAPParser& Parser;

private:
    void PartBegin(TMimeDecode& d);
    void PartLine(TMimeDecode& d, std::string_view data);
    void PartEnd(TMimeDecode& d);
    bool IsXMLPart(const TMimeDecode& d) const;
    void WriteAttachment(std::string_view bytes);
    void CloseAttachment();
    /// The decoded bytes (Body, then the received ones) by their offsets.
    std::size_t DecodedSize() const;
    char DecodedByte(std::size_t at) const;
    std::string_view DecodedBytes(std::size_t start, std::size_t length);

    std::string_view received_;
    /// Bytes of a range that spans Body and the received ones.
    std::string joined_;

    /// The attachment part is transfer-encoded: its decoded lines are written as they come.
    bool attachmentDecoded_ = false;
    std::string attachmentName_;
    /// Bytes of the XML lines so far, with their line breaks.
    std::size_t xmlBytes_ = 0;
    /// Parts begun so far.
    int parts_ = 0;
};

} // namespace eqir
