#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/soap/soap_http_server.h"
#include "support/raw_http_client.h"
#include "support/simulated_clock.h"
#include "support/slow_clients.h"
#include "support/text_count.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::PostRequest;
using test::RawHttpClient;

/// A failure of a class no handler knows (not derived from std::exception), as a database
/// engine's library throws.
struct OwnHandlerFailure {};

// Echoes the request back; can be told to fail or to wait for the test.
class EchoProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& r) override {
        {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold && (r.Body != blockBody || !block); });
            --running;
            requests.push_back(r);
        }
        if (r.Body == "fail")
            throw std::runtime_error("handler broke");
        if (r.Body == "own")
            throw OwnHandlerFailure();
        if (r.Body == "nomem")
            throw std::bad_alloc();
        THttpAnswer a;
        a.Body = r.Method + " " + r.Path + " [" + r.Body + "]";
        a.AfterSent = [this] { AfterAnswer(); };
        return a;
    }
    THttpAnswer Fault(const THttpRequest&, const std::string& message) override {
        THttpAnswer a;
        a.Body = "fault: " + message;
        return a;
    }
    bool LargeBodyAllowed(const THttpRequest& start) override {
        std::lock_guard lock(mutex);
        askedWith.push_back(start.Body.size());
        return largeBody ? largeBody(start) : true;
    }
    bool LoginMayEnlarge(const THttpRequest& head) override {
        std::lock_guard lock(mutex);
        return mayEnlarge ? mayEnlarge(head) : true;
    }
    std::optional<THttpAnswer> AnswerAtHead(const THttpRequest& head) override {
        std::lock_guard lock(mutex);
        return atHead ? atHead(head) : std::nullopt;
    }
    void AfterAnswer() {
        std::unique_lock lock(mutex);
        ++after;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdAfter; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        holdAfter = false;
        block = false;
        changed.notify_all();
    }
    std::vector<std::string> Bodies() {
        std::lock_guard lock(mutex);
        std::vector<std::string> bodies;
        for (const auto& r : requests)
            bodies.push_back(r.Body);
        return bodies;
    }
    bool WaitRunning(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, holdAfter = false;
    // Requests with this body wait until released; others run at once.
    std::string blockBody;
    bool block = false;
    int running = 0, after = 0;
    std::vector<THttpRequest> requests;
    // Whether a body past the bound for anybody may go on; every request may when empty.
    std::function<bool(const THttpRequest&)> largeBody;
    // The body bytes each such question came with.
    std::vector<std::size_t> askedWith;
    // Whether a login may take a body past that bound at all; every path may when empty.
    std::function<bool(const THttpRequest&)> mayEnlarge;
    // The answer to a head refused as it is; none when empty.
    std::function<std::optional<THttpAnswer>(const THttpRequest&)> atHead;
};

class SoapHttpServerTest : public ::testing::Test {
protected:
    void StartServer(THttpServerOptions options = {}, TApplicationLogger* log = nullptr) {
        options.Address = "127.0.0.1";
        options.GatewayEnabled = [this](const std::string&) { return gatewayOn.load(); };
        server = std::make_unique<TSOAPHttpServer>(processor, options, log);
        server->Start();
    }
    // A request leaves the gate just after its answer is written: wait for that, bounded.
    bool WaitQuiet() {
        return test::WaitUntil([&] { return server->Pool().Running == 0; });
    }
    test::RawHttpAnswer RoundTrip(const std::string& bytes) {
        RawHttpClient c(server->Port());
        c.Send(bytes);
        return c.Read();
    }

    /// Starts the server logging at level 1 into `file` of its own folder.
    void StartLoggingServer(THttpServerOptions options, const std::string& file = "server.log") {
        log.Level = 1;
        log.SetFileName(logDir.File(file));
        StartServer(options, &log);
    }
    std::string LogText(const std::string& file = "server.log") { return logDir.Read(file); }

    EchoProcessor processor;
    std::atomic<bool> gatewayOn{false};
    test::TSimulatedClock clock; // for the tests that give it to the server; outlives it
    test::TempDir logDir;
    TApplicationLogger log; // outlives the server
    std::unique_ptr<TSOAPHttpServer> server;
};

TEST(DefaultIoThreads, HalfTheProcessorsAndAtLeastTwo) {
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2},
                                                   {6, 3}, {8, 4}, {9, 4}, {64, 32}};
    for (const auto& [processors, loops] : cases)
        EXPECT_EQ(DefaultIoThreads(processors), loops) << processors << " processors";
}

TEST_F(SoapHttpServerTest, AcceptsOnlyTheSoapPostsAndAnswers404Otherwise) {
    StartServer();
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        const char* Name;
        bool Gateway;
        std::string Request;
        int Status;
    };
    const Case cases[] = {
        {"service post", false, PostRequest("/soap/IIeQIR3Service", "x"), 200},
        {"service any case", false, PostRequest("/SOAP/iieqir3service", "x"), 200},
        {"service with query", false, PostRequest("/soap/IIeQIR3Service?a=1", "x"), 200},
        {"empty body", false, PostRequest("/soap/IIeQIR3Service", ""), 404},
        {"no length", false, "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"get", false, "GET /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"unknown path", false, PostRequest("/soap/Other", "x"), 404},
        {"gateway off", false, PostRequest("/soap/IIPMSGateway", "x"), 404},
        {"mtom gateway off", false, PostRequest("/mtom/IIPMSGateway", "x"), 404},
        {"gateway on", true, PostRequest("/soap/IIPMSGateway", "x"), 200},
        {"gateway with query", true, PostRequest("/soap/IIPMSGateway?q", "x"), 404},
        {"chunked on service path", false,
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
        {"chunked on soap gateway", true,
         "POST /soap/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
        {"chunked on mtom gateway", true,
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 200},
        {"chunked mtom gateway off", false,
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
    };
    for (const Case& c : cases) {
        gatewayOn = c.Gateway;
        EXPECT_EQ(RoundTrip(c.Request).Status, c.Status) << c.Name;
    }
}

TEST_F(SoapHttpServerTest, AnswerHasTheExactLayout) {
    StartServer();
    RawHttpClient c(server->Port());
    c.Send(PostRequest("/soap/IIeQIR3Service", "<x/>", "SOAPAction: \"urn:a#ExecuteEvent\"\r\n"));
    const auto a = c.Read();
    EXPECT_EQ(a.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.Headers.at("CONTENT-TYPE"), "text/xml");
    EXPECT_EQ(a.Body, "POST /soap/IIeQIR3Service [<x/>]");
    ASSERT_EQ(processor.requests.size(), 1u);
    EXPECT_EQ(processor.requests[0].SOAPAction, "\"urn:a#ExecuteEvent\"");
    EXPECT_EQ(processor.requests[0].Host, "localhost");
    EXPECT_EQ(processor.requests[0].PeerAddress, "127.0.0.1");

    THttpAnswer fixed;
    fixed.Body = "<a/>";
    EXPECT_EQ(FormatHttpAnswer("HTTP/1.0", fixed),
              "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<a/>");
}

TEST_F(SoapHttpServerTest, BodyArrivingInSeveralWritesIsAssembled) {
    StartServer();
    RawHttpClient c(server->Port());
    const std::string request = PostRequest("/soap/IIeQIR3Service", "first-second-third");
    const std::size_t cut1 = request.find("first") + 3, cut2 = request.find("third");
    c.Send(request.substr(0, 20));
    c.Send(request.substr(20, cut1 - 20));
    c.Send(request.substr(cut1, cut2 - cut1));
    c.Send(request.substr(cut2));
    EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [first-second-third]");
}

TEST_F(SoapHttpServerTest, ChunkedBodyWithExtensionsSplitSizeLinesAndTrailers) {
    gatewayOn = true;
    StartServer();
    RawHttpClient c(server->Port());
    c.Send("POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/related\r\n"
           "Transfer-Encoding: chunked\r\n\r\n1");
    c.Send("a;name=value\r\n0123456789abcdefghijklmnop\r\n");
    c.Send("3\r\nxyz\r\n0\r\nX-Trailer: t\r\n\r\n");
    const auto a = c.Read();
    EXPECT_EQ(a.Body, "POST /mtom/IIPMSGateway [0123456789abcdefghijklmnopxyz]");
    ASSERT_EQ(processor.requests.size(), 1u);
    EXPECT_TRUE(processor.requests[0].Chunked);
    EXPECT_EQ(processor.requests[0].ContentType, "multipart/related");
}

TEST_F(SoapHttpServerTest, BadInputGets4xxAndTheServerGoesOn) {
    gatewayOn = true;
    THttpServerOptions options;
    options.MaxBodyBytes = 1000;
    options.MaxHeaderBytes = 2000;
    StartServer(options);
    struct Case {
        const char* Name;
        std::string Request;
        int Status;
    };
    const Case cases[] = {
        {"declared body over the limit",
         PostRequest("/soap/IIeQIR3Service", std::string(1001, 'x')), 413},
        {"chunked body over the limit",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
         "chunked\r\n\r\n400\r\n" +
             std::string(1024, 'x') + "\r\n0\r\n\r\n",
         413},
        {"size line not hex",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         400},
        {"header too large",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nX-Big: " + std::string(3000, 'h') +
             "\r\nContent-Length: 1\r\n\r\nx",
         400},
        {"bad content length", "POST /soap/IIeQIR3Service HTTP/1.1\r\nContent-Length: ab\r\n\r\nx",
         400},
        {"transfer encoding chunked, identity",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
         "identity\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
        {"transfer encoding identity",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n"
         "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
         400},
        {"transfer encoding in two fields",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"transfer encoding in upper case",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
    };
    for (const Case& c : cases) {
        RawHttpClient client(server->Port());
        client.Send(c.Request);
        EXPECT_EQ(client.Read().Status, c.Status) << c.Name;
        EXPECT_TRUE(client.ClosedByServer()) << c.Name;
    }
    EXPECT_EQ(RoundTrip(PostRequest("/soap/IIeQIR3Service", "ok")).Status, 200);
    EXPECT_TRUE(processor.requests.size() == 1u && processor.requests[0].Body == "ok");
}

TEST_F(SoapHttpServerTest, ABodyOfExactlyTheLimitIsTakenOneByteMoreIsNot) {
    THttpServerOptions options;
    options.MaxBodyBytes = 1000;
    gatewayOn = true;
    StartServer(options);
    auto chunked = [](std::size_t size) {
        return "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
               IntToHex(size, 1) + "\r\n" + std::string(size, 'c') + "\r\n0\r\n\r\n";
    };
    struct Case {
        const char* Name;
        std::string Request;
        int Status;
        std::size_t BodyBytes; ///< what the processor got; 0: it got no request
    };
    const Case cases[] = {
        {"declared, one byte under", PostRequest("/soap/IIeQIR3Service", std::string(999, 'x')),
         200, 999},
        {"declared, exactly the limit", PostRequest("/soap/IIeQIR3Service", std::string(1000, 'x')),
         200, 1000},
        {"declared, one byte over", PostRequest("/soap/IIeQIR3Service", std::string(1001, 'x')),
         413, 0},
        {"chunked, exactly the limit", chunked(1000), 200, 1000},
        {"chunked, one byte over", chunked(1001), 413, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard lock(processor.mutex);
            processor.requests.clear();
        }
        RawHttpClient client(server->Port());
        client.Send(c.Request);
        EXPECT_EQ(client.Read().Status, c.Status);
        const auto bodies = processor.Bodies();
        if (c.BodyBytes == 0) {
            EXPECT_TRUE(bodies.empty());
            EXPECT_TRUE(client.ClosedByServer());
        } else {
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_EQ(bodies[0].size(), c.BodyBytes);
        }
    }
}

/// A chunked request of `body` in chunks of at most 4 KiB.
std::string ChunkedPost(const std::string& target, const std::string& body) {
    std::string bytes =
        "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string chunk = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        bytes += size + chunk + "\r\n";
    }
    return bytes + "0\r\n\r\n";
}

// A body past the bound for anybody is read on only when the processor lets it: asked once, with
// the head and the body's start (never the whole of a large body), a refused request is answered
// 413 and closed without reaching the processor; a body within the bound, or any body with the
// bound off, is not asked about. A chunked body before a login is held to the same bound. A length
// past the bound on a path no login enlarges, and a head the processor refuses as it is, are
// answered at the head: the body is never sent.
TEST_F(SoapHttpServerTest, ABodyPastTheBoundForAnybodyIsReadOnOnlyWhenTheProcessorLetsIt) {
    constexpr std::size_t kBound = 1000, kLarge = 400000;
    const std::string gui = "/soap/IIeQIR3Service", mtom = "/mtom/IIPMSGateway";
    struct Case {
        const char* Name;
        std::size_t Bound;
        std::string Body;
        int Status;
        bool Asked;
        std::string Path = "/soap/IIeQIR3Service";
        bool Chunked = false;
        bool MayEnlarge = true;
        bool ClosedAtHead = false;
    };
    const Case cases[] = {
        {"at the bound", kBound, std::string(kBound, 'x'), 200, false},
        {"one byte past it", kBound, std::string(kBound + 1, 'x'), 413, true},
        {"large, refused", kBound, std::string(kLarge, 'x'), 413, true},
        {"large, let go on", kBound, "allowed" + std::string(kLarge, 'x'), 200, true},
        {"large, without the bound", 0, std::string(kLarge, 'x'), 200, false},
        {"chunked, within the bound", kBound, std::string(kBound, 'c'), 200, false, mtom, true},
        {"chunked, large, refused", kBound, std::string(kLarge, 'c'), 413, true, mtom, true},
        {"chunked, large, let go on", kBound, "allowed" + std::string(kLarge, 'c'), 200, true, mtom,
         true},
        {"no login enlarges: a length past the bound, at its head", kBound,
         std::string(kLarge, 'x'), 413, false, gui, false, false},
        {"no login enlarges: within the bound", kBound, std::string(kBound, 'x'), 200, false, gui,
         false, false},
        {"the path takes no request now, at its head", kBound, std::string(kLarge, 'x'), 503, false,
         gui, false, true, true},
    };
    gatewayOn = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        server.reset();
        {
            std::lock_guard lock(processor.mutex);
            processor.requests.clear();
            processor.askedWith.clear();
            processor.largeBody = [](const THttpRequest& r) {
                return r.Body.rfind("allowed", 0) == 0;
            };
            processor.mayEnlarge = [&c](const THttpRequest&) { return c.MayEnlarge; };
            processor.atHead = [&c](const THttpRequest&) -> std::optional<THttpAnswer> {
                if (!c.ClosedAtHead)
                    return std::nullopt;
                THttpAnswer closed;
                closed.Status = 503;
                closed.Body = "closed";
                return closed;
            };
        }
        THttpServerOptions options;
        options.MaxAnonymousBodyBytes = c.Bound;
        StartServer(options);
        RawHttpClient client(server->Port());
        const bool atHead = c.Status != 200 && !c.Asked;
        if (c.Chunked)
            client.Send(ChunkedPost(c.Path, c.Body));
        else if (atHead)
            client.Send(test::PostHead(c.Path, c.Body.size())); // the body never comes
        else
            client.Send(test::PostHead(c.Path, c.Body.size()), c.Body);
        const test::RawHttpAnswer answer = client.Read();
        EXPECT_EQ(answer.Status, c.Status);
        if (c.Status == 200) {
            EXPECT_EQ(answer.Body, "POST " + c.Path + " [" + c.Body + "]");
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
        if (c.ClosedAtHead) {
            EXPECT_EQ(answer.Body, "closed");
        }
        std::lock_guard lock(processor.mutex);
        EXPECT_EQ(processor.requests.size(), c.Status == 200 ? 1u : 0u);
        ASSERT_EQ(processor.askedWith.size(), c.Asked ? 1u : 0u);
        if (c.Asked) {
            EXPECT_GE(processor.askedWith[0], kBound);
            EXPECT_LT(processor.askedWith[0], std::min(c.Body.size(), kLarge / 2) + 1);
        }
    }
}

TEST_F(SoapHttpServerTest, KeepAliveRequestsAreAnsweredInOrder) {
    StartServer();
    RawHttpClient c(server->Port());
    c.Send(PostRequest("/soap/IIeQIR3Service", "one") + PostRequest("/soap/IIeQIR3Service", "two"));
    EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [one]");
    EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [two]");
    c.Send(PostRequest("/soap/IIeQIR3Service", "three", "Connection: close\r\n"));
    const auto last = c.Read();
    EXPECT_EQ(last.Headers.at("CONNECTION"), "close");
    EXPECT_TRUE(c.ClosedByServer());
}

// Requests sent at once on one connection: each reaches the handler with its own head and body
// only, nothing left over from the one before it.
TEST_F(SoapHttpServerTest, EachPipelinedRequestCarriesOnlyItsOwnHeadAndBody) {
    StartServer();
    struct Case {
        const char* Name;
        std::string Bytes;
        THttpRequest Expected; // PeerAddress and Chunked are not compared
    };
    const auto expect = [](std::string query, std::string version, std::string host,
                           std::string type, std::string action, std::string body) {
        THttpRequest r;
        r.Method = "POST";
        r.Path = "/soap/IIeQIR3Service";
        r.Query = std::move(query);
        r.Version = std::move(version);
        r.Host = std::move(host);
        r.ContentType = std::move(type);
        r.SOAPAction = std::move(action);
        r.Body = std::move(body);
        return r;
    };
    const std::vector<Case> cases = {
        {"every field",
         PostRequest("/soap/IIeQIR3Service?wsdl=1", "a long first body",
                     "SOAPAction: \"urn:x#ExecuteEvent\"\r\n"),
         expect("wsdl=1", "HTTP/1.1", "localhost", "text/xml", "\"urn:x#ExecuteEvent\"",
                "a long first body")},
        {"no optional field, HTTP/1.0 kept open",
         "POST /soap/IIeQIR3Service HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: "
         "2\r\n\r\nb2",
         expect("", "HTTP/1.0", "", "", "", "b2")},
        {"repeated fields: the first counts",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nhost: one\r\nHOST: two\r\nsoapaction: s1\r\n"
         "SOAPAction: s2\r\nContent-Type: a/b\r\nContent-Type: c/d\r\nContent-Length: 1\r\n\r\nc",
         expect("", "HTTP/1.1", "one", "a/b", "s1", "c")},
        {"again without fields", "POST /soap/IIeQIR3Service HTTP/1.1\r\nContent-Length: 1\r\n\r\nd",
         expect("", "HTTP/1.1", "", "", "", "d")},
    };
    std::string burst;
    for (const Case& c : cases)
        burst += c.Bytes;
    RawHttpClient client(server->Port());
    client.Send(burst);
    for (const Case& c : cases)
        EXPECT_EQ(client.Read().Body, "POST /soap/IIeQIR3Service [" + c.Expected.Body + "]")
            << c.Name;
    ASSERT_EQ(processor.requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        const THttpRequest& got = processor.requests[i];
        const THttpRequest& want = cases[i].Expected;
        EXPECT_EQ(got.Method, want.Method);
        EXPECT_EQ(got.Path, want.Path);
        EXPECT_EQ(got.Query, want.Query);
        EXPECT_EQ(got.Version, want.Version);
        EXPECT_EQ(got.Host, want.Host);
        EXPECT_EQ(got.ContentType, want.ContentType);
        EXPECT_EQ(got.TransferEncoding, "");
        EXPECT_EQ(got.SOAPAction, want.SOAPAction);
        EXPECT_EQ(got.Body, want.Body);
        EXPECT_EQ(got.PeerAddress, "127.0.0.1");
    }
}

// A client whose head comes a few bytes at a time keeps no other connection waiting, also when
// one thread serves them all, and the two heads read side by side stay apart.
TEST_F(SoapHttpServerTest, AHeadArrivingInPiecesHoldsUpNoOtherConnectionOfItsLoop) {
    THttpServerOptions options;
    options.IoThreads = 1; // one thread serves every connection
    StartServer(options);
    RawHttpClient slow(server->Port());
    RawHttpClient fast(server->Port());
    const std::string slowRequest =
        PostRequest("/soap/IIeQIR3Service?slow=1", "slow body", "SOAPAction: slow\r\n");
    int fastOnes = 0;
    for (std::size_t at = 0; at < slowRequest.size(); at += 7, ++fastOnes) {
        slow.Send(slowRequest.substr(at, 7));
        const std::string body = "fast " + std::to_string(fastOnes);
        fast.Send(PostRequest("/soap/IIeQIR3Service", body, "SOAPAction: fast\r\n"));
        ASSERT_EQ(fast.Read().Body, "POST /soap/IIeQIR3Service [" + body + "]") << "at byte " << at;
    }
    EXPECT_EQ(slow.Read().Body, "POST /soap/IIeQIR3Service [slow body]");
    std::lock_guard lock(processor.mutex);
    ASSERT_EQ(processor.requests.size(), static_cast<std::size_t>(fastOnes) + 1);
    for (const THttpRequest& r : processor.requests) {
        const bool isSlow = r.Body == "slow body";
        SCOPED_TRACE(r.Body);
        EXPECT_EQ(r.Query, isSlow ? "slow=1" : "");
        EXPECT_EQ(r.SOAPAction, isSlow ? "slow" : "fast");
        EXPECT_EQ(r.Host, "localhost");
    }
}

// An HTTP/1.0 client keeps its connection only when the answer says so.
TEST_F(SoapHttpServerTest, KeepAliveOfHttp10ClientsIsConfirmedInTheAnswer) {
    StartServer();
    struct Case {
        const char* Name;
        std::string Version;
        std::string Connection; // the request's Connection field, if any
        std::string Answered;   // the answer's Connection field, "" for none
        bool KeptOpen;
    };
    const Case cases[] = {
        {"1.0 asking for keep-alive", "1.0", "Keep-Alive", "keep-alive", true},
        {"1.0 asking in lower case", "1.0", "keep-alive", "keep-alive", true},
        {"1.0 without the field", "1.0", "", "close", false},
        {"1.0 asking for close", "1.0", "close", "close", false},
        {"1.1 without the field", "1.1", "", "", true},
        {"1.1 asking for keep-alive", "1.1", "keep-alive", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string request =
            "POST /soap/IIeQIR3Service HTTP/" + c.Version + "\r\nHost: h\r\n" +
            (c.Connection.empty() ? "" : "Connection: " + c.Connection + "\r\n") +
            "Content-Length: 3\r\n\r\none";
        RawHttpClient client(server->Port());
        client.Send(request);
        const auto first = client.Read();
        EXPECT_EQ(first.StatusLine, "HTTP/" + c.Version + " 200 OK");
        EXPECT_EQ(first.Body, "POST /soap/IIeQIR3Service [one]");
        const auto field = first.Headers.find("CONNECTION");
        EXPECT_EQ(field == first.Headers.end() ? "" : field->second, c.Answered);
        if (c.KeptOpen) {
            client.Send(request);
            EXPECT_EQ(client.Read().Body, "POST /soap/IIeQIR3Service [one]");
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
}

TEST_F(SoapHttpServerTest, AFailingRequestIsAnsweredWithAFaultAndItsWorkerServesAgain) {
    THttpServerOptions options;
    options.IoThreads = 2;
    StartServer(options);
    RawHttpClient c(server->Port());
    for (int round = 0; round < 5; ++round) {
        c.Send(PostRequest("/soap/IIeQIR3Service", "fail"));
        EXPECT_EQ(c.Read().Body, "fault: handler broke");
        c.Send(PostRequest("/soap/IIeQIR3Service", "good"));
        EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [good]");
    }
    ASSERT_TRUE(WaitQuiet());
    // The two serving threads, threads lent while requests ran long (on a slow machine more
    // than once) and one still on its way back to the pool then: a failure neither loses its
    // thread nor makes one per request (ten requests ran).
    EXPECT_LE(server->Pool().Threads, 6u);
}

// Whatever a request's processing lets out (no memory, a class no handler knows) ends that
// request with a fault naming it; the connection and the server go on.
TEST_F(SoapHttpServerTest, AFailureOfAnyKindEndsItsRequestWithAFaultAndTheNextIsAnswered) {
    StartServer();
    RawHttpClient c(server->Port());
    struct Case {
        const char* Body;
        const char* Fault;
    };
    for (const Case& k : {Case{"nomem", "fault: std::bad_alloc"},
                          Case{"own", "fault: eqir::(anonymous namespace)::OwnHandlerFailure"}}) {
        SCOPED_TRACE(k.Body);
        c.Send(PostRequest("/soap/IIeQIR3Service", k.Body));
        EXPECT_EQ(c.Read().Body, k.Fault);
        c.Send(PostRequest("/soap/IIeQIR3Service", "good"));
        EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [good]");
    }
}

TEST_F(SoapHttpServerTest, ThreadsAreReusedNotMadePerRequest) {
    THttpServerOptions options;
    options.IoThreads = 2; // two threads; while both run held requests another is lent
    StartServer(options);
    processor.hold = true;
    RawHttpClient a(server->Port()), b(server->Port()), c(server->Port());
    a.Send(PostRequest("/soap/IIeQIR3Service", "a"));
    b.Send(PostRequest("/soap/IIeQIR3Service", "b"));
    c.Send(PostRequest("/soap/IIeQIR3Service", "c"));
    ASSERT_TRUE(processor.WaitRunning(3)); // three requests run at once
    processor.Release();
    a.Read();
    b.Read();
    c.Read();
    ASSERT_TRUE(WaitQuiet());
    // One thread per held request, and at most two more: while the serving threads ran held
    // requests for over a millisecond another was lent.
    const std::size_t bound = 3 + 2;
    EXPECT_GE(server->Pool().Threads, 3u);
    EXPECT_LE(server->Pool().Threads, bound);
    for (int round = 0; round < 20; ++round) {
        a.Send(PostRequest("/soap/IIeQIR3Service", "a"));
        b.Send(PostRequest("/soap/IIeQIR3Service", "b"));
        c.Send(PostRequest("/soap/IIeQIR3Service", "c"));
        EXPECT_EQ(a.Read().Status, 200);
        EXPECT_EQ(b.Read().Status, 200);
        EXPECT_EQ(c.Read().Status, 200);
    }
    // Threads finishing a request at the moment a thread is lent are not counted free: a few
    // more at most, never one per request.
    EXPECT_LE(server->Pool().Threads, bound + 2);
}

TEST_F(SoapHttpServerTest, AFullPoolQueuesRequestsInOrderOfArrival) {
    THttpServerOptions options;
    options.MaxWorkers = 1;
    StartServer(options);
    processor.hold = true;
    RawHttpClient a(server->Port()), b(server->Port()), c(server->Port()), d(server->Port());
    a.Send(PostRequest("/soap/IIeQIR3Service", "a"));
    ASSERT_TRUE(processor.WaitRunning(1));
    RawHttpClient* queued[] = {&b, &c, &d};
    const char* bodies[] = {"b", "c", "d"};
    for (std::size_t i = 0; i < 3; ++i) {
        queued[i]->Send(PostRequest("/soap/IIeQIR3Service", bodies[i]));
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Waiting == i + 1; }));
    }
    EXPECT_EQ(server->Pool().Running, 1u);
    processor.Release();
    EXPECT_EQ(a.Read().Body, "POST /soap/IIeQIR3Service [a]");
    EXPECT_EQ(b.Read().Body, "POST /soap/IIeQIR3Service [b]");
    EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [c]");
    EXPECT_EQ(d.Read().Body, "POST /soap/IIeQIR3Service [d]");
    EXPECT_EQ(processor.Bodies(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Handlers that block (a long statement, a file transfer) hold neither the network nor the
// answers of other connections, also when more of them block than there are network threads,
// whichever threads they block.
TEST_F(SoapHttpServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
    for (unsigned ioThreads : {2u, 4u}) {
        SCOPED_TRACE(ioThreads);
        server.reset();
        THttpServerOptions options;
        options.IoThreads = ioThreads;
        options.MaxWorkers = 8;
        StartServer(options);
        processor.blockBody = "block";
        processor.block = true;
        std::vector<std::unique_ptr<RawHttpClient>> blocked;
        for (unsigned i = 0; i < ioThreads + 1; ++i) {
            blocked.push_back(std::make_unique<RawHttpClient>(server->Port()));
            blocked.back()->Send(PostRequest("/soap/IIeQIR3Service", "block"));
            ASSERT_TRUE(processor.WaitRunning(static_cast<int>(i) + 1));
        }
        std::vector<std::unique_ptr<RawHttpClient>> others; // one first served by each thread
        for (unsigned i = 0; i < ioThreads; ++i)
            others.push_back(std::make_unique<RawHttpClient>(server->Port()));
        std::chrono::steady_clock::duration slowest{};
        for (int i = 0; i < 50; ++i) {
            RawHttpClient& other = *others[static_cast<std::size_t>(i) % others.size()];
            const auto start = std::chrono::steady_clock::now();
            other.Send(PostRequest("/soap/IIeQIR3Service", "quick"));
            EXPECT_EQ(other.Read().Body, "POST /soap/IIeQIR3Service [quick]");
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        }
        // The blocked ones.
        EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Running == ioThreads + 1; }));
        // Generous for a loaded machine; a request that waited for a blocked one would take
        // until the release below.
        EXPECT_LT(slowest, std::chrono::seconds(2));
        processor.Release();
        for (auto& c : blocked)
            EXPECT_EQ(c->Read().Body, "POST /soap/IIeQIR3Service [block]");
    }
}

// Connections are not tied to one thread: while a thread runs a held request, the other
// threads serve every other connection, also those that thread serves first, one after another
// and in a burst, without a thread lent for the held one (a connection bound to the held thread
// would need one; on a loaded machine a thread may be lent anyway when a serving thread is
// preempted for over a millisecond, so some tries are allowed: a bound connection can never
// do without, in any of them).
TEST_F(SoapHttpServerTest, WhileAThreadRunsARequestItsOtherThreadServesEveryOtherConnection) {
    // Two cores shared by two sanitized test programs at a load of 20 lent a thread in five
    // tries out of five; a try takes under half a second.
    constexpr int kLendTries = 20;
    for (unsigned ioThreads : {2u, 4u}) {
        SCOPED_TRACE(ioThreads);
        THttpServerOptions options;
        options.IoThreads = ioThreads;
        std::size_t threads = 0;
        for (int attempt = 0; attempt < kLendTries && threads != ioThreads; ++attempt) {
            SCOPED_TRACE(attempt);
            server.reset();
            processor.blockBody = "block";
            processor.block = true;
            StartServer(options);
            RawHttpClient held(server->Port());
            // Accepted first: a request already there at the accept runs on a thread of its own.
            ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 1; }));
            held.Send(PostRequest("/soap/IIeQIR3Service", "block"));
            ASSERT_TRUE(processor.WaitRunning(1));
            std::vector<std::unique_ptr<RawHttpClient>> others;
            for (unsigned i = 0; i < 3 * ioThreads; ++i)
                others.push_back(std::make_unique<RawHttpClient>(server->Port()));
            for (int round = 0; round < 2; ++round) {
                for (std::size_t i = 0; i < others.size(); ++i) { // one after another
                    const std::string body = "one " + std::to_string(i);
                    others[i]->Send(PostRequest("/soap/IIeQIR3Service", body));
                    EXPECT_EQ(others[i]->Read().Body, "POST /soap/IIeQIR3Service [" + body + "]");
                }
                for (std::size_t i = 0; i < others.size(); ++i) // all at once
                    others[i]->Send(
                        PostRequest("/soap/IIeQIR3Service", "burst " + std::to_string(i)));
                for (std::size_t i = 0; i < others.size(); ++i)
                    EXPECT_EQ(others[i]->Read().Body,
                              "POST /soap/IIeQIR3Service [burst " + std::to_string(i) + "]");
            }
            // The quick ones leave the gate just after their answers are written.
            EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Running == 1; }));
            threads = server->Pool().Threads;
            processor.Release();
            EXPECT_EQ(held.Read().Body, "POST /soap/IIeQIR3Service [block]");
        }
        EXPECT_EQ(threads, ioThreads);
    }
}

// A connection that sends its requests at once gets its answers in order, each to its own
// request, also when its requests wait in a full gate between other connections' requests;
// each request runs once.
TEST_F(SoapHttpServerTest, PipelinedRequestsWaitingInAFullGateAreAnsweredInTheirOrder) {
    THttpServerOptions options;
    options.MaxWorkers = 1;
    options.IoThreads = 2;
    StartServer(options);
    processor.hold = true;
    RawHttpClient first(server->Port()), pipelining(server->Port()), last(server->Port());
    first.Send(PostRequest("/soap/IIeQIR3Service", "a"));
    ASSERT_TRUE(processor.WaitRunning(1));
    pipelining.Send(PostRequest("/soap/IIeQIR3Service", "b1") +
                    PostRequest("/soap/IIeQIR3Service", "b2") +
                    PostRequest("/soap/IIeQIR3Service", "b3"));
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Waiting == 1; }));
    last.Send(PostRequest("/soap/IIeQIR3Service", "c"));
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Waiting == 2; }));
    processor.Release();
    EXPECT_EQ(first.Read().Body, "POST /soap/IIeQIR3Service [a]");
    for (const char* body : {"b1", "b2", "b3"})
        EXPECT_EQ(pipelining.Read().Body, std::string("POST /soap/IIeQIR3Service [") + body + "]");
    EXPECT_EQ(last.Read().Body, "POST /soap/IIeQIR3Service [c]");
    const std::vector<std::string> ran = processor.Bodies();
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(ran[0], "a");
    EXPECT_EQ(ran[1], "b1"); // arrived before "c"
    const auto at = [&](const char* body) {
        return std::find(ran.begin(), ran.end(), body) - ran.begin();
    };
    EXPECT_LT(at("b2"), at("b3"));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "c"), 1);
}

TEST_F(SoapHttpServerTest, AfterAnswerRunsOnceTheAnswerIsOnTheWire) {
    StartServer();
    processor.holdAfter = true;
    RawHttpClient c(server->Port());
    c.Send(PostRequest("/soap/IIeQIR3Service", "x"));
    // AfterAnswer blocks until released: the answer must already be readable.
    EXPECT_EQ(c.Read().Status, 200);
    processor.Release();
    std::unique_lock lock(processor.mutex);
    EXPECT_TRUE(processor.changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return processor.after == 1; }));
}

TEST_F(SoapHttpServerTest, AnAnswerLargerThanTheSocketTakesArrivesWholeAndTheConnectionGoesOn) {
    StartServer();
    // Far beyond what a loopback socket buffers: the write cannot finish at once.
    std::string big(16u * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    RawHttpClient c(server->Port());
    c.Send(PostRequest("/soap/IIeQIR3Service", big));
    const auto answer = c.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_TRUE(answer.Body == "POST /soap/IIeQIR3Service [" + big + "]");
    c.Send(PostRequest("/soap/IIeQIR3Service", "next"));
    EXPECT_EQ(c.Read().Body, "POST /soap/IIeQIR3Service [next]");
    std::unique_lock lock(processor.mutex);
    EXPECT_TRUE(processor.changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return processor.after == 2; }));
}

// An answer the socket cannot take at once waits for room and goes on as the client reads,
// again and again on one connection, also with the next request sent right behind it, while
// another connection is answered meanwhile; with one set of connections and with several.
TEST_F(SoapHttpServerTest, AnswersWaitingForRoomInTheSocketArriveWholeEveryTime) {
    std::string big(16u * 1024 * 1024, '\0'); // far beyond what a loopback socket buffers
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 5 + i / 8192) % 26);
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        server.reset();
        THttpServerOptions options;
        options.IoThreads = threads;
        StartServer(options);
        RawHttpClient slow(server->Port());
        RawHttpClient other(server->Port());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const std::string r = std::to_string(round);
            big.back() = static_cast<char>('0' + round);
            slow.Send(PostRequest("/soap/IIeQIR3Service", big) +
                      PostRequest("/soap/IIeQIR3Service", "behind " + r));
            // The answer fills the socket and waits; the other connection does not.
            ASSERT_TRUE(test::WaitUntil([&] { return processor.Bodies().size() >= 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            other.Send(PostRequest("/soap/IIeQIR3Service", "other " + r));
            EXPECT_EQ(other.Read().Body, "POST /soap/IIeQIR3Service [other " + r + "]");
            const auto answer = slow.Read();
            EXPECT_EQ(answer.Status, 200);
            EXPECT_TRUE(answer.Body == "POST /soap/IIeQIR3Service [" + big + "]");
            EXPECT_EQ(slow.Read().Body, "POST /soap/IIeQIR3Service [behind " + r + "]");
            ASSERT_TRUE(WaitQuiet());
            std::lock_guard lock(processor.mutex);
            processor.requests.clear();
        }
    }
}

// Two connections, the second answered once: its next requests are read after an answer,
// from whichever thread is free. Such reads must take what first reads take.
class AloneOnItsLoop {
public:
    explicit AloneOnItsLoop(TSOAPHttpServer& server) : filler_(server.Port()) {
        EXPECT_TRUE(test::WaitUntil([&] { return server.Pool().Connections == 1; }));
        alone_ = std::make_unique<RawHttpClient>(server.Port());
        EXPECT_TRUE(test::WaitUntil([&] { return server.Pool().Connections == 2; }));
        // One answered request: from here on its reads follow answers.
        alone_->Send(PostRequest("/soap/IIeQIR3Service", "first"));
        EXPECT_EQ(alone_->Read().Body, "POST /soap/IIeQIR3Service [first]");
    }
    RawHttpClient& Client() { return *alone_; }

private:
    RawHttpClient filler_;
    std::unique_ptr<RawHttpClient> alone_;
};

TEST_F(SoapHttpServerTest, ARequestArrivingInPiecesOnAConnectionAloneOnItsLoopIsRead) {
    THttpServerOptions options;
    options.IoThreads = 2;
    StartServer(options);
    const std::string request = PostRequest("/soap/IIeQIR3Service", "piece-by-piece");
    const std::size_t head = request.find("\r\n\r\n");
    struct Case {
        const char* Name;
        std::vector<std::size_t> Cuts; // offsets where the client pauses
    };
    const Case cases[] = {
        {"whole", {}},
        {"inside the request line", {6}},
        {"inside a header field", {request.find("Host") + 2}},
        {"before the blank line", {head + 2}},
        {"between head and body", {head + 4}},
        {"inside the body", {request.find("by")}},
        {"everywhere", {3, request.find("Host"), head + 1, head + 4, request.find("piece") + 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 0; }));
        AloneOnItsLoop pair(*server);
        std::size_t from = 0;
        for (std::size_t cut : c.Cuts) {
            pair.Client().Send(request.substr(from, cut - from));
            from = cut;
            // The client's own pause: the rest arrives after the thread let the connection
            // go.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        pair.Client().Send(request.substr(from));
        EXPECT_EQ(pair.Client().Read().Body, "POST /soap/IIeQIR3Service [piece-by-piece]");
        pair.Client().Send(PostRequest("/soap/IIeQIR3Service", "next"));
        EXPECT_EQ(pair.Client().Read().Body, "POST /soap/IIeQIR3Service [next]");
    }
}

TEST_F(SoapHttpServerTest, BadInputOnAConnectionAloneOnItsLoopIsRefusedAsAnywhere) {
    THttpServerOptions options;
    options.IoThreads = 2;
    options.MaxBodyBytes = 1000;
    options.MaxHeaderBytes = 2000;
    StartServer(options);
    struct Case {
        const char* Name;
        std::string Request;
        int Status;
        bool Closed;
    };
    const Case cases[] = {
        {"malformed request line", "NOT HTTP\r\n\r\n", 400, true},
        {"head over the limit",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nX: " + std::string(3000, 'x') + "\r\n\r\n", 400,
         true},
        {"body over the limit",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", 413,
         true},
        {"transfer encoding not exactly chunked",
         "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
         "identity\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400, true},
        {"not a SOAP post", "GET /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n\r\n", 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 0; }));
        AloneOnItsLoop pair(*server);
        pair.Client().Send(c.Request);
        EXPECT_EQ(pair.Client().Read().Status, c.Status);
        if (c.Closed) {
            EXPECT_TRUE(pair.Client().ClosedByServer());
        } else {
            pair.Client().Send(PostRequest("/soap/IIeQIR3Service", "after"));
            EXPECT_EQ(pair.Client().Read().Body, "POST /soap/IIeQIR3Service [after]");
        }
    }
}

TEST_F(SoapHttpServerTest, AConnectionAloneOnItsLoopThatEndsIsForgotten) {
    THttpServerOptions options;
    options.IoThreads = 2;
    StartServer(options);
    {
        AloneOnItsLoop pair(*server);
        ASSERT_EQ(server->Pool().Connections, 2u);
    }
    EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 0; }));
    // The listener is usable again: the next pair is served as the first one was.
    AloneOnItsLoop again(*server);
    again.Client().Send(PostRequest("/soap/IIeQIR3Service", "again"));
    EXPECT_EQ(again.Client().Read().Body, "POST /soap/IIeQIR3Service [again]");
}

// A connection that keeps sending holds up no connection accepted meanwhile, and the busy one
// goes on.
TEST_F(SoapHttpServerTest, ABusyConnectionDoesNotHoldUpAConnectionHandedToItsLoop) {
    THttpServerOptions options;
    options.IoThreads = 2;
    StartServer(options);
    AloneOnItsLoop busy(*server);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<bool> wrong{false};
    std::thread client([&] {
        while (!stop) {
            busy.Client().Send(PostRequest("/soap/IIeQIR3Service", "busy"));
            if (busy.Client().Read().Body != "POST /soap/IIeQIR3Service [busy]") {
                wrong = true;
                return;
            }
            ++answered;
        }
    });
    ASSERT_TRUE(test::WaitUntil([&] { return answered >= 50 || wrong; }));
    RawHttpClient acceptorsLoop(server->Port());
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 3; }));
    RawHttpClient sameLoop(server->Port()); // accepted while the busy one sends
    sameLoop.Send(PostRequest("/soap/IIeQIR3Service", "newcomer"));
    const auto answer = sameLoop.Read();
    const int busyAnswersThen = answered;
    // The busy connection goes on as well.
    EXPECT_TRUE(test::WaitUntil([&] { return answered >= busyAnswersThen + 20 || wrong; }));
    stop = true;
    client.join();
    EXPECT_EQ(answer.Body, "POST /soap/IIeQIR3Service [newcomer]");
    EXPECT_FALSE(wrong);
}

TEST_F(SoapHttpServerTest, OtherRequestsGoToTheirHandler) {
    StartServer();
    server->SetOtherRequestHandler([](const THttpRequest& r, THttpAnswer& a) {
        if (r.Path != "/wsdl")
            return false;
        a.ContentType = "text/html";
        a.Body = "page " + r.Query;
        return true;
    });
    RawHttpClient c(server->Port());
    c.Send("GET /wsdl?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto page = c.Read();
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Body, "page x=1");
    c.Send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Status, 404);
}

TEST_F(SoapHttpServerTest, APortInUseIsAnError) {
    StartServer();
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = server->Port();
    TSOAPHttpServer second(processor, options);
    EXPECT_THROW(second.Start(), Exception);
}

TEST_F(SoapHttpServerTest, SilentConnectionsAreClosedAfterTheIdleTimeOfTheClock) {
    THttpServerOptions options;
    options.IdleSeconds = 30;
    options.HeadSeconds = 0; // the idle close alone; the head's own time is tested with the bounds
    options.Clock = &clock;
    StartServer(options);
    RawHttpClient silent(server->Port()), halfSent(server->Port()), active(server->Port());
    halfSent.Send("POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Le");
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 3; }));
    clock.Advance(std::chrono::seconds(29));
    active.Send(PostRequest("/soap/IIeQIR3Service", "x"));
    EXPECT_EQ(active.Read().Status, 200);
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(server->Pool().Connections, 3u); // 29 s of silence is not yet too long
    clock.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(halfSent.ClosedByServer());
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 1; }));
    active.Send(PostRequest("/soap/IIeQIR3Service", "y")); // its silence began with its answer
    EXPECT_EQ(active.Read().Body, "POST /soap/IIeQIR3Service [y]");
    ASSERT_TRUE(WaitQuiet());
    clock.Advance(std::chrono::seconds(31));
    EXPECT_TRUE(active.ClosedByServer());
}

// Without file descriptors accept fails at once, again and again: the listener logs once,
// waits for its retry delay on the clock instead of spinning, and accepts again afterwards.
TEST_F(SoapHttpServerTest, AcceptWithoutDescriptorsPausesLogsOnceAndRecovers) {
    THttpServerOptions options;
    options.Clock = &clock;
    options.AcceptRetryDelay = std::chrono::milliseconds(100);
    StartLoggingServer(options);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0); // made while descriptors remain
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = test::OpenDescriptorCount() + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        filler.push_back(fd);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().AcceptFailures == 1; }));
    // Until the clock moves on, nothing is tried again.
    EXPECT_FALSE(test::WaitUntil([&] { return server->Pool().AcceptFailures > 1; },
                                 std::chrono::milliseconds(300)));

    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(clock.ArmedTimers(), 2u) << "sweep and accept retry";
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 1; },
                                std::chrono::milliseconds(3000)))
        << server->Pool().AcceptFailures << " " << clock.ArmedTimers();
    const std::string request = PostRequest("/soap/IIeQIR3Service", "after");
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char answer[512] = {};
    EXPECT_GT(::recv(client, answer, sizeof answer - 1, 0), 0);
    EXPECT_EQ(std::string(answer).substr(0, 15), "HTTP/1.1 200 OK");
    ::close(client);
    EXPECT_EQ(server->Pool().AcceptFailures, 1u);
    const std::string text = LogText();
    EXPECT_NE(text.find("accept failed: Too many open files"), std::string::npos);
    EXPECT_EQ(text.find("accept failed", text.find("accept failed") + 1), std::string::npos);
    EXPECT_NE(text.find("accepting connections again"), std::string::npos);
}

// Bounds on connections: of one client address, on a request's head, of all clients.

const std::string kHalfHead = "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Le";

// The connections of one address beyond its bound are closed at their accept, unread; those it
// holds are served, other addresses are answered meanwhile, and a place that frees up is taken
// again. One log line tells of the refusals.
TEST_F(SoapHttpServerTest, AnAddressHoldsItsBoundOfConnectionsAndNoMore) {
    struct Case {
        const char* Name;
        std::size_t Bound;
        std::size_t Held; ///< of Bound + 2 connections opened
    };
    const Case cases[] = {
        {"bound of one", 1, 1},
        {"bound of four", 4, 4},
        {"no bound", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        server.reset();
        const std::string logFile = std::to_string(c.Bound) + ".log";
        THttpServerOptions options;
        options.MaxConnectionsPerAddress = c.Bound;
        StartLoggingServer(options, logFile);
        const std::size_t opened = c.Bound + 2;
        test::TSlowClients before, after;
        ASSERT_EQ(before.Open(server->Port(), "127.0.0.1", c.Held - 1, kHalfHead), c.Held - 1);
        // The last one within the bound.
        auto held = std::make_unique<RawHttpClient>(server->Port(), "127.0.0.1");
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == c.Held; }));
        ASSERT_EQ(after.Open(server->Port(), "127.0.0.1", opened - c.Held, kHalfHead),
                  opened - c.Held);
        const std::size_t refused = opened - c.Held;
        EXPECT_TRUE(test::WaitUntil([&] { return after.ClosedByServer() == refused; }))
            << after.ClosedByServer();
        EXPECT_EQ(server->Pool().Refused, refused);
        EXPECT_EQ(server->Pool().Connections, opened - refused);
        EXPECT_EQ(before.ClosedByServer(), 0u);

        held->Send(PostRequest("/soap/IIeQIR3Service", "held"));
        EXPECT_EQ(held->Read().Body, "POST /soap/IIeQIR3Service [held]");
        RawHttpClient other(server->Port(), "127.0.0.2");
        other.Send(PostRequest("/soap/IIeQIR3Service", "other address"));
        EXPECT_EQ(other.Read().Body, "POST /soap/IIeQIR3Service [other address]");

        held.reset(); // one place of the address frees up
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == c.Held; }));
        RawHttpClient again(server->Port(), "127.0.0.1");
        again.Send(PostRequest("/soap/IIeQIR3Service", "again"));
        EXPECT_EQ(again.Read().Body, "POST /soap/IIeQIR3Service [again]");

        const std::string text = LogText(logFile);
        EXPECT_EQ(test::TimesIn(text, "connections from 127.0.0.1 refused: it holds " +
                                          std::to_string(c.Bound) + " open already"),
                  c.Bound ? 1u : 0u)
            << text;
        EXPECT_EQ(test::TimesIn(text, "refused"), c.Bound ? 1u : 0u) << text;
    }
}

// Thousands of connections that send half a head, or nothing, are closed once the head time
// has passed since their accept, far before the idle time; a kept-alive connection's next head
// is timed from its first byte, and one silent between requests waits for the idle time. A
// client of another address is answered meanwhile.
TEST_F(SoapHttpServerTest, ThousandsOfHalfHeadsAreClosedWithinTheHeadTime) {
    constexpr std::size_t kAddresses = 8, kPerAddress = 250; // within the bound of an address
    constexpr std::size_t kCrowd = kAddresses * kPerAddress;
    if (!test::MakeRoomForDescriptors(2 * kCrowd + 64))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << 2 * kCrowd + 64;
    THttpServerOptions options;
    options.Clock = &clock;
    options.HeadSeconds = 10;
    StartServer(options);
    RawHttpClient kept(server->Port()), idle(server->Port());
    for (RawHttpClient* c : {&kept, &idle}) {
        c->Send(PostRequest("/soap/IIeQIR3Service", "first"));
        ASSERT_EQ(c->Read().Status, 200);
    }
    test::TSlowClients crowd, silent;
    for (std::size_t a = 1; a <= kAddresses; ++a)
        ASSERT_EQ(
            crowd.Open(server->Port(), "127.0.0." + std::to_string(a), kPerAddress, kHalfHead),
            kPerAddress);
    ASSERT_EQ(silent.Open(server->Port(), "127.0.0.20", 1, ""), 1u);
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto pool = server->Pool();
        return pool.Connections == kCrowd + 3 && pool.AwaitingHead == kCrowd + 1;
    })) << server->Pool().Connections
        << " open, " << server->Pool().AwaitingHead << " awaiting a head";
    {
        RawHttpClient other(server->Port(), "127.0.0.21");
        other.Send(PostRequest("/soap/IIeQIR3Service", "meanwhile"));
        EXPECT_EQ(other.Read().Body, "POST /soap/IIeQIR3Service [meanwhile]");
    }
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == kCrowd + 3; }));

    clock.Advance(std::chrono::seconds(9));
    EXPECT_FALSE(test::WaitUntil([&] { return server->Pool().Connections < kCrowd + 3; },
                                 std::chrono::milliseconds(200)));
    kept.Send(kHalfHead); // its next head, 9 s after the crowd's began
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().AwaitingHead == kCrowd + 2; }));

    clock.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 2; }))
        << server->Pool().Connections;
    EXPECT_TRUE(test::WaitUntil([&] { return crowd.ClosedByServer() == kCrowd; }))
        << crowd.ClosedByServer();
    EXPECT_EQ(silent.ClosedByServer(), 1u);

    clock.Advance(std::chrono::seconds(7)); // the kept one's head is 9 s old
    EXPECT_FALSE(test::WaitUntil([&] { return server->Pool().Connections < 2; },
                                 std::chrono::milliseconds(200)));
    clock.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(kept.ClosedByServer());
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 1; }));
    // Silent for 20 s between requests: the idle time (120 s) counts, not the head's.
    idle.Send(PostRequest("/soap/IIeQIR3Service", "after 20 s"));
    EXPECT_EQ(idle.Read().Body, "POST /soap/IIeQIR3Service [after 20 s]");
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// At the bound in all, held by slow heads of as many addresses, a newcomer waits without a
// thread spinning on it, the connections held are served, and the waiting ones are taken in
// order as places free up: by a client's close, or once slow heads have waited a second. When an
// address holds more slow heads than others, its own make room. Again after it filled up once
// more.
TEST_F(SoapHttpServerTest, TheBoundInAllPausesAcceptingUntilPlacesFreeUp) {
    THttpServerOptions options;
    options.Clock = &clock;
    options.HeadSeconds = 10;
    options.MaxConnections = 8;
    StartLoggingServer(options);
    EXPECT_EQ(server->Pool().MaxConnections, 8u);
    const auto request = [](const std::string& body) {
        return PostRequest("/soap/IIeQIR3Service", body);
    };
    const auto answer = [](const std::string& body) {
        return "POST /soap/IIeQIR3Service [" + body + "]";
    };
    // The clock moves on a second at a time, and after each step the clients still awaiting
    // their answers are given a moment to have it: a connection the listener takes while the
    // clock moves is timed for its head from then, and one jump of the whole head time could
    // close it before the server has read the request it already holds.
    const auto advance = [&](int seconds, const std::vector<RawHttpClient*>& awaited) {
        for (int s = 0; s < seconds; ++s) {
            clock.Advance(std::chrono::seconds(1));
            for (RawHttpClient* client : awaited)
                test::WaitUntil([&] { return client->Readable(); }, std::chrono::milliseconds(200));
        }
    };

    test::TSlowClients held;
    for (int a = 1; a <= 7; ++a)
        ASSERT_EQ(held.Open(server->Port(), "127.0.0." + std::to_string(a), 1, kHalfHead), 1u);
    RawHttpClient served(server->Port(), "127.0.0.8");
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 8; }));
    std::vector<std::unique_ptr<RawHttpClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawHttpClient>(server->Port(), "127.0.0.9"));
        waiting.back()->Send(request("waiting " + std::to_string(i)));
    }
    const double cpuBefore = ProcessCpuSeconds();
    EXPECT_FALSE(test::WaitUntil([&] { return server->Pool().Connections > 8; },
                                 std::chrono::milliseconds(300)));
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.15) << "no thread spins on the waiting clients";
    EXPECT_EQ(server->Pool().AcceptFailures, 0u);
    served.Send(request("held and served"));
    EXPECT_EQ(served.Read().Body, answer("held and served"));

    held.CloseFirst(1);
    EXPECT_EQ(waiting[0]->Read().Body, answer("waiting 0"));
    advance(11, {waiting[1].get(), waiting[2].get()}); // the other slow heads are closed
    EXPECT_EQ(waiting[1]->Read().Body, answer("waiting 1"));
    EXPECT_EQ(waiting[2]->Read().Body, answer("waiting 2"));
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 4; }));

    // Full once more: four slow ones of one address beside the four served ones.
    ASSERT_EQ(held.Open(server->Port(), "127.0.0.10", 4, kHalfHead), 4u);
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 8; }));
    RawHttpClient late(server->Port(), "127.0.0.11");
    late.Send(request("late"));
    EXPECT_FALSE(test::WaitUntil([&] { return server->Pool().Connections > 8; },
                                 std::chrono::milliseconds(100)));
    clock.Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(late.Read().Body, answer("late"));
    // The six slow heads of before, and one of the four of 127.0.0.10 now.
    EXPECT_TRUE(test::WaitUntil([&] { return held.ClosedByServer() == 7u; }))
        << held.ClosedByServer();
    EXPECT_EQ(server->Pool().AcceptFailures, 0u);
    // Reached three times within a minute: told once.
    EXPECT_EQ(test::TimesIn(LogText(), "8 connections open, the most it holds"), 1u) << LogText();
}

// Clients that connect, are answered and close, many at once, against a bound in all far
// below their number: whichever way a close and a pause meet, each is answered in its turn and
// the listener never stays paused. A listener that stays paused ends every client at its first
// unanswered request, so the test fails within one read's silence instead of hanging.
TEST_F(SoapHttpServerTest, ConcurrentClientsAtTheBoundInAllAreEachAnsweredInTurn) {
    THttpServerOptions options;
    options.MaxConnections = 2;
    options.IoThreads = 2;
    StartServer(options);
    constexpr int kClients = 8, kRounds = 40;
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int p = 0; p < kClients; ++p)
        clients.emplace_back([&, p] {
            for (int round = 0; round < kRounds && wrong.load() == 0; ++round) {
                const std::string body = std::to_string(p) + "." + std::to_string(round);
                try {
                    RawHttpClient c(server->Port(), "127.0.0." + std::to_string(1 + p % 4));
                    c.Send(PostRequest("/soap/IIeQIR3Service", body));
                    if (c.Read().Body == "POST /soap/IIeQIR3Service [" + body + "]")
                        ++answered;
                    else
                        ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRounds);
    EXPECT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 0; }));
    EXPECT_EQ(server->Pool().AcceptFailures, 0u);
}

// Unset, the bound in all is half of the descriptors the process may open; set, it is taken
// as it is.
TEST_F(SoapHttpServerTest, TheBoundInAllIsHalfTheDescriptorLimitUnlessSet) {
    const std::size_t soft = std::max<std::size_t>(600, test::OpenDescriptorCount() + 64);
    const test::TSoftDescriptorLimit lower(soft);
    ASSERT_TRUE(lower.Set());
    EXPECT_EQ(DescriptorLimit(), soft);
    struct Case {
        std::size_t Set, InForce;
    };
    for (const Case& c : {Case{0, soft / 2}, Case{100, 100}, Case{5000, 5000}}) {
        SCOPED_TRACE(c.Set);
        server.reset();
        THttpServerOptions options;
        options.MaxConnections = c.Set;
        StartServer(options);
        EXPECT_EQ(server->Pool().MaxConnections, c.InForce);
    }
}

// A body must come at the least rate: after its head it has the body time, and each further
// second needs that many bytes more. One that stops, or trickles slower, is closed then, far
// before the idle time; one that keeps the rate is answered.
TEST_F(SoapHttpServerTest, ABodyThatStopsOrTricklesIsClosedAfterItsBodyTime) {
    THttpServerOptions options;
    options.Clock = &clock;
    options.HeadSeconds = 10;
    options.BodySeconds = 10;
    options.BodyBytesPerSecond = 100;
    StartServer(options);
    struct Case {
        const char* Name;
        std::size_t Length; ///< the Content-Length
        std::size_t Sent;   ///< of the body, with the head
        int ClosedAfter;    ///< seconds after the head
    };
    const Case cases[] = {
        {"no byte of the body", 1000, 0, 10},
        {"one byte short of a second more", 1000, 99, 10},
        {"a second more", 1000, 100, 11},
        {"five seconds more", 1000, 500, 15},
    };
    std::vector<std::unique_ptr<test::TSlowClients>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<test::TSlowClients>());
        ASSERT_EQ(clients.back()->Open(server->Port(), "127.0.0.1", 1,
                                       test::PostHead("/soap/IIeQIR3Service", c.Length) +
                                           std::string(c.Sent, 'b')),
                  1u);
    }
    // Sixteen seconds' worth of body at the rate comes at once: it keeps its connection.
    RawHttpClient steady(server->Port(), "127.0.0.2");
    const std::string body(4000, 's');
    steady.Send(test::PostHead("/soap/IIeQIR3Service", body.size()) + body.substr(0, 1600));
    ASSERT_TRUE(test::WaitUntil([&] {
        return server->Pool().AwaitingBody == std::size(cases) + 1;
    })) << server->Pool().AwaitingBody;
    for (int second = 1; second <= 16; ++second) {
        clock.Advance(std::chrono::seconds(1));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].Name) + " at " + std::to_string(second) + " s");
            if (second >= cases[i].ClosedAfter)
                EXPECT_TRUE(test::WaitUntil([&] { return clients[i]->ClosedByServer() == 1; }));
            else
                EXPECT_EQ(clients[i]->ClosedByServer(), 0u);
        }
    }
    steady.Send(body.substr(1600));
    EXPECT_EQ(steady.Read().Body, "POST /soap/IIeQIR3Service [" + body + "]");
    EXPECT_EQ(server->Pool().AwaitingBody, 0u);
}

// Sixteen addresses of slow bodies, eight times the bound in all, most of them in the backlog: a
// newcomer from another address behind them is answered within a second of the listener's
// clock, where taking the crowd in turn, a connection closed for each once it has waited a
// second, kept it out for seven. The crowd's newcomers take the places of the addresses holding
// the most, or are closed once their address holds its share.
TEST_F(SoapHttpServerTest, ANewcomerBehindSlowBodiesFromManyAddressesIsAnsweredAtOnce) {
    constexpr std::size_t kBound = 64, kAddresses = 16, kPerAddress = 32;
    ASSERT_TRUE(test::MakeRoomForDescriptors(kAddresses * kPerAddress + kBound + 64));
    THttpServerOptions options;
    options.Clock = &clock;
    options.HeadSeconds = 60;
    options.BodySeconds = 60;
    options.MaxConnections = kBound;
    StartServer(options);
    test::TSlowClients crowd;
    for (std::size_t a = 0; a < kAddresses; ++a)
        ASSERT_EQ(crowd.Open(server->Port(), "127.0.1." + std::to_string(a + 1), kPerAddress,
                             test::PostHead("/soap/IIeQIR3Service", 1000) + "<soap:Envelope"),
                  kPerAddress);
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == kBound; }));
    RawHttpClient newcomer(server->Port(), "127.0.2.1");
    newcomer.Send(PostRequest("/soap/IIeQIR3Service", "newcomer"));
    // A tenth of a second at a time, each step given a moment to be served.
    int steps = 0;
    for (; steps < 10 && !newcomer.Readable(); ++steps) {
        clock.Advance(std::chrono::milliseconds(100));
        test::WaitUntil([&] { return newcomer.Readable(); }, std::chrono::milliseconds(500));
    }
    EXPECT_LT(steps, 10);
    EXPECT_EQ(newcomer.Read().Body, "POST /soap/IIeQIR3Service [newcomer]");
    EXPECT_LE(server->Pool().Connections, kBound);
    EXPECT_GT(server->Pool().Refused, 0u);
}

// At the bound in all, a client waiting in the backlog is let in by closing the connection
// that has waited longest for its head or body, or, once none does, the one idle longest
// between requests; a connection whose request runs is never taken, and with only those left
// the listener waits for a close.
TEST_F(SoapHttpServerTest, AtTheBoundInAllTheLongestWaitingHeadOrBodyMakesRoomForANewcomer) {
    THttpServerOptions options;
    options.Clock = &clock;
    options.HeadSeconds = 30;
    options.BodySeconds = 30;
    options.MaxConnections = 4;
    StartServer(options);
    const auto request = [](const std::string& body) {
        return PostRequest("/soap/IIeQIR3Service", body);
    };
    const auto answer = [](const std::string& body) {
        return "POST /soap/IIeQIR3Service [" + body + "]";
    };
    RawHttpClient kept(server->Port(), "127.0.0.1");
    kept.Send(request("kept"));
    ASSERT_EQ(kept.Read().Body, answer("kept"));
    test::TSlowClients head1, body, head2;
    ASSERT_EQ(head1.Open(server->Port(), "127.0.0.2", 1, kHalfHead), 1u);
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().AwaitingHead == 1; }));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(body.Open(server->Port(), "127.0.0.3", 1,
                        test::PostHead("/soap/IIeQIR3Service", 100) + "half"),
              1u);
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().AwaitingBody == 1; }));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(head2.Open(server->Port(), "127.0.0.4", 1, kHalfHead), 1u);
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 4; }));
    clock.Advance(std::chrono::seconds(1));
    kept.Send(request("kept again"));
    ASSERT_EQ(kept.Read().Body, answer("kept again")); // between requests from now

    // Held longest first: the first half head, then the half body, then the second half head.
    struct Step {
        test::TSlowClients* Taken;
    };
    const Step steps[] = {{&head1}, {&body}, {&head2}};
    std::vector<std::unique_ptr<RawHttpClient>> newcomers;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        newcomers.push_back(
            std::make_unique<RawHttpClient>(server->Port(), "127.0.0." + std::to_string(20 + i)));
        newcomers.back()->Send(request("newcomer " + std::to_string(i)));
        clock.Advance(std::chrono::seconds(1)); // the sweep finds it waiting
        EXPECT_EQ(newcomers.back()->Read().Body, answer("newcomer " + std::to_string(i)));
        EXPECT_EQ(steps[i].Taken->ClosedByServer(), 1u);
        for (std::size_t later = i + 1; later < std::size(steps); ++later)
            EXPECT_EQ(steps[later].Taken->ClosedByServer(), 0u) << later;
    }
    EXPECT_EQ(server->Pool().MadeRoom, 3u);
    EXPECT_EQ(server->Pool().Connections, 4u);

    // Only connections between requests now: the one idle longest makes room.
    RawHttpClient last(server->Port(), "127.0.0.10");
    last.Send(request("last"));
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(last.Read().Body, answer("last"));
    EXPECT_TRUE(test::WaitUntil([&] { return kept.ClosedByServer(); }));
    EXPECT_EQ(server->Pool().MadeRoom, 4u);

    // Requests running in every place: the next one waits for a close.
    processor.hold = true;
    for (std::size_t i = 0; i < newcomers.size(); ++i)
        newcomers[i]->Send(request("held " + std::to_string(i)));
    last.Send(request("held last"));
    ASSERT_TRUE(processor.WaitRunning(4));
    RawHttpClient waiting(server->Port(), "127.0.0.11");
    waiting.Send(request("waiting"));
    clock.Advance(std::chrono::seconds(2));
    EXPECT_FALSE(test::WaitUntil(
        [&] { return server->Pool().Connections > 4 || server->Pool().MadeRoom > 4; },
        std::chrono::milliseconds(300)));
    processor.Release();
    EXPECT_EQ(newcomers[0]->Read().Body, answer("held 0"));
    newcomers.front().reset();
    EXPECT_EQ(waiting.Read().Body, answer("waiting"));
}

// Kept-alive connections between requests from two addresses fill the bound in all: a person's
// client from another address takes the place of one of the crowd at once (they hold more than
// their share), whether the listener serves SOAP requests or documents, and the crowd's own
// newcomers are refused, never taking the person's place.
TEST_F(SoapHttpServerTest, AKeptAliveCrowdMakesRoomForANewcomerAtOnce) {
    constexpr std::size_t kPerAddress = 8;
    struct Case {
        const char* Name;
        bool Documents;
    };
    for (const Case& c : {Case{"SOAP requests", false}, Case{"documents", true}}) {
        SCOPED_TRACE(c.Name);
        server.reset();
        THttpServerOptions options;
        options.Clock = &clock;
        options.MaxConnections = 2 * kPerAddress;
        options.MaxConnectionsPerAddress = kPerAddress;
        StartServer(options);
        server->SetOtherRequestHandler([](const THttpRequest& r, THttpAnswer& a) {
            a.Body = "document " + r.Path;
            return r.Method == "GET";
        });
        const std::string bytes = c.Documents ? "GET /wsdl HTTP/1.1\r\nHost: x\r\n\r\n"
                                              : PostRequest("/soap/IIeQIR3Service", "crowd");
        const std::string expected =
            c.Documents ? "document /wsdl" : "POST /soap/IIeQIR3Service [crowd]";
        std::vector<std::unique_ptr<RawHttpClient>> crowd;
        for (std::size_t i = 0; i < 2 * kPerAddress; ++i) {
            crowd.push_back(std::make_unique<RawHttpClient>(
                server->Port(), i < kPerAddress ? "127.0.3.1" : "127.0.3.2"));
            crowd.back()->Send(bytes);
            ASSERT_EQ(crowd.back()->Read().Body, expected);
        }
        ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Connections == 2 * kPerAddress; }));
        RawHttpClient person(server->Port(), "127.0.3.3");
        person.Send(bytes);
        EXPECT_TRUE(test::WaitUntil([&] { return person.Readable(); }, std::chrono::seconds(5)))
            << "the person was not answered without the clock moving";
        EXPECT_EQ(person.Read().Body, expected);
        EXPECT_EQ(server->Pool().MadeRoom, 1u);
        // The crowd's address that lost a place comes back: it holds more than its share, so it
        // is refused, and the person keeps its place.
        RawHttpClient again(server->Port(), "127.0.3.1");
        again.Send(bytes);
        EXPECT_TRUE(test::WaitUntil([&] { return again.ClosedByServer(); }));
        person.Send(bytes);
        EXPECT_EQ(person.Read().Body, expected);
        EXPECT_EQ(server->Pool().MadeRoom, 1u);
    }
}

} // namespace
} // namespace eqir
