#include "server_process.h"
#include "support/child_process.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace eqir {
namespace {

using test::ModeOf;

// The pid of a process that has ended.
pid_t GonePid() {
    test::TChildSetup onPath;
    onPath.SearchPath = true;
    const pid_t pid = test::StartChild({"true"}, onPath);
    test::WaitChildExit(pid);
    return pid;
}

// The server makes its production and demonstration databases at start when they are missing
// and leaves existing files alone.
TEST(ServerDatabases, MissingDatabasesAreCreatedAtStart) {
    test::TempDir dir;
    const std::string exe = test::InstallServer(
        dir, "[General]\nSOAPPort=0\n[Location]\nDataBaseDemo=" + dir.File("demo.fdb") + "\n");
    const std::string kept = dir.Write("demo.fdb", "not ours");
    // Left by a killed creation (its process is gone) and by one still running (this test).
    const pid_t gone = GonePid();
    const std::string abandoned =
        dir.Write("root/data/eVAM.fdb.creating-" + std::to_string(gone), "x");
    const std::string running =
        dir.Write("root/data/eVAM.fdb.creating-" + std::to_string(::getpid()), "x");
    // Readable by every user: the server narrows it. (One that others may write, root does not
    // serve from at all.)
    ::chmod(dir.File("root/data").c_str(), 0755);

    const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
    const std::string production = dir.File("root/data/eVAM.fdb");
    ASSERT_TRUE(test::WaitUntil([&] {
        return dir.Read("root/log/eqir3-server.log").find("Server start") != std::string::npos;
    }));
    test::SignalChild(pid, SIGTERM);
    test::WaitServer(pid);

    ASSERT_TRUE(std::filesystem::exists(production));
    std::ifstream in(production, std::ios::binary);
    std::string header(1024, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_EQ(header[0], 1) << "a database header page"; // page type 1: header
    EXPECT_EQ(dir.Read("demo.fdb"), "not ours");
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(running));
    std::filesystem::remove(running);
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/data")))
        EXPECT_EQ(entry.path().string().find(".creating-"), std::string::npos) << entry.path();
    EXPECT_NE(dir.Read("root/log/eqir3-server_ext.log")
                  .find("Removed an unfinished database: " + abandoned),
              std::string::npos);

    EXPECT_EQ(ModeOf(production), 0600u);
    for (const char* folder : {"root/log", "root/data", "root/data/temp"})
        EXPECT_EQ(ModeOf(dir.File(folder)) & ~0750u, 0u)
            << folder << " " << std::oct << ModeOf(dir.File(folder));
}

} // namespace
} // namespace eqir
