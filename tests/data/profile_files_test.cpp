/*
 * Checks the storage of per-user profile files in the uprofile table, against a fresh test
 * database made for each test. Files are saved and loaded by user, type and name, with the name
 * matched in any letter case. Restoring writes a type's files into a folder. The ini wrappers keep
 * the DBUser.ini row in memory and write it back whole. The tests read rows back through plain
 * SQL, so what each routine did shows in the table itself.
 */
#include "data/local_query.h"
#include "data/profile_files.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace eqir {
namespace {

// Two uids; the tests check that the rows of one are neither found nor restored for the other.
constexpr int User = 10001;
constexpr int OtherUser = 10002;

// The members are initialised in declaration order: dir must exist before path makes the database
// in it, and path before db connects to it, so reordering them breaks the setup.
class ProfileFilesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = test::MakeTestDatabase(dir);
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(path);

    // Returns the first column of the first row as an integer; meant for selects that yield one
    // row, such as COUNT(*) or a lookup by a unique key.
    int Int(const std::string& sql, const TSQLParams& params = {}) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        for (const auto& [name, value] : params)
            q->ParamByName(name).Value = value;
        q->Open();
        return q->Fields(0).AsInteger();
    }
    int Rows(int uid = User) {
        return Int("SELECT COUNT(*) FROM uprofile WHERE uid = :u", {{"u", uid}});
    }
    // Each restore gets its own folder; the result of mkdir is not checked.
    std::string Folder(const std::string& name) {
        const std::string folder = dir.File(name);
        ::mkdir(folder.c_str(), 0700);
        return folder;
    }
    // Sorted, so comparisons do not depend on the order in which the directory is iterated.
    std::vector<std::string> Listing(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ProfileFilesTest, SavingTwiceUpdatesOneRow) {
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "first", "DBUser.ini", 102, false));
    // The upid is read after the first save so the second save can be shown to reuse that row
    // rather than add one.
    const int upid = Int("SELECT upid FROM uprofile WHERE uid = :u", {{"u", User}});
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "second", "DBUser.ini", 102, false));
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Int("SELECT upid FROM uprofile WHERE uid = :u", {{"u", User}}), upid);
    std::string data;
    ASSERT_TRUE(LoadProfileFile(db.get(), User, &data, "DBUser.ini", 102));
    EXPECT_EQ(data, "second");
    // The stored name keeps its extension, and the extension, here '.ini' from 'DBUser.ini', is
    // stored in upext as well.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM uprofile WHERE upext = '.ini' AND upname = 'DBUser.ini'"),
              1);
    EXPECT_FALSE(db->InTransaction()); // its own transaction was committed
}

TEST_F(ProfileFilesTest, NamesAreFoundInAnyCaseButSavedAsGiven) {
    // Nine bytes with a NUL inside show that the data is kept as bytes and not cut at the first
    // zero.
    ASSERT_TRUE(
        SaveProfileFile(db.get(), User, std::string("old\0bytes", 9), "MyList.Txt", 5, false));
    struct Case {
        const char* name;
        int type;
        int user;
        bool found;
    };
    // Only the letter case of the name may differ: another type, another user or a name without
    // its extension finds nothing.
    const Case cases[] = {
        {"MyList.Txt", 5, User, true},       {"mylist.txt", 5, User, true},
        {"MYLIST.TXT", 5, User, true},       {"MyList.Txt", 6, User, false},
        {"MyList.Txt", 5, OtherUser, false}, {"MyList", 5, User, false},
    };
    for (const Case& c : cases) {
        std::string data;
        EXPECT_EQ(LoadProfileFile(db.get(), c.user, &data, c.name, c.type), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(data, std::string("old\0bytes", 9));
        }
    }
    // With a null data pointer the load still reports whether the row exists.
    EXPECT_TRUE(LoadProfileFile(db.get(), User, nullptr, "mylist.TXT", 5));
    // The same name in other letters is another row; loading takes the newest.
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "new", "MYLIST.TXT", 5, false));
    EXPECT_EQ(Rows(), 2);
    std::string data;
    ASSERT_TRUE(LoadProfileFile(db.get(), User, &data, "MyList.Txt", 5));
    EXPECT_EQ(data, "new");
    // This save uses the first row's exact letters; the load after it shows that the newer row was
    // left as it was.
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "newer old", "MyList.Txt", 5, false));
    ASSERT_TRUE(LoadProfileFile(db.get(), User, &data, "mylist.txt", 5));
    EXPECT_EQ(data, "new"); // still the row with the higher upid
}

TEST_F(ProfileFilesTest, RestoreWritesTheFilesOfAKindAndExtension) {
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "a", "a.INI", 7, false));
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "b", "b.ini", 7, false));
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "c", "c.txt", 7, false));
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "d", "d.ini", 8, false));
    ASSERT_TRUE(SaveProfileFile(db.get(), OtherUser, "e", "e.ini", 7, false));
    struct Case {
        const char* extension;
        std::vector<std::string> files;
    };
    // An empty extension takes every file of the type, and a given one matches in any case. Type 8
    // and the other user's row are never written, and the call returns true only when some file
    // was.
    const Case cases[] = {
        {"", {"a.INI", "b.ini", "c.txt"}},
        {".ini", {"a.INI", "b.ini"}},
        {".INI", {"a.INI", "b.ini"}},
        {".TXT", {"c.txt"}},
        {".pdf", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string folder = Folder("r" + std::to_string(n++));
        TStringList list;
        EXPECT_EQ(RestoreProfileFiles(db.get(), User, &list, folder, 7, c.extension),
                  !c.files.empty());
        EXPECT_EQ(Listing(folder), c.files);
        // The list is filled with each written file's full path, the folder joined by '/' to the
        // name.
        std::vector<std::string> paths = list.ToVector();
        std::sort(paths.begin(), paths.end());
        std::vector<std::string> expected;
        for (const std::string& f : c.files)
            expected.push_back(folder + "/" + f);
        EXPECT_EQ(paths, expected);
    }
    // r0 is the folder of the first case, the one with the empty extension.
    EXPECT_EQ(test::ReadFileBytes(dir.File("r0/b.ini")), "b");
}

TEST_F(ProfileFilesTest, RestoreRefusesNamesThatLeaveTheFolder) {
    // Rows as they might arrive from elsewhere, written past the save routine.
    struct Case {
        std::string stored;
        const char* written; // nullptr: refused
    };
    // Directory parts, with either slash, are dropped and the last part is written inside the
    // folder. A bare '..' or a name with a NUL is refused and leaves the folder empty.
    const Case cases[] = {
        {"../evil.ini", "evil.ini"},
        {"sub\\x.ini", "x.ini"},
        {"..", nullptr},
        {std::string("a\0.ini", 6), nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // Each row gets its own type, 20 + n, so each restore picks only that row.
        ASSERT_TRUE(db->ExecSQL("INSERT INTO uprofile (upid, uid, uptype, upname, upext, updata) "
                                "VALUES (:id, :u, :t, :n, '.ini', 'x')",
                                {{"id", 900 + n}, {"u", User}, {"t", 20 + n}, {"n", c.stored}}));
        const std::string folder = Folder("f" + std::to_string(n));
        EXPECT_EQ(RestoreProfileFiles(db.get(), User, nullptr, folder, 20 + n, ""),
                  c.written != nullptr);
        EXPECT_EQ(Listing(folder),
                  c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
        ++n;
    }
    // Nothing may land in the parent of the case folders.
    EXPECT_FALSE(std::filesystem::exists(dir.File("evil.ini")));
}

TEST_F(ProfileFilesTest, APrivateSaveSurvivesTheCallersRollback) {
    db->Label = "production";
    db->StartTransaction();
    // The private save is committed apart from the caller's transaction; the other save joins that
    // transaction and is lost with its rollback.
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "kept", "kept.dat", 3, true));
    ASSERT_TRUE(SaveProfileFile(db.get(), User, "lost", "lost.dat", 3, false));
    EXPECT_TRUE(db->InTransaction()); // the caller's transaction is the caller's to end
    db->Rollback();
    EXPECT_TRUE(LoadProfileFile(db.get(), User, nullptr, "kept.dat", 3));
    EXPECT_FALSE(LoadProfileFile(db.get(), User, nullptr, "lost.dat", 3));
}

TEST_F(ProfileFilesTest, WithoutAConnectionNothingWorks) {
    EXPECT_EQ(NewProfileQuery(nullptr), nullptr);
    EXPECT_FALSE(SaveProfileFile(nullptr, User, "x", "x", 1, false));
    EXPECT_FALSE(LoadProfileFile(nullptr, User, nullptr, "x", 1));
    EXPECT_FALSE(RestoreProfileFiles(nullptr, User, nullptr, dir.Path(), 1, ""));
    // A data set that never connected, pointing at a file that does not exist, fails a save both
    // with and without a private transaction.
    TLocalDataSet closed(test::TestLogin());
    closed.DatabasePath = dir.File("none.fdb");
    EXPECT_FALSE(SaveProfileFile(&closed, User, "x", "x", 1, false));
    EXPECT_FALSE(SaveProfileFile(&closed, User, "x", "x", 1, true));
    auto q = NewProfileQuery(db.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->SelectSQL(), "SELECT UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA FROM uprofile");
}

TEST_F(ProfileFilesTest, UserIniIsReadOnceAndSavedWhole) {
    // The row is read when the object is built; with no row the text is empty.
    TDBUserIni fresh(db.get(), User);
    EXPECT_EQ(fresh.Text(), "");
    EXPECT_EQ(fresh.FileName(), "DBUser.ini");
    fresh.WriteString("General", "Language", "de");
    fresh.WriteInteger("General", "LogLevel", 3);
    EXPECT_EQ(Rows(), 0); // only in memory so far
    ASSERT_TRUE(fresh.Save());
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Int("SELECT uptype FROM uprofile WHERE uid = :u", {{"u", User}}), 102);

    TDBUserIni again(db.get(), User);
    // Section and key names match in any case.
    EXPECT_EQ(again.ReadString("general", "language"), "de");
    EXPECT_EQ(again.ReadInteger("General", "LogLevel", 0), 3);
    // Leading and trailing spaces of a value are kept, as the read in third shows.
    again.WriteString("General", "Language", " en ");
    fresh.WriteString("Other", "Key", "1"); // a later save of the stale copy wins whole
    // UpdateFile writes this copy's whole text over the row. The change made only in fresh is not
    // merged in, so third has no Other section and the user still has one row.
    again.UpdateFile();
    TDBUserIni third(db.get(), User);
    EXPECT_EQ(third.ReadString("General", "Language"), " en ");
    EXPECT_FALSE(third.SectionExists("Other"));
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(TDBUserIni(db.get(), OtherUser).Text(), "");
}

// Parsing keeps comments, blank lines and line order, strips quotes on reading, and takes the
// first of two keys that differ only in case. A new key goes after the section's last key and
// before its blank line. A new section goes at the end. DeleteKey leaves the section header
// standing.
TEST(MemIniFile, TextInAndOutWithTheFileRules) {
    TMemIniFile ini;
    ini.SetText("; comment\r\n[A]\r\nkey = \"quoted\"\r\nKEY=second\r\n\r\n[b]\r\nx=1\r\n");
    EXPECT_EQ(ini.ReadString("a", "Key"), "quoted");
    EXPECT_TRUE(ini.ValueExists("B", "X"));
    ini.WriteString("A", "new", "v");
    ini.WriteString("C", "k", "w");
    ini.DeleteKey("b", "x");
    EXPECT_EQ(ini.Text(), "; comment\r\n[A]\r\nkey = \"quoted\"\r\nKEY=second\r\nnew=v\r\n\r\n"
                          "[b]\r\n\r\n[C]\r\nk=w\r\n");
    ini.EraseSection("A");
    TStringList sections;
    ini.ReadSections(sections);
    // Section names come back as written and in file order.
    EXPECT_EQ(sections.ToVector(), (std::vector<std::string>{"b", "C"}));
    ini.Clear();
    EXPECT_EQ(ini.Text(), "");
}

} // namespace
} // namespace eqir
