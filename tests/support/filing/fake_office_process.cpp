#include "support/filing/fake_office_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace eqir::test {
namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);

std::string ReadWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TFakeOfficeProcess::TFakeOfficeProcess(std::vector<std::string> switches,
                                       const std::string& outDir)
    : outDir_(outDir), plain_(std::find(switches.begin(), switches.end(), "--plain") !=
                              switches.end()) {
    int pipeFds[2], inputFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("eqir3-fake-office: no pipe");
    if (::pipe2(inputFds, O_CLOEXEC) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("eqir3-fake-office: no pipe");
    }
    // The office ends when this end closes, even when this process dies first.
    input_ = inputFds[1];
    std::vector<std::string> args = {EQIR_FAKE_OFFICE, "--out", outDir, "--until-stdin-closes"};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ::close(inputFds[0]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        ::close(input_);
        input_ = -1;
        pid_ = -1;
        throw std::runtime_error("eqir3-fake-office: cannot start");
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (text.empty() || text.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[64];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    std::istringstream line(text);
    std::string word;
    line >> word >> port_;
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
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
