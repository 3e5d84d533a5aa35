// The key table: what the start's check names, and what every reader of the main
// configuration takes for a value its key refuses.

#include "foundation/config.h"
#include "foundation/config_keys.h"
#include "platform/ini_file.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Keeps the texts of problems whose StopsStart equals stops, in the order CheckConfiguration gave
// them, so the expected lists must keep that order too.
std::vector<std::string> Texts(const std::vector<TConfigProblem>& problems, bool stops) {
    std::vector<std::string> texts;
    for (const TConfigProblem& problem : problems)
        if (problem.StopsStart == stops)
            texts.push_back(problem.Text);
    return texts;
}

// Every refused port ends with this sentence; each case puts the section, key and value as written
// in front of it.
const std::string kNotAPort =
    " is not a port from 1 to 65535 (or 0: one the system picks): the server does not start "
    "rather than listen elsewhere";

TEST(ConfigKeys, StartCheckNamesEveryValueAndKeyTheReadersDoNotTake) {
    // Stops lists the problems that keep the server from starting, and Named those only reported;
    // both are compared whole and in order. A key written twice is judged by its first value only,
    // so "MaxSessions=x" after "=5" is not reported.
    const struct Case {
        const char* Name;
        const char* Conf;
        std::vector<std::string> Stops, Named;
    } cases[] = {
        {"a port past 16 bits",
         "[General]\nSOAPPort=70000\n",
         {"[General] SOAPPort=70000" + kNotAPort},
         {}},
        {"a port below 0", "[General]\nSOAPPort=-1\n", {"[General] SOAPPort=-1" + kNotAPort}, {}},
        {"letters for digits",
         "[General]\nSOAPPort=21OOO\nWebPort=8O8O\n",
         {"[General] SOAPPort=21OOO" + kNotAPort, "[General] WebPort=8O8O" + kNotAPort},
         {}},
        {"one past the last port",
         "[General]\nCorbaPort=65536\n",
         {"[General] CorbaPort=65536" + kNotAPort},
         {}},
        {"the ports' edges", "[General]\nSOAPPort=65535\nWebPort=1\nCorbaPort=0\n", {}, {}},
        {"no number",
         "[General]\nDebugMode=verbose\nMaxSessions=lots\n",
         {},
         {"[General] DebugMode=verbose is not a whole number of at least 0; 1 is used instead",
          "[General] MaxSessions=lots is not a whole number of at least 0; 1000 is used instead"}},
        {"no flag",
         "[General]\nDisableWebServer=no\nSSLVerify=2\n",
         {},
         {"[General] DisableWebServer=no is not 0 or 1; it counts as not set",
          "[General] SSLVerify=2 is not 0 or 1; 1 is used instead"}},
        {"a mistyped secret's value stays out, a section written twice is one",
         "[General]\nProxyPassword2=hunter2\n[general]\nX=1\n",
         {},
         {"[General] ProxyPassword2=********: the server reads no such key, so it has no effect",
          "[General] X=1: the server reads no such key, so it has no effect"}},
        {"a typo of a known section's key",
         "[General]\nSessionLogDay=7\nSessionLogDays=7\n",
         {},
         {"[General] SessionLogDay=7: the server reads no such key, so it has no effect"}},
        {"a bound the reader clamps",
         "[General]\nReceiptReserveKB=-5\nSettleRetrySeconds=3601\n",
         {},
         {"[General] ReceiptReserveKB=-5 is not a whole number from 0 to 1048576; 0 is used "
          "instead",
          "[General] SettleRetrySeconds=3601 is not a whole number from 1 to 3600; 3600 is used "
          "instead"}},
        {"the clamped bounds themselves",
         "[General]\nReceiptReserveKB=1048576\nSettleRetrySeconds=1\n",
         {},
         {}},
        {"decimals where they are taken",
         "[General]\nSessionIdleMinutes=0.5\nSessionLogDays=-1\n",
         {},
         {"[General] SessionLogDays=-1 is not a number from 0 to 10000000; 0 is used instead"}},
        {"minutes past the most, and no number",
         "[General]\nSessionIdleMinutes=1e99\nPreLoginMaxMinutes=nan\n",
         {},
         {"[General] SessionIdleMinutes=1e99 is not a number from 0 to 10000000; 10000000 is used "
          "instead",
          "[General] PreLoginMaxMinutes=nan is not a number from 0 to 10000000; 0 is used "
          "instead"}},
        {"a range of its own",
         "[General]\nHttpMaxBodyMB=0\n[PMS]\nPmsMode=3\n",
         {},
         {"[General] HttpMaxBodyMB=0 is not a whole number from 1 to 1048576; 256 is used instead",
          "[PMS] PmsMode=3 is not a whole number from 0 to 2; 0 is used instead"}},
        {"names in any case, as written",
         "[general]\nsoapport=x\ndebugmode=-2\n",
         {"[general] soapport=x" + kNotAPort},
         {"[general] debugmode=-2 is not a whole number of at least 0; 1 is used instead"}},
        {"the first of a key written twice", "[General]\nMaxSessions=5\nMaxSessions=x\n", {}, {}},
        {"sections of names given at run time",
         "[Help]\nxx=a.chm\n[WebAlias]\ndocs=/srv\n"
         "[Versions]\n3.0.0.0=*\n[Other]\nAnything=1\n",
         {},
         {}},
        {"text keys take any text",
         "[General]\nIPAddress=anything at all\nTLSMinVersion=\n",
         {},
         {}},
    };
    // Each case gets a fresh folder, so no file's problems carry into the next case.
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::vector<TConfigProblem> problems =
            CheckConfiguration(dir.Write("eqir3-server.conf", c.Conf));
        EXPECT_EQ(Texts(problems, true), c.Stops) << c.Name;
        EXPECT_EQ(Texts(problems, false), c.Named) << c.Name;
    }
    // A file that does not exist gives no problems at all rather than an error.
    EXPECT_TRUE(CheckConfiguration("/nonexistent/eqir3-server.conf").empty());
}

// Points the program path into a temporary tree, so WriteConf's file is the main configuration
// that GetConfFileName names. TearDown clears the override so later tests see the real path.
class ConfigKeyReaders : public ::testing::Test {
protected:
    void SetUp() override { OverrideProgramPath(dir.File("root/bin/eqir3-server")); }
    void TearDown() override { OverrideProgramPath(""); }
    std::string WriteConf(const std::string& text) {
        return dir.Write("root/config/eqir3-server.conf", text);
    }

    test::TempDir dir;
};

// Every reader of the main configuration takes a refused value as not set, so each uses the
// default the start's check names; another file keeps its values as written.
TEST_F(ConfigKeyReaders, ARefusedValueReadsAsNotSet) {
    // The same text is written to the main configuration and to other.ini; only reads from the
    // main file apply the key table.
    const std::string text = "[General]\nMaxSessions=-3\nDisableWebServer=no\nSessionLogDays=x\n"
                             "IPAddress=10.0.0.1\nHttpMaxBodyMB=7\nReceiptReserveKB=2000000\n"
                             "SOAPPort=70000\nUnknownKey=x\n";
    const std::string conf = WriteConf(text);
    const std::string other = dir.Write("other.ini", text);
    const TIniFile ini(conf);
    // -3 is refused for MaxSessions, so the default given by the caller, 1000, comes back.
    EXPECT_EQ(ini.ReadInteger("General", "MaxSessions", 1000), 1000);
    EXPECT_EQ(ini.ReadString("General", "DisableWebServer", ""), "");
    // The free function IniReadString applies the same rule as TIniFile.
    EXPECT_EQ(IniReadString(conf, "General", "SessionLogDays", "30"), "30");
    // Section and key names match in any case.
    EXPECT_EQ(ini.ReadString("general", "ipaddress"), "10.0.0.1");
    // 7 lies inside HttpMaxBodyMB's range, so it is read as written.
    EXPECT_EQ(ini.ReadInteger("General", "HttpMaxBodyMB", 256), 7);
    // The reader clamps this one itself; a port is left to the start's check.
    EXPECT_EQ(ini.ReadInteger("General", "ReceiptReserveKB", 0), 2000000);
    EXPECT_EQ(ini.ReadString("General", "SOAPPort"), "70000");
    // A key the table does not know is read as written.
    EXPECT_EQ(ini.ReadString("General", "UnknownKey"), "x");
    // A TMemIniFile named after the main file and filled from text still applies the table.
    TMemIniFile inMemory(conf);
    inMemory.SetText(text);
    EXPECT_EQ(inMemory.ReadInteger("General", "MaxSessions", 1000), 1000);

    const TIniFile elsewhere(other);
    // The same values read from a file other than the main one come back as written, -3 included.
    EXPECT_EQ(elsewhere.ReadInteger("General", "MaxSessions", 1000), -3);
    EXPECT_EQ(elsewhere.ReadString("General", "DisableWebServer"), "no");
}

// Each key of the table, by its type: a value of the wrong type reads as not set, except a
// port; text is read as written. A new type left out of the readers' check fails here.
TEST_F(ConfigKeyReaders, EveryKeyOfTheTableIsChecked) {
    // Writes "1x" under every main-file key. Entries whose key is "*" have no single key to write
    // and are skipped here and in the loop below.
    std::string text;
    for (const TConfigKey& key : ConfigKeys())
        if (key.File == TConfigFile::Main && std::string_view(key.Key) != "*")
            text += std::string("[") + key.Section + "]\n" + key.Key + "=1x\n";
    const TIniFile ini(WriteConf(text));
    std::size_t checked = 0;
    for (const TConfigKey& key : ConfigKeys()) {
        if (key.File != TConfigFile::Main || std::string_view(key.Key) == "*")
            continue;
        // "1x" is no number or flag, so only text keys and ports keep it; every other type must
        // fall back to "default".
        const bool asWritten = key.Type == TConfigType::Text || key.Type == TConfigType::Port;
        EXPECT_EQ(ini.ReadString(key.Section, key.Key, "default"), asWritten ? "1x" : "default")
            << key.Section << " " << key.Key;
        // FindConfigKey must return the table's own entry, compared by address, so a key listed
        // twice would fail for one of its entries.
        EXPECT_EQ(FindConfigKey(key.Section, key.Key), &key) << key.Key;
        ++checked;
    }
    // Without this bound, an empty table would pass the loop above with nothing checked.
    EXPECT_GT(checked, 100u);
    // Every non-text main key set to "1x" must give exactly one problem, ports included, so the
    // count equals the number of such keys.
    EXPECT_EQ(CheckConfiguration(GetConfFileName()).size(),
              static_cast<std::size_t>(std::count_if(
                  ConfigKeys().begin(), ConfigKeys().end(), [](const TConfigKey& key) {
                      return key.File == TConfigFile::Main && key.Type != TConfigType::Text &&
                             std::string_view(key.Key) != "*";
                  })));
}

// The build's commit comes from a script run at every build: "unknown" outside git, the head's
// commit with a mark for changed files in git, and the file left alone while nothing changed.
TEST(BuildCommit, NamesTheCommitAndChangesOfTheTree) {
    test::TempDir dir;
    const std::string source = dir.File("source");
    const std::string header = dir.File("build_commit.h");
    std::filesystem::create_directories(source);
    // Runs the build script in CMake's script mode against the source folder and returns the
    // header it writes.
    const auto run = [&] {
        EXPECT_EQ(
            test::RunProgram({EQIR_CMAKE_COMMAND, "-DSOURCE_DIR=" + source, "-DOUTPUT=" + header,
                              "-P", EQIR_SOURCE_DIR "/cmake/BuildCommit.cmake"}),
            0);
        return dir.Read("build_commit.h");
    };
    const auto has = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    EXPECT_TRUE(has(run(), "Commit = \"unknown\";")) << "a tree without git";

    // Each git call gets a fixed user name and mail through -c, so commits work where no git
    // identity is set.
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"git", "-C", source, "-c", "user.name=t", "-c", "user.email=t@example.org"});
        return test::ProgramOutput(args);
    };
    git({"init", "-q"});
    dir.Write("source/file.txt", "one\n");
    git({"add", "file.txt"});
    git({"commit", "-q", "-m", "one"});
    std::string head = git({"rev-parse", "--short=12", "HEAD"});
    // Cuts git's trailing newline so the 12-character hash can be matched in the header.
    head.erase(head.find_last_not_of("\n") + 1);
    ASSERT_EQ(head.size(), 12u) << head;
    const std::string clean = run();
    EXPECT_TRUE(has(clean, "Commit = \"" + head + "\";")) << clean;
    EXPECT_TRUE(has(clean, "CommitChanged = false;")) << clean;
    // The write time lets the next run show that an unchanged header is not written again.
    const auto written = std::filesystem::last_write_time(header);
    dir.Write("source/untracked.txt", "x\n");
    EXPECT_EQ(run(), clean) << "an untracked file is no change";
    EXPECT_EQ(std::filesystem::last_write_time(header), written) << "rewritten without a change";

    // Changing a tracked file marks the tree as changed without a new commit.
    dir.Write("source/file.txt", "two\n");
    EXPECT_TRUE(has(run(), "CommitChanged = true;"));
    // After the commit the tree is clean again, and the header names the new head.
    git({"commit", "-q", "-am", "two"});
    std::string next = git({"rev-parse", "--short=12", "HEAD"});
    next.erase(next.find_last_not_of("\n") + 1);
    const std::string after = run();
    EXPECT_TRUE(has(after, "Commit = \"" + next + "\";")) << after;
    EXPECT_TRUE(has(after, "CommitChanged = false;")) << after;
}

} // namespace
} // namespace eqir
