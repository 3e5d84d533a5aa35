/*
 * Runs the gateway's SOAP HTTP server on the loopback address against a fresh test database, so
 * tests can drive it with raw HTTP. The constructor lays out bin, log and temp folders, points the
 * program path into them, creates the demo database and writes the configuration before
 * connecting. It then builds the gateway, registers its session makers and starts the server, and
 * the destructor tears these down in reverse. Requests go out through PostPMSSoap, PostMtom or
 * PostBody, and ReadAnswer turns each answer into a TPMSReply with method, response, fault and
 * attachment. LeftInTemp, ServerLogText and ZipEntryNames inspect what the server leaves behind.
 */
#include "gateway/support/gateway_fixture.h"

#include "formobjects/object_factory.h"
#include "foundation/base64.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/soap/mtom_parser.h"
#include "server/soap/soap_parser.h"
#include "platform/string_list.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"
#include "support/wait_until.h"

#include <filesystem>
#include <fstream>

namespace eqir::test {

namespace {

// A POST with exactly the given header lines (Content-Type among them).
std::string Post(const std::string& target, const std::string& body, const std::string& headers) {
    // Content-Length is the body's byte count. Each header line given must already end in CRLF,
    // because the blank line that ends the headers follows directly.
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

GatewayFixture::GatewayFixture() {
    // Writing placeholder files creates the bin, log and temp folders. LeftInTemp ignores the
    // placeholder in the temp folder.
    root.Write("bin/.keep", "");
    root.Write("log/.keep", "");
    root.Write("data/temp/.keep", "");
    OverrideProgramPath(root.File("bin/eqir3-server"));
    demoPath = MakeTestDatabase(root, "demo.fdb");
    WriteConfiguration();
    db = ConnectTestDatabase(demoPath);
    serverLog.SetFileName(root.File("log/server.log"));
    gateway = MakeGateway(clock, throttle, &serverLog);
    RegisterGatewayMakers(sessions, gateway);
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    // Accepts every name, so the HTTP layer itself never turns the gateway away.
    options.GatewayEnabled = [](const std::string&) { return true; };
    server = std::make_unique<TSOAPHttpServer>(processor, options, &serverLog);
    server->Start();
}

GatewayFixture::~GatewayFixture() {
    // The server stops before the connection is dropped, so no request can reach the database
    // while it is being released. The program path is reset last.
    server->Stop();
    db.reset();
    OverrideProgramPath({});
}

void GatewayFixture::WriteConfiguration(const std::string& pmsLines, int pmsMode) {
    const TDatabaseLogin login = TestLogin();
    // pmsLines are appended after the PmsMode line. Any section they open, such as the
    // applications section in the signing tests, therefore follows [PMS].
    root.Write("config/eqir3-server.conf", "[Location]\nDataBaseDemo=" + demoPath +
                                               "\nDataBaseProduction=" + root.File("production.fdb") +
                                               "\n[Database]\nUserName=" + login.UserName +
                                               "\nPassword=" + login.Password + "\n[PMS]\nPmsMode=" + std::to_string(pmsMode) + "\n" +
                                               pmsLines);
}

std::string GatewayFixture::Meta(const std::string& user, const std::string& password, const std::string& action,
                                 const std::string& rootAttributes) {
    // The user is XML-escaped and the password is Base64-encoded. `action` and rootAttributes go
    // in raw, so rootAttributes needs its own leading space.
    return "<PMS_2_QIR_input user_name=\"" + XMLEscape(user) + "\" password=\"" + EncodeStringBase64(password) +
           "\" language=\"en\"" + rootAttributes + ">" + action + "</PMS_2_QIR_input>";
}

TPMSReply GatewayFixture::PostSoap(const std::string& operation, const std::string& meta,
                                   const std::string* attachment, const std::string& contentId) {
    return PostPMSSoap(server->Port(), operation, meta, attachment, contentId);
}

TPMSReply PostPMSSoap(int port, const std::string& operation, const std::string& meta,
                      const std::string* attachment, const std::string& contentId) {
    Te3SOAPParser request;
    request.Namespace = GatewayServiceNamespace;
    request.SetMethodName(operation);
    request.SetParam("meta", meta);
    // The SOAPAction header carries the operation name after "#".
    std::string body, headers = "SOAPAction: \"urn:SOAPServer_Intf-IIPMSGateway#" + operation + "\"\r\n";
    if (attachment) {
        // Written by hand: the content id is sent exactly as given, extension and all.
        request.SetParamAttribute("attachment", "href", "cid:" + contentId);
        // The body has two parts: the envelope under id "envelope", then the zip as binary under
        // contentId, both separated by the fixed boundary.
        body = "--PMSboundary\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <envelope>\r\n\r\n" +
               request.BuildEnvelope() +
               "\r\n--PMSboundary\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: binary\r\n"
               "Content-ID: <" + contentId + ">\r\n\r\n" + *attachment + "\r\n--PMSboundary--\r\n";
        headers += "Content-Type: multipart/related; boundary=PMSboundary\r\n";
    } else {
        body = request.BuildEnvelope();
        headers += "Content-Type: text/xml; charset=utf-8\r\n";
    }
    RawHttpClient client(static_cast<std::uint16_t>(port));
    client.Send(Post("/soap/IIPMSGateway", body, headers));
    const RawHttpAnswer answer = client.Read();
    // Headers are looked up by their upper-case name. A missing Content-Type is passed on as "".
    auto type = answer.Headers.find("CONTENT-TYPE");
    return GatewayFixture::ReadAnswer(answer.Status, type == answer.Headers.end() ? "" : type->second, answer.Body);
}

RawHttpAnswer GatewayFixture::PostBody(const std::string& path, const std::string& contentType,
                                      const std::string& body) {
    RawHttpClient client(server->Port());
    // Always sends the "information" SOAPAction with any content type, and returns the raw answer
    // without parsing it.
    client.Send(Post(path, body, "SOAPAction: \"urn:SOAPServer_Intf-IIPMSGateway#information\"\r\nContent-Type: " +
                                     contentType + "\r\n"));
    return client.Read();
}

TPMSReply GatewayFixture::PostMtom(const std::string& operation, const std::string& meta) {
    // The meta text is escaped into a SOAP header, and the body holds only an empty request
    // element. The message is a single XOP part whose Content-ID matches the "start" parameter.
    const std::string envelope =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><meta xmlns=\"http://tempuri.org/\">" +
        XMLEscape(meta) +
        "</meta></s:Header><s:Body><RequestMessageWithAttachment xmlns=\"http://tempuri.org/\"/></s:Body></s:Envelope>";
    const std::string body = "--mtomB\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                              "charset=utf-8;type=\"text/xml\"\r\n\r\n" +
                              envelope + "\r\n--mtomB--\r\n";
    RawHttpClient client(server->Port());
    client.Send(Post("/mtom/IIPMSGateway", body,
                            "SOAPAction: \"http://tempuri.org/IIPMSGateway/" + operation +
                                "\"\r\nContent-Type: multipart/related; type=\"application/xop+xml\";"
                                "start=\"<http://tempuri.org/0>\";boundary=\"mtomB\";start-info=\"text/xml\"\r\n"));
    const RawHttpAnswer answer = client.Read();
    auto type = answer.Headers.find("CONTENT-TYPE");
    return ReadAnswer(answer.Status, type == answer.Headers.end() ? "" : type->second, answer.Body);
}

TPMSReply GatewayFixture::ReadAnswer(int status, const std::string& contentType, const std::string& body) {
    TPMSReply reply;
    reply.Status = status;
    reply.ContentType = contentType;
    // For any status other than 200, only the status and content type are filled in.
    if (status != 200)
        return reply;
    const bool multipart = contentType.find("multipart/related") != std::string::npos;
    const bool mtom = contentType.find("application/xop+xml") != std::string::npos;
    std::unique_ptr<Te3SOAPParser> parser =
        mtom ? std::make_unique<Te3MTOMParser>() : std::make_unique<Te3SOAPParser>();
    if (multipart) {
        const auto at = contentType.find("boundary=");
        // The boundary runs from after "boundary=" up to the next ';', with quotes stripped. For
        // example, boundary="mtomB";start-info gives "mtomB" and then mtomB.
        std::string boundary = contentType.substr(at + 9);
        boundary = boundary.substr(0, boundary.find(';'));
        if (!boundary.empty() && boundary.front() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        parser->SetMultipart(true);
        parser->Boundary = boundary;
        // This parse is run only for its side effect of saving the parts into the parser's work
        // folder, which is read below.
        parser->ParseMessage(body);
    }
    // The envelope is read with the document reader, apart from the server's envelope code.
    std::string envelope = body;
    if (multipart) {
        // The cut runs from the first "<?xml" (or the first '<') through the first "Envelope>"
        // after it, so the closing tag is kept. If that tag is absent, the cut takes the rest of
        // the body.
        const auto start = body.find("<?xml") != std::string::npos ? body.find("<?xml") : body.find('<');
        const auto end = body.find("Envelope>", start);
        envelope = body.substr(start, end == std::string::npos ? std::string::npos : end + 9 - start);
    }
    const std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLText(envelope);
    if (const TXMLTag* header = doc->Root ? doc->Root->FindTag("Header") : nullptr)
        if (const TXMLTag* response = header->FindTag("PMSResponse"))
            reply.Response = response->GetValue();
    if (const TXMLTag* bodyTag = doc->Root ? doc->Root->FindTag("Body") : nullptr) {
        // Only the first element child of Body counts, because kind 4 marks an element. A
        // PMSResponse inside it replaces one found in the Header.
        for (const auto& child : bodyTag->Children)
            if (child->GetKind() == 4) {
                const auto* element = static_cast<const TXMLTag*>(child.get());
                reply.Method = element->LocalName;
                if (element->LocalName == "Fault")
                    reply.Fault = element->GetTagValue("faultstring");
                if (const TXMLTag* response = element->FindTag("PMSResponse"))
                    reply.Response = response->GetValue();
                break;
            }
    }
    // The transport stores each attachment part in the parser's work folder.
    if (!parser->WorkDir.empty())
        for (const auto& entry : std::filesystem::directory_iterator(parser->WorkDir)) {
            // Any file in the work folder counts as an attachment. With several files, Attachment
            // keeps the last one the iterator yields.
            reply.HasAttachment = true;
            std::ifstream in(entry.path(), std::ios::binary);
            reply.Attachment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return reply;
}

std::string GatewayFixture::ErrorId(const TPMSReply& reply) {
    const auto at = reply.Response.find("error_ID=\"");
    if (at == std::string::npos)
        return {};
    // 10 is the length of `error_ID="`. For example, a response with error_ID="34" gives "34", and
    // one without the attribute gives "".
    const auto start = at + 10;
    return reply.Response.substr(start, reply.Response.find('"', start) - start);
}

std::size_t GatewayFixture::LeftInTemp() {
    // A finished session is off the list before its object (and work folder) goes.
    std::size_t count = 0;
    // Polls until no session is listed and the temp tree holds nothing but placeholders, counting
    // folders as well as files. It returns the count from the last poll, which may be nonzero if
    // the wait gives up.
    WaitUntil([&] {
        count = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root.File("data/temp"), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() != ".keep")
                ++count;
        return sessions.Count() == 0 && count == 0 && !ec;
    });
    return count;
}

std::string GatewayFixture::ServerLogText() { return root.Read("log/server.log"); }

std::vector<std::string> GatewayFixture::ZipEntryNames(const std::string& bytes) {
    const std::string zip = root.Write("entries.zip", bytes);
    // `unzip -tq` tests the archive's integrity, and a nonzero exit fails the test. The names then
    // come from ListZip in its listing order.
    EXPECT_EQ(RunProgram({"unzip", "-tq", zip}), 0);
    TStringList names;
    ListZip(zip, names);
    std::vector<std::string> list;
    for (int i = 0; i < names.Count(); ++i)
        list.push_back(names[i]);
    return list;
}

void GatewayFixture::RegisterFormClasses() {
    // A function-local static is initialised once per process, and C++ makes that initialisation
    // thread-safe. Repeated calls therefore register the form object classes only once.
    static const bool registered = [] {
        RegisterFormObjectClasses();
        return true;
    }();
    (void)registered;
}

} // namespace eqir::test
