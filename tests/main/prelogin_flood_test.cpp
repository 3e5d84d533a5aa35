// The running server against a flood of sessions without a login from many loopback addresses,
// each holding one and connecting again at once when it ends, while a person starts the
// client, types at the login screen and logs in.

#include "platform/sysutils.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

// Sixty addresses against a share of thirty places (a table of sixty), reconnecting at full
// speed from four threads. A person typing for five seconds logs in; the flood's newcomers
// meanwhile are refused far more often than they are let in.
TEST(PreLoginFloodTest, APersonTypingAtTheLoginScreenLogsInWhileSixtyAddressesReconnect) {
    TempDir dir;
    const std::string database = MakeUserManagedDatabase(dir, {"anna"});
    TProgramRun program{dir, InstallDebugProgram(dir, database, "MaxSessions=60\n")};
    program.Start();
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    constexpr int Addresses = 60;
    constexpr int Threads = 4;
    std::vector<std::unique_ptr<TSOAPClient>> flood;
    for (int i = 0; i < Addresses; ++i) {
        flood.push_back(std::make_unique<TSOAPClient>(port));
        flood.back()->SourceAddress = "127.1.0." + std::to_string(1 + i);
    }
    std::atomic<bool> done{false};
    std::atomic<long> asked{0}, made{0};
    std::vector<std::jthread> threads;
    // However the test ends, the flood stops before its threads are joined.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop(
        &done, [](std::atomic<bool>* d) { *d = true; });
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            std::vector<bool> holds(Addresses, false);
            while (!done)
                for (int i = t; i < Addresses && !done; i += Threads) {
                    TSOAPClient& client = *flood[static_cast<std::size_t>(i)];
                    if (holds[static_cast<std::size_t>(i)] &&
                        !client.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}")
                             .Fault.starts_with("SOAP session not found"))
                        continue;
                    holds[static_cast<std::size_t>(i)] = client.Connect().Return == "True";
                    ++asked;
                    made += holds[static_cast<std::size_t>(i)] ? 1 : 0;
                }
        });
    // Every address has asked more than ten times: the flood runs at full speed.
    ASSERT_TRUE(WaitUntil([&] { return asked.load() > 20 * Addresses; }, std::chrono::seconds(60)));
    const long askedBefore = asked.load(), madeBefore = made.load();
    auto person = std::make_unique<TSOAPClient>(port);
    person->SourceAddress = "127.0.9.1";
    TSoapGuiEngine engine(*person, "");
    ASSERT_TRUE(StartToLoginScreen(engine)) << testing::PrintToString(engine.Problems);
    // The person types; the flood goes on.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(LogInAtLoginScreen(engine, "anna", "anna-pw"));
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    const long floodAsked = asked.load() - askedBefore, floodMade = made.load() - madeBefore;
    EXPECT_GT(floodAsked, 500);
    EXPECT_LT(floodMade * 10, floodAsked) << floodMade << " of " << floodAsked;
}

} // namespace
} // namespace eqir::test
