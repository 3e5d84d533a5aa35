// The running server under crowds of slow clients from loopback addresses, connections that
// never finish their request's head: with the descriptors a service manager may give it, they
// take neither its descriptors nor its listener from other clients.

#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/raw_http_client.h"
#include "support/slow_clients.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace eqir::test {
namespace {

const std::string kSlowHead = "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Le";

/// What the listener's limits are measured against: a descriptor limit far below the one of
/// the finding (20,000), so that a few thousand connections could take every descriptor.
constexpr std::size_t kServerDescriptors = 2048;

/// The descriptors a service manager gives a service whose unit sets none (systemd's 1024).
constexpr std::size_t kServiceDescriptors = 1024;

/// The server started with at most `descriptors` open files.
void StartWithFewDescriptors(TProgramRun& program, std::size_t descriptors = kServerDescriptors) {
    const TSoftDescriptorLimit fewer(descriptors);
    ASSERT_TRUE(fewer.Set());
    program.Start();
}

/// After a person was answered beside a crowd of slow clients against kServiceDescriptors: the
/// crowd's own connections stayed within the bound in all (its last ones waited or took older
/// places), and the listener never failed to accept.
void StopAndExpectTheCrowdWithinTheBound(TProgramRun& program, const TempDir& dir,
                                         const TSlowClients& crowd, std::size_t crowdSize) {
    EXPECT_LE(crowdSize - crowd.ClosedByServer(), kServiceDescriptors / 2);
    program.Stop();
    EXPECT_EQ(TimesIn(ServerLogOf(dir), "accept failed"), 0u) << ServerLogOf(dir);
}

/// A GUI engine's Connect from another loopback address, waiting for its answer at most
/// `seconds` of silence.
TSOAPReply ConnectFrom(const TempDir& dir, const std::string& address, int seconds) {
    TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    client.SourceAddress = address;
    client.SilenceMs = seconds * 1000 * WaitScale();
    return client.Connect();
}

TEST(SlowClientsTest, AnotherAddressIsAnsweredWhileOneAddressHoldsThousandsOfHalfHeads) {
    constexpr std::size_t kCrowd = 3000;
    if (!MakeRoomForDescriptors(kCrowd + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kCrowd + 256;
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir).Exe}; // the listener's defaults
    StartWithFewDescriptors(program);
    TSlowClients crowd;
    ASSERT_EQ(crowd.Open(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)), "127.0.0.1",
                         kCrowd, kSlowHead),
              kCrowd);

    const TSOAPReply reply = ConnectFrom(dir, "127.0.0.2", 5);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Fault, "");
    EXPECT_FALSE(reply.SessionId.empty());
    // Beyond its 256 the address's connections were closed at once.
    EXPECT_TRUE(WaitUntil([&] { return crowd.ClosedByServer() >= kCrowd - 256; }))
        << crowd.ClosedByServer();
    program.Stop();
    const std::string log = ServerLogOf(dir);
    EXPECT_EQ(TimesIn(log, "connections from 127.0.0.1 refused: it holds 256 open already"), 1u)
        << log;
    EXPECT_EQ(TimesIn(log, "accept failed"), 0u) << log;
}

// Ten addresses of 250 slow connections each, more than the bound in all (half the
// descriptors): the listener pauses at the bound, the head time closes the slow ones, the
// waiting ones are taken in turn, and a newcomer behind them all is answered.
TEST(SlowClientsTest, ACrowdOfManyAddressesFillsTheBoundInAllAndANewcomerIsServedAsItFrees) {
    constexpr std::size_t kAddresses = 10, kPerAddress = 250, kCrowd = kAddresses * kPerAddress;
    constexpr int kHeadSeconds = 1;
    if (!MakeRoomForDescriptors(kCrowd + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kCrowd + 256;
    TempDir dir;
    TProgramRun program{
        dir, InstallSoapProgram(dir, "", "HttpHeadSeconds=" + std::to_string(kHeadSeconds) + "\n").Exe};
    StartWithFewDescriptors(program);
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    TSlowClients crowd;
    for (std::size_t a = 0; a < kAddresses; ++a)
        ASSERT_EQ(crowd.Open(port, "127.0.0." + std::to_string(10 + a), kPerAddress, kSlowHead),
                  kPerAddress);

    // Behind 1,476 waiting ones: two rounds of the head time, and the sweep's second each.
    const TSOAPReply reply = ConnectFrom(dir, "127.0.0.2", 4 * (kHeadSeconds + 1));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_FALSE(reply.SessionId.empty());
    EXPECT_TRUE(WaitUntil([&] { return crowd.ClosedByServer() == kCrowd; }))
        << crowd.ClosedByServer();
    program.Stop();
    const std::string log = ServerLogOf(dir);
    EXPECT_EQ(TimesIn(log, std::to_string(kServerDescriptors / 2) +
                             " connections open, the most it holds"),
              1u)
        << log;
    EXPECT_EQ(TimesIn(log, "accept failed"), 0u) << log;
}

// Three addresses hold their whole share each, with heads or bodies that never end: together
// more than the SOAP listener's bound in all. A person's Connect from a fourth address is
// answered within seconds all the same, behind the crowd's waiting connections: at the bound
// the longest waiting slow connections make room.
TEST(SlowClientsTest, APersonIsAnsweredWhileThreeAddressesHoldTheirShareOfSlowHeadsOrBodies) {
    constexpr std::size_t kAddresses = 3, kShare = 256, kCrowd = kAddresses * kShare;
    if (!MakeRoomForDescriptors(kCrowd + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kCrowd + 256;
    struct Case {
        const char* Name;
        std::string Bytes;
    };
    const Case cases[] = {
        {"slow heads", kSlowHead},
        {"slow bodies", "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n"
                        "\r\n<soap:Envelope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        TProgramRun program{dir, InstallSoapProgram(dir).Exe}; // the listener's defaults
        StartWithFewDescriptors(program, kServiceDescriptors);
        const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
        TSlowClients crowd;
        for (std::size_t a = 0; a < kAddresses; ++a)
            ASSERT_EQ(crowd.Open(port, "127.0.0." + std::to_string(10 + a), kShare, c.Bytes), kShare);

        const TSOAPReply reply = ConnectFrom(dir, "127.0.0.2", 10);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Fault, "");
        EXPECT_FALSE(reply.SessionId.empty());
        StopAndExpectTheCrowdWithinTheBound(program, dir, crowd, kCrowd);
    }
}

// Fifty-six addresses hold their whole share of slow bodies each, far more than the SOAP
// listener's bound in all: the listener takes the crowd from its backlog as it comes, closing at
// once the connections of addresses that hold their share and letting others take the places of
// those that hold the most, so a person's Connect from another address is answered within about
// a second, not behind thousands of slow clients in the backlog.
TEST(SlowClientsTest, APersonIsAnsweredWithinASecondBehindSlowBodiesFromFiftySixAddresses) {
    constexpr std::size_t kAddresses = 56, kShare = 256, kCrowd = kAddresses * kShare;
    if (!MakeRoomForDescriptors(kCrowd + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kCrowd + 256;
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir).Exe};
    StartWithFewDescriptors(program, kServiceDescriptors);
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    TSlowClients crowd;
    for (std::size_t a = 0; a < kAddresses; ++a)
        crowd.Open(port, "127.0.1." + std::to_string(10 + a), kShare,
                   "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"
                   "<soap:Envelope");

    const auto start = std::chrono::steady_clock::now();
    const TSOAPReply reply = ConnectFrom(dir, "127.0.0.2", 2);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_FALSE(reply.SessionId.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500) * WaitScale());
    StopAndExpectTheCrowdWithinTheBound(program, dir, crowd, kCrowd);
}

// Three addresses hold their whole share of slow heads on the web documents listener, more than
// its bound in all: a page asked for from a fourth address comes within about a second.
TEST(SlowClientsTest, APageComesWithinASecondWhileThreeAddressesHoldSlowHeadsOnTheWebListener) {
    constexpr std::size_t kAddresses = 3, kShare = 256, kCrowd = kAddresses * kShare;
    if (!MakeRoomForDescriptors(kCrowd + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kCrowd + 256;
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "", "WebPort=0\nDisableWebServer=0\n").Exe};
    for (const char* file : {"IIeQIR3Service.xml", "eQIR3_WSDL.htm"})
        std::filesystem::copy_file(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + file,
                                   dir.File(std::string("root/config/") + file));
    StartWithFewDescriptors(program, kServiceDescriptors);
    ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeyWebPort) != 0; }));
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeyWebPort));
    TSlowClients crowd;
    for (std::size_t a = 0; a < kAddresses; ++a)
        crowd.Open(port, "127.0.0." + std::to_string(10 + a), kShare, "GET /wsdl/IIeQIR3Service HTTP/1.1\r\nHo");

    ExpectWsdlPageAnsweredAtOnce(port, "127.0.0.2");
    program.Stop();
}

// One address opens more CORBA connections than the server has descriptors, each with half a
// GIOP header and then silence. The broker closes those beyond its bounds as soon as it takes
// them up, so the server keeps descriptors for the rest of its work (the sanitizers' own checks
// need some too), a SOAP client is answered meanwhile, and SIGTERM then stops it cleanly.
TEST(SlowClientsTest, SoapIsAnsweredWhileOneAddressFloodsTheCorbaPortAndTheStopIsClean) {
    constexpr std::size_t kDescriptors = 256, kFlood = 300;
    if (!MakeRoomForDescriptors(kFlood + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << kFlood + 256;
    const std::string kHalfGiopHeader("GIOP\x01\x02", 6);
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "", "DisableCORBA=0\nCorbaPort=0\n").Exe};
    StartWithFewDescriptors(program, kDescriptors);
    ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeyCorbaPort) != 0; }));
    TSlowClients flood;
    const std::size_t opened = flood.Open(static_cast<std::uint16_t>(BoundPort(dir, KeyCorbaPort)),
                                          "127.0.0.1", kFlood, kHalfGiopHeader);
    EXPECT_GE(opened, kDescriptors / 2);

    const TSOAPReply reply = ConnectFrom(dir, "127.0.0.2", 5);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Fault, "");
    EXPECT_FALSE(reply.SessionId.empty());
    // Beyond the bound in all (an eighth of the descriptors) the flood's connections are closed.
    EXPECT_TRUE(WaitUntil([&] { return flood.Size() - flood.ClosedByServer() <= kDescriptors / 8; }))
        << flood.Size() - flood.ClosedByServer() << " of " << flood.Size() << " still open";
    program.Stop(); // exit code 0
    // Some 270 closed beyond the bound make one line, or two when the stop writes the rest of
    // the minute.
    const std::string log = ServerLogOf(dir);
    const std::size_t boundLines =
        TimesIn(log, std::to_string(kDescriptors / 8) + " connections open, the most it holds");
    EXPECT_GE(boundLines, 1u) << log;
    EXPECT_LE(boundLines, 2u) << log;
}

} // namespace
} // namespace eqir::test
