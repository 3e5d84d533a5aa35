#include "gateway/intake/intake_fixture.h"

#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "foundation/xml_simple.h"
#include "formobjects/pdf_checks/pdf_builder.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"

namespace eqir::test {

namespace {

// Writes the zip with the stored names exactly as given: "../x", "/x" and repeats included.
constexpr const char* ZipScript =
    "import sys, zipfile\n"
    "args = sys.argv[1:]\n"
    "with zipfile.ZipFile(args[0], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for i in range(1, len(args), 2):\n"
    "        info = zipfile.ZipInfo('x')\n"
    "        info.filename = args[i]\n"
    "        info.compress_type = zipfile.ZIP_DEFLATED\n"
    "        with open(args[i + 1], 'rb') as f:\n"
    "            z.writestr(info, f.read())\n";

} // namespace

IntakeFixture::IntakeFixture() {
    RegisterFormClasses();
    app.OnCall = [this](const TFakeFormCall& call) { actor.OnCall(call.Method, call.Params); };
    formIni = root.Write("config/forms/app.ini", "[General]\nActivated=1\nFormCode=EP1001\nFormType210=EP1001\n"
                                                 "Localize=1\nFormType=1\nTemplateName=EPForm\nIPAddress=127.0.0.1\n"
                                                 "SOAPPort=" + std::to_string(app.Port()) + "\n");
    Configure(2);
}

std::string IntakeFixture::Pdf(const std::string& tag) {
    return SimplePdf({"[0 0 595.28 841.89]"}, "", {"<< /Tag (" + tag + ") >>"}).Build();
}

TPackageEntries IntakeFixture::GoodEntries(const std::string& signatories, const std::string& formType) {
    const std::string header = StringReplace(TestPackageHeader, "formType=EP1001", "formType=" + formType);
    return {{"pkgheader.xml", header},
            {"package-data.xml", "<package-data><documents><document file=\"internal.xml\"/>"
                                 "<document file=\"data.xml\"><attachment file=\"a.pdf\"/></document></documents>"
                                 "<signatories>" + signatories + "</signatories></package-data>"},
            {"internal.xml", TestInternalXml},
            {"data.xml", "<request><signatories/></request>"},
            {"a.pdf", Pdf("a")}};
}

std::string IntakeFixture::Package(const TPackageEntries& entries, const std::string& name) {
    // The system's python, as the zeep clients use: a version manager's shim on PATH starts a
    // dozen shell processes before it, more than the zip itself takes.
    std::vector<std::string> args{"/usr/bin/python3", "-c", ZipScript, root.File("packages/" + name + ".zip")};
    int index = 0;
    for (const auto& [entry, bytes] : entries) {
        args.push_back(entry);
        args.push_back(root.Write("packages/" + name + "/" + std::to_string(index++), bytes));
    }
    EXPECT_EQ(RunProgram(args), 0) << name;
    return root.Read("packages/" + name + ".zip");
}

TPMSReply IntakeFixture::Validate(const std::string& package, bool preview, bool mtom, const std::string& user,
                                  const std::string& password) {
    const std::string meta = Meta(user, password, preview ? "<validate pdf_preview=\"yes\"/>" : "<validate/>");
    if (!mtom)
        return PostSoap("validate", meta, &package);
    return PostMtomWith("validate", meta, package);
}

TPMSReply IntakeFixture::PostMtomWith(const std::string& operation, const std::string& meta,
                                      const std::string& attachment) {
    const std::string envelope =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><meta xmlns=\"http://tempuri.org/\">" +
        XMLEscape(meta) +
        "</meta></s:Header><s:Body><RequestMessageWithAttachment xmlns=\"http://tempuri.org/\"><Attachment>"
        "<xop:Include href=\"cid:pkg\" xmlns:xop=\"http://www.w3.org/2004/08/xop/include\"/></Attachment>"
        "</RequestMessageWithAttachment></s:Body></s:Envelope>";
    const std::string body = "--mtomB\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                             "charset=utf-8;type=\"text/xml\"\r\n\r\n" +
                             envelope + "\r\n--mtomB\r\nContent-ID: <pkg>\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n" + attachment + "\r\n--mtomB--\r\n";
    RawHttpClient client(server->Port());
    client.Send("POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: localhost\r\nSOAPAction: \"http://tempuri.org/IIPMSGateway/" +
                operation +
                "\"\r\nContent-Type: multipart/related; type=\"application/xop+xml\";start=\"<http://tempuri.org/0>\";"
                "boundary=\"mtomB\";start-info=\"text/xml\"\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    const RawHttpAnswer answer = client.Read();
    const auto type = answer.Headers.find("CONTENT-TYPE");
    return ReadAnswer(answer.Status, type == answer.Headers.end() ? "" : type->second, answer.Body);
}

TPMSReply IntakeFixture::Import(const std::string& package, const std::string& state, const std::string& folder) {
    const std::string attribute = state.empty() ? std::string() : " import_state=\"" + state + "\"";
    const std::string folderElement = folder.empty() ? std::string() : "<folder>" + XMLEscape(folder) + "</folder>";
    return PostSoap("import", Meta("anna", "secret", "<import" + attribute + ">" + folderElement + "</import>"),
                    &package);
}

std::vector<int> IntakeFixture::RowCounts() {
    std::vector<int> counts;
    for (const char* table : {"PATAPPL", "FORMS", "DIRECTORY", "FAT"}) {
        auto q = db->NewQuery();
        q->SetSQL(std::string("SELECT COUNT(*) FROM ") + table);
        q->Open();
        counts.push_back(q->Fields(0).AsInteger());
    }
    return counts;
}

std::vector<int> IntakeFixture::DraftsOf(const std::string& package) {
    auto q = db->NewQuery();
    q->SetSQL("SELECT F.FORMID FROM FORMS F JOIN PATAPPL P ON P.APPLSEQNO = F.APPLSEQNO "
              "WHERE F.CRYPTOHEX = :H AND P.APPSTATUS = 'V' ORDER BY F.FORMID");
    q->ParamByName("H").SetAsString(SHA1FileHex(root.Write("digest.zip", package)));
    q->Open();
    std::vector<int> ids;
    for (; !q->Eof(); q->Next())
        ids.push_back(q->Fields(0).AsInteger());
    return ids;
}

std::string IntakeFixture::ReturnText(const TPMSReply& reply) {
    const auto start = reply.Response.find("<return_value ");
    if (start == std::string::npos)
        return {};
    const auto open = reply.Response.find('>', start);
    const auto close = reply.Response.find("</return_value>", open);
    return XMLUnescape(reply.Response.substr(open + 1, close - open - 1));
}

} // namespace eqir::test
