/*
 * Drives the patent management gateway end to end through the fixture's HTTP server. Each test
 * seeds users, folders and forms, then posts SOAP or MTOM calls whose "meta" parameter carries a
 * login and an action element. It checks the answer's error id, fault, HTTP status and method
 * name, plus side effects on the database, the temp folder, the login throttle and the session
 * list. The fixture's clock and throttle let tests step time and failed-login counts directly.
 * Some tests replace entries of gateway->Actions to watch a session's work folder, or to hold it
 * mid-request.
 */
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_simple.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "server/soap/soap_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>

namespace eqir {
namespace {

using test::TGatewayPerson;

class GatewaySessionTest : public test::GatewayFixture {
protected:
    // Every test starts from the same rows: a user with every right in all, one with a single
    // right, a legacy-password user, a disabled one, two enabled users sharing one name, one with
    // no rights and a Type 20 row with an empty password. Folders come as two roots that each have
    // a child named "Sub", so a path must follow its own parent. Forms are spread over several
    // statuses and folders; the refusal cases pick among them.
    GatewaySessionTest() {
        test::SetManagement(*db, false);
        // The right list given to every user meant to pass the rights checks; viewer gets only its
        // first entry.
        const std::vector<int> all{20314, 20322, 20328, 20331, 20121, 20122, 20324, 20330};
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = all});
        test::InsertGatewayPerson(*db, {.Uid = 70002, .Name = "viewer", .Password = "pw", .Rights = {20314}});
        test::InsertGatewayPerson(*db, {.Uid = 70003, .Name = "legacy", .Password = "old", .Legacy = true, .Rights = all});
        test::InsertGatewayPerson(*db, {.Uid = 70004, .Name = "gone", .Password = "pw", .Disabled = true, .Rights = all});
        test::InsertGatewayPerson(*db, {.Uid = 70005, .Name = "twin", .Password = "pw", .Rights = all});
        test::InsertGatewayPerson(*db, {.Uid = 70006, .Name = "twin", .Password = "pw", .Rights = all});
        test::InsertGatewayPerson(*db, {.Uid = 70007, .Name = "noright", .Password = "pw", .Rights = {}});
        test::InsertGatewayPerson(*db, {.Uid = 70010, .Name = "team", .Password = "", .Type = 20, .Rights = {}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        test::InsertTestFolder(*db, 60001, 0, "Client A");
        test::InsertTestFolder(*db, 60002, 60001, "Sub");
        test::InsertTestFolder(*db, 60003, 0, "Other");
        test::InsertTestFolder(*db, 60004, 60003, "Sub");
        test::InsertTestFolder(*db, 60005, 0, "forms");
        test::InsertTestForm(*db, {.FormID = 101, .RefNo = "D1", .Status = 'F', .Folder = 60001});
        test::InsertTestForm(*db, {.FormID = 102, .RefNo = "C1", .Status = 'C', .Folder = 60002});
        test::InsertTestForm(*db, {.FormID = 103, .RefNo = "R1", .Status = 'R', .Folder = 60003});
        test::InsertTestForm(*db, {.FormID = 104, .RefNo = "V1", .Status = 'V', .Folder = 60001});
        test::InsertTestForm(*db, {.FormID = 105, .RefNo = "T1", .Status = 'F', .Folder = 50001});
        test::InsertTestForm(*db, {.FormID = 106, .RefNo = "S1", .Status = 'S', .Folder = 60004});
        test::InsertTestForm(*db, {.FormID = 107, .RefNo = "F5", .Status = 'F', .Folder = 60005});
    }

    // The table name is pasted into the SQL text, so it takes only the fixed names the tests pass.
    int CountRows(const std::string& table) {
        auto q = db->NewQuery();
        q->SetSQL("SELECT COUNT(*) AS N FROM " + table);
        q->Open();
        return q->FieldByName("N").AsInteger();
    }

    /// The head and body of a call with an attachment part on a gateway path
    /// ('s' SOAP, 'm' MTOM, 'c' chunked MTOM: the body still to be chunked), with `before`
    /// written just before the "meta" element.
    static std::pair<std::string, std::string> UploadRequest(char path, const std::string& meta,
                                                             const std::string& before,
                                                             const std::string& attachment,
                                                             const std::string& operation) {
        std::string envelope, body;
        // The SOAP path builds the envelope with the parser, with the attachment referenced by
        // href. The MTOM paths write by hand the envelope their clients send: meta in the header
        // and the package as an xop:Include.
        if (path == 's') {
            Te3SOAPParser request;
            request.Namespace = GatewayServiceNamespace;
            request.SetMethodName(operation);
            request.SetParam("meta", meta);
            request.SetParamAttribute("attachment", "href", "cid:pkg");
            envelope = request.BuildEnvelope();
            body = "--B\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <e>\r\n\r\n";
        } else {
            envelope =
                "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>"
                "<meta xmlns=\"http://tempuri.org/\">" +
                XMLEscape(meta) +
                "</meta></s:Header><s:Body><RequestMessageWithAttachment "
                "xmlns=\"http://tempuri.org/\"><Attachment><xop:Include "
                "xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:pkg\"/>"
                "</Attachment></RequestMessageWithAttachment></s:Body></s:Envelope>";
            body = "--B\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                   "charset=utf-8;type=\"text/xml\"\r\n\r\n";
        }
        // Inserts `before` at the last '<' ahead of the first "meta", the start of the tag that
        // holds it: in "<s:Header><meta xmlns=...", find lands inside "<meta" and rfind backs up
        // to its '<'.
        envelope.insert(envelope.rfind('<', envelope.find("meta")), before);
        body += envelope +
                "\r\n--B\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: binary\r\n"
                "Content-ID: <pkg>\r\n\r\n" +
                attachment + "\r\n--B--\r\n";
        const std::string type =
            path == 's' ? "multipart/related; boundary=B"
                        : "multipart/related; type=\"application/xop+xml\";start=\"<http://"
                          "tempuri.org/0>\";boundary=\"B\";start-info=\"text/xml\"";
        // A chunked request carries no length; the caller cuts the body into chunks as it sends
        // them.
        const std::string length = path == 'c'
                                       ? "Transfer-Encoding: chunked\r\n"
                                       : "Content-Length: " + std::to_string(body.size()) + "\r\n";
        // The request line and SOAPAction differ per path: the SOAP service takes the
        // interface-style action, the MTOM one the tempuri action, both ending in the operation's
        // name.
        const std::string head =
            std::string("POST ") + (path == 's' ? "/soap/IIPMSGateway" : "/mtom/IIPMSGateway") +
            " HTTP/1.1\r\nHost: localhost\r\nSOAPAction: \"" +
            (path == 's' ? "urn:SOAPServer_Intf-IIPMSGateway#"
                         : "http://tempuri.org/IIPMSGateway/") +
            operation + "\"\r\nContent-Type: " + type + "\r\n" + length + "\r\n";
        return {head, body};
    }

    static std::string Info(const std::string& inner) { return "<information>" + inner + "</information>"; }
    // An information action that asks for one application by its id, the condition most cases use.
    static std::string ById(int id) { return Info("<application_id>" + std::to_string(id) + "</application_id>"); }

    /// A call on `path` as its clients write it (an information call in the gateway's dialect,
    /// Connect in the GUI engine's), naming session `id` when it is not empty.
    test::TPMSReply PostNaming(const std::string& path, const std::string& id) {
        Te3SOAPParser request;
        // The gateway dialect has no session header, so the id goes in as the ServerUserID
        // parameter; the GUI engine's Connect sets it with SetServerUserID.
        if (path == "/soap/IIPMSGateway") {
            request.Namespace = GatewayServiceNamespace;
            request.SetMethodName("information");
            if (!id.empty())
                request.SetParam("ServerUserID", id); // read back as the session id
            request.SetParam("meta", Meta("anna", "secret", ById(101)));
        } else {
            request.Namespace = GUIEngineServiceNamespace;
            request.SetMethodName("Connect");
            request.SetServerUserID(id);
        }
        const test::RawHttpAnswer raw = PostBody(path, "text/xml; charset=utf-8", request.BuildEnvelope());
        const auto type = raw.Headers.find("CONTENT-TYPE");
        // The reply is decoded by the same reader whether it came back as plain SOAP or as MTOM,
        // using the answer's Content-Type.
        test::TPMSReply reply = ReadAnswer(raw.Status, type == raw.Headers.end() ? "" : type->second, raw.Body);
        // The answer's attachment is named by its content id, the session's id.
        const auto cid = raw.Body.find("cid:");
        if (cid != std::string::npos)
            reply.Method += " " + raw.Body.substr(cid + 4, raw.Body.find('"', cid) - cid - 4);
        return reply;
    }
};

// Every case is refused with a SOAP answer, not a fault. A case with an empty Message skips the
// text check, because an earlier case of the same code already checked that code's text. After all
// cases, the test checks that no form or user row was added, the temp folder is empty and no
// password reached the server log.
TEST_F(GatewaySessionTest, RefusalsAnswerTheirCodeAndLeaveNothingBehind) {
    struct Case {
        const char* Name;
        std::string Operation;
        std::string Meta;
        std::string Code;
        std::string Message;
        /// The answer is named after the request's action, not after the call.
        std::string Answer = {};
    };
    auto meta = [](const std::string& user, const std::string& pw, const std::string& action) {
        return Meta(user, pw, action);
    };
    // Login refusals (bad password, unknown, disabled, group, duplicate name) all answer 12 with
    // one text, so the answer does not tell which check failed. Rights answer 9, missing
    // applications 17, bad input 13, bad folders 11, and ids and folder names holding quotes or
    // SQL text are refused like any other unmatched value.
    const Case cases[] = {
        {"wrong password", "information", meta("anna", "wrong", ById(101)), "12", "Username or password is incorrect"},
        {"unknown user", "information", meta("nobody", "", ById(101)), "12", ""},
        {"disabled person", "information", meta("gone", "pw", ById(101)), "12", ""},
        {"group with an empty password", "information", meta("team", "", ById(101)), "12", ""},
        {"two enabled namesakes", "information", meta("twin", "pw", ById(101)), "12", ""},
        {"no view privilege", "information", meta("noright", "pw", ById(101)), "9",
         "You do not have permissions to execute this action"},
        {"viewer of drafts asks for a sent one", "information", meta("viewer", "pw", ById(102)), "9", ""},
        {"unknown id", "information", meta("anna", "secret", ById(999)), "17", "The specified application was not found"},
        {"a validated draft", "information", meta("anna", "secret", ById(104)), "17", ""},
        {"deleted application", "information", meta("anna", "secret", ById(105)), "17", ""},
        {"no condition", "information", meta("anna", "secret", Info("")), "13", "At least one input parameter is missing"},
        {"id that is no number", "information", meta("anna", "secret", Info("<application_id>1 OR 1=1</application_id>")),
         "13", ""},
        {"unknown procedure", "information", meta("anna", "secret", Info("<procedure>NOPE</procedure>")), "60",
         "Invalid procedure code: NOPE"},
        {"unknown folder", "information", meta("anna", "secret", Info("<folder>Client A\\Nope</folder>")), "11",
         "Folder Client A\\Nope does not exist"},
        {"folder not under its parent", "information", meta("anna", "secret", Info("<folder>Sub\\Client A</folder>")),
         "11", "Folder Sub\\Client A does not exist"},
        {"folder with a quote", "information", meta("anna", "secret", Info("<folder>Client' OR '1'='1</folder>")), "11", ""},
        {"folder with a percent", "information", meta("anna", "secret", Info("<folder>Client%</folder>")), "11", ""},
        {"folder going up", "information", meta("anna", "secret", Info("<folder>..\\Client A</folder>")), "11", ""},
        {"the Forms folder", "information", meta("anna", "secret", Info("<folder>Forms</folder>")), "53",
         "Forms - not a user defined folder"},
        {"the trash", "information", meta("anna", "secret", Info("<folder>Trash</folder>")), "53",
         "Trash - not a user defined folder"},
        {"the templates", "information", meta("anna", "secret", Info("<folder>Templates</folder>")), "52",
         "information command is only available for applications"},
        {"meta for another operation", "remove", meta("anna", "secret", ById(101)), "42",
         "The value of parameter &quot;meta&quot; doesn&apos;t match command remove", "informationResponse"},
        {"production not allowed", "information", Meta("anna", "secret", ById(101), " mode=\"production\""), "64",
         "Production mode is NOT enabled, please check Filemanager settings."},
        {"no action element", "information", meta("anna", "secret", ""), "0", "Operation aborted"},
        {"unknown action", "frobnicate", meta("anna", "secret", "<frobnicate/>"), "41", "Command frobnicate is not supported"},
        {"a send of a draft", "send", meta("anna", "secret", "<send><application_id>101</application_id></send>"),
         "22", "The application is not in &quot;Ready to send&quot; status"},
        {"malformed meta", "information", "<PMS_2_QIR_input user_name=\"anna\"><information>", "63",
         "Request is not valid against PMS_2_QIR_input_2.dtd"},
        {"empty meta", "information", "", "63", ""},
    };
    // Counted before the requests and compared after, so any refusal that wrote a row shows.
    const int forms = CountRows("FORMS"), users = CountRows("EUSERS");
    for (const Case& c : cases) {
        const test::TPMSReply reply = PostSoap(c.Operation, c.Meta);
        ASSERT_EQ(reply.Status, 200) << c.Name;
        EXPECT_EQ(reply.Fault, "") << c.Name;
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        EXPECT_NE(reply.Response.find("result=\"failure\""), std::string::npos) << c.Name;
        if (!c.Message.empty()) {
            EXPECT_NE(reply.Response.find(">" + c.Message + "</return_value>"), std::string::npos)
                << c.Name << "\n" << reply.Response;
        }
        EXPECT_FALSE(reply.HasAttachment) << c.Name;
        // The answer's name follows the call unless the case names another, as for meta that holds
        // an information action sent on the remove call.
        EXPECT_EQ(reply.Method, c.Answer.empty() ? c.Operation + "Response" : c.Answer) << c.Name;
    }
    EXPECT_EQ(CountRows("FORMS"), forms);
    EXPECT_EQ(CountRows("EUSERS"), users);
    EXPECT_EQ(LeftInTemp(), 0u);
    const std::string log = ServerLogText();
    // The log must hold neither password in plain text nor the right one in base64.
    for (const std::string& secret : std::vector<std::string>{"secret", EncodeStringBase64("secret"), "wrong"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Production mode is only tried once PMSAllowProd is set. The mode attribute is matched whatever
// its case: "Production" goes in and the answer names it "production". The separate production
// database does not exist here, so the request fails with 23 at the connection.
TEST_F(GatewaySessionTest, ProductionRequestsNeedTheSettingAndTheirOwnDatabase) {
    WriteConfiguration("PMSAllowProd=1\n");
    // The production database does not exist: the request gets as far as connecting.
    const auto reply = PostSoap("information", Meta("anna", "secret", ById(101), " mode=\"Production\""));
    EXPECT_EQ(ErrorId(reply), "23") << reply.Response;
    EXPECT_NE(reply.Response.find("mode=\"production\""), std::string::npos);
    // User management off in the demo database: 43 naming the mode.
    ASSERT_TRUE(db->ExecSQL("UPDATE EUSERS SET UDISABLED = '1' WHERE UID = 0"));
    const auto off = PostSoap("information", Meta("anna", "secret", ById(101)));
    EXPECT_EQ(ErrorId(off), "43");
    EXPECT_NE(off.Response.find("User Management is not switched on the server side in demo mode"), std::string::npos);
}

// Three failures pause only that name: "legacy" still logs in. The pause lasts 60 s: after 59 s
// the right password is still refused, after 61 s it passes. Pausing never disables the row, and a
// success clears the count, so two failures on each side of one leave the name open.
TEST_F(GatewaySessionTest, ThreeWrongPasswordsPauseTheNameWithoutDisablingIt) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "bad" + std::to_string(i), ById(101)))), "12");
    // Paused: even the right password is refused, another name is not.
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "12");
    EXPECT_NE(ErrorId(PostSoap("information", Meta("legacy", "old", ById(101)))), "12");
    clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "12");
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "");
    auto q = db->NewQuery();
    q->SetSQL("SELECT UDISABLED FROM EUSERS WHERE UID = 70001");
    q->Open();
    EXPECT_EQ(q->FieldByName("UDISABLED").AsString(), "0");
    // Two wrong ones and a right one start the count again.
    for (int i = 0; i < 2; ++i)
        PostSoap("information", Meta("anna", "bad", ById(101)));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "");
    for (int i = 0; i < 2; ++i)
        PostSoap("information", Meta("anna", "bad", ById(101)));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "");
}

// The gateway's pause length and the screen's differ, but the failures go into one count per name.
// Steps advance the simulated clock by Before and then check the screen's own verdict where
// ScreenPaused is set.
TEST_F(GatewaySessionTest, TheGatewayAndTheLoginScreenShareOneCountEachWithItsOwnPause) {
    // The login screen records its failures in the same throttle (as TUser::CheckLogin does)
    // and pauses for "[General] LoginPauseSeconds", here 60 s; the gateway for "[PMS] ...".
    throttle.SetPause(std::chrono::seconds(60));
    struct Step {
        char Via;                        // 'g' the gateway, 's' a failure of the login screen
        const char* Password;            // through the gateway
        const char* Code;                // the gateway's error id ("" = logged in)
        std::chrono::seconds Before{0};  // simulated time passing before the step
        int ScreenPaused = -1;           // after the step: the login screen refuses (1) or not (0)
    };
    const struct Case {
        const char* What;
        int PmsPause;
        std::vector<Step> Steps;
    } cases[] = {
        {"two failures at the screen, the third at the gateway pause both", 60,
         {{'s', "", ""}, {'s', "", "", {}, 0}, {'g', "bad", "12", {}, 1}, {'g', "secret", "12", {}, 1}}},
        {"three at the gateway pause the screen", 60,
         {{'g', "bad", "12"}, {'g', "bad", "12"}, {'g', "bad", "12", {}, 1}, {'s', "", "", {}, 1}}},
        {"a failure at the screen after two at the gateway pauses the gateway", 60,
         {{'g', "bad", "12"}, {'g', "bad", "12", {}, 0}, {'s', "", "", {}, 1}, {'g', "secret", "12"}}},
        {"a success at the gateway resets the screen's count", 60,
         {{'s', "", ""}, {'s', "", ""}, {'g', "secret", "", {}, 0}, {'s', "", "", {}, 0}, {'g', "secret", ""}}},
        {"a shorter gateway pause lets the right password in while the screen still waits", 10,
         {{'s', "", ""}, {'s', "", ""}, {'s', "", "", {}, 1}, {'g', "secret", "12", std::chrono::seconds(9)},
          {'g', "secret", "", std::chrono::seconds(2), 0}}},
        {"a longer gateway pause outlasts the screen's", 120,
         {{'g', "bad", "12"}, {'g', "bad", "12"}, {'g', "bad", "12", {}, 1},
          {'g', "secret", "12", std::chrono::seconds(61), 0}, {'g', "secret", "12", std::chrono::seconds(58)},
          {'g', "secret", "", std::chrono::seconds(1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Clears the name's count so no case starts with failures left over from the one before.
        throttle.Succeeded("anna");
        gateway->Logins.PauseSeconds = c.PmsPause;
        int n = 0;
        for (const Step& step : c.Steps) {
            ++n;
            clock.Advance(step.Before);
            if (step.Via == 's') {
                throttle.Failed("ANNA", clock.MonotonicNow()); // any case: one name
            } else {
                EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", step.Password, ById(101)))), step.Code)
                    << "step " << n;
            }
            if (step.ScreenPaused >= 0) {
                EXPECT_EQ(throttle.Paused("anna", clock.MonotonicNow()), step.ScreenPaused == 1) << "step " << n;
            }
        }
    }
    auto q = db->NewQuery();
    q->SetSQL("SELECT UDISABLED FROM EUSERS WHERE UID = 70001");
    q->Open();
    EXPECT_EQ(q->FieldByName("UDISABLED").AsString(), "0");
    // The gateway's pause is read from "[PMS] LoginPauseSeconds".
    WriteConfiguration("LoginPauseSeconds=10\n");
    // The pause is read when a gateway is made, so a new one is built to see the written value.
    EXPECT_EQ(MakeGateway(clock, throttle, &serverLog)->Logins.PauseSeconds, 10);
}

// MaxEnvelopeKB is read when the gateway is made, so the test builds a new one and registers it
// with the session list before posting.
TEST_F(GatewaySessionTest, AnEnvelopeOverItsLimitIsRefusedBeforeItIsRead) {
    WriteConfiguration("MaxEnvelopeKB=1\n");
    gateway = MakeGateway(clock, throttle, &serverLog);
    RegisterGatewayMakers(sessions, gateway);
    ASSERT_EQ(gateway->MaxEnvelopeBytes, 1024u);
    Te3SOAPParser request;
    request.Namespace = GatewayServiceNamespace;
    request.SetMethodName("information");
    request.SetParam("meta", Meta("anna", "secret", ById(101)));
    const std::string envelope = request.BuildEnvelope();
    ASSERT_LT(envelope.size(), 1024u);
    const std::string refused = "The envelope is larger than 1 KB";
    // Plain envelopes: exactly the limit is read, one byte more is not (blanks after the root).
    const auto exact = PostBody("/soap/IIPMSGateway", "text/xml", envelope + std::string(1024 - envelope.size(), ' '));
    EXPECT_EQ(exact.Status, 200);
    EXPECT_EQ(exact.Body.find(refused), std::string::npos);
    EXPECT_NE(exact.Body.find("application_ID=&quot;101&quot;"), std::string::npos) << exact.Body;
    const auto over = PostBody("/soap/IIPMSGateway", "text/xml", envelope + std::string(1025 - envelope.size(), ' '));
    EXPECT_NE(over.Body.find(refused), std::string::npos) << over.Body;
    EXPECT_EQ(over.Status, 200);
    // The attachment belongs in its own part: a large one passes, an envelope carrying it inline does not.
    const std::string zip(200 * 1024, 'z');
    const auto attached = PostSoap("information", Meta("anna", "secret", ById(101)), &zip);
    EXPECT_EQ(attached.Status, 200);
    EXPECT_EQ(attached.Fault, "");
    request.SetParam("attachment", EncodeStringBase64(zip));
    const std::string inlined = "--B\r\nContent-Type: text/xml\r\nContent-ID: <e>\r\n\r\n" + request.BuildEnvelope() +
                                "\r\n--B\r\nContent-Type: application/zip\r\nContent-ID: <pkg>\r\n\r\nzip\r\n--B--\r\n";
    const auto multipart = PostBody("/soap/IIPMSGateway", "multipart/related; boundary=B", inlined);
    EXPECT_NE(multipart.Body.find(refused), std::string::npos) << multipart.Body.substr(0, 500);
    // 2000 blanks inside the MTOM root's meta push the envelope past 1 KB on the MTOM path as
    // well.
    const std::string mtom = "--M\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                             "charset=utf-8;type=\"text/xml\"\r\n\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                             "soap/envelope/\"><s:Header><meta xmlns=\"http://tempuri.org/\">" +
                             std::string(2000, ' ') + "</meta></s:Header><s:Body/></s:Envelope>\r\n--M--\r\n";
    const auto mtomOver = PostBody("/mtom/IIPMSGateway", "multipart/related; type=\"application/xop+xml\";"
                                   "start=\"<http://tempuri.org/0>\";boundary=\"M\";start-info=\"text/xml\"", mtom);
    EXPECT_NE(mtomOver.Body.find(refused), std::string::npos) << mtomOver.Body.substr(0, 500);
    EXPECT_EQ(mtomOver.Status, 200);
    EXPECT_EQ(LeftInTemp(), 0u);
}

// While "[PMS] PmsMode" is 0 the SOAP path answers a fault that names the key, read per
// request: switched on, the next request is served.
TEST_F(GatewaySessionTest, WhileTheGatewayIsOffItsSoapPathAnswersAFaultNamingPmsMode) {
    // WriteConfiguration's second argument sets PmsMode. Switching it back to 1 without remaking
    // the gateway is enough for the next request to be served, which shows the key is read per
    // request.
    const std::string off = "The patent management system gateway is off on this server: its administrator "
                            "switches it on with \"[PMS] PmsMode\" (1: smart card, 2: software key) and user "
                            "management on, in the server options";
    const std::string meta = Meta("anna", "secret", ById(101));
    WriteConfiguration({}, 0);
    const auto soap = PostSoap("information", meta);
    EXPECT_EQ(soap.Fault, off);
    EXPECT_EQ(soap.Response, "");
    WriteConfiguration({}, 1);
    const auto served = PostSoap("information", meta);
    EXPECT_EQ(served.Fault, "");
    EXPECT_NE(served.Response.find("application_ID=\"101\""), std::string::npos) << served.Response;
    EXPECT_EQ(LeftInTemp(), 0u);
}

// While the gateway is off both paths answer that fault at a request's head, as each path
// answers: a body announced as 200 MB, or chunked, is never read (nor sent here), and the
// connection is closed.
TEST_F(GatewaySessionTest, WhileTheGatewayIsOffABodyIsAnsweredAtItsHeadUnread) {
    // Only the head is sent. The server answers the fault without waiting for the announced 200 MB
    // or a first chunk, and closes the connection. On the MTOM path the fault comes as xop+xml, as
    // that path's clients expect.
    const std::string off =
        "The patent management system gateway is off on this server: its administrator "
        "switches it on with \"[PMS] PmsMode\" (1: smart card, 2: software key) and user "
        "management on, in the server options";
    WriteConfiguration({}, 0);
    struct Case {
        const char* Path;
        const char* Length;
    };
    for (const Case& c : {Case{"/soap/IIPMSGateway", "Content-Length: 200000000"},
                          Case{"/mtom/IIPMSGateway", "Content-Length: 200000000"},
                          Case{"/mtom/IIPMSGateway", "Transfer-Encoding: chunked"}}) {
        SCOPED_TRACE(std::string(c.Path) + " " + c.Length);
        test::RawHttpClient client(server->Port());
        client.Send(
            std::string("POST ") + c.Path +
            " HTTP/1.1\r\nHost: x\r\nSOAPAction: "
            "\"urn:SOAPServer_Intf-IIPMSGateway#information\"\r\nContent-Type: text/xml\r\n" +
            c.Length + "\r\n\r\n");
        const test::RawHttpAnswer raw = client.Read();
        const auto type = raw.Headers.find("CONTENT-TYPE");
        EXPECT_EQ(
            ReadAnswer(raw.Status, type == raw.Headers.end() ? "" : type->second, raw.Body).Fault,
            off);
        EXPECT_EQ(type != raw.Headers.end() &&
                      type->second.find("application/xop+xml") != std::string::npos,
                  std::string(c.Path).starts_with("/mtom"))
            << (type == raw.Headers.end() ? "" : type->second);
        EXPECT_TRUE(client.ClosedByServer());
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

// A body of many tiny parts sharing one Content-ID is refused as it is read, before any
// session runs or a login is checked, on both gateway paths; a body within the bound is served.
TEST_F(GatewaySessionTest, ABodyOfTooManyPartsIsRefusedBeforeTheLogin) {
    // The parts after the root all share the Content-ID <same>.
    const std::string meta = Meta("anna", "secret", ById(101));
    Te3SOAPParser request;
    request.Namespace = GatewayServiceNamespace;
    request.SetMethodName("information");
    request.SetParam("meta", meta);
    const std::string soapRoot = "--B\r\nContent-Type: text/xml\r\nContent-ID: <e>\r\n\r\n" + request.BuildEnvelope() + "\r\n";
    const std::string mtomRoot = "--B\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                                 "charset=utf-8;type=\"text/xml\"\r\n\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                                 "soap/envelope/\"><s:Header><meta xmlns=\"http://tempuri.org/\">" +
                                 XMLEscape(meta) + "</meta></s:Header><s:Body/></s:Envelope>\r\n";
    // The loop starts at 1 because the root is the first part: body(root, 32) makes the root plus
    // 31 tiny parts, 32 in all, the most that is still served.
    const auto body = [](const std::string& rootPart, int parts) {
        std::string text = rootPart;
        for (int i = 1; i < parts; ++i)
            text += "--B\r\nContent-Type: application/octet-stream\r\nContent-ID: <same>\r\n\r\nx\r\n";
        return text + "--B--\r\n";
    };
    struct Case {
        const char* Name;
        std::string Path, ContentType, Root;
    };
    const Case cases[] = {
        {"SOAP", "/soap/IIPMSGateway", "multipart/related; boundary=B", soapRoot},
        {"MTOM", "/mtom/IIPMSGateway",
         "multipart/related; type=\"application/xop+xml\";start=\"<http://tempuri.org/0>\";boundary=\"B\"", mtomRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // 100000 parts are refused with the 32-part text, and no PMSResponse shows that no session
        // answered.
        const auto many = PostBody(c.Path, c.ContentType, body(c.Root, 100000));
        EXPECT_EQ(many.Status, 200);
        EXPECT_NE(many.Body.find("The multipart body has more than 32 parts"), std::string::npos)
            << many.Body.substr(0, 500);
        EXPECT_EQ(many.Body.find("PMSResponse"), std::string::npos);
        const auto within = PostBody(c.Path, c.ContentType, body(c.Root, 32));
        EXPECT_EQ(within.Status, 200) << within.Body.substr(0, 500);
        EXPECT_NE(within.Body.find("PMSResponse"), std::string::npos) << within.Body.substr(0, 800);
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

// With the gateway on, a body past the listener's bound (64 KiB) is read on only when the login
// that the request document at its start names would log in with the action's rights: that is
// decided with the start alone in hand (the rest of a refused body is never sent here), a
// refused one is answered 413 and closed, and a wrong password counts as the whole request's
// would. A login anywhere but in "meta" where the path reads it names nobody.
TEST_F(GatewaySessionTest, ABodyPastTheBoundIsReadOnlyForTheLoginAtItsStart) {
    // Each case posts a 1 MiB attachment, so every body goes past the 64 KiB bound. Failures is
    // how many failed logins the request itself must add to the name's count; FailedBefore is how
    // many the test records before sending. Logins hidden in a comment, another element or CDATA
    // name nobody and are refused like a request with no login.
    const std::string valid = Meta("anna", "secret", ById(101));
    const std::string anonymous =
        "<PMS_2_QIR_input language=\"en\">" + ById(101) + "</PMS_2_QIR_input>";
    const std::string noRight = Meta("noright", "pw", "<validate/>");
    const std::string attachment(1024 * 1024 + 7, 'z');
    struct Case {
        const char* Name;
        char Path; // 's' SOAP, 'm' MTOM, 'c' chunked MTOM
        std::string Meta;
        std::string Before = {}; // written just before "meta" in the element that holds it
        int Status = 413;
        int Failures = 0; // failed logins of the meta's name that the request counts
        int FailedBefore = 0;
        std::string Operation = "information";
    };
    const Case cases[] = {
        {"a valid login, SOAP", 's', valid, {}, 200},
        {"a valid login, MTOM", 'm', valid, {}, 200},
        {"a valid login, chunked MTOM", 'c', valid, {}, 200},
        {"no login", 's', anonymous},
        {"no login, MTOM", 'm', anonymous},
        {"a wrong password", 's', Meta("anna", "wrong", ById(101)), {}, 413, 1},
        {"a wrong password, chunked MTOM", 'c', Meta("anna", "wrong", ById(101)), {}, 413, 1},
        {"an unknown user", 's', Meta("nobody", "secret", ById(101)), {}, 413, 1},
        {"a paused name with its right password", 's', valid, {}, 413, 0, 3},
        {"a user without the action's right", 's', noRight, {}, 413, 0, 0, "validate"},
        {"production while it is not allowed", 's',
         Meta("anna", "secret", ById(101), " mode=\"production\"")},
        {"a login only in a comment", 's', anonymous,
         "<!-- <meta>" + XMLEscape(valid) + "</meta> -->"},
        {"a login only in another element", 's', anonymous,
         "<note>" + XMLEscape(valid) + "</note>"},
        {"a login only in character data, MTOM", 'm', anonymous,
         "<x><![CDATA[<meta>" + valid + "</meta>]]></x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* name : {"anna", "nobody", "noright"})
            throttle.Succeeded(name);
        for (int i = 0; i < c.FailedBefore; ++i)
            throttle.Failed("anna", clock.MonotonicNow());
        const auto [head, body] = UploadRequest(c.Path, c.Meta, c.Before, attachment, c.Operation);
        // The chunked path wraps each slice as a hex size line, the bytes and CRLF; the other
        // paths send the slice as it is.
        const auto chunk = [&c](std::string_view bytes) {
            if (c.Path != 'c')
                return std::string(bytes);
            std::ostringstream out;
            out << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
            return out.str();
        };
        // The bound and a little more: enough for the listener to ask, far from the whole.
        const std::size_t start = 70 * 1024;
        test::RawHttpClient client(server->Port());
        client.Send(head, chunk(std::string_view(body).substr(0, start)));
        // Only cases expected to pass send the rest of the body, plus the last empty chunk on the
        // chunked path. A send that fails because the server closed first leaves the verdict to
        // the answer read below.
        if (c.Status == 200) {
            try {
                client.Send(chunk(std::string_view(body).substr(start)) +
                            (c.Path == 'c' ? "0\r\n\r\n" : ""));
            } catch (const std::runtime_error&) {
                // refused meanwhile: the answer read below tells
            }
        }
        client.SilenceMs = 3000;
        const test::RawHttpAnswer raw = client.Read();
        EXPECT_EQ(raw.Status, c.Status) << raw.Body.substr(0, 300);
        if (c.Status == 200 && raw.Status == 200) {
            const auto answerType = raw.Headers.find("CONTENT-TYPE");
            const test::TPMSReply reply = ReadAnswer(
                raw.Status, answerType == raw.Headers.end() ? "" : answerType->second, raw.Body);
            EXPECT_EQ(reply.Fault, "");
            EXPECT_NE(reply.Response.find("application_ID=\"101\""), std::string::npos)
                << reply.Response;
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
        // Exactly that many: the failures that make the third leave the name open until the last.
        const std::size_t user = c.Meta.find("user_name=\"");
        if (user == std::string::npos)
            continue;
        // 11 is the length of user_name=" , so the name runs from there to the next quote.
        const std::string name = c.Meta.substr(user + 11, c.Meta.find('"', user + 11) - user - 11);
        for (int i = c.FailedBefore + c.Failures; i < 2; ++i)
            throttle.Failed(name, clock.MonotonicNow());
        EXPECT_EQ(throttle.Paused(name, clock.MonotonicNow(), std::chrono::seconds(60)),
                  c.FailedBefore > 0);
        throttle.Failed(name, clock.MonotonicNow());
        EXPECT_TRUE(throttle.Paused(name, clock.MonotonicNow(), std::chrono::seconds(60)));
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

// The legacy row's stored value is 20 characters. After the first login with the right password it
// is replaced by a "pbkdf2-sha256$" value. The old password still logs in against the new value,
// and a wrong one is still refused with 12.
TEST_F(GatewaySessionTest, ALegacyPasswordIsReplacedAfterItsFirstUse) {
    auto stored = [&] {
        auto q = db->NewQuery();
        q->SetSQL("SELECT UP FROM EUSERS WHERE UID = 70003");
        q->Open();
        return q->FieldByName("UP").AsString();
    };
    ASSERT_EQ(stored().size(), 20u);
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("legacy", "old", ById(101)))), "");
    EXPECT_EQ(stored().rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("legacy", "old", ById(101)))), "");
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("legacy", "wrong", ById(101)))), "12");
}

// A password proven once is kept for later requests, but the row is read on every request. A new
// password hash in the row refuses the old password and accepts the new one at once, and disabling
// the row refuses even the password just proven.
TEST_F(GatewaySessionTest, AProvenPasswordIsKeptOnlyWhileTheRowIsUnchanged) {
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "");
    // A new password in the row ends the kept proof at once.
    ASSERT_TRUE(db->ExecSQL("UPDATE EUSERS SET UP = :P WHERE UID = 70001",
                            {{"P", Variant(MakePasswordHash("changed", 1000))}}));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "secret", ById(101)))), "12");
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "changed", ById(101)))), "");
    // A disabled row refuses even within the cache time: the row is read every request.
    ASSERT_TRUE(db->ExecSQL("UPDATE EUSERS SET UDISABLED = '1' WHERE UID = 70001"));
    EXPECT_EQ(ErrorId(PostSoap("information", Meta("anna", "changed", ById(101)))), "12");
}

// Made without reading anything, the options read the configuration at the first access, then keep
// that copy. A PmsMode written later in the same request is not seen.
TEST_F(GatewaySessionTest, ARequestsOptionsAreReadAtTheirFirstUse) {
    TPMSRequestOptions options;
    EXPECT_FALSE(options.Loaded());
    EXPECT_TRUE(static_cast<bool>(options)); // there for every caller, loaded or not
    // Read when first used, not when made: a change in between is seen.
    WriteConfiguration({}, 2);
    EXPECT_EQ(options->PmsMode, 2);
    EXPECT_TRUE(options.Loaded());
    WriteConfiguration({}, 1);
    EXPECT_EQ(&*options, &options.Get()); // loaded once per request
    EXPECT_EQ(options->PmsMode, 2);
}

// Locks are held per key and keys match case-sensitively: "ABC" and "abc" are separate. A package
// is locked under the SHA-1 of its bytes, so a request carrying the same bytes while that key is
// held is refused with 71.
TEST_F(GatewaySessionTest, PackagesInWorkAreExclusive) {
    EXPECT_TRUE(gateway->LockPackage("ABC"));
    EXPECT_FALSE(gateway->LockPackage("ABC"));
    EXPECT_TRUE(gateway->LockPackage("abc"));
    gateway->UnlockPackage("ABC");
    EXPECT_TRUE(gateway->LockPackage("ABC"));
    gateway->UnlockPackage("ABC");
    gateway->UnlockPackage("abc");

    // The same package bytes while one is in work: 71; once released, the request goes on.
    const std::string package = "PK\x03\x04 package bytes";
    const std::string digest = SHA1FileHex(root.Write("held.zip", package));
    ASSERT_TRUE(gateway->LockPackage(digest));
    const std::string validate = Meta("anna", "secret", "<validate/>");
    auto held = PostSoap("validate", validate, &package, "pkg");
    EXPECT_EQ(ErrorId(held), "71") << held.Response;
    // A content id with an extension is not found: no package, so no clash (the validation
    // then fails on the missing package).
    EXPECT_EQ(ErrorId(PostSoap("validate", validate, &package, "pkg.zip")), "1");
    gateway->UnlockPackage(digest);
    // Past the lock these bytes are no zip: the validation fails.
    EXPECT_EQ(ErrorId(PostSoap("validate", validate, &package, "pkg")), "1");
    // Locking succeeds again only because the request that got past the lock released it when it
    // finished.
    EXPECT_TRUE(gateway->LockPackage(digest)); // the request released it again
    gateway->UnlockPackage(digest);
    EXPECT_EQ(LeftInTemp(), 0u);
}

// The look action lists data/temp while the session is still running, so the listing shows exactly
// what the request made: one folder holding pkg.zip, and nothing from a second attachment part.
TEST_F(GatewaySessionTest, TheAttachmentsFolderBecomesTheRequestsWorkFolderHoldingItAlone) {
    const std::string package = "PK\x03\x04 the package's bytes";
    struct Seen {
        std::vector<std::string> Temp; ///< below data/temp, relative, sorted
        std::string Work, Package;
    } seen;
    auto look = [&](TPMSSOAPServerUser& session) {
        seen = {};
        const std::filesystem::path temp = root.File("data/temp");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
            if (entry.path().filename() != ".keep")
                seen.Temp.push_back(std::filesystem::relative(entry.path(), temp).string());
        std::sort(seen.Temp.begin(), seen.Temp.end());
        // GetWorkDir ends in a separator, since file names are appended to it directly.
        // parent_path therefore drops only the empty last element, and filename gives the work
        // folder's own name.
        seen.Work = std::filesystem::path(session.GetWorkDir()).parent_path().filename().string();
        std::ifstream in(session.GetWorkDir() + "pkg.zip", std::ios::binary);
        seen.Package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        session.WriteMessageResponse("looked");
    };
    gateway->Actions[patImport] = look;
    gateway->Actions[patValidate] = look;
    struct Case {
        const char* Name;
        std::string Operation, Action;
        bool OtherPart; ///< a second attachment part besides the package
    };
    const Case cases[] = {
        {"an import's package", "import", "<import import_state=\"draft\"/>", false},
        {"a validation's package", "validate", "<validate/>", false},
        {"a package and another part", "import", "<import import_state=\"draft\"/>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser request;
        request.Namespace = GatewayServiceNamespace;
        request.SetMethodName(c.Operation);
        request.SetParam("meta", Meta("anna", "secret", c.Action));
        request.SetParamAttribute("attachment", "href", "cid:pkg");
        auto part = [](const std::string& id, const std::string& bytes) {
            return "\r\n--PMSboundary\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: binary\r\n"
                   "Content-ID: <" + id + ">\r\n\r\n" + bytes;
        };
        const std::string body = "--PMSboundary\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <envelope>\r\n\r\n" +
                                 request.BuildEnvelope() + part("pkg", package) +
                                 (c.OtherPart ? part("notes", "other bytes") : std::string()) + "\r\n--PMSboundary--\r\n";
        const test::RawHttpAnswer raw = PostBody("/soap/IIPMSGateway", "multipart/related; boundary=PMSboundary", body);
        const auto type = raw.Headers.find("CONTENT-TYPE");
        const test::TPMSReply reply = ReadAnswer(raw.Status, type == raw.Headers.end() ? "" : type->second, raw.Body);
        EXPECT_NE(reply.Response.find("looked"), std::string::npos) << reply.Response;
        // One folder, the request's, with the package alone in it: no second folder made for
        // the action, nothing of the other part.
        ASSERT_FALSE(seen.Work.empty());
        // Exactly the work folder and its pkg.zip: no folder made for the action, and no file from
        // the "notes" part.
        EXPECT_EQ(seen.Temp, (std::vector<std::string>{seen.Work, seen.Work + "/pkg.zip"}));
        EXPECT_EQ(seen.Package, package);
        EXPECT_EQ(LeftInTemp(), 0u);
    }
}

// An information answer carries its zip named after the session: a client reads the session's
// id off it. A request naming that id, sent while the session's after-sent step still runs,
// is answered as one naming an ended session; the session and its folder stay the first
// request's until that step and the removal are done.
TEST_F(GatewaySessionTest, ARequestNamingAGatewaySessionWhileItsSentStepRunsIsNotRunOnIt) {
    // Shared through a shared_ptr, so the postponed step keeps it alive after the action's own
    // closure and the loop's next Hold replace it. Reached tells the test the step has started;
    // Release lets it go on.
    struct Hold {
        std::atomic<int> Calls{0};
        std::promise<void> Reached, Release;
        std::shared_future<void> Released{Release.get_future().share()};
        std::atomic<bool> OwnFileKept{false};
    };
    std::shared_ptr<Hold> hold;
    gateway->Actions[patInformation] = [&hold](TPMSSOAPServerUser& session) {
        const int call = ++hold->Calls;
        std::ofstream(session.GetWorkDir() + "mine.txt") << "call " << call;
        std::ofstream(session.GetResponseZipName(), std::ios::binary) << "PK";
        session.WriteMessageResponse("built");
        // Only the first call postpones; later calls answer at once, so the fresh request below is
        // not held.
        if (call != 1)
            return;
        session.PostponedOperation = [h = hold](TBaseSOAPServerUser& s) {
            const std::shared_ptr<Hold> kept = h; // outlives this operation's own object
            kept->Reached.set_value();
            // Blocks the first session's after-sent step until the test releases it, keeping the
            // session alive while the second request names it.
            kept->Released.wait();
            std::ifstream in(static_cast<TPMSSOAPServerUser&>(s).GetWorkDir() + "mine.txt");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            kept->OwnFileKept = text == "call 1";
        };
    };
    // The id is named once on the gateway's own service and once on the GUI engine's service; both
    // must refuse to run on the held session.
    for (const char* path : {"/soap/IIPMSGateway", "/soap/IIeQIR3Service"}) {
        SCOPED_TRACE(path);
        hold = std::make_shared<Hold>();
        const test::TPMSReply first = PostNaming("/soap/IIPMSGateway", "");
        EXPECT_NE(first.Response.find("built"), std::string::npos) << first.Response;
        const auto space = first.Method.find(' ');
        ASSERT_NE(space, std::string::npos) << first.Method;
        const std::string id = first.Method.substr(space + 1);
        // Waits for the held step to start, so the session is known to be in its after-sent phase
        // when the id is named.
        ASSERT_EQ(hold->Reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_NE(sessions.Find(id), nullptr) << id;

        const test::TPMSReply second = PostNaming(path, id);
        EXPECT_EQ(second.Status, 200); // a fault too, on either service
        EXPECT_EQ(second.Fault, "SOAP session not found");
        EXPECT_EQ(second.Response, "");
        // A call that names no session is served meanwhile by a session of its own.
        const test::TPMSReply fresh = PostNaming("/soap/IIPMSGateway", "");
        EXPECT_NE(fresh.Response.find("built"), std::string::npos) << fresh.Response;
        EXPECT_EQ(fresh.Method.find(id), std::string::npos) << fresh.Method;
        EXPECT_EQ(hold->Calls, 2);
        EXPECT_NE(sessions.Find(id), nullptr); // still the first request's

        // Releasing lets the step read its file and end; the folder, the file check and the list
        // entry are checked after it.
        hold->Release.set_value();
        EXPECT_EQ(LeftInTemp(), 0u);
        EXPECT_TRUE(hold->OwnFileKept);
        EXPECT_EQ(sessions.Find(id), nullptr);
    }
}

// The answer's log line fails after the session was made: no answer of the session goes out,
// its postponed step is not run, and it leaves the list with its folder all the same.
TEST_F(GatewaySessionTest, ASessionWhoseAnswerFailsIsRemovedWithItsFolder) {
    // The clock throws once on the first log line after the action arms it: exchange(false)
    // disarms it as it fires, so later lines log normally.
    const auto armed = std::make_shared<std::atomic<bool>>(false);
    serverLog.SetClock([armed] {
        if (armed->exchange(false))
            throw Exception("the clock failed");
        return Now();
    });
    // Level 5 so that the answer's line is logged and the armed clock is reached; both settings
    // are put back at the end.
    serverLog.Level = 5;
    std::atomic<int> postponed{0};
    gateway->Actions[patInformation] = [&](TPMSSOAPServerUser& session) {
        std::ofstream(session.GetWorkDir() + "mine.txt") << "left?";
        session.WriteMessageResponse("built");
        session.PostponedOperation = [&postponed](TBaseSOAPServerUser&) { ++postponed; };
        *armed = true; // the next line logged is the answer's
    };
    for (const bool mtom : {false, true}) {
        SCOPED_TRACE(mtom ? "MTOM" : "SOAP");
        const std::size_t before = sessions.Count();
        const std::string meta = Meta("anna", "secret", ById(101));
        const test::TPMSReply reply = mtom ? PostMtom("information", meta) : PostSoap("information", meta);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Fault, "the clock failed");
        // Disarmed shows the answer's log line really read the clock and met the throw.
        EXPECT_FALSE(*armed);
        EXPECT_EQ(LeftInTemp(), 0u);
        // The session count is back to its value before the request and postponed is still 0: the
        // failed session left the list without its step running.
        EXPECT_EQ(sessions.Count(), before);
        EXPECT_EQ(postponed, 0);
    }
    EXPECT_NE(ServerLogText().find("TSOAPThread.Execute Error: \nthe clock failed"),
              std::string::npos);
    serverLog.Level = 1;
    serverLog.SetClock({});
}

} // namespace
} // namespace eqir
