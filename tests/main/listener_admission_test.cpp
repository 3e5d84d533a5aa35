// The running server, with the descriptors a service manager gives it, under crowds that hold
// connections for nothing: kept alive between requests on both HTTP listeners, and bodies the
// gateway's paths must not read while the gateway is off.

#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/raw_http_client.h"
#include "support/slow_clients.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

    auto start = std::chrono::steady_clock::now();
    TSOAPClient client(soapPort);
    client.SourceAddress = "127.0.6.9";
    client.SilenceMs = 2000 * WaitScale();
    const TSOAPReply reply = client.Connect();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_FALSE(reply.SessionId.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1500) * WaitScale());

    start = std::chrono::steady_clock::now();
    RawHttpClient page(webPort, "127.0.6.9");
    page.SilenceMs = 2000 * WaitScale();
    page.Send("GET /wsdl/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n\r\n");
    const RawHttpAnswer answer = page.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Body.find("IIeQIR3Service"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1500) * WaitScale());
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

} // namespace
} // namespace eqir::test
