/*
 * Runs a streaming MIME decoder over messages held in memory and checks the events it fires, the
 * header fields it keeps and the errors it raises. TRecorder hooks every callback and turns each
 * call into a short text, so a whole run becomes one list that can be compared at once. Decode
 * feeds a message through an istringstream with an optional default boundary. Other tests read the
 * decoder's state inside a callback, such as LinePosition or PartContentType, because those values
 * belong to the line or part being reported at that moment.
 */
#include "foundation/mime_decode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace eqir {
namespace {

/// Shows CR and LF so event logs read on one line.
std::string Visible(std::string_view data) {
    std::string out;
    // Each CR and LF becomes a backslash and a letter, which is why the expected texts below write
    // them as \\r and \\n.
    for (const char c : data) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

/// Records every event of a decoder as a short text.
struct TRecorder {
    std::vector<std::string> Events;

    // Attach sets every handler of the decoder; the lambdas capture this, so the recorder has to
    // outlive the decoding, which Decode gets by keeping both as locals.
    void Attach(TMimeDecode& d) {
        d.OnHeaderBegin = [this](TMimeDecode&) { Events.push_back("HB"); };
        d.OnHeaderLine = [this](TMimeDecode& s) {
            Events.push_back("HL " + std::string(s.CurrentLine));
        };
        d.OnHeaderEnd = [this](TMimeDecode&) { Events.push_back("HE"); };
        d.OnPartHeaderBegin = [this](TMimeDecode& s) {
            Events.push_back("PHB " + std::to_string(s.PartNumber));
        };
        d.OnPartHeaderLine = [this](TMimeDecode& s) {
            Events.push_back("PHL " + std::string(s.CurrentLine));
        };
        // At the end of a part header the text shows what was parsed from that header alone: type,
        // transfer encoding, charset, type parameter, content id and content length.
        d.OnPartHeaderEnd = [this](TMimeDecode& s) {
            Events.push_back("PHE type=" + s.PartContentType + " enc=" + s.PartEncoding + " cs=" +
                             s.PartCharset + " tp=" + s.PartTypeParam + " id=" + s.PartContentId +
                             " len=" + std::to_string(s.PartContentLength));
        };
        d.OnPartBegin = [this](TMimeDecode&) { Events.push_back("PB"); };
        d.OnPartLine = [this](TMimeDecode&, std::string_view data) {
            Events.push_back("PL " + Visible(data));
        };
        d.OnPartEnd = [this](TMimeDecode&) { Events.push_back("PE"); };
    }
};

std::vector<std::string> Decode(const std::string& message,
                                const std::string& defaultBoundary = {}) {
    // A fresh decoder for each call, so no state carries over from one case to the next.
    TMimeDecode decoder;
    decoder.DefaultBoundary = defaultBoundary;
    TRecorder recorder;
    recorder.Attach(decoder);
    std::istringstream in(message);
    decoder.DecodeFromStream(in);
    return recorder.Events;
}

struct TEventCase {
    const char* Name;
    std::string Message;
    std::string DefaultBoundary;
    std::vector<std::string> Expected;
};

TEST(MimeDecodeTest, EventSequences) {
    // In the first case the message header is multipart/related, so its lines are not reported as
    // HL. HB and HE come empty, and the same lines are replayed as the header of part 1, whose
    // type parameter is text/xml. Charsets come out lower-cased, and nothing after the closing
    // delimiter is reported. In the third case the preamble is its own PB/PL/PE run, and base64
    // groups decode across line ends. A quoted-printable soft break drops the line end and
    // trailing blanks are cut, 7bit data keeps its CRLF, and only a delimiter line followed by
    // nothing but blanks or tabs closes.
    const std::vector<TEventCase> cases = {
        {"related header becomes the header of part 1; epilogue ignored",
         "Content-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"\r\n"
         "X-Extra: 1\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/xml; charset=\"UTF-8\"\r\n"
         "\r\n"
         "<a/>\r\n"
         "--b1--\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "after the end\r\n",
         "",
         {"HB", "HE", "PHB 1",
          "PHL Content-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"",
          "PHL X-Extra: 1", "PHE type=multipart/related enc= cs= tp=text/xml id= len=0", "PE",
          "PHB 2", "PHL Content-Type: text/xml; charset=\"UTF-8\"",
          "PHE type=text/xml enc= cs=utf-8 tp= id= len=0", "PB", "PL <a/>", "PE"}},
        {"folded header line is one line",
         "Subject: first\r\n\tsecond\r\n\r\nbody\r\n",
         "",
         {"HB", "HL Subject: first   second", "HE", "PB", "PL body", "PE"}},
        {"mixed with preamble, base64 over lines, quoted-printable, 7bit",
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
         "\r\n"
         "preamble\r\n"
         "--XX\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "aGVs\r\n"
         "bG8g\r\n"
         "d29y bGQ=\r\n"
         "--XX\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "a=3Db=\r\n"
         "c=C3=A9  \r\n"
         "--XX\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "\r\n"
         "plain\r\n"
         "--XXY\r\n"
         "--XX-- is text\r\n"
         "\r\n"
         "--XX-- \t\r\n",
         "",
         {"HB",
          "HL Content-Type: multipart/mixed; boundary=\"XX\"",
          "HE",
          "PB",
          "PL preamble",
          "PE",
          "PHB 1",
          "PHL Content-Transfer-Encoding: base64",
          "PHE type= enc=base64 cs= tp= id= len=0",
          "PB",
          "PL hel",
          "PL lo ",
          "PL world",
          "PE",
          "PHB 2",
          "PHL Content-Transfer-Encoding: quoted-printable",
          "PHE type= enc=quoted-printable cs= tp= id= len=0",
          "PB",
          "PL a=b",
          "PL c\xC3\xA9\\r\\n",
          "PE",
          "PHB 3",
          "PHL Content-Transfer-Encoding: 7bit",
          "PHE type= enc=7bit cs= tp= id= len=0",
          "PB",
          "PL plain\\r\\n",
          "PL --XXY\\r\\n",
          "PL --XX-- is text\\r\\n",
          "PL \\r\\n",
          "PE"}},
        {"part fields belong to their own part header",
         "Content-Type: multipart/mixed; boundary=q\r\n"
         "\r\n"
         "--q\r\n"
         "content-LENGTH: 12\r\n"
         "Content-ID: <first@x>\r\n"
         "Content-Type: application/xop+xml; type=\"text/xml\"; charset=KOI8-R\r\n"
         "\r\n"
         "--q\r\n"
         "Content-Id: \"second\"\r\n"
         "\r\n"
         "--q\r\n"
         "\r\n"
         "--q--\r\n",
         "",
         {"HB", "HL Content-Type: multipart/mixed; boundary=q", "HE", "PB", "PE", "PHB 1",
          "PHL content-LENGTH: 12", "PHL Content-ID: <first@x>",
          "PHL Content-Type: application/xop+xml; type=\"text/xml\"; charset=KOI8-R",
          "PHE type=application/xop+xml enc= cs=koi8-r tp=text/xml id=first@x len=12", "PE",
          "PHB 2", "PHL Content-Id: \"second\"", "PHE type= enc= cs= tp= id=second len=0", "PE",
          "PHB 3", "PHE type= enc= cs= tp= id= len=0", "PE"}},
        {"other content type with a default boundary starts part 1 at once",
         "Content-Type: text/xml\r\n"
         "\r\n"
         "<x/>\r\n"
         "--dflt--\r\n",
         "dflt",
         {"HB", "HE", "PHB 1", "PHL Content-Type: text/xml",
          "PHE type=text/xml enc= cs= tp= id= len=0", "PB", "PL <x/>", "PE"}},
        {"no boundary and no default: a single part body, undecoded",
         "Content-Type: text/plain\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "--not a boundary\r\n"
         "!!\r\n",
         "",
         {"HB", "HL Content-Type: text/plain", "HL Content-Transfer-Encoding: base64", "HE", "PB",
          "PL --not a boundary", "PL !!", "PE"}},
        {"embedded message/rfc822 part read by a nested decoder",
         "Content-Type: multipart/mixed; boundary=\"out\"\r\n"
         "\r\n"
         "--out\r\n"
         "Content-Type: message/rfc822\r\n"
         "\r\n"
         "Subject: inner\r\n"
         "\r\n"
         "inner body\r\n"
         "--out\r\n"
         "\r\n"
         "last\r\n"
         "--out--\r\n",
         "",
         {"HB", "HL Content-Type: multipart/mixed; boundary=\"out\"", "HE", "PB", "PE", "PHB 1",
          "PHL Content-Type: message/rfc822", "PB", "PL inner body", "PE", "PE", "PHB 2",
          "PHE type= enc= cs= tp= id= len=0", "PB", "PL last", "PE"}},
        {"embedded message as the last part: the closing delimiter ends the message",
         "Content-Type: multipart/mixed; boundary=\"out\"\r\n"
         "\r\n"
         "--out\r\n"
         "Content-Type: message/rfc822\r\n"
         "\r\n"
         "Content-Type: multipart/mixed; boundary=\"in\"\r\n"
         "\r\n"
         "--in\r\n"
         "\r\n"
         "inner part\r\n"
         "--in--\r\n"
         "inner epilogue\r\n"
         "--out--\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "outer epilogue\r\n",
         "",
         {"HB", "HL Content-Type: multipart/mixed; boundary=\"out\"", "HE", "PB", "PE", "PHB 1",
          "PHL Content-Type: message/rfc822", "PB", "PE", "PB", "PL inner part", "PE", "PE"}},
        {"nested multipart/alternative returns to the outer boundary",
         "Content-Type: multipart/mixed; boundary=\"o\"\r\n"
         "\r\n"
         "--o\r\n"
         "Content-Type: multipart/alternative; boundary=\"i\"\r\n"
         "\r\n"
         "--i\r\n"
         "\r\n"
         "one\r\n"
         "--i--\r\n"
         "inner epilogue\r\n"
         "--o\r\n"
         "\r\n"
         "two\r\n"
         "--o--\r\n",
         "",
         {"HB", "HL Content-Type: multipart/mixed; boundary=\"o\"", "HE", "PB", "PE", "PHB 1",
          "PHL Content-Type: multipart/alternative; boundary=\"i\"",
          "PHE type=multipart/alternative enc= cs= tp= id= len=0", "PE", "PHB 2",
          "PHE type= enc= cs= tp= id= len=0", "PB", "PL one", "PE", "PHB 3",
          "PHE type= enc= cs= tp= id= len=0", "PB", "PL two", "PE"}},
    };
    // In the later cases, a Content-ID loses its angle brackets or quotes, and a header name
    // matches in any case. A non-multipart message with a default boundary becomes part 1 at once.
    // With neither boundary, the body goes out as lines and is not decoded. A message/rfc822 part
    // gets no PHE; its nested decoder reports only body lines and ends with two PE. A nested
    // multipart continues the part numbers, and the outer delimiter after the inner epilogue opens
    // part 3.
    for (const TEventCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The whole event list is compared, so an extra, missing or reordered event fails the
        // case.
        EXPECT_EQ(Decode(c.Message, c.DefaultBoundary), c.Expected);
    }
}

TEST(MimeDecodeTest, MessageHeaderFields) {
    TMimeDecode d;
    // HeaderFromFull keeps the whole From field, while HeaderFrom, like Reply-To and Return-Path,
    // holds only the address inside the first pair of angle brackets. Subject loses its leading
    // blanks, and the content type is lower-cased and stripped of its parameters.
    std::istringstream in("From: Jane Doe <jane@example.org>, other@example.org\r\n"
                          "Reply-To: Desk <desk@example.org>\r\n"
                          "Sender: s@example.org\r\n"
                          "To: a@example.org\r\n"
                          "Subject:   Filing\r\n"
                          "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
                          "MIME-Version: 1.0\r\n"
                          "Return-Path: <bounce@example.org>\r\n"
                          "Content-Type: Multipart/Mixed; charset=x; boundary=\"Ab=C\"\r\n"
                          "\r\n");
    d.DecodeFromStream(in);
    EXPECT_EQ(d.HeaderFromFull, "Jane Doe <jane@example.org>, other@example.org");
    EXPECT_EQ(d.HeaderFrom, "jane@example.org");
    EXPECT_EQ(d.HeaderReplyTo, "desk@example.org");
    EXPECT_EQ(d.HeaderSender, "s@example.org");
    EXPECT_EQ(d.HeaderTo, "a@example.org");
    EXPECT_EQ(d.HeaderSubject, "Filing");
    EXPECT_EQ(d.HeaderDate, "Sat, 12 Dec 2026 10:00:00 +0000");
    EXPECT_EQ(d.HeaderMimeVersion, "1.0");
    EXPECT_EQ(d.HeaderReturnPath, "bounce@example.org");
    EXPECT_EQ(d.HeaderContentType, "multipart/mixed");
    // The boundary keeps its case and its "=" even when not the first parameter.
    EXPECT_EQ(d.Boundary, "--Ab=C");
}

TEST(MimeDecodeTest, LinePositionsAreStreamOffsets) {
    const std::string prefix = "junk before";
    const std::string message = "Content-Type: multipart/related; boundary=\"B\"\r\n\r\n"
                                "--B\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "\r\n"
                                "\r\n"
                                "x\ry\n"
                                "--B--\r\n";
    // The decoder starts where the stream stands, yet the expected positions include the prefix,
    // so LinePosition counts from the beginning of the stream, not from where decoding began.
    std::istringstream in(prefix + message);
    in.seekg(static_cast<std::streamoff>(prefix.size()));
    TMimeDecode d;
    std::vector<std::pair<std::int64_t, std::string>> lines;
    std::int64_t endPosition = -1;
    // Only lines of the octet-stream part are recorded, picked out by the part type the decoder
    // holds while the line is reported.
    d.OnPartLine = [&](TMimeDecode& s, std::string_view data) {
        if (s.PartContentType == "application/octet-stream")
            lines.emplace_back(s.LinePosition, std::string(data));
    };
    d.OnPartEnd = [&](TMimeDecode& s) {
        if (s.PartContentType == "application/octet-stream")
            endPosition = s.LinePosition;
    };
    d.DecodeFromStream(in);
    // The only run of three CRLFs is the end of the Content-Type line, the blank line closing the
    // part header and the empty first body line; adding 4 skips the first two and lands on the
    // empty line.
    const auto first = static_cast<std::int64_t>(prefix.size() + message.find("\r\n\r\n\r\n") + 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(first, std::string()));
    // The empty line takes 2 bytes, so the next one starts at first + 2; its lone CR does not end
    // the line, and the LF that does is not part of the data.
    EXPECT_EQ(lines[1], std::make_pair(first + 2, std::string("x\ry")));
    // OnPartEnd is reported at the delimiter line that ends the part, so its LinePosition is where
    // "--B--" starts.
    EXPECT_EQ(endPosition, static_cast<std::int64_t>(prefix.size() + message.find("--B--")));
    EXPECT_TRUE(d.ClosingBoundarySeen);
}

TEST(MimeDecodeTest, LinePositionsStayExactAcrossBufferMoves) {
    // Lines of many lengths, some longer than the first buffer, so the buffer is both
    // compacted and grown while positions are reported.
    std::string data;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < 400; ++i)
        lengths.push_back((i * 7919) % (i % 17 == 0 ? 9000 : 300));
    for (std::size_t i = 0; i < lengths.size(); ++i)
        data += std::string(lengths[i], static_cast<char>('a' + i % 26)) + (i % 3 ? "\r\n" : "\n");
    const std::string message =
        "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n--p\r\n\r\n" + data + "--p--\r\n";
    TMimeDecode d;
    std::size_t lines = 0;
    d.OnPartLine = [&](TMimeDecode& s, std::string_view line) {
        // Each call checks the reported data against the message at LinePosition, that
        // NextLinePosition lies just past an LF, and that the gap between the two is the data plus
        // one or two end bytes.
        const auto at = static_cast<std::size_t>(s.LinePosition);
        const auto next = static_cast<std::size_t>(s.NextLinePosition);
        ASSERT_EQ(message.substr(at, line.size()), line);
        ASSERT_EQ(message[next - 1], '\n');
        ASSERT_EQ(next - at, line.size() + (message[next - 2] == '\r' ? 2u : 1u));
        // Comparing with the generated length in order also shows that no line was split or
        // merged.
        ASSERT_EQ(line.size(), lengths[lines]);
        ++lines;
    };
    std::istringstream in(message);
    d.DecodeFromStream(in);
    EXPECT_EQ(lines, lengths.size());
}

TEST(MimeDecodeTest, MultiMegabyteLineIsReadWhole) {
    // A binary attachment without line ends arrives as one line.
    std::string blob(12 * 1024 * 1024, 'z');
    // One byte in every 4096 takes a value from 1 to 200, and becomes 0 where that value would be
    // LF (10). The blob therefore holds no LF and must reach the handler as a single line.
    for (std::size_t i = 0; i < blob.size(); i += 4096)
        blob[i] = static_cast<char>(i / 4096 % 200 + 1 == '\n' ? 0 : i / 4096 % 200 + 1);
    const std::string message =
        "Content-Type: multipart/mixed; boundary=\"L\"\r\n\r\n--L\r\n\r\n" + blob + "\r\n--L--\r\n";
    TMimeDecode d;
    std::string received;
    int lines = 0;
    d.OnPartLine = [&](TMimeDecode&, std::string_view data) {
        received += data;
        ++lines;
    };
    std::istringstream in(message);
    d.DecodeFromStream(in);
    EXPECT_EQ(lines, 1);
    // Comparing inside EXPECT_TRUE keeps a 12 MiB mismatch out of the failure message.
    EXPECT_TRUE(received == blob);
    EXPECT_TRUE(d.ClosingBoundarySeen);
}

TEST(MimeDecodeTest, LineLongerThanTheFirstBufferIsOneLine) {
    // 5000 bytes end only at the CRLF; the text after them has no line end before the stream stops
    // and is still reported as a line.
    const std::string longLine(5000, 'a');
    EXPECT_EQ(Decode("Subject: s\r\n\r\n" + longLine + "\r\nend"),
              (std::vector<std::string>{"HB", "HL Subject: s", "HE", "PB", "PL " + longLine,
                                        "PL end", "PE"}));
}

TEST(MimeDecodeTest, FoldingLooksAcrossBufferRefills) {
    // The LF of the folded line falls exactly at the end of the first read.
    std::string first = "X-Long: " + std::string(MimeInitialBufferSize - 2 - 8 - 2, 'v') + "\r\n";
    // The line is 8 bytes of "X-Long: ", the filler and 2 bytes of CRLF, two bytes shorter than
    // MimeInitialBufferSize.
    ASSERT_EQ(first.size(), MimeInitialBufferSize - 2);
    const std::vector<std::string> events = Decode(first + "\tmore\r\n\r\nbody");
    ASSERT_GE(events.size(), 2u);
    // The unfolded line is the first line without its CRLF, then three blanks and more, so the
    // decoder had to see the tab beyond the refill before it closed the line.
    EXPECT_EQ(events[1], "HL " + first.substr(0, first.size() - 2) + "   more");
}

TEST(MimeDecodeTest, OutputStreamReceivesDecodedBytes) {
    TMimeDecode d;
    std::ostringstream out;
    // With OutputStream set, the decoded bytes of the base64 part go there; the expected value
    // contains a zero byte, so it is built with an explicit length of 4.
    d.OutputStream = &out;
    std::istringstream in("Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--z--\r\n");
    d.DecodeFromStream(in);
    EXPECT_EQ(out.str(), std::string("\x00\x01\x02\xFF", 4));
}

struct TBadCase {
    const char* Name;
    std::string Message;
    // A piece of the error text, looked for anywhere in what() so the wording around it may
    // differ.
    std::string ErrorPart;
};

TEST(MimeDecodeTest, UnsafeInputRaises) {
    // head opens a base64 part, so what each case puts after it is decoded as base64.
    const std::string head = "Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string deep;
    // i runs from 0 to MaxMimeNestingDepth + 1, so MaxMimeNestingDepth + 2 messages are nested,
    // each holding the next as its message/rfc822 part.
    for (int i = 0; i <= MaxMimeNestingDepth + 1; ++i)
        deep += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) +
                "\"\r\n\r\n--n" + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n";
    // The folded case has two halves of MaxMimeHeaderLineLength / 2 bytes: neither alone is over
    // the limit, but joined with "Subject: " and the fold they are. The case without a line end is
    // a header that never finishes.
    const std::vector<TBadCase> cases = {
        {"character outside the alphabet", head + "QUJD*\r\n--z--\r\n", "Invalid base64"},
        {"data after padding", head + "QQ==QUJD\r\n--z--\r\n", "Invalid base64"},
        {"padding too early", head + "Q===\r\n--z--\r\n", "Invalid base64"},
        {"group cut short at the boundary", head + "QUJ\r\n--z--\r\n", "Incomplete base64"},
        {"group cut short at the end of the stream", head + "QUJDR", "Incomplete base64"},
        {"oversized header line",
         "Subject: " + std::string(MaxMimeHeaderLineLength + 1, 's') + "\r\n\r\n",
         "header line longer"},
        {"oversized folded header line",
         "Subject: " + std::string(MaxMimeHeaderLineLength / 2, 's') + "\r\n " +
             std::string(MaxMimeHeaderLineLength / 2, 's') + "\r\n\r\n",
         "header line longer"},
        {"header without line end", std::string(MaxMimeHeaderLineLength + 10, 'h'),
         "header line longer"},
        {"embedded messages nested too deep", deep + "Subject: x\r\n\r\nbody\r\n", "nested deeper"},
    };
    for (const TBadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            Decode(c.Message);
            ADD_FAILURE() << "no error";
        } catch (const EMimeDecodeError& e) {
            // Only part of the message is checked, so the wording around it may change without
            // failing the test.
            EXPECT_NE(std::string(e.what()).find(c.ErrorPart), std::string::npos) << e.what();
        }
    }
}

TEST(MimeDecodeTest, TruncatedMultipartEndsOpenPartAtStreamEnd) {
    TMimeDecode d;
    bool atEnd = false;
    d.OnPartEnd = [&](TMimeDecode& s) { atEnd = s.AtStreamEnd; };
    // The stream stops inside part 1 with no closing delimiter; the open part is still ended, and
    // AtStreamEnd tells the handler why.
    std::istringstream in("Content-Type: multipart/mixed; boundary=\"t\"\r\n\r\n--t\r\n\r\ndata");
    d.DecodeFromStream(in);
    EXPECT_TRUE(atEnd);
    EXPECT_FALSE(d.ClosingBoundarySeen);
}

} // namespace
} // namespace eqir
