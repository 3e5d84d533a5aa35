// The fake form-editing application as a program of its own: SOAP and CORBA on loopback,
// port 0. Prints "SOAP <port>", "CORBA <port>" and "KEY <object key>", one per line, then
// serves until killed. Every call is appended to the record file as one line: transport,
// method, then each parameter as name=value with CR and LF shown as \r and \n.
// Usage: fake_form_app <record file> [--fault | --empty] [--pct] [--act] [--login-file FILE]
//        [--crash-after-draft] [return text ...]
// "--pct": the factory also confirms the id of a "PCTGUIEngine" factory.
// "--act": it acts on its runs as a form-editing application does (drafts, rendered documents,
// the answer file in "dbalias"; see TFakeFormActor), through its own connection, and records
// "DRAFT <form id>" for each draft it stored and "ERROR <text>" when acting failed.
// "--login-file": the database login for a "dbalias" a Firebird server serves, user name and
// password on two lines (a file, so the password shows in no process list).
// "--crash-after-draft": the process ends at once (exit status 3, no answer) right after it
// stored a draft.
//
// Started as a GUI engine starts a form-editing application (three arguments: engine text
// with "ORBBINDADDR=inet:<host>:<port>", "<FormAppl>||<FormTyp>", parameter text) it appends
// "ARG<n> <text>" per argument to the file named in EQIR_FAKE_FORM_RECORD, opens a session on
// that SOAP port and sends "Client.OnMessage" for each line "<n> <text>" of
// EQIR_FAKE_FORM_MESSAGES (MID FormAppl * 100 + n, MString text, MType 4), records
// "SENT <MID>" or "FAILED <MID> <fault>" for each, then "DONE", and ends.

#include "support/fake_form_app.h"
#include "support/gateway/fake_corba_form_app.h"
#include "support/gateway/fake_form_actor.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

/// The form-editing mode; the exit status of the program.
int RunAsFormEditor(char** argv) {
    const char* recordName = std::getenv("EQIR_FAKE_FORM_RECORD");
    std::FILE* record = std::fopen(recordName ? recordName : "/dev/null", "a");
    if (!record)
        return 2;
    auto write = [record](const std::string& line) {
        std::fputs((line + "\n").c_str(), record);
        std::fflush(record);
    };
    for (int i = 1; i <= 3; ++i)
        write("ARG" + std::to_string(i) + " " + Escaped(argv[i]));
    const std::string engine = argv[1];
    const std::string address = "ORBBINDADDR=inet:";
    std::string hostPort = engine.substr(engine.find(address) + address.size());
    hostPort = hostPort.substr(0, hostPort.find_first_of("|\r\n"));
    const int port = std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str());
    const int formAppl = std::atoi(argv[2]);
    eqir::test::TSOAPClient client(static_cast<std::uint16_t>(port));
    const auto connected = client.Connect();
    if (connected.Return != "True") {
        write("FAILED connect " + connected.Fault);
        return 1;
    }
    client.ExecuteEvent("Client.OnClientInit",
                        eqir::test::EncodeEventValues({{"IPAddress", "127.0.0.1"}}));
    const char* script = std::getenv("EQIR_FAKE_FORM_MESSAGES");
    std::string lines = script ? script : "";
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string line = lines.substr(0, end);
        lines = end == std::string::npos ? "" : lines.substr(end + 1);
        if (line.empty())
            continue;
        const std::size_t space = line.find(' ');
        const std::string mid =
            std::to_string(formAppl * 100 + std::atoi(line.substr(0, space).c_str()));
        const std::string text = space == std::string::npos ? "" : line.substr(space + 1);
        const auto reply = client.ExecuteEvent(
            "Client.OnMessage",
            eqir::test::EncodeEventValues({{"MID", mid}, {"MString", text}, {"MType", "4"}}));
        write(reply.Fault.empty() ? "SENT " + mid : "FAILED " + mid + " " + reply.Fault);
    }
    write("DONE");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strstr(argv[1], "ORBBINDADDR=inet:"))
        return RunAsFormEditor(argv);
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
    bool pct = false, act = false, crashAfterDraft = false;
    std::string loginFile;
    std::vector<std::string> switches;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pct")
            pct = true;
        else if (arg == "--act")
            act = true;
        else if (arg == "--crash-after-draft")
            crashAfterDraft = true;
        else if (arg == "--login-file" && i + 1 < argc)
            loginFile = argv[++i];
        else
            switches.push_back(arg);
    }
    TFakeFormApp soap;
    eqir::test::TFakeCorbaFormApp corba("FGUIEngineFactory", pct ? "IDL:FPCTGUIEngineFactory:1.0" : "");
    eqir::test::TFakeFormActor actor;
    if (!loginFile.empty()) {
        std::ifstream in(loginFile);
        eqir::TDatabaseLogin login;
        std::getline(in, login.UserName);
        std::getline(in, login.Password);
        actor.SetDatabaseLogin(login);
    }
    // Both transports' calls reach the actor one at a time, as one application's would.
    std::mutex acting;
    auto actOn = [&](const std::string& method, const std::vector<std::pair<std::string, std::string>>& params) {
        if (!act)
            return;
        std::lock_guard lock(acting);
        const std::size_t drafts = actor.Drafts().size();
        const std::string error = actor.Error();
        actor.OnCall(method, params);
        if (actor.Error() != error)
            write("ERROR " + Escaped(actor.Error()));
        if (actor.Drafts().size() == drafts)
            return;
        write("DRAFT " + std::to_string(actor.Drafts().back()));
        if (crashAfterDraft)
            std::_Exit(3);
    };
    std::vector<std::string> returns;
    for (const std::string& arg : switches) {
        if (arg == "--fault")
            soap.SetMode(TFakeFormApp::TMode::Fault);
        else if (arg == "--empty")
            soap.SetMode(TFakeFormApp::TMode::EmptyBody);
        else
            returns.push_back(arg);
    }
    soap.Script(returns);
    corba.Script(returns);
    soap.OnCall = [&](const eqir::test::TFakeFormCall& call) {
        std::string line = "SOAP " + call.Method + " ServerUserID=" + call.ServerUserID;
        for (const auto& [name, value] : call.Params)
            line += " " + name + "=" + Escaped(value);
        write(line);
        actOn(call.Method, call.Params);
    };
    corba.SetOnCall([&](const eqir::test::TFakeCorbaCall& call) {
        std::string line = "CORBA " + call.Method;
        for (const auto& [name, value] : call.Params)
            line += " " + name + "=" + Escaped(value);
        write(line);
        actOn(call.Method, call.Params);
    });
    std::printf("SOAP %u\nCORBA %d\nKEY FGUIEngineFactory\n", unsigned(soap.Port()), corba.Port());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
