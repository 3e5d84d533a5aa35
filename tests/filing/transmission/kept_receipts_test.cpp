// A receipt kept because the database did not take it is the only proof of a filing: its files
// and folders are on the disk before the keep returns, as strace sees the program sync them.

#include "filing/transmission/ledger/kept_receipts.h"

#include "foundation/config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* KeptTraceRootVariable = "EQIR_KEPT_RECEIPT_ROOT";
constexpr const char* KeptDatabase = "/srv/eqir/eVAM.fdb";
constexpr int KeptFormID = 7;

/// The receipt files of a send, in `root`/in.
TReceiptFiles KeptReceiptIn(const std::string& root) {
    TReceiptFiles files;
    files.Rpt = root + "/in/P7.rpt";
    files.Document = root + "/in/xmit-receipt.xml";
    files.Pdf = root + "/in/receipt.pdf";
    return files;
}

// Run only by the test below, in a process of its own under strace.
TEST(KeptReceiptSyncTest, DISABLED_KeepUnderTrace) {
    const char* root = std::getenv(KeptTraceRootVariable);
    ASSERT_NE(root, nullptr);
    OverrideProgramPath(std::string(root) + "/bin/eqir3-server");
    std::string error;
    EXPECT_TRUE(KeepReceipt(KeptReceiptIn(root), KeptDatabase, KeptFormID, std::string(root) + "/in/P7.zg1", error))
        << error;
    OverrideProgramPath("");
}

TEST(KeptReceiptSyncTest, EachKeptFileAndItsFoldersAreSyncedBeforeTheKeepReturns) {
    if (RunProgram({"strace", "-V"}) != 0)
        GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string root = dir.File("root");
    for (const char* name : {"P7.rpt", "xmit-receipt.xml", "receipt.pdf", "P7.zg1"})
        dir.Write(std::string("root/in/") + name, std::string("content of ") + name);
    const std::string trace = dir.File("trace");
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec) << ec.message();
    // The leak check cannot run under a tracer: in a sanitized build it would fail the child.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    ASSERT_EQ(RunProgram({"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-e", "signal=none", "-o",
                          trace, "-E", std::string(KeptTraceRootVariable) + "=" + root, "-E", "EQIR_BATCH_RESULTS",
                          "-E", noLeakCheck, self,
                          "--gtest_also_run_disabled_tests", "--gtest_filter=KeptReceiptSyncTest.DISABLED_KeepUnderTrace"},
                         dir.File("child.out"), true),
              0)
        << dir.Read("child.out");

    OverrideProgramPath(root + "/bin/eqir3-server");
    const std::string kept = KeptReceiptFolder(KeptDatabase, KeptFormID);
    OverrideProgramPath("");
    ASSERT_TRUE(fs::exists(kept + "/receipt.pdf"));
    const fs::path folder = fs::canonical(kept);
    const std::string synced = dir.Read("trace");
    for (const fs::path& path : {folder / "P7.rpt", folder / "xmit-receipt.xml", folder / "receipt.pdf",
                                 folder / "package.sha256", folder, folder.parent_path(),
                                 folder.parent_path().parent_path()})
        EXPECT_NE(synced.find("<" + path.string() + ">)"), std::string::npos) << path << "\n" << synced;
}

} // namespace
} // namespace eqir::test
