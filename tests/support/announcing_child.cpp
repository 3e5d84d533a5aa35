/*
 * Starts a child process with its standard output on a pipe. It reads that pipe until the caller's
 * predicate accepts the collected text, the child closes its output, or the timeout runs out.
 */
#include "support/announcing_child.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace eqir::test {

pid_t StartAnnouncingChild(std::vector<std::string> args, int stdinFd,
                           std::chrono::milliseconds timeout,
                           const std::function<bool(const std::string&)>& complete,
                           std::string& printed) {
    printed.clear();
    int pipeFds[2];
    // A failed pipe answers -1, and no child is started.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    TChildSetup setup;
    setup.DupTo(pipeFds[1], STDOUT_FILENO);
    if (stdinFd != -1)
        setup.DupTo(stdinFd, STDIN_FILENO);
    const pid_t pid = StartChild(std::move(args), setup);
    ::close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!complete(printed)) {
        // The remaining time is recomputed on each pass, so a slowly printing child cannot stretch
        // the total wait past the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{pipeFds[0], POLLIN, 0};
        // Stops on an expired deadline, a poll timeout or a poll error.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[256];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        printed.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // The pid is answered even when reading stopped early.
    return pid;
}

} // namespace eqir::test
