// The real eqir3-server on a Firebird server, its form application the fake (in this process or
// as a process of its own, writing its drafts through its own connection to the same server):
// patent management systems made with zeep and gSOAP validate, preview and import a package
// over both gateway paths.

#include "data/local_query.h"
#include "formobjects/pdf_checks/pdf_builder.h"
#include "foundation/sha1.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "main/server_process.h"
#include "platform/sysutils.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/fake_form_app.h"
#include "support/gateway/fake_form_actor.h"
#include "support/gateway/fake_form_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

struct TClientAnswer {
    std::string Response;
    bool HasZip = false;
    std::string Zip;
};

class IntakeProgramTest : public ::testing::Test {
protected:
    ~IntakeProgramTest() override {
        if (pid_ <= 0)
            return;
        test::SignalChild(pid_, SIGTERM);
        EXPECT_EQ(WaitServer(pid_), 0);
    }

    /// Seeds the database, installs the form type (its application on `soapPort`; with
    /// `corbaPort` also the kind-3 type "PCTRO101") and starts the program.
    void Start(PrivateFirebirdServer& server, int soapPort, int corbaPort = 0) {
        database_ = server.Name(MakeTestDatabase(dir_, "demo.fdb"));
        db_ = std::make_unique<TLocalDataSet>(server.Login());
        db_->DatabasePath = database_;
        ASSERT_TRUE(db_->Connect()) << db_->LastConnectError();
        SetManagement(*db_, false);
        InsertGatewayPerson(*db_, {.Uid = 70001, .Name = "anna", .Password = "secret",
                                   .Rights = {20122, 20314, 20322, 20328, 20331}});
        InsertProcedure(*db_, 1, 1, 1, "EP1001");
        actor_.SetDatabaseLogin(server.Login());
        app_.OnCall = [this](const TFakeFormCall& call) { actor_.OnCall(call.Method, call.Params); };
        const std::string ini = InstallFormApplication(soapPort);
        std::string kind3;
        if (corbaPort != 0)
            kind3 = "K3=" + dir_.Write("root/config/forms/k3.ini",
                                       "[General]\nActivated=1\nFormCode=K3\nFormType210=PCTRO101\nLocalize=3\n"
                                       "FormType=1\nIPAddress=127.0.0.1\nCorbaPort=" + std::to_string(corbaPort) +
                                           "\n") + "\n";
        const std::string exe = InstallServer(
            dir_, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" + PortsFile(dir_) +
                      "\n[Location]\nDataBaseDemo=" + database_ + "\nDataBaseProduction=" +
                      server.Name(dir_.File("production.fdb")) + "\n[Database]\nUserName=" +
                      server.Login().UserName + "\nPassword=" + server.Login().Password +
                      "\n[PMS]\nPmsMode=2\n[eQIR Applications]\nEP1001=" + ini + "\n" + kind3);
        pid_ = StartServer(exe, {"/A", "/Q"});
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir_, KeySOAPPort) != 0; }, 4 * kWaitBound))
            << ServerLogOf(dir_);
        url_ = "http://127.0.0.1:" + std::to_string(BoundPort(dir_, KeySOAPPort));
    }

    /// The form type "EP1001" with its application's SOAP port; written again, it moves the
    /// program's next run to another application.
    std::string InstallFormApplication(int soapPort) {
        return dir_.Write("root/config/forms/app.ini",
                          "[General]\nActivated=1\nFormCode=EP1001\nFormType210=EP1001\n"
                          "Localize=1\nFormType=1\nTemplateName=EPForm\nIPAddress=127.0.0.1\n"
                          "SOAPPort=" + std::to_string(soapPort) + "\n");
    }

    // The WSDL file as the web document server hands it out for this program.
    std::string ServedWsdl(const std::string& name) {
        std::ifstream in(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return dir_.Write("served/" + name, StringReplace(text, "%HREF%", url_, rfReplaceAll));
    }

    /// A package made by the zip program from the files, stored without folders.
    std::string ZipPackage(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& name = "package") {
        std::vector<std::string> args{"zip", "-q", "-j", dir_.File(name + ".zip")};
        for (const auto& [entry, bytes] : entries)
            args.push_back(dir_.Write(name + "/" + entry, bytes));
        EXPECT_EQ(RunProgram(args), 0);
        return dir_.File(name + ".zip");
    }

    /// A package of the form type whose PDF carries `tag` (so the digests differ).
    std::string FormPackage(const std::string& formType, const std::string& tag) {
        return ZipPackage(
            {{"pkgheader.xml", "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software><software-message>"
                               "formType=" + formType + "</software-message></application-software></pkgheader>"},
             {"package-data.xml", "<package-data><document file=\"a.pdf\"/><signatories/></package-data>"},
             {"a.pdf", SimplePdf({"[0 0 595.28 841.89]"}, "", {"<< /Tag (" + tag + ") >>"}).Build()}},
            tag);
    }

    TClientAnswer Run(std::vector<std::string> command, const std::string& out) {
        std::string output;
        EXPECT_EQ(RunProgramOutput(std::move(command), output), 0) << output;
        TClientAnswer answer;
        answer.Response = dir_.Read(out + ".xml");
        answer.HasZip = std::ifstream(dir_.File(out + ".zip")).good();
        answer.Zip = dir_.Read(out + ".zip");
        return answer;
    }

    /// "appstatus formid" of the applications whose form carries the digest.
    std::vector<std::string> ApplicationsOf(const std::string& digest) {
        auto q = db_->NewQuery();
        q->SetSQL("SELECT P.APPSTATUS, F.FORMID FROM FORMS F JOIN PATAPPL P ON P.APPLSEQNO = F.APPLSEQNO "
                  "WHERE F.CRYPTOHEX = :H ORDER BY F.FORMID");
        q->ParamByName("H").SetAsString(digest);
        q->Open();
        std::vector<std::string> rows;
        for (; !q->Eof(); q->Next())
            rows.push_back(Trim(q->Fields(0).AsString()) + " " + q->Fields(1).AsString());
        return rows;
    }

    TempDir dir_;
    std::string database_, url_;
    std::unique_ptr<TLocalDataSet> db_;
    TFakeFormApp app_;
    TFakeFormActor actor_;
    pid_t pid_ = -1;
};

/// The form ids of the drafts a fake run as a process recorded ("DRAFT <id>"), in order; its
/// failures to act ("ERROR ...") make the test fail.
std::vector<std::string> DraftsRecorded(const TFakeFormProcess& app) {
    std::vector<std::string> drafts;
    for (const std::string& line : app.Record()) {
        if (line.rfind("DRAFT ", 0) == 0)
            drafts.push_back(line.substr(6));
        EXPECT_NE(line.rfind("ERROR ", 0), 0u) << line;
    }
    return drafts;
}

/// How many recorded calls carried the initialisation string of a run in `mode`.
int RunsRecorded(const TFakeFormProcess& app, const std::string& mode) {
    int runs = 0;
    for (const std::string& line : app.Record())
        runs += line.find("Command=InitStr") != std::string::npos &&
                line.find("ParamString=mode=" + mode + "||") != std::string::npos;
    return runs;
}

TEST_F(IntakeProgramTest, ZeepAndGsoapValidatePreviewAndImportAPackage) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    Start(*server, app_.Port());
    actor_.SetScript({.Response = "<QIR_2_PMS_response result=\"success\"/>"});
    const std::string pdf = SimplePdf({"[0 0 595.28 841.89]"}).Build();
    const std::string package = ZipPackage(
        {{"pkgheader.xml", "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software>"
                           "<software-message>formType=EP1001</software-message></application-software></pkgheader>"},
         {"package-data.xml", "<package-data><document file=\"a.pdf\"/><signatories/></package-data>"},
         {"a.pdf", pdf}});
    const std::string digest = SHA1FileHex(package);
    const std::string zeep = EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py";
    const std::string soapWsdl = ServedWsdl("IIPMSGateway.xml"), mtomWsdl = ServedWsdl("MTOMPMS.wsdl");
    auto meta = [&](const std::string& name, const std::string& action) {
        return dir_.Write(name + ".meta", GatewayFixture::Meta("anna", "secret", action));
    };

    // Validated over SOAP with attachments: the form application's answer, an emptied draft.
    const auto validated = Run({"/usr/bin/python3", zeep, soapWsdl, "soap", "validate",
                                meta("v", "<validate/>"), package, dir_.File("v")},
                               "v");
    EXPECT_EQ(validated.Response, "<QIR_2_PMS_response result=\"success\"/>") << ServerLogOf(dir_);
    EXPECT_EQ(actor_.Error(), "");
    ASSERT_EQ(ApplicationsOf(digest).size(), 1u);
    EXPECT_EQ(ApplicationsOf(digest)[0].substr(0, 2), "V ");

    // Previewed over MTOM: the package's PDF comes back as the answer's XOP part.
    const auto preview = Run({"/usr/bin/python3", zeep, mtomWsdl, "mtom", "validate",
                              meta("p", "<validate pdf_preview=\"yes\"/>"), package, dir_.File("p")},
                             "p");
    EXPECT_NE(preview.Response.find("result=\"success\""), std::string::npos) << preview.Response;
    ASSERT_TRUE(preview.HasZip);
    const std::string zip = dir_.Write("answer/preview.zip", preview.Zip);
    EXPECT_EQ(ProgramOutput({"unzip", "-Z1", zip}), "a.pdf\n");
    ASSERT_EQ(ApplicationsOf(digest).size(), 1u);

    // Imported as a draft by a gSOAP client over SOAP with attachments.
    const auto imported = Run({EQIR_GSOAP_PMS_CLIENT, url_ + "/soap/IIPMSGateway", "import",
                               meta("i", "<import import_state=\"draft\"/>"), package, dir_.File("i")},
                              "i");
    EXPECT_NE(imported.Response.find("state=\"draft\""), std::string::npos) << imported.Response;
    const auto rows = ApplicationsOf(digest);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 2), "F ");
    EXPECT_NE(imported.Response.find("application_ID=\"" + rows[0].substr(2) + "\""), std::string::npos)
        << imported.Response;
    EXPECT_EQ(actor_.Runs("-vd"), 3);
    EXPECT_EQ(actor_.Error(), "");
}

TEST_F(IntakeProgramTest, TheFormApplicationAsItsOwnProcessWritesItsDraftsThroughItsOwnConnection) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    // The login reaches the fake in a file of its own, never on its command line.
    const std::string login = dir_.Write("fake-login", server->Login().UserName + "\n" + server->Login().Password + "\n");
    TFakeFormProcess app(dir_.File("fake.txt"), {"--act", "--pct", "--login-file", login});
    Start(*server, app.SoapPort(), app.CorbaPort());
    const std::string zeep = EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py";
    const std::string soapWsdl = ServedWsdl("IIPMSGateway.xml"), mtomWsdl = ServedWsdl("MTOMPMS.wsdl");
    auto meta = [&](const std::string& name, const std::string& action) {
        return dir_.Write(name + ".meta", GatewayFixture::Meta("anna", "secret", action));
    };
    const std::string success = "<QIR_2_PMS_response result=\"success\"/>";

    // Over SOAP: the draft the other process committed is the one the program found.
    const std::string soapPackage = FormPackage("EP1001", "soap");
    const auto validated = Run({"/usr/bin/python3", zeep, soapWsdl, "soap", "validate",
                                meta("v", "<validate/>"), soapPackage, dir_.File("v")},
                               "v");
    EXPECT_EQ(validated.Response, success) << ServerLogOf(dir_);
    auto drafts = DraftsRecorded(app);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(ApplicationsOf(SHA1FileHex(soapPackage)), std::vector<std::string>{"V " + drafts[0]});
    EXPECT_EQ(RunsRecorded(app, "-vd"), 1);

    // Kind 3 over CORBA on the unpacked package, asked over MTOM.
    const std::string kind3Package = FormPackage("PCTRO101", "kind3");
    const auto kind3 = Run({"/usr/bin/python3", zeep, mtomWsdl, "mtom", "validate", meta("k", "<validate/>"),
                            kind3Package, dir_.File("k")},
                           "k");
    EXPECT_EQ(kind3.Response, success) << ServerLogOf(dir_);
    drafts = DraftsRecorded(app);
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(ApplicationsOf(SHA1FileHex(kind3Package)), std::vector<std::string>{"V " + drafts[1]});
    EXPECT_EQ(RunsRecorded(app, "-pms"), 1);

    // Imported as a draft: the run's new draft becomes the application.
    const auto imported = Run({EQIR_GSOAP_PMS_CLIENT, url_ + "/soap/IIPMSGateway", "import",
                               meta("i", "<import import_state=\"draft\"/>"), soapPackage, dir_.File("i")},
                              "i");
    EXPECT_NE(imported.Response.find("state=\"draft\""), std::string::npos) << imported.Response;
    drafts = DraftsRecorded(app);
    ASSERT_EQ(drafts.size(), 3u);
    EXPECT_EQ(ApplicationsOf(SHA1FileHex(soapPackage)), std::vector<std::string>{"F " + drafts[2]});
    EXPECT_NE(imported.Response.find("application_ID=\"" + drafts[2] + "\""), std::string::npos)
        << imported.Response;

    // An application that dies right after it committed its draft: the import fails and the
    // rows the other process wrote go with it.
    TFakeFormProcess crashing(dir_.File("crashing.txt"), {"--act", "--crash-after-draft", "--login-file", login});
    InstallFormApplication(crashing.SoapPort());
    const std::string lost = FormPackage("EP1001", "lost");
    const auto failed = Run({EQIR_GSOAP_PMS_CLIENT, url_ + "/soap/IIPMSGateway", "import",
                             meta("c", "<import import_state=\"draft\"/>"), lost, dir_.File("c")},
                            "c");
    EXPECT_NE(failed.Response.find("result=\"failure\""), std::string::npos) << failed.Response;
    const auto crashed = DraftsRecorded(crashing);
    ASSERT_EQ(crashed.size(), 1u) << "the draft was stored before the application died";
    EXPECT_EQ(ApplicationsOf(SHA1FileHex(lost)), std::vector<std::string>{});
    auto q = db_->NewQuery();
    q->SetSQL("SELECT (SELECT COUNT(*) FROM FORMS WHERE FORMID = :F) + (SELECT COUNT(*) FROM DIRECTORY WHERE "
              "FORMID = :F) AS N FROM RDB$DATABASE");
    q->ParamByName("F").SetAsInteger(std::stoi(crashed[0]));
    q->Open();
    EXPECT_EQ(q->FieldByName("N").AsInteger(), 0);
    q->Close();

    // The program goes on with the application that is there.
    InstallFormApplication(app.SoapPort());
    const auto again = Run({"/usr/bin/python3", zeep, soapWsdl, "soap", "validate", meta("a", "<validate/>"), lost,
                            dir_.File("a")},
                           "a");
    EXPECT_EQ(again.Response, success) << ServerLogOf(dir_);
    drafts = DraftsRecorded(app);
    ASSERT_EQ(drafts.size(), 4u);
    EXPECT_EQ(ApplicationsOf(SHA1FileHex(lost)), std::vector<std::string>{"V " + drafts[3]});
}

} // namespace
} // namespace eqir::test
