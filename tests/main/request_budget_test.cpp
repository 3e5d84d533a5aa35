// The running server against requests that cost too much to read: a Connect or an event with
// a hundred thousand attributes, one with four hundred thousand while the server is told to
// stop, and a Connect of 128 MB of empty elements. Before a login a body is bounded small, every
// reading is linear in its text and within a budget of memory, and the stop ends a reading.

#include "main/server_process.h"
#include "server/soap/soap_parser.h"
#include "support/program_over_soap.h"
#include "support/raw_http_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>

namespace eqir::test {
namespace {

/// `count` attributes " a<i>=\"v\"", each name its own.
std::string Attributes(int count) {
    std::string attributes;
    attributes.reserve(static_cast<std::size_t>(count) * 12);
    for (int i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"v\"";
    return attributes;
}

/// The envelope with `inserted` right after the first `after` in it.
std::string Inserted(std::string envelope, const std::string& after, const std::string& inserted) {
    const std::size_t at = envelope.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    return at == std::string::npos ? envelope : envelope.insert(at + after.size(), inserted);
}

class RequestBudgetTest : public ::testing::Test {
protected:
    /// The server with `general` in its section "General", on the seeded database.
    void Start(const std::string& general = "") {
        const TSoapProgram installed = InstallSoapProgram(dir, "", general);
        LayOutShippedTemplates(dir);
        program = std::make_unique<TProgramRun>(dir, installed.Exe);
        program->Start();
    }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)); }

    /// A session of the administrator, logged in by the command line, its main window open.
    std::unique_ptr<TSOAPClient> LoggedIn() {
        auto client = std::make_unique<TSOAPClient>(Port());
        OpenMainWindow(*client);
        return client;
    }

    /// `envelope` sent as the request of `method`, and its answer.
    TSOAPReply Send(const std::string& method, const std::string& envelope) {
        RawHttpClient http(Port());
        http.SilenceMs = 60000;
        try {
            http.Send(PostHead("/soap/IIeQIR3Service", envelope.size(),
                               "SOAPAction: \"" + std::string(GUIEngineServiceNamespace) + "#" +
                                   method + "\"\r\n"),
                      envelope);
        } catch (const std::exception&) {
            // Closed before the whole body went: the answer came before it.
        }
        const RawHttpAnswer answer = http.Read();
        return TSOAPClient::ReadReply(answer.Status, answer.Body);
    }

    TempDir dir;
    std::unique_ptr<TProgramRun> program;
};

// A hundred thousand attributes on one element (1.1 MB) cost the server a quarter of a minute
// of processor time when each was compared with every earlier one. Now a Connect that large is
// refused unread past 64 KiB, and so is a logged-in session's event whose first 64 KiB name no
// session (the attributes on its method element come before the session's id); with them on a
// parameter the event is read in linear time until it needs more memory than its size allows,
// and is refused. Each costs the server less than two seconds of processor time.
TEST_F(RequestBudgetTest, AHundredThousandAttributesCostLessThanTwoSecondsBeforeALoginAndAfter) {
    Start();
    auto session = LoggedIn();
    const std::string attributes = Attributes(100000);
    TSOAPClient anonymous(Port());
    const std::string connect = anonymous.RequestBody("Connect", {}, "1");
    const std::string idle = session->RequestBody(
        "ExecuteEvent", {{"EventName", "Client.OnClientIdle"}, {"EventValues", "{\r\n;\r\n}\r\n"}}, "9001");
    const struct {
        const char* Name;
        std::string Method;
        std::string Envelope;
        int Status;
        std::string Fault;
    } cases[] = {
        {"a Connect, on the method element", "Connect", Inserted(connect, "<m:Connect", attributes),
         413, ""},
        {"an event, on the method element", "ExecuteEvent",
         Inserted(idle, "<m:ExecuteEvent", attributes), 413, ""},
        {"an event, on a parameter", "ExecuteEvent", Inserted(idle, "<EventValues", attributes),
         200, SOAPEnvelopeOverMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto before = ProcessorTime(program->Pid());
        const TSOAPReply reply = Send(c.Method, c.Envelope);
        EXPECT_LT(ProcessorTime(program->Pid()) - before, std::chrono::milliseconds(2000));
        EXPECT_EQ(reply.Status, c.Status);
        EXPECT_EQ(reply.Fault, c.Fault);
    }
    // The session goes on.
    EXPECT_EQ(session->ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}\r\n").Fault, "");
}

// With the bound before a login raised, the same Connect is read, in linear time too.
TEST_F(RequestBudgetTest, AConnectOfAHundredThousandAttributesIsReadInLinearTimeUnderARaisedBound) {
    Start("HttpMaxBodyBeforeLoginKB=4096\n");
    TSOAPClient anonymous(Port());
    const auto before = ProcessorTime(program->Pid());
    const TSOAPReply reply = Send(
        "Connect", Inserted(anonymous.RequestBody("Connect", {}, "1"), "<m:Connect", Attributes(100000)));
    EXPECT_LT(ProcessorTime(program->Pid()) - before, std::chrono::milliseconds(2000));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Return, "True");
    EXPECT_EQ(reply.SessionId.size(), 32u);
}

// SIGTERM while a logged-in session's event with 400,000 attributes on a parameter (4.4 MB) is
// read: the program ends within seconds, where the reading that compared every pair still ran two
// minutes later.
TEST_F(RequestBudgetTest, AStopWhileFourHundredThousandAttributesAreReadEndsWithinSeconds) {
    Start();
    auto session = LoggedIn();
    const std::string envelope = Inserted(
        session->RequestBody("ExecuteEvent",
                             {{"EventName", "Client.OnClientIdle"}, {"EventValues", "{\r\n;\r\n}\r\n"}}, "9002"),
        "<EventValues", Attributes(400000));
    const auto before = ProcessorTime(program->Pid());
    RawHttpClient http(Port());
    http.Send(PostHead("/soap/IIeQIR3Service", envelope.size(),
                       "SOAPAction: \"" + std::string(GUIEngineServiceNamespace) + "#ExecuteEvent\"\r\n"),
              envelope);
    // Read by now: answered, or the server busy with it.
    EXPECT_TRUE(WaitUntil([&] {
        return http.Readable() || ProcessorTime(program->Pid()) - before >= std::chrono::milliseconds(500);
    }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program->StopWithin(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10) * WaitScale());
}

// One anonymous Connect of 128 MB of empty sibling elements held 2.24 GB of the server at its
// peak (17 times the body). It is refused past 64 KiB now, its memory never taken; the server
// answers the next Connect.
TEST_F(RequestBudgetTest, AConnectOf128MegabytesOfEmptyElementsIsRefusedWithinItsMemory) {
    Start();
    TSOAPClient anonymous(Port());
    std::string envelope = anonymous.RequestBody("Connect", {}, "1");
    // 128 MB, just within the largest text the readers take at all.
    const std::size_t size = 128'000'000;
    std::string empties;
    empties.reserve(size);
    while (empties.size() < size)
        empties += "<a/>";
    envelope = Inserted(envelope, "<RequestID xsi:type=\"xsd:string\">1</RequestID>", empties);
    empties.clear();
    empties.shrink_to_fit();
    const TSOAPReply reply = Send("Connect", envelope);
    EXPECT_TRUE(reply.Status == 413 || reply.Status == 0) << reply.Status;
    EXPECT_LT(PeakMemoryBytes(program->Pid()), std::size_t{512} << 20);
    EXPECT_EQ(TSOAPClient(Port()).Connect().Return, "True");
}

} // namespace
} // namespace eqir::test
