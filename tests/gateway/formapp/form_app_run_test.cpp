/*
 * Tests how the gateway picks and drives an external form application. It covers the target
 * address and engine derived from the settings, the "||"-joined initialisation string, reading the
 * message item from an answer, and full runs against fake SOAP and CORBA applications. The fixture
 * adds a user, fixes the clock and sender identity, and replaces the validate action with one that
 * calls RunFormApplication on the uploaded package. That action records the result, error, answer
 * file and validated draft. Tests install a form type by writing an ini file and a configuration
 * entry, then post a zip whose header names the form type. The fakes record calls in order, so
 * each test can check the exact sequence.
 */
#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "gateway/formapp/form_app_run.h"
#include "gateway/package/pms_package.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "support/fake_form_app.h"
#include "support/gateway/fake_corba_form_app.h"
#include "support/gateway/fake_form_actor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace eqir {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits text into lines through TStringList::SetText, so event values can be compared with
// EventLines item by item.
std::vector<std::string> LinesOf(const std::string& text) {
    TStringList list;
    list.SetText(text);
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list[i]);
    return lines;
}

// The expected ports fit a base of 100 times Localize plus FormType added to the program's own
// port, for example 11000 + 300 + 1 = 11301 and 21000 + 200 + 4 = 21204. A port set by the
// application replaces the sum, and its IPAddress replaces the local host name. The engine is
// PCTGUIEngine over CORBA and TemplateName over SOAP.
TEST(FormAppTarget, PortsHostsAndEngines) {
    const struct Case {
        const char* What;
        TFormAppSettings App;
        bool Corba;
        int OwnCorba, OwnSoap;
        std::string Engine, Address;
    } cases[] = {
        {"kind 3 on the default ports", {.Localize = 3, .FormType = 1}, true, 11000, 21000, "PCTGUIEngine",
         "inet:this-host:11301"},
        {"SOAP on the default ports", {.TemplateName = "EPForm", .Localize = 2, .FormType = 4}, false, 11000, 21000,
         "EPForm", "inet:this-host:21204"},
        {"the program's own SOAP port moves the sum", {.TemplateName = "EPForm", .Localize = 2, .FormType = 4},
         false, 11000, 22000, "EPForm", "inet:this-host:22204"},
        {"the application's own SOAP port stands",
         {.TemplateName = "EPForm", .Localize = 2, .FormType = 4, .CorbaPort = 5, .SOAPPort = 30001}, false, 11000,
         21000, "EPForm", "inet:this-host:30001"},
        {"the application's own CORBA port stands", {.Localize = 3, .FormType = 1, .CorbaPort = 4711, .SOAPPort = 9},
         true, 11000, 21000, "PCTGUIEngine", "inet:this-host:4711"},
        {"its address stands over this machine's", {.IPAddress = "10.0.0.9", .Localize = 3, .FormType = 2}, true,
         11000, 21000, "PCTGUIEngine", "inet:10.0.0.9:11302"},
    };
    for (const Case& c : cases) {
        // "this-host" is the host name used when the application has no address of its own.
        const TFormAppTarget target = FormAppTarget(c.App, c.Corba, c.OwnCorba, c.OwnSoap, "this-host");
        EXPECT_EQ(target.Corba, c.Corba) << c.What;
        EXPECT_EQ(target.EngineName, c.Engine) << c.What;
        EXPECT_EQ(target.Address(), c.Address) << c.What;
    }
}

// Items are joined by "||", and a value may itself hold '='. A name already present is refused
// whatever its case, and so are an empty name and an empty item. Each refusal throws and leaves
// the text unchanged.
TEST(FormAppInitString, EachNameIsSetOnce) {
    TFormAppInitString init;
    init.Add("mode", "-vd");
    init.Add("outfile", "/w/PMSResponse.xml");
    init.AddItem("x=1");
    init.AddItem("note=a=b");
    EXPECT_EQ(init.Text(), "mode=-vd||outfile=/w/PMSResponse.xml||x=1||note=a=b");
    for (const char* item : {"OUTFILE=/tmp/x", "Mode=-si", "x=2", "=1", ""})
        EXPECT_THROW(init.AddItem(item), Exception) << item;
    EXPECT_EQ(init.Text(), "mode=-vd||outfile=/w/PMSResponse.xml||x=1||note=a=b");
}

// An answer is a block opened by "{" and closed by "}", with items separated by ";" lines. Each
// item is a name line followed by its value. ReadOutput returns the value of PMSClient._Message,
// matched in any case. It gives "" when that item is missing, outside the block, not inside braces
// at all, or cut short, and also for "snil", which the case marks as the empty text.
TEST(TPMSServerSender, ReadOutputFindsTheMessageItem) {
    const struct Case {
        const char* What;
        std::string Answer;
        std::string Message;
    } cases[] = {
        {"first item", "{\r\n;\r\nPMSClient._Message\r\nValidated\r\n;\r\n}\r\n", "Validated"},
        {"after other items", "{\r\n;\r\nA\r\n1\r\n;\r\nB\r\nx\r\ny\r\n;\r\nPMSClient._Message\r\nDone\r\n;\r\n}", "Done"},
        {"any case", "{\n;\npmsclient._message\nok\n;\n}\n", "ok"},
        {"none", "{\r\n;\r\nA\r\n1\r\n;\r\n}\r\n", ""},
        {"after the closing line", "{\r\n;\r\nA\r\n1\r\n;\r\n}\r\nPMSClient._Message\r\nlate\r\n", ""},
        {"no token text", "PMSClient._Message\r\nOK", ""},
        {"empty", "", ""},
        {"cut before its value", "{\r\n;\r\nA\r\n1\r\n;\r\nPMSClient._Message", ""},
        {"cut in an item", "{\r\n;\r\nA\r\n1", ""},
        {"the empty text", "{\r\n;\r\nPMSClient._Message\r\nsnil\r\n;\r\n}", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TPMSServerSender::ReadOutput(c.Answer), c.Message) << c.What;
    // Ten megabytes of items before the message.
    std::string big = "{\r\n;\r\n";
    while (big.size() < 10 * 1024 * 1024)
        big += "Item\r\n" + std::string(1000, 'v') + "\r\n;\r\n";
    EXPECT_EQ(TPMSServerSender::ReadOutput(big + "PMSClient._Message\r\nfound\r\n;\r\n}\r\n"), "found");
}

/// Validate requests reach a test action that runs the form application of the package's
/// form type as the gateway's actions will.
class FormAppRunTest : public test::GatewayFixture {
protected:
    // Turns management off and adds user 70001 with right 20122. The fixed clock lets waits be
    // measured. The fixed identity appears in every posted event.
    FormAppRunTest() {
        test::SetManagement(*db, false);
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = {20122}});
        options.Clock = &clock;
        options.Identity = [] { return TSenderIdentity{"192.0.2.7", "filer", "OFFICE"}; };
        // The validate action records what one run produced, for the test to inspect after the
        // SOAP reply.
        gateway->Actions[patValidate] = [this](TPMSSOAPServerUser& session) {
            work = session.GetWorkDir();
            try {
                // Runs in mode "-vd" with form status "F", on the saved package and for folder
                // 50003.
                result = RunFormApplication(session, GetPackageFormType(session), "-vd", "F", work + "pkg.zip",
                                            "50003", options);
                outfile = test::ReadFileBytes(session.GetResponseFileName());
                // The draft is looked up by the SHA-1 hex of the package file, so only a draft
                // stored for this exact package is found.
                draft = FindValidatedDraft(session.Database, SHA1FileHex(work + "pkg.zip"));
            } catch (const std::exception& e) {
                // The error is kept and then rethrown, so the gateway still answers with its
                // failure document.
                error = e.what();
                throw;
            }
        };
    }

    /// Installs a form type from its ini text, under the entry `entry` of "eQIR Applications".
    std::string SoapIni(int port) {
        // A SOAP form type, EP1001, with Localize 2, FormType 4 and template EPForm, listening on
        // the loopback address at the given port.
        return "FormCode=EP1001\nFormType210=EP1001\nLocalize=2\nFormType=4\nTemplateName=EPForm\n"
               "IPAddress=127.0.0.1\nSOAPPort=" + std::to_string(port) + "\n";
    }

    void Install(const std::string& entry, const std::string& ini, const std::string& pms = {}) {
        // Always rewrites the same ini file with Activated=1, so each call replaces the form type
        // installed before.
        iniFile = root.Write("config/forms/app.ini", "[General]\nActivated=1\n" + ini);
        // Extra program settings come before the applications section, so keys such as
        // MaxPackageEntries stay outside it.
        WriteConfiguration(pms + "[eQIR Applications]\n" + entry + "=" + iniFile + "\n");
    }

    /// A package of that form type and language.
    std::string Package(const std::string& formType, const std::string& lang = "de") {
        const std::string folder = root.File("pkgsrc") + "/";
        // The form type is carried as "formType=…" within the header's software message. An empty
        // formType gives a package without one.
        root.Write("pkgsrc/pkgheader.xml", "<?xml version=\"1.0\"?><pkgheader lang=\"" + lang +
                                               "\"><application-software><software-message>formType=" + formType +
                                               ";x=y</software-message></application-software></pkgheader>");
        root.Write("pkgsrc/package-data.xml", "<package-data/>");
        const std::string zip = root.File("pkg-" + formType + ".zip");
        {
            TMiniZip writer;
            writer.SetZipFileName(zip);
            EXPECT_EQ(writer.AddFile(folder + "pkgheader.xml", "pkgheader.xml"), 0);
            EXPECT_EQ(writer.AddFile(folder + "package-data.xml", "package-data.xml"), 0);
        }
        return test::ReadFileBytes(zip);
    }

    // Resets what the action records, so a run that never reaches RunFormApplication leaves empty
    // texts and draft -1.
    test::TPMSReply Validate(const std::string& package, const std::string& parameters = {}) {
        result.clear();
        error.clear();
        outfile.clear();
        draft = -1;
        return PostSoap("validate", Meta("anna", "secret", "<validate>" + parameters + "</validate>"), &package);
    }

    // The initialisation string is compared exactly, so the order of items matters. The tail adds
    // the items of each test, such as form_status and the office parameters.
    std::string Init(const std::string& mode, const std::string& iff, const std::string& tail) {
        return "mode=" + mode + "||dbalias=" + demoPath + "||ifffile=" + iff + "||inifile=" + iniFile +
               "||localparentid=-1||language=en||proceedingslanguage=de||demo=1||fmiinifile=" + GetConfFileName() +
               "||user=70001||outfile=" + work + "PMSResponse.xml||folderid=50003" + tail;
    }

    // The event values use the same brace-and-semicolon item form that ReadOutput parses: sender,
    // address, user, domain and command line.
    static std::vector<std::string> EventLines(const std::string& commandLine) {
        return {"{",           ";", "Sender",        "Client", ";", "IPAddress",   "192.0.2.7", ";",
                "WinUserName", "filer", ";", "WinDomainName", "OFFICE", ";", "CommandLine", commandLine,
                ";",           "}"};
    }

    TFormAppRunOptions options;
    std::string iniFile, work, result, error, outfile;
    int draft = -1;
};

TEST_F(FormAppRunTest, ASOAPApplicationGetsTheInitialisationStringAndTheCommandLine) {
    test::TFakeFormApp app;
    // One scripted answer per call, in order. The third is the answer whose message becomes the
    // result.
    app.Script({"", "InitDone", "{\r\n;\r\nPMSClient._Message\r\nValidated\r\n;\r\n}\r\n", "Bye"});
    Install("EP1001", "FormCode=EP1001\nFormType210=EP1001\nLocalize=2\nFormType=4\nTemplateName=EPForm\n"
                      "IPAddress=127.0.0.1\nSOAPPort=" + std::to_string(app.Port()) + "\n");
    const auto reply = Validate(Package("EP1001"), "<office_specific_parameters office_code=\"EP\">"
                                                   "<office_specific_parameter name=\"x\" value=\"1\"/>"
                                                   "</office_specific_parameters>");
    EXPECT_EQ(error, "") << reply.Response;
    EXPECT_EQ(result, "Validated");

    // The office parameter x=1 is appended after form_status.
    const std::string init = Init("-vd", work + "pkg.zip", "||form_status=F||x=1");
    // The command line quotes three parts: the program path, the engine and bind address, and the
    // initialisation string.
    const std::string commandLine = "\"" + GetProgramPath() + "\" \"GUIEngine=EPForm||ORBBINDADDR=inet:127.0.0.1:" +
                                    std::to_string(app.Port()) + "\" \"" + init + "\"";
    const auto calls = app.Calls();
    // Exactly four calls: connect, initialise, the PMS command event, and destroy.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].Method, "Connect");
    EXPECT_EQ(calls[1].Method, "CommandGUIEngine");
    EXPECT_EQ(calls[1].Params,
              (Params{{"EngineName", "EPForm"}, {"ParamString", init}, {"IDEngine", ""}, {"Command", "InitStr"}}));
    EXPECT_EQ(calls[2].Method, "ExecuteEvent");
    EXPECT_EQ(calls[2].Param("SenderClass"), "");
    EXPECT_EQ(calls[2].Param("SenderName"), "Client");
    EXPECT_EQ(calls[2].Param("SenderType"), "TClient");
    EXPECT_EQ(calls[2].Param("EventName"), "Client.OnPMSCommand");
    EXPECT_EQ(LinesOf(calls[2].Param("EventValues")), EventLines(commandLine));
    EXPECT_EQ(calls[3].Param("EventName"), "Client.OnDestroy");
    EXPECT_EQ(calls[3].Param("EventValues"), "");
}

TEST_F(FormAppRunTest, AKind3ApplicationIsDrivenOverCorbaOnTheUnpackedPackage) {
    // The fake stands in for a CORBA engine factory of the named interface.
    test::TFakeCorbaFormApp app("FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0");
    app.Script({"InitDone", "{\r\n;\r\nPMSClient._Message\r\nRendered\r\n;\r\n}\r\n", "Bye"});
    std::string unpacked;
    // At the first event, records whether the package has already been unpacked into the work
    // directory.
    app.SetOnCall([&](const test::TFakeCorbaCall& call) {
        if (call.Method == "ExecuteEvent" && unpacked.empty())
            unpacked = FileExists(work + "pkg/package-data.xml") ? "unpacked" : "missing";
    });
    Install("K3", "FormCode=K3\nFormType210=PCTRO101\nLocalize=3\nFormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                      std::to_string(app.Port()) + "\n");
    const auto reply = Validate(Package("PCTRO101"), "<office_specific_parameters office_code=\"RO\">"
                                                     "<office_specific_parameter name=\"x\" value=\"1\"/>"
                                                     "</office_specific_parameters>");
    EXPECT_EQ(error, "") << reply.Response;
    EXPECT_EQ(result, "Rendered");
    EXPECT_EQ(unpacked, "unpacked");

    // "-vd" becomes "-pms" on the unpacked folder; no "form_status" then.
    const std::string init = Init("-pms", work + "pkg", "||x=1");
    const std::string commandLine = "\"" + GetProgramPath() +
                                    "\" \"GUIEngine=PCTGUIEngine||ORBBINDADDR=inet:127.0.0.1:" +
                                    std::to_string(app.Port()) + "\" \"" + init + "\"";
    const auto calls = app.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(app.Created(), std::vector<std::string>{"IDL:GUIEngine:1.0"});
    // Only the string sent with InitStr gains fminifile and zipfilename. The command line in the
    // event does not.
    EXPECT_EQ(calls[0].Params, (Params{{"EngineName", "PCTGUIEngine"},
                                       {"ParamString", init + "||fminifile=" + GetConfFileName() +
                                                           "||zipfilename=" + work + "pkg.zip"},
                                       {"IDEngine", ""},
                                       {"Command", "InitStr"}}));
    // Parameters are checked by position: the fourth holds the event name and the fifth the event
    // values. A kind 3 application gets OnClientInit rather than OnPMSCommand.
    EXPECT_EQ(calls[1].Params[3].second, "Client.OnClientInit");
    EXPECT_EQ(LinesOf(calls[1].Params[4].second), EventLines(commandLine));
    EXPECT_EQ(calls[2].Params[3].second, "Client.OnDestroy");
}

TEST_F(FormAppRunTest, TheApplicationLeavesAValidatedDraftFoundByThePackageDigest) {
    test::TFakeFormApp app;
    test::TFakeFormActor actor;
    // The actor plays the application: it stores a draft with the scripted counts and form data
    // and writes the scripted answer file.
    app.OnCall = [&](const test::TFakeFormCall& call) { actor.OnCall(call.Method, call.Params); };
    Install("EP1001", SoapIni(app.Port()));
    const std::string package = Package("EP1001");
    actor.SetScript({.Red = 1, .Yellow = 2, .Green = 3, .FormData = "<form>data</form>",
                     .Response = "<QIR_2_PMS_response result=\"success\"/>"});
    Validate(package);
    EXPECT_EQ(error, "");
    EXPECT_EQ(actor.Error(), "");
    ASSERT_EQ(actor.Drafts().size(), 1u);
    EXPECT_EQ(draft, actor.Drafts()[0]);
    EXPECT_EQ(outfile, "<QIR_2_PMS_response result=\"success\"/>");
    EXPECT_EQ(actor.Items()["form_status"], "F");
    auto q = db->NewQuery();
    // Reads the stored draft with its patent application row to check what the run left behind.
    q->SetSQL("SELECT P.APPSTATUS, F.FOLDERID, F.FORMTYP, P.FORMAPPL, F.REDVALIDCOUNT, F.YELLOWVALIDCOUNT, "
              "F.CRYPTOHEX FROM FORMS F JOIN PATAPPL P ON P.APPLSEQNO = F.APPLSEQNO WHERE F.FORMID = :F");
    q->ParamByName("F").SetAsInteger(draft);
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldByName("APPSTATUS").AsString(), "V");
    EXPECT_EQ(q->FieldByName("FOLDERID").AsInteger(), 50003);
    // FORMAPPL and FORMTYP carry the installed Localize 2 and FormType 4.
    EXPECT_EQ(q->FieldByName("FORMAPPL").AsInteger(), 2);
    EXPECT_EQ(q->FieldByName("FORMTYP").AsInteger(), 4);
    EXPECT_EQ(q->FieldByName("REDVALIDCOUNT").AsInteger(), 1);
    EXPECT_EQ(q->FieldByName("YELLOWVALIDCOUNT").AsInteger(), 2);
    // Forty characters is the length of a SHA-1 digest in hex.
    EXPECT_EQ(q->FieldByName("CRYPTOHEX").AsString().size(), 40u);
    q->Close();
    // A second run of the same package leaves a second draft; the newer one is found.
    Validate(package);
    ASSERT_EQ(actor.Drafts().size(), 2u);
    EXPECT_EQ(draft, actor.Drafts()[1]);
    // An application that stores nothing and writes no answer file.
    actor.SetScript({.NoDraft = true, .NoOutfile = true});
    // A package in another language, with nothing stored, must give draft -1 and an empty answer
    // file.
    Validate(Package("EP1001", "fr"));
    EXPECT_EQ(actor.Drafts().size(), 2u);
    EXPECT_EQ(draft, -1);
    EXPECT_EQ(outfile, "");
}

// Replaces the information action with a run on a stored package, once in "-pmssign" mode and once
// in "-si". Each run must leave exactly one document of type 1005, the one from that run, plus the
// signed package. Neither run makes a draft.
TEST_F(FormAppRunTest, RenderingStoresTheDocumentsAndRenderingAgainReplacesThem) {
    test::TFakeFormApp app;
    test::TFakeFormActor actor;
    app.OnCall = [&](const test::TFakeFormCall& call) { actor.OnCall(call.Method, call.Params); };
    Install("EP1001", SoapIni(app.Port()));
    test::InsertGatewayPerson(*db, {.Uid = 70002, .Name = "ben", .Password = "pw", .Rights = test::ViewAllRights});
    test::InsertTestForm(*db, {.FormID = 501, .RefNo = "R", .Status = 'F'});
    const std::string package = root.Write("render.zip", Package("EP1001"));
    std::string mode;
    gateway->Actions[patInformation] = [&](TPMSSOAPServerUser& session) {
        CopyFileOver(package, session.GetWorkDir() + "pkg.zip");
        RunFormApplication(session, "EP1001", mode, "", session.GetWorkDir() + "pkg.zip", "", options);
    };
    // Empties the extraction folder first, so files from an earlier extraction cannot be counted
    // again.
    auto stored = [&] {
        const std::string folder = root.File("stored501/");
        std::filesystem::remove_all(folder);
        ForceDirectories(folder);
        TStringList files;
        DBExtractFilesOfType(*db, folder, 501, 1005, &files);
        std::vector<std::string> texts;
        for (int i = 0; i < files.Count(); ++i)
            texts.push_back(test::ReadFileBytes(files[i]));
        return texts;
    };
    for (const char* run : {"-pmssign", "-si"}) {
        mode = run;
        PostSoap("information", Meta("ben", "pw", "<information><application_id>501</application_id></information>"));
        EXPECT_EQ(actor.Error(), "") << run;
        EXPECT_EQ(actor.Items()["formid"], "501") << run;
        EXPECT_EQ(stored(), std::vector<std::string>{"%PDF-1.4\n% " + mode + " run 1\n%%EOF\n"}) << run;
        EXPECT_GE(DBFindFile(*db, 501, "pkg-signed.zip"), 0) << run;
    }
    EXPECT_EQ(actor.Runs("-pmssign"), 1);
    EXPECT_EQ(actor.Runs("-si"), 1);
    EXPECT_TRUE(actor.Drafts().empty());
}

// MaxPackageEntries=1 in the program settings makes the two-entry package fail to unzip, and the
// application is never called.
TEST_F(FormAppRunTest, AKind3PackageOverThePackageLimitsIsNeitherUnpackedNorSent) {
    test::TFakeCorbaFormApp app("FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0");
    Install("K3", "FormCode=K3\nFormType210=PCTRO101\nLocalize=3\nFormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                      std::to_string(app.Port()) + "\n",
            "MaxPackageEntries=1\n");
    Validate(Package("PCTRO101")); // two entries
    EXPECT_EQ(error.rfind("Can't unzip file " + work + "pkg.zip to " + work + "pkg", 0), 0u) << error;
    EXPECT_TRUE(app.Calls().empty());
}

// Two entries that land on one name (folders dropped, any case) would leave the application
// only the last: the package is refused before anything is unpacked.
TEST_F(FormAppRunTest, AKind3PackageWithTwoEntriesOfOneNameIsNeitherUnpackedNorSent) {
    test::TFakeCorbaFormApp app("FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0");
    Install("K3", "FormCode=K3\nFormType210=PCTRO101\nLocalize=3\nFormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                      std::to_string(app.Port()) + "\n");
    // Writes the source files again. The zip it returns is not used.
    Package("PCTRO101");
    root.Write("pkgsrc/other.xml", "<package-data><replaced/></package-data>");
    const std::string zip = root.File("dup.zip");
    {
        TMiniZip writer;
        writer.SetZipFileName(zip);
        EXPECT_EQ(writer.AddFile(root.File("pkgsrc/pkgheader.xml"), "pkgheader.xml"), 0);
        EXPECT_EQ(writer.AddFile(root.File("pkgsrc/package-data.xml"), "package-data.xml"), 0);
        // With folders dropped and case ignored, this entry has the same name as package-data.xml.
        EXPECT_EQ(writer.AddFile(root.File("pkgsrc/other.xml"), "copy/Package-Data.xml"), 0);
    }
    Validate(test::ReadFileBytes(zip));
    EXPECT_EQ(error, "Can't unzip file " + work + "pkg.zip to " + work +
                         "pkg: the entry \"copy/Package-Data.xml\" has the name of an earlier one");
    EXPECT_FALSE(std::filesystem::exists(work + "pkg/package-data.xml"));
    EXPECT_TRUE(app.Calls().empty());
}

// Three ways of finding no application each give error 60, and the error text contains the form
// type asked for. None of them calls the application.
TEST_F(FormAppRunTest, NoApplicationForTheFormTypeIs60AndAnUnreachableOneFails) {
    test::TFakeFormApp app;
    const std::string ini = "FormCode=EP1001\nFormType210=EP1001\nLocalize=2\nFormType=4\nTemplateName=EPForm\n"
                            "IPAddress=127.0.0.1\nSOAPPort=" + std::to_string(app.Port()) + "\n";
    const struct Case {
        const char* What;
        std::string Entry, FormType;
    } cases[] = {
        {"a package without a form type", "EP1001", ""},
        {"a form type nobody installed", "EP1001", "XX9"},
        {"installed under another entry name", "EP", "EP1001"},
    };
    for (const Case& c : cases) {
        Install(c.Entry, ini);
        const auto reply = Validate(Package(c.FormType));
        EXPECT_EQ(ErrorId(reply), "60") << c.What << "\n" << reply.Response;
        EXPECT_NE(error.find(c.FormType), std::string::npos) << c.What << ": " << error;
    }
    EXPECT_TRUE(app.Calls().empty());
    // The application is not listening: every try of the connection, then the Part's text.
    Install("EP1001", ini);
    // With the fake stopped, the run ends with the text "Operation failed!" only after at least
    // four seconds have passed on the test clock.
    app.Stop();
    const auto start = clock.MonotonicNow();
    Validate(Package("EP1001"));
    EXPECT_EQ(error, "Operation failed!");
    EXPECT_GE(clock.MonotonicNow() - start, 4 * std::chrono::seconds(1));
}

TEST_F(FormAppRunTest, AHungApplicationEndsTheRunAtTheTimeOutWithOneEventPosted) {
    // Declared before the fake: its worker may still be leaving the wait when the test ends.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    test::TFakeFormApp app;
    // Blocks the PMS command event for up to 60 seconds, or until the test sets release.
    app.OnCall = [&](const test::TFakeFormCall& call) {
        if (call.Param("EventName") != "Client.OnPMSCommand")
            return;
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    };
    Install("EP1001", "FormCode=EP1001\nFormType210=EP1001\nLocalize=2\nFormType=4\nTemplateName=EPForm\n"
                      "IPAddress=127.0.0.1\nSOAPPort=" + std::to_string(app.Port()) + "\n",
            "FormAppTimeoutSeconds=1\n");
    options.Timeout = ReadFormAppTimeout();
    EXPECT_EQ(options.Timeout, std::chrono::seconds(1));
    const auto reply = Validate(Package("EP1001"));
    EXPECT_NE(error, "");
    EXPECT_NE(reply.Response.find("result=\"failure\""), std::string::npos);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // Counts what arrived: one command event and no destroy call after the time-out.
    int events = 0, destroys = 0;
    for (const auto& call : app.Calls()) {
        events += call.Param("EventName") == "Client.OnPMSCommand";
        destroys += call.Param("EventName") == "Client.OnDestroy";
    }
    EXPECT_EQ(events, 1) << "the event that makes a draft is never posted twice";
    EXPECT_EQ(destroys, 0);
}

} // namespace
} // namespace eqir
