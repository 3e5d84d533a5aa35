#include "platform/exception.h"
#include "server/soap/soap_http_server.h"
#include "support/raw_http_client.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::PostRequest;
using test::RawHttpClient;

// Echoes the request back; can be told to fail or to wait for the test.
class EchoProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& r) override {
        {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
            --running;
            requests.push_back(r);
        }
        if (r.Body == "fail")
            throw std::runtime_error("handler broke");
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
        changed.notify_all();
    }
    bool WaitRunning(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, holdAfter = false;
    int running = 0, after = 0;
    std::vector<THttpRequest> requests;
};

class SoapHttpServerTest : public ::testing::Test {
protected:
    void StartServer(THttpServerOptions options = {}) {
        options.Address = "127.0.0.1";
        options.GatewayEnabled = [this] { return gatewayOn.load(); };
        server = std::make_unique<TSOAPHttpServer>(processor, options);
        server->Start();
    }
    // Workers return to the pool just after their answer is written: wait for that, bounded.
    bool WaitIdle(std::size_t idle) {
        return test::WaitUntil([&] { return server->Pool().Idle == idle; });
    }
    test::RawHttpAnswer RoundTrip(const std::string& bytes) {
        RawHttpClient c(server->Port());
        c.Send(bytes);
        return c.Read();
    }

    EchoProcessor processor;
    std::atomic<bool> gatewayOn{false};
    std::unique_ptr<TSOAPHttpServer> server;
};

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
        {"chunked on service path", false, "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
        {"chunked on soap gateway", true, "POST /soap/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
        {"chunked on mtom gateway", true, "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 200},
        {"chunked mtom gateway off", false, "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\n" + chunked, 404},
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
        {"declared body over the limit", PostRequest("/soap/IIeQIR3Service", std::string(1001, 'x')), 413},
        {"chunked body over the limit",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
             std::string(1024, 'x') + "\r\n0\r\n\r\n", 413},
        {"size line not hex",
         "POST /mtom/IIPMSGateway HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
        {"header too large", "POST /soap/IIeQIR3Service HTTP/1.1\r\nX-Big: " + std::string(3000, 'h') +
                                 "\r\nContent-Length: 1\r\n\r\nx", 400},
        {"bad content length", "POST /soap/IIeQIR3Service HTTP/1.1\r\nContent-Length: ab\r\n\r\nx", 400},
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

TEST_F(SoapHttpServerTest, AFailingRequestIsAnsweredWithAFaultAndItsWorkerServesAgain) {
    StartServer();
    EXPECT_EQ(RoundTrip(PostRequest("/soap/IIeQIR3Service", "fail")).Body, "fault: handler broke");
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(RoundTrip(PostRequest("/soap/IIeQIR3Service", "good")).Body,
              "POST /soap/IIeQIR3Service [good]");
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(server->Pool().Workers, 1u);
}

TEST_F(SoapHttpServerTest, IdleWorkersAreReusedFirstInFirstOut) {
    StartServer();
    processor.hold = true;
    RawHttpClient a(server->Port()), b(server->Port());
    a.Send(PostRequest("/soap/IIeQIR3Service", "a"));
    b.Send(PostRequest("/soap/IIeQIR3Service", "b"));
    ASSERT_TRUE(processor.WaitRunning(2)); // two requests at once: two workers
    processor.Release();
    a.Read();
    b.Read();
    // Both workers go idle; the next request must not create a third.
    ASSERT_TRUE(WaitIdle(2));
    auto pool = server->Pool();
    EXPECT_EQ(pool.Workers, 2u);
    const int first = server->NextIdleWorker();
    EXPECT_NE(first, -1);
    RoundTrip(PostRequest("/soap/IIeQIR3Service", "c"));
    ASSERT_TRUE(WaitIdle(2));
    pool = server->Pool();
    EXPECT_EQ(pool.Workers, 2u);
    EXPECT_NE(server->NextIdleWorker(), first); // the reused worker went to the back
}

TEST_F(SoapHttpServerTest, AFullPoolQueuesRequestsInsteadOfGrowing) {
    THttpServerOptions options;
    options.MaxWorkers = 1;
    StartServer(options);
    processor.hold = true;
    RawHttpClient a(server->Port()), b(server->Port());
    a.Send(PostRequest("/soap/IIeQIR3Service", "a"));
    ASSERT_TRUE(processor.WaitRunning(1));
    b.Send(PostRequest("/soap/IIeQIR3Service", "b"));
    ASSERT_TRUE(test::WaitUntil([&] { return server->Pool().Waiting != 0; }));
    EXPECT_EQ(server->Pool().Waiting, 1u);
    processor.Release();
    EXPECT_EQ(a.Read().Body, "POST /soap/IIeQIR3Service [a]");
    EXPECT_EQ(b.Read().Body, "POST /soap/IIeQIR3Service [b]");
    EXPECT_EQ(server->Pool().Workers, 1u);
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
    EXPECT_TRUE(processor.changed.wait_for(lock, std::chrono::seconds(10), [&] { return processor.after == 1; }));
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
    EXPECT_TRUE(processor.changed.wait_for(lock, std::chrono::seconds(10), [&] { return processor.after == 2; }));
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

} // namespace
} // namespace eqir
