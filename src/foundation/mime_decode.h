#pragma once
/// A line-by-line MIME message decoder that reports headers, part headers and decoded part
/// data through events. Used for multipart/related SOAP requests (attachments, MTOM).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace eqir {

/// Malformed MIME input that cannot be decoded safely (bad base64, oversized header line,
/// nesting too deep).
class EMimeDecodeError : public Exception {
    using Exception::Exception;
};

/// Size of the line buffer at the start of a decode.
constexpr std::size_t MimeInitialBufferSize = 2048;
/// Longest header line accepted after folding; headers come from outside peers.
constexpr std::size_t MaxMimeHeaderLineLength = 64 * 1024;
/// Deepest chain of embedded message/rfc822 parts; each level costs a nested decoder.
constexpr int MaxMimeNestingDepth = 8;

/// Decodes one MIME message from a seekable stream. Create one per message, set
/// DefaultBoundary, EndMarker, OutputStream and the events as needed, call DecodeFromStream.
class TMimeDecode {
public:
    using TNotifyEvent = std::function<void(TMimeDecode& sender)>;
    using TMimeDecodePartLine = std::function<void(TMimeDecode& sender, std::string_view data)>;

    TMimeDecode() = default;
    virtual ~TMimeDecode() = default;
    TMimeDecode(const TMimeDecode&) = delete;
    TMimeDecode& operator=(const TMimeDecode&) = delete;

    /// Reads the stream from its current position to its end, firing the events.
    /// Raises EMimeDecodeError on input it cannot decode safely; stream errors raise
    /// EInOutError.
    void DecodeFromStream(std::istream& stream);

    // Message header.
    std::string HeaderFrom;
    std::string HeaderFromFull;
    std::string HeaderReplyTo;
    std::string HeaderSender;
    std::string HeaderTo;
    std::string HeaderSubject;
    std::string HeaderDate;
    std::string HeaderMimeVersion;
    std::string HeaderReturnPath;
    /// The message's content type, lower case.
    std::string HeaderContentType;

    // Current part; every field is cleared when a new part header starts.
    std::string PartContentType;
    std::string PartEncoding;
    std::string PartName;
    std::string PartCharset;
    std::string PartTypeParam;
    std::string PartDisposition;
    std::string PartFileName;
    /// Content-ID without surrounding angle brackets or quotes.
    std::string PartContentId;
    /// The part's own Content-Length; 0 when absent or not a number.
    std::int32_t PartContentLength = 0;
    /// Part headers seen so far.
    std::int32_t PartNumber = 0;

    /// "--" followed by the current boundary; empty while none is known.
    std::string Boundary;
    /// The enclosing boundary while a nested multipart/alternative part is read.
    std::string OuterBoundary;
    /// A line prefix at which decoding stops (set for embedded messages).
    std::string EndMarker;
    /// Boundary (without "--") used when the message header names none; set by the caller.
    std::string DefaultBoundary;
    /// Receives every decoded part byte as well, when set.
    std::ostream* OutputStream = nullptr;

    /// The line being handled, without its line end; valid during an event only.
    std::string_view CurrentLine;
    /// Stream position of the first byte of CurrentLine.
    std::int64_t LinePosition = 0;
    /// Stream position just after CurrentLine's line end.
    std::int64_t NextLinePosition = 0;
    /// Lines of the header being read.
    int HeaderLineCount = 0;
    /// Size of the line buffer in bytes; grows geometrically for long lines.
    std::size_t BufferSize = 0;
    /// Offset in the line buffer of the first byte of the line being handled.
    std::size_t LineOffset = 0;
    /// Bytes asked for by the last read from the stream.
    std::size_t ReadLimit = 0;

    /// The closing delimiter of the message's boundary was read.
    bool ClosingBoundarySeen = false;
    /// Set while the final part end fires because the stream ended inside a part.
    bool AtStreamEnd = false;

    TNotifyEvent OnHeaderBegin;
    TNotifyEvent OnHeaderLine;
    TNotifyEvent OnHeaderEnd;
    TNotifyEvent OnPartHeaderBegin;
    TNotifyEvent OnPartHeaderLine;
    TNotifyEvent OnPartHeaderEnd;
    TNotifyEvent OnPartBegin;
    TMimeDecodePartLine OnPartLine;
    TNotifyEvent OnPartEnd;

protected:
    virtual void FireHeaderBegin();
    virtual void FireHeaderLine();
    virtual void FireHeaderEnd();
    virtual void FirePartHeaderBegin();
    virtual void FirePartHeaderLine();
    virtual void FirePartHeaderEnd();
    virtual void FirePartBegin();
    virtual void FirePartLine(std::string_view data);
    virtual void FirePartEnd();

private:
    enum class TState {
        MessageHeader = 1,
        Preamble = 2,
        PartHeader = 3,
        PartData = 4,
        SinglePart = 5,
        EmbeddedHeader = 6,
        EmbeddedBody = 7,
        /// After the closing delimiter of a nested multipart: skipped up to the next boundary.
        Epilogue = 8,
    };

    void FillBuffer();
    void Compact(std::size_t& lineStart, std::size_t& scan);
    void HandleLine(std::size_t start, std::size_t end, std::size_t next);
    void CheckHeaderLength(std::size_t scanEnd) const;

    void DoMessageHeader(std::string_view line);
    void DoPreamble(std::string_view line);
    void DoPartHeader(std::string_view line);
    void DoPartData(std::string_view line);
    void DoSinglePart(std::string_view line);
    void DoEmbeddedHeader(std::string_view line);
    void DoEmbeddedBody(std::string_view line);
    void DoEpilogue(std::string_view line);

    void MessageContentType(std::string_view line, std::size_t pos);
    void PartContentTypeLine(std::string_view line, std::size_t pos);
    void StartPartHeader();
    void ClearPartFields();
    void OnBoundaryLine(std::string_view line, bool outer);
    void AfterBoundary(std::string_view line);
    void BeginPart();
    void EndPart();
    void Deliver(std::string_view data);
    void DecodeBase64Line(std::string_view line);
    void FinishBase64();
    void DecodeQuotedPrintableLine(std::string_view line);
    void DecodeEmbeddedMessage();
    void Stop(std::string_view line);

    std::istream* stream_ = nullptr;
    std::vector<char> buffer_;
    std::size_t end_ = 0;
    std::int64_t base_ = 0;
    bool eof_ = false;
    bool restarted_ = false;

    TState state_ = TState::MessageHeader;
    bool headerMode_ = true;
    bool stop_ = false;
    bool boundaryKnown_ = false;
    bool partOpen_ = false;
    bool partBegun_ = false;
    int depth_ = 0;
    /// Where reading resumes after the line that stopped the decode.
    std::int64_t stopPosition_ = -1;
    std::string stopLine_;

    // Base64 group carried across lines.
    char b64Group_[4] = {};
    int b64Count_ = 0;
    bool b64Padded_ = false;
    std::string decoded_;
};

} // namespace eqir
