#include "support/run_program.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace eqir::test {

namespace {

// Starts the program found on PATH; a program that cannot be started fails the test there.
pid_t Start(std::vector<std::string>& args, TChildSetup& setup) {
    setup.SearchPath = true;
    return StartChild(std::move(args), setup);
}

} // namespace

int RunProgram(std::vector<std::string> args, const std::string& output, bool withErrors) {
    TChildSetup setup;
    setup.Open(1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (withErrors)
        setup.DupTo(1, 2);
    else
        setup.Open(2, "/dev/null", O_WRONLY, 0);
    return WaitChildExit(Start(args, setup));
}

std::string ProgramOutput(std::vector<std::string> args) {
    std::string out;
    RunProgramOutput(std::move(args), out);
    return out;
}

int RunProgramOutput(std::vector<std::string> args, std::string& out) {
    out.clear();
    int fds[2];
    // Close-on-exec: programs other threads start meanwhile must not hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    TChildSetup setup;
    setup.DupTo(fds[1], 1);
    setup.DupTo(fds[1], 2);
    setup.Close(fds[0]);
    const pid_t pid = Start(args, setup);
    ::close(fds[1]);
    // Read while the program runs, so a long output cannot fill the pipe.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return WaitChildExit(pid);
}

} // namespace eqir::test
