#include "support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace eqir::test {
namespace {

/// The children started and not yet waited for, each with its KillAtExit. Never destroyed,
/// so the objects of other files that stop their children at the program's end find it.
struct TChildren {
    std::mutex Lock;
    std::map<pid_t, bool> Running;
};

TChildren& Children() {
    static TChildren* children = new TChildren;
    return *children;
}

/// A fatal failure of the running test; the caller goes on without the pid.
void Fail(const std::string& why) {
    FAIL() << why;
}

void RefusePid(pid_t pid, const char* what) {
    Fail(std::string(what) + " refused for pid " + std::to_string(pid) +
         ": not a child this test program started and has not waited for yet");
}

/// Children a failed test left running are killed when the program ends, so that they do not
/// hold its output open.
struct TLeftovers {
    ~TLeftovers() {
        TChildren& children = Children();
        std::lock_guard guard(children.Lock);
        for (auto it = children.Running.begin(); it != children.Running.end();) {
            if (it->second) {
                ::kill(it->first, SIGKILL);
                ::waitpid(it->first, nullptr, 0);
                it = children.Running.erase(it);
            } else {
                ++it;
            }
        }
    }
} leftovers;

} // namespace

pid_t StartChild(std::vector<std::string> args, const TChildSetup& setup) {
    if (args.empty() || args[0].empty()) {
        Fail("a child without a program to start");
        throw TChildNotStarted("no program");
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const TChildSetup::TStream& s : setup.Streams)
        switch (s.Kind) {
        case TChildSetup::TStream::Dup:
            posix_spawn_file_actions_adddup2(&actions, s.Value, s.Target);
            break;
        case TChildSetup::TStream::Open:
            posix_spawn_file_actions_addopen(&actions, s.Target, s.Path.c_str(), s.Value, s.Mode);
            break;
        case TChildSetup::TStream::Close:
            posix_spawn_file_actions_addclose(&actions, s.Target);
            break;
        }
    // Every signal at its default and none blocked, as from a fresh login: a test program run
    // with SIGHUP ignored (nohup) or a signal blocked must not pass that on to what it starts.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* const* env = setup.Environment ? setup.Environment : environ;
    pid_t pid = -1;
    const int rc = setup.SearchPath
                       ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env)
                       : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 || pid <= 0) {
        const std::string why = "cannot start " + args[0] + ": " + std::strerror(rc);
        Fail(why);
        throw TChildNotStarted(why);
    }
    TChildren& children = Children();
    std::lock_guard guard(children.Lock);
    children.Running[pid] = setup.KillAtExit;
    return pid;
}

bool SignalChild(pid_t pid, int signal) {
    TChildren& children = Children();
    std::lock_guard guard(children.Lock);
    // Held while signalling: a wait cannot reap the child and free its pid meanwhile.
    if (pid <= 0 || children.Running.count(pid) == 0) {
        RefusePid(pid, "a signal");
        return false;
    }
    return ::kill(pid, signal) == 0;
}

pid_t WaitChild(pid_t pid, int* status, int options) {
    TChildren& children = Children();
    if (!IsStartedChild(pid)) {
        RefusePid(pid, "a wait");
        return -1;
    }
    if ((options & WNOHANG) == 0) {
        // Until it ends, without reaping it: the pid stays the child's for SignalChild.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }
    std::lock_guard guard(children.Lock);
    pid_t got;
    do
        got = ::waitpid(pid, status, options);
    while (got == -1 && errno == EINTR);
    if (got == pid || (got == -1 && errno == ECHILD))
        children.Running.erase(pid);
    return got;
}

int WaitChildExit(pid_t pid) {
    int status = 0;
    if (WaitChild(pid, &status) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsStartedChild(pid_t pid) {
    TChildren& children = Children();
    std::lock_guard guard(children.Lock);
    return pid > 0 && children.Running.count(pid) != 0;
}

int RunOwnTestsInChild(const std::string& filter, const std::string& output) {
    const std::vector<std::string> dropped = {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=",
                                              "GTEST_SHARD_STATUS_FILE=", "EQIR_BATCH_RESULTS="};
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (std::none_of(dropped.begin(), dropped.end(),
                         [&](const std::string& name) { return entry.rfind(name, 0) == 0; }))
            environment.push_back(*e);
    }
    environment.push_back(nullptr);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        Fail("this test program's path is unknown: " + std::string(std::strerror(errno)));
        return -1;
    }
    TChildSetup setup;
    setup.Environment = environment.data();
    setup.KillAtExit = true;
    setup.Open(1, output, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    setup.Open(2, output, O_WRONLY | O_CREAT | O_APPEND);
    return WaitChildExit(StartChild({std::string(self, static_cast<std::size_t>(length)),
                                     "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                                    setup));
}

} // namespace eqir::test
