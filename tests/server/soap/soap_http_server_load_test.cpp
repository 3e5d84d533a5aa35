// The listener under many clients at once that behave well and badly together: each
// well-behaved client gets its own answers in order, clients that end, stall or never read
// hold up no one and are forgotten, and a stop with all of them open ends every thread.

#include "server/soap/soap_http_server.h"
#include "support/raw_http_client.h"
#include "support/simulated_clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::PostRequest;

// Echoes the body; a request whose body is `blockBody` waits until released. Every answer has
// an after-sent step, as the SOAP sessions' answers do.
class LoadEchoProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& r) override {
        {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return r.Body != blockBody || !block; });
            --running;
        }
        THttpAnswer a;
        a.Body = r.Body.starts_with("big ") ? std::string(1u << 20, 'b') : "[" + r.Body + "]";
        a.AfterSent = [this] { ++afterSent; };
        return a;
    }
    THttpAnswer Fault(const THttpRequest&, const std::string& message) override {
        THttpAnswer a;
        a.Body = "fault: " + message;
        return a;
    }
    bool WaitRunning(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        block = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string blockBody = "block";
    bool block = false;
    int running = 0;
    std::atomic<int> afterSent{0};
};

// Counts the requests of each gate that run at once; every third waits a little, so others
// come meanwhile and queue.
class PlaceCountingProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& r) override {
        const bool gateway = r.Path == "/soap/IIPMSGateway";
        std::atomic<int>& running = gateway ? gatewayRunning : engineRunning;
        std::atomic<int>& most = gateway ? gatewayMost : engineMost;
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (r.Body.size() % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        else
            std::this_thread::yield();
        --running;
        THttpAnswer a;
        a.Body = "[" + r.Body + "]";
        return a;
    }
    THttpAnswer Fault(const THttpRequest&, const std::string& message) override {
        THttpAnswer a;
        a.Body = "fault: " + message;
        return a;
    }

    std::atomic<int> engineRunning{0}, gatewayRunning{0}, engineMost{0}, gatewayMost{0};
};

// A loopback client that can end its sending side and read answers by Content-Length; every
// wait is bounded, so a server that stops answering fails the test instead of hanging it.
class LoadClient {
public:
    explicit LoadClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoadClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (connected_ && sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return connected_;
    }
    void EndSending() { ::shutdown(fd_, SHUT_WR); }

    /// The body of the next answer; nullopt when the connection ended or nothing came in time.
    std::optional<std::string> Answer() {
        for (;;) {
            const auto headEnd = pending_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const auto at = pending_.find("Content-Length: ");
                if (at == std::string::npos || at > headEnd)
                    return std::nullopt;
                const std::size_t length = std::stoul(pending_.substr(at + 16));
                if (pending_.size() >= headEnd + 4 + length) {
                    std::string body = pending_.substr(headEnd + 4, length);
                    pending_.erase(0, headEnd + 4 + length);
                    return body;
                }
            }
            if (!Fill())
                return std::nullopt;
        }
    }

    /// True when the server ends the connection within the bound, with nothing more sent.
    bool EndedByServer(std::chrono::milliseconds bound) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    bool Fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000 * test::WaitScale()) <= 0)
            return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

class SoapHttpServerLoadTest : public ::testing::Test {
protected:
    void StartServer(unsigned ioThreads, unsigned idleSeconds = 120,
                     std::function<bool(const std::string&)> acceptPeer = nullptr,
                     IClock* clock = nullptr) {
        THttpServerOptions options;
        options.Clock = clock;
        options.AcceptPeer = std::move(acceptPeer);
        options.Address = "127.0.0.1";
        options.IoThreads = ioThreads;
        options.MaxWorkers = 8;
        options.IdleSeconds = idleSeconds;
        server = std::make_unique<TSOAPHttpServer>(processor, options);
        server->Start();
    }

    test::TSimulatedClock clock; // outlives the server
    LoadEchoProcessor processor;
    std::unique_ptr<TSOAPHttpServer> server;
};

// A client that ends its sending side right behind its last bytes gets the answers it asked
// for, and the connection is then closed and forgotten at once, not left to the idle close:
// also when the end arrived together with bytes not yet read (before the accept, or behind a
// request still running), and when those bytes are only part of a head.
TEST_F(SoapHttpServerLoadTest, AClientThatEndsItsSideIsAnsweredThenClosedAtOnce) {
    struct Case {
        const char* name;
        bool behindARunningRequest;
        bool lastIsWhole; // else the client ends in the middle of a head
        bool endedBeforeAccept = false; // bytes and end wait in the socket for the accept
    };
    const Case cases[] = {
        {"a request alone", false, true},
        {"a request behind a running one", true, true},
        {"half a head alone", false, false},
        {"half a head behind a running request", true, false},
        {"a request before the accept", false, true, true},
        {"half a head before the accept", false, false, true},
    };
    for (unsigned ioThreads : {1u, 2u})
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SCOPED_TRACE(ioThreads);
        server.reset();
        processor.block = k.behindARunningRequest;
        std::mutex acceptMutex;
        std::condition_variable acceptWake;
        bool clientEnded = false;
        StartServer(ioThreads, 120, [&](const std::string&) {
            std::unique_lock lock(acceptMutex);
            acceptWake.wait(lock, [&] { return clientEnded || !k.endedBeforeAccept; });
            return true;
        });
        LoadClient c(server->Port());
        std::vector<std::string> bodies;
        if (k.behindARunningRequest) {
            ASSERT_TRUE(c.Send(PostRequest("/soap/IIeQIR3Service", "block")));
            ASSERT_TRUE(processor.WaitRunning(1));
            bodies.push_back("block");
        }
        if (k.lastIsWhole) {
            ASSERT_TRUE(c.Send(PostRequest("/soap/IIeQIR3Service", "last")));
            bodies.push_back("last");
        } else {
            ASSERT_TRUE(c.Send("POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: x\r\nCont"));
        }
        c.EndSending();
        {
            std::lock_guard lock(acceptMutex);
            clientEnded = true;
            acceptWake.notify_all();
        }
        processor.Release();
        for (const std::string& body : bodies)
            EXPECT_EQ(c.Answer().value_or("(none)"), "[" + body + "]");
        // Far below the idle close of 120 s.
        EXPECT_TRUE(c.EndedByServer(std::chrono::milliseconds(5000) * test::WaitScale()));
        EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 0; }));
    }
}

// The idle close reaches a connection in every state in which it waits for its client, also
// while answers wait for a client that does not read them: the thread that waits to run the
// answer's after-sent step is freed and its place in the gate passes on. A request that runs
// longer than the idle time is not cut off.
TEST_F(SoapHttpServerLoadTest, TheIdleCloseFreesConnectionsThatWaitForTheirClientInAnyState) {
    struct Case {
        const char* name;
        std::string bytes;
        bool running = false; // a request that runs on past the idle time
    };
    std::string deafBytes;
    for (int i = 0; i < 24; ++i) // far more answer bytes than the sockets buffer
        deafBytes += PostRequest("/soap/IIeQIR3Service", "big " + std::to_string(i));
    const Case cases[] = {
        {"silent", ""},
        {"half a head", "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: x\r\nCont"},
        {"a body never finished",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"},
        {"never reads its answers", deafBytes},
        {"a request running", PostRequest("/soap/IIeQIR3Service", "block"), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        server.reset();
        processor.block = k.running;
        StartServer(2, 30, nullptr, &clock);
        LoadClient c(server->Port());
        ASSERT_TRUE(c.Send(k.bytes));
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 1; }));
        if (k.running) {
            ASSERT_TRUE(processor.WaitRunning(1));
        }
        if (k.bytes == deafBytes) { // an answer waits for the client: its request keeps its place
            ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Running == 1; }));
        }
        const int afterBefore = processor.afterSent.load();
        clock.Advance(std::chrono::seconds(31));
        if (k.running) {
            // Not silent while it runs: kept, and answered once it ends.
            EXPECT_FALSE(c.EndedByServer(std::chrono::milliseconds(300)));
            processor.Release();
            EXPECT_EQ(c.Answer().value_or("(none)"), "[block]");
            continue;
        }
        // An answer may still have been taken by the socket up to the first advance: its
        // silence began a little later, so the clock moves on again (a few times at most).
        for (int i = 0; i < 4 && !test::WaitUntil([&] { return server->Pool().Connections == 0; },
                                                  std::chrono::milliseconds(2000));
             ++i)
            clock.Advance(std::chrono::seconds(31));
        EXPECT_EQ(server->Pool().Connections, 0u);
        // Nothing runs or waits any more; an answer that waited had its after-sent step.
        EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Running == 0 && server->Pool().Waiting == 0; }));
        if (k.bytes == deafBytes) {
            EXPECT_GT(processor.afterSent.load(), afterBefore);
        }
    }
}

// Well-behaved clients that pipeline get every answer, in order, while other clients at the
// same time connect and end at once, send half a head and end, send a head byte by byte, or
// never read their (large) answers; those that ended are forgotten, the threads stay bounded,
// and a stop with everything still open and sending ends every thread and forgets every
// connection.
TEST_F(SoapHttpServerLoadTest, PipeliningClientsAreAnsweredInOrderAmongClientsThatMisbehave) {
    for (unsigned ioThreads : {2u, 4u}) {
        SCOPED_TRACE(ioThreads);
        server.reset();
        StartServer(ioThreads);
        const std::uint16_t port = server->Port();
        std::atomic<int> wrong{0}, answered{0};
        std::atomic<bool> stopChurn{false};
        std::vector<std::thread> clients;

        // Never reads: its answers fill the socket and wait there.
        LoadClient deaf(port);
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(deaf.Send(PostRequest("/soap/IIeQIR3Service", "big " + std::to_string(i))));
        // Ends its sending side halfway through a head; stays open.
        LoadClient half(port);
        ASSERT_TRUE(half.Send("POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: x\r\nContent-Le"));

        constexpr int kPipeliners = 12, kRounds = 15;
        for (int p = 0; p < kPipeliners; ++p)
            clients.emplace_back([&, p] {
                LoadClient c(port);
                for (int round = 0; round < kRounds; ++round) {
                    std::string bytes;
                    for (int i = 0; i < 3; ++i)
                        bytes += PostRequest("/soap/IIeQIR3Service",
                                             std::to_string(p) + "." + std::to_string(round) + "." + std::to_string(i));
                    if (!c.Send(bytes)) {
                        ++wrong;
                        return;
                    }
                    for (int i = 0; i < 3; ++i) {
                        const std::string want = "[" + std::to_string(p) + "." + std::to_string(round) + "." +
                                                 std::to_string(i) + "]";
                        if (c.Answer() != want)
                            ++wrong;
                        else
                            ++answered;
                    }
                }
            });
        clients.emplace_back([&] { // byte by byte
            LoadClient c(port);
            for (char b : PostRequest("/soap/IIeQIR3Service", "slow"))
                c.Send(std::string(1, b));
            if (c.Answer() != "[slow]")
                ++wrong;
        });
        for (int t = 0; t < 2; ++t)
            clients.emplace_back([&] { // connect and end at once, or after half a head
                for (int i = 0; !stopChurn; ++i) {
                    LoadClient c(port);
                    if (i % 2)
                        c.Send("POST /soap/IIeQIR3Service HTTP/1.1\r\nHo");
                }
            });
        for (int p = 0; p < kPipeliners + 1; ++p)
            clients[static_cast<std::size_t>(p)].join();
        stopChurn = true;
        for (std::size_t p = kPipeliners + 1; p < clients.size(); ++p)
            clients[p].join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(answered.load(), kPipeliners * kRounds * 3);
        // The churned connections are gone; the deaf and the half one stay.
        EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 2; }))
            << server->Pool().Connections;
        // Sets' threads, the gate's places and the watcher's lending: no thread per connection.
        EXPECT_LE(server->Pool().Threads, ioThreads + 8 + 4);

        // Stop while clients are sending and a request is running.
        {
            std::lock_guard lock(processor.mutex);
            processor.block = true;
        }
        std::atomic<bool> stopSending{false};
        std::vector<std::thread> senders;
        LoadClient blocked(port);
        ASSERT_TRUE(blocked.Send(PostRequest("/soap/IIeQIR3Service", "block")));
        ASSERT_TRUE(processor.WaitRunning(1));
        for (int p = 0; p < 6; ++p)
            senders.emplace_back([&, p] {
                while (!stopSending) {
                    LoadClient c(port);
                    for (int i = 0; i < 50 && !stopSending; ++i)
                        if (!c.Send(PostRequest("/soap/IIeQIR3Service", std::to_string(p))) || !c.Answer())
                            break;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let them be mid-flight
        std::thread releaser([&] {
            // The running request ends only after the stop began.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            processor.Release();
        });
        const auto start = std::chrono::steady_clock::now();
        server->Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        releaser.join();
        stopSending = true;
        for (auto& s : senders)
            s.join();
        EXPECT_LT(took, std::chrono::seconds(10) * test::WaitScale());
        EXPECT_EQ(server->Pool().Connections, 0u);
        EXPECT_TRUE(half.EndedByServer(std::chrono::milliseconds(5000) * test::WaitScale()));
    }
}

// Many clients at once, each sending two requests at a time, into gates of few places: no more
// requests of a gate run at once than it has places, each connection's answers come in order,
// and at the end nothing runs or waits (a place given back while a request queued for it
// reached that request).
TEST_F(SoapHttpServerLoadTest, BusyGatesRunNoMoreThanTheirPlacesAndLeaveNoRequestWaiting) {
    struct Case {
        unsigned ioThreads, enginePlaces, gatewayPlaces;
    };
    for (const Case k : {Case{2, 1, 1}, Case{4, 2, 1}, Case{4, 3, 2}}) {
        SCOPED_TRACE(std::to_string(k.ioThreads) + " threads, places " + std::to_string(k.enginePlaces) +
                     "/" + std::to_string(k.gatewayPlaces));
        PlaceCountingProcessor counting;
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        options.IoThreads = k.ioThreads;
        options.MaxWorkers = k.enginePlaces;
        options.MaxGatewayWorkers = k.gatewayPlaces;
        options.GatewayEnabled = [](const std::string&) { return true; };
        TSOAPHttpServer busy(counting, options);
        busy.Start();
        constexpr int kClients = 12, kRounds = 40;
        std::atomic<int> wrong{0}, answered{0};
        std::vector<std::thread> clients;
        for (int p = 0; p < kClients; ++p)
            clients.emplace_back([&, p] {
                const char* path = p % 3 == 0 ? "/soap/IIPMSGateway" : "/soap/IIeQIR3Service";
                LoadClient c(busy.Port());
                for (int round = 0; round < kRounds; ++round) {
                    const std::string first = std::to_string(p) + "." + std::to_string(round);
                    const std::string second = first + ".b";
                    if (!c.Send(PostRequest(path, first) + PostRequest(path, second))) {
                        ++wrong;
                        return;
                    }
                    for (const std::string& body : {first, second}) {
                        if (c.Answer() != "[" + body + "]")
                            ++wrong;
                        else
                            ++answered;
                    }
                }
            });
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(answered.load(), kClients * kRounds * 2);
        EXPECT_LE(counting.engineMost.load(), static_cast<int>(k.enginePlaces));
        EXPECT_LE(counting.gatewayMost.load(), static_cast<int>(k.gatewayPlaces));
        // The gates were full at times: requests queued.
        EXPECT_EQ(counting.engineMost.load(), static_cast<int>(k.enginePlaces));
        EXPECT_TRUE(test::WaitUntil([&] { return busy.Pool().Running == 0 && busy.Pool().Waiting == 0; }))
            << busy.Pool().Running << " running, " << busy.Pool().Waiting << " waiting";
    }
}

} // namespace
} // namespace eqir
