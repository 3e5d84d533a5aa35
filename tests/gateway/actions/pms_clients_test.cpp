/*
 * Runs real SOAP client programs against the running gateway server over its plain SOAP path and
 * its MTOM path, and checks the answers, attachments and faults they read. The clients are a
 * Python script built on zeep and two gSOAP-built programs. The fixture seeds one person, a
 * procedure, a folder and form 102 with one stored file, so that requests for application 102 have
 * something to return. ServedWsdl points the shipped WSDL files at this listener, and Run collects
 * the exit code and the .xml and .zip files a client writes under an output stem. Multipart
 * answers are also split by hand with TypeParameter and SplitMultipart to check their framing byte
 * by byte.
 */
#include "data/db_files.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_simple.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/soap/soap_parser.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

namespace eqir {
namespace {

// Patent management systems made with standard toolkits from the WSDL files the server serves:
// zeep (with its transports for attachments) and gSOAP, over both gateway paths.
class PmsClientsTest : public test::GatewayFixture {
protected:
    // Seeds the database before each test: management switched off, one gateway person with five
    // rights, a procedure, folder 60001, and form 102 with status 'C' in that folder.
    PmsClientsTest() {
        test::SetManagement(*db, false);
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret",
                                        .Rights = {20314, 20322, 20328, 20331, 20122}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        test::InsertTestFolder(*db, 60001, 0, "Client A");
        test::InsertTestForm(*db, {.FormID = 102, .RefNo = "C1", .Status = 'C', .Folder = 60001});
        db->StartTransaction();
        // The file is stored for form 102 inside its own transaction under the base name
        // send-1.tmp, which is the one zip entry the answer checks expect; the EXPECT records a
        // failure without stopping the fixture.
        EXPECT_TRUE(DBStoreFile(*db, root.Write("stored/send-1.tmp", "first try"), 102, 1007));
        db->Commit();
        // Built from the port the server actually got, so the served WSDL files and the gSOAP
        // addresses reach this server instance; it has no trailing slash because paths such as
        // /soap/IIPMSGateway are appended to it.
        url = "http://127.0.0.1:" + std::to_string(server->Port());
    }

    // The WSDL file as the web document server hands it out for this listener.
    std::string ServedWsdl(const std::string& name) {
        // Read in binary from the source tree; if the file cannot be opened, the text is empty and
        // so is the copy written below.
        std::ifstream in(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Each %HREF% placeholder becomes this listener's base URL, so zeep calls the port of this
        // test's server. The path of the rewritten copy is returned for use on a client's command
        // line.
        return root.Write("served/" + name, StringReplace(text, "%HREF%", url, rfReplaceAll));
    }

    // What one client run leaves behind; Exit stays -1 only if the program was never run.
    struct TAnswer {
        int Exit = -1;
        std::string Response;
        bool HasZip = false;
        std::string Zip;
    };

    // The command's last argument must be root.File(out), because the answer is read back from out
    // plus ".xml" and ".zip". A non-zero exit is reported with the program's output. HasZip
    // records whether the zip could be opened at all, apart from its contents.
    TAnswer Run(std::vector<std::string> command, const std::string& out) {
        TAnswer answer;
        std::string output;
        answer.Exit = test::RunProgramOutput(std::move(command), output);
        EXPECT_EQ(answer.Exit, 0) << output;
        answer.Response = root.Read(out + ".xml");
        answer.HasZip = std::ifstream(root.File(out + ".zip")).good();
        answer.Zip = root.Read(out + ".zip");
        return answer;
    }


    std::string url;
};

// Asks for application 102 through all four client and path pairs; each must read the application
// element, a sent state and a zip holding only the fixture's stored file. The "-" sits in the slot
// where FilesSentByTheToolkitsReachTheGateway passes a package path.
TEST_F(PmsClientsTest, ZeepAndGsoapGetTheInformationAndItsZipOnBothPaths) {
    const std::string sent = root.Write("sent.xml", Meta("anna", "secret", "<information><application_id>102"
                                                                          "</application_id></information>"));
    const std::string soapWsdl = ServedWsdl("IIPMSGateway.xml"), mtomWsdl = ServedWsdl("MTOMPMS.wsdl");
    const std::string zeep = EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py";
    struct Case {
        const char* Name;
        std::vector<std::string> Command;
    };
    // zeep commands take the WSDL copy and the binding kind, while gSOAP commands take the
    // endpoint address directly; each case writes under its own stem so the runs do not overwrite
    // each other.
    const Case cases[] = {
        {"zeep over SOAP", {"/usr/bin/python3", zeep, soapWsdl, "soap", "information", sent, "-", root.File("a")}},
        {"zeep over MTOM", {"/usr/bin/python3", zeep, mtomWsdl, "mtom", "information", sent, "-", root.File("b")}},
        {"gSOAP over SOAP", {EQIR_GSOAP_PMS_CLIENT, url + "/soap/IIPMSGateway", "information", sent, "-", root.File("c")}},
        {"gSOAP over MTOM", {EQIR_GSOAP_MTOM_CLIENT, url + "/mtom/IIPMSGateway", "information", sent, "-", root.File("d")}},
    };
    // Must line up index by index with cases, since Run reads back what the i-th command wrote
    // under root.File(outs[i]).
    const char* outs[] = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TAnswer answer = Run(cases[i].Command, outs[i]);
        EXPECT_NE(answer.Response.find("<application application_ID=\"102\""), std::string::npos)
            << cases[i].Name << "\n" << answer.Response;
        EXPECT_NE(answer.Response.find("state=\"sent\""), std::string::npos) << cases[i].Name;
        // ASSERT ends the whole test at the first case without a zip, so the entry check below
        // never runs on missing data.
        ASSERT_TRUE(answer.HasZip) << cases[i].Name;
        EXPECT_EQ(ZipEntryNames(answer.Zip), std::vector<std::string>{"send-1.tmp"}) << cases[i].Name;
    }
    // Checked once after all four runs, so a file left by any one of them fails the test.
    EXPECT_EQ(LeftInTemp(), 0u);
}

// While "[PMS] PmsMode" is 0 each toolkit, over either path, reads the fault that names the key
// and no answer; nothing of the request is left behind.
TEST_F(PmsClientsTest, WhileTheGatewayIsOffEveryToolkitReadsTheFaultOnBothPaths) {
    WriteConfiguration({}, 0);
    const std::string sent = root.Write("sent.xml", Meta("anna", "secret",
                                                         "<information><application_id>102"
                                                         "</application_id></information>"));
    const std::string soapWsdl = ServedWsdl("IIPMSGateway.xml"),
                      mtomWsdl = ServedWsdl("MTOMPMS.wsdl");
    const std::string zeep = EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py";
    struct Case {
        const char* Name;
        std::vector<std::string> Command;
    };
    const Case cases[] = {
        {"zeep over SOAP",
         {"/usr/bin/python3", zeep, soapWsdl, "soap", "information", sent, "-", root.File("a")}},
        {"zeep over MTOM",
         {"/usr/bin/python3", zeep, mtomWsdl, "mtom", "information", sent, "-", root.File("b")}},
        {"gSOAP over SOAP",
         {EQIR_GSOAP_PMS_CLIENT, url + "/soap/IIPMSGateway", "information", sent, "-",
          root.File("c")}},
        {"gSOAP over MTOM",
         {EQIR_GSOAP_MTOM_CLIENT, url + "/mtom/IIPMSGateway", "information", sent, "-",
          root.File("d")}},
    };
    for (const Case& c : cases) {
        std::string output;
        // Run is not used here because it expects exit code 0, and these runs must fail.
        EXPECT_NE(test::RunProgramOutput(c.Command, output), 0) << c.Name << "\n" << output;
        // The fault text must appear in what the client printed, whichever toolkit and path
        // produced it.
        EXPECT_NE(output.find(test::GatewayOffFaultText), std::string::npos) << c.Name << "\n"
                                                                             << output;
    }
    for (const char* out : {"a", "b", "c", "d"})
        EXPECT_EQ(root.Read(std::string(out) + ".xml"), "") << out;
    EXPECT_EQ(LeftInTemp(), 0u);
}

// A parameter of a Content-Type value, without its quotes; empty when it is not there.
std::string TypeParameter(const std::string& type, const std::string& name) {
    TStringList pieces;
    pieces.Delimiter = ';';
    pieces.StrictDelimiter = true;
    pieces.SetDelimitedText(type);
    for (int i = 1; i < pieces.Count(); ++i) {
        const std::string piece = Trim(pieces[i]);
        const auto eq = piece.find('=');
        if (eq != std::string::npos && SameText(Trim(piece.substr(0, eq)), name)) {
            std::string value = Trim(piece.substr(eq + 1));
            // The length check keeps a lone '"' from being stripped into nothing.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

struct TMimePart {
    // A header that repeats within a part keeps its last value.
    std::map<std::string, std::string> Headers; // names in upper case
    std::string Bytes;                          // up to the line break of the next delimiter
};

// The parts of a multipart body, split at its delimiters as the MIME rules place them.
std::vector<TMimePart> SplitMultipart(const std::string& body, const std::string& boundary) {
    std::vector<TMimePart> parts;
    const std::string delimiter = "\r\n--" + boundary;
    EXPECT_EQ(body.rfind("--" + boundary + "\r\n", 0), 0u);
    // Skips the first delimiter line: two dashes, the boundary and CRLF. For boundary "M" that is
    // 1 + 4 = 5 bytes.
    std::size_t at = boundary.size() + 4;
    while (at < body.size()) {
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        // When headEnd is npos, find also returns npos, so the single check below catches either
        // lack.
        const std::size_t next = body.find(delimiter, headEnd);
        if (headEnd == std::string::npos || next == std::string::npos) {
            ADD_FAILURE() << "part without its delimiter";
            break;
        }
        TMimePart part;
        TStringList lines(body.substr(at, headEnd - at));
        for (int i = 0; i < lines.Count(); ++i) {
            const auto colon = lines[i].find(':');
            // Header names are upper-cased so that later lookups such as "CONTENT-ID" match
            // whatever case the server wrote.
            part.Headers[UpperCase(lines[i].substr(0, colon))] = Trim(lines[i].substr(colon + 1));
        }
        // The +4 skips the blank line. The CRLF before the next delimiter belongs to that
        // delimiter and is left out, which is what the Content-Length check compares against.
        part.Bytes = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        at = next + delimiter.size();
        // "--" right after the boundary marks the close delimiter; otherwise a CRLF must follow
        // before the next part's headers.
        if (body.compare(at, 2, "--") == 0)
            break;
        EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
        at += 2;
    }
    return parts;
}

// Multipart answers on both paths: every part's Content-Length counts exactly its bytes, and the
// Content-Type names the root part's type and Content-ID; the toolkits find the one file and no
// other part.
TEST_F(PmsClientsTest, MultipartAnswersDeclareExactlyTheirParts) {
    const std::string meta = Meta("anna", "secret", "<information><application_id>102</application_id></information>");
    // The plain SOAP request is built with the project's parser and carries the meta text as the
    // "meta" parameter of "information".
    Te3SOAPParser request;
    request.Namespace = GatewayServiceNamespace;
    request.SetMethodName("information");
    request.SetParam("meta", meta);
    // The MTOM request is built by hand: one root part under boundary M, whose Content-ID equals
    // the start parameter of its Content-Type, with the XML-escaped meta in a SOAP header element.
    const std::string mtom =
        "--M\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;charset=utf-8;"
        "type=\"text/xml\"\r\n\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>"
        "<meta xmlns=\"http://tempuri.org/\">" + XMLEscape(meta) + "</meta></s:Header><s:Body>"
        "<RequestMessageWithAttachment xmlns=\"http://tempuri.org/\"/></s:Body></s:Envelope>\r\n--M--\r\n";
    struct Case {
        const char* Name;
        std::string Path, Action, ContentType, Body, RootType, StartInfo;
    };
    // RootType and StartInfo are what the answer's Content-Type must carry. The SOAP path has no
    // start-info, so TypeParameter must give "" there.
    const Case cases[] = {
        {"SOAP with attachments", "/soap/IIPMSGateway", "urn:SOAPServer_Intf-IIPMSGateway#information",
         "text/xml; charset=utf-8", request.BuildEnvelope(), "text/xml", ""},
        {"MTOM", "/mtom/IIPMSGateway", "http://tempuri.org/IIPMSGateway/information",
         "multipart/related; type=\"application/xop+xml\";start=\"<http://tempuri.org/0>\";boundary=\"M\";"
         "start-info=\"text/xml\"",
         mtom, "application/xop+xml", "text/xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A raw HTTP client is used so the exact headers and part bytes can be seen, which the
        // toolkits would hide.
        test::RawHttpClient client(server->Port());
        client.Send("POST " + c.Path + " HTTP/1.1\r\nHost: localhost\r\nSOAPAction: \"" + c.Action +
                    "\"\r\nContent-Type: " + c.ContentType + "\r\nContent-Length: " + std::to_string(c.Body.size()) +
                    "\r\n\r\n" + c.Body);
        const test::RawHttpAnswer answer = client.Read();
        ASSERT_EQ(answer.Status, 200) << answer.Body;
        // at() throws if the answer has no Content-Type, and gtest reports that as a failure of
        // this case.
        const std::string type = answer.Headers.at("CONTENT-TYPE");
        EXPECT_EQ(type.rfind("multipart/related;", 0), 0u) << type;
        EXPECT_EQ(TypeParameter(type, "type"), c.RootType) << type;
        EXPECT_EQ(TypeParameter(type, "start-info"), c.StartInfo) << type;
        const std::vector<TMimePart> parts = SplitMultipart(answer.Body, TypeParameter(type, "boundary"));
        // Exactly two parts: the envelope as root and the zip.
        ASSERT_EQ(parts.size(), 2u) << answer.Body;
        // Both values are compared exactly as written, angle brackets included.
        EXPECT_EQ(TypeParameter(type, "start"), parts[0].Headers.at("CONTENT-ID")) << type;
        EXPECT_EQ(parts[0].Bytes.rfind("<?xml", 0), 0u);
        EXPECT_TRUE(parts[0].Bytes.ends_with("Envelope>")) << parts[0].Bytes;
        for (const TMimePart& part : parts)
            EXPECT_EQ(part.Headers.at("CONTENT-LENGTH"), std::to_string(part.Bytes.size()));
        EXPECT_EQ(ZipEntryNames(parts[1].Bytes), std::vector<std::string>{"send-1.tmp"});
    }
    const std::string sent = root.Write("sent.xml", meta);
    // gSOAP lists the root part it read the envelope from as well; besides it, only the file.
    const std::tuple<const char*, std::string, std::string> toolkits[] = {
        {EQIR_GSOAP_PMS_CLIENT, url + "/soap/IIPMSGateway", "<http://eqir3-gateway/pms/response.xml>"},
        {EQIR_GSOAP_MTOM_CLIENT, url + "/mtom/IIPMSGateway", "<http://tempuri.org/0>"},
    };
    // Each gSOAP client writes a .parts listing next to its answer. Lines that begin with the root
    // part's ID and a space are dropped. Exactly one line must remain, and it must end with a
    // space and the zip's size.
    for (const auto& [program, address, rootId] : toolkits) {
        SCOPED_TRACE(address);
        const TAnswer answer = Run({program, address, "information", sent, "-", root.File("g")}, "g");
        ASSERT_TRUE(answer.HasZip);
        TStringList listed(root.Read("g.parts"));
        std::vector<std::string> files;
        for (int i = 0; i < listed.Count(); ++i)
            if (listed[i].rfind(rootId + " ", 0) != 0)
                files.push_back(listed[i]);
        ASSERT_EQ(files.size(), 1u) << root.Read("g.parts");
        EXPECT_TRUE(files[0].ends_with(" " + std::to_string(answer.Zip.size()))) << files[0];
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(PmsClientsTest, FilesSentByTheToolkitsReachTheGateway) {
    // The package bytes arrive: a package of the same bytes in work is refused with 71.
    const std::string package = root.Write("package.zip", std::string("PK\x03\x04 the package"));
    // Locking by the SHA-1 hex digest of the file means 71 comes back only if the gateway hashed
    // exactly these bytes; an upload that was cut short or changed would hash differently and not
    // meet the lock.
    ASSERT_TRUE(gateway->LockPackage(SHA1FileHex(package)));
    const std::string validate = root.Write("validate.xml", Meta("anna", "secret", "<validate/>"));
    const std::string soapWsdl = ServedWsdl("IIPMSGateway.xml"), mtomWsdl = ServedWsdl("MTOMPMS.wsdl");
    const std::string zeep = EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py";
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/bin/python3", zeep, soapWsdl, "soap", "validate", validate, package, root.File("a")},
        {"/usr/bin/python3", zeep, mtomWsdl, "mtom", "validate", validate, package, root.File("b")},
        {EQIR_GSOAP_PMS_CLIENT, url + "/soap/IIPMSGateway", "validate", validate, package, root.File("c")},
        {EQIR_GSOAP_MTOM_CLIENT, url + "/mtom/IIPMSGateway", "validate", validate, package, root.File("d")},
    };
    const char* outs[] = {"a", "b", "c", "d"};
    // The lock stays in place for all four runs, so each client must get 71 back.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const TAnswer answer = Run(commands[i], outs[i]);
        EXPECT_NE(answer.Response.find("error_ID=\"71\""), std::string::npos) << outs[i] << "\n" << answer.Response;
    }
    // Released after the loop so every run met the lock.
    gateway->UnlockPackage(SHA1FileHex(package));
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(PmsClientsTest, TheMtomDescriptionComesByWsTransferWithThisListenersAddress) {
    std::ifstream in(EQIR_SOURCE_DIR "/resources/wsdl/MTOMPMS.wsdl", std::ios::binary);
    // This copy still holds %HREF%; the checks below require the answer to carry this listener's
    // host and port in its place.
    root.Write("config/MTOMPMS.wsdl", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    // A WS-Transfer Get addressed to this listener's MTOM endpoint, with an empty body.
    const std::string envelope =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>"
        "<a:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/Get</a:Action>"
        "<a:To>http://" + host + "/mtom/IIPMSGateway</a:To></s:Header><s:Body/></s:Envelope>";
    test::RawHttpClient client(server->Port());
    client.Send("POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/soap+xml\r\nContent-Length: " + std::to_string(envelope.size()) +
                "\r\n\r\n" + envelope);
    const auto answer = client.Read();
    ASSERT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Body.find("location=\"http://" + host + "/mtom/IIPMSGateway\""), std::string::npos) << answer.Body;
    // No placeholder may survive anywhere in the returned description.
    EXPECT_EQ(answer.Body.find("%HREF%"), std::string::npos);
    // A toolkit reads it as it came and calls the service it names.
    const std::string wsdl = root.Write("transfer.wsdl", answer.Body);
    const std::string sent = root.Write("sent.xml", Meta("anna", "secret", "<information><application_id>102"
                                                                          "</application_id></information>"));
    const TAnswer reply = Run({"/usr/bin/python3", EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py", wsdl, "mtom",
                               "information", sent, "-", root.File("t")},
                              "t");
    EXPECT_NE(reply.Response.find("application_ID=\"102\""), std::string::npos) << reply.Response;
}

} // namespace
} // namespace eqir
