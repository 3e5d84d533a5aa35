#pragma once
/// The real eqir3-server as a child process of a test: installed into a root folder of the
/// test's own, started, waited for, and its log and bound ports read.

#include "foundation/config.h"
#include "platform/ini_file.h"
#include "server/host/gui_server.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace eqir::test {

/// Copies the server into <root>/bin so it finds <root>/config and <root>/log.
inline std::string InstallServer(const TempDir& dir, const std::string& conf) {
    std::filesystem::create_directories(dir.File("root/bin"));
    const std::string exe = dir.File("root/bin/eqir3-server");
    std::filesystem::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe);
    dir.Write("root/config/eqir3-server.conf", conf);
    return exe;
}

/// Servers a failed test left running are killed when the test program ends, so that they do
/// not hold its output open.
struct TLeftoverServers {
    ~TLeftoverServers() {
        for (pid_t pid : Pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::vector<pid_t> Pids;
};
inline TLeftoverServers leftovers;

/// With `errorsFile`, the server's standard error goes to that file.
inline pid_t StartServer(const std::string& exe, std::vector<std::string> args,
                         const std::string& errorsFile = "") {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errorsFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    leftovers.Pids.push_back(pid);
    return pid;
}

/// The exit code of a started server; -1 when it did not exit normally.
inline int WaitServer(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::erase(leftovers.Pids, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ServerLogOf(const TempDir& dir) {
    return dir.Read("root/log/eqir3-server.log");
}

/// The file the server writes the ports its listeners got to, once they all run.
inline std::string PortsFile(const TempDir& dir) {
    return dir.File("ports.ini");
}

/// A port the running server bound, 0 until it has written the file.
inline int BoundPort(const TempDir& dir, const char* key) {
    return TIniFile(PortsFile(dir)).ReadInteger(SectionBoundPorts, key, 0);
}

/// The values of "Client.OnClientInit" when the administrator starts the client on this machine.
inline std::string AdministratorClientInit() {
    return EncodeEventValues(
        {{"IPAddress", LocalIPv4Address()},
         {"ClientVersion", "99.0.0.0"},
         {"WinUserName", "anna"},
         {"CommandLine", R"(C:\QIR\client.exe username=Administrator mode=production)"}});
}

} // namespace eqir::test
