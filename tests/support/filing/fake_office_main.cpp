// eqir3-fake-office: the fake patent office as its own process, for benchmarks and for tests
// that want the office outside the client's process. Prints "PORT <n>" once it listens and
// serves until SIGTERM or SIGINT; then, with --out, writes what it saw into that folder:
// "requests.txt" (one request a line, tab-separated), "<id>.sg1" and "<id>.zg1" (the
// assembled files, when kept), "<id>.end" (the code "pend" carried, 4 hex digits),
// "sink.txt" (SHA-1 and size of the last "/sink" body) and "client.txt" (the last client
// certificate's subject).
//
// Switches: --cert PEM --key PEM [--client-ca PEM] [--plain] [--tls-max 1.2|1.3]
//   [--block-size N] [--no-wasp] [--not-ready N] [--receipt FILE] [--receipt-block N]
//   [--no-keep] [--out DIR] [--until-stdin-closes]
//   [--fault STEP:KIND[:AT[:COUNT[:ARG[:MESSAGE]]]]]...
// With --until-stdin-closes the end of standard input stops it as SIGTERM does: a parent that
// dies without stopping it leaves no office behind.
// KIND is drop-reading (ARG bytes), drop-stored, status (ARG the status), short-header,
// wrong-type, code (ARG hex division_RC, MESSAGE), short-begin, wrong-receipt-hash or delay
// (ARG milliseconds) or hold (the request is taken and its answer held until the office stops).

#include "support/filing/fake_office.h"

#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace eqir;
using namespace eqir::test;

std::vector<std::string> Split(const std::string& text, char separator, std::size_t most) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < most) {
        const auto at = text.find(separator, start);
        if (at == std::string::npos)
            break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

TOfficeFault ParseFault(const std::string& spec) {
    const auto parts = Split(spec, ':', 6);
    if (parts.size() < 2)
        throw std::invalid_argument("fault wants STEP:KIND: " + spec);
    TOfficeFault fault;
    const auto step = ZazeTypeFromText(parts[0]);
    if (!step)
        throw std::invalid_argument("unknown step: " + parts[0]);
    fault.Step = *step;
    const std::string& kind = parts[1];
    const std::string arg = parts.size() > 4 ? parts[4] : "";
    if (parts.size() > 2 && !parts[2].empty())
        fault.At = std::stoi(parts[2]);
    if (parts.size() > 3 && !parts[3].empty())
        fault.Count = std::stoi(parts[3]);
    if (kind == "drop-reading") {
        fault.Kind = TOfficeFaultKind::DropWhileReading;
        fault.DropAfterBytes = arg.empty() ? 0 : std::stoull(arg);
    } else if (kind == "drop-stored") {
        fault.Kind = TOfficeFaultKind::DropAfterStoring;
    } else if (kind == "status") {
        fault.Kind = TOfficeFaultKind::HttpStatus;
        fault.Status = arg.empty() ? 500 : std::stoi(arg);
    } else if (kind == "short-header") {
        fault.Kind = TOfficeFaultKind::ShortHeader;
    } else if (kind == "wrong-type") {
        fault.Kind = TOfficeFaultKind::WrongType;
    } else if (kind == "code") {
        fault.Kind = TOfficeFaultKind::ErrorCode;
        fault.Code = static_cast<std::uint16_t>(std::stoul(arg.empty() ? "8001" : arg, nullptr, 16));
        fault.Message = parts.size() > 5 ? parts[5] : "";
    } else if (kind == "short-begin") {
        fault.Kind = TOfficeFaultKind::ShortBegin;
    } else if (kind == "wrong-receipt-hash") {
        fault.Kind = TOfficeFaultKind::WrongReceiptHash;
    } else if (kind == "hold") {
        fault.Kind = TOfficeFaultKind::Hold;
    } else if (kind == "delay") {
        fault.Kind = TOfficeFaultKind::Delay;
        fault.Delay = std::chrono::milliseconds(arg.empty() ? 0 : std::stoll(arg));
    } else {
        throw std::invalid_argument("unknown fault kind: " + kind);
    }
    return fault;
}

std::string ReadWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read " + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex4(std::uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", code);
    return text;
}

void WriteOutcome(const TFakeOffice& office, const std::string& out) {
    std::ofstream requests(out + "/requests.txt");
    for (const TOfficeRequest& r : office.Requests())
        requests << r.Type << '\t' << r.TransactionId << '\t' << r.Total << '\t' << r.Offset
                 << '\t' << r.Length << '\t' << Hex4(r.DivisionRC) << '\t'
                 << Hex4(r.ApplicationRC) << '\t' << r.Connection << '\t' << r.Status << '\t'
                 << Hex4(r.AnsweredRC) << '\n';
    for (const auto& [id, session] : office.Sessions()) {
        if (id.empty())
            continue;
        WriteWhole(out + "/" + id + ".sg1", session.Header);
        WriteWhole(out + "/" + id + ".zg1", session.Blob);
        if (session.Ended)
            WriteWhole(out + "/" + id + ".end", Hex4(session.EndCode));
    }
    WriteWhole(out + "/sink.txt", office.SinkHash() + " " + std::to_string(office.SinkBytes()));
    WriteWhole(out + "/client.txt", office.LastClientSubject());
}

} // namespace

int main(int argc, char** argv) {
    // The office's threads must not take the stop signals: the main thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        TOfficeOptions options;
        std::vector<TOfficeFault> faults;
        std::string out;
        bool untilStdinCloses = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " wants a value");
                return argv[++i];
            };
            if (arg == "--cert")
                options.CertificatePem = value();
            else if (arg == "--key")
                options.KeyPem = value();
            else if (arg == "--client-ca")
                options.ClientCAPem = value();
            else if (arg == "--plain")
                options.Plain = true;
            else if (arg == "--tls-max")
                options.MaxTLSVersion = value() == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
            else if (arg == "--block-size")
                options.BlockSize = std::stoull(value());
            else if (arg == "--no-wasp")
                options.NoWaspNeeded = true;
            else if (arg == "--not-ready")
                options.NotReadyCount = std::stoi(value());
            else if (arg == "--receipt")
                options.Receipt = ReadWhole(value());
            else if (arg == "--receipt-block")
                options.ReceiptBlock = std::stoull(value());
            else if (arg == "--no-keep")
                options.KeepFiles = false;
            else if (arg == "--out")
                out = value();
            else if (arg == "--until-stdin-closes")
                untilStdinCloses = true;
            else if (arg == "--fault")
                faults.push_back(ParseFault(value()));
            else
                throw std::invalid_argument("unknown switch " + arg);
        }
        if (!options.Plain && (options.CertificatePem.empty() || options.KeyPem.empty()))
            throw std::invalid_argument("--cert and --key are wanted unless --plain");
        TFakeOffice office(options);
        for (const auto& fault : faults)
            office.AddFault(fault);
        if (untilStdinCloses)
            std::thread([] {
                char byte;
                while (::read(STDIN_FILENO, &byte, 1) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        std::cout << "PORT " << office.Port() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
        if (!out.empty())
            WriteOutcome(office, out);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "eqir3-fake-office: " << e.what() << std::endl;
        return 2;
    }
}
