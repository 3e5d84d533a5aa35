/*
 * Tests storing disk files in the database as one Directory row plus numbered FAT clusters, and
 * extracting them back to disk. The fixture creates a fresh database, connects to it and makes an
 * out folder. SetUp shrinks the global cluster size to 16 bytes so small contents span several
 * clusters, and TearDown rolls back and restores the default. Files go in through the open Edit
 * transaction with Store, or as raw rows with PlantRow to reach names the store path would not
 * write. Helpers read single integers with bound parameters and list folders through ls, so the
 * assertions see the real disk.
 */
#include "data/db_files.h"
#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace eqir {
namespace {

// All tests use this form. The FormId + 1 lookups check that ids and names are kept per form.
constexpr int FormId = 7;

class DBFilesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = test::MakeTestDatabase(dir);
    // Member order matters: dir first, then the database path inside it, then the connection to
    // that path, then the out folder under dir.
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(path);
    std::string out = MakeFolder("out");

    // 16 bytes keeps the cluster arithmetic easy to trace: 33 bytes become clusters of 16, 16 and
    // 1.
    void SetUp() override { SetDBChunkSize(16); }
    void TearDown() override {
        // Rolls back the Edit transaction opened by the tests, then restores the global chunk size
        // for later tests.
        db->Rollback();
        SetDBChunkSize(DefaultDBChunkSize);
    }

    std::string MakeFolder(const std::string& name) {
        const std::string folder = dir.File(name);
        ::mkdir(folder.c_str(), 0700);
        return folder;
    }

    // Byte i is (i*7+3) mod 256, so bytes 0, 1 and 2 are 3, 10 and 17. The first 256 positions are
    // distinct, so clusters put back out of order would fail the cmp.
    static std::string Bytes(int size) {
        std::string s;
        for (int i = 0; i < size; ++i)
            s += static_cast<char>((i * 7 + 3) % 256);
        return s;
    }

    /// Stores `content` as disk file `name` in the open Edit transaction; its FileID.
    int Store(const std::string& name, const std::string& content, int type = 1001,
              int formId = FormId) {
        const std::string file = dir.Write("in/" + name, content);
        // The returned id is NextFileID read just before the store.
        // FileIdsStartAtZeroAndTheHighestIsReused checks that DBStoreFile takes that same id.
        const int id = NextFileID(*db, formId);
        EXPECT_TRUE(DBStoreFile(*db, file, formId, type)) << name;
        return id;
    }

    /// A Directory row written as another installation might have written it.
    void PlantRow(int fileId, const std::string& name, const std::string& content) {
        // Writes the Directory row and a single cluster 0 holding the whole content straight
        // through SQL. This skips DBStoreFile, so any name can be stored.
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO Directory (FormID, FileID, FileName, FileSize, "
            "FileCountCluster, FileType) VALUES (:f, :i, :n, :s, 1, 1001)",
            {{"f", FormId}, {"i", fileId}, {"n", name}, {"s", static_cast<int>(content.size())}}));
        ASSERT_TRUE(db->ExecSQL("INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData) VALUES "
                                "(:f, :i, 0, :d)",
                                {{"f", FormId}, {"i", fileId}, {"d", content}}));
    }

    int Int(const std::string& sql, const TSQLParams& params = {}) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        for (const auto& [name, value] : params)
            q->ParamByName(name).Value = value;
        q->Open();
        return q->Fields(0).AsInteger();
    }

    // ls -A lists dotfiles but not . and .., so an empty folder gives an empty vector. Sorting
    // makes the comparisons independent of order.
    std::vector<std::string> Listing(const std::string& folder) {
        TStringList list;
        const std::string text = test::ProgramOutput({"ls", "-A", folder});
        list.SetText(text);
        std::vector<std::string> names = list.ToVector();
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DBFilesTest, ClustersFollowTheChunkSize) {
    struct Case {
        int size;
        int clusters;
        int lastCluster;
    };
    // With chunk 16, 0 bytes make no cluster, 32 bytes fill two, and 33 bytes need a third cluster
    // holding 1 byte.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {16, 1, 16}, {32, 2, 16}, {33, 3, 1}};
    db->StartTransaction();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "f" + std::to_string(c.size) + ".bin";
        const int id = Store(name, Bytes(c.size));
        const TSQLParams key{{"f", FormId}, {"i", id}};
        EXPECT_EQ(Int("SELECT FileSize FROM Directory WHERE FormID = :f AND FileID = :i", key),
                  c.size);
        EXPECT_EQ(
            Int("SELECT FileCountCluster FROM Directory WHERE FormID = :f AND FileID = :i", key),
            c.clusters);
        EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT WHERE FormID = :f AND FileID = :i", key),
                  c.clusters);
        // MAX(ClusterNo) being clusters - 1 while COUNT equals clusters shows the numbering runs
        // from 0 with no gaps.
        if (c.clusters > 0) {
            EXPECT_EQ(Int("SELECT MAX(ClusterNo) FROM FAT WHERE FormID = :f AND FileID = :i", key),
                      c.clusters - 1);
            EXPECT_EQ(Int("SELECT OCTET_LENGTH(ClusterData) FROM FAT WHERE FormID = :f AND "
                          "FileID = :i AND ClusterNo = :n",
                          {{"f", FormId}, {"i", id}, {"n", c.clusters - 1}}),
                      c.lastCluster);
        }
        // With true, the first argument is a folder and the file keeps its stored name. With
        // false, it is the full target path.
        ASSERT_TRUE(DBExtractFile(*db, out + "/", FormId, id, true));
        EXPECT_EQ(test::RunProgram({"cmp", dir.File("in/" + name), out + "/" + name}), 0);
        const std::string target = dir.File("named.bin");
        ASSERT_TRUE(DBExtractFile(*db, target, FormId, id, false));
        EXPECT_EQ(test::RunProgram({"cmp", dir.File("in/" + name), target}), 0);
    }
}

TEST_F(DBFilesTest, FileIdsStartAtZeroAndTheHighestIsReused) {
    db->StartTransaction();
    EXPECT_EQ(NextFileID(*db, FormId), 0);
    EXPECT_EQ(Store("a.txt", "a"), 0);
    EXPECT_EQ(Store("b.txt", "b"), 1);
    EXPECT_EQ(Store("c.txt", "c"), 2);
    EXPECT_EQ(NextFileID(*db, FormId + 1), 0); // per form
    ASSERT_TRUE(DBDeleteFile(*db, FormId, 2));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT WHERE FormID = :f AND FileID = 2", {{"f", FormId}}), 0);
    // After the highest id, 2, is deleted, the next id is the maximum plus one, which is 2 again.
    EXPECT_EQ(Store("d.txt", "d"), 2);
    ASSERT_TRUE(DBDeleteFile(*db, FormId, 0));
    EXPECT_EQ(NextFileID(*db, FormId), 3); // a gap below the highest is not filled
}

TEST_F(DBFilesTest, FindFileMatchesTheNameAsGivenOrInLowerCase) {
    db->StartTransaction();
    const int mixed = Store("Report.PDF", "x");
    const int lower = Store("receipt.dat", "y");
    struct Case {
        const char* asked;
        int found;
    };
    // Report.PDF, stored in mixed case, is found only by its exact spelling. receipt.dat, stored
    // in lower case, is found in any casing. The bare stem and "" find nothing.
    const Case cases[] = {
        {"Report.PDF", mixed},  {"REPORT.PDF", -1},     {"report.pdf", -1}, {"receipt.dat", lower},
        {"RECEIPT.DAT", lower}, {"Receipt.Dat", lower}, {"receipt", -1},    {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DBFindFile(*db, FormId, c.asked), c.found) << c.asked;
    EXPECT_EQ(DBFindFile(*db, FormId + 1, "receipt.dat"), -1);
}

TEST_F(DBFilesTest, FindFileLikeTakesSearchTextsLiterally) {
    db->StartTransaction();
    const int zip = Store("package.ZIP", "z");
    const int percent = Store("50%off.txt", "p");
    const int under = Store("a_b.txt", "u");
    const int quote = Store("o'brien.rpt", "q");
    struct Case {
        const char* text;
        int found;
    };
    // Matching is a case-insensitive substring search in which %, _ and ' are plain characters.
    // "%" finds only 50%off.txt, "%%" finds nothing, and the quoted OR text matches no name.
    const Case cases[] = {
        {".zip", zip}, {"PACKAGE", zip}, {"%", percent},      {"0%o", percent},
        {"_", under},  {"a_b", under},   {"'", quote},        {"o'b", quote},
        {"%%", -1},    {"x_y", -1},      {"' OR '1'='1", -1}, {"\\", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DBFindFileLike(*db, FormId, c.text), c.found) << c.text;
    // "_" no wildcard: "a_b" does not find "axb".
    Store("axb.txt", "n");
    EXPECT_EQ(DBFindFileLike(*db, FormId, "a_b"), under);
    // axb.txt is the fifth file stored in this test, so its id is 4.
    EXPECT_EQ(DBFindFileLike(*db, FormId, "AXB"), 4);
}

TEST_F(DBFilesTest, ExtractFilesContainingBindsTheText) {
    db->StartTransaction();
    Store("Note 'one'.txt", "1");
    Store("notes.txt", "2");
    Store("other.txt", "3");
    // Extracted files pile up in out across calls, so the last listing holds both matches.
    DBExtractFilesContaining(*db, out, FormId, "'ONE'");
    EXPECT_EQ(Listing(out), std::vector<std::string>{"Note 'one'.txt"});
    DBExtractFilesContaining(*db, out, FormId, "') OR (1=1");
    // The injection text extracts nothing, so only the earlier file is there.
    EXPECT_EQ(Listing(out).size(), 1u);
    DBExtractFilesContaining(*db, out, FormId, "NOTE");
    EXPECT_EQ(Listing(out), (std::vector<std::string>{"Note 'one'.txt", "notes.txt"}));
}

TEST_F(DBFilesTest, ReplaceKeepsTheKindUnderANewFileId) {
    db->StartTransaction();
    const int id = Store("old.txt", "old", 1005);
    const std::string replacement = dir.Write("in/new.txt", "new content");
    // Replace deletes row 0 and stores the new file. Since 0 was the highest id, the new file
    // takes 0 again.
    ASSERT_TRUE(DBReplaceFile(*db, replacement, FormId, id));
    EXPECT_EQ(DBFindFile(*db, FormId, "old.txt"), -1);
    const int newId = DBFindFile(*db, FormId, "new.txt");
    EXPECT_EQ(newId, 0); // the highest was deleted, so its number comes back
    EXPECT_EQ(Int("SELECT FileType FROM Directory WHERE FormID = :f AND FileID = :i",
                  {{"f", FormId}, {"i", newId}}),
              1005);
    // No row to replace: stored with kind 0.
    ASSERT_TRUE(DBReplaceFile(*db, replacement, FormId, 42));
    // Replacing the absent id 42 stores new.txt again under the next id, 1, with type 0.
    EXPECT_EQ(
        Int("SELECT FileType FROM Directory WHERE FormID = :f AND FileID = 1", {{"f", FormId}}), 0);
    EXPECT_FALSE(DBReplaceFile(*db, dir.File("in/missing.txt"), FormId, 1));
}

TEST_F(DBFilesTest, ExtractFilesOfTypeStopsAtTheFirstFailure) {
    db->StartTransaction();
    Store("one.xml", "1", 1003);
    // Row 1 is named "..", which extraction refuses. The UPDATE gives it the same type, so it sits
    // between the two good files.
    PlantRow(1, "..", "2");
    Store("three.xml", "3", 1003);
    ASSERT_TRUE(db->ExecSQL("UPDATE Directory SET FileType = 1003 WHERE FileID = 1"));
    TStringList list;
    // one.xml is written, row 1 fails and three.xml is never tried. The list holds only full paths
    // of files written.
    EXPECT_FALSE(DBExtractFilesOfType(*db, out, FormId, 1003, &list));
    EXPECT_EQ(list.ToVector(), std::vector<std::string>{out + "/one.xml"});
    EXPECT_EQ(Listing(out), std::vector<std::string>{"one.xml"});

    ASSERT_TRUE(DBDeleteFile(*db, FormId, 1));
    list.Clear();
    // A trailing slash on the folder gives the same paths as without one.
    EXPECT_TRUE(DBExtractFilesOfType(*db, out + "/", FormId, 1003, &list));
    EXPECT_EQ(list.ToVector(), (std::vector<std::string>{out + "/one.xml", out + "/three.xml"}));
    // When no file has the type, the call returns false.
    EXPECT_FALSE(DBExtractFilesOfType(*db, out, FormId, 1004, &list)); // none of that kind
    EXPECT_TRUE(DBExtractFilesOfType(*db, out, FormId, 1003, nullptr));
}

TEST_F(DBFilesTest, HostileStoredNamesStayInTheFolder) {
    struct Case {
        const char* label;
        std::string stored;
        const char* written; // nullptr: refused
    };
    // A path split on '/' or '\' keeps only its last part. Names that leave nothing usable, or
    // that hold NUL or a newline, are refused and write nothing.
    const Case cases[] = {
        {"parent path", "../x", "x"},
        {"backslash path", "a\\b", "b"},
        {"absolute", "/etc/passwd", "passwd"},
        {"parent", "..", nullptr},
        {"self", ".", nullptr},
        {"empty", "", nullptr},
        {"trailing slash", "dir/", nullptr},
        {"NUL", std::string("a\0b", 3), nullptr},
        {"newline", "a\nb", nullptr},
        {"plain", "ok.txt", "ok.txt"},
    };
    db->StartTransaction();
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own folder and row id, so a refusal and a write can be told apart.
        const std::string folder = MakeFolder(std::string("case") + std::to_string(id));
        PlantRow(id, c.stored, "data");
        EXPECT_EQ(DBExtractFile(*db, folder, FormId, id, true), c.written != nullptr);
        if (c.written)
            EXPECT_EQ(Listing(folder), std::vector<std::string>{c.written});
        else
            EXPECT_TRUE(Listing(folder).empty());
        ++id;
    }
    // No file escaped the case folders; "../x", for example, did not land beside them.
    for (const std::string& entry : Listing(dir.Path())) // nothing written beside the folders
        EXPECT_TRUE(entry == "test.fdb" || entry == "out" || entry.starts_with("case")) << entry;
}

TEST_F(DBFilesTest, ALinkAtTheTargetIsReplacedNotFollowed) {
    db->StartTransaction();
    const std::string victim = dir.Write("victim.txt", "keep");
    // A link to victim.txt already sits where the extracted file will go.
    ASSERT_EQ(::symlink(victim.c_str(), (out + "/x.txt").c_str()), 0);
    const int id = Store("x.txt", "new bytes");
    ASSERT_TRUE(DBExtractFile(*db, out, FormId, id, true));
    EXPECT_EQ(dir.Read("victim.txt"), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat((out + "/x.txt").c_str(), &st), 0);
    // lstat does not follow links, so S_ISREG shows the link itself was replaced by a regular
    // file.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::ReadFileBytes(out + "/x.txt"), "new bytes");
}

TEST_F(DBFilesTest, ExtractWritesNothingWhenTheStoredFileIsIncomplete) {
    db->StartTransaction();
    const int id = Store("big.bin", Bytes(40));
    dir.Write("out/big.bin", "previous");
    // No Directory row.
    EXPECT_FALSE(DBExtractFile(*db, out, FormId, 99, true));
    // With a missing row, the named target file is not created either.
    EXPECT_FALSE(DBExtractFile(*db, dir.File("none.bin"), FormId, 99, false));
    EXPECT_FALSE(::access(dir.File("none.bin").c_str(), F_OK) == 0);
    // A cluster missing: the bytes found differ from FileSize.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FormID = :f AND FileID = :i AND ClusterNo = 1",
                            {{"f", FormId}, {"i", id}}));
    // 40 bytes are stored as clusters of 16, 16 and 8. Removing cluster 1 leaves 24 bytes, which
    // differ from FileSize 40. Extraction fails and the earlier out/big.bin keeps its contents.
    EXPECT_FALSE(DBExtractFile(*db, out, FormId, id, true));
    EXPECT_EQ(Listing(out), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(dir.Read("out/big.bin"), "previous");
    // A folder that does not exist.
    const int fine = Store("fine.txt", "fine");
    EXPECT_FALSE(DBExtractFile(*db, dir.File("missing"), FormId, fine, true));
    EXPECT_FALSE(DBExtractFile(*db, dir.File("missing/fine.txt"), FormId, fine, false));
    // DBExtractAllFiles counts what it tried, failures included.
    const std::string all = MakeFolder("all");
    // Both big.bin, which fails, and fine.txt were tried, hence 2, but only fine.txt was written.
    EXPECT_EQ(DBExtractAllFiles(*db, all, FormId), 2);
    EXPECT_EQ(Listing(all), std::vector<std::string>{"fine.txt"});
}

TEST_F(DBFilesTest, StoringNeedsAnExistingFileAndTheEditTransaction) {
    const std::string file = dir.Write("in/a.txt", "a");
    // Before StartTransaction only the read-only Default transaction is open, so storing throws
    // instead of returning false.
    EXPECT_THROW(DBStoreFile(*db, file, FormId, 1001), EDatabaseError); // read-only Default
    db->StartTransaction();
    EXPECT_FALSE(DBStoreFile(*db, dir.File("in/missing.txt"), FormId, 1001));
    EXPECT_FALSE(DBStoreFile(*db, dir.File("in"), FormId, 1001)); // a folder is no file
    // The failed stores left no Directory row.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory"), 0);
    TDateTime date = 0;
    std::int64_t size = -1;
    int clusters = -1;
    EXPECT_FALSE(GetFileInfo(dir.File("in/missing.txt"), date, size, clusters));
    // One byte at chunk 16 is one cluster. The date is compared to Now() within 1/24.
    ASSERT_TRUE(GetFileInfo(file, date, size, clusters));
    EXPECT_EQ(size, 1);
    EXPECT_EQ(clusters, 1);
    EXPECT_NEAR(date, Now(), 1.0 / 24);
}

TEST_F(DBFilesTest, AFailedDirectoryDeleteIsReported) {
    // The exception and trigger are created through the attachment before the Edit transaction
    // starts. The trigger refuses to delete kept.txt's Directory row.
    db->Attachment()->ExecuteImmediate("CREATE EXCEPTION E_KEEP 'kept'");
    db->Attachment()->ExecuteImmediate("CREATE TRIGGER T_KEEP FOR Directory BEFORE DELETE AS BEGIN "
                                       "IF (OLD.FileName = 'kept.txt') THEN EXCEPTION E_KEEP; END");
    db->StartTransaction();
    const int kept = Store("kept.txt", Bytes(20));
    const int gone = Store("gone.txt", Bytes(20));
    EXPECT_FALSE(DBDeleteFile(*db, FormId, kept));
    // DBDeleteAllFiles returns false yet still removes gone.txt, so one refused row does not stop
    // the others.
    EXPECT_FALSE(DBDeleteAllFiles(*db, FormId));
    EXPECT_EQ(DBFindFile(*db, FormId, "gone.txt"), -1);
    EXPECT_EQ(DBFindFile(*db, FormId, "kept.txt"), kept);
    EXPECT_EQ(gone, 1);
    // Deleting an id with no row returns true.
    EXPECT_TRUE(DBDeleteFile(*db, FormId, 5)); // nothing to delete is no failure
}

TEST_F(DBFilesTest, DeleteFilesOfTypeAndAllFiles) {
    db->StartTransaction();
    Store("a.rpt", "a", 1006);
    Store("b.rpt", "b", 1006);
    Store("c.pdf", "c", 1001);
    // No file has type 1004, so the call returns false.
    EXPECT_FALSE(DBDeleteFilesOfType(*db, FormId, 1004));
    EXPECT_TRUE(DBDeleteFilesOfType(*db, FormId, 1006));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory"), 1);
    // Only c.pdf's single cluster is left, so the FAT rows of the deleted files went with their
    // Directory rows.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT"), 1);
    EXPECT_TRUE(DBDeleteAllFiles(*db, FormId));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT"), 0);
}

TEST(DBChunkSize, AValueBelowOneKeepsTheDefault) {
    struct Case {
        int given;
        int taken;
    };
    // 0 and -5 keep the default, and 1 is taken as given.
    const Case cases[] = {{0, DefaultDBChunkSize}, {-5, DefaultDBChunkSize}, {1, 1}, {4096, 4096}};
    for (const Case& c : cases) {
        SetDBChunkSize(c.given);
        EXPECT_EQ(DBChunkSize(), c.taken) << c.given;
    }
    // The chunk size is global and this test has no fixture TearDown, so it restores the default
    // itself.
    SetDBChunkSize(DefaultDBChunkSize);
}

} // namespace
} // namespace eqir
