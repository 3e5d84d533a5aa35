#include "corba_fixture.h"
#include "server/admission/connection_admission.h"
#include "server/soap/soap_http_server.h"
#include "support/raw_http_client.h"
#include "support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// Answers every request with its path.
class TAdmissionEchoProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& r) override {
        THttpAnswer a;
        a.Body = "answered " + r.Path;
        return a;
    }
    THttpAnswer Fault(const THttpRequest&, const std::string& message) override {
        THttpAnswer a;
        a.Body = message;
        return a;
    }
};

/// Sends `bytes` from `source` to the port on loopback and gives what comes back within 5 s,
/// until `enough` bytes or the server's close.
std::string ExchangeFrom(const std::string& source, std::uint16_t port, const std::string& bytes,
                         std::size_t enough) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < enough && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

constexpr std::size_t kAdmissionBound = 8;

/// One listener started with a bound in all of kAdmissionBound, and what a client sends it and
/// gets back.
struct TListenerRow {
    TListenerKind Kind;
    std::string Request;    ///< a whole request of a newcomer
    std::string CrowdBytes; ///< what each connection of the crowd sent (it holds its place for
                            ///< nothing then)
    std::string Reply;      ///< the start of the newcomer's answer
};

class ListenerAdmissionTest : public CorbaFixture {
protected:
    /// Starts the listener of the row; its port.
    std::uint16_t Start(TListenerKind kind) {
        if (kind == TListenerKind::Corba) {
            TCorbaListenerOptions options;
            options.MaxConnections = kAdmissionBound;
            // The rule alone at the accept: no look at the connections makes room meanwhile.
            options.ConnectionCheckPeriod = std::chrono::hours(1);
            options.LogDir = root.File("log");
            listener = std::make_unique<TCorbaListener>(
                TCorbaFactorySettings{&registry, &serverLog, {}, nullptr, {}, {}}, options);
            listener->Start(0);
            return static_cast<std::uint16_t>(listener->Port());
        }
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        options.MaxConnections = kAdmissionBound;
        options.Name = ListenerKindName(kind);
        options.GatewayEnabled = [](const std::string&) { return true; };
        http = std::make_unique<TSOAPHttpServer>(processor, options);
        if (kind == TListenerKind::WebDocuments)
            http->SetOtherRequestHandler([](const THttpRequest& r, THttpAnswer& a) {
                a.Body = "document " + r.Path;
                return r.Method == "GET";
            });
        http->Start();
        return http->Port();
    }

    TAdmissionEchoProcessor processor;
    std::unique_ptr<TSOAPHttpServer> http;
};

// Every listener at its bound in all, held by one address's connections that hold their places
// for nothing (kept alive between requests, or a GIOP connection that sent nothing), lets a
// newcomer of another address in at once by the admission rule: one of the crowd's places is
// taken and the newcomer's request is answered. A listener missing from the table fails.
TEST_F(ListenerAdmissionTest, EveryListenerLetsANewcomerTakeTheCrowdsPlace) {
    const auto post = [](const std::string& path) { return PostRequest(path, "<e/>"); };
    const std::vector<TListenerRow> rows = {
        {TListenerKind::GuiSoap, post("/soap/IIeQIR3Service"), post("/soap/IIeQIR3Service"),
         "HTTP/1.1 200"},
        {TListenerKind::GatewaySoap, post("/soap/IIPMSGateway"), post("/soap/IIPMSGateway"),
         "HTTP/1.1 200"},
        {TListenerKind::GatewayMtom, post("/mtom/IIPMSGateway"), post("/mtom/IIPMSGateway"),
         "HTTP/1.1 200"},
        {TListenerKind::WebDocuments, "GET /wsdl HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET /wsdl HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
        {TListenerKind::Corba, FactoryLocateRequest(), "", "GIOP\x01\x02\x01\x04"},
    };
    for (const TListenerKind kind : kAllListenerKinds)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [kind](const TListenerRow& r) { return r.Kind == kind; }))
            << ListenerKindName(kind) << " is not in the table";
    for (const TListenerRow& row : rows) {
        SCOPED_TRACE(ListenerKindName(row.Kind));
        const std::uint16_t port = Start(row.Kind);
        // The crowd fills the bound one at a time, each of its connections answered and then
        // held for nothing. (Its next one is refused, or takes the crowd's own oldest place once
        // that has been held a second: which, depends on the machine's speed.)
        TSlowClients crowd;
        for (std::size_t i = 0; i < kAdmissionBound; ++i) {
            ASSERT_EQ(crowd.Open(port, "127.0.5.1", 1, row.CrowdBytes), 1u);
            if (http) {
                ASSERT_TRUE(WaitUntil([&] {
                    const TSOAPHttpServer::PoolState pool = http->Pool();
                    return pool.Connections >= i + 1 && pool.Running == 0 &&
                           pool.AwaitingHead + pool.AwaitingBody == 0;
                }));
            }
        }
        const std::string reply = ExchangeFrom("127.0.5.2", port, row.Request, row.Reply.size());
        EXPECT_EQ(reply.substr(0, row.Reply.size()), row.Reply) << "the newcomer was not answered";
        // One of the crowd made room (an HTTP one still holds its answer unread, so it is told by
        // the listener's count).
        if (http) {
            EXPECT_EQ(http->Pool().MadeRoom, 1u);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return crowd.ClosedByServer() == 1; }))
                << crowd.ClosedByServer();
        }
        if (http)
            http->Stop();
        http.reset();
        if (listener)
            listener->Stop();
        listener.reset();
    }
}

} // namespace
} // namespace eqir::test
