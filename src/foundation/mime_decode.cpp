/*
 * Decodes a MIME message read from a stream line by line. It fires callbacks for header lines and
 * for each part's begin, data and end, and also copies part data to OutputStream when one is set.
 * DecodeFromStream fills a growing buffer, splits it at each LF, unfolds continued header lines,
 * and hands each line to HandleLine, which dispatches on state_. The boundaries taken from
 * Content-Type headers drive the moves between states: a nested multipart/alternative keeps the
 * enclosing boundary in OuterBoundary, and a message/rfc822 part is decoded by a nested decoder
 * that rereads the stream and reports where it stopped. Base64 and quoted-printable data are
 * decoded one line at a time into decoded_ before delivery; a line matching EndMarker stops
 * decoding.
 */
#include "foundation/mime_decode.h"

#include <cstring>
#include <istream>
#include <ostream>

#include "platform/sysutils.h"

namespace eqir {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ":" and "=" end a token so that "Content-Type:" yields the bare name; ";" ends a parameter
// value.
bool IsTokenEnd(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ';' || c == '=';
}

void SkipBlanks(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && IsBlank(line[pos]))
        ++pos;
}

/// A token: up to a blank, TAB, ":", ";" or "="; leading blanks skipped.
std::string ReadToken(std::string_view line, std::size_t& pos, bool lower = true) {
    SkipBlanks(line, pos);
    const std::size_t start = pos;
    // The token is empty when pos already sits on a terminator; pos is left on the terminator.
    while (pos < line.size() && !IsTokenEnd(line[pos]))
        ++pos;
    const std::string_view token = line.substr(start, pos - start);
    return lower ? LowerCase(token) : std::string(token);
}

char Closer(char open) {
    switch (open) {
    case '"':
    case '\'':
        return open;
    case '(':
        return ')';
    case '<':
        return '>';
    case '[':
        return ']';
    case '{':
        return '}';
    default:
        // 0 tells ReadValue that the value is unquoted and is read as a token.
        return 0;
    }
}

/// A parameter value: quoted or bracketed text up to its closer (without them), otherwise a
/// token. Case is kept: boundaries and Content-IDs are case-sensitive.
std::string ReadValue(std::string_view line, std::size_t& pos) {
    SkipBlanks(line, pos);
    if (pos >= line.size())
        return {};
    const char close = Closer(line[pos]);
    if (close == 0)
        return ReadToken(line, pos, false);
    // Without a closer the value runs to the end of the line. For `boundary="ab c"; x=1` the value
    // is "ab c" and pos lands after the closing quote.
    const std::size_t end = line.find(close, pos + 1);
    std::string value(line.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos
                                                                         : end - pos - 1));
    pos = end == std::string_view::npos ? line.size() : end + 1;
    return value;
}

struct TParam {
    std::string Name;
    std::string Value;
};

/// The ";"-separated name=value parameters after a header's main token.
std::vector<TParam> ReadParams(std::string_view line, std::size_t pos) {
    std::vector<TParam> params;
    for (;;) {
        SkipBlanks(line, pos);
        if (pos >= line.size())
            break;
        // Text that does not start with ";" (for example stray text after a value) is skipped up
        // to the next ";".
        if (line[pos] != ';') {
            pos = line.find(';', pos);
            if (pos == std::string_view::npos)
                break;
        }
        ++pos;
        TParam param;
        param.Name = ReadToken(line, pos);
        // An empty name, as in ";;", is dropped; a parameter without "=" is kept with an empty
        // value. Names come back in lower case.
        if (param.Name.empty())
            continue;
        SkipBlanks(line, pos);
        if (pos < line.size() && line[pos] == '=') {
            ++pos;
            param.Value = ReadValue(line, pos);
        }
        params.push_back(std::move(param));
    }
    return params;
}

const TParam* FindParam(const std::vector<TParam>& params, std::string_view name) {
    // With duplicate names, the first one wins.
    for (const TParam& p : params)
        if (p.Name == name)
            return &p;
    return nullptr;
}

/// The header name in lower case; true when it ends with ":" (pos then after the ":").
bool ReadHeaderName(std::string_view line, std::size_t& pos, std::string& name) {
    pos = 0;
    while (pos < line.size() && !IsTokenEnd(line[pos]))
        ++pos;
    name = LowerCase(line.substr(0, pos));
    // The name must be followed directly by ":". "Subject : x" gives false, because the blank ends
    // the name first.
    if (pos < line.size() && line[pos] == ':') {
        ++pos;
        return true;
    }
    return false;
}

std::string RestOfLine(std::string_view line, std::size_t pos) {
    // Only leading blanks and tabs are dropped; the rest of the value is kept exactly as written.
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return std::string(line.substr(pos));
}

std::string BetweenAngles(const std::string& s) {
    const std::size_t lt = s.find('<');
    if (lt == std::string::npos)
        return s;
    const std::size_t gt = s.find('>', lt + 1);
    return s.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
}

/// An address header reduced to its first address without display name.
std::string ReduceAddress(std::string s) {
    // Values of up to 4 bytes are returned untouched. "A <a@x>, B <b@y>" is cut at the comma and
    // gives "a@x".
    if (s.size() <= 4)
        return s;
    const std::size_t comma = s.find(',');
    if (comma != std::string::npos)
        s.erase(comma);
    return BetweenAngles(s);
}

std::string StripEnclosing(std::string s) {
    if (s.size() >= 2) {
        const char first = s.front(), last = s.back();
        // Only a matching pair is removed: "<id@x>" gives "id@x", while "<id@x" stays as it is.
        if ((first == '"' && last == '"') || (first == '\'' && last == '\'') ||
            (first == '<' && last == '>'))
            return s.substr(1, s.size() - 2);
    }
    return s;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // '=' also gives -1; padding is handled by the caller.
    return -1;
}


/// A delimiter line of the boundary: the boundary, an optional "--", then only blanks. A data
/// line that merely begins with the boundary text stays data.
bool IsBoundaryLine(std::string_view line, std::string_view boundary) {
    // An empty boundary never matches, so an unset EndMarker or OuterBoundary has no effect. With
    // boundary "--b", the lines "--b", "--b--" and "--b  " match, and "--bx" does not.
    if (boundary.empty() || line.substr(0, boundary.size()) != boundary)
        return false;
    std::string_view rest = line.substr(boundary.size());
    if (rest.substr(0, 2) == "--")
        rest.remove_prefix(2);
    for (const char c : rest)
        if (c != ' ' && c != '\t' && c != '\r')
            return false;
    return true;
}

/// A boundary line that is the closing delimiter: the boundary directly followed by "--".
bool IsClosing(std::string_view line, std::string_view boundary) {
    // The caller has already checked, through IsBoundaryLine, that the line starts with the
    // boundary.
    return line.size() >= boundary.size() + 2 && line.substr(boundary.size(), 2) == "--";
}

} // namespace

// ---- events ----

void TMimeDecode::FireHeaderBegin() {
    // Each Fire method calls its handler only when one is set. Handlers read the decoder's public
    // fields, such as CurrentLine and the Part fields.
    if (OnHeaderBegin)
        OnHeaderBegin(*this);
}
void TMimeDecode::FireHeaderLine() {
    if (OnHeaderLine)
        OnHeaderLine(*this);
}
void TMimeDecode::FireHeaderEnd() {
    if (OnHeaderEnd)
        OnHeaderEnd(*this);
}
void TMimeDecode::FirePartHeaderBegin() {
    if (OnPartHeaderBegin)
        OnPartHeaderBegin(*this);
}
void TMimeDecode::FirePartHeaderLine() {
    if (OnPartHeaderLine)
        OnPartHeaderLine(*this);
}
void TMimeDecode::FirePartHeaderEnd() {
    if (OnPartHeaderEnd)
        OnPartHeaderEnd(*this);
}
void TMimeDecode::FirePartBegin() {
    if (OnPartBegin)
        OnPartBegin(*this);
}
void TMimeDecode::FirePartLine(std::string_view data) {
    if (OnPartLine)
        OnPartLine(*this, data);
}
void TMimeDecode::FirePartEnd() {
    if (OnPartEnd)
        OnPartEnd(*this);
}

// ---- line reading ----

void TMimeDecode::DecodeFromStream(std::istream& stream) {
    stream_ = &stream;
    const std::streampos start = stream.tellg();
    // base_ is the stream offset of buffer_[0], from which the line positions are derived; a
    // failed tellg counts as offset 0.
    base_ = start < 0 ? 0 : static_cast<std::int64_t>(start);
    BufferSize = MimeInitialBufferSize;
    buffer_.assign(BufferSize, 0);
    end_ = 0;
    eof_ = false;
    Boundary.clear();
    OuterBoundary.clear();
    PartNumber = 0;
    HeaderLineCount = 0;
    state_ = TState::MessageHeader;
    headerMode_ = true;
    stop_ = false;
    boundaryKnown_ = false;
    partOpen_ = false;
    partBegun_ = false;
    ClosingBoundarySeen = false;
    AtStreamEnd = false;
    stopPosition_ = -1;
    stopLine_.clear();

    std::size_t lineStart = 0; // first unhandled byte
    std::size_t scan = 0;      // where the search for LF goes on
    while (!stop_) {
        char* data = buffer_.data();
        // The search starts at scan, so bytes already known to hold no LF are not searched again.
        const void* lf = scan < end_ ? std::memchr(data + scan, '\n', end_ - scan) : nullptr;
        if (lf == nullptr) {
            scan = end_;
            // The length of an unfinished header line is checked before refilling, so a header
            // line that never ends fails instead of growing the buffer without limit.
            if (headerMode_)
                CheckHeaderLength(end_ - lineStart);
            if (eof_)
                break;
            Compact(lineStart, scan);
            FillBuffer();
            continue;
        }
        const std::size_t p = static_cast<const char*>(lf) - data;
        // A line that is empty or holds only CR ends a header and is never treated as folded.
        const bool emptyLine = p == lineStart || (p == lineStart + 1 && data[lineStart] == '\r');
        if (headerMode_ && !emptyLine) {
            // The LF is the last buffered byte, so the next byte is needed to tell whether the
            // line is folded; after the refill the same LF is found again from scan = p.
            if (p + 1 >= end_ && !eof_) {
                scan = p; // look at the next byte before deciding about folding
                Compact(lineStart, scan);
                FillBuffer();
                continue;
            }
            // A folded line: the CR, the LF and the leading blank or TAB are overwritten with
            // spaces, so the header and its continuation become one line, checked against the
            // length limit as a whole.
            if (p + 1 < end_ && (data[p + 1] == ' ' || data[p + 1] == '\t')) {
                if (p > lineStart && data[p - 1] == '\r')
                    data[p - 1] = ' ';
                data[p] = ' ';
                data[p + 1] = ' ';
                scan = p + 2;
                CheckHeaderLength(scan - lineStart);
                continue;
            }
        }
        std::size_t lineEnd = p;
        if (lineEnd > lineStart && data[lineEnd - 1] == '\r')
            --lineEnd;
        if (headerMode_)
            CheckHeaderLength(lineEnd - lineStart);
        // DecodeEmbeddedMessage sets restarted_ when it reseeks the stream and empties the buffer;
        // offsets then start again at 0.
        restarted_ = false;
        HandleLine(lineStart, lineEnd, p + 1);
        if (restarted_) {
            lineStart = scan = 0;
            continue;
        }
        lineStart = scan = p + 1;
    }
    // A last line without an LF is handled with the end of the data as its next position.
    if (!stop_ && lineStart < end_) {
        restarted_ = false;
        HandleLine(lineStart, end_, end_);
    }
    // Without a Stop, the position after the last byte read is reported.
    if (stopPosition_ < 0)
        stopPosition_ = base_ + static_cast<std::int64_t>(end_);
    // A part still open at the end, or a message whose boundary was never known, is ended here.
    // AtStreamEnd tells the handler whether the input ran out rather than being stopped, and an
    // unfinished base64 group throws first.
    if (!boundaryKnown_ || partOpen_) {
        AtStreamEnd = !stop_;
        if (partOpen_ && state_ == TState::PartData && PartEncoding == "base64")
            FinishBase64();
        EndPart();
    }
    // CurrentLine points into buffer_, so it is cleared before the buffer is freed.
    CurrentLine = {};
    buffer_.clear();
    buffer_.shrink_to_fit();
    stream_ = nullptr;
}

void TMimeDecode::Compact(std::size_t& lineStart, std::size_t& scan) {
    // Moving only when at least as many bytes were consumed as remain keeps a long line linear.
    const std::size_t unhandled = end_ - lineStart;
    // For example, with lineStart 100 and end_ 150, 50 bytes remain against 100 consumed, so they
    // move. With lineStart 10 and end_ 1000, nothing moves and the buffer grows instead. base_
    // advances, so positions stay stream offsets.
    if (lineStart == 0 || lineStart < unhandled)
        return;
    std::memmove(buffer_.data(), buffer_.data() + lineStart, unhandled);
    base_ += static_cast<std::int64_t>(lineStart);
    scan -= lineStart;
    end_ = unhandled;
    lineStart = 0;
}

void TMimeDecode::FillBuffer() {
    // Two bytes stay free behind the data; the buffer doubles when it runs low on room.
    if (BufferSize - end_ - 2 < BufferSize / 4) {
        BufferSize *= 2;
        buffer_.resize(BufferSize);
    }
    ReadLimit = BufferSize - end_ - 2;
    stream_->read(buffer_.data() + end_, static_cast<std::streamsize>(ReadLimit));
    const std::size_t got = static_cast<std::size_t>(stream_->gcount());
    end_ += got;
    // A short read means the end of the data; bad() separates a read error, which throws
    // EInOutError.
    if (got < ReadLimit) {
        if (stream_->bad())
            throw EInOutError("Read error in the MIME stream");
        eof_ = true;
    }
}

void TMimeDecode::CheckHeaderLength(std::size_t length) const {
    if (length > MaxMimeHeaderLineLength)
        throw EMimeDecodeError("MIME header line longer than " +
                               std::to_string(MaxMimeHeaderLineLength) + " bytes");
}

void TMimeDecode::HandleLine(std::size_t start, std::size_t end, std::size_t next) {
    LineOffset = start;
    CurrentLine = std::string_view(buffer_.data() + start, end - start);
    // These are stream offsets of this line and of the next; Stop and embedded decoding use them
    // to reseek.
    LinePosition = base_ + static_cast<std::int64_t>(start);
    NextLinePosition = base_ + static_cast<std::int64_t>(next);
    const std::string_view line = CurrentLine;
    switch (state_) {
    case TState::MessageHeader:
        DoMessageHeader(line);
        break;
    case TState::Preamble:
        DoPreamble(line);
        break;
    case TState::PartHeader:
        DoPartHeader(line);
        break;
    case TState::PartData:
        DoPartData(line);
        break;
    case TState::SinglePart:
        DoSinglePart(line);
        break;
    case TState::EmbeddedHeader:
        DoEmbeddedHeader(line);
        break;
    case TState::EmbeddedBody:
        DoEmbeddedBody(line);
        break;
    case TState::Epilogue:
        DoEpilogue(line);
        break;
    }
}

// ---- states ----

void TMimeDecode::DoMessageHeader(std::string_view line) {
    // The empty line ends the message header. With a boundary, the preamble lines are delivered as
    // an opened part before the first delimiter, while PartNumber is still 0; without one, the
    // body is a single part.
    if (line.empty()) {
        headerMode_ = false;
        FireHeaderEnd();
        HeaderLineCount = 0;
        if (!Boundary.empty()) {
            state_ = TState::Preamble;
            BeginPart();
        } else {
            state_ = TState::SinglePart;
        }
        return;
    }
    // HeaderBegin fires only before the first header line.
    if (++HeaderLineCount == 1)
        FireHeaderBegin();
    std::size_t pos = 0;
    std::string name;
    if (ReadHeaderName(line, pos, name)) {
        if (name == "content-type") {
            MessageContentType(line, pos);
            if (state_ != TState::MessageHeader)
                return; // the line was handled again as the first line of part 1
        } else if (name == "mime-version") {
            HeaderMimeVersion = RestOfLine(line, pos);
        } else if (name == "from") {
            HeaderFromFull = RestOfLine(line, pos);
            HeaderFrom = ReduceAddress(HeaderFromFull);
        } else if (name == "to") {
            HeaderTo = RestOfLine(line, pos);
        } else if (name == "subject") {
            HeaderSubject = RestOfLine(line, pos);
        } else if (name == "return-path") {
            HeaderReturnPath = RestOfLine(line, pos);
            // A Return-Path of more than 4 bytes is reduced to the text between its angle
            // brackets.
            if (HeaderReturnPath.size() > 4)
                HeaderReturnPath = BetweenAngles(HeaderReturnPath);
        } else if (name == "date") {
            HeaderDate = RestOfLine(line, pos);
        } else if (name == "reply-to") {
            HeaderReplyTo = ReduceAddress(RestOfLine(line, pos));
        } else if (name == "sender") {
            HeaderSender = ReduceAddress(RestOfLine(line, pos));
        }
    }
    // Fires for every header line, known or not, except a Content-Type line that was handed on to
    // part 1.
    FireHeaderLine();
}

void TMimeDecode::MessageContentType(std::string_view line, std::size_t pos) {
    HeaderContentType = ReadToken(line, pos);
    const std::vector<TParam> params = ReadParams(line, pos);
    const TParam* boundary = FindParam(params, "boundary");
    const bool hasBoundary = boundary != nullptr && !boundary->Value.empty();
    // For multipart/mixed and multipart/alternative, a missing boundary leaves Boundary empty, so
    // the body is read as a single part; DefaultBoundary is not used for them.
    if (HeaderContentType == "multipart/mixed" || HeaderContentType == "multipart/alternative") {
        if (hasBoundary) {
            Boundary = "--" + boundary->Value;
            boundaryKnown_ = true;
        }
        return;
    }
    // For example, "Content-Type: text/xml" with DefaultBoundary "x" gives Boundary "--x". The
    // message header ends at this line, and this line becomes the first header line of part 1.
    if (HeaderContentType == "multipart/related" && hasBoundary) {
        Boundary = "--" + boundary->Value;
    } else if (!DefaultBoundary.empty()) {
        Boundary = "--" + DefaultBoundary;
    } else {
        return; // no boundary at all: the body is read as a single part
    }
    // The rest of this header becomes the header of part 1, starting with this very line.
    boundaryKnown_ = true;
    FireHeaderEnd();
    StartPartHeader();
    DoPartHeader(line);
}

void TMimeDecode::DoPreamble(std::string_view line) {
    if (IsBoundaryLine(line, EndMarker)) {
        // EndMarker is checked before Boundary in every state that looks for delimiters.
        Stop(line);
    } else if (IsBoundaryLine(line, Boundary)) {
        OnBoundaryLine(line, false);
    } else {
        Deliver(line);
    }
}

void TMimeDecode::ClearPartFields() {
    PartContentType.clear();
    PartEncoding.clear();
    PartName.clear();
    PartDisposition.clear();
    PartFileName.clear();
    // A part must never inherit the identity or length of an earlier one.
    PartCharset.clear();
    PartTypeParam.clear();
    PartContentId.clear();
    PartContentLength = 0;
    // Resetting the count makes the next header line fire PartHeaderBegin and number the part.
    HeaderLineCount = 0;
}

void TMimeDecode::StartPartHeader() {
    ClearPartFields();
    headerMode_ = true;
    state_ = TState::PartHeader;
    partBegun_ = false;
    // Clearing the base64 state keeps a group left over from one part from carrying into the next.
    b64Count_ = 0;
    b64Padded_ = false;
}

void TMimeDecode::DoPartHeader(std::string_view line) {
    if (line.empty()) {
        // A part with no header lines still gets a number and its header events.
        if (HeaderLineCount == 0) {
            ++PartNumber;
            FirePartHeaderBegin();
        }
        FirePartHeaderEnd();
        headerMode_ = false;
        state_ = TState::PartData;
        return;
    }
    if (++HeaderLineCount == 1) {
        ++PartNumber;
        FirePartHeaderBegin();
    }
    std::size_t pos = 0;
    std::string name;
    if (ReadHeaderName(line, pos, name)) {
        if (name == "content-type") {
            PartContentTypeLine(line, pos);
        } else if (name == "content-transfer-encoding") {
            PartEncoding = ReadToken(line, pos);
        } else if (name == "content-length") {
            const auto value = TryStrToInt(ReadToken(line, pos));
            // A negative or non-numeric Content-Length gives 0.
            PartContentLength = value && *value >= 0 ? *value : 0;
        } else if (name == "content-id") {
            PartContentId = StripEnclosing(ReadValue(line, pos));
        } else if (name == "content-disposition") {
            PartDisposition = ReadToken(line, pos);
            if (const TParam* file = FindParam(ReadParams(line, pos), "filename"))
                PartFileName = file->Value;
        }
    }
    FirePartHeaderLine();
}

void TMimeDecode::PartContentTypeLine(std::string_view line, std::size_t pos) {
    PartContentType = ReadToken(line, pos);
    const std::vector<TParam> params = ReadParams(line, pos);
    // The enclosing boundary moves to OuterBoundary; only one enclosing level is kept.
    if (PartContentType == "multipart/alternative") {
        if (const TParam* boundary = FindParam(params, "boundary");
            boundary != nullptr && !boundary->Value.empty()) {
            if (!Boundary.empty())
                OuterBoundary = Boundary;
            Boundary = "--" + boundary->Value;
            boundaryKnown_ = true;
        }
        return;
    }
    if (PartContentType == "message/rfc822") {
        // The part's remaining header lines are then reported as PartHeaderLine without being
        // parsed, and no PartHeaderEnd fires for it.
        ClearPartFields();
        state_ = TState::EmbeddedHeader;
        return;
    }
    // name and charset are lowered; the type parameter keeps its case.
    for (const TParam& p : params) {
        if (p.Name == "type")
            PartTypeParam = p.Value;
        else if (p.Name == "name")
            PartName = LowerCase(p.Value);
        else if (p.Name == "charset")
            PartCharset = LowerCase(p.Value);
    }
}

void TMimeDecode::DoPartData(std::string_view line) {
    if (IsBoundaryLine(line, EndMarker)) {
        Stop(line);
        return;
    }
    if (IsBoundaryLine(line, Boundary)) {
        OnBoundaryLine(line, false);
        return;
    }
    if (IsBoundaryLine(line, OuterBoundary)) {
        OnBoundaryLine(line, true);
        return;
    }
    // PartBegin fires on the first data line, so a part whose delimiter follows its header
    // straight away fires PartEnd without PartBegin.
    if (!partBegun_)
        BeginPart();
    // Encodings were lowered by ReadToken. 7bit lines get CR LF appended, while lines with any
    // other unknown encoding, or none, are delivered without a line break.
    if (PartEncoding == "base64") {
        DecodeBase64Line(line);
    } else if (PartEncoding == "quoted-printable") {
        DecodeQuotedPrintableLine(line);
    } else if (PartEncoding == "7bit") {
        decoded_.assign(line);
        decoded_ += "\r\n";
        Deliver(decoded_);
    } else {
        Deliver(line);
    }
}

void TMimeDecode::OnBoundaryLine(std::string_view line, bool outer) {
    // Leftover base64 is checked only once the part has begun, and an unfinished group throws.
    if (state_ == TState::PartData && partBegun_ && PartEncoding == "base64")
        FinishBase64();
    EndPart();
    if (outer) {
        // The enclosing boundary came without the nested part's closing delimiter.
        Boundary = OuterBoundary;
        OuterBoundary.clear();
    }
    AfterBoundary(line);
}

void TMimeDecode::AfterBoundary(std::string_view line) {
    // A delimiter that is not the closing one opens the next part's header.
    if (!IsClosing(line, Boundary)) {
        StartPartHeader();
        return;
    }
    // Closing a nested boundary returns to the enclosing one; the epilogue then waits for that
    // boundary's next delimiter.
    if (!OuterBoundary.empty()) {
        Boundary = OuterBoundary;
        OuterBoundary.clear();
        state_ = TState::Epilogue;
        return;
    }
    // The closing delimiter ends the message; an epilogue is not read.
    ClosingBoundarySeen = true;
    // With an EndMarker, reading goes on until the marker line, so that the stop position falls
    // after it.
    if (EndMarker.empty())
        stop_ = true;
    else
        state_ = TState::Epilogue;
}

void TMimeDecode::DoEpilogue(std::string_view line) {
    // Once the outermost closing delimiter has been seen, only EndMarker is still looked for.
    if (IsBoundaryLine(line, EndMarker))
        Stop(line);
    else if (!ClosingBoundarySeen && IsBoundaryLine(line, Boundary))
        AfterBoundary(line);
}

void TMimeDecode::DoSinglePart(std::string_view line) {
    if (IsBoundaryLine(line, EndMarker)) {
        Stop(line);
        return;
    }
    if (!partBegun_)
        BeginPart();
    // Lines of a single part are delivered raw, without decoding or line breaks.
    Deliver(line);
}

void TMimeDecode::DoEmbeddedHeader(std::string_view line) {
    if (line.empty()) {
        headerMode_ = false;
        state_ = TState::EmbeddedBody;
        return;
    }
    FirePartHeaderLine();
}

void TMimeDecode::DoEmbeddedBody(std::string_view line) {
    // Blank lines before the embedded message are reported as header lines; the first non-blank
    // line starts the nested decoding.
    if (line.empty()) {
        FirePartHeaderLine();
        return;
    }
    DecodeEmbeddedMessage();
}

void TMimeDecode::DecodeEmbeddedMessage() {
    if (depth_ + 1 > MaxMimeNestingDepth)
        throw EMimeDecodeError("MIME messages nested deeper than " +
                               std::to_string(MaxMimeNestingDepth) + " levels");
    // The nested decoder gets only the part callbacks, not the message header callbacks or
    // OutputStream. Its EndMarker is this decoder's boundary, so it stops at the enclosing
    // delimiter.
    TMimeDecode nested;
    nested.depth_ = depth_ + 1;
    nested.OnPartBegin = OnPartBegin;
    nested.OnPartLine = OnPartLine;
    nested.OnPartEnd = OnPartEnd;
    nested.OnPartHeaderLine = OnPartHeaderLine;
    nested.EndMarker = Boundary;
    std::istream& stream = *stream_;
    // The stream is cleared and reseeked to this line, because the buffer has already read beyond
    // it.
    stream.clear();
    stream.seekg(LinePosition);
    nested.DecodeFromStream(stream);
    stream_ = &stream;

    // Reading goes on after the line that ended the embedded message.
    const std::int64_t resume = nested.stopPosition_;
    stream.clear();
    // Reading resumes at the byte after the line that stopped the nested decoder, or at its end
    // offset, with an empty buffer.
    stream.seekg(resume);
    base_ = resume;
    end_ = 0;
    eof_ = false;
    restarted_ = true;
    CurrentLine = {};
    EndPart();
    const std::string stopLine = nested.stopLine_;
    // When the nested decoder stopped at the closing delimiter, the message ends here; otherwise,
    // including at stream end where the stop line is empty, a new part header begins.
    if (IsBoundaryLine(stopLine, Boundary) && IsClosing(stopLine, Boundary))
        AfterBoundary(stopLine);
    else
        StartPartHeader();
}

void TMimeDecode::Stop(std::string_view line) {
    stop_ = true;
    stopLine_.assign(line);
    // The line and the offset after it are where an enclosing decoder resumes.
    stopPosition_ = NextLinePosition;
}

// ---- part data ----

void TMimeDecode::BeginPart() {
    // partOpen_ tells DecodeFromStream whether a PartEnd is still owed at the end.
    partOpen_ = true;
    partBegun_ = true;
    FirePartBegin();
}

void TMimeDecode::EndPart() {
    partOpen_ = false;
    FirePartEnd();
}

void TMimeDecode::Deliver(std::string_view data) {
    FirePartLine(data);
    if (OutputStream != nullptr)
        OutputStream->write(data.data(), static_cast<std::streamsize>(data.size()));
}

void TMimeDecode::DecodeBase64Line(std::string_view line) {
    decoded_.clear();
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        const bool pad = c == '=';
        // Rejected: any byte after a group ending in "=", a byte outside the alphabet, data after
        // "=" within a group, and "=" in the first two positions. Groups of four carry over across
        // lines.
        if (b64Padded_ || (!pad && Base64Value(c) < 0) ||
            (!pad && b64Count_ > 0 && b64Group_[b64Count_ - 1] == '=') || (pad && b64Count_ < 2))
            throw EMimeDecodeError("Invalid base64 data in MIME part " +
                                   std::to_string(PartNumber));
        b64Group_[b64Count_++] = c;
        if (b64Count_ < 4)
            continue;
        const int v0 = Base64Value(b64Group_[0]), v1 = Base64Value(b64Group_[1]);
        const int v2 = b64Group_[2] == '=' ? 0 : Base64Value(b64Group_[2]);
        const int v3 = b64Group_[3] == '=' ? 0 : Base64Value(b64Group_[3]);
        // "QQ==" gives v0 = v1 = 16, so (64 | 1) = 65, one byte "A"; each "=" drops one output
        // byte.
        decoded_ += static_cast<char>((v0 << 2 | v1 >> 4) & 0xFF);
        if (b64Group_[2] != '=')
            decoded_ += static_cast<char>((v1 << 4 | v2 >> 2) & 0xFF);
        if (b64Group_[3] != '=')
            decoded_ += static_cast<char>((v2 << 6 | v3) & 0xFF);
        b64Padded_ = b64Group_[3] == '=';
        b64Count_ = 0;
    }
    if (!decoded_.empty())
        Deliver(decoded_);
}

void TMimeDecode::FinishBase64() {
    const bool incomplete = b64Count_ != 0;
    // The state is reset before the throw, so the decoder is not left mid-group.
    b64Count_ = 0;
    b64Padded_ = false;
    if (incomplete)
        throw EMimeDecodeError("Incomplete base64 data in MIME part " + std::to_string(PartNumber));
}

void TMimeDecode::DecodeQuotedPrintableLine(std::string_view line) {
    // Trailing blanks are transport padding.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    const bool softBreak = !line.empty() && line.back() == '=';
    if (softBreak)
        line.remove_suffix(1);
    decoded_.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c != '=') {
            decoded_ += c;
        } else if (i + 2 < line.size() && HexDigitValue(line[i + 1]) >= 0 &&
                   HexDigitValue(line[i + 2]) >= 0) {
            // "=41" gives "A"; an invalid escape such as "=ZZ" is kept as written.
            decoded_ += static_cast<char>(HexDigitValue(line[i + 1]) * 16 + HexDigitValue(line[i + 2]));
            i += 2;
        } else if (i + 2 == line.size()) {
            // A "=" with a single character after it at the line's end gives that character alone:
            // "a=4" gives "a4".
            decoded_ += line[i + 1];
            i += 1;
        } else {
            decoded_ += c; // not an escape: kept as written
        }
    }
    // A line without a soft break "=" ends in CR LF; a soft break joins it to the next line.
    if (!softBreak)
        decoded_ += "\r\n";
    if (!decoded_.empty())
        Deliver(decoded_);
}

} // namespace eqir
