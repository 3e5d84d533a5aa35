/*
 * Tests exporting one form to a package file and deleting forms, applications and backup rows, all
 * against a temporary test database. Each test builds its own fixture, which creates the database,
 * adds applications 100 and 200 with forms 1 to 3, and sets the cluster size to 16 so that short
 * files span several clusters. Exported files are parsed back by ReadFormStream in the order they
 * are written: fixed header items, one joined forms block, then a list of table blocks. Each block
 * holds field names, a row count and one value per field per row. GuardDeletionOrder adds triggers
 * that make any out-of-order delete raise, so a passing deletion test also proves the order of the
 * deletes.
 */
#include "data/db_files.h"
#include "data/field_stream.h"
#include "data/form_housekeeping.h"
#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace eqir {
namespace {

// Uses access with F_OK, so the result is true when the path exists, whatever its permissions.
bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

/// One table block or the application block as read back.
struct TBlock {
    std::string Name;
    std::vector<std::string> Fields;
    // Each row holds exactly one entry per name in Fields, in the same order, as ReadRows fills
    // it.
    std::vector<std::vector<std::string>> Rows; // each value as text ("<null>" for NULL)
};

/// "Form.ezf" read back with the value reader.
struct TFormStream {
    std::vector<std::string> Header; // items 1-8 as text
    // Its Name is also pushed as the last header item, so Header ends with the forms block name.
    TBlock Forms;
    std::vector<TBlock> Tables;
};

// Reads the field-name list, then an integer row count, then one transfer value per field for each
// row. NULLs become "<null>" so they stay distinct from empty strings.
void ReadRows(TValueReader& reader, TBlock& block) {
    TStringList names;
    ReadStringList(reader, names);
    block.Fields = names.ToVector();
    const int count = reader.ReadInteger();
    for (int r = 0; r < count; ++r) {
        std::vector<std::string> row;
        for (std::size_t f = 0; f < block.Fields.size(); ++f) {
            TTypeTranspher value;
            ReadTransferValue(reader, value);
            row.push_back(value.IsNull() ? "<null>" : value.GetAsString());
        }
        block.Rows.push_back(std::move(row));
    }
}

// The reads must match the writer's order and types item by item. The AtEnd check at the end fails
// the test if any bytes follow the table list. std::to_string prints the float with six decimals,
// so a zero reads back as "0.000000".
TFormStream ReadFormStream(const std::string& bytes) {
    TValueReader reader(bytes);
    TFormStream stream;
    stream.Header.push_back(reader.ReadString());
    stream.Header.push_back(reader.ReadString());
    stream.Header.push_back(std::to_string(reader.ReadInteger()));
    stream.Header.push_back(std::to_string(reader.ReadInteger()));
    stream.Header.push_back(std::to_string(reader.ReadFloat()));
    stream.Header.push_back(reader.ReadString());
    stream.Header.push_back(reader.ReadString());
    stream.Forms.Name = reader.ReadString();
    stream.Header.push_back(stream.Forms.Name);
    ReadRows(reader, stream.Forms);
    // The table blocks sit inside list markers; a form with no files gives an empty list.
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        TBlock block;
        block.Name = reader.ReadString();
        ReadRows(reader, block);
        stream.Tables.push_back(std::move(block));
    }
    reader.ReadListEnd();
    EXPECT_TRUE(reader.AtEnd());
    return stream;
}

// Returns the value of the first field with that name. at() throws on a missing row. A missing
// field records a failure and returns an empty string, so the test can go on.
std::string Column(const TBlock& block, std::size_t row, const std::string& field) {
    for (std::size_t i = 0; i < block.Fields.size(); ++i)
        if (block.Fields[i] == field)
            return block.Rows.at(row).at(i);
    ADD_FAILURE() << "no field " << field;
    return {};
}

// The members are set up in declaration order: dir, then the database path created inside it, then
// the connection to that path. Reordering them would connect before the file exists.
class FormHousekeepingTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = test::MakeTestDatabase(dir);
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(path);

    void SetUp() override {
        // With 16-byte clusters, a 33-byte file splits into 16 + 16 + 1, which is three clusters.
        // TearDown puts back the default size.
        SetDBChunkSize(16);
        // Application 100 owns forms 1 and 2, application 200 owns form 3.
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus) VALUES (100, 'REF-100', 'D')");
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus) VALUES (200, 'REF-200', 'D')");
        // Only form 1 gets a CryptoHex, which MoveFormToFolderNeedsTheRightOldFolder relies on.
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, FolderID, CryptoHex, UID) VALUES "
             "(1, 100, 50004, 'AB12', 10001)");
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, FolderID, UID) VALUES (2, 100, 50004, 10001)");
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, FolderID, UID) VALUES (3, 200, 50005, 10001)");
    }
    void TearDown() override { SetDBChunkSize(DefaultDBChunkSize); }

    // An ASSERT inside a void helper only returns from the helper, so the calling test keeps
    // running after a failed statement.
    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(db->ExecSQL(sql, params)) << sql;
    }

    // Returns the first column of the first row. Pass another connection as on to query through it
    // instead of the fixture's.
    int Int(const std::string& sql, TLocalDataSet* on = nullptr) {
        auto q = (on ? on : db.get())->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    // Writes the content to a file under "in/" in the temp folder, then stores it for the form in
    // a transaction of its own, which it commits.
    void StoreFile(int formId, const std::string& name, const std::string& content) {
        const std::string file = dir.Write("in/" + name, content);
        db->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*db, file, formId, 1001));
        db->Commit();
    }

    /// Deleting in the wrong order raises: clusters and directory rows go before their form,
    /// forms before their application.
    void GuardDeletionOrder() {
        // Each trigger fires before a row is deleted. T_FORMS_ORDER raises while FAT or Directory
        // rows still name the form, and T_APPL_ORDER raises while any form still names the
        // application.
        db->Attachment()->ExecuteImmediate("CREATE EXCEPTION E_ORDER 'deleted out of order'");
        db->Attachment()->ExecuteImmediate(
            "CREATE TRIGGER T_FORMS_ORDER FOR Forms BEFORE DELETE AS BEGIN "
            "IF (EXISTS (SELECT 1 FROM FAT WHERE FormID = OLD.FormID) OR "
            "EXISTS (SELECT 1 FROM Directory WHERE FormID = OLD.FormID)) THEN EXCEPTION E_ORDER; "
            "END");
        db->Attachment()->ExecuteImmediate(
            "CREATE TRIGGER T_APPL_ORDER FOR PatAppl BEFORE DELETE AS BEGIN "
            "IF (EXISTS (SELECT 1 FROM Forms WHERE ApplSeqNo = OLD.ApplSeqNo)) THEN "
            "EXCEPTION E_ORDER; END");
    }

    int Forms() { return Int("SELECT COUNT(*) FROM Forms"); }
    int Applications() { return Int("SELECT COUNT(*) FROM PatAppl"); }
};

// Only the start of the file is compared, because the rows that follow depend on the data.
TEST_F(FormHousekeepingTest, TheStreamStartsWithTheFixedItems) {
    const std::string file = dir.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*db, file, 2));
    // The explicit length keeps the whole first literal. The zero bytes are appended as
    // std::string(10, '\0') because a character literal would end at its first NUL.
    const std::string golden = std::string("\x06\x0ATUVO_FM___"
                                           "\x06\x05"
                                           "EZF__"
                                           "\x02\x03"
                                           "\x03\x7C\x01"
                                           "\x05",
                                           25) +
                               std::string(10, '\0') +
                               "\x06\x14"
                               "31415926535897932384"
                               "\x06\x00"
                               "\x06\x0C"
                               "PatApplForms\x01";
    const std::string bytes = test::ReadFileBytes(file);
    ASSERT_GE(bytes.size(), golden.size());
    EXPECT_EQ(bytes.substr(0, golden.size()), golden);
}

// The forms block joins PatAppl and Forms, so ApplSeqNo appears twice; the second copy is renamed
// APPLSEQNO_1. LICNO was never set in SetUp and reads back as NULL.
TEST_F(FormHousekeepingTest, AFormWithoutFilesEndsWithAnEmptyList) {
    const std::string file = dir.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*db, file, 1));
    const std::string bytes = test::ReadFileBytes(file);
    // Form 1 has no stored files, so the stream ends with an empty table list.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x01\x00", 2));
    const TFormStream stream = ReadFormStream(bytes);
    EXPECT_EQ(stream.Header,
              (std::vector<std::string>{"TUVO_FM___", "EZF__", "3", "380", "0.000000",
                                        "31415926535897932384", "", "PatApplForms"}));
    ASSERT_EQ(stream.Forms.Rows.size(), 1u);
    EXPECT_EQ(stream.Forms.Fields.front(), "APPLSEQNO");
    EXPECT_EQ(Column(stream.Forms, 0, "APPLSEQNO"), "100");
    EXPECT_EQ(Column(stream.Forms, 0, "APPLSEQNO_1"), "100"); // Forms' own column
    EXPECT_EQ(Column(stream.Forms, 0, "FORMID"), "1");
    EXPECT_EQ(Column(stream.Forms, 0, "REFNO"), "REF-100");
    EXPECT_EQ(Column(stream.Forms, 0, "CRYPTOHEX"), "AB12");
    EXPECT_EQ(Column(stream.Forms, 0, "LICNO"), "<null>");
    EXPECT_TRUE(stream.Tables.empty());
    // Backup names exactly this form, for this connection.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup WHERE FormId = 1 AND "
                  "BK_ATTACHMENT = CURRENT_CONNECTION"),
              1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup"), 1);
}

// Empty files have no clusters, so only a Directory block is written and there is no FAT block.
TEST_F(FormHousekeepingTest, EmptyFilesGiveADirectoryBlockOnly) {
    StoreFile(1, "empty.txt", "");
    StoreFile(1, "void.dat", "");
    const std::string file = dir.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*db, file, 1));
    const TFormStream stream = ReadFormStream(test::ReadFileBytes(file));
    ASSERT_EQ(stream.Tables.size(), 1u);
    const TBlock& directory = stream.Tables[0];
    EXPECT_EQ(directory.Name, "Directory");
    EXPECT_EQ(directory.Fields,
              (std::vector<std::string>{"FORMID", "FILEID", "FILENAME", "FILEDATE", "FILESIZE",
                                        "FILECOUNTCLUSTER", "FILETYPE"}));
    ASSERT_EQ(directory.Rows.size(), 2u);
    EXPECT_EQ(Column(directory, 0, "FILENAME"), "empty.txt");
    EXPECT_EQ(Column(directory, 1, "FILEID"), "1");
    EXPECT_EQ(Column(directory, 1, "FILESIZE"), "0");
}

// first.bin gives 3 clusters and "tail" gives 1, making 4 FAT rows. Rows 0 to 2 are first.bin's
// clusters in order, and row 3 is second.bin's only cluster, under file id 1. Form 2's file must
// not appear.
TEST_F(FormHousekeepingTest, ClustersGoInAFatBlockInFileOrder) {
    const std::string first = "0123456789abcdef0123456789ABCDEF!"; // 3 clusters of 16
    StoreFile(1, "first.bin", first);
    StoreFile(1, "second.bin", "tail");
    StoreFile(2, "other.bin", "not this form");
    const std::string file = dir.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*db, file, 1));
    const TFormStream stream = ReadFormStream(test::ReadFileBytes(file));
    ASSERT_EQ(stream.Tables.size(), 2u);
    EXPECT_EQ(stream.Tables[0].Name, "Directory");
    EXPECT_EQ(stream.Tables[0].Rows.size(), 2u);
    const TBlock& fat = stream.Tables[1];
    EXPECT_EQ(fat.Name, "FAT");
    EXPECT_EQ(fat.Fields,
              (std::vector<std::string>{"FORMID", "FILEID", "CLUSTERNO", "CLUSTERDATA"}));
    ASSERT_EQ(fat.Rows.size(), 4u);
    EXPECT_EQ(Column(fat, 0, "FORMID"), "1");
    EXPECT_EQ(Column(fat, 2, "CLUSTERNO"), "2");
    EXPECT_EQ(Column(fat, 3, "FILEID"), "1");
    // Binary values read back as "BINARY"; their bytes are checked through the raw stream.
    const std::string bytes = test::ReadFileBytes(file);
    // Finding both 16-byte halves shows first.bin's clusters were written as raw bytes; the
    // missing "not this form" shows form 2 was left out.
    EXPECT_NE(bytes.find("0123456789abcdef"), std::string::npos);
    EXPECT_NE(bytes.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(bytes.find("not this form"), std::string::npos);
}

// A missing form must leave the earlier file untouched. A missing folder must not be created.
// Neither failure may leave a Backup row, an open transaction or a temporary file, which the loop
// looks for by the ".Form.ezf" prefix.
TEST_F(FormHousekeepingTest, AMissingFormOrAnUnwritableTargetWritesNothing) {
    const std::string file = dir.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*db, file, 1));
    const std::string before = test::ReadFileBytes(file);
    EXPECT_FALSE(ExportFormPackage(*db, file, 99));
    EXPECT_EQ(test::ReadFileBytes(file), before);
    EXPECT_FALSE(ExportFormPackage(*db, dir.File("missing/Form.ezf"), 2));
    EXPECT_FALSE(Exists(dir.File("missing")));
    // Both failures were rolled back: Backup still names the form of the last export.
    EXPECT_EQ(Int("SELECT MAX(FormId) FROM Backup"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup"), 1);
    EXPECT_FALSE(db->InTransaction());
    // Nothing but the file itself in the folder (no temporary files).
    EXPECT_TRUE(Exists(file));
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Form.ezf")) << entry.path();
}

// Within an open transaction, the failed export keeps the caller's insert of application 300. The
// Backup row from the later successful export disappears with the caller's rollback, which shows
// it was written inside that transaction.
TEST_F(FormHousekeepingTest, InTheCallersTransactionAFailedExportTakesBackOnlyItsOwnChanges) {
    db->StartTransaction();
    Exec("INSERT INTO PatAppl (ApplSeqNo) VALUES (300)");
    EXPECT_FALSE(ExportFormPackage(*db, dir.File("Form.ezf"), 99));
    EXPECT_TRUE(db->InTransaction());
    EXPECT_EQ(Int("SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = 300"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup"), 0);
    EXPECT_TRUE(ExportFormPackage(*db, dir.File("Form.ezf"), 3));
    EXPECT_TRUE(db->InTransaction()); // the caller's to end
    db->Rollback();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup"), 0);
}

// Each thread exports through its own connection five times. Backup ends with 2 rows, so repeated
// exports by one connection do not add rows. Calling the export on the left of && makes it run on
// every pass, even after a failure.
TEST_F(FormHousekeepingTest, EachConnectionCleansUpOnlyItsOwnExport) {
    auto other = test::ConnectTestDatabase(path);
    StoreFile(1, "a.txt", "form one file");
    StoreFile(3, "b.txt", "form three file");
    bool firstOk = true, secondOk = true;
    std::thread first([&] {
        for (int i = 0; i < 5; ++i)
            firstOk = ExportFormPackage(*db, dir.File("one.ezf"), 1) && firstOk;
    });
    std::thread second([&] {
        for (int i = 0; i < 5; ++i)
            secondOk = ExportFormPackage(*other, dir.File("three.ezf"), 3) && secondOk;
    });
    first.join();
    second.join();
    ASSERT_TRUE(firstOk);
    ASSERT_TRUE(secondOk);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Backup"), 2);

    db->StartTransaction();
    // Removes only form 1, the form this connection exported, with its clusters; form 3, exported
    // through other, stays until that connection cleans up.
    DeleteBackupForms(*db);
    db->Commit();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Forms WHERE FormID = 1"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Forms WHERE FormID = 3"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory WHERE FormID = 3"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT WHERE FormID = 1"), 0);

    other->StartTransaction();
    DeleteBackupForms(*other);
    other->Commit();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Forms WHERE FormID = 3"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT WHERE FormID = 3"), 0);
    // Application 200 goes with its only form, form 3, while form 2 keeps application 100.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = 200"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Forms WHERE FormID = 2"), 1);
    const TFormStream three = ReadFormStream(test::ReadFileBytes(dir.File("three.ezf")));
    EXPECT_EQ(Column(three.Forms, 0, "FORMID"), "3");
}

// The first clean-up removes form 1's clusters and directory rows and then form 1 itself. It keeps
// application 100 because form 2 still belongs to it. After form 2 is exported and cleaned up,
// application 100 goes as well, leaving only application 200.
TEST_F(FormHousekeepingTest, BackupCleanUpKeepsAnApplicationThatStillHasForms) {
    GuardDeletionOrder();
    StoreFile(1, "a.txt", "0123456789abcdef0123");
    ASSERT_TRUE(ExportFormPackage(*db, dir.File("Form.ezf"), 1));
    db->StartTransaction();
    DeleteBackupForms(*db);
    db->Commit();
    EXPECT_EQ(Forms(), 2);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = 100"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory"), 0);

    ASSERT_TRUE(ExportFormPackage(*db, dir.File("Form.ezf"), 2));
    db->StartTransaction();
    DeleteBackupForms(*db);
    db->Commit();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = 100"), 0);
    EXPECT_EQ(Applications(), 1);
}

// All three calls run in one transaction, so each later count sees the earlier uncommitted
// deletes.
TEST_F(FormHousekeepingTest, DeleteFormRowsTakesTheApplicationWithItsLastForm) {
    GuardDeletionOrder();
    StoreFile(2, "a.txt", "0123456789abcdef0123");
    db->StartTransaction();
    DeleteFormRows(*db, 2);
    EXPECT_EQ(Forms(), 2);
    EXPECT_EQ(Applications(), 2); // form 1 still belongs to application 100
    EXPECT_EQ(Int("SELECT COUNT(*) FROM FAT"), 0);
    DeleteFormRows(*db, 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = 100"), 0);
    DeleteFormRows(*db, 42); // no such form: nothing happens
    EXPECT_EQ(Forms(), 1);
    EXPECT_EQ(Applications(), 1);
    db->Commit();
}

// Both forms of application 100 go with their files, leaving form 3 and application 200.
TEST_F(FormHousekeepingTest, DeleteApplicationRemovesAllItsForms) {
    GuardDeletionOrder();
    StoreFile(1, "a.txt", "0123456789abcdef0123");
    StoreFile(2, "b.txt", "b");
    db->StartTransaction();
    DeleteApplication(*db, 100);
    db->Commit();
    EXPECT_EQ(Forms(), 1);
    EXPECT_EQ(Applications(), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Directory"), 0);
}

// The cases share form 1 and run in order, so both mismatches must come before the matching move,
// which sets the folder to 50008. A mismatch changes nothing and does not throw. A successful move
// also clears CryptoHex.
TEST_F(FormHousekeepingTest, MoveFormToFolderNeedsTheRightOldFolder) {
    struct Case {
        const char* label;
        int oldFolder;
        int applSeqNo;
        int folderAfter;
        bool cryptoKept;
    };
    const Case cases[] = {
        {"wrong old folder", 50005, 100, 50004, true},
        {"wrong application", 50004, 200, 50004, true},
        {"right old folder", 50004, 100, 50008, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        db->StartTransaction();
        EXPECT_NO_THROW(MoveFormToFolder(*db, 1, c.applSeqNo, c.oldFolder, 50008));
        db->Commit();
        EXPECT_EQ(Int("SELECT FolderID FROM Forms WHERE FormID = 1"), c.folderAfter);
        EXPECT_EQ(Int("SELECT COUNT(*) FROM Forms WHERE FormID = 1 AND CryptoHex IS NOT NULL"),
                  c.cryptoKept ? 1 : 0);
    }
}

// Table names are matched against a fixed set without regard to case. Empty names, other tables
// and appended SQL throw EDatabaseError. The rollback undoes the accepted deletes.
TEST_F(FormHousekeepingTest, OnlyTheFormTablesAreAccepted) {
    db->StartTransaction();
    for (const char* table : {"PatAppl", "Forms; DROP TABLE FAT", "", "EUSERS"})
        EXPECT_THROW(DeleteFormTableRows(*db, table, 1), EDatabaseError) << table;
    EXPECT_NO_THROW(DeleteFormTableRows(*db, "directory", 1));
    EXPECT_NO_THROW(DeleteBackupRows(*db, "fat"));
    db->Rollback();
}

// Names are compared without regard to case, and a repeat gets the lowest _N suffix not yet taken.
// "applseqno" clashes with APPLSEQNO and becomes "applseqno_1". "APPLSEQNO_1" then clashes with
// that and becomes "APPLSEQNO_1_1". The last "APPLSEQNO" finds _1 taken and becomes "APPLSEQNO_2".
TEST(UniqueFieldNames, RepeatedNamesGetTheFirstFreeSuffix) {
    TStringList names;
    for (const char* n : {"APPLSEQNO", "FORMID", "applseqno", "APPLSEQNO_1", "APPLSEQNO"})
        names.Add(n);
    UniqueFieldNames(names);
    EXPECT_EQ(names.ToVector(), (std::vector<std::string>{"APPLSEQNO", "FORMID", "applseqno_1",
                                                          "APPLSEQNO_1_1", "APPLSEQNO_2"}));
}

} // namespace
} // namespace eqir
