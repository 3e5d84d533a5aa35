/*
 * Decodes a multipart/related SOAP body without copying the received bytes. TJoinedReadBuf
 * presents the parser's Body followed by the received bytes as one seekable stream. Body holds a
 * synthetic head, nothing, or the whole body. Te3SOAPMimeDecoder feeds that stream to TMimeDecode,
 * whose part callbacks collect the XML part's lines and hand them, joined and in UTF-8, to the
 * parser's ParseEnvelope at the part's end. Each attachment part with a listed media type and a
 * Content-ID is written to a file in the parser's work folder. A broken body, name or charset
 * raises ESOAPError.
 */
#include "server/soap/soap_attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <iterator>
#include <streambuf>

#include "foundation/text_excerpt.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/soap/soap_parser.h"

namespace eqir {

namespace {

/// A read-only, seekable stream over bytes held elsewhere (the parser's Body), so the body
/// is not copied for decoding.
/// Bytes in memory read as one stream: a head of our own followed by the received body,
/// which is read where it lies rather than copied behind the head.
class TJoinedReadBuf : public std::streambuf {
public:
    // Show(0) puts the read area at the first byte; with an empty head that is already in rest.
    TJoinedReadBuf(std::string_view head, std::string_view rest) : head_(head), rest_(rest) { Show(0); }

protected:
    // Reached when the visible piece is used up: at the head's end Position equals head.size(), so
    // Show moves to rest's first byte; past both pieces it reports eof.
    int_type underflow() override {
        const std::size_t at = Position();
        if (at >= head_.size() + rest_.size())
            return traits_type::eof();
        Show(at);
        return traits_type::to_int_type(*gptr());
    }
    // Offsets count over both pieces: with a 10-byte head and a 100-byte rest, seeking -5 from the
    // end gives 105, which Show maps to offset 95 of rest. A target outside 0..total fails and
    // leaves the position unchanged.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const auto total = static_cast<off_type>(head_.size() + rest_.size());
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? static_cast<off_type>(Position())
                                                          : total;
        const off_type target = base + off;
        if (target < 0 || target > total)
            return pos_type(off_type(-1));
        Show(static_cast<std::size_t>(target));
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // Makes the piece that holds `at` the readable area, read from `at` on.
    void Show(std::size_t at) {
        // An offset equal to head.size() already belongs to rest, so the head's end reads on at
        // rest's first byte. The const_cast only serves setg: the area is never written through.
        inRest_ = at >= head_.size();
        const std::string_view piece = inRest_ ? rest_ : head_;
        char* begin = const_cast<char*>(piece.data());
        const std::size_t offset = inRest_ ? at - head_.size() : at;
        setg(begin, begin + offset, begin + piece.size());
    }
    // Absolute offset of the next byte: the piece's start offset plus the distance read into it.
    std::size_t Position() const {
        return (inRest_ ? head_.size() : 0) + static_cast<std::size_t>(gptr() - eback());
    }

    std::string_view head_, rest_;
    bool inRest_ = false;
};

/// Longest boundary accepted; the MIME rule is 70 characters, peers stay well below this.
constexpr std::size_t MaxBoundaryLength = 200;

// The boundary is put between quotes in a synthetic header line, so a quote, control character or
// DEL would end the value or the line early.
void CheckBoundary(const std::string& boundary) {
    if (boundary.empty())
        throw ESOAPError("SOAP error: The multipart body has no boundary");
    bool valid = boundary.size() <= MaxBoundaryLength;
    for (const char c : boundary)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7F)
            valid = false;
    if (!valid)
        throw ESOAPError("SOAP error: Invalid multipart boundary");
}

// An excerpt of the client's text, kept on its log line.
std::string Printable(std::string_view text) {
    // Control characters and DEL become '?', so the excerpt stays on one log line.
    std::string out;
    for (const char c : TextExcerpt(text))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return out;
}

/// The XML part's text as UTF-8, whatever charset its part header names.
std::string XMLPartToUtf8(const std::string& text, std::string charset) {
    // Trimmed, lowercased and unquoted: ` "UTF-8" ` becomes utf-8. An empty charset returns the
    // text unchecked.
    charset = LowerCase(Trim(charset));
    if (charset.size() >= 2 && (charset.front() == '"' || charset.front() == '\'') &&
        charset.back() == charset.front())
        charset = charset.substr(1, charset.size() - 2);
    if (charset.empty())
        return text;
    if (charset == "utf-8" || charset == "utf8") {
        if (!IsValidUtf8(text))
            throw ESOAPError("SOAP error: The XML part is not valid UTF-8");
        return text;
    }
    // Any other charset is converted; a failure names the charset in printable form.
    try {
        return ConvertToUtf8(text, charset);
    } catch (const EEncodingError&) {
        throw ESOAPError("SOAP error: Cannot read the XML part in the charset \"" +
                         Printable(charset) + "\"");
    }
}

} // namespace

bool IsAttachmentMediaType(std::string_view mediaType) {
    for (const char* type : {"application/binary", "application/zip", "application/octet-stream",
                             "image/tiff", "image/jpeg"})
        if (SameText(mediaType, type))
            return true;
    return false;
}

std::string AttachmentFileNameFor(std::string_view contentId) {
    // A backslash or control character anywhere rejects the id.
    bool valid = contentId.find('\\') == std::string_view::npos;
    for (const char c : contentId)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            valid = false;
    // No segment may climb out of the folder, even one that the last-segment rule would drop.
    std::size_t start = 0;
    // Each "/" segment is checked: "a/../b" gives "a", "..", "b" and is rejected. The last segment
    // ends the loop, where find gives npos.
    while (valid && start <= contentId.size()) {
        const std::size_t slash = contentId.find('/', start);
        const std::string_view segment = contentId.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..")
            valid = false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    const std::string name = Te3SOAPParser::ExtractAttachmentName(contentId);
    // A name SafeFileComponent would alter is refused rather than altered.
    if (!valid || name.empty() || name == "." || name == ".." || SafeFileComponent(name) != name)
        throw ESOAPError("SOAP error: Invalid attachment Content-ID (\"" + Printable(contentId) +
                         "\")");
    return name;
}

// ---- Te3SOAPParser: receiving ----

void Te3SOAPParser::ParseMessage(std::string_view data) {
    // Cleared first, so bytes of an earlier message are never decoded as the head.
    Body.clear();
    // The decoder reads Body before the received bytes, so this head names the known boundary for
    // parts that follow at once.
    if (Multipart) {
        CheckBoundary(Boundary);
        // Quoted, so that a boundary with "=" (common in generated ones) reads back whole.
        Body = "Content-Type: multipart/related; boundary=\"" + Boundary + "\"\r\n\r\n";
    }
    // The received bytes are decoded where they lie: a copy behind the head would double the
    // memory a large upload takes.
    Te3SOAPMimeDecoder decoder(*this, data);
    decoder.Decode();
}

void Te3SOAPParser::ParseMessageStream(std::istream& stream) {
    // The whole stream is copied into Body and decoded with no received bytes.
    Body.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    DecodeBody();
}

void Te3SOAPParser::DecodeBody() {
    Te3SOAPMimeDecoder decoder(*this);
    decoder.Decode();
}

// ---- Te3SOAPMimeDecoder ----

Te3SOAPMimeDecoder::Te3SOAPMimeDecoder(Te3SOAPParser& parser, std::string_view received)
    : Parser(parser), received_(received) {
    Decoder.OnPartBegin = [this](TMimeDecode& d) { PartBegin(d); };
    Decoder.OnPartLine = [this](TMimeDecode& d, std::string_view data) { PartLine(d, data); };
    Decoder.OnPartEnd = [this](TMimeDecode& d) { PartEnd(d); };
}

// Closes an attachment file left open when Decode throws.
Te3SOAPMimeDecoder::~Te3SOAPMimeDecoder() {
    if (AttachmentStream >= 0)
        ::close(AttachmentStream);
}

void Te3SOAPMimeDecoder::Decode() {
    Decoder.DefaultBoundary = Parser.Boundary;
    // The stream lives only for this call; received_ must outlive it.
    TJoinedReadBuf buffer(Parser.Body, received_);
    std::istream in(&buffer);
    try {
        Decoder.DecodeFromStream(in);
    } catch (const EMimeDecodeError& e) {
        throw ESOAPError(std::string("SOAP error: ") + e.what());
    }
    CloseAttachment();
    // The boundary learned from the body loses its first two characters: "--abc" gives "abc".
    if (Parser.Boundary.empty() && Decoder.Boundary.size() > 2)
        Parser.Boundary = Decoder.Boundary.substr(2);
    // The missing closing boundary is reported before a missing XML part.
    if (!Decoder.ClosingBoundarySeen)
        throw ESOAPError("SOAP error: The multipart body does not end with its closing boundary");
    if (XMLLines.empty())
        throw ESOAPError("SOAP error: The multipart body holds no XML part");
}

bool Te3SOAPMimeDecoder::IsXMLPart(const TMimeDecode& d) const {
    return d.PartContentType == "text/xml" ||
           (d.PartContentType == "application/xop+xml" && SameText(d.PartTypeParam, "text/xml"));
}

void Te3SOAPMimeDecoder::PartBegin(TMimeDecode& d) {
    // The first part (PartNumber 0) is not counted; with MaxMessageParts at 32, the 33rd counted
    // part throws.
    if (d.PartNumber > 0 && ++parts_ > MaxMessageParts)
        throw ESOAPError("SOAP error: The multipart body has more than " + std::to_string(MaxMessageParts) +
                         " parts");
    // A body that names its own boundary gives it to the parser, for the answer's use.
    if (Parser.Boundary.empty() && d.Boundary.size() > 2)
        Parser.Boundary = d.Boundary.substr(2);
    // A multipart/related part, or an outer head of that type, only sets the boundary (replacing
    // the parser's) and holds no content to keep.
    if (d.PartContentType == "multipart/related" ||
        (d.PartNumber == 0 && d.HeaderContentType == "multipart/related")) {
        if (d.Boundary.size() > 2)
            Parser.Boundary = d.Boundary.substr(2);
        return;
    }
    // Parts of other types, or without a Content-ID, open no file; PartLine still collects them
    // when they are the XML part.
    if (!IsAttachmentMediaType(d.PartContentType) || d.PartContentId.empty())
        return;
    // An earlier attachment that never reached its end is closed before this one opens.
    CloseAttachment();
    attachmentName_ = AttachmentFileNameFor(d.PartContentId);
    const std::string path = Parser.GetWorkDir() + attachmentName_;
    // Never through a link planted in the folder; an existing file is overwritten.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // a file that cannot be created is skipped, as peers expect
    AttachmentStream = fd;
    Parser.SetMultipart(true);
    AttachmentStart = -1;
    // Base64 and quoted-printable lines are written as they are decoded. Any other part is copied
    // at PartEnd by offset from the joined bytes, so its bytes stay exact.
    attachmentDecoded_ = d.PartEncoding == "base64" || d.PartEncoding == "quoted-printable";
}

void Te3SOAPMimeDecoder::PartLine(TMimeDecode& d, std::string_view data) {
    if (IsXMLPart(d)) {
        // Each line counts with a two-byte break, but the last break is not checked: lines of 10
        // and 5 bytes check 10, then 17.
        xmlBytes_ += data.size() + 2;
        Parser.CheckEnvelopeSize(xmlBytes_ - 2); // before the part is kept whole or parsed
        XMLLines.emplace_back(data);
        return;
    }
    if (AttachmentStream < 0)
        return;
    // For a raw part, only the first line's offset is kept.
    if (attachmentDecoded_)
        WriteAttachment(data);
    else if (AttachmentStart < 0)
        AttachmentStart = d.LinePosition;
}

void Te3SOAPMimeDecoder::PartEnd(TMimeDecode& d) {
    // Lines are joined with CRLF between them, none after the last.
    if (IsXMLPart(d) && !XMLLines.empty()) {
        std::string text;
        for (std::size_t i = 0; i < XMLLines.size(); ++i) {
            if (i > 0)
                text += "\r\n";
            text += XMLLines[i];
        }
        Parser.ParseEnvelope(XMLPartToUtf8(text, d.PartCharset));
        return;
    }
    if (AttachmentStream < 0)
        return;
    if (!attachmentDecoded_ && AttachmentStart >= 0) {
        const auto start = static_cast<std::size_t>(AttachmentStart);
        std::size_t length;
        // The length is measured from the first content line: with start 100 and Content-Length
        // 50, fewer than 150 decoded bytes throw.
        if (d.PartContentLength > 0) {
            // The part's own Content-Length counts, whatever follows it.
            length = static_cast<std::size_t>(d.PartContentLength);
            if (start + length > DecodedSize())
                throw ESOAPError("SOAP error: The attachment \"" + attachmentName_ +
                                 "\" is shorter than its Content-Length");
        } else {
            // Without a Content-Length, the end is the next delimiter line, which a body ending
            // here never reaches.
            if (d.AtStreamEnd)
                throw ESOAPError(
                    "SOAP error: The multipart body does not end with its closing boundary");
            // The line break before the delimiter belongs to the delimiter.
            auto end = static_cast<std::size_t>(d.LinePosition);
            if (end > start && DecodedByte(end - 1) == '\n')
                --end;
            if (end > start && DecodedByte(end - 1) == '\r')
                --end;
            length = end - start;
        }
        WriteAttachment(DecodedBytes(start, length));
    }
    // Every attachment part ends with its file closed.
    CloseAttachment();
}

std::size_t Te3SOAPMimeDecoder::DecodedSize() const {
    return Parser.Body.size() + received_.size();
}

char Te3SOAPMimeDecoder::DecodedByte(std::size_t at) const {
    const std::string& head = Parser.Body;
    return at < head.size() ? head[at] : received_[at - head.size()];
}

// A range inside one piece is a view of it. A range across both is copied into joined_: with a
// 50-byte head, start 40 and length 30 join head bytes 40..49 with received bytes 0..19. The view
// holds only until the next call.
std::string_view Te3SOAPMimeDecoder::DecodedBytes(std::size_t start, std::size_t length) {
    const std::string& head = Parser.Body;
    if (start >= head.size())
        return received_.substr(start - head.size(), length);
    if (start + length <= head.size())
        return std::string_view(head).substr(start, length);
    joined_ = head.substr(start);
    joined_.append(received_.substr(0, start + length - head.size()));
    return joined_;
}

void Te3SOAPMimeDecoder::WriteAttachment(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked for; the loop goes on from where it stopped, and
        // EINTR retries.
        const ssize_t written = ::write(AttachmentStream, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write of nothing, or any other error, ends decoding with ESOAPError.
        if (written <= 0)
            throw ESOAPError("SOAP error: Cannot write the attachment \"" + attachmentName_ + "\"");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Safe to call twice: the descriptor becomes -1 once closed.
void Te3SOAPMimeDecoder::CloseAttachment() {
    if (AttachmentStream >= 0)
        ::close(AttachmentStream);
    AttachmentStream = -1;
}

} // namespace eqir
