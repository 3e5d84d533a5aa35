#include "support/gateway/fake_form_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace eqir::test {
namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);

} // namespace

TFakeFormProcess::TFakeFormProcess(const std::string& recordFile, std::vector<std::string> switches)
    : recordFile_(recordFile) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("fake_form_app: no pipe");
    std::vector<std::string> args = {EQIR_FAKE_FORM_APP, recordFile};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        throw std::runtime_error("fake_form_app: cannot start");
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (text.find("KEY ") == std::string::npos || text.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[256];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        if (word == "SOAP")
            lines >> soapPort_;
        else if (word == "CORBA")
            lines >> corbaPort_;
        else if (word == "KEY")
            lines >> key_;
    }
    if (soapPort_ == 0 || corbaPort_ == 0 || key_.empty()) {
        Kill();
        throw std::runtime_error("fake_form_app: no ports printed: " + text);
    }
}

TFakeFormProcess::~TFakeFormProcess() {
    Kill();
}

void TFakeFormProcess::Kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> TFakeFormProcess::Record() const {
    std::vector<std::string> lines;
    std::ifstream in(recordFile_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace eqir::test
