// The room a server holds in its data folder for the office's receipts: a file of the
// configured size whose blocks are taken on the disk, so that giving it up frees them when the
// disk is full; a receipt the data folder refused is written whole where it was to go once the
// room is given up, and the room is held again afterwards.

#include "filing/transmission/ledger/receipt_reserve.h"

#include "foundation/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>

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

} // namespace
} // namespace eqir::test
