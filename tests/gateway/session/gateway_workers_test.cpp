/*
 * Tests how the SOAP HTTP server keeps gateway requests in their own worker places and queue apart
 * from the GUI engine's, and how it filters gateway peers. HoldingGatewaySession blocks every
 * gateway request on one shared THold until the test sets Released and notifies, so the test can
 * fill the gateway places on purpose. RegisterHoldingMaker installs that session for the gateway
 * path. The pool counts are then read from server.Pool() while the calls hang, and the calls
 * finish only after the release.
 */
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/raw_http_client.h"
#include "support/soap_client.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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
        // The predicate covers spurious wakeups and a release made before the wait; with Released
        // already true, as in the peer test, Execute returns at once.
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
                                // The parser takes the session's namespace.
                                s->Namespace = GatewayServiceNamespace;
                                m.Namespace = s->Namespace;
                                return s;
                            },
                            false});
}

// Unset, the gateway's places are a quarter of the processors, at least two.
TEST(GatewayWorkersTest, UnsetPlacesLeaveThreeQuartersOfTheProcessorsToTheGuiEngine) {
    const struct {
        unsigned Processors;
        unsigned Places;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {11, 2}, {12, 3}, {16, 4}, {64, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(DefaultGatewayWorkers(c.Processors), c.Places) << c.Processors << " processors";
}

// The gateway's places: as configured, or the machine's default when not, so gateway requests,
// each a millisecond of processor work, leave processors to the GUI engine.
TEST(GatewayWorkersTest, GuiEngineRequestsNeverWaitBehindGatewayRequests) {
    // The 0 case below means unset, so it expects this machine's default.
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

        // Two more calls than places, so exactly two must queue behind the held ones.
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
            // The default path is the engine's, so these calls need the engine's places only.
            test::TSOAPClient engine(server.Port());
            EXPECT_EQ(engine.Connect().Status, 200);
        }
        EXPECT_EQ(server.Pool().GatewayRunning, c.Places);
        // Still two waiting after the engine calls: the engine's requests never joined a queue.
        EXPECT_EQ(server.Pool().Waiting, 2u);
        {
            // Set under the mutex so no waiting session can check the flag and miss the change
            // before notify_all.
            std::lock_guard lock(hold.Mutex);
            hold.Released = true;
        }
        hold.Changed.notify_all();
        for (auto& caller : callers)
            caller.join();
        // Every gateway call, the queued ones included, is answered once released.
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
    // The first allowed peer is not the loopback address the client calls from, so the first
    // gateway call is refused.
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
    // The filter was asked once, for the gateway call alone.
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    // The lambda holds allowed by reference, so the next call sees the new value.
    allowed = "127.0.0.1";
    const auto served = gateway.Call("information", {{"meta", "<r/>"}});
    EXPECT_EQ(served.Status, 200);
    EXPECT_EQ(served.Return, "released");
    server.Stop();
}

} // namespace
} // namespace eqir
