// A receipt kept because the database did not take it is the only proof of a filing: its files
// and folders are on the disk before the keep returns, as strace sees the program sync them.
// Another filing's receipt kept there already is never replaced, and one stored goes only once
// its copy is filed.

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark_file.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "support/database/test_database.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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
                          "-E", "GTEST_SHARD_INDEX", "-E", "GTEST_TOTAL_SHARDS", "-E", noLeakCheck, self,
                          "--gtest_also_run_disabled_tests", "--gtest_filter=KeptReceiptSyncTest.DISABLED_KeepUnderTrace"},
                         dir.File("child.out"), true),
              0)
        << dir.Read("child.out");

    OverrideProgramPath(root + "/bin/eqir3-server");
    const std::string kept = KeptReceiptFolder(KeptDatabase, KeptFormID);
    OverrideProgramPath("");
    ASSERT_TRUE(fs::exists(kept + "/receipt.pdf"));
    const fs::path folder = fs::canonical(kept);
    // Each is synced in the folder it is written to before one rename puts it in place.
    const fs::path written = folder.string() + ".new";
    EXPECT_FALSE(fs::exists(written));
    const std::string synced = dir.Read("trace");
    for (const fs::path& path : {written / "P7.rpt", written / "xmit-receipt.xml", written / "receipt.pdf",
                                 written / "package.sha256", written, folder.parent_path(),
                                 folder.parent_path().parent_path()})
        EXPECT_NE(synced.find("<" + path.string() + ">)"), std::string::npos) << path << "\n" << synced;
}

// What lies kept already decides the keep: a receipt kept whole (with its package's digest)
// stays as it is and the keep is refused; a keep cut off before its digest or before its rename
// never counted and makes way for the receipt kept now.
TEST(KeptReceiptKeepTest, AReceiptKeptBeforeIsNeverReplaced) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    for (const char* name : {"P7.rpt", "xmit-receipt.xml", "receipt.pdf", "P7.zg1"})
        dir.Write(std::string("root/in/") + name, std::string("content of ") + name);
    const std::string kept = KeptReceiptFolder(KeptDatabase, KeptFormID);
    struct TCase {
        const char* Name;
        /// Files in the kept folder (and its leftover ".new" folder) before the keep.
        std::vector<std::pair<std::string, std::string>> Before;
        bool Kept;
    };
    const TCase cases[] = {
        {"nothing kept", {}, true},
        {"another transmission's receipt", {{"", "P6.rpt"}, {"", "package.sha256"}}, false},
        {"a whole receipt of this package", {{"", "P7.rpt"}, {"", "package.sha256"}}, false},
        {"a keep cut off before its digest", {{"", "P6.rpt"}}, true},
        {"a keep cut off before its rename", {{".new", "P7.rpt"}, {".new", "package.sha256"}}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(kept);
        fs::remove_all(kept + ".new");
        for (const auto& [suffix, name] : c.Before) {
            fs::create_directories(kept + suffix);
            std::ofstream(kept + suffix + "/" + name) << "earlier " << name;
        }
        std::string error;
        EXPECT_EQ(KeepReceipt(KeptReceiptIn(dir.File("root")), KeptDatabase, KeptFormID,
                              dir.File("root/in/P7.zg1"), error),
                  c.Kept)
            << error;
        EXPECT_FALSE(fs::exists(kept + ".new"));
        if (c.Kept) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(dir.Read(fs::relative(kept + "/P7.rpt", dir.Path()).string()), "content of P7.rpt");
            EXPECT_EQ(KeptReceiptDigest(KeptDatabase, KeptFormID).size(), 64u);
        } else {
            EXPECT_EQ(error, "A receipt of an earlier transmission is kept in " + kept + "; it is not replaced");
            for (const auto& [suffix, name] : c.Before)
                EXPECT_EQ(dir.Read(fs::relative(kept + "/" + name, dir.Path()).string()), "earlier " + name);
        }
    }
    OverrideProgramPath("");
}

// A kept receipt goes once stored only after its copy is filed for good, as a receipt in hand
// with the kept package's digest beside it; a data folder that refuses the copy keeps it.
TEST(KeptReceiptKeepTest, AKeptReceiptIsFiledBeforeItGoes) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    for (const char* name : {"P7.rpt", "xmit-receipt.xml", "receipt.pdf", "P7.zg1"})
        dir.Write(std::string("root/in/") + name, std::string("content of ") + name);
    const std::string kept = KeptReceiptFolder(KeptDatabase, KeptFormID);
    std::string error;
    ASSERT_TRUE(KeepReceipt(KeptReceiptIn(dir.File("root")), KeptDatabase, KeptFormID,
                            dir.File("root/in/P7.zg1"), error))
        << error;
    const std::string copy = FiledReceiptsFolder(KeptDatabaseFolder(KeptDatabase)) + "/7-" +
                             SHA256FileHex(dir.File("root/in/P7.rpt")).substr(0, 16);

    SetDurableWritesRefused(true);
    DropKeptReceipt(KeptDatabase, KeptFormID);
    SetDurableWritesRefused(false);
    EXPECT_TRUE(fs::exists(kept + "/P7.rpt"));
    EXPECT_FALSE(fs::exists(copy));

    DropKeptReceipt(KeptDatabase, KeptFormID);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(dir.Read(fs::relative(copy + "/7.sending-receipt/receipt.rpt", dir.Path()).string()),
              "content of P7.rpt");
    EXPECT_EQ(
        dir.Read(fs::relative(copy + "/7.sending-receipt/package.sha256", dir.Path()).string()),
        SHA256FileHex(dir.File("root/in/P7.zg1")));
    const std::optional<TSendMark> mark = ReadSendMarkFile(copy + "/7.sending");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->DatabasePath, KeptDatabase);
    EXPECT_EQ(mark->FormID, KeptFormID);
    OverrideProgramPath("");
}

// A keep with no package to name (a start holding a receipt beside its mark) is refused with
// what is missing, never with an empty file's name; a package that cannot be read is named.
TEST(KeptReceiptKeepTest, AKeepWithoutItsPackageSaysWhatIsMissing) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    dir.Write("root/in/P7.rpt", "content of P7.rpt");
    const std::string missing = dir.File("root/in/gone.zg1");
    const std::pair<std::string, std::string> cases[] = {
        {"", "No sent package was found to keep the receipt for"},
        {missing, "The sent package " + missing + " could not be read"},
    };
    for (const auto& [package, text] : cases) {
        SCOPED_TRACE(package);
        std::string error;
        EXPECT_FALSE(KeepReceipt(KeptReceiptIn(dir.File("root")), KeptDatabase, KeptFormID,
                                 package, error));
        EXPECT_EQ(error, text);
        EXPECT_FALSE(fs::exists(KeptReceiptFolder(KeptDatabase, KeptFormID)));
    }
    OverrideProgramPath("");
}

// What a server kept under its database's name moves under the database's identity once the
// database says what it is, entry by entry; an entry the identity's folder holds already (a
// mark or a kept receipt written there since) is never replaced: the name's stays where it is.
TEST(KeptReceiptKeepTest, TheKeyMoveNeverRenamesOverWhatTheIdentitysKeyHolds) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    const std::string database = MakeTestDatabase(dir, "served.fdb");
    const TDatabaseLogin login = TestLogin();
    dir.Write("root/config/eqir3-server.conf", "[Location]\nDataBaseProduction=" + database +
                                                   "\n[Database]\nUserName=" + login.UserName +
                                                   "\nPassword=" + login.Password + "\n");
    static const char* const digits = "0123456789abcdef";
    std::string nameKey;
    for (const unsigned char byte : SHA1OfString(database)) {
        nameKey += digits[byte >> 4];
        nameKey += digits[byte & 0x0F];
    }
    const std::string byName = SentReceiptsFolder() + "/" + nameKey;
    const std::string byIdentity = DatabaseFolderOfIdentity(DatabaseIdentityNow(database));
    ASSERT_NE(byIdentity, byName);
    const auto write = [](const std::string& file, const std::string& text) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    write(byName + "/7.sending", "the name's mark of 7");
    write(byName + "/8.sending", "the name's mark of 8");
    write(byName + "/9/P9.rpt", "the name's kept receipt of 9");
    write(byIdentity + "/7.sending", "the identity's mark of 7");
    write(byIdentity + "/9/P9.rpt", "the identity's kept receipt of 9");

    EXPECT_EQ(KeptDatabaseFolder(database), byIdentity);
    EXPECT_EQ(ReadFileBytes(byIdentity + "/7.sending"), "the identity's mark of 7");
    EXPECT_EQ(ReadFileBytes(byIdentity + "/9/P9.rpt"), "the identity's kept receipt of 9");
    EXPECT_EQ(ReadFileBytes(byIdentity + "/8.sending"), "the name's mark of 8") << "moved";
    EXPECT_EQ(ReadFileBytes(byName + "/7.sending"), "the name's mark of 7") << "stays";
    EXPECT_EQ(ReadFileBytes(byName + "/9/P9.rpt"), "the name's kept receipt of 9") << "stays";
    EXPECT_FALSE(fs::exists(byName + "/8.sending"));
    OverrideProgramPath("");
}

} // namespace
} // namespace eqir::test
