#include "foundation/instance_lock.h"
#include "platform/string_list.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace eqir {
namespace {

// Copies the server into <root>/bin so it finds <root>/config and <root>/log.
std::string InstallServer(const test::TempDir& dir) {
    std::filesystem::create_directories(dir.File("root/bin"));
    const std::string exe = dir.File("root/bin/eqir3-server");
    std::filesystem::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe);
    return exe;
}

pid_t Start(const std::string& exe) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("/A"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ServerProcess, LogsStartAndStopAroundSigterm) {
    for (int signal : {SIGTERM, SIGINT}) {
        test::TempDir dir;
        const std::string exe = InstallServer(dir);
        dir.Write("root/config/eqir3-server.conf", "[General]\nDebugMode=1\n");
        const pid_t pid = Start(exe);
        ASSERT_TRUE(WaitFor([&] { return !dir.Read("root/log/eqir3-server.log").empty(); }));
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        TStringList lines(dir.Read("root/log/eqir3-server.log"));
        ASSERT_EQ(lines.Count(), 2);
        EXPECT_NE(lines[0].find(" L0 Server start "), std::string::npos);
        EXPECT_NE(lines[1].find(" L0 Server stop "), std::string::npos);
    }
}

TEST(ServerProcess, BrokenConfigurationGivesDefaults) {
    test::TempDir dir;
    const std::string exe = InstallServer(dir);
    dir.Write("root/config/eqir3-server.conf", "garbage\n[General\nDebugMode=abc\n[[x]]\n");
    const pid_t pid = Start(exe);
    ASSERT_TRUE(WaitFor([&] { return !dir.Read("root/log/eqir3-server.log").empty(); }));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace eqir
