#pragma once
/// The real eqir3-server as a child process of a test: installed into a root folder of the
/// test's own, started, waited for, and its log and bound ports read.

#include "foundation/config.h"
#include "platform/ini_file.h"
#include "server/host/gui_server.h"
#include "support/child_process.h"
#include "support/raw_http_client.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace eqir::test {

/// Copies the server, and the program it checks update packages' statements in, into
/// <root>/bin so it finds <root>/config and <root>/log.
inline std::string InstallServer(const TempDir& dir, const std::string& conf) {
    std::filesystem::create_directories(dir.File("root/bin"));
    const std::string exe = dir.File("root/bin/eqir3-server");
    std::filesystem::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe);
    std::filesystem::copy_file(EQIR_BINARY_DIR "/src/data/eqir3-statement-check",
                               dir.File("root/bin/eqir3-statement-check"));
    dir.Write("root/config/eqir3-server.conf", conf);
    return exe;
}

/// Starts the installed server; a server that cannot be started fails the test there. One a
/// failed test left running is killed when the test program ends. With `errorsFile`, the
/// server's standard error goes to that file.
inline pid_t StartServer(const std::string& exe, std::vector<std::string> args,
                         const std::string& errorsFile = "") {
    args.insert(args.begin(), exe);
    TChildSetup setup;
    setup.KillAtExit = true;
    if (!errorsFile.empty())
        setup.Open(2, errorsFile, O_WRONLY | O_CREAT | O_TRUNC);
    return StartChild(std::move(args), setup);
}

/// The exit code of a started server; -1 when it did not exit normally. A server that has not
/// ended within the bound fails the test, is killed and answers -1: a stop that never comes
/// fails in seconds instead of hanging the test program.
inline int WaitServer(pid_t pid, std::chrono::milliseconds bound = kWaitBound) {
    int status = 0;
    if (!IsStartedChild(pid))
        return WaitChild(pid, &status); // refused, and said so
    if (!WaitUntil([&] { return WaitChild(pid, &status, WNOHANG) == pid; }, bound)) {
        ADD_FAILURE() << "the server (pid " << pid << ") did not end within "
                      << bound.count() * WaitScale() << " ms";
        SignalChild(pid, SIGKILL);
        WaitChild(pid, &status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Processor time the process has used so far (user and system).
inline std::chrono::milliseconds ProcessorTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return std::chrono::milliseconds(0);
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stoll(field);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

/// The most memory the process has held at once so far ("VmHWM" of its status), in bytes.
inline std::size_t PeakMemoryBytes(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    return 0;
}

/// The web documents listener answers a person's page at once (from `source`), whatever
/// crowd holds it.
inline void ExpectWsdlPageAnsweredAtOnce(int port, const std::string& source) {
    const auto start = std::chrono::steady_clock::now();
    RawHttpClient page(static_cast<std::uint16_t>(port), source);
    page.SilenceMs = 2000 * WaitScale();
    page.Send("GET /wsdl/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n\r\n");
    const RawHttpAnswer answer = page.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Body.find("IIeQIR3Service"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1500) * WaitScale());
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
