#include "support/crypto/openssl_server.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace eqir::test {

TOpenSslServer::TOpenSslServer(const std::vector<std::string>& arguments, std::string logFile)
    : logFile_(std::move(logFile)) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without -www, s_server ends at the end of its input: a pipe stays open until it is
    // stopped.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the input pipe of openssl s_server");
    inputFd_ = input[1];
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (rc != 0)
        throw std::runtime_error("cannot start openssl s_server");
    pid_ = pid;
    const std::string marker = "ACCEPT 127.0.0.1:";
    if (!WaitUntil([&] {
            return Output().find('\n', Output().find(marker)) != std::string::npos &&
                   Output().find(marker) != std::string::npos;
        }))
        throw std::runtime_error("openssl s_server did not start: " + Output());
    const std::string output = Output();
    port_ = std::stoi(output.substr(output.find(marker) + marker.size()));
}

TOpenSslServer::~TOpenSslServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (inputFd_ >= 0)
        ::close(inputFd_);
}

std::string TOpenSslServer::Output() const {
    return ReadFileBytes(logFile_);
}

} // namespace eqir::test
