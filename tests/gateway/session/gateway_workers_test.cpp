#include "foundation/logger.h"
#include "platform/sysutils.h"
#include "platform/thread_slice.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/raw_http_client.h"
#include "support/refused_slices.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <sstream>
#include <thread>

namespace eqir {
namespace {

// A gateway session that holds its worker until the test lets it go.
struct THold {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Released = false;
};

class HoldingGatewaySession : public TBaseSOAPServerUser {
public:
    explicit HoldingGatewaySession(THold& hold) : hold_(hold) {}
    bool Execute(Te3SOAPParser& message, const std::string&) override {
        std::unique_lock lock(hold_.Mutex);
        hold_.Changed.wait(lock, [&] { return hold_.Released; });
        message.SetReturn("released");
        return true;
    }
    bool FinishedSession() override { return true; }

private:
    THold& hold_;
};

void RegisterHoldingMaker(TSOAPUserList& sessions, THold& hold) {
    sessions.RegisterMaker("/soap/IIPMSGateway",
                           {[&hold](Te3SOAPParser& m) -> std::shared_ptr<TBaseSOAPServerUser> {
                                auto s = std::make_shared<HoldingGatewaySession>(hold);
                                s->Namespace = GatewayServiceNamespace;
                                m.Namespace = s->Namespace;
                                return s;
                            },
                            false});
}

// Unset, the gateway's places are half the processors less one, at least two.
TEST(GatewayWorkersTest, UnsetPlacesLeaveMoreThanHalfTheProcessorsToTheGuiEngine) {
    const struct {
        unsigned Processors;
        unsigned Places;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 3}, {12, 5}, {16, 7}, {64, 31}};
    for (const auto& c : cases)
        EXPECT_EQ(DefaultGatewayWorkers(c.Processors), c.Places) << c.Processors << " processors";
}

// The gateway's places: as configured, or the machine's default when not, so gateway requests,
// each a millisecond of processor work, leave processors to the GUI engine.
TEST(GatewayWorkersTest, GuiEngineRequestsNeverWaitBehindGatewayRequests) {
    const unsigned machine = DefaultGatewayWorkers(std::thread::hardware_concurrency());
    const struct {
        unsigned Configured;
        unsigned Places;
    } cases[] = {{8, 8}, {3, 3}, {0, machine}};
    for (const auto& c : cases) {
        SCOPED_TRACE("configured " + std::to_string(c.Configured));
        THold hold;
        TSOAPUserList sessions(nullptr);
        RegisterHoldingMaker(sessions, hold);
        TSOAPRequestProcessor processor(sessions, nullptr);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        options.MaxWorkers = 2;
        options.MaxGatewayWorkers = c.Configured;
        options.GatewayEnabled = [](const std::string&) { return true; };
        TSOAPHttpServer server(processor, options);
        server.Start();

        const int gatewayCalls = static_cast<int>(c.Places) + 2;
        std::vector<int> statuses(static_cast<std::size_t>(gatewayCalls), 0);
        std::vector<std::thread> callers;
        for (int i = 0; i < gatewayCalls; ++i)
            callers.emplace_back([&, i] {
                test::TSOAPClient client(server.Port(), "/soap/IIPMSGateway");
                statuses[static_cast<std::size_t>(i)] =
                    client.Call("information", {{"meta", "<r/>"}}).Status;
            });
        // The places run, the other two wait in the gateway's own queue.
        ASSERT_TRUE(test::WaitUntil([&] {
            const auto pool = server.Pool();
            return pool.GatewayRunning == c.Places && pool.GatewayWaiting == 2;
        }));
        // The engine's places are all free: its requests are answered while the gateway's hold.
        for (int i = 0; i < 3; ++i) {
            test::TSOAPClient engine(server.Port());
            EXPECT_EQ(engine.Connect().Status, 200);
        }
        EXPECT_EQ(server.Pool().GatewayRunning, c.Places);
        EXPECT_EQ(server.Pool().Waiting, 2u);
        {
            std::lock_guard lock(hold.Mutex);
            hold.Released = true;
        }
        hold.Changed.notify_all();
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(statuses, std::vector<int>(static_cast<std::size_t>(gatewayCalls), 200));
        server.Stop();
    }
}

TEST(GatewayWorkersTest, PeersTheGatewayRefusesGetNotFound) {
    THold hold;
    hold.Released = true;
    TSOAPUserList sessions(nullptr);
    RegisterHoldingMaker(sessions, hold);
    TSOAPRequestProcessor processor(sessions, nullptr);
    std::string allowed = "192.0.2.1";
    std::vector<std::string> asked;
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    options.GatewayEnabled = [](const std::string&) { return true; };
    options.GatewayPeerAllowed = [&](const std::string& peer) {
        asked.push_back(peer);
        return peer == allowed;
    };
    TSOAPHttpServer server(processor, options);
    server.Start();
    test::TSOAPClient gateway(server.Port(), "/soap/IIPMSGateway");
    EXPECT_EQ(gateway.Call("information", {{"meta", "<r/>"}}).Status, 404);
    EXPECT_EQ(test::TSOAPClient(server.Port()).Connect().Status, 200); // the engine's path is not asked
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    allowed = "127.0.0.1";
    const auto served = gateway.Call("information", {{"meta", "<r/>"}});
    EXPECT_EQ(served.Status, 200);
    EXPECT_EQ(served.Return, "released");
    server.Stop();
}

// Answers every request and notes the slice of the thread that ran it, by path; a "slow" body
// keeps its thread long enough for the listener to lend its serving threads another one.
class SliceNotingProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& request) override {
        if (request.Body == "slow")
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto slice = ThreadSlice();
        {
            std::lock_guard lock(mutex_);
            seen_[request.Path].push_back(slice ? slice->count() : -1);
            threads_[request.Path].insert(::gettid());
        }
        THttpAnswer answer;
        answer.Body = "<ok/>";
        return answer;
    }
    THttpAnswer Fault(const THttpRequest&, const std::string&) override {
        THttpAnswer answer;
        answer.Status = 500;
        return answer;
    }
    std::map<std::string, std::vector<long>> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Threads that ran requests of both paths.
    std::size_t ThreadsOfBoth() {
        std::lock_guard lock(mutex_);
        std::size_t both = 0;
        for (const pid_t t : threads_["/soap/IIeQIR3Service"])
            both += threads_["/soap/IIPMSGateway"].count(t);
        return both;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<long>> seen_;
    std::map<std::string, std::set<pid_t>> threads_;
};

// GUI events and gateway requests in turn from several connections, some events slow enough
// that the serving threads are lent another one: every status.
std::vector<int> SendGuiAndGatewayRequestsInTurn(std::uint16_t port) {
    std::vector<int> statuses;
    std::mutex mutex;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            test::RawHttpClient gui(port), gateway(port);
            for (int i = 0; i < 12; ++i) {
                gui.Send(test::PostRequest("/soap/IIeQIR3Service", i % 4 == s ? "slow" : "event"));
                gateway.Send(test::PostRequest("/soap/IIPMSGateway", "information"));
                const int a = gui.Read().Status, b = gateway.Read().Status;
                std::lock_guard lock(mutex);
                statuses.push_back(a);
                statuses.push_back(b);
            }
        });
    for (auto& s : senders)
        s.join();
    return statuses;
}

THttpServerOptions SliceTestOptions() {
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    options.IoThreads = 2;
    options.MaxGatewayWorkers = 2;
    options.GatewayEnabled = [](const std::string&) { return true; };
    return options;
}

// A GUI event, woken on a processor busy with gateway work, runs at once: the listener's serving
// threads run on the shortest slice, gateway requests on the machine's default. A thread that
// has run gateway requests and then serves GUI events (or the other way round) has the slice
// of what it runs now.
TEST(GatewayWorkersTest, GuiEventsRunOnTheShortestSliceAndGatewayRequestsOnTheDefault) {
    if (!test::KernelTakesThreadSlices())
        GTEST_SKIP() << "this kernel has no per-thread slices";
    std::optional<std::chrono::microseconds> machineDefault;
    std::thread([&] { machineDefault = ThreadSlice(); }).join();
    ASSERT_TRUE(machineDefault.has_value());

    SliceNotingProcessor processor;
    TSOAPHttpServer server(processor, SliceTestOptions());
    server.Start();
    const std::vector<int> statuses = SendGuiAndGatewayRequestsInTurn(server.Port());
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
    // Threads that ran gateway requests served GUI events too, and so the other way round.
    EXPECT_GT(processor.ThreadsOfBoth(), 0u);
    server.Stop();

    auto seen = processor.Seen();
    const std::vector<long>& gui = seen["/soap/IIeQIR3Service"];
    const std::vector<long>& gateway = seen["/soap/IIPMSGateway"];
    ASSERT_EQ(gui.size(), 48u);
    ASSERT_EQ(gateway.size(), 48u);
    EXPECT_EQ(gui, std::vector<long>(gui.size(), static_cast<long>(kShortestThreadSlice.count())));
    EXPECT_EQ(gateway, std::vector<long>(gateway.size(), static_cast<long>(machineDefault->count())));
}

// Where the kernel refuses the slices (a system-call filter), the listener serves as before on
// the machine's default slice and says so once in its log.
TEST(GatewayWorkersTest, RefusedSlicesLeaveTheListenerServingAndAreLoggedOnce) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("server.log"));
    SliceNotingProcessor processor;
    std::optional<std::chrono::microseconds> machineDefault;
    std::vector<int> statuses;
    // The listener's threads are all started from this thread, so all have the filter.
    std::thread([&] {
        machineDefault = ThreadSlice();
        ASSERT_TRUE(test::RefuseSchedulingAttributesOnThisThread());
        TSOAPHttpServer server(processor, SliceTestOptions(), &log);
        server.Start();
        statuses = SendGuiAndGatewayRequestsInTurn(server.Port());
        server.Stop();
    }).join();
    ASSERT_EQ(statuses.size(), 96u);
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
    ASSERT_TRUE(machineDefault.has_value());
    for (const auto& [path, slices] : processor.Seen())
        EXPECT_EQ(slices, std::vector<long>(slices.size(), static_cast<long>(machineDefault->count()))) << path;

    std::ifstream in(dir.File("server.log"));
    std::stringstream text;
    text << in.rdbuf();
    std::size_t lines = 0;
    for (std::size_t at = text.str().find("time slices"); at != std::string::npos;
         at = text.str().find("time slices", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text.str();
}

} // namespace
} // namespace eqir
