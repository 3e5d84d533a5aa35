#pragma once
// A private Firebird server for the benchmarks that measure through one: started and stopped by
// scripts/firebird-private in a folder of the benchmark's own, its port and SYSDBA password read
// from there. The including target defines EQIR_SOURCE_DIR.

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace eqir::bench {

/// The first line of a file of the server's folder ("port", "password").
inline std::string PrivateFirebirdLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// Runs "scripts/firebird-private <verb> <dir>"; its exit code, -1 when it did not exit.
inline int PrivateFirebird(const std::string& verb, const std::string& dir) {
    const std::string cmd = std::string(EQIR_SOURCE_DIR) + "/scripts/firebird-private " + verb +
                            " '" + dir + "' >/dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace eqir::bench
