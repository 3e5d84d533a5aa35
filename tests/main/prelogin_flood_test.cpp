// The running server against floods of sessions without a login: many loopback addresses each
// holding one and connecting again at once when it ends, while a person starts the client,
// types at the login screen and logs in; and tens of thousands of sessions from ever new
// addresses that start without their parameters and make room for each other, against the
// server's log and its note of the sessions it ended.
//
// CI runs them at a small scale (seconds); EQIR_FULL_SCALE=1 runs them at the scale they are
// meant for (minutes), and each prints what it measured.

#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace eqir::test {
namespace {

using TFloodClock = std::chrono::steady_clock;

/// Whether EQIR_FULL_SCALE=1 asks for the floods at their full scale.
bool FloodAtFullScale() {
    const char* text = std::getenv("EQIR_FULL_SCALE");
    return text && std::string_view(text) == "1";
}

/// The `n`th loopback address of the block 127.`block`.0.0 (250 to a third byte).
std::string FloodAddress(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." +
           std::to_string(1 + n % 250);
}

double FloodSeconds(TFloodClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

/// Bytes of every file of the server's log folder.
std::uintmax_t FloodLogBytes(const TempDir& dir) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/log")))
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    return bytes;
}

/// Addresses that each hold one session without a login and connect again as soon as the
/// server has ended theirs (they learn it from a Client.OnClientIdle), at full speed from a
/// few threads, until the flood is destroyed.
class TReconnectingFlood {
public:
    TReconnectingFlood(std::uint16_t port, const std::vector<std::string>& addresses, int threads) {
        for (const std::string& address : addresses) {
            clients_.push_back(std::make_unique<TSOAPClient>(port));
            clients_.back()->SourceAddress = address;
        }
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t, threads] { Run(t, threads); });
    }
    ~TReconnectingFlood() { done_ = true; }
    TReconnectingFlood(const TReconnectingFlood&) = delete;
    TReconnectingFlood& operator=(const TReconnectingFlood&) = delete;

    /// Connects sent, and those that made a session.
    long Asked() const { return asked_.load(); }
    long Made() const { return made_.load(); }
    /// Requests sent in all: the Connects and the looks whether a session still lives.
    long Requests() const { return asked_.load() + looks_.load(); }

private:
    void Run(int first, int step) {
        std::vector<bool> holds(clients_.size(), false);
        // A server that stopped answering fails the test; it must not end the test program.
        try {
            while (!done_)
                for (std::size_t i = static_cast<std::size_t>(first); i < clients_.size() && !done_;
                     i += static_cast<std::size_t>(step)) {
                    TSOAPClient& client = *clients_[i];
                    looks_ += holds[i] ? 1 : 0;
                    if (holds[i] && !client.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}")
                                         .Fault.starts_with("SOAP session not found"))
                        continue;
                    holds[i] = client.Connect().Return == "True";
                    ++asked_;
                    made_ += holds[i] ? 1 : 0;
                }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "flood thread " << first << ": " << e.what();
        }
    }

    std::vector<std::unique_ptr<TSOAPClient>> clients_;
    std::atomic<bool> done_{false};
    std::atomic<long> asked_{0}, made_{0}, looks_{0};
    // Last, so that the threads are joined before what they use goes.
    std::vector<std::jthread> threads_;
};

/// A flood of addresses that reconnect and the person who logs in meanwhile.
struct TPersonFloodCase {
    const char* Name;
    int Addresses;
    const char* General;       ///< "": the default table of 1,000 and share of 500
    std::chrono::seconds Lead; ///< the flood's time before the person connects
    std::chrono::seconds Typing;
};

// Addresses that each hold one session without a login and reconnect at full speed against
// the share of places without a login; a person connects once the flood runs, is at the login
// screen for the time a person needs and logs in within the time a person waits. The flood's
// newcomers meanwhile are refused far more often than they are let in.
TEST(PreLoginFloodTest, APersonAtTheLoginScreenLogsInInTimeWhileAddressesHoldOneEachAndReconnect) {
    static const TPersonFloodCase small[] = {
        {"60 addresses, share 30", 60, "MaxSessions=60\n", {}, std::chrono::seconds(5)}};
    static const TPersonFloodCase full[] = {
        // Past PreLoginMinSeconds: no place of the flood is kept by its age any more.
        {"700 addresses, typing 30 s", 700, "", std::chrono::seconds(70), std::chrono::seconds(30)},
        {"560 addresses, typing 10 s", 560, "", std::chrono::seconds(70), std::chrono::seconds(10)},
    };
    constexpr int Threads = 4;
    constexpr std::chrono::seconds PersonWaits{90};
    const bool fullScale = FloodAtFullScale();
    for (const auto& c : fullScale ? std::span<const TPersonFloodCase>(full)
                                   : std::span<const TPersonFloodCase>(small)) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string database = MakeUserManagedDatabase(dir, {"anna"});
        TProgramRun program{dir, InstallDebugProgram(dir, database, c.General)};
        program.Start();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
        std::vector<std::string> addresses;
        for (int i = 0; i < c.Addresses; ++i)
            addresses.push_back(FloodAddress(1, i));
        const std::uintmax_t logBefore = FloodLogBytes(dir);
        const std::size_t logStart = ServerLogOf(dir).size();
        const auto floodBegan = TFloodClock::now();
        auto running = std::make_unique<TReconnectingFlood>(port, addresses, Threads);
        const TReconnectingFlood& flood = *running;
        // Every address has asked more than ten times: the flood runs at full speed.
        ASSERT_TRUE(
            WaitUntil([&] { return flood.Asked() > 20 * c.Addresses; }, std::chrono::seconds(60)));
        ASSERT_TRUE(WaitUntil([&] { return TFloodClock::now() - floodBegan >= c.Lead; },
                              c.Lead + std::chrono::seconds(1)));
        const long askedBefore = flood.Asked(), madeBefore = flood.Made(),
                   requestsBefore = flood.Requests();
        const auto personBegan = TFloodClock::now();
        TSOAPClient person(port);
        person.SourceAddress = "127.0.9.1";
        TSoapGuiEngine engine(person, "");
        ASSERT_TRUE(StartToLoginScreen(engine)) << testing::PrintToString(engine.Problems);
        // The person types; the flood goes on.
        std::this_thread::sleep_for(c.Typing);
        EXPECT_TRUE(LogInAtLoginScreen(engine, "anna", "anna-pw"));
        const auto toLogin = TFloodClock::now() - personBegan;
        EXPECT_EQ(engine.Problems, std::vector<std::string>{});
        EXPECT_LT(toLogin, PersonWaits);
        const long floodAsked = flood.Asked() - askedBefore, floodMade = flood.Made() - madeBefore,
                   floodRequests = flood.Requests() - requestsBefore;
        EXPECT_GT(floodAsked, 500);
        EXPECT_LT(floodMade * 10, floodAsked) << floodMade << " of " << floodAsked;
        running.reset();
        const auto floodTook = TFloodClock::now() - floodBegan;
        program.Stop();
        // The flood's ends to make room are counted, not logged one by one.
        const std::string log = ServerLogOf(dir).substr(logStart);
        EXPECT_EQ(TimesIn(log, " ended without a login, to make room"), 0u);
        std::printf("[ figures  ] %s: logged in %.1f s after the Connect; meanwhile the flood sent "
                    "%.0f Connects a second (%ld, %ld made a session) and %.0f requests a second; "
                    "the logs grew by %ju bytes in %.0f s\n",
                    c.Name, FloodSeconds(toLogin), floodAsked / FloodSeconds(toLogin), floodAsked,
                    floodMade, floodRequests / FloodSeconds(toLogin),
                    FloodLogBytes(dir) - logBefore, FloodSeconds(floodTook));
    }
}

/// Connects from ever new addresses of 127.16.0.0/12, each asking once, at `rate` a second
/// from a few threads, until the flood is destroyed; with `startUp`, each session made then
/// passes the client's start-up as a client that shows the login screen does.
class TOneAskFlood {
public:
    TOneAskFlood(std::uint16_t port, int rate, bool startUp, int threads)
        : port_(port), rate_(rate), startUp_(startUp), began_(TFloodClock::now()) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this] { Run(); });
    }
    ~TOneAskFlood() { done_ = true; }
    TOneAskFlood(const TOneAskFlood&) = delete;
    TOneAskFlood& operator=(const TOneAskFlood&) = delete;

    long Asked() const { return asked_.load(); }
    long Made() const { return made_.load(); }

private:
    void Run() {
        const std::string startUp = EncodeEventValues(
            {{"IPAddress", LocalIPv4Address()}, {"ClientVersion", "99.0.0.0"}, {"Language", "EN"}});
        try {
            for (long n = next_++; !done_; n = next_++) {
                // Each Connect at its own moment: the rate holds whatever the answers take.
                std::this_thread::sleep_until(began_ +
                                              n * std::chrono::microseconds(1'000'000 / rate_));
                TSOAPClient client(port_);
                client.SourceAddress = "127." + std::to_string(16 + (n >> 16 & 15)) + "." +
                                       std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
                ++asked_;
                if (client.Connect().Return != "True")
                    continue;
                ++made_;
                if (startUp_)
                    client.ExecuteEvent("Client.OnClientInit", startUp);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "one-ask flood: " << e.what();
        }
    }

    const std::uint16_t port_;
    const int rate_;
    const bool startUp_;
    const TFloodClock::time_point began_;
    std::atomic<bool> done_{false};
    std::atomic<long> next_{0}, asked_{0}, made_{0};
    // Last, so that the threads are joined before what they use goes.
    std::vector<std::jthread> threads_;
};

/// A person at a client who tries until logged in: a try connects and starts the client to the
/// login screen, types for `typing` and logs in; after a failed try (refused, or the session
/// ended meanwhile) the person waits `betweenTries`. Its own time (typing and waiting) is
/// measured apart from the time the server's answers took.
struct TTryingPersonRun {
    int Tries = 0;
    bool LoggedIn = false;
    TFloodClock::duration Took{}, OwnTime{};
    /// How each try ended, one line each.
    std::string Story;
};

TTryingPersonRun TryUntilLoggedIn(std::uint16_t port, const std::string& address,
                                  const std::string& login, std::chrono::milliseconds typing,
                                  std::chrono::milliseconds betweenTries,
                                  TFloodClock::duration givesUp) {
    TTryingPersonRun run;
    const auto began = TFloodClock::now();
    while (!run.LoggedIn && TFloodClock::now() - began < givesUp) {
        if (run.Tries++ > 0) {
            std::this_thread::sleep_for(betweenTries);
            run.OwnTime += betweenTries;
        }
        TSOAPClient client(port);
        client.SourceAddress = address;
        TSoapGuiEngine engine(client, "");
        const auto tried = TFloodClock::now() - began;
        const auto told = [&](const char* what) {
            char line[64];
            std::snprintf(line, sizeof line, "%.1f s: %s: ", FloodSeconds(tried), what);
            run.Story +=
                line + (engine.Problems.empty() ? std::string() : engine.Problems.back()) + "\n";
        };
        if (!StartToLoginScreen(engine)) {
            told("no login screen");
            continue;
        }
        std::this_thread::sleep_for(typing);
        run.OwnTime += typing;
        run.LoggedIn = LogInAtLoginScreen(engine, login, login + "-pw");
        told(run.LoggedIn ? "logged in" : "no main window");
    }
    run.Took = TFloodClock::now() - began;
    return run;
}

/// A flood of addresses that each ask once.
struct TOneAskFloodCase {
    const char* Name;
    int Rate;
    bool StartUp;
};

// Addresses of 127.16.0.0/12 each ask once, at 20 and at 50 Connects a second, Connects only
// or each passing the start-up; once the flood has filled the share and held its places past
// PreLoginMinSeconds, two persons who need 30 s at the login screen try until logged in, one
// 5 s after a failed try, the other 60 s after. Each is in within 90 s of its own time. CI
// scales the share (50 places), the times, PreLoginMinSeconds and PreLoginRetrySeconds down
// by ten.
TEST(PreLoginFloodTest, PersonsLogInWithinNinetySecondsWhileEverNewAddressesAskOnceEach) {
    static const TOneAskFloodCase cases[] = {
        {"20/s, connects only", 20, false},
        {"50/s, connects only", 50, false},
        {"20/s, with start-ups", 20, true},
        {"50/s, with start-ups", 50, true},
    };
    const bool fullScale = FloodAtFullScale();
    const int scale = fullScale ? 1 : 10;
    const int share = fullScale ? 500 : 50;
    const auto scaled = [&](int seconds) {
        return std::chrono::milliseconds(seconds * 1000 / scale);
    };
    constexpr int Threads = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string database = MakeUserManagedDatabase(dir, {"anna", "bert"});
        // The hold of a place at the login screen keeps its margin over the typing in slow
        // builds, where the roads to the login screen and into the main window take longer.
        const std::string general =
            fullScale ? std::string()
                      : "MaxSessions=" + std::to_string(2 * share) +
                            "\nPreLoginMinSeconds=" + std::to_string(6 * WaitScale()) +
                            "\nPreLoginRetrySeconds=0.2\n";
        TProgramRun program{dir, InstallDebugProgram(dir, database, general)};
        program.Start();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
        const auto floodBegan = TFloodClock::now();
        auto running = std::make_unique<TOneAskFlood>(port, c.Rate, c.StartUp, Threads);
        const TOneAskFlood& flood = *running;
        // The share is full, and its places at the login screen were held past the minute.
        ASSERT_TRUE(WaitUntil([&] { return flood.Made() >= share; }, std::chrono::seconds(60)));
        std::this_thread::sleep_until(floodBegan + (c.StartUp ? scaled(70) : scaled(30)));
        const long madeBefore = flood.Made(), askedBefore = flood.Asked();
        TTryingPersonRun runs[2];
        {
            std::jthread typist([&] {
                runs[0] = TryUntilLoggedIn(port, "127.0.9.1", "anna", scaled(30), scaled(5),
                                           3 * scaled(90));
            });
            std::jthread patient([&] {
                runs[1] = TryUntilLoggedIn(port, "127.0.9.2", "bert", scaled(30), scaled(60),
                                           3 * scaled(90));
            });
        }
        const long floodMade = flood.Made() - madeBefore, floodAsked = flood.Asked() - askedBefore;
        running.reset();
        program.Stop();
        for (const auto& [run, who] :
             {std::pair{runs[0], "typist"}, std::pair{runs[1], "patient"}}) {
            SCOPED_TRACE(who);
            EXPECT_TRUE(run.LoggedIn) << run.Story;
            EXPECT_LE(run.OwnTime, scaled(90)) << run.Story;
            std::printf("[ figures  ] %s, %s: %s after %d tries, %.1f s (%.1f s its own)\n", c.Name,
                        who, run.LoggedIn ? "logged in" : "not in", run.Tries,
                        FloodSeconds(run.Took), FloodSeconds(run.OwnTime));
        }
        std::printf("[ figures  ] %s: the flood sent %ld Connects meanwhile, %ld made a session\n",
                    c.Name, floodAsked, floodMade);
    }
}

/// What a flood of sessions from ever new addresses did.
struct TNewcomerFloodResult {
    long Made = 0;    ///< Connects that made a session
    long Started = 0; ///< of them, start-ups the server ran (not ended before)
    TFloodClock::duration Took{};
};

/// `sessions` Connects from as many new addresses, each asking once (so each ranks as a person
/// does), each followed by the client's start-up without its parameters, at full speed from a
/// few threads.
TNewcomerFloodResult FloodOfNewcomers(std::uint16_t port, int sessions, int threads) {
    std::atomic<int> next{0};
    std::atomic<long> made{0}, started{0};
    const auto began = TFloodClock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                try {
                    for (int i = next++; i < sessions; i = next++) {
                        TSOAPClient client(port);
                        client.SourceAddress = FloodAddress(2, i);
                        if (client.Connect().Return != "True")
                            continue;
                        ++made;
                        const TSOAPReply reply =
                            client.ExecuteEvent("Client.OnClientInit", "{\r\n;\r\n}");
                        started += reply.Status == 200 && reply.Fault.empty() ? 1 : 0;
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "flood: " << e.what();
                }
            });
    }
    return {made.load(), started.load(), TFloodClock::now() - began};
}

/// The sum of the counts that begin the log's entries holding `text` (after their time).
long FloodSummedCounts(const std::string& log, const std::string& text) {
    long sum = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const std::size_t line = log.rfind('\n', at) + 1; // npos + 1: the first line
        const std::string entry = log.substr(line, at - line);
        const std::size_t count = entry.find_last_of(' ', entry.size() - 1);
        sum += std::stol(entry.substr(entry.rfind(' ', count - 1) + 1));
    }
    return sum;
}

// One person logs in and leaves the session alone until the server ends it, another is logged
// in when the server stops; after the restart sessions from ever new addresses start without
// their parameters and make room for each other (30,000 at full scale). Below DebugMode 3 the
// log gets summaries instead of a line per session, and each person's next request is still
// told why the session ended.
TEST(PreLoginFloodTest, AFloodOfSessionsIsSummarisedInTheLogAndPersonsAreStillToldWhyTheirsEnded) {
    const bool fullScale = FloodAtFullScale();
    const int sessions = fullScale ? 30000 : 600;
    const int maxSessions = fullScale ? 1000 : 40; // the default, or a share of 20
    constexpr int Threads = 4;
    constexpr std::uintmax_t MaxLogGrowth = 2 << 20;
    TempDir dir;
    const std::string database = MakeUserManagedDatabase(dir, {"anna"});
    // Seconds without a request end a logged-in session (more in slow builds, where one step
    // to the main window can take that long).
    char general[64];
    std::snprintf(general, sizeof general, "MaxSessions=%d\nSessionIdleMinutes=%.2f\n", maxSessions,
                  0.04 * WaitScale());
    TProgramRun program{dir, InstallDebugProgram(dir, database, general)};
    program.Start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const auto logIn = [&](TSOAPClient& person, const char* from) {
        person.SourceAddress = from;
        ASSERT_TRUE(LogInThroughLoginScreen(person, "anna", "anna-pw"));
    };
    TSOAPClient quiet(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    logIn(quiet, "127.0.9.1");
    TSOAPClient stopped(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    logIn(stopped, "127.0.9.2");
    // The other person's engine sends its idle event every half second meanwhile.
    auto idleSent = TFloodClock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (TFloodClock::now() - idleSent >= std::chrono::milliseconds(500)) {
                EXPECT_EQ(stopped.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
                idleSent = TFloodClock::now();
            }
            return TimesIn(ServerLogOf(dir), " without a request; it lived ") == 1;
        },
        std::chrono::seconds(60)));
    // The stop comes at once, while the quiet session's end may still be under way (its
    // log-out takes a while): that end keeps its own reason. The persons' start-ups are
    // counted as well: the flood's counts begin with the new start.
    program.Stop();
    program.Start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));
    const std::uintmax_t logBefore = FloodLogBytes(dir);
    const std::size_t logStart = ServerLogOf(dir).size();
    const TNewcomerFloodResult flood = FloodOfNewcomers(port, sessions, Threads);
    EXPECT_EQ(flood.Made, sessions);
    // The persons' clients come back with their session ids.
    const auto toldTo = [&](const TSOAPClient& person) {
        TSOAPClient back(port);
        back.SourceAddress = person.SourceAddress;
        back.SessionId = person.SessionId;
        return back.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault;
    };
    const std::string toldQuiet = toldTo(quiet);
    EXPECT_TRUE(
        toldQuiet.starts_with("SOAP session not found: the server ended this session after ") &&
        toldQuiet.ends_with(" without a request; the client must connect again"))
        << toldQuiet;
    EXPECT_EQ(toldTo(stopped), "SOAP session not found: the server ended this session because the "
                               "server stopped; the client must connect again");
    program.Stop();
    const std::uintmax_t logGrowth = FloodLogBytes(dir) - logBefore;
    const std::string log = ServerLogOf(dir).substr(logStart);
    // No line for each session, and the summaries count them all.
    EXPECT_EQ(TimesIn(log, " ended without a login, to make room"), 0u);
    EXPECT_EQ(TimesIn(log, "Could not found INPUT parameter \""), 0u);
    const long share = maxSessions / 2; // the places without a login the flood keeps
    EXPECT_EQ(
        FloodSummedCounts(log, " without a login ended to make room for new sessions in the last "),
        flood.Made - share);
    EXPECT_EQ(FloodSummedCounts(log, " without a login lacked start-up parameters "),
              flood.Started);
    EXPECT_LT(logGrowth, MaxLogGrowth);
    std::printf("[ figures  ] %d sessions in %.1f s (%.0f Connects a second): the logs grew by "
                "%ju bytes\n",
                sessions, FloodSeconds(flood.Took), flood.Made / FloodSeconds(flood.Took),
                logGrowth);
}

} // namespace
} // namespace eqir::test
