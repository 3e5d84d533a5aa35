// The fake form-editing application as a program of its own: SOAP and CORBA on loopback,
// port 0. Prints "SOAP <port>", "CORBA <port>" and "KEY <object key>", one per line, then
// serves until killed. Every call is appended to the record file as one line: transport,
// method, then each parameter as name=value with CR and LF shown as \r and \n.
// Usage: fake_form_app <record file> [--fault | --empty] [--pct] [return text ...]
// "--pct": the factory also confirms the id of a "PCTGUIEngine" factory.

#include "support/fake_form_app.h"
#include "support/gateway/fake_corba_form_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake_form_app <record file> [--fault|--empty] [returns...]\n");
        return 2;
    }
    std::FILE* record = std::fopen(argv[1], "a");
    if (!record)
        return 2;
    auto write = [record](const std::string& line) {
        std::fputs((line + "\n").c_str(), record);
        std::fflush(record);
    };
    using eqir::test::TFakeFormApp;
    bool pct = false;
    for (int i = 2; i < argc; ++i)
        pct = pct || std::strcmp(argv[i], "--pct") == 0;
    TFakeFormApp soap;
    eqir::test::TFakeCorbaFormApp corba("FGUIEngineFactory", pct ? "IDL:FPCTGUIEngineFactory:1.0" : "");
    std::vector<std::string> returns;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pct") == 0)
            continue;
        if (std::strcmp(argv[i], "--fault") == 0)
            soap.SetMode(TFakeFormApp::TMode::Fault);
        else if (std::strcmp(argv[i], "--empty") == 0)
            soap.SetMode(TFakeFormApp::TMode::EmptyBody);
        else
            returns.push_back(argv[i]);
    }
    soap.Script(returns);
    corba.Script(returns);
    soap.OnCall = [&](const eqir::test::TFakeFormCall& call) {
        std::string line = "SOAP " + call.Method + " ServerUserID=" + call.ServerUserID;
        for (const auto& [name, value] : call.Params)
            line += " " + name + "=" + Escaped(value);
        write(line);
    };
    corba.SetOnCall([&](const eqir::test::TFakeCorbaCall& call) {
        std::string line = "CORBA " + call.Method;
        for (const auto& [name, value] : call.Params)
            line += " " + name + "=" + Escaped(value);
        write(line);
    });
    std::printf("SOAP %u\nCORBA %d\nKEY FGUIEngineFactory\n", unsigned(soap.Port()), corba.Port());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
