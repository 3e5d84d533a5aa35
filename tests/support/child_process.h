#pragma once
/// The one way tests start, signal and wait for processes of their own. Only a pid started
/// here and not yet waited for is signalled: a start that failed can never turn into a signal
/// to -1 (every process the test may signal) or to a pid the system has given to another
/// program since.

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace eqir::test {

/// How a child starts; the defaults start args[0] by its path with the test's own streams and
/// environment.
struct TChildSetup {
    /// The child's descriptor `target` is `fd` of the test.
    void DupTo(int fd, int target) { Streams.push_back({TStream::Dup, target, fd, {}, 0}); }
    /// The child's descriptor `target` is the file opened with the flags.
    void Open(int target, std::string path, int flags, mode_t mode = 0600) {
        Streams.push_back({TStream::Open, target, flags, std::move(path), mode});
    }
    /// The child does not inherit `fd`.
    void Close(int fd) { Streams.push_back({TStream::Close, fd, 0, {}, 0}); }

    struct TStream {
        enum { Dup, Open, Close } Kind;
        int Target;
        int Value; ///< the descriptor of Dup, the flags of Open
        std::string Path;
        mode_t Mode;
    };
    /// In the order the child gets them.
    std::vector<TStream> Streams;
    /// Its environment; the test's own when null.
    char* const* Environment = nullptr;
    /// args[0] is looked up on PATH.
    bool SearchPath = false;
    /// Killed when the test program ends, should the test that started it have failed first.
    bool KillAtExit = false;
};

/// Thrown, after the test was failed with the reason, when a child cannot be started: it ends
/// the test there.
class TChildNotStarted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Starts args[0] with the arguments, every signal at its default and none blocked; its pid. A
/// child that cannot be started fails the test with the reason and throws TChildNotStarted.
pid_t StartChild(std::vector<std::string> args, const TChildSetup& setup = {});

/// Sends the signal to a started child not yet waited for; true when sent. Any other pid is
/// refused as a fatal failure of the test, and nothing is signalled.
bool SignalChild(pid_t pid, int signal);

/// waitpid of a started child not yet waited for (other pids are refused as SignalChild
/// refuses them, answering -1); once it answers the child, the pid is no longer one to signal.
pid_t WaitChild(pid_t pid, int* status, int options = 0);

/// Waits for the child to end; its exit code, -1 when it did not exit normally or is refused.
int WaitChildExit(pid_t pid);

/// True while the pid is a started child not yet waited for.
bool IsStartedChild(pid_t pid);

/// Runs the tests `filter` names, disabled ones included, in a child process of this test
/// program, for what must not happen in the test's own process (a stop that lasts, a crash);
/// its exit code (0 when they passed). The child runs them whole, with no shard of a batch run
/// or results folder of its own; what it prints goes to the file `output`.
int RunOwnTestsInChild(const std::string& filter, const std::string& output);

} // namespace eqir::test
