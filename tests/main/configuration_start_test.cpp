// The real server's start over hand-edited configurations: a port it cannot use stops it with
// the key named, other values and keys it does not take are named and it serves on, and its
// version names the commit it was built from.

#include "server/host/process_host.h"
#include "server_process.h"
#include "support/build_version.h"
#include "support/run_program.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace eqir {
namespace {

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ConfigurationStart, APortTheServerCannotUseStopsTheStartWithItsKey) {
    const struct Case {
        const char* Line;
    } cases[] = {{"SOAPPort=70000"}, {"SOAPPort=-1"}, {"SOAPPort=21OOO"}, {"WebPort=8O8O"}};
    for (const Case& c : cases) {
        test::TempDir dir;
        // The case's line comes first: of a key written twice the first counts.
        const std::string exe = test::InstallServer(
            dir, std::string("[General]\n") + c.Line +
                     "\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\nIPAddress=127.0.0.1\n"
                     "BoundPortsFile=" +
                     test::PortsFile(dir) + "\n");
        const pid_t pid = test::StartServer(exe, {"/A"}, dir.File("errors"));
        EXPECT_EQ(test::WaitServer(pid), ExitFailure) << c.Line;
        const std::string said = "the configuration " + dir.File("root/config/eqir3-server.conf") +
                                 ": [General] " + c.Line +
                                 " is not a port from 1 to 65535 (or 0: one the system picks): "
                                 "the server does not start rather than listen elsewhere";
        EXPECT_EQ(dir.Read("errors"), "eqir3-server: " + said + "\n") << c.Line;
        EXPECT_TRUE(Holds(test::ServerLogOf(dir), " L1 " + said + " \n")) << c.Line;
        EXPECT_FALSE(std::filesystem::exists(test::PortsFile(dir))) << c.Line << ": it listened";
    }
}

// Values the readers take as not set and a key no reader knows are named on stderr and in the
// log; so is a production database whose folder is missing; the server serves on its defaults.
TEST(ConfigurationStart, ValuesAndKeysItDoesNotTakeAreNamedAndItServesOn) {
    test::TempDir dir;
    const std::string conf = dir.File("root/config/eqir3-server.conf");
    const std::string database = dir.File("missing/eVAM.fdb");
    const std::string exe = test::InstallServer(
        dir, "[General]\nDebugMode=verbose\nMaxSessions=lots\nDisableWebServer=no\n"
             "SessionLogDay=7\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
                 test::PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + database + "\n");
    const pid_t pid = test::StartServer(exe, {"/A"}, dir.File("errors"));
    ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, "SOAPPort") != 0; }));
    EXPECT_EQ(test::BoundPort(dir, "WebPort"), 0) << "DisableWebServer=no is not 0";
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(test::WaitServer(pid), 0);

    const std::vector<std::string> named = {
        "the configuration " + conf +
            ": [General] DebugMode=verbose is not a whole number of at least 0; 1 is used instead",
        "the configuration " + conf +
            ": [General] MaxSessions=lots is not a whole number of at least 0; 1000 is used "
            "instead",
        "the configuration " + conf +
            ": [General] DisableWebServer=no is not 0 or 1; it counts as not set",
        "the configuration " + conf +
            ": [General] SessionLogDay=7: the server reads no such key, so it has no effect",
        "the production database " + database + " cannot be made: its folder " +
            dir.File("missing") +
            " does not exist; make the folder or set [Location] "
            "DataBaseProduction in " +
            conf,
    };
    const std::string errors = dir.Read("errors");
    const std::string log = test::ServerLogOf(dir);
    for (const std::string& text : named) {
        EXPECT_TRUE(Holds(errors, "eqir3-server: " + text + "\n")) << text << "\n" << errors;
        EXPECT_TRUE(Holds(log, " L1 " + text + " \n")) << text;
    }
}

// "--version" names the commit the program was built from (the source tree's head here).
TEST(ConfigurationStart, VersionNamesTheCommitItWasBuiltFrom) {
    std::string head;
    if (test::RunProgramOutput({"git", "-C", EQIR_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"},
                               head) != 0)
        GTEST_SKIP() << "the source tree is not in git: the build names \"unknown\"";
    head.erase(head.find_last_not_of("\n") + 1);
    test::TempDir dir;
    const std::string exe = test::InstallServer(dir, "[General]\nSOAPPort=0\n");
    std::string out;
    EXPECT_EQ(test::RunProgramOutput({exe, "--version"}, out), 0);
    EXPECT_TRUE(out.starts_with("eqir3-server " + test::BuildVersionText() + " (commit " + head))
        << out;
    EXPECT_EQ(out, "eqir3-server " + test::BuildText() + "\n");
}

} // namespace
} // namespace eqir
