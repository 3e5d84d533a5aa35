// The running server, with the descriptors a service manager gives it, under crowds that hold
// connections for nothing: kept alive between requests on both HTTP listeners, half GIOP
// requests on the CORBA port, and bodies the gateway's paths must not read without a login.

#include "platform/exception.h"
#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/corba_scripted_client.h"
#include "support/program_over_soap.h"
#include "support/raw_giop.h"
#include "support/raw_http_client.h"
#include "support/slow_clients.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace eqir::test {
namespace {

/// systemd's default for a unit that sets none: the SOAP listener holds half of it, the web
/// documents a quarter.
constexpr std::size_t kAdmissionServiceDescriptors = 1024;

void StartAdmissionServer(TProgramRun& program) {
    const TSoftDescriptorLimit fewer(kAdmissionServiceDescriptors);
    ASSERT_TRUE(fewer.Set());
    program.Start();
}

// Two addresses keep 256 connections each alive between requests, the SOAP listener's whole
// bound; one address keeps 256, the web documents listener's. A person's Connect, and a page,
// from another address are answered within about a second: they take places of the crowd.
TEST(ListenerAdmissionTest, AKeptAliveCrowdFillingAListenerLetsAPersonInAtOnce) {
    constexpr std::size_t kShare = 256;
    if (!MakeRoomForDescriptors(3 * kShare + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << 3 * kShare + 256;
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "", "WebPort=0\nDisableWebServer=0\n").Exe};
    for (const char* file : {"IIeQIR3Service.xml", "eQIR3_WSDL.htm"})
        std::filesystem::copy_file(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + file,
                                   dir.File(std::string("root/config/") + file));
    StartAdmissionServer(program);
    ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeyWebPort) != 0; }));
    const auto soapPort = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    const auto webPort = static_cast<std::uint16_t>(BoundPort(dir, KeyWebPort));
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    TSlowClients soapCrowd, webCrowd;
    ASSERT_EQ(soapCrowd.Open(soapPort, "127.0.6.1", kShare, get), kShare);
    ASSERT_EQ(soapCrowd.Open(soapPort, "127.0.6.2", kShare, get), kShare);
    ASSERT_EQ(webCrowd.Open(webPort, "127.0.6.3", kShare, get), kShare);

    const auto start = std::chrono::steady_clock::now();
    TSOAPClient client(soapPort);
    client.SourceAddress = "127.0.6.9";
    client.SilenceMs = 2000 * WaitScale();
    const TSOAPReply reply = client.Connect();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_FALSE(reply.SessionId.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1500) * WaitScale());

    ExpectWsdlPageAnsweredAtOnce(webPort, "127.0.6.9");
    program.Stop();
}

// With the gateway off (the default), a 200 MB body announced on either of its paths gets the
// gateway's fault at its head and the close: the server reads none of it.
TEST(ListenerAdmissionTest, TheGatewayOffAnswersALargeBodyAtItsHeadUnread) {
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir).Exe};
    StartAdmissionServer(program);
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    for (const char* path : {"/soap/IIPMSGateway", "/mtom/IIPMSGateway"}) {
        SCOPED_TRACE(path);
        RawHttpClient client(port, "127.0.6.10");
        client.SilenceMs = 5000 * WaitScale();
        client.Send(std::string("POST ") + path +
                    " HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nSOAPAction: "
                    "\"urn:SOAPServer_Intf-IIPMSGateway#information\"\r\nContent-Length: "
                    "200000000\r\n\r\n" +
                    std::string(70000, ' '));
        const RawHttpAnswer answer = client.Read();
        EXPECT_EQ(answer.Status, 200);
        EXPECT_NE(answer.Body.find("[PMS] PmsMode"), std::string::npos)
            << answer.Body.substr(0, 500);
        EXPECT_TRUE(client.ClosedByServer());
    }
    program.Stop();
}

// With the gateway on, a 200 MB body on its SOAP path whose start names no login is answered 413
// and closed once the bound has come: the server waits for none of the rest.
TEST(ListenerAdmissionTest, TheGatewayOnReadsALargeBodyOnlyForALoginAtItsStart) {
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "[PMS]\nPmsMode=1\n").Exe};
    StartAdmissionServer(program);
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    RawHttpClient client(port, "127.0.6.11");
    client.SilenceMs = 5000 * WaitScale();
    const std::string start =
        "<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
        "<p:information "
        "xmlns:p=\"urn:SOAPServer_Intf-IIPMSGateway\"><p:meta>&lt;PMS_2_QIR_input&gt;"
        "&lt;information/&gt;</p:meta><p:attachment>";
    client.Send(
        "POST /soap/IIPMSGateway HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nSOAPAction: "
        "\"urn:SOAPServer_Intf-IIPMSGateway#information\"\r\nContent-Length: 200000000\r\n\r\n" +
        start + std::string(70000, 'A'));
    const RawHttpAnswer answer = client.Read();
    EXPECT_EQ(answer.Status, 413);
    EXPECT_TRUE(client.ClosedByServer());
    // A sender that goes on regardless gets no further than the sockets' buffers hold, and the
    // server's memory does not grow with what it sends.
    const std::size_t peakBefore = PeakMemoryBytes(program.Pid());
    RawHttpClient sender(port, "127.0.6.12");
    sender.Send(
        "POST /soap/IIPMSGateway HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nSOAPAction: "
        "\"urn:SOAPServer_Intf-IIPMSGateway#information\"\r\nContent-Length: 200000000\r\n\r\n" +
        start);
    const std::string slice(std::size_t{1} << 20, 'A');
    std::size_t sent = start.size();
    try {
        while (sent + slice.size() <= 200000000) {
            sender.Send(slice);
            sent += slice.size();
        }
    } catch (const std::runtime_error&) {
        // the server closed the connection
    }
    EXPECT_LT(sent, std::size_t{64} << 20);
    EXPECT_LT(PeakMemoryBytes(program.Pid()), peakBefore + (std::size_t{32} << 20));
    program.Stop();
}

// Four addresses hold 64 connections each to the CORBA port, every one having sent the first
// thousand bytes of a million-byte CreateInstance and nothing more (each may hold a thread of
// the broker), and come back when closed. A new engine's first calls, one after another from
// another address, are each answered.
TEST(ListenerAdmissionTest, ACrowdHoldingHalfGiopRequestsLetsANewEngineIn) {
    constexpr std::size_t kCrowdAddresses = 4, kCrowdEach = 64;
    constexpr int kEngines = 3;
    /// How many times the crowd comes back while one engine waits for its answer.
    constexpr int kComebacks = 40;
    if (!MakeRoomForDescriptors(kCrowdAddresses * kCrowdEach + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below "
                     << kCrowdAddresses * kCrowdEach + 256;
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "", "DisableCORBA=0\nCorbaPort=0\n").Exe};
    StartAdmissionServer(program);
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = BoundPort(dir, KeyCorbaPort)) != 0; }));
    const std::string half = FactoryRequestStart("CreateInstance", 1'000'000, 1'000);
    std::array<TSlowClients, kCrowdAddresses> crowd;
    const auto crowdAddress = [](std::size_t i) { return "127.0.7." + std::to_string(i + 1); };
    for (std::size_t i = 0; i < kCrowdAddresses; ++i)
        ASSERT_EQ(
            crowd[i].Open(static_cast<std::uint16_t>(port), crowdAddress(i), kCrowdEach, half),
            kCrowdEach);
    const std::string factory =
        "corbaloc::127.0.0.1:" + std::to_string(port) + "/FGUIEngineFactory";
    for (int engine = 1; engine <= kEngines; ++engine) {
        SCOPED_TRACE("engine " + std::to_string(engine));
        auto answer = std::async(std::launch::async, [&factory]() -> std::string {
            try {
                TCorbaScriptedClient client(factory);
                return client.CreateInstance("IDL:GUIEngine:1.0") == -1 ? "nil" : "answered";
            } catch (const Exception& e) {
                return e.what();
            }
        });
        int comebacks = 0;
        ASSERT_TRUE(WaitUntil([&] {
            if (comebacks < kComebacks) {
                std::size_t back = 0;
                for (std::size_t i = 0; i < kCrowdAddresses; ++i)
                    back +=
                        crowd[i].Reopen(static_cast<std::uint16_t>(port), crowdAddress(i), half);
                comebacks += back != 0 ? 1 : 0;
            }
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        EXPECT_EQ(answer.get(), "answered");
    }
    program.Stop();
}

} // namespace
} // namespace eqir::test
