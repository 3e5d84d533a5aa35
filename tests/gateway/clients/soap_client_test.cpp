/*
 * Checks Te3SOAPClient, which sends each call to the form application over HTTP.
 * ReadSOAPClientSettings takes host and port from the ORBBINDADDR key and proxy settings from the
 * HTTP section of an INI file. A non-empty host or port given to the constructor replaces the INI
 * value. Against a fake application, every request goes out as form-encoded HTTP/1.0 with named
 * parameters, and every request after Connect carries the session id that Connect returned. A
 * fault, an empty body or an answer that is no message marks the client lost. From then on each
 * call throws EAbort without sending anything. A simulated clock measures the retry waits without
 * real sleeping.
 */
#include "gateway/clients/soap_client.h"

#include "foundation/config.h"
#include "gateway/clients/server_sender.h"
#include "net/http_client.h"
#include "platform/exception.h"
#include "support/fake_form_app.h"
#include "support/net/scripted_proxy.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::TempDir;
using test::TFakeFormApp;

struct IniCase {
    const char* name;
    // With no file written, the settings must come out as the defaults.
    const char* content; // nullptr: no file
    const char* host;
    const char* port;
};

TEST(ReadSOAPClientSettings, HostAndPortFromTheBindAddress) {
    // The defaults are localhost and 61000, and each part of "inet:host:port" is judged on its
    // own. A port that is empty or not a number falls back to 61000 while the host is kept. An
    // empty host gives localhost. Without the "inet:" prefix the host is not taken, yet the last
    // part is still read as the port, so "formhost:7000" gives localhost and 7000.
    const IniCase cases[] = {
        {"no_file", nullptr, "localhost", "61000"},
        {"no_key", "[SOAP]\r\nOther=1\r\n", "localhost", "61000"},
        {"host_and_port", "[SOAP]\r\nORBBINDADDR=inet:formhost:62000\r\n", "formhost", "62000"},
        {"no_port", "[SOAP]\r\nORBBINDADDR=inet:formhost\r\n", "formhost", "61000"},
        {"port_not_a_number", "[SOAP]\r\nORBBINDADDR=inet:formhost:62a00\r\n", "formhost", "61000"},
        {"empty_port", "[SOAP]\r\nORBBINDADDR=inet:formhost:\r\n", "formhost", "61000"},
        {"no_host", "[SOAP]\r\nORBBINDADDR=inet::7000\r\n", "localhost", "7000"},
        {"no_inet_prefix", "[SOAP]\r\nORBBINDADDR=formhost:7000\r\n", "localhost", "7000"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The path is built for every case, even when no file is written, so the no_file case
        // reads a path that does not exist.
        const std::string file = dir.File(std::string(c.name) + ".ini");
        if (c.content)
            dir.Write(std::string(c.name) + ".ini", c.content);
        const TSOAPClientSettings settings = ReadSOAPClientSettings(file);
        EXPECT_EQ(settings.Host, c.host) << c.name;
        EXPECT_EQ(settings.Port, c.port) << c.name;
        // Without an HTTP section no proxy is configured.
        EXPECT_EQ(settings.Proxy, "") << c.name;
    }
}

TEST(ReadSOAPClientSettings, ProxyKeysAndConstructorOverrides) {
    TempDir dir;
    const std::string ini =
        dir.Write("eqir3-server.ini", "[SOAP]\r\nORBBINDADDR=inet:formhost:62000\r\n"
                                      "[HTTP]\r\nProxy=proxy.test\r\nProxyPort=3128\r\n"
                                      "ProxyUser=alice\r\nProxyPass=s3cret\r\n");
    // The proxy values are read from the HTTP section as plain strings. The port stays text.
    const TSOAPClientSettings settings = ReadSOAPClientSettings(ini);
    EXPECT_EQ(settings.Proxy, "proxy.test");
    EXPECT_EQ(settings.ProxyPort, "3128");
    EXPECT_EQ(settings.ProxyUser, "alice");
    EXPECT_EQ(settings.ProxyPass, "s3cret");

    // An empty host or port argument means the INI value is used. A given one replaces only its
    // own field, as the apphost cases show, where the port still comes from the file. The service
    // path is fixed.
    EXPECT_EQ(Te3SOAPClient("", "", ini).Settings().Host, "formhost");
    EXPECT_EQ(Te3SOAPClient("", "", ini).Settings().Port, "62000");
    EXPECT_EQ(Te3SOAPClient("apphost", "", ini).Settings().Host, "apphost");
    EXPECT_EQ(Te3SOAPClient("apphost", "", ini).Settings().Port, "62000");
    EXPECT_EQ(Te3SOAPClient("", "1234", ini).Settings().Port, "1234");
    EXPECT_EQ(Te3SOAPClient("", "", ini).GetServicePath(), "/soap/IIeQIR3Service");
}

TEST(SOAPClientIniFile, IsTheProgramNameInTheConfigurationFolder) {
    // The file must start with the configuration folder and end in ".ini".
    const std::string file = SOAPClientIniFile();
    EXPECT_EQ(file.substr(0, GetConfigDir().size()), GetConfigDir());
    EXPECT_EQ(file.substr(file.size() - 4), ".ini");
}

class SOAPClientTest : public ::testing::Test {
protected:
    std::unique_ptr<Te3SOAPClient> MakeClient(unsigned short port) {
        return std::make_unique<Te3SOAPClient>("127.0.0.1", std::to_string(port),
                                               dir.File("none.ini"), &clock);
    }
    // Simulated time passed since the fixture was built. This is how the retry tests count waits.
    std::chrono::nanoseconds Waited() const { return clock.MonotonicNow() - start; }

    TempDir dir;
    test::TSimulatedClock clock;
    // Members are initialised in declaration order, so clock exists before start reads it.
    IClock::MonotonicTime start = clock.MonotonicNow();
    TFakeFormApp app;
};

TEST_F(SOAPClientTest, ConnectCommandAndEventsReachTheApplicationInOrder) {
    // The fake application gives one scripted answer per request, in order. Connect gets the empty
    // first answer.
    app.Script({"", "InitDone", "PMSClient._Message\r\nOK", "Bye"});
    auto client = MakeClient(app.Port());
    ASSERT_TRUE(client->Connect());
    EXPECT_EQ(client->SessionId(), TFakeFormApp::SessionId);
    EXPECT_EQ(client->CommandGUIEngine("PCTGUIEngine", "/p:1", "ENG1", "InitStr"), "InitDone");
    // The identity is fixed so the event values sent can be compared exactly.
    TServerSender sender("Client.OnPMSCommand", [] {
        return TSenderIdentity{"192.0.2.7", "filer(Ann Filer)", "OFFICE"};
    });
    sender.WriteEventHeader();
    sender.Message().WriteLine("}");
    const std::string header = sender.Message().Lines.Text();
    // Confirms the header holds the identity items, since Client.OnPMSCommand is a session event.
    ASSERT_NE(header.find("WinUserName"), std::string::npos);
    EXPECT_EQ(client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnPMSCommand", header),
              "PMSClient._Message\r\nOK");
    EXPECT_EQ(client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", "{\r\n}"),
              "Bye");

    // Calls lists every request the application received, in arrival order.
    const auto calls = app.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].Method, "Connect");
    // Connect is sent without a session id and with no parameters.
    EXPECT_EQ(calls[0].ServerUserID, "");
    EXPECT_TRUE(calls[0].Params.empty());
    using Params = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(calls[1].Method, "CommandGUIEngine");
    // Parameters are compared as an ordered list of name/value pairs, so both their names and
    // their order are checked.
    EXPECT_EQ(calls[1].Params, (Params{{"EngineName", "PCTGUIEngine"},
                                       {"ParamString", "/p:1"},
                                       {"IDEngine", "ENG1"},
                                       {"Command", "InitStr"}}));
    EXPECT_EQ(calls[2].Method, "ExecuteEvent");
    EXPECT_EQ(calls[2].Params, (Params{{"SenderClass", "TClient"},
                                       {"SenderName", "Client"},
                                       {"SenderType", "TClient"},
                                       {"EventName", "Client.OnPMSCommand"},
                                       {"EventValues", header}}));
    EXPECT_EQ(calls[3].Param("EventName"), "Client.OnDestroy");
    // Every request after Connect must carry the session id from Connect's answer.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].ServerUserID, TFakeFormApp::SessionId) << i;
    for (const auto& call : calls) {
        EXPECT_EQ(call.Version, "HTTP/1.0");
        EXPECT_EQ(call.ContentType, "application/x-www-form-urlencoded");
    }
}

TEST_F(SOAPClientTest, OtherOperationsSendTheirParametersByName) {
    // The answers are for Connect, GetFile, SetFile and OnMessage. No answer is scripted for the
    // engine calls.
    app.Script({"", "got", "set", "msg"});
    auto client = MakeClient(app.Port());
    ASSERT_TRUE(client->Connect());
    EXPECT_EQ(client->GetFile("a.xml", "XML", "C:\\temp"), "got");
    EXPECT_EQ(client->SetFile("b.xml", "XML", "C:\\out"), "set");
    EXPECT_EQ(client->OnMessage("Info", "x=1"), "msg");
    std::string id = "keep";
    // GetGUIEngine and SetGUIEngine return an empty string and leave the id argument as it was.
    EXPECT_EQ(client->GetGUIEngine("GUIEngine", "p", id), "");
    EXPECT_EQ(id, "keep");
    EXPECT_EQ(client->SetGUIEngine("GUIEngine", "p", id), "");

    const auto calls = app.Calls();
    ASSERT_EQ(calls.size(), 4u); // the two engine operations send nothing
    using Params = std::vector<std::pair<std::string, std::string>>;
    // calls[1] is GetFile, whose three parameters go out by name in this order.
    EXPECT_EQ(calls[1].Params,
              (Params{{"FileName", "a.xml"}, {"FileType", "XML"}, {"Path", "C:\\temp"}}));
    EXPECT_EQ(calls[2].Method, "SetFile");
    EXPECT_EQ(calls[3].Params, (Params{{"MessageType", "Info"}, {"ParamString", "x=1"}}));
}

// Once a call is answered with a fault, the client stays lost even after the application answers
// normally again. The later calls throw EAbort without being sent, so only Connect and the faulted
// call are counted.
TEST_F(SOAPClientTest, AFaultMakesThisAndEveryLaterCallSilent) {
    auto client = MakeClient(app.Port());
    ASSERT_TRUE(client->Connect());
    app.SetMode(TFakeFormApp::TMode::Fault);
    EXPECT_THROW(client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", ""),
                 EAbort);
    EXPECT_TRUE(client->Lost());
    app.SetMode(TFakeFormApp::TMode::Answer);
    EXPECT_THROW(client->OnMessage("Info", ""), EAbort);
    EXPECT_THROW(client->CommandGUIEngine("E", "", "", "InitStr"), EAbort);
    EXPECT_EQ(app.Calls().size(), 2u);
}

// A fault in answer to Connect makes Connect return false instead of throwing, after one request.
TEST_F(SOAPClientTest, ConnectAnsweredWithAFaultIsNotConnected) {
    app.SetMode(TFakeFormApp::TMode::Fault);
    auto client = MakeClient(app.Port());
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(app.Calls().size(), 1u);
}

// An empty body must raise an Exception carrying ConnectionLostText, not a silent EAbort. The
// EAbort handler is listed first so a silent abort is reported as such.
TEST_F(SOAPClientTest, AnEmptyAnswerIsALostConnection) {
    auto client = MakeClient(app.Port());
    ASSERT_TRUE(client->Connect());
    app.SetMode(TFakeFormApp::TMode::EmptyBody);
    try {
        client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", "");
        FAIL() << "no error";
    } catch (const EAbort&) {
        FAIL() << "silent abort instead of the lost text";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), ConnectionLostText);
    }
    EXPECT_TRUE(client->Lost());
    EXPECT_THROW(client->OnMessage("Info", ""), EAbort);
}

// Each connection is closed at once. Connect makes five tries with one simulated second between
// them, so four waits give four seconds. After that the client is lost.
TEST_F(SOAPClientTest, UnreachableServerFailsConnectAfterFiveTriesASecondApart) {
    test::TScriptedProxy closing({}); // closes every connection at once
    auto client = MakeClient(closing.Port());
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(closing.Connections(), 5);
    EXPECT_EQ(Waited(), std::chrono::seconds(4));
    EXPECT_TRUE(client->Lost());
}

// With the application stopped, the call retries for the same four simulated seconds and then lets
// the EHttpException through.
TEST_F(SOAPClientTest, ApplicationGoneMidRunLosesTheClient) {
    auto client = MakeClient(app.Port());
    ASSERT_TRUE(client->Connect());
    app.Stop();
    EXPECT_THROW(client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", ""),
                 EHttpException);
    EXPECT_TRUE(client->Lost());
    EXPECT_EQ(Waited(), std::chrono::seconds(4));
    // Once lost, the next call throws EAbort straight away, so the simulated clock does not move.
    EXPECT_THROW(client->ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", ""),
                 EAbort);
    EXPECT_EQ(Waited(), std::chrono::seconds(4));
}

struct BadAnswerCase {
    const char* name;
    std::string answer;
};

TEST(SOAPClientAnswers, AnswersThatAreNoMessageLoseTheConnection) {
    using test::ProxyAnswer;
    // None of these is a message: text that is not XML, XML that is no SOAP envelope, and a
    // multipart body cut off inside its envelope.
    const BadAnswerCase cases[] = {
        {"not_xml", ProxyAnswer("HTTP/1.0 200 OK", {"Content-Type: text/xml"}, "not a message")},
        {"other_xml", ProxyAnswer("HTTP/1.0 200 OK", {"Content-Type: text/xml"}, "<a>b</a>")},
        {"cut_multipart",
         ProxyAnswer("HTTP/1.0 200 OK", {"Content-Type: multipart/related; boundary=XYZ"},
                     "--XYZ\r\nContent-Type: text/xml\r\n\r\n<SOAP-ENV:Envelope")},
    };
    // Each case gets its own folder, clock and server, so no lost state carries over between
    // cases.
    for (const auto& c : cases) {
        TempDir dir;
        test::TSimulatedClock clock;
        // The scripted server sends this one answer on its first connection and then closes it.
        test::TScriptedProxy server({{{{c.answer}, test::TProxyExchange::Close}}});
        Te3SOAPClient client("127.0.0.1", std::to_string(server.Port()), dir.File("none.ini"),
                             &clock);
        try {
            // No Connect is made first, so OnMessage itself is the request that receives the bad
            // answer.
            client.OnMessage("Info", "");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EAbort&) {
            ADD_FAILURE() << c.name << ": silent abort";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), ConnectionLostText) << c.name;
        }
        EXPECT_TRUE(client.Lost()) << c.name;
    }
}

} // namespace
} // namespace eqir
