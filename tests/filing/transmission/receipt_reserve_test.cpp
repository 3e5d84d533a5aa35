// The room a server holds in its data folder for the office's receipts: a file of the
// configured size whose blocks are taken on the disk, so that giving it up frees them when the
// disk is full; a receipt the data folder refused is written into that room at the name where
// it was to go (the room given up first only when it cannot take it), and the room is held
// again afterwards.

#include "filing/transmission/ledger/receipt_reserve.h"

#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// A program root with `general` in its configuration's [General] section.
class TReserveRoot {
public:
    explicit TReserveRoot(const std::string& general) {
        dir.Write("root/data/temp/.keep", "");
        dir.Write("root/config/eqir3-server.conf", "[General]\n" + general);
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    }
    ~TReserveRoot() { OverrideProgramPath(""); }
    TReserveRoot(const TReserveRoot&) = delete;
    TReserveRoot& operator=(const TReserveRoot&) = delete;
    TempDir dir;
};

TEST(ReceiptReserveTest, TheConfiguredRoomIsHeldWithItsBlocksTaken) {
    struct TCase {
        const char* Name;
        std::string Setting;
        std::int64_t Bytes;
    };
    const TCase cases[] = {
        {"not set", "", DefaultReceiptReserveKB * 1024},
        {"none", "ReceiptReserveKB=0\n", 0},
        {"some", "ReceiptReserveKB=300\n", 300 * 1024},
        {"below none", "ReceiptReserveKB=-5\n", 0},
        {"the most", "ReceiptReserveKB=1048576\n", MaxReceiptReserveKB * 1024},
        {"past the most", "ReceiptReserveKB=1048577\n", MaxReceiptReserveKB * 1024},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReserveRoot root(c.Setting);
        EXPECT_EQ(ReceiptReserveBytes(), c.Bytes);
        // A gigabyte is not taken from the test's disk.
        if (c.Bytes > DefaultReceiptReserveKB * 1024)
            continue;
        std::string error;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        struct stat held = {};
        const bool made = ::stat(ReceiptReserveFile().c_str(), &held) == 0;
        EXPECT_EQ(made, c.Bytes > 0);
        if (!made)
            continue;
        EXPECT_EQ(held.st_size, c.Bytes);
        EXPECT_GE(static_cast<std::int64_t>(held.st_blocks) * 512, c.Bytes)
            << "its blocks are taken, not only its size";
        EXPECT_FALSE(fs::exists(ReceiptReserveFile() + ".tmp"));
        // Held already: made once.
        const ino_t first = held.st_ino;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        ASSERT_EQ(::stat(ReceiptReserveFile().c_str(), &held), 0);
        EXPECT_EQ(held.st_ino, first);
    }
}

TEST(ReceiptReserveTest, AReceiptTakesTheRoomWholeAndTheRoomIsHeldAgain) {
    TReserveRoot root("ReceiptReserveKB=64\n");
    std::string error;
    ASSERT_TRUE(MakeReceiptReserve(error)) << error;
    const std::string receipt(40000, 'r');
    const std::string file = root.dir.File("root/data/temp/session/db/P1.rpt");
    fs::create_directories(fs::path(file).parent_path());

    ASSERT_TRUE(WriteRefusedReceipt(file, receipt, error)) << error;
    EXPECT_EQ(ReadFileBytes(file), receipt);
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    EXPECT_FALSE(fs::exists(ReceiptReserveFile())) << "the room was given up to the receipt";
    EXPECT_FALSE(ReleaseReceiptReserve()) << "none is held to give up";

    KeepReceiptReserve(nullptr);
    EXPECT_EQ(fs::file_size(ReceiptReserveFile()), 64u * 1024);
    EXPECT_TRUE(ReleaseReceiptReserve());
    EXPECT_FALSE(fs::exists(ReceiptReserveFile()));

    // Where it cannot be written at all, nothing of it is left.
    const std::string nowhere = root.dir.File("root/data/missing/P1.rpt");
    EXPECT_FALSE(WriteRefusedReceipt(nowhere, receipt, error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(nowhere + ".tmp"));
}

// The installation's folder in the system's temp, shared by every user of the machine: a
// receipt goes there only while it is this user's own private folder.
TEST(ReceiptReserveTest, TheSystemTempFolderIsUsedOnlyWhenItIsThisUsersOwnAndPrivate) {
    struct TCase {
        const char* Name;
        /// Lays out what stands at the folder's path beforehand (`other` a folder elsewhere).
        void (*Before)(const std::string& root, const std::string& other);
        bool Used;
    };
    const TCase cases[] = {
        {"missing: made", [](const std::string&, const std::string&) {}, true},
        {"this user's, private",
         [](const std::string& root, const std::string&) { ::mkdir(root.c_str(), 0700); }, true},
        {"open to others",
         [](const std::string& root, const std::string&) {
             ::mkdir(root.c_str(), 0700);
             ::chmod(root.c_str(), 0755);
         },
         false},
        {"a link to a private folder",
         [](const std::string& root, const std::string& other) {
             ::mkdir(other.c_str(), 0700);
             ::symlink(other.c_str(), root.c_str());
         },
         false},
        {"a file",
         [](const std::string& root, const std::string&) { std::ofstream(root) << "in the way"; },
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReserveRoot root("");
        const std::string folder = ReceiptScratchRoot();
        EXPECT_EQ(folder, ReceiptScratchRootOf(GetDataDir()));
        EXPECT_EQ(fs::path(folder).parent_path(), fs::temp_directory_path());
        const std::string other = root.dir.File("elsewhere");
        c.Before(folder, other);
        std::string error;
        EXPECT_EQ(MakeReceiptScratchRoot(error), c.Used) << error;
        if (c.Used) {
            struct stat made = {};
            ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
            EXPECT_TRUE(S_ISDIR(made.st_mode));
            EXPECT_EQ(made.st_mode & 077, 0u);
        } else {
            EXPECT_NE(error.find(folder), std::string::npos) << error;
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Each installation its own.
    EXPECT_NE(ReceiptScratchRootOf("/srv/one/data/"), ReceiptScratchRootOf("/srv/two/data/"));
}

/// What the receipt's file held at each point passed while a receipt was written.
struct TReserveWatch {
    std::string File;
    std::string Receipt;
    std::vector<std::string> Points;
    /// The points at which the file did not hold the receipt whole: a kill there loses it.
    std::vector<std::string> NotWhole;
};

TReserveWatch& ReserveWatch() {
    static TReserveWatch watch;
    return watch;
}

void WatchReserveWrite(std::string_view point) {
    TReserveWatch& watch = ReserveWatch();
    watch.Points.emplace_back(point);
    std::error_code ec;
    if (!fs::exists(watch.File, ec) || ReadFileBytes(watch.File) != watch.Receipt)
        watch.NotWhole.emplace_back(point);
}

/// The point hook set while it lives.
class TReserveHook {
public:
    TReserveHook(const std::string& file, const std::string& receipt) {
        ReserveWatch() = {file, receipt, {}, {}};
        SetDurablePointHook(WatchReserveWrite);
    }
    ~TReserveHook() {
        SetDurablePointHook(nullptr);
        SetDurableWritesRefused(false);
    }
    TReserveHook(const TReserveHook&) = delete;
    TReserveHook& operator=(const TReserveHook&) = delete;
};

const std::vector<std::string> TakenPoints = {"receipt-reserve.taken.written",
                                              "receipt-reserve.taken.synced",
                                              "receipt-reserve.taken.folder-synced"};
const std::vector<std::string> GivenUpPoints = {
    "receipt-reserve.release.removed", "receipt-reserve.release.folder-synced",
    "receipt-refused.written",         "receipt-refused.synced",
    "receipt-refused.renamed",         "receipt-refused.folder-synced"};
const std::vector<std::string> WrittenPoints = {"receipt-refused.written", "receipt-refused.synced",
                                                "receipt-refused.renamed",
                                                "receipt-refused.folder-synced"};

TEST(ReceiptReserveTest, AReceiptGoesIntoTheHeldRoomWithoutItBeingGivenUpFirst) {
    struct TCase {
        const char* Name;
        std::string Setting;
        std::size_t ReceiptBytes;
        /// The disk refuses writes as a full one does while the receipt is written.
        bool Full;
        bool Written;
        std::vector<std::string> Points;
        /// Whether the receipt's file holds it whole at every point passed: a kill anywhere
        /// finds it whole where the start looks.
        bool WholeAtEveryPoint;
    };
    const TCase cases[] = {
        {"room held and used", "ReceiptReserveKB=64\n", 40000, false, true, TakenPoints, true},
        {"room held and used, disk full", "ReceiptReserveKB=64\n", 40000, true, true, TakenPoints,
         true},
        {"room just the receipt's size", "ReceiptReserveKB=64\n", 64 * 1024, true, true,
         TakenPoints, true},
        {"room smaller than the receipt", "ReceiptReserveKB=16\n", 40000, false, true,
         GivenUpPoints, false},
        {"room smaller, disk full",
         "ReceiptReserveKB=16\n",
         40000,
         true,
         false,
         {"receipt-reserve.release.removed", "receipt-reserve.release.folder-synced"},
         false},
        {"no room held", "ReceiptReserveKB=0\n", 40000, false, true, WrittenPoints, false},
        {"no room held, disk full", "ReceiptReserveKB=0\n", 40000, true, false, {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReserveRoot root(c.Setting);
        std::string error;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        const bool held = fs::exists(ReceiptReserveFile());
        std::string receipt(c.ReceiptBytes, 'r');
        receipt.front() = '<';
        receipt.back() = '>';
        const std::string file = root.dir.File("root/data/temp/session/db/P1.rpt");
        fs::create_directories(fs::path(file).parent_path());
        {
            TReserveHook hook(file, receipt);
            SetDurableWritesRefused(c.Full);
            EXPECT_EQ(WriteRefusedReceipt(file, receipt, error), c.Written) << error;
        }
        const TReserveWatch& watch = ReserveWatch();
        EXPECT_EQ(watch.Points, c.Points);
        if (c.WholeAtEveryPoint) {
            EXPECT_TRUE(watch.NotWhole.empty())
                << "not whole at " << watch.NotWhole.front() << ": a kill there loses it";
        }
        EXPECT_FALSE(fs::exists(file + ".tmp"));
        EXPECT_FALSE(fs::exists(ReceiptReserveFile())) << "the room is the receipt's now";
        if (!c.Written) {
            EXPECT_FALSE(fs::exists(file)) << "nothing of it is left";
            continue;
        }
        EXPECT_EQ(ReadFileBytes(file), receipt) << "whole, cut to its length";
        // Held again once there is room.
        KeepReceiptReserve(nullptr);
        EXPECT_EQ(fs::exists(ReceiptReserveFile()), held);
    }
}

TEST(ReceiptReserveTest, AReceiptOnAnotherFileSystemIsWrittenThereWithTheRoomGivenUp) {
    TReserveRoot root("ReceiptReserveKB=64\n");
    std::string error;
    ASSERT_TRUE(MakeReceiptReserve(error)) << error;
    // Memory's file system is another than the test's folder, where one is at hand.
    struct stat data = {}, shm = {};
    if (::stat(ReceiptReserveFile().c_str(), &data) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        data.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    const fs::path other = fs::path("/dev/shm") / ("eqir-reserve-" + std::to_string(::getpid()));
    fs::create_directories(other);
    const std::string file = (other / "P1.rpt").string();
    const std::string receipt(40000, 'r');
    {
        TReserveHook hook(file, receipt);
        EXPECT_TRUE(WriteRefusedReceipt(file, receipt, error)) << error;
    }
    EXPECT_EQ(ReserveWatch().Points, GivenUpPoints);
    EXPECT_EQ(ReadFileBytes(file), receipt);
    EXPECT_FALSE(fs::exists(ReceiptReserveFile()));
    std::error_code ignored;
    fs::remove_all(other, ignored);
}

// A kill after the room was renamed to the receipt's name and before the receipt's bytes were
// all in it leaves the room's zeros there (or the receipt's start over them): the start's check
// of the held arrival refuses it, and the folder stays held with what lies in it.
TEST(ReceiptReserveTest, TheRoomTakenButNotYetWrittenIsRefusedByTheCheckAndStaysHeld) {
    for (const char* start : {"", "<receipt of the office"}) {
        SCOPED_TRACE(*start ? "the receipt's start over the zeros" : "the room's zeros");
        TReserveRoot root("ReceiptReserveKB=64\n");
        std::string error;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        const std::string folder = root.dir.File("root/data/temp/0001/db");
        fs::create_directories(folder);
        const std::string rpt = folder + "/package.rpt";
        TSendMark mark;
        mark.DatabasePath = root.dir.File("root/data/eVAM.fdb");
        mark.FormID = 7;
        mark.PackageDigest = "ab12";
        mark.Started = "2026-12-17 12:00:00";
        ASSERT_TRUE(HoldReceiptArrival(mark, rpt, error)) << error;
        fs::rename(ReceiptReserveFile(), rpt);
        if (*start)
            std::fstream(rpt, std::ios::binary | std::ios::in | std::ios::out) << start;

        const std::vector<std::string> report =
            CheckArrivalsHeld(root.dir.File("root/data/temp"), false);
        ASSERT_EQ(report.size(), 1u);
        EXPECT_NE(report.front().find("did not pass its check; it stays held"), std::string::npos)
            << report.front();
        EXPECT_TRUE(FolderHeld(folder));
        EXPECT_EQ(fs::file_size(rpt), 64u * 1024);
        EXPECT_EQ(ArrivalsHeldUnchecked(folder, true).size(), 1u) << "its hold names no receipt";
    }
}

} // namespace
} // namespace eqir::test
