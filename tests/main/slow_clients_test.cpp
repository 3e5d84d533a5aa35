// The running server under crowds of slow clients from loopback addresses, connections that
// never finish their request's head: with the descriptors a service manager may give it, they
// take neither its descriptors nor its listener from other clients.

#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/slow_clients.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {
namespace {

const std::string kSlowHead = "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Le";

/// What the listener's limits are measured against: a descriptor limit far below the one of
/// the finding (20,000), so that a few thousand connections could take every descriptor.
constexpr std::size_t kServerDescriptors = 2048;

/// The server started with at most kServerDescriptors open files.
void StartWithFewDescriptors(TProgramRun& program) {
    const TSoftDescriptorLimit fewer(kServerDescriptors);
    ASSERT_TRUE(fewer.Set());
    program.Start();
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

} // namespace
} // namespace eqir::test
