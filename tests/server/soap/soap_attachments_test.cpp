/*
 * Tests for reading and writing multipart SOAP and MTOM messages with file attachments, using the
 * plain and MTOM parsers. Each test gets a fresh temporary folder, and MakeParser points the
 * parser's WorkDir at a folder inside it, where attachments are written. Received messages come
 * from fixture files, from hand-built bodies, or from the library's own builders. The checks cover
 * files on disk, parameters, attributes and exact error texts. The MTOM answer is also read by an
 * external Python script, and that test is skipped when the script cannot be started.
 */
#include "server/soap/soap_attachments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "server/soap/mtom_parser.h"
#include "server/soap/soap_parser.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace eqir {
namespace {

namespace fs = std::filesystem;

// Folder with the .eml fixtures, their .expected outputs and the Python reader script; the
// trailing slash lets file names be appended directly.
const std::string MimeFixtures = std::string(EQIR_FIXTURES_DIR) + "/mime/";

// Opens in binary mode so CR LF pairs reach the test unchanged; a file that cannot be opened
// records a nonfatal failure naming the path and yields an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Names of the regular files below a folder, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> names;
    // Links are listed as well as regular files, including dangling ones, so a link left in a work
    // folder shows up in comparisons; by default the iterator does not descend into linked
    // folders.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() || entry.is_symlink())
            names.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration order is unspecified, so sorting gives comparisons against expected
    // vectors a fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

// Creates the work folder before use and gives WorkDir a trailing slash; Host matches the address
// in the MTOM fixture's To header.
std::unique_ptr<Te3SOAPParser> MakeParser(bool mtom, const test::TempDir& dir,
                                          const std::string& work) {
    std::unique_ptr<Te3SOAPParser> parser;
    if (mtom)
        parser = std::make_unique<Te3MTOMParser>();
    else
        parser = std::make_unique<Te3SOAPParser>();
    fs::create_directories(dir.File(work));
    parser->WorkDir = dir.File(work) + "/";
    parser->Host = "127.0.0.1:21000";
    return parser;
}

// One fixture: Name is the base of the .eml and .expected files, Boundary the boundary the parser
// must end with, Mtom selects the parser, Files the attachments expected under work/, and Params
// the expected parameter values.
struct TFixtureCase {
    const char* Name;
    std::string Boundary;
    bool Mtom;
    std::vector<std::string> Files;
    std::vector<std::pair<std::string, std::string>> Params;
};

// Each fixture is parsed twice: as a stream, where the parser reads the message head itself, and
// as a bare body, where Multipart and Boundary are set by hand. Both runs must give the same files
// and values.
TEST(SoapAttachmentsTest, FixturesFromAnIndependentMimeWriter) {
    const std::vector<TFixtureCase> cases = {
        {"with_length",
         "==b1==",
         false,
         {"package"},
         {{"PMSRequest", "check"}, {"RequestID", "7"}}},
        {"without_length", "b2-x", false, {"package"}, {{"PMSRequest", "check"}}},
        {"xml_length_only", "b3", false, {"package"}, {{"PMSRequest", "check"}}},
        {"koi8r_and_ignored",
         "b4",
         false,
         {"scan.tif"},
         {{"PMSRequest", "\xD0\x97\xD0\xB0\xD1\x8F\xD0\xB2\xD0\xBA\xD0\xB0 5 \xD1\x91\xD0\x81"}}},
        {"base64_attachment", "b5", false, {"package"}, {{"PMSRequest", "check"}}},
        {"mtom_request",
         "uuid:5b1e-mtom",
         true,
         {"pkg.zip"},
         {{"PMSRequest", "<request/>"},
          {"Action", "http://tempuri.org/IIPMSGateway/Process"},
          {"To", "http://127.0.0.1:21000/mtom/IIPMSGateway"}}},
    };
    for (const TFixtureCase& c : cases) {
        const std::string message = ReadBytes(MimeFixtures + c.Name + ".eml");
        for (const bool asStream : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (asStream ? " as stream" : " as body"));
            // A new folder per run, so files from the stream run cannot satisfy the body run.
            test::TempDir dir;
            auto parser = MakeParser(c.Mtom, dir, "work");
            if (asStream) {
                std::istringstream in(message);
                parser->ParseMessageStream(in);
            } else {
                parser->Multipart = true;
                parser->Boundary = c.Boundary;
                // Cuts the head at the first blank line; for example, if "\r\n\r\n" starts at
                // offset 100, the body starts at offset 104.
                parser->ParseMessage(message.substr(message.find("\r\n\r\n") + 4));
            }
            // In the stream run the boundary can only come from the parsed head; in the body run
            // it must survive parsing unchanged.
            EXPECT_EQ(parser->Boundary, c.Boundary);
            EXPECT_TRUE(parser->Multipart);
            // ASSERT stops this run when the file set differs, so the reads below do not run.
            // Listing the whole temporary folder means a file written outside work/ also fails.
            ASSERT_EQ(FilesBelow(dir.Path()), [&] {
                std::vector<std::string> files;
                for (const std::string& f : c.Files)
                    files.push_back("work/" + f);
                return files;
            }());
            // Using == inside EXPECT_TRUE means a failure prints only the file name, not the file
            // bytes.
            for (const std::string& f : c.Files)
                EXPECT_TRUE(dir.Read("work/" + f) ==
                            ReadBytes(MimeFixtures + c.Name + "." + f + ".expected"))
                    << f;
            for (const auto& [name, value] : c.Params)
                EXPECT_EQ(parser->GetParam(name), value) << name;
            // The MTOM fixture's Action is the Process action, so it must not be taken as a
            // metadata request; the plain fixtures all share one method name and server user id.
            if (c.Mtom) {
                EXPECT_EQ(parser->GetParamAttribute("Attachment", "href"), "cid:pkg.zip");
                EXPECT_EQ(parser->GetParamAttribute("Action", "mustUnderstand"), "1");
                EXPECT_FALSE(static_cast<Te3MTOMParser&>(*parser).IsMetadataRequest);
            } else {
                EXPECT_EQ(parser->MethodName, "validate");
                EXPECT_EQ(parser->ServerUserID, "00ABC");
            }
        }
    }
}

TEST(SoapAttachmentsTest, BuiltMessageReadsBackByteForByte) {
    test::TempDir dir;
    std::string content;
    // All 256 byte values, followed by sequences that begin like a delimiter but end in a bare LF,
    // a bare CR or a longer name; the reader must keep them as data.
    for (int i = 0; i < 256; ++i)
        content += static_cast<char>(i);
    content += "\r\n--Mime_boundary_\n--Mime_boundary__x\r--\r\n";
    const std::string file = dir.Write("out/pkg.zip", content);

    Te3SOAPParser sender;
    sender.Namespace = GatewayServiceNamespace;
    sender.SetMethodName("import");
    sender.SetParam("PMSRequest", "<r>\xC3\xBC & more</r>");
    sender.SetAttachment(file, false);
    const std::string body = sender.BuildMessage();

    auto receiver = MakeParser(false, dir, "in");
    receiver->SetMultipart(true);
    receiver->ParseMessage(body);
    EXPECT_EQ(receiver->MethodName, "import");
    EXPECT_EQ(receiver->GetParam("PMSRequest"), "<r>\xC3\xBC & more</r>");
    // The file pkg.zip is announced as cid:pkg, and the receiver stores it under that id as
    // in/pkg.
    EXPECT_EQ(receiver->GetParamAttribute("attachment", "href"), "cid:pkg");
    EXPECT_TRUE(dir.Read("in/pkg") == content);
}

// The received body is decoded where it lies: the parser keeps no second copy of an upload,
// and the attachment comes out byte for byte whether its part gives its length or ends at the
// delimiter, with the parser's own head in front of the body or the body's own.
TEST(SoapAttachmentsTest, AReceivedBodyIsDecodedWithoutACopy) {
    // 3 MiB of bytes 0 to 250 in a scattered order, for example i = 1 gives 7919 % 251 = 138. The
    // size makes the check on Body's size meaningful.
    std::string content;
    for (std::size_t i = 0; i < 3 * 1024 * 1024; ++i)
        content += static_cast<char>((i * 7919) % 251);
    // Here "--Bnd" is followed by a CR and a dash, or preceded by a bare CR, so neither is a full
    // delimiter line.
    content += "\r\n--Bnd\r--Bnd-\r\n";
    const std::string envelope =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
        "<m:import xmlns:m=\"urn:x\"><PMSRequest>r</PMSRequest><attachment href=\"cid:pkg\"/></m:import>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const std::string xmlPart = "--Bnd\r\nContent-Type: text/xml\r\n\r\n" + envelope + "\r\n";
    const std::string binaryHead = "--Bnd\r\nContent-Type: application/binary\r\nContent-ID: <pkg>\r\n";
    struct TCase {
        const char* Name;
        bool OwnHead; // the body begins with its own Content-Type line
        std::string Body;
    };
    // With Content-Length the reader can take the part by count; without it, as in toDelimiter, it
    // must scan for the delimiter.
    const std::string withLength = xmlPart + binaryHead + "Content-Length: " + std::to_string(content.size()) +
                                   "\r\n\r\n" + content + "\r\n--Bnd--\r\n";
    const std::string toDelimiter = xmlPart + binaryHead + "\r\n" + content + "\r\n--Bnd--\r\n";
    // In this case the parser is told neither Multipart nor Boundary and must learn both from this
    // leading head.
    const std::string ownHead = "Content-Type: multipart/related; boundary=\"Bnd\"\r\n\r\n";
    const std::vector<TCase> cases{
        {"part with its length", false, withLength},
        {"part up to the delimiter", false, toDelimiter},
        {"body with its own head", true, ownHead + toDelimiter},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        auto parser = MakeParser(false, dir, "in");
        if (!c.OwnHead) {
            parser->SetMultipart(true);
            parser->Boundary = "Bnd";
        }
        parser->ParseMessage(c.Body);
        EXPECT_EQ(parser->MethodName, "import");
        EXPECT_EQ(parser->GetParam("PMSRequest"), "r");
        EXPECT_TRUE(dir.Read("in/pkg") == content);
        // The upload is over 3 MiB, so a Body under 1024 bytes after parsing shows the part data
        // was not kept in memory.
        EXPECT_LT(parser->Body.size(), 1024u) << "the parser holds a copy of the body";
    }
}

// The fixture writes an attachment named package. A link by that name in the work folder points to
// a file outside it, which must still hold "keep" afterwards.
TEST(SoapAttachmentsTest, AttachmentIsNeverWrittenThroughALink) {
    test::TempDir dir;
    const std::string outside = dir.Write("outside.txt", "keep");
    auto parser = MakeParser(false, dir, "work");
    fs::create_symlink(outside, dir.File("work/package"));
    const std::string message = ReadBytes(MimeFixtures + "without_length.eml");
    std::istringstream in(message);
    parser->ParseMessageStream(in); // the part is skipped, the envelope is still read
    EXPECT_EQ(parser->GetParam("PMSRequest"), "check");
    EXPECT_EQ(dir.Read("outside.txt"), "keep");
}

// Body is parsed with Boundary preset, and ErrorPart is a substring the thrown message must
// contain.
struct TBadCase {
    const char* Name;
    std::string Body;
    std::string Boundary;
    std::string ErrorPart;
};

// Each broken body must throw ESOAPError with the expected text. The work folder is nested one
// level down so that any file written beside it, not only outside the temporary folder, is caught.
TEST(SoapAttachmentsTest, BrokenBodiesGiveAClearFaultAndNoFileOutside) {
    const std::string xml =
        "--B\r\nContent-Type: text/xml\r\n\r\n<s:Envelope><s:Body><m:A><p>1</p></m:A></s:Body>"
        "</s:Envelope>\r\n";
    // Builds one attachment part: cid is used as given, with its angle brackets, and headers must
    // end in CR LF. No closing delimiter is added.
    const auto att = [](const std::string& cid, const std::string& headers,
                        const std::string& content) {
        return "--B\r\nContent-Type: application/octet-stream\r\nContent-ID: " + cid + "\r\n" +
               headers + "\r\n" + content + "\r\n";
    };
    // The closing delimiter, appended only in cases that need a well-formed end.
    const std::string end = "--B--\r\n";
    const std::vector<TBadCase> cases = {
        {"missing closing boundary", xml + att("<a>", "", "data"), "B", "closing boundary"},
        {"body with another boundary", "--C\r\n\r\n<x/>\r\n--C--\r\n", "B", "closing boundary"},
        {"no boundary", xml + end, "", "has no boundary"},
        {"boundary with a quote", xml + end, "B\"", "Invalid multipart boundary"},
        {"boundary with a line break", xml + end, "B\r\nX: y", "Invalid multipart boundary"},
        {"Content-ID climbing out", xml + att("<../../evil>", "", "x") + end, "B",
         "Invalid attachment Content-ID"},
        {"Content-ID ending in a climb", xml + att("<a/..>", "", "x") + end, "B",
         "Invalid attachment Content-ID"},
        {"Content-ID with NUL", xml + att(std::string("<ev\0il>", 7), "", "x") + end, "B",
         "Invalid attachment Content-ID (\"ev?il\")"},
        {"Content-ID with a backslash", xml + att("<..\\evil>", "", "x") + end, "B",
         "Invalid attachment Content-ID"},
        {"oversized header line",
         "--B\r\nX-Pad: " + std::string(MaxMimeHeaderLineLength, 'p') + "\r\n\r\n" + end, "B",
         "header line longer"},
        {"XML part that is not an envelope", "--B\r\nContent-Type: text/xml\r\n\r\n<x/>\r\n" + end,
         "B", "SOAP error: Wrong XML format in the SOAP response (\"<x/>\")"},
        {"Content-Length beyond the body",
         xml + att("<a>", "Content-Length: 500\r\n", "short") + end, "B",
         "shorter than its Content-Length"},
        {"invalid base64 attachment",
         xml + att("<a>", "Content-Transfer-Encoding: base64\r\n", "QUJD*") + end, "B",
         "Invalid base64"},
        {"no XML part", att("<a>", "", "x") + end, "B", "holds no XML part"},
        {"XML part in an unknown charset",
         "--B\r\nContent-Type: text/xml; charset=x-unknown\r\n\r\n<x/>\r\n" + end, "B",
         "charset \"x-unknown\""},
        {"XML part declared UTF-8 that is not",
         "--B\r\nContent-Type: text/xml; charset=\"UTF-8\"\r\n\r\n<x>\xFF</x>\r\n" + end, "B",
         "not valid UTF-8"},
    };
    for (const TBadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        auto parser = MakeParser(false, dir, "work/inner");
        parser->Multipart = true;
        parser->Boundary = c.Boundary;
        try {
            parser->ParseMessage(c.Body);
            // ADD_FAILURE is nonfatal, so the file check below still runs when a body is accepted.
            ADD_FAILURE() << "accepted";
        } catch (const ESOAPError& e) {
            EXPECT_NE(std::string(e.what()).find(c.ErrorPart), std::string::npos) << e.what();
        }
        for (const std::string& f : FilesBelow(dir.Path()))
            EXPECT_EQ(f.rfind("work/inner/", 0), 0u) << f;
    }
}

// A body may hold its envelope and a few attachments; one with more parts than the bound is
// refused as it is read, whether the parts share one Content-ID or not.
TEST(SoapAttachmentsTest, ABodyOfMorePartsThanTheBoundIsRefused) {
    const std::string xml =
        "--B\r\nContent-Type: text/xml\r\n\r\n<s:Envelope><s:Body><m:A><p>1</p></m:A></s:Body>"
        "</s:Envelope>\r\n";
    // Builds the envelope part plus the given number of attachments, each holding "x" and its
    // index. With sameId every part claims the id "same", which shows the bound counts parts and
    // not distinct files.
    const auto body = [&](int attachments, bool sameId) {
        std::string text = xml;
        for (int i = 0; i < attachments; ++i)
            text += "--B\r\nContent-Type: application/octet-stream\r\nContent-ID: <" +
                    (sameId ? std::string("same") : "f" + std::to_string(i)) + ">\r\n\r\nx" + std::to_string(i) +
                    "\r\n";
        return text + "--B--\r\n";
    };
    struct Case {
        const char* Name;
        int Attachments;
        bool SameId;
        bool Read;
    };
    const Case cases[] = {
        {"envelope and one file", 1, false, true},
        {"exactly the bound", MaxMessageParts - 1, false, true},
        {"one part over", MaxMessageParts, false, false},
        {"one part over, one id", MaxMessageParts, true, false},
        {"a hundred thousand parts of one id", 100000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        auto parser = MakeParser(false, dir, "in");
        parser->Multipart = true;
        parser->Boundary = "B";
        try {
            parser->ParseMessage(body(c.Attachments, c.SameId));
            EXPECT_TRUE(c.Read);
            EXPECT_EQ(parser->GetParam("p"), "1");
            // With distinct ids each attachment becomes one file.
            EXPECT_EQ(FilesBelow(dir.File("in")).size(), static_cast<std::size_t>(c.Attachments));
        } catch (const ESOAPError& e) {
            EXPECT_FALSE(c.Read) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "SOAP error: The multipart body has more than " + std::to_string(MaxMessageParts) + " parts");
            // A refused body may leave the files written before the refusal, but never more than
            // the bound.
            EXPECT_LE(FilesBelow(dir.File("in")).size(), static_cast<std::size_t>(MaxMessageParts));
        }
    }
}

TEST(SoapAttachmentsTest, AttachmentNamesFromContentIds) {
    // Only the last path segment of a URL-like id is kept; colons and "@" pass unchanged, while
    // empty names, a trailing slash, dot segments, backslashes and tabs throw.
    EXPECT_EQ(AttachmentFileNameFor("http://peer.example/files/scan.tif"), "scan.tif");
    EXPECT_EQ(AttachmentFileNameFor("package"), "package");
    EXPECT_EQ(AttachmentFileNameFor("uuid:1234@peer"), "uuid:1234@peer");
    for (const std::string bad : {"", "a/", ".", "a/.", "..", "x/../y", "a\\b", "a\tb"})
        EXPECT_THROW(AttachmentFileNameFor(bad), ESOAPError) << bad;
    // The media-type check ignores case.
    EXPECT_TRUE(IsAttachmentMediaType("Image/JPEG"));
    EXPECT_FALSE(IsAttachmentMediaType("text/plain"));
}

TEST(SoapAttachmentsTest, UnescapeHref) {
    struct TCase {
        std::string Given;
        std::string Expected;
    };
    // %XX is decoded for printable bytes and for high bytes, in upper or lower case hex. NUL, CR,
    // LF and DEL stay escaped, and so do bad or truncated escapes. In "%%41" the first % has no
    // hex after it, so it is kept and %41 becomes A.
    for (const TCase& c : std::vector<TCase>{{"a%41b", "aAb"},
                                             {"cid:pkg%2Ezip", "cid:pkg.zip"},
                                             {"%zz", "%zz"},
                                             {"a%4", "a%4"},
                                             {"%00x", "%00x"},
                                             {"%0d%0A", "%0d%0A"},
                                             {"%7F", "%7F"},
                                             {"%e2%82%AC", "\xE2\x82\xAC"},
                                             {"100%", "100%"},
                                             {"%%41", "%A"},
                                             {"plain", "plain"},
                                             {"", ""}})
        EXPECT_EQ(UnescapeHref(c.Given), c.Expected) << c.Given;
}

// The expected start of every built MTOM envelope: PMSResponse is escaped into the header with
// mustUnderstand set.
const std::string MtomEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Header>\r\n"
    "        <m:PMSResponse SOAP-ENV:mustUnderstand=\"1\" xmlns:m=\"http://tempuri.org/\">"
    "&lt;ok/&gt;</m:PMSResponse>\r\n"
    "    </SOAP-ENV:Header>\r\n"
    "    <SOAP-ENV:Body>\r\n";
const std::string MtomEnvelopeEnd = "    </SOAP-ENV:Body>\r\n  </SOAP-ENV:Envelope>";

TEST(SoapAttachmentsTest, MtomAnswerWithoutAttachmentBytes) {
    Te3MTOMParser p;
    p.Boundary = "uuid:b";
    // The boundary set before Clear(false) is still used in the output, as the expected text
    // shows.
    p.Clear(false);
    p.SetParam("PMSResponse", "<ok/>");
    // With no attachment the body holds an empty ResponseMessage.
    const std::string envelope = MtomEnvelopeStart +
                                 "        <ResponseMessage xmlns=\"http://tempuri.org/\">"
                                 "</ResponseMessage>\r\n" +
                                 MtomEnvelopeEnd;
    EXPECT_EQ(p.BuildEnvelope(), envelope);
    const std::string body = "--uuid:b\r\nContent-ID: <http://tempuri.org/0>\r\n"
                             "Content-Type: application/xop+xml;charset=utf-8;type=\"text/xml\"\r\n"
                             "Content-Length: " +
                             std::to_string(envelope.size()) + "\r\n\r\n" + envelope +
                             "\r\n--uuid:b--\r\n";
    // The head's Content-Length counts the whole multipart body, and the single part's
    // Content-Length counts only the envelope.
    EXPECT_EQ(p.BuildMTOMMessage(),
              "Connection: close\r\nCache-Control: private\r\n"
              "Content-Type: multipart/related; type=\"application/xop+xml\";"
              "start=\"<http://tempuri.org/0>\";boundary=\"uuid:b\";start-info=\"text/xml\"\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}


TEST(SoapAttachmentsTest, MtomAnswerWithAttachmentReadsBackInPythonAndHere) {
    test::TempDir dir;
    // Line breaks and dashes, but never the boundary itself, as a writer must ensure.
    std::string content = std::string("PK\x03\x04\0\r\n--uuid:c\r\n", 17);
    for (int i = 0; i < 256; ++i)
        content += static_cast<char>(i);
    // The file ends in CR LF, so the part's own data ends just as a delimiter line would begin;
    // part1's length below is content plus those 2 bytes.
    const std::string file = dir.Write("answer/pkg.zip", content + "\r\n");

    Te3MTOMParser p;
    p.Boundary = "uuid:b";
    p.Clear(false);
    // Attaching makes the body switch to ResponseMessageWithAttachment with an xop:Include that
    // points at cid:pkg.
    p.SetAttachment(file, true);
    p.SetParam("PMSResponse", "<ok/>");
    const std::string envelope =
        MtomEnvelopeStart +
        "        <ResponseMessageWithAttachment xmlns=\"http://tempuri.org/\">\r\n"
        "            <Attachment>\r\n"
        "                <xop:Include href=\"cid:pkg\" "
        "xmlns:xop=\"http://www.w3.org/2004/08/xop/include\"></xop:Include>\r\n"
        "            </Attachment>\r\n"
        "        </ResponseMessageWithAttachment>\r\n" +
        MtomEnvelopeEnd;
    EXPECT_EQ(p.BuildEnvelope(), envelope);
    const std::string answer = p.BuildMTOMMessage();
    dir.Write("answer.mime", answer);

    // Our own reader takes the answer back, header lines and all.
    auto back = MakeParser(true, dir, "back");
    std::istringstream in(answer);
    back->ParseMessageStream(in);
    EXPECT_EQ(back->GetParam("PMSResponse"), "<ok/>");
    EXPECT_TRUE(dir.Read("back/pkg") == content + "\r\n");

    fs::create_directories(dir.File("py"));
    const int rc =
        test::RunProgram({"/usr/bin/python3", MimeFixtures + "read_mtom_answer.py", dir.File("answer.mime"),
                          dir.File("py")},
                         dir.File("python.log"), true);
    // A result of -1 is taken to mean python3 could not be started, and the test is skipped
    // instead of failing.
    if (rc == -1)
        GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(rc, 0) << dir.Read("python.log");
    // The summary is the script's report of the head parameters, the defect counts and each part's
    // type, id and length.
    EXPECT_EQ(dir.Read("py/summary.txt"),
              "type=multipart/related\n"
              "type=application/xop+xml\n"
              "start=<http://tempuri.org/0>\n"
              "boundary=uuid:b\n"
              "start-info=text/xml\n"
              "defects=0\n"
              "part0 type=application/xop+xml id=<http://tempuri.org/0> length=" +
                  std::to_string(envelope.size()) +
                  " defects=0\n"
                  "part1 type=application/octet-stream id=<pkg> length=" +
                  std::to_string(content.size() + 2) + " defects=0\n");
    // Each part is exactly the bytes its Content-Length declares.
    EXPECT_EQ(dir.Read("py/part0.bin"), envelope);
    EXPECT_TRUE(dir.Read("py/part1.bin") == content + "\r\n");
}

// A SOAP 1.2 envelope with addressing Action (mustUnderstand) and To headers and an empty body.
std::string MtomRequest(const std::string& action, const std::string& to) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>"
           "<a:Action s:mustUnderstand=\"1\">" +
           action + "</a:Action><a:To>" + to + "</a:To></s:Header><s:Body/></s:Envelope>";
}

// Only the transfer Get action counts, addressed to the parser's Host. The host is compared
// without regard to case and a trailing slash is allowed; another host, another action, or the
// same path under another domain does not count.
TEST(SoapAttachmentsTest, MetadataRequestGetsTheWsdl) {
    const std::string get = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
    struct TCase {
        std::string Action;
        std::string To;
        bool Metadata;
    };
    for (const TCase& c : std::vector<TCase>{
             {get, "http://srv:21000/mtom/IIPMSGateway", true},
             {get, "http://SRV:21000/mtom/IIPMSGateway/", true},
             {get, "http://other:21000/mtom/IIPMSGateway", false},
             {"http://tempuri.org/IIPMSGateway/Process", "http://srv:21000/mtom/IIPMSGateway",
              false},
             {"http://example.org/ws/2004/09/transfer/Get", "http://srv:21000/mtom/IIPMSGateway",
              false},
         }) {
        Te3MTOMParser p;
        p.Host = "srv:21000";
        p.ParseEnvelope(MtomRequest(c.Action, c.To));
        EXPECT_EQ(p.IsMetadataRequest, c.Metadata) << c.Action << " " << c.To;
    }

    test::TempDir dir;
    dir.Write("config/MTOMPMS.wsdl", "<definitions name=\"PMS\"/>\r\n");
    // With the program at bin/eqir3-server in the temporary folder, the WSDL is taken from config/
    // beside bin/, as the answer shows.
    OverrideProgramPath(dir.File("bin/eqir3-server"));
    Te3MTOMParser p;
    p.Host = "srv:21000";
    p.ParseEnvelope(MtomRequest(get, "http://srv:21000/mtom/IIPMSGateway"));
    const std::string answer = p.BuildMTOMMessage();
    // Reset right after the build so later tests see the default program path even if the check
    // below fails.
    OverrideProgramPath("");
    // A metadata answer is plain text/xml rather than multipart. The 27 is the WSDL file's length,
    // 25 bytes of markup plus CR LF.
    EXPECT_EQ(answer, "Connection: close\r\nCache-Control: private\r\n"
                      "Content-Type: text/xml; charset=UTF-8\r\nContent-Length: 27\r\n\r\n"
                      "<definitions name=\"PMS\"/>\r\n");

    // A lowercase envelope element is not a SOAP envelope, and the error carries the MTOM prefix.
    const std::string notMtom = "<s:envelope/>";
    try {
        p.ParseEnvelope(notMtom);
        ADD_FAILURE() << "accepted";
    } catch (const ESOAPError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "MTOM error: Wrong XML format in the MTOM request (\"<s:envelope/>\")");
    }
}

} // namespace
} // namespace eqir
