// The real eqir3-server on a Firebird server, its form application the fake in this process
// (which writes its drafts through the same server): patent management systems made with zeep
// and gSOAP validate, preview and import a package over both gateway paths.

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
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(WaitServer(pid_), 0);
    }

    /// Seeds the database, installs the form type and starts the program.
    void Start(PrivateFirebirdServer& server) {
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
        const std::string ini = dir_.Write("root/config/forms/app.ini",
                                           "[General]\nActivated=1\nFormCode=EP1001\nFormType210=EP1001\n"
                                           "Localize=1\nFormType=1\nTemplateName=EPForm\nIPAddress=127.0.0.1\n"
                                           "SOAPPort=" + std::to_string(app_.Port()) + "\n");
        const std::string exe = InstallServer(
            dir_, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" + PortsFile(dir_) +
                      "\n[Location]\nDataBaseDemo=" + database_ + "\nDataBaseProduction=" +
                      server.Name(dir_.File("production.fdb")) + "\n[Database]\nUserName=" +
                      server.Login().UserName + "\nPassword=" + server.Login().Password +
                      "\n[PMS]\nPmsMode=2\n[eQIR Applications]\nEP1001=" + ini + "\n");
        pid_ = StartServer(exe, {"/A", "/Q"});
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir_, KeySOAPPort) != 0; }, 4 * kWaitBound))
            << ServerLogOf(dir_);
        url_ = "http://127.0.0.1:" + std::to_string(BoundPort(dir_, KeySOAPPort));
    }

    // The WSDL file as the web document server hands it out for this program.
    std::string ServedWsdl(const std::string& name) {
        std::ifstream in(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return dir_.Write("served/" + name, StringReplace(text, "%HREF%", url_, rfReplaceAll));
    }

    /// A package made by the zip program from the files, stored without folders.
    std::string ZipPackage(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<std::string> args{"zip", "-q", "-j", dir_.File("package.zip")};
        for (const auto& [name, bytes] : entries)
            args.push_back(dir_.Write("package/" + name, bytes));
        EXPECT_EQ(RunProgram(args), 0);
        return dir_.File("package.zip");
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

TEST_F(IntakeProgramTest, ZeepAndGsoapValidatePreviewAndImportAPackage) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    Start(*server);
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

} // namespace
} // namespace eqir::test
