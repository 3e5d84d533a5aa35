#include "foundation/processes.h"

#include "foundation/logger.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace eqir {

namespace {

// The shell's "no application is associated with the file" result.
constexpr int SeErrNoAssoc = 31;

std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& a : args)
        text += " " + a;
    return text;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Spawns the program; 0 (and the failure logged) when it cannot start.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            SpawnActions& actions) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = program.empty() ? ENOENT
             : program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ);
    if (rc != 0) {
        DefaultLogger().Log(1, "Cannot start application " + CommandText(program, args) + " (" +
                                   std::strerror(rc) + ")");
        return 0;
    }
    return pid;
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

pid_t StartProcess(const std::string& program, const std::vector<std::string>& args) {
    SpawnActions actions;
    pid_t pid = Spawn(program, args, actions);
    if (pid > 0)
        std::thread([pid] { WaitFor(pid); }).detach(); // no zombie is left behind
    return pid;
}

int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingFolder) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(actions.Get(), workingFolder.c_str());
    pid_t pid = Spawn(program, args, actions);
    if (pid == 0)
        return -1;
    return WaitFor(pid);
}

int ShellExecuteFile(const std::string& file, const std::string& parameters) {
    DefaultLogger().Log(1, "Cannot open " + file + (parameters.empty() ? "" : " " + parameters) +
                               ": no associated application on this system");
    return SeErrNoAssoc;
}

bool IsWindowsVistaOrLater() { return true; }

} // namespace eqir
