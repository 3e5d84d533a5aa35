#pragma once
// Starts a copy of the real eqir3-server in a fresh root under /tmp, listening on a free
// loopback port, for the benchmarks that measure the program from outside.

#include "foundation/config.h"
#include "platform/ini_file.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace eqir::bench {

struct TStartedProgram {
    std::string Root;
    pid_t Pid = -1;
    std::uint16_t Port = 0;
};

/// False (and nothing left running) when the program did not start or bind within `wait`.
/// `extraGeneral`: further lines of the [General] section.
inline bool StartProgram(const std::string& prefix, long long maxSessions,
                         TStartedProgram& started, const std::string& extraGeneral = {},
                         std::chrono::seconds wait = std::chrono::seconds(20)) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return false;
    const std::string root = pattern;
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/config");
    const std::string exe = root + "/bin/eqir3-server";
    fs::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe);
    const std::string ports = root + "/ports.ini";
    std::ofstream(root + "/config/eqir3-server.conf")
        << "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\nMaxSessions=" << maxSessions
        << "\nBoundPortsFile=" << ports << "\n"
        // The benches hold many sessions from one address that never log in.
        << "MaxPreLoginSessionsPerAddress=0\nMaxPreLoginSessions=0\nPreLoginIdleMinutes=0\n"
        << "PreLoginMaxMinutes=0\n"
        << extraGeneral;

    std::vector<std::string> args = {exe, "/A", "/Q"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::error_code ignored;
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        fs::remove_all(root, ignored);
        return false;
    }
    int port = 0;
    const auto waited = std::chrono::steady_clock::now() + wait;
    while (port == 0 && std::chrono::steady_clock::now() < waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = TIniFile(ports).ReadInteger(SectionBoundPorts, KeySOAPPort, 0);
    }
    if (port == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(root, ignored); // nothing of a failed start is left behind
        std::printf("the server did not start\n");
        return false;
    }
    started = {root, pid, static_cast<std::uint16_t>(port)};
    return true;
}

} // namespace eqir::bench
