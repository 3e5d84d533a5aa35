// The clients against the fake form application as a separate process, killed mid-run.

#include "gateway/clients/orb_client.h"
#include "gateway/clients/soap_client.h"
#include "platform/exception.h"
#include "support/gateway/fake_form_process.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// The fake answers "InitDone" and then "Bye", in call order, and records each call. Kill ends its
// process so the client meets a peer that is really gone.
TEST(FakeFormProcess, CorbaClientIsLostWhenTheApplicationDies) {
    test::TempDir dir;
    test::TFakeFormProcess app(dir.File("record.txt"), {"InitDone", "Bye"});
    TORBClientSettings settings;
    settings.FactoryKey = app.Key();
    TmtdORBClient client("GUIEngine", "inet:127.0.0.1:" + std::to_string(app.CorbaPort()),
                         settings);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.CommandGUIEngine("GUIEngine", "", "E1", "InitStr"), "InitDone");
    EXPECT_EQ(client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", "{\r\n}"),
              "Bye");
    EXPECT_EQ(app.Record(),
              (std::vector<std::string>{
                  "CORBA CommandGUIEngine EngineName=GUIEngine ParamString= IDEngine=E1 "
                  "Command=InitStr",
                  "CORBA ExecuteEvent SenderClass=TClient SenderName=Client SenderType=TClient "
                  "EventName=Client.OnDestroy EventValues={\\r\\n}"}));
    app.Kill();
    try {
        // The first call after the kill must throw with ConnectionLostText.
        client.OnMessage("Info", "");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), ConnectionLostText);
    }
    EXPECT_TRUE(client.Lost());
    // Once lost, calls answer "" instead of throwing.
    EXPECT_EQ(client.OnMessage("Info", ""), "");
}

TEST(FakeFormProcess, SoapClientIsLostWhenTheApplicationDies) {
    test::TempDir dir;
    test::TSimulatedClock clock;
    // The first scripted answer, "", goes to Connect, which the record shows as the first call.
    test::TFakeFormProcess app(dir.File("record.txt"), {"", "InitDone"});
    Te3SOAPClient client("127.0.0.1", std::to_string(app.SoapPort()), dir.File("none.ini"), &clock);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.CommandGUIEngine("GUIEngine", "", "E1", "InitStr"), "InitDone");
    const auto record = app.Record();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0], "SOAP Connect ServerUserID=");
    // The command carries the session ID the fake handed out on Connect.
    EXPECT_EQ(record[1], "SOAP CommandGUIEngine ServerUserID=FAKEFORMSESSION0001 "
                         "EngineName=GUIEngine ParamString= IDEngine=E1 Command=InitStr");
    app.Kill();
    // Here the call after the kill may throw any exception.
    EXPECT_ANY_THROW(client.OnMessage("Info", ""));
    EXPECT_TRUE(client.Lost());
    // Unlike the CORBA client, later calls keep throwing, now EAbort, instead of answering "".
    EXPECT_THROW(client.OnMessage("Info", ""), EAbort);
}

} // namespace
} // namespace eqir
