/*
 * Runs the fake office program as a child process and reads back what it wrote. The constructor
 * gives the child the read end of a close-on-exec pipe along with "--until-stdin-closes", waits
 * for its "PORT <n>" line, and keeps the write end. Stop closes that end, sends SIGTERM and waits
 * for the exit. After that, Requests, File and Sink parse the files the child wrote into the out
 * folder.
 */
#include "support/filing/fake_office_process.h"

#include "support/announcing_child.h"
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace eqir::test {
namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);

// Raises nothing: a missing or unreadable file gives an empty string.
std::string ReadWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TFakeOfficeProcess::TFakeOfficeProcess(std::vector<std::string> switches,
                                       const std::string& outDir)
    : outDir_(outDir), plain_(std::find(switches.begin(), switches.end(), "--plain") !=
                              switches.end()) {
    int inputFds[2];
    if (::pipe2(inputFds, O_CLOEXEC) != 0)
        throw std::runtime_error("eqir3-fake-office: no pipe");
    // The office ends when this end closes, even when this process dies first.
    input_ = inputFds[1];
    // "--out" and "--until-stdin-closes" go before the caller's switches.
    std::vector<std::string> args = {EQIR_FAKE_OFFICE, "--out", outDir, "--until-stdin-closes"};
    args.insert(args.end(), switches.begin(), switches.end());
    std::string text;
    pid_ = StartAnnouncingChild(
        std::move(args), inputFds[0], StartTimeout,
        [](const std::string& t) { return !t.empty() && t.back() == '\n'; }, text);
    ::close(inputFds[0]);
    if (pid_ == -1) {
        ::close(input_);
        input_ = -1;
        throw std::runtime_error("eqir3-fake-office: cannot start");
    }
    std::istringstream line(text);
    std::string word;
    line >> word >> port_;
    // If the first word is not "PORT", or the port did not parse and port_ stayed 0, the child is
    // stopped before raising.
    if (word != "PORT" || port_ == 0) {
        Stop();
        throw std::runtime_error("eqir3-fake-office: no port printed: " + text);
    }
}

TFakeOfficeProcess::~TFakeOfficeProcess() {
    Stop();
}

std::string TFakeOfficeProcess::URL(const std::string& host) const {
    return (plain_ ? "http://" : "https://") + host + ":" + std::to_string(port_) + "/zaze";
}

int TFakeOfficeProcess::Stop() {
    // Stop can be called more than once: a later call finds input_ and pid_ at -1 and returns -1.
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    SignalChild(pid_, SIGTERM);
    const int code = WaitChildExit(pid_);
    pid_ = -1;
    return code;
}

std::vector<TOfficeRequest> TFakeOfficeProcess::Requests() const {
    std::vector<TOfficeRequest> requests;
    std::ifstream in(outDir_ + "/requests.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        TOfficeRequest r;
        std::string divisionRC, applicationRC, answeredRC;
        std::getline(fields, r.Type, '\t');
        std::getline(fields, r.TransactionId, '\t');
        // Fields follow WriteOutcome's tab-separated order. The codes are hex, so "8001" is read
        // as 0x8001.
        fields >> r.Total >> r.Offset >> r.Length >> divisionRC >> applicationRC >>
            r.Connection >> r.Status >> answeredRC;
        r.DivisionRC = static_cast<std::uint16_t>(std::stoul(divisionRC, nullptr, 16));
        r.ApplicationRC = static_cast<std::uint16_t>(std::stoul(applicationRC, nullptr, 16));
        r.AnsweredRC = static_cast<std::uint16_t>(std::stoul(answeredRC, nullptr, 16));
        requests.push_back(r);
    }
    return requests;
}

std::string TFakeOfficeProcess::File(const std::string& transactionId,
                                     const std::string& extension) const {
    return ReadWhole(outDir_ + "/" + transactionId + extension);
}

std::string TFakeOfficeProcess::Sink() const {
    return ReadWhole(outDir_ + "/sink.txt");
}

} // namespace eqir::test
