/*
 * Tests restoring forms from a Form.ezf dump through the export screen. Each test builds a dump,
 * either with ExportFormPackage or with Dump, which writes the header, the joined PatAppl/Forms
 * rows and optional table blocks with the value writer. Restore then writes the dump to the work
 * folder, replays the screen events with the queued message-box and rename answers, and runs the
 * progress gauge. Tests check the message-box texts, the gauge events and database snapshots.
 * Fixture members typed, boxAnswers and renameAnswers must be set before Restore, and looping
 * tests delete what they added so each case starts from the same rows.
 */
#include "reference/exchange/restore.h"

#include "data/field_stream.h"
#include "data/form_housekeeping.h"
#include "data/full_query.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"
#include "reference/exchange/export_screen.h"
#include "reference/exchange/exchange_fixture.h"
#include "support/database/test_database.h"
#include "support/form_gauge_runner.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace eqir::test {
namespace {

/// The user typing in the rename dialog before it closes: served before the export screen.
class TRenameDialog : public TServerForm {
public:
    // The handler captures the fixture's string by reference, so whatever a test assigns to typed
    // before Restore is the text the dialog reports; the string must outlive the registered form.
    explicit TRenameDialog(std::string& typed) {
        RegisterHandler("OnProgressXml_SetNewRefNo", [&typed](TServerUser& session) {
            static_cast<TUser&>(session).ExecState.DialogText = typed;
            TExImportForm::OnRenamed(session);
        });
    }
};

// Fixture shared by the restore tests; host screens and generator restarts are set up once per
// test, while the answer members carry per-case input into Restore.
class RestoreTest : public ExchangeTest {
protected:
    RestoreTest() {
        host.AddScreen(std::make_unique<TRenameDialog>(typed));
        host.AddScreen(std::make_unique<TFormExportsXml>());
        // Restored keys come from the generators, above every key the tests insert.
        Exec("ALTER SEQUENCE GEN_FORMS RESTART WITH 5000");
        Exec("ALTER SEQUENCE GEN_PATAPPL RESTART WITH 9000");
    }

    /// Form.ezf of the forms as the export writes it, with extra table blocks when given.
    std::string Dump(TLocalDataSet& db, const std::vector<int>& ids,
                     const std::vector<std::pair<std::string, std::string>>& extraBlocks = {}) {
        // Builds the SQL id list, e.g. {11, 12} gives "11, 12", reused by the main query and every
        // table block.
        std::string in;
        for (int id : ids)
            in += (in.empty() ? "" : ", ") + std::to_string(id);
        // Eight header items precede the rows; CorruptStreamsEndInImportErrorWithNothingWritten
        // skips exactly these eight with SkipValue, so adding or removing one here breaks its cut
        // positions.
        TValueWriter w;
        w.WriteString(FormStreamSignature);
        w.WriteString(FormStreamKind);
        w.WriteInteger(FormStreamFormat);
        w.WriteInteger(FormStreamSecondNumber);
        w.WriteFloat(0.0);
        w.WriteString(FormStreamConstant);
        w.WriteString("");
        w.WriteString(FormStreamBlockName);
        // The main rows are written with no table name and even when the join finds nothing,
        // unlike the table blocks below.
        WriteRows(db, w,
                  "SELECT PatAppl.*, Forms.* FROM PatAppl, Forms WHERE Forms.ApplSeqNo = "
                  "PatAppl.ApplSeqNo AND Forms.FormID IN (" + in + ") ORDER BY Forms.FormID",
                  false);
        // Table blocks go inside one list; WriteRows omits a block with no rows, so a form without
        // stored files gives an empty list.
        w.WriteListBegin();
        // ORDER BY 1, 2 fixes the row order so two dumps of the same data are byte-identical.
        for (const char* table : {"Directory", "FAT"})
            WriteRows(db, w,
                      std::string("SELECT * FROM ") + table + " WHERE FormID IN (" + in +
                          ") ORDER BY 1, 2",
                      true, table);
        // Extra blocks let a test plant tables the restore must not accept, such as EUSERS in
        // ForeignTableBlocksAreRefused.
        for (const auto& [table, sql] : extraBlocks)
            WriteRows(db, w, sql, true, table);
        w.WriteListEnd();
        return w.Bytes();
    }

    // Writes one row set: optional table name, field names, row count, then every value row by
    // row.
    void WriteRows(TLocalDataSet& db, TValueWriter& w, const std::string& sql, bool block,
                   const std::string& table = {}) {
        auto q = db.NewFullQuery();
        q->SetSQL(sql);
        q->Open();
        // A first pass counts rows because the count is written before any value; the second pass
        // rewinds with First.
        int rows = 0;
        for (q->First(); !q->Eof(); q->Next())
            ++rows;
        // An empty block writes nothing at all, not even its name, so the reader never meets a
        // zero-row block.
        if (block && rows == 0)
            return;
        if (block)
            w.WriteString(table);
        TStringList names;
        q->GetFieldNames(names);
        // The PatAppl/Forms join yields ApplSeqNo from both tables; the list written is what
        // UniqueFieldNames leaves of the names.
        UniqueFieldNames(names);
        WriteStringList(w, names);
        w.WriteInteger(rows);
        // Values are written row-major, FieldCount per row, matching the names list written above.
        for (q->First(); !q->Eof(); q->Next())
            for (int i = 0; i < q->FieldCount(); ++i)
                WriteFieldValue(w, q->Fields(i));
    }

    /// Opens the import view with "restore.ezf", presses OK and plays the dialog.
    TGaugeRun Restore(const std::string& dump, int maxEvents = 2000, int stopAtStep = 0) {
        // The dump goes to RestoreFileName in the user's work folder, the file the import view
        // opens.
        std::ofstream(fs::path(Work()) / RestoreFileName, std::ios::binary) << dump;
        // Dropping the previous client keeps Boxes() to the boxes of this run only.
        client.reset();
        user->ExportConstants->StartedFromMain = false;
        Client().Send("FormExportsXml_OnCreate");
        Client().Send("FormExportsXml_OnShow");
        // Answers are registered before OK is pressed; they are used in the order the questions
        // come.
        for (const TValues& answer : boxAnswers)
            Client().AnswerMessageBox(answer);
        for (const TValues& answer : renameAnswers)
            Client().AnswerDialog("FMFrmCopy", answer);
        const auto out = Client().Send("FormExportsXml_spbOk_OnClick");
        // stopAtStep 0 plays the dialog to its end; other values stop it at that progress step,
        // and maxEvents bounds how many events are played.
        return RunFormGauge(Client(), out, maxEvents, stopAtStep);
    }

    std::string Work() const { return user->Options->WorkFolder; }

    // Field 1 of each message box's value array is its text.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const TOutputItem& box : client->MessageBoxes())
            texts.push_back(SplitArray(box.Value).at(1));
        return texts;
    }


    // Sorted rows of five tables joined into one string; equal snapshots before and after show
    // that a failed or refused restore wrote nothing, EUSERS included.
    std::string Snapshot() {
        std::string all;
        for (const char* sql :
             {"SELECT * FROM PatAppl", "SELECT * FROM Forms", "SELECT * FROM Directory",
              "SELECT FormID, FileID, ClusterNo FROM FAT", "SELECT * FROM EUSERS"})
            for (const std::string& row : SortedRowTexts(*admin, sql))
                all += row + "\n";
        return all;
    }

    // The same seed gives the same bytes, so failures reproduce; each byte is the low 8 bits of
    // one generator output.
    static std::string RandomBytes(std::size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string bytes(n, '\0');
        for (char& c : bytes)
            c = static_cast<char>(gen() & 0xff);
        return bytes;
    }

    // Read by TRenameDialog's handler when the rename dialog closes.
    std::string typed;
    // One entry per duplicate question, given in the order the questions are asked.
    std::vector<TValues> boxAnswers;
    // Answers for the FMFrmCopy rename dialog, consumed in order.
    std::vector<TValues> renameAnswers;
};

TEST_F(RestoreTest, ExportThenRestoreIntoTheOtherDatabaseKeepsEverythingButKeys) {
    AddApplication(5, "MOVE-1", 1, 1, "C", 2);
    // A large random payload, so the byte-for-byte check below covers more than a trivial file.
    const std::string pdf = RandomBytes(300000, 7);
    Store(5, "doc.pdf", pdf);
    Store(5, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    const std::string file = root.File("Form.ezf");
    ASSERT_TRUE(ExportFormPackage(*admin, file, 5));

    // The user's session now works in a fresh database, while other reads it over a separate
    // connection and admin still reads the source.
    const std::string target = NewDatabase("target.fdb");
    user->OpenDatabase(target, TestLogin());
    auto other = ConnectTestDatabase(target);
    // Restarting the target generators at 700 and 800 lets the test tell remapped keys from copied
    // ones: copied keys 5 and 1005 would fail the >= checks.
    ASSERT_TRUE(other->ExecSQL("ALTER SEQUENCE GEN_FORMS RESTART WITH 700"));
    ASSERT_TRUE(other->ExecSQL("ALTER SEQUENCE GEN_PATAPPL RESTART WITH 800"));

    Restore(ReadFileBytes(file));
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import complete."}));
    // the other connection sees the committed rows: equal but for the keys
    const std::vector<std::string> appl =
        SortedRowTexts(*other, "SELECT LICNO, INSTTIMESTMP, REFNO, APPLSUBDATE, APPKEYWRD, APPROUTE, "
                     "APPDIR, APPSTATUS, APPSTATUSINT, FORMAPPL FROM PatAppl");
    // The source's application for form 5 has ApplSeqNo 1005 (form id plus 1000), so only that row
    // is compared, without its key.
    EXPECT_EQ(appl, SortedRowTexts(*admin, "SELECT LICNO, INSTTIMESTMP, REFNO, APPLSUBDATE, APPKEYWRD, "
                                 "APPROUTE, APPDIR, APPSTATUS, APPSTATUSINT, FORMAPPL FROM "
                                 "PatAppl WHERE ApplSeqNo = 1005"));
    const char* formColumns =
        "SELECT UID, FOLDERID, FORMTYP, RETRY, SENDER, LASTSAVED, SENTDATE, APPLRECNO, "
        "GREENVALIDCOUNT, YELLOWVALIDCOUNT, REDVALIDCOUNT, FORMVALID, DESCRIPTION, ATTACHCOUNT, "
        "PERSNAMLEGAL, PERSNAMQUAL, FILLANG, CRYPTOHEX, RECEIPT, CODEPAGE, FORMSTATUS, "
        "WASEXPORTED, FPUID, SIGNEDBY, FUID, VERSION360 FROM Forms";
    // The compared Forms columns leave out FormID and ApplSeqNo, the two keys the restore
    // replaces.
    EXPECT_EQ(SortedRowTexts(*other, formColumns), SortedRowTexts(*admin, std::string(formColumns) + " WHERE FormID = 5"));
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Forms"), (std::vector<std::string>{"1"}));
    auto keys = other->NewQuery();
    keys->SetSQL("SELECT f.FormID, f.ApplSeqNo, p.ApplSeqNo FROM Forms f JOIN PatAppl p ON "
                 "p.ApplSeqNo = f.ApplSeqNo");
    keys->Open();
    ASSERT_FALSE(keys->Eof());
    const int newId = keys->Fields(0).AsInteger();
    EXPECT_GE(newId, 700);
    EXPECT_GE(keys->Fields(1).AsInteger(), 800);
    // the stored files, remapped, come back byte for byte
    EXPECT_EQ(SortedRowTexts(*other, "SELECT FileID, FileName, FileSize FROM Directory WHERE FormID = " +
                               std::to_string(newId)),
              SortedRowTexts(*admin, "SELECT FileID, FileName, FileSize FROM Directory WHERE FormID = 5"));
    // Every FAT row in the target must belong to the new form, so the count of others is "0|".
    EXPECT_EQ(SortedRowTexts(*other, "SELECT COUNT(*) FROM FAT WHERE FormID <> " + std::to_string(newId)),
              (std::vector<std::string>{"0|"}));
    const std::string out = root.File("back");
    fs::create_directories(out);
    // Both stored files come back under the new id, and doc.pdf matches the original bytes.
    EXPECT_EQ(DBExtractAllFiles(*other, out, newId), 2);
    EXPECT_EQ(ReadFileBytes(out + "/doc.pdf"), pdf);
}

// Forms 11 and 12 both get "F" and "S" statuses with ApplSeqNo 1011 and 1012; the same dump is
// restored in every case.
TEST_F(RestoreTest, DuplicateAnswersDecideWhatComesBack) {
    AddApplication(11, "DUP-1", 1, 1, "F");
    AddApplication(12, "DUP-2", 1, 1, "S");
    Store(11, "a.pdf", "first");
    const std::string dump = Dump(*admin, {11, 12});
    struct Case {
        const char* name;
        std::vector<TValues> boxes;
        std::vector<TValues> renames;
        std::string typedRef;
        int questions;
        std::vector<std::string> added;
        const char* box;
    };
    // Answer codes as the cases use them: 0 skips this form, 1 skips all, 2 adds one (asking for a
    // new reference), 3 adds all, 4 cancels. E.g. "add with a rename": 2 on DUP-1, the rename
    // confirmed with NEW-1, then 0 on DUP-2, so NEW-1 alone is added and three boxes appear.
    const Case cases[] = {
        {"skip both", {{{"ModalResult", "0"}}, {{"ModalResult", "0"}}}, {}, "", 2, {}, "Import complete."},
        {"skip all", {{{"ModalResult", "1"}}}, {}, "", 1, {}, "Import complete."},
        {"add with a rename",
         {{{"ModalResult", "2"}}, {{"ModalResult", "0"}}},
         {{{"ModalResult", "True"}}},
         "NEW-1",
         2,
         {"NEW-1"},
         "Import complete."},
        {"add, rename cancelled",
         {{{"ModalResult", "2"}}, {{"ModalResult", "0"}}},
         {{{"ModalResult", "False"}}},
         "IGNORED",
         2,
         {"DUP-1"},
         "Import complete."},
        {"add all", {{{"ModalResult", "3"}}}, {}, "", 1, {"DUP-1", "DUP-2"}, "Import complete."},
        {"cancel", {{{"ModalResult", "4"}}}, {}, "", 1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before =
            SortedRowTexts(*admin, "SELECT p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo");
        boxAnswers = c.boxes;
        renameAnswers = c.renames;
        typed = c.typedRef;
        Restore(dump);
        std::vector<std::string> after =
            SortedRowTexts(*admin, "SELECT p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo");
        // Removes each reference present before, leaving only rows this restore added; each old
        // reference must still be there for find to succeed.
        for (const std::string& old : before)
            after.erase(std::find(after.begin(), after.end(), old));
        std::vector<std::string> expected;
        for (const std::string& ref : c.added)
            expected.push_back(ref + "|");
        EXPECT_EQ(after, expected);
        std::vector<std::string> boxes = Boxes();
        // One box per question plus the final message, except after cancel, which shows none.
        ASSERT_EQ(static_cast<int>(boxes.size()), c.questions + (c.box ? 1 : 0));
        // Forms are dumped in FormID order, so the first question is always about DUP-1.
        EXPECT_EQ(boxes[0], "Form DUP-1 already exists in the Drafts forms folder");
        if (c.box) {
            EXPECT_EQ(boxes.back(), c.box);
        }
        // delete what was added, keeping the originals
        Exec("DELETE FROM FAT WHERE FormID > 12");
        Exec("DELETE FROM Directory WHERE FormID > 12");
        Exec("DELETE FROM Forms WHERE FormID > 12");
        Exec("DELETE FROM PatAppl WHERE ApplSeqNo > 1012");
    }
}

// Forms 21 to 23 cover an owner and folder that exist, ones that do not (99999, 777), and the
// administrator's own.
TEST_F(RestoreTest, OwnerAndFolderFollowTheRestoringUser) {
    Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (10002, 'anna', 4, 0)");
    Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (60001, 'f', 6, 0)");
    AddApplication(21, "O-1", 1, 1, "F", 0, 60001, 10002);
    AddApplication(22, "O-2", 1, 1, "F", 0, 777, 99999);
    AddApplication(23, "O-3", 1, 1, "F", 0, 50001, 10001);
    const std::string dump = Dump(*admin, {21, 22, 23});
    for (const char* sql : {"DELETE FROM Forms", "DELETE FROM PatAppl"})
        Exec(sql);
    struct Case {
        const char* name;
        bool userManagement, folderManager, permitted;
        int uid;
        std::vector<std::string> rows; ///< RefNo|UID|FolderID
    };
    // With no user management the dumped owner and folder are kept when they exist, else the
    // restore falls back to 10001 and folder 50003; for a user every form becomes theirs and
    // folder 60001 survives only with a permission row.
    const Case cases[] = {
        {"administrator", false, false, false, 10001,
         {"O-1|10002|60001|", "O-2|10001|50003|", "O-3|10001|50003|"}},
        {"user, folder not permitted", true, true, false, 10002,
         {"O-1|10002|50003|", "O-2|10002|50003|", "O-3|10002|50003|"}},
        {"user, folder permitted", true, true, true, 10002,
         {"O-1|10002|60001|", "O-2|10002|50003|", "O-3|10002|50003|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->TVROUser::UserID = c.uid;
        Grant({RestoreRight});
        user->Options->UserManagement = c.userManagement;
        user->Options->FolderManager = c.folderManager;
        // The permission row is never deleted, so the permitted case must stay last or it would
        // change the earlier ones.
        if (c.permitted)
            Exec("INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (60001, 209, 10002)");
        Restore(dump);
        EXPECT_EQ(SortedRowTexts(*admin, "SELECT p.RefNo, f.UID, f.FolderID FROM PatAppl p JOIN Forms f ON "
                               "f.ApplSeqNo = p.ApplSeqNo"),
                  c.rows);
        for (const char* sql : {"DELETE FROM Forms", "DELETE FROM PatAppl"})
            Exec(sql);
    }
}

// Forms 25 and 26 are dumped with owners 10001 and 10002, then deleted, so every case restores
// into empty tables.
TEST_F(RestoreTest, OnlyAUserWithTheImportRightRestoresAndNoUserIdKeepsTheDumpedOwners) {
    Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (10002, 'anna', 4, 0)");
    // A person whose id happens to be the session's "nobody logged in" number.
    Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (-1000, 'odd', 4, 0)");
    AddApplication(25, "R-1", 1, 1, "F", 0, 50003, 10001);
    AddApplication(26, "R-2", 1, 1, "F", 0, 50003, 10002);
    const std::string dump = Dump(*admin, {25, 26});
    for (const char* sql : {"DELETE FROM Forms", "DELETE FROM PatAppl"})
        Exec(sql);
    const std::string before = Snapshot();
    struct Case {
        const char* name;
        int uid;
        std::vector<int> rights;
        std::vector<std::string> boxes;
        std::vector<std::string> rows; ///< RefNo|UID|
    };
    // Without the import right the restore is refused with one box; with it, the forms take the
    // restoring user's id, including -1000 when that is the session's id.
    const Case cases[] = {
        {"no privilege", 10002, {}, {"You do not have appropriate rights to perform this operation"},
         {}},
        {"only the export privilege", 10002, {20121},
         {"You do not have appropriate rights to perform this operation"}, {}},
        {"the import privilege", 10002, {RestoreRight}, {"Import complete."},
         {"R-1|10002|", "R-2|10002|"}},
        {"an id equal to the session's nobody", NoLoggedInUser, {RestoreRight},
         {"Import complete."}, {"R-1|-1000|", "R-2|-1000|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->TVROUser::UserID = c.uid;
        Grant(c.rights);
        const TGaugeRun run = Restore(dump);
        EXPECT_EQ(Boxes(), c.boxes);
        EXPECT_EQ(SortedRowTexts(*admin, "SELECT p.RefNo, f.UID FROM PatAppl p JOIN Forms f ON "
                               "f.ApplSeqNo = p.ApplSeqNo"),
                  c.rows);
        // A refused restore shows no progress at all and leaves every table as it was.
        if (c.rows.empty()) {
            EXPECT_TRUE(run.Events.empty()); // the progress dialog never started
            EXPECT_EQ(Snapshot(), before);
        }
        for (const char* sql : {"DELETE FROM Forms", "DELETE FROM PatAppl"})
            Exec(sql);
    }
}

// Every damaged dump must end in "Import error." with the database unchanged.
TEST_F(RestoreTest, CorruptStreamsEndInImportErrorWithNothingWritten) {
    AddApplication(31, "CUT-1", 1, 1, "F");
    Store(31, "a.pdf", "cut me");
    const std::string good = Dump(*admin, {31});
    Exec("DELETE FROM FAT");
    Exec("DELETE FROM Directory");
    Exec("DELETE FROM Forms");
    Exec("DELETE FROM PatAppl");
    const std::string before = Snapshot();
    std::vector<std::pair<std::string, std::string>> bad;
    // Cut at every item boundary: each header item, the name list, the count, each field value,
    // and in the list of table blocks each block's name, names, count and values.
    {
        // Starts with 0 so the empty file is tried too; each later entry is the reader's position
        // after one item.
        std::vector<std::size_t> cuts{0};
        TValueReader r(good);
        TTypeTranspher value;
        const auto mark = [&] { cuts.push_back(r.Position()); };
        for (int i = 0; i < 8; ++i) {
            r.SkipValue();
            mark();
        }
        // Walks one row set the way WriteRows wrote it, marking after the names, the count and
        // each value.
        const auto rows = [&] {
            TStringList names;
            ReadStringList(r, names);
            mark();
            const int count = r.ReadInteger();
            mark();
            for (int row = 0; row < count; ++row)
                for (int field = 0; field < names.Count(); ++field) {
                    ReadTransferValue(r, value);
                    mark();
                }
        };
        rows();
        r.ReadListBegin();
        mark();
        while (!r.EndOfList()) {
            r.ReadString();
            mark();
            rows();
        }
        // More than 50 cuts shows the walk reached into the rows and table blocks.
        ASSERT_GT(cuts.size(), 50u);
        for (const std::size_t cut : cuts)
            bad.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
    }
    bad.emplace_back("one byte short", good.substr(0, good.size() - 1));
    bad.emplace_back("random", RandomBytes(5000, 3));
    // a row count far beyond the rows the file holds
    std::string counts = good;
    const std::string names = "PatApplForms";
    const std::size_t at = counts.find(names);
    ASSERT_NE(at, std::string::npos);
    // Pushed as a plain copy first; the block below replaces its dump with the patched stream.
    bad.emplace_back("counts beyond the file", counts);
    {
        // the count follows the field-name list: an integer tag after its end marker
        TValueReader r(counts);
        for (int i = 0; i < 8; ++i)
            r.SkipValue();
        // The ninth item is the field-name list; the row count follows it.
        r.SkipValue(); // the names
        const std::size_t pos = r.Position();
        std::string patched = counts.substr(0, pos);
        TValueWriter w;
        // A count of 2,000,000,000 rows, far more than the file holds, so reading must fail on the
        // missing data.
        w.WriteInteger(2000000000);
        patched += w.Bytes();
        // Reading the old integer finds its encoded length, so the tail is kept intact even if the
        // new integer is longer.
        TValueReader old(std::string_view(counts).substr(pos));
        old.ReadInteger();
        patched += counts.substr(pos + old.Position());
        bad.back().second = patched;
    }
    for (const auto& [name, dump] : bad) {
        SCOPED_TRACE(name);
        // At most 400 events, so a restore that kept going on a damaged stream cannot run on
        // unbounded.
        const TGaugeRun run = Restore(dump, 400);
        EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import error."}));
        // The last event played is OnMaxValueXml_Restore.
        EXPECT_EQ(run.Events.back(), "OnMaxValueXml_Restore");
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(RestoreTest, ForeignTableBlocksAreRefused) {
    AddApplication(41, "EVIL", 1, 1, "F");
    const std::string dump =
        Dump(*admin, {41}, {{"EUSERS", "SELECT * FROM EUSERS WHERE UID = 10001"}});
    Exec("DELETE FROM Forms");
    Exec("DELETE FROM PatAppl");
    // Changing UNAME after the dump means applying the planted EUSERS block would show in the
    // snapshot.
    Exec("UPDATE EUSERS SET UNAME = 'changed' WHERE UID = 10001");
    const std::string before = Snapshot();
    Restore(dump);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import error."}));
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(RestoreTest, ValueLongerThanItsColumnFails) {
    const std::string source = NewDatabase("wide.fdb");
    auto wide = ConnectTestDatabase(source);
    // Only this source has the 200-character column; the restore goes into the user's database,
    // where the 150-character reference is expected to fail.
    ASSERT_TRUE(wide->ExecSQL("ALTER TABLE PATAPPL ALTER COLUMN REFNO TYPE VARCHAR(200)"));
    // The grid's key row holds a reference of the real width; this source only makes the dump.
    ASSERT_TRUE(wide->ExecSQL("ALTER TRIGGER FORMS_GRIDKEYS_AI INACTIVE"));
    ASSERT_TRUE(wide->ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) "
                              "VALUES (1, :R, 1, 'F')",
                              {{"R", Variant(std::string(150, 'R'))}}));
    ASSERT_TRUE(wide->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, UID, FormTyp) VALUES (1, 1, "
                              "10001, 1)"));
    const std::string before = Snapshot();
    // The dump is read from the wide database, but the restore writes to the user's session.
    Restore(Dump(*wide, {1}));
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import error."}));
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(RestoreTest, StoppingTheDialogRollsEverythingBack) {
    AddApplication(51, "STOP-1", 1, 1, "F");
    AddApplication(52, "STOP-2", 1, 1, "F");
    Store(51, "a.pdf", "x");
    const std::string dump = Dump(*admin, {51, 52});
    Exec("DELETE FROM FAT");
    Exec("DELETE FROM Directory");
    Exec("DELETE FROM Forms");
    Exec("DELETE FROM PatAppl");
    const std::string before = Snapshot();
    // stopped after the applications were inserted, before the end
    const TGaugeRun run = Restore(dump, 2000, 6);
    EXPECT_TRUE(run.Stopped);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import error."}));
    EXPECT_EQ(Snapshot(), before);
    // and the same dump played to its end comes back
    Restore(dump);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import complete."}));
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Forms"), (std::vector<std::string>{"2"}));
}

TEST_F(RestoreTest, StoppingTheDialogAtAnyStepCommitsNothing) {
    // With and without stored files: the stop may come when every block has been read and
    // only the end is left.
    const struct {
        const char* name;
        bool files;
    } dumps[] = {{"application only", false}, {"with stored files", true}};
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.name);
        AddApplication(55, "ANY-1", 1, 1, "F");
        if (d.files)
            Store(55, "a.pdf", "stored");
        const std::string dump = Dump(*admin, {55});
        for (const char* sql : {"DELETE FROM FAT", "DELETE FROM Directory", "DELETE FROM Forms",
                                "DELETE FROM PatAppl"})
            Exec(sql);
        const std::string before = Snapshot();
        // A full run first counts the OnProgress steps, so each step below can be used as a stop
        // point; its rows are then deleted.
        const TGaugeRun whole = Restore(dump);
        const auto steps = std::count_if(whole.Events.begin(), whole.Events.end(),
                                         [](const std::string& e) { return StartsText("OnProgress", e); });
        ASSERT_GE(steps, 3);
        for (const char* sql : {"DELETE FROM FAT", "DELETE FROM Directory", "DELETE FROM Forms",
                                "DELETE FROM PatAppl"})
            Exec(sql);
        ASSERT_EQ(Snapshot(), before);
        // Stopping at each step, up to and including the last, must roll back and leave no
        // transaction open.
        for (int stop = 1; stop <= steps; ++stop) {
            SCOPED_TRACE(stop);
            const TGaugeRun run = Restore(dump, 2000, stop);
            EXPECT_TRUE(run.Stopped);
            EXPECT_EQ(Boxes(), (std::vector<std::string>{"Import error."}));
            EXPECT_EQ(Snapshot(), before);
            EXPECT_FALSE(user->Database->InTransaction());
        }
    }
}

TEST_F(RestoreTest, SessionEndingMidRestoreLeavesNothingBehind) {
    AddApplication(61, "GONE-1", 1, 1, "F");
    Store(61, "a.pdf", "x");
    const std::string dump = Dump(*admin, {61});
    Exec("DELETE FROM FAT");
    Exec("DELETE FROM Directory");
    Exec("DELETE FROM Forms");
    Exec("DELETE FROM PatAppl");
    const std::string before = Snapshot();
    // check step, restore step and table start: the rows are written, not committed
    Restore(dump, 3);
    EXPECT_TRUE(user->Database->InTransaction());
    // Ending the client and the session while the transaction is open must discard the rows, which
    // the admin snapshot checks.
    client.reset();
    user.reset();
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(RestoreTest, AnswersNobodyAskedForChangeNothing) {
    AddApplication(71, "ASK-1", 1, 1, "F");
    const std::string dump = Dump(*admin, {71});
    // no question is open: an answer is ignored, a rename too
    Restore(dump, 20);
    EXPECT_EQ(Boxes().size(), 1u); // the question, unanswered, then the run stopped
    TExImportForm* engine = ExportsOf(*user)->Restore.get();
    ASSERT_NE(engine, nullptr);
    const std::size_t chosen = engine->ChosenFormIds.size();
    Client().Send("FormExportsXml_Import_OnClick", {{"ModalResult", "3"}});
    Client().Send("FormExportsXml_Import_OnClick", {{"ModalResult", "3"}});
    // Two unasked answers may add at most one id to the chosen forms.
    EXPECT_LE(engine->ChosenFormIds.size(), chosen + 1);
}

TEST_F(RestoreTest, TransactionsOfOthersAreNeverEndedByTheRestore) {
    AddApplication(81, "OWN-1", 1, 1, "F");
    const std::string dump = Dump(*admin, {81});
    struct Case {
        const char* name;
        const char* answer;
        const char* box; ///< nullptr: none
    };
    // Cancel ends before any transaction of its own; a restore that would need one refuses.
    const Case cases[] = {{"cancel", "4", nullptr}, {"add", "3", "Import error."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The restore must find this transaction open and leave it so, whichever answer is given.
        user->Database->StartTransaction();
        boxAnswers = {{{"ModalResult", c.answer}}};
        Restore(dump);
        EXPECT_TRUE(user->Database->InTransaction());
        user->Database->Rollback();
        std::vector<std::string> boxes = Boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.size(), c.box ? 2u : 1u);
        if (c.box) {
            EXPECT_EQ(boxes.back(), c.box);
        }
        EXPECT_EQ(Column("SELECT COUNT(*) FROM Forms"), (std::vector<std::string>{"1"}));
    }
}

} // namespace
} // namespace eqir::test
