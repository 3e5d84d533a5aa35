/*
 * Tests how StorePackageFile chooses between replacing and inserting a row in the Directory table
 * for form 7. Seed stores an "old" file with DBStoreFile and Store stores a "new <name>" file with
 * StorePackageFile, each in its own committed transaction. Stored lists the rows by FileID as
 * name:kind:size, and the sizes tell which content a row holds.
 */
#include "filing/package/store_package_file.h"

#include "data/db_files.h"
#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

class StorePackageFileTest : public ::testing::Test {
protected:
    StorePackageFileTest() : db(ConnectTestDatabase(MakeTestDatabase(dir))) {}

    void Seed(const std::string& name, int kind) {
        // A numbered folder per seed lets equal names coexist on disk, and the content "old" makes
        // every seeded row 3 bytes.
        const std::string path = dir.Write("seed/" + std::to_string(n++) + "/" + name, "old");
        db->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*db, path, 7, kind));
        db->Commit();
    }
    bool Store(const std::string& name, int kind) {
        // The content is "new " plus the name, so the size is 4 plus the name's length:
        // request.xml gives 15.
        const std::string path = dir.Write("new/" + name, "new " + name);
        db->StartTransaction();
        const bool stored = StorePackageFile(*db, path, 7, kind);
        db->Commit();
        return stored;
    }
    /// "name:kind:size" in FileID order.
    std::vector<std::string> Stored() {
        auto q = db->NewQuery();
        q->SetSQL("SELECT FileName, FileType, FileSize FROM Directory WHERE FormID = 7 "
                  "ORDER BY FileID");
        q->Open();
        std::vector<std::string> files;
        for (; !q->Eof(); q->Next())
            files.push_back(q->Fields(0).AsString() + ":" + q->Fields(1).AsString() + ":" +
                            q->Fields(2).AsString());
        return files;
    }

    TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
    int n = 0;
};

TEST_F(StorePackageFileTest, ReplacesTheSameNameInAnyCaseKeepingItsKind) {
    Seed("Request.XML", 1003);
    Seed("other.pdf", 1005);
    EXPECT_TRUE(Store("request.xml", 1005));
    // The differently cased row keeps its FileID and its kind 1003, but takes the new name and
    // content.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"other.pdf:1005:3", "request.xml:1003:15"}));
}

TEST_F(StorePackageFileTest, InsertsANewNameAsItsKind) {
    Seed("other.pdf", 1005);
    EXPECT_TRUE(Store("a.pdf", 1005));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"other.pdf:1005:3", "a.pdf:1005:9"}));
}

TEST_F(StorePackageFileTest, TheReceiptPairStaysTwoFiles) {
    Seed("xmit-receipt.xml", 1006);
    Seed("receipt.xml", 1006);
    // receipt.xml lies inside xmit-receipt.xml, yet each store replaces only its own row.
    EXPECT_TRUE(Store("receipt.xml", 1006));
    EXPECT_TRUE(Store("xmit-receipt.xml", 1006));
    EXPECT_EQ(Stored(),
              (std::vector<std::string>{"receipt.xml:1006:15", "xmit-receipt.xml:1006:20"}));
}

TEST_F(StorePackageFileTest, AContainedNameOnlyWhenItIsTheOnlyOne) {
    Seed("EP123-request.xml", 1003);
    EXPECT_TRUE(Store("request.xml", 1005));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"request.xml:1003:15"}));
    Seed("EP9-data.xml", 1003);
    Seed("EP8-data.xml", 1003);
    // Two seeded names contain data.xml, so neither is replaced and a fourth row is inserted with
    // the given kind.
    EXPECT_TRUE(Store("data.xml", 1005));
    EXPECT_EQ(Stored().back(), "data.xml:1005:12");
    EXPECT_EQ(Stored().size(), 4u);
}

} // namespace
} // namespace eqir::test
