// An installation is named by an identity made at its first start and kept in its data folder:
// two installations under one host name and path are two senders, one started again is the same
// one, and the texts still name it by its host and path.

#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/send_record.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* IdentityA = "0123456789ABCDEF0123456789ABCDEF";

// What a text names of a SENDER: the identity goes, anything else stays as it was stored.
TEST(InstallationIdentity, TextsNameTheHostAndPathOfASender) {
    struct TCase {
        const char* Name;
        std::string Sender, Place;
    };
    const TCase cases[] = {
        {"with its identity", std::string("host:/srv/eqir/data/|") + IdentityA,
         "host:/srv/eqir/data/"},
        {"written before identities", "other-host:/srv/other/", "other-host:/srv/other/"},
        {"a bar in the path", std::string("host:/srv/a|b/data/|") + IdentityA,
         "host:/srv/a|b/data/"},
        {"31 digits after the bar", "host:/srv/|0123456789ABCDEF0123456789ABCDE",
         "host:/srv/|0123456789ABCDEF0123456789ABCDE"},
        {"33 digits after the bar", std::string("host:/srv/|") + IdentityA + "0",
         std::string("host:/srv/|") + IdentityA + "0"},
        {"lower-case digits", "host:/srv/|0123456789abcdef0123456789abcdef",
         "host:/srv/|0123456789abcdef0123456789abcdef"},
        {"empty", "", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SenderPlace(c.Sender), c.Place) << c.Name;
}

class InstallationIdentityTest : public ::testing::Test {
protected:
    void TearDown() override {
        OverrideProgramPath("");
        SetMachineIdFileForTests("");
    }
    /// The program installed in `dir`'s root from now on.
    void InstallIn(const TempDir& dir) {
        fs::create_directories(dir.File("root/bin"));
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    }
    static std::string Host() {
        char host[256] = {};
        EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
        return host;
    }
};

// The first start makes the identity and keeps it whole in the data folder, nothing else left
// there; the sender a record names is the host and path with it.
TEST_F(InstallationIdentityTest, TheFirstStartKeepsTheIdentityInTheDataFolder) {
    TempDir dir;
    InstallIn(dir);
    const std::string identity = ThisInstallation();
    EXPECT_TRUE(IsInstallationIdentity(identity)) << identity;
    EXPECT_EQ(dir.Read("root/data/installation.id"), identity + "\n");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.File("root/data")))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"installation.id", "installation.place"}))
        << "no temporary left";
    EXPECT_EQ(dir.Read("root/data/installation.place"),
              InstallationPlace(dir.File("root/data")) + "\n");
    EXPECT_EQ(ThisInstallation(), identity);
    EXPECT_EQ(ThisSender(), Host() + ":" + GetDataDir() + "|" + identity);
    EXPECT_EQ(SenderPlace(ThisSender()), Host() + ":" + GetDataDir());
}

// An installation whose data folder holds an identity is that one, started again; another
// installation is another sender.
TEST_F(InstallationIdentityTest, AnIdentityKeptIsTakenAndTwoInstallationsDiffer) {
    TempDir kept, other;
    kept.Write("root/data/installation.id", std::string(IdentityA) + "\n");
    InstallIn(kept);
    EXPECT_EQ(ThisInstallation(), IdentityA);
    EXPECT_EQ(ThisSender(), Host() + ":" + kept.File("root/data/") + "|" + IdentityA);
    InstallIn(other);
    EXPECT_TRUE(IsInstallationIdentity(ThisInstallation()));
    EXPECT_NE(ThisInstallation(), IdentityA);
    EXPECT_EQ(other.Read("root/data/installation.id"), ThisInstallation() + "\n");
}

// A file that holds no identity is replaced by one made now; a data folder that cannot be
// written still gives this process an identity of its own.
TEST_F(InstallationIdentityTest, NoIdentityReadIsMadeAndNoFolderStillNamesAnIdentity) {
    TempDir damaged, unwritable;
    damaged.Write("root/data/installation.id", "not an identity\n");
    InstallIn(damaged);
    const std::string made = ThisInstallation();
    EXPECT_TRUE(IsInstallationIdentity(made)) << made;
    EXPECT_EQ(damaged.Read("root/data/installation.id"), made + "\n");
    // The data folder's place is taken by a file: nothing can be written under it.
    unwritable.Write("root/data", "a file");
    InstallIn(unwritable);
    const std::string own = ThisInstallation();
    EXPECT_TRUE(IsInstallationIdentity(own)) << own;
    EXPECT_NE(own, made);
}

// An identity is bound to where it was made: the machine's id and the data folder itself. The
// installation started again keeps it, also under another spelling of its path; a data folder
// copied to another folder, or found on another machine, is a copy, and its identity is
// replaced at the start and logged; one kept by an earlier server without its place is bound to
// the place now; one whose place does not read is replaced.
TEST_F(InstallationIdentityTest, AnIdentityFoundAtAnotherPlaceIsReplacedAtTheStart) {
    enum class TWhere { SameFolder, CopiedFolder, OtherMachine, NoPlaceKept, PlaceUnreadable };
    struct TCase {
        const char* Name;
        TWhere Where;
        bool Kept;
    };
    const TCase cases[] = {
        {"the installation started again", TWhere::SameFolder, true},
        {"its data folder copied to another folder", TWhere::CopiedFolder, false},
        {"its data folder on another machine", TWhere::OtherMachine, false},
        {"kept by an earlier server without its place", TWhere::NoPlaceKept, true},
        {"a place that does not read", TWhere::PlaceUnreadable, false},
    };
    const std::string previousLog = DefaultLogger().FileName();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir original, started, logs;
        const std::string machine = logs.Write("machine-id", "0123456789abcdef\n");
        SetMachineIdFileForTests(machine);
        original.Write("root/data/installation.id", std::string(IdentityA) + "\n");
        if (c.Where != TWhere::NoPlaceKept)
            original.Write("root/data/installation.place",
                           c.Where == TWhere::PlaceUnreadable
                               ? std::string()
                               : InstallationPlace(original.File("root/data")) + "\n");
        // The root the program starts from: another spelling of the original's, or its copy.
        std::string data;
        if (c.Where == TWhere::CopiedFolder) {
            fs::copy(original.File("root"), started.File("root"), fs::copy_options::recursive);
            data = started.File("root/data");
        } else {
            fs::create_directory_symlink(original.File("root"), started.File("root"));
            data = original.File("root/data");
        }
        if (c.Where == TWhere::OtherMachine)
            std::ofstream(machine, std::ios::trunc) << "fedcba9876543210\n";
        DefaultLogger().SetFileName(logs.File("start.log"));
        InstallIn(started);
        const std::string identity = ThisInstallation();
        DefaultLogger().SetFileName(previousLog);
        const std::string logged = logs.Read("start.log");

        EXPECT_EQ(identity == IdentityA, c.Kept) << identity;
        EXPECT_TRUE(IsInstallationIdentity(identity)) << identity;
        EXPECT_EQ(ReadFileBytes(data + "/installation.id"), identity + "\n");
        EXPECT_EQ(ReadFileBytes(data + "/installation.place"), InstallationPlace(data) + "\n");
        EXPECT_EQ(logged.find("was made at another place") != std::string::npos, !c.Kept)
            << logged;
        if (!c.Kept) {
            EXPECT_NE(logged.find("It is named by a new identity now: " + identity),
                      std::string::npos)
                << logged;
        }
        if (c.Where == TWhere::CopiedFolder) {
            EXPECT_EQ(original.Read("root/data/installation.id"), std::string(IdentityA) + "\n")
                << "the original keeps its identity";
        }
    }
}

/// The point at which the start below ends its process, as a kill would.
std::string& IdentityCrashPoint() {
    static std::string point;
    return point;
}

void CrashAtIdentityPoint(std::string_view point) {
    if (point == IdentityCrashPoint())
        ::_exit(86);
}

// A start on a copied data folder is killed at each step of taking its new identity: the next
// start never ends with the copied identity (the original's), whatever the crash left, and its
// identity is bound to this place. The new identity is written before the place it is bound to:
// a crash between the two leaves the new identity under the old place, replaced again, never
// the old identity under this place.
TEST_F(InstallationIdentityTest, AStartKilledWhileTakingANewIdentityNeverKeepsTheCopiedOne) {
    const std::vector<std::string> points = {
        "installation-id.replace.written",    "installation-id.replace.synced",
        "installation-id.replace.renamed",    "installation-id.replace.folder-synced",
        "installation-place.replace.written", "installation-place.replace.synced",
        "installation-place.replace.renamed", "installation-place.replace.folder-synced"};
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        TempDir original, copy, logs;
        SetMachineIdFileForTests(logs.Write("machine-id", "0123456789abcdef\n"));
        original.Write("root/data/installation.id", std::string(IdentityA) + "\n");
        original.Write("root/data/installation.place",
                       InstallationPlace(original.File("root/data")) + "\n");
        fs::copy(original.File("root"), copy.File("root"), fs::copy_options::recursive);
        InstallIn(copy);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IdentityCrashPoint() = point;
            SetDurablePointHook(&CrashAtIdentityPoint);
            DefaultLogger().SetFileName(logs.File("child.log"));
            ThisInstallation();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 86) << "the point was not passed";
        // The next start, in this process, which never read that data folder.
        const std::string previousLog = DefaultLogger().FileName();
        DefaultLogger().SetFileName(logs.File("next.log"));
        const std::string identity = ThisInstallation();
        DefaultLogger().SetFileName(previousLog);
        EXPECT_NE(identity, IdentityA) << logs.Read("next.log");
        EXPECT_EQ(copy.Read("root/data/installation.id"), identity + "\n");
        EXPECT_EQ(copy.Read("root/data/installation.place"),
                  InstallationPlace(copy.File("root/data")) + "\n");
    }
}

} // namespace
} // namespace eqir::test
