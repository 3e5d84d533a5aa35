// The files of a send mark: a receipt written ahead beside a mark is that mark's only when it was
// given for the mark's package, so a start never stores another package's receipt as the marked
// transmission's; the mark, the receipt in hand and the folders they go into are on the disk
// before each write returns, as strace sees the program sync them; and a receipt in hand goes
// only once its copy is filed.

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/net/test_pki.h"
#include "support/receipt_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* MarkFileTraceRootVariable = "EQIR_MARK_FILE_ROOT";
constexpr const char* MarkFileDatabase = "/srv/eqir/eVAM.fdb";
constexpr int MarkFileFormID = 7;

TSendMark MarkFileMark(const std::string& database, const std::string& digest) {
    TSendMark mark;
    mark.DatabasePath = database;
    mark.FormID = MarkFileFormID;
    mark.Retry = 2;
    mark.PackageDigest = digest;
    mark.Started = "2026-12-14 14:00:00";
    return mark;
}

// A receipt beside the mark is in hand for the mark only when it was given for the mark's
// package; one written before receipts named their package counts as the mark's.
TEST(SendMarkFileTest, AReceiptIsInHandOnlyForTheMarksOwnPackage) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    const std::string rpt = dir.Write("in/P7.rpt", "the office's receipt");
    struct TCase {
        const char* Name;
        /// The digest the receipt was written ahead with; null for none written ahead.
        const char* Given;
        bool InHand;
    };
    const TCase cases[] = {
        {"none written ahead", nullptr, false},
        {"given for the marked package", "d1", true},
        {"given for another package", "d2", false},
        {"written before receipts named their package", "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DropSendMark(MarkFileDatabase, MarkFileFormID);
        std::string error;
        ASSERT_TRUE(WriteSendMark(MarkFileMark(MarkFileDatabase, "d1"), error)) << error;
        if (c.Given) {
            ASSERT_TRUE(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, rpt, error, c.Given))
                << error;
        }
        EXPECT_EQ(ReceiptInHandFor(MarkFileMark(MarkFileDatabase, "d1")), c.InHand);
    }
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
}

// A receipt written ahead whose rename a crash cut off is put beside its mark by the start only
// when it is whole and its mark's: its receipt there, and the digest of its mark's package
// written after it. Anything else stays where it lies, untouched, and the report names it.
TEST(SendMarkFileTest, AReceiptWrittenAheadIsPutInPlaceOnlyWhenWholeAndItsMarks) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    struct TCase {
        const char* Name;
        /// The mark's package digest; null for no mark.
        const char* Mark;
        const char* Receipt;
        /// The digest written ahead; null for none.
        const char* Digest;
        /// A receipt in place beside the mark already; null for none.
        const char* InPlace;
        /// Empty when put in place; otherwise the reason the report gives.
        const char* Stays;
    };
    const TCase cases[] = {
        {"whole and its mark's", "d1", "the office's receipt", "d1", nullptr, ""},
        {"of a mark without a package", "", "the office's receipt", nullptr, nullptr, ""},
        {"its digest not written yet", "d1", "the office's receipt", nullptr, nullptr,
         "its package's digest is missing"},
        {"given for another package", "d1", "the office's receipt", "d2", nullptr,
         "it was given for another package than its mark's"},
        {"its receipt empty", "d1", "", "d1", nullptr, "its receipt is missing or empty"},
        {"without a mark", nullptr, "the office's receipt", "d1", nullptr,
         "it has no mark that reads whole"},
        {"a receipt in hand already", "d1", "the office's receipt", "d1", "an earlier receipt",
         "a receipt is in hand in "},
    };
    const std::string folder = SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID);
    const std::string ahead = folder + ".new";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DropSendMark(MarkFileDatabase, MarkFileFormID);
        fs::remove_all(ahead);
        std::string error;
        if (c.Mark) {
            ASSERT_TRUE(WriteSendMark(MarkFileMark(MarkFileDatabase, c.Mark), error)) << error;
        }
        if (c.InPlace)
            dir.Write(fs::relative(folder + "/receipt.rpt", dir.Path()).string(), c.InPlace);
        const std::string relativeAhead = fs::relative(ahead, dir.Path()).string();
        dir.Write(relativeAhead + "/receipt.rpt", c.Receipt);
        if (c.Digest)
            dir.Write(relativeAhead + "/package.sha256", c.Digest);

        const std::vector<std::string> report = CompleteReceiptsWrittenAhead(ExtractFileDir(folder));
        ASSERT_EQ(report.size(), 1u);
        EXPECT_NE(report[0].find("the receipt written ahead in " + ahead), std::string::npos)
            << report[0];
        if (!*c.Stays) {
            EXPECT_FALSE(fs::exists(ahead));
            EXPECT_EQ(ReadFileBytes(folder + "/receipt.rpt"), c.Receipt);
            EXPECT_TRUE(ReceiptInHandFor(MarkFileMark(MarkFileDatabase, c.Mark)));
            continue;
        }
        EXPECT_NE(report[0].find(std::string("stays there: ") + c.Stays), std::string::npos)
            << report[0];
        EXPECT_EQ(ReadFileBytes(ahead + "/receipt.rpt"), c.Receipt);
        EXPECT_EQ(fs::exists(ahead + "/package.sha256"), c.Digest != nullptr);
        if (c.InPlace) {
            EXPECT_EQ(ReadFileBytes(folder + "/receipt.rpt"), c.InPlace);
        } else {
            EXPECT_FALSE(fs::exists(folder));
        }
    }
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
}

// A receipt in hand is never replaced by a later write ahead, and the folder the receipt came to
// is held against the start's clean-up only until it is in place.
TEST(SendMarkFileTest, AReceiptInHandIsNeverReplaced) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    const std::string first = dir.Write("first/P7.rpt", "the first receipt");
    const std::string second = dir.Write("second/P7.rpt", "the second receipt");
    std::string error;
    ASSERT_TRUE(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, first, error, "d1")) << error;
    EXPECT_FALSE(FolderHeld(dir.File("first")));
    const std::string inHand = SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID);
    EXPECT_FALSE(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, second, error, "d2"));
    EXPECT_EQ(error, "A receipt of an earlier transmission is in hand in " + inHand +
                         "; it is not replaced");
    EXPECT_EQ(dir.Read(fs::relative(inHand + "/receipt.rpt", dir.Path()).string()),
              "the first receipt");
    EXPECT_EQ(dir.Read(fs::relative(inHand + "/package.sha256", dir.Path()).string()), "d1");
    // Its only copy on this disk stays where it came.
    EXPECT_TRUE(FolderHeld(dir.File("second")));
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
}

/// Refuses every durable write once the check's write-ahead took the arrival's hold over: what a
/// data folder that fills up right then leaves.
void FillUpOnceTheWriteAheadHolds(std::string_view point) {
    if (point == "receipt-ahead.hold.folder-synced")
        SetDurableWritesRefused(true);
}

// The transmission's end lets go of the hold on the receipt's arrival only while it names no
// checked receipt: once the check's write-ahead took it over, the hold is the write-ahead's and
// stays until the receipt is beside its mark, so that the next start or the session's end finds
// the receipt where it arrived.
TEST(SendMarkFileTest, TheTransmissionsEndLeavesTheWriteAheadsHold) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    dir.Write("root/config/eqir3-server.conf",
              std::string("[Location]\nDataBaseProduction=") + MarkFileDatabase + "\n");
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "the write-ahead holds" : "nothing checked");
        const std::string session =
            dir.File(std::string("root/data/temp/0001AB/") + (checked ? "checked" : "unchecked"));
        const std::string rpt = dir.Write(fs::relative(session + "/P7.rpt", dir.Path()).string(),
                                          "the office's receipt");
        const TSendMark mark = MarkFileMark(MarkFileDatabase, "d1");
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        ASSERT_TRUE(HoldReceiptArrival(mark, rpt, error)) << error;
        if (checked) {
            SetDurablePointHook(&FillUpOnceTheWriteAheadHolds);
            EXPECT_FALSE(WriteReceiptBesideMark("receipt-ahead", mark, rpt, false, error));
            SetDurablePointHook(nullptr);
            SetDurableWritesRefused(false);
        }
        EXPECT_TRUE(LetGoOfReceiptArrival("receipt-arrival.release", rpt, error)) << error;
        EXPECT_EQ(FolderHeld(session), checked);
        EXPECT_EQ(ReceiptHeldWhereItArrived(MarkFileDatabase, MarkFileFormID),
                  checked ? rpt : std::string());
        DropSendMark(MarkFileDatabase, MarkFileFormID);
    }
    OverrideProgramPath("");
}

// The start meets a mark of one package and, beside it, a good receipt of another: the receipt
// is not stored as the marked transmission's (the application stays ready to send, nothing is
// stored), and it stays where it lies.
TEST(SendMarkFileTest, AStartDoesNotStoreAnotherPackagesReceiptAsTheMarks) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    fs::create_directories(dir.File("root/log"));
    TTestPKI officeCA(dir.File("office-pki"), "Office Root CA");
    officeCA.ExportCADer(dir.File("receipt-ca"));
    TReceiptBuilder receipts(dir.File("made"), officeCA.Issue("signer", "Office Signer", {}));
    const std::string rpt = dir.Write("in/P7.rpt", receipts.Receipt());
    const std::string database = MakeTestDatabase(dir);
    dir.Write("root/config/eqir3-server.conf", "[Location]\nCADir=" + dir.File("receipt-ca") +
                                                   "\nDataBaseProduction=" + database + "\n");
    auto db = ConnectTestDatabase(database);
    TTestForm form;
    form.FormID = MarkFileFormID;
    form.Status = 'R';
    InsertTestForm(*db, form);
    db->Commit();

    std::string error;
    ASSERT_TRUE(WriteSendMark(MarkFileMark(database, "d1"), error)) << error;
    ASSERT_TRUE(KeepMarkedReceipt(database, MarkFileFormID, rpt, error, "d2")) << error;
    TApplicationLogger log;
    log.SetFileName(dir.File("server.log"));
    RecoverInterruptedSends(&log);

    const auto value = [&](const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(*db, sql);
        db->Commit();
        return rows.empty() ? std::string("<no row>") : rows.front();
    };
    EXPECT_EQ(value("SELECT AppStatus FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                    "WHERE f.FormID = 7"),
              "R|");
    EXPECT_EQ(value("SELECT COUNT(*) FROM Directory WHERE FormID = 7 AND FileType = 1006"), "0|");
    EXPECT_EQ(value("SELECT COALESCE(Receipt, '-') FROM Forms WHERE FormID = 7"), "-|");
    const std::string inHand = SendMarkReceiptFolder(database, MarkFileFormID);
    // Compared whole, not printed: a receipt is binary.
    EXPECT_TRUE(dir.Read(fs::relative(inHand + "/receipt.rpt", dir.Path()).string()) ==
                dir.Read("in/P7.rpt"))
        << "the receipt beside the mark is gone or changed";
    EXPECT_EQ(dir.Read(fs::relative(inHand + "/package.sha256", dir.Path()).string()), "d2");
    db.reset();
    OverrideProgramPath("");
}

// The start meets what a crash leaves of a write-ahead on a road without a mark before its
// receipt: a receipt whose folder is held by the write-ahead gets its mark from the hold, and a
// mark naming where its receipt arrived gets that receipt beside it when the copy there is whole;
// then the folder is held no longer. A hold of an older server, a copy no longer whole and a
// database this server does not serve are left as they lie.
TEST(SendMarkFileTest, AStartWritesAReceiptAheadFromWhereItArrived) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    dir.Write("root/config/eqir3-server.conf",
              std::string("[Location]\nDataBaseProduction=") + MarkFileDatabase + "\n");
    const std::string session = dir.File("root/data/temp/0001AB/db");
    struct TCase {
        const char* Name;
        /// The hold's note is the mark naming the arrival (else the older servers' text).
        bool NamedHold;
        /// The mark naming the arrival is on the disk.
        bool Marked;
        /// The database the mark names.
        const char* Database;
        /// What lies where the receipt arrived by the time of the start.
        const char* Arrived;
        bool InPlace;
        bool HeldAfter;
    };
    const std::string receipt = "the office's receipt";
    const TCase cases[] = {
        {"held, cut off before its mark", true, false, MarkFileDatabase, "the office's receipt",
         true, false},
        {"marked, cut off before the receipt", true, true, MarkFileDatabase, "the office's receipt",
         true, false},
        {"marked, the copy no longer whole", true, true, MarkFileDatabase, "the office's rec",
         false, true},
        {"held by an older server", false, false, MarkFileDatabase, "the office's receipt", false,
         true},
        {"of a database not served", true, false, "/srv/other/eVAM.fdb", "the office's receipt",
         false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DropSendMark(c.Database, MarkFileFormID);
        fs::remove_all(session);
        const std::string rpt = dir.Write("root/data/temp/0001AB/db/P7.rpt", receipt);
        TSendMark mark = MarkFileMark(c.Database, "d1");
        mark.Arrived = rpt;
        mark.ReceiptDigest = SHA256FileHex(rpt);
        std::string error;
        ASSERT_TRUE(HoldFolderDurably("test.hold", session, error,
                                      c.NamedHold ? mark.Text() : std::string()))
            << error;
        if (c.Marked) {
            ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        }
        dir.Write("root/data/temp/0001AB/db/P7.rpt", c.Arrived);

        MarksFromFolderHolds(GetWorkTempDir());
        if (const std::optional<TSendMark> read = ReadSendMark(c.Database, MarkFileFormID))
            CompleteReceiptFromArrival(*read);

        const std::string inPlace = SendMarkReceiptFolder(c.Database, MarkFileFormID);
        EXPECT_EQ(FileExists(inPlace + "/receipt.rpt"), c.InPlace);
        if (c.InPlace) {
            EXPECT_EQ(ReadFileBytes(inPlace + "/receipt.rpt"), receipt);
            EXPECT_TRUE(ReceiptInHandFor(MarkFileMark(c.Database, "d1")));
        }
        EXPECT_EQ(FolderHeld(session), c.HeldAfter);
        EXPECT_EQ(ReadSendMark(c.Database, MarkFileFormID).has_value(), c.Marked || c.InPlace);
    }
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
}

// A write-ahead left behind by a crash goes before the next one only when it holds no receipt or
// a cut-off start of the very receipt written now: another receipt written ahead is never
// removed, and the write-ahead is refused instead.
TEST(SendMarkFileTest, ALeftoverWriteAheadOfAnotherReceiptIsNeverRemoved) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    const std::string rpt = dir.Write("in/P7.rpt", "the office's receipt");
    const std::string ahead = SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID) + ".new";
    struct TCase {
        const char* Name;
        /// The receipt left written ahead; null for none.
        const char* Left;
        bool Written;
    };
    const TCase cases[] = {
        {"nothing left", nullptr, true},
        {"an empty receipt", "", true},
        {"a cut-off start of this receipt", "the office's", true},
        {"this receipt whole", "the office's receipt", true},
        {"another receipt", "an earlier receipt", false},
        {"this receipt and more", "the office's receipt and more", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DropSendMark(MarkFileDatabase, MarkFileFormID);
        fs::remove_all(ahead);
        if (c.Left)
            dir.Write(fs::relative(ahead + "/receipt.rpt", dir.Path()).string(), c.Left);
        std::string error;
        EXPECT_EQ(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, rpt, error, "d1"), c.Written)
            << error;
        if (c.Written)
            continue;
        EXPECT_EQ(error,
                  "A receipt written ahead earlier lies in " + ahead + "; it is not removed");
        EXPECT_EQ(ReadFileBytes(ahead + "/receipt.rpt"), c.Left);
        EXPECT_FALSE(
            FileExists(SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID) + "/receipt.rpt"));
    }
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    fs::remove_all(ahead);
    OverrideProgramPath("");
}

// A receipt in hand goes with its mark only once its copy is filed for good, laid out as a
// key folder (the mark, the receipt and its package's digest beside it), where a start looks
// after its database was replaced; one receipt is filed once, a copy cut off is written anew,
// and a data folder that refuses the copy keeps the mark and its receipt.
TEST(SendMarkFileTest, AReceiptInHandIsFiledBeforeItGoes) {
    TempDir dir;
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    const std::string rpt = dir.Write("in/P7.rpt", "the office's receipt");
    const std::string filed = FiledReceiptsFolder(KeptDatabaseFolder(MarkFileDatabase));
    const std::string copy = JoinPath(filed, "7-" + SHA256FileHex(rpt).substr(0, 16));
    const auto markAndReceipt = [&] {
        std::string error;
        ASSERT_TRUE(WriteSendMark(MarkFileMark(MarkFileDatabase, "d1"), error)) << error;
        ASSERT_TRUE(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, rpt, error, "d1")) << error;
    };
    const auto inHand = [&] {
        return FileExists(SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID) + "/receipt.rpt");
    };

    // Refused: nothing goes.
    markAndReceipt();
    SetDurableWritesRefused(true);
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    SetDurableWritesRefused(false);
    EXPECT_TRUE(ReadSendMark(MarkFileDatabase, MarkFileFormID));
    EXPECT_TRUE(inHand());
    EXPECT_FALSE(fs::exists(copy));

    // A copy cut off before its rename is written anew.
    dir.Write(fs::relative(copy + ".new/7.sending-receipt/receipt.rpt", dir.Path()).string(),
              "the office's");
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    EXPECT_FALSE(ReadSendMark(MarkFileDatabase, MarkFileFormID));
    EXPECT_FALSE(inHand());
    EXPECT_FALSE(fs::exists(copy + ".new"));
    EXPECT_EQ(ReadFileBytes(copy + "/7.sending-receipt/receipt.rpt"), "the office's receipt");
    EXPECT_EQ(ReadFileBytes(copy + "/7.sending-receipt/package.sha256"), "d1");
    const std::optional<TSendMark> mark = ReadSendMarkFile(copy + "/7.sending");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->Text(), MarkFileMark(MarkFileDatabase, "d1").Text());
    EXPECT_TRUE(ReceiptBesideMarkFile(copy + "/7.sending"));

    // The same receipt again: filed once.
    markAndReceipt();
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    EXPECT_FALSE(inHand());
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(filed))
        copies.push_back(entry.path().filename().string());
    EXPECT_EQ(copies, std::vector<std::string>{fs::path(copy).filename().string()});
    OverrideProgramPath("");
}

// Only a whole copy's folder name gives its application.
TEST(SendMarkFileTest, AFiledCopyIsKnownByItsWholeName) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"7-0123456789abcdef", 7},      {"1234-fedcba9876543210", 1234},
        {"7-0123456789abcdef.new", -1}, {"7-0123456789abcde", -1},
        {"7-0123456789ABCDEF", -1},     {"x-0123456789abcdef", -1},
        {"-7-0123456789abcdef", -1},    {"7", -1},
    };
    for (const auto& [name, formID] : cases)
        EXPECT_EQ(FiledCopyFormID(name), formID) << name;
}

// Run only by the test below, in a process of its own under strace.
TEST(SendMarkFileSyncTest, DISABLED_MarkUnderTrace) {
    const char* root = std::getenv(MarkFileTraceRootVariable);
    ASSERT_NE(root, nullptr);
    OverrideProgramPath(std::string(root) + "/bin/eqir3-server");
    std::string error;
    EXPECT_TRUE(WriteSendMark(MarkFileMark(MarkFileDatabase, "d1"), error)) << error;
    EXPECT_TRUE(KeepMarkedReceipt(MarkFileDatabase, MarkFileFormID, std::string(root) + "/in/P7.rpt",
                                  error, "d1"))
        << error;
    DropSendMark(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
}

TEST(SendMarkFileSyncTest, EachMarkFileAndItsFoldersAreSyncedBeforeTheWriteReturns) {
    if (RunProgram({"strace", "-V"}) != 0)
        GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string root = dir.File("root");
    dir.Write("root/in/P7.rpt", "the office's receipt");
    const std::string trace = dir.File("trace");
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec) << ec.message();
    // The leak check cannot run under a tracer: in a sanitized build it would fail the child.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    ASSERT_EQ(RunProgram({"strace",
                          "-f",
                          "-qq",
                          "-y",
                          "-e",
                          "trace=fsync,fdatasync",
                          "-e",
                          "signal=none",
                          "-o",
                          trace,
                          "-E",
                          std::string(MarkFileTraceRootVariable) + "=" + root,
                          "-E",
                          "EQIR_BATCH_RESULTS",
                          "-E",
                          "GTEST_SHARD_INDEX",
                          "-E",
                          "GTEST_TOTAL_SHARDS",
                          "-E",
                          noLeakCheck,
                          self,
                          "--gtest_also_run_disabled_tests",
                          "--gtest_filter=SendMarkFileSyncTest.DISABLED_MarkUnderTrace"},
                         dir.File("child.out"), true),
              0)
        << dir.Read("child.out");

    OverrideProgramPath(root + "/bin/eqir3-server");
    const fs::path markFile = SendMarkFile(MarkFileDatabase, MarkFileFormID);
    const fs::path inHand = SendMarkReceiptFolder(MarkFileDatabase, MarkFileFormID);
    OverrideProgramPath("");
    EXPECT_FALSE(fs::exists(markFile)) << "dropped";
    const fs::path keys = fs::canonical(markFile.parent_path());
    const fs::path written = keys / (inHand.filename().string() + ".new");
    const fs::path filed = keys / "filed";
    const std::string copy = "7-" + SHA256FileHex(dir.File("root/in/P7.rpt")).substr(0, 16);
    const std::string synced = dir.Read("trace");
    const auto times = [&](const fs::path& path) {
        const std::string seen = "<" + path.string() + ">)";
        int n = 0;
        for (std::size_t at = synced.find(seen); at != std::string::npos;
             at = synced.find(seen, at + 1))
            ++n;
        return n;
    };
    const fs::path in = fs::canonical(dir.File("root/in"));
    struct TCase {
        fs::path Path;
        int Times;
    };
    const TCase cases[] = {
        // The mark, written under a temporary name and renamed.
        {keys / (markFile.filename().string() + ".tmp"), 1},
        // The receipt and its package's digest, in the folder renamed into place, and that folder.
        {written / "receipt.rpt", 1},
        {written / "package.sha256", 1},
        {written, 1},
        // The receipt's copy filed before the drop: its files and folders written under a
        // temporary name, synced, and renamed into place.
        {filed / (copy + ".new") / "7.sending-receipt" / "receipt.rpt", 1},
        {filed / (copy + ".new") / "7.sending-receipt" / "package.sha256", 1},
        {filed / (copy + ".new") / "7.sending", 1},
        {filed / (copy + ".new") / "7.sending-receipt", 1},
        {filed / (copy + ".new"), 2},
        {filed, 2},
        // The mark's rename, the receipt's folder made and renamed, the folder of the filed
        // copies made, the mark's and the receipt's removal.
        {keys, 6},
        // The folder of the database's marks, made for the first mark.
        {keys.parent_path(), 1},
        // The hold on the folder the receipt came to, until the receipt is in place.
        {in / ".receipt-not-yet-kept", 1},
        {in, 2},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(times(c.Path), c.Times) << c.Path << "\n" << synced;
}

} // namespace
} // namespace eqir::test
