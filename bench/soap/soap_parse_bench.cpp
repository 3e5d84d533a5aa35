// Reading SOAP envelopes without the network: the time per envelope of those GUI engines and the
// gateway send every moment, and the time of envelopes an attacker may send (many attributes
// on one element, many parameters) at growing sizes, so that a reading that grows faster than
// its input shows in the figures. Each figure is the reading thread's processor time, the best
// of a few runs: other load on a shared machine disturbs it least.
//
//   bench_soap_parse [--rounds N] [--largest N] [--only I]
//
// --only reads the I-th ordinary envelope alone (from 0), for a count of instructions under
// callgrind that the machine's load does not change.

#include "server/soap/soap_parser.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace eqir;

std::string Envelope(const std::string& method, const std::string& params) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n    <SOAP-ENV:Body>"
           "\r\n        <NS1:" + method + " xmlns:NS1=\"urn:SOAPServer_Intf-IIeQIR3Service\">" +
           params + "\r\n        </NS1:" + method + ">\r\n    </SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>";
}

std::string Leaf(const std::string& name, const std::string& value) {
    return "\r\n            <" + name + " xsi:type=\"xsd:string\">" + value + "</" + name + ">";
}

// A GUI engine's event with a short form's values, as clients write it.
std::string EventEnvelope() {
    return Envelope("ExecuteEvent",
                    Leaf("ServerUserID", "0123456789ABCDEF0123456789ABCDEF") + Leaf("RequestID", "17") +
                        Leaf("SenderClass", "TButton") + Leaf("SenderName", "btnOK") +
                        Leaf("SenderType", "") + Leaf("EventName", "FMFrmMain_btnOK_OnClick") +
                        Leaf("EventValues", "{&#xD;&#xA;;&#xD;&#xA;edtName.Text&#xD;&#xA;M&#xFC;ller "
                                            "&amp; S&#246;hne&#xD;&#xA;;&#xD;&#xA;cbxKind.ItemIndex"
                                            "&#xD;&#xA;3&#xD;&#xA;;&#xD;&#xA;}&#xD;&#xA;"));
}

// The event bench_soap's load sends: parameters without attributes, on one line.
std::string LoadEventEnvelope() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope"
           " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:NS1=\"urn:SOAPServer_Intf-IIeQIR3Service\"><SOAP-ENV:Body><NS1:ExecuteEvent>"
           "<ServerUserID>0123456789ABCDEF0123456789ABCDEF</ServerUserID><RequestID>T1-17</RequestID>"
           "<SenderClass></SenderClass><SenderName></SenderName><SenderType></SenderType>"
           "<EventName>Bench_Ping</EventName>"
           "<EventValues>{&#xD;&#xA;;&#xD;&#xA;Text&#xD;&#xA;ping&#xD;&#xA;;&#xD;&#xA;}&#xD;&#xA;</EventValues>"
           "</NS1:ExecuteEvent></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string ConnectEnvelope() {
    return Envelope("Connect", Leaf("ServerUserID", "") + Leaf("RequestID", "1"));
}

// A gateway request: typed parameters, some with attributes of their own.
std::string GatewayEnvelope() {
    std::string params;
    for (int i = 0; i < 20; ++i)
        params += "\r\n            <p:Field" + std::to_string(i) + " kind=\"k" + std::to_string(i) +
                  "\" lang=\"en\">value " + std::to_string(i) + " &amp; more</p:Field" +
                  std::to_string(i) + ">";
    return Envelope("SendDocument", params);
}

// `count` attributes on the method element, or on one parameter.
std::string ManyAttributes(int count, bool onParameter) {
    std::string attributes;
    for (int i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"v\"";
    if (onParameter)
        return Envelope("ExecuteEvent", "<EventName" + attributes + ">x</EventName>");
    return "<SOAP-ENV:Envelope><SOAP-ENV:Body><NS1:ExecuteEvent" + attributes +
           "><EventName>x</EventName></NS1:ExecuteEvent></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string ManyParameters(int count) {
    std::string params;
    for (int i = 0; i < count; ++i)
        params += "<p" + std::to_string(i) + ">v</p" + std::to_string(i) + ">";
    return Envelope("ExecuteEvent", params);
}

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor seconds to read the envelope `times` times (best of `runs`); the reading's outcome in
// `outcome`.
double ReadSeconds(const std::string& text, int times, int runs, std::string& outcome) {
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < runs; ++run) {
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < times; ++i) {
            Te3SOAPParser parser;
            try {
                parser.ParseEnvelope(text);
                outcome = "read, " + std::to_string(parser.ParamCount()) + " parameters";
            } catch (const std::exception& e) {
                outcome = std::string("refused: ") + e.what();
            }
        }
        best = std::min(best, ThreadCpuSeconds() - start);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 200000;
    int largest = 400000; // a reading that grows with the square of its input takes minutes here
    int only = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--largest") == 0)
            largest = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = std::atoi(argv[i + 1]);
    }
    std::string outcome;
    std::printf("ordinary envelopes (%d readings each)\n", rounds);
    const struct {
        const char* Name;
        std::string Text;
    } ordinary[] = {
        {"GUI engine event", EventEnvelope()},
        {"Connect", ConnectEnvelope()},
        {"gateway request, 20 parameters with attributes", GatewayEnvelope()},
        {"bench_soap's event", LoadEventEnvelope()},
    };
    for (int i = 0; i < static_cast<int>(std::size(ordinary)); ++i) {
        const auto& o = ordinary[i];
        if (only >= 0 && i != only)
            continue;
        const double s = ReadSeconds(o.Text, rounds, only >= 0 ? 1 : 5, outcome);
        std::printf("  %-48s %6zu bytes  %8.0f ns each  (%s)\n", o.Name, o.Text.size(),
                    s * 1e9 / rounds, outcome.c_str());
    }
    if (only >= 0)
        return 0;
    std::printf("hostile envelopes (one reading each)\n");
    for (int count : {5000, 10000, 20000, 100000, 400000}) {
        if (count > largest)
            break;
        const struct {
            const char* Name;
            std::string Text;
        } hostile[] = {
            {"attributes on the method element", ManyAttributes(count, false)},
            {"attributes on a parameter", ManyAttributes(count, true)},
            {"parameters", ManyParameters(count)},
        };
        for (const auto& h : hostile) {
            const double s = ReadSeconds(h.Text, 1, 1, outcome);
            std::printf("  %7d %-34s %9zu bytes  %8.3f s  (%.70s)\n", count, h.Name, h.Text.size(),
                        s, outcome.c_str());
        }
    }
    return 0;
}
