#pragma once
// Firebird's own isql-fb running a script: the anchor some benchmarks print beside their
// figures.

#include <chrono>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace eqir::bench {

/// Seconds isql-fb takes for `script`; -1 when it cannot start.
inline double IsqlSeconds(const std::string& script) {
    std::vector<std::string> args{"isql-fb", "-q", "-i", script};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "isql-fb", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace eqir::bench
