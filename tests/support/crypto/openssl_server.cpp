/*
 * Runs `openssl s_server` as a child process for TLS tests and learns its port from the server's
 * own output. The constructor starts the child with its stdin on a pipe the object keeps and its
 * stdout and stderr in the log file, then polls that log for the accept line. The destructor
 * terminates and reaps the child before closing the pipe.
 */
#include "support/crypto/openssl_server.h"

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace eqir::test {

TOpenSslServer::TOpenSslServer(const std::vector<std::string>& arguments, std::string logFile)
    : logFile_(std::move(logFile)) {
    // Port 0 makes the system pick a free port, and s_server reports the port it got in its
    // "ACCEPT" line.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Without -www, s_server ends at the end of its input: a pipe stays open until it is
    // stopped.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the input pipe of openssl s_server");
    inputFd_ = input[1];
    TChildSetup setup;
    setup.DupTo(input[0], 0);
    setup.Open(1, logFile_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setup.DupTo(1, 2);
    setup.SearchPath = true;
    pid_ = StartChild(std::move(args), setup);
    ::close(input[0]);
    const std::string marker = "ACCEPT 127.0.0.1:";
    // The line counts only once a newline follows the marker, so the port is never parsed while
    // its digits are still being written; a missing marker makes the inner find start at npos and
    // fail.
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
        // SIGTERM comes before the input pipe is closed, and the child is reaped before the
        // destructor returns.
        SignalChild(pid_, SIGTERM);
        WaitChildExit(pid_);
    }
    if (inputFd_ >= 0)
        ::close(inputFd_);
}

std::string TOpenSslServer::Output() const {
    return ReadFileBytes(logFile_);
}

} // namespace eqir::test
