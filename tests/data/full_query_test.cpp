/*
 * Tests the full query, a data set that runs a select and also writes its rows back through
 * insert, modify and delete statements, either generated from a table or set by hand. The fixture
 * builds a fresh test database in a temporary folder and connects to it, so each test starts from
 * the same rows. Writes run inside the connection's edit transaction, and committing closes the
 * query, so later checks reopen it or read through `Count`. Other tests cover search by example,
 * record counting against fetched rows, cursor moves, lookups by row index, and edit events.
 */
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "platform/exception.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// Members are initialised in declaration order, and that order matters: the path needs the folder,
// and the connection needs the path.
class FullQueryTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = test::MakeTestDatabase(dir);
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(path);

    // Runs `sql` on the fixture's own connection and returns the first column of the first row as
    // an integer. It is meant for `SELECT COUNT(*)` checks.
    int Count(const std::string& sql) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }
};

TEST_F(FullQueryTest, BuildTableSQLGeneratesEveryStatementButKeepsRefresh) {
    auto q = db->NewFullQuery();
    q->RefreshSQL = "kept";
    // The generated select and insert list the columns upper-cased and in table order, while the
    // key keeps the spelling given here. That is why the delete uses `:upid` and the update finds
    // the row by `:OLD_upid`.
    q->BuildTableSQL("uprofile", "upid", false, true);
    EXPECT_EQ(q->SelectSQL(), "SELECT UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA FROM uprofile");
    // After building, the statement the data set opens is the generated select.
    EXPECT_EQ(q->SQL(), q->SelectSQL());
    EXPECT_EQ(q->RefreshSQL, "kept");
    EXPECT_EQ(q->InsertSQL(),
              "INSERT INTO uprofile(UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA) VALUES(:UPID, :UID, "
              ":UPTYPE, :UPNAME, :UPEXT, :UPDATA)");
    EXPECT_EQ(q->DeleteSQL(), "DELETE FROM uprofile WHERE upid = :upid");
    EXPECT_EQ(q->ModifySQL(),
              "UPDATE uprofile SET UPID = :UPID, UID = :UID, UPTYPE = :UPTYPE, UPNAME = :UPNAME, "
              "UPEXT = :UPEXT, UPDATA = :UPDATA WHERE upid = :OLD_upid");
}

// Runs the generated insert, modify and delete statements inside edit transactions, then checks
// their effect with separate counts.
TEST_F(FullQueryTest, PostAndDeleteRunTheGeneratedStatements) {
    auto q = db->NewFullQuery();
    q->BuildTableSQL("uprofile", "upid", false, false);
    db->StartTransaction();
    q->Open();
    q->Insert();
    q->FieldByName("UPID").SetAsInteger(1);
    q->FieldByName("UID").SetAsInteger(10001);
    q->FieldByName("UPNAME").SetAsString("DBUser");
    // The length argument keeps the byte after the NUL; a plain C string would stop at the NUL.
    q->FieldByName("UPDATA").SetAsString(std::string("a\0b", 3));
    q->Post();
    // Changing the key: the update finds the row by its old key.
    q->Edit();
    q->FieldByName("UPID").SetAsInteger(2);
    // While the row is being edited, the old value is still the fetched key 1. The modify
    // statement binds that value to `:OLD_upid`.
    EXPECT_EQ(q->OldValue("upid").AsInteger(), 1);
    q->Post();
    EXPECT_EQ(q->OldValue("upid").AsInteger(), 2); // old values end with the post
    db->Commit();
    // The update found row 1 by its old key and moved it to key 2, so no row with key 1 is left.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uprofile WHERE upid = 2 AND upname = 'DBUser'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uprofile WHERE upid = 1"), 0);

    EXPECT_FALSE(q->Active()); // the commit closed it
    db->StartTransaction();
    // The commit closed the query, so it is opened again in a fresh edit transaction before
    // deleting.
    q->Open();
    ASSERT_EQ(q->FieldByName("UPID").AsInteger(), 2);
    // The generated delete binds `:upid` from the current row, which is 2.
    q->Delete();
    db->Commit();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uprofile"), 0);
}

TEST_F(FullQueryTest, ScriptsRunPieceByPieceWithExternalParams) {
    struct Case {
        const char* name;
        std::string script;
        int backupRows;
    };
    // `backupRows` counts both the rows written and the calls to `OnExternalParams`, because the
    // callback runs once for each piece that is executed. Two statements give 2 rows (FORMID 5,
    // then EXTRA 99). A semicolon inside quotes does not split the script, so it gives 1. Blanks
    // give 0, and empty pieces between semicolons are skipped, which leaves 1.
    const Case cases[] = {
        {"two statements each ended by a semicolon",
         "INSERT INTO BACKUP (FORMID) VALUES (:FORMID); INSERT INTO BACKUP (FORMID) VALUES "
         "(:EXTRA);",
         2},
        {"semicolon inside quotes does not cut",
         "INSERT INTO BACKUP (FORMID) SELECT :FORMID FROM RDB$DATABASE WHERE ';' = ';'", 1},
        {"only blanks run nothing", "   ", 0},
        {"lone semicolons are skipped", "; ;INSERT INTO BACKUP (FORMID) VALUES (:FORMID);;", 1},
    };
    for (const Case& c : cases) {
        // The table is emptied first so each case's count holds only its own rows.
        ASSERT_TRUE(db->ExecSQL("DELETE FROM BACKUP"));
        auto q = db->NewFullQuery();
        q->SetSelectSQL("SELECT FORMID FROM BACKUP");
        q->SetInsertSQL(c.script);
        int calls = 0;
        // The second argument is the statement about to run for the current piece. Only a piece
        // that has an `EXTRA` marker gets the value 99; the first argument is unused here.
        q->OnExternalParams = [&](TCustomLocalQuery&, TCustomLocalQuery& update) {
            ++calls;
            if (TParam* p = update.Params().FindParam("EXTRA"))
                p->SetAsInteger(99);
        };
        db->StartTransaction();
        q->Open();
        q->Insert();
        q->FieldByName("FORMID").SetAsInteger(5);
        q->Post();
        db->Commit();
        EXPECT_EQ(Count("SELECT COUNT(*) FROM BACKUP"), c.backupRows) << c.name;
        EXPECT_EQ(calls, c.backupRows) << c.name;
    }
    // Only the last case's row is left, since every round begins with a delete.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM BACKUP WHERE FORMID = 5"), 1);
}

// The modify statement matches no row (UID = -1), and posting still must not raise. The rollback
// leaves the data as it was.
TEST_F(FullQueryTest, UpdateThatChangesNoRowDoesNotFail) {
    auto q = db->NewFullQuery();
    q->SetSelectSQL("SELECT UID, UNAME FROM EUSERS WHERE UID = 10001");
    q->SetModifySQL("UPDATE EUSERS SET UNAME = :UNAME WHERE UID = -1");
    db->StartTransaction();
    q->Open();
    q->Edit();
    q->FieldByName("UNAME").SetAsString("x");
    EXPECT_NO_THROW(q->Post());
    db->Rollback();
}

// Four contacts, ids 0 to 3, types 1, 2, 1, 2, and names "Acme", "Acme", "Acme", "acme". In the
// last case only ids 1 and 3 have type 2, and only id 1 is "Acme", so one row matches.
TEST_F(FullQueryTest, SearchByExample) {
    db->StartTransaction();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(
            db->ExecSQL("INSERT INTO CONTACT (CPERS_ID, CNAMTYP, CNAMLEGL) VALUES (:I, :T, :N)",
                        {{"I", Variant(i)},
                         {"T", Variant(i % 2 + 1)},
                         {"N", Variant(i == 3 ? "acme" : "Acme")}}));
    db->Commit();
    struct Case {
        const char* name;
        bool exact;
        const char* legal; // nullptr: not searched
        int type;          // 0: not searched
        int rows;
        const char* condition;
    };
    // The conditions follow the select list: `CNamTyp` comes before `CNamLegl` even though the
    // name is entered first. Each condition uses the column as written in the select, including
    // its alias, with a parameter named `F_` plus the upper-case column name.
    const Case cases[] = {
        {"text compared upper-cased", false, "ACME", 0, 4,
         "WHERE ( UPPER(C.CNamLegl) = :F_CNAMLEGL)"},
        {"the value is used as entered", false, "Acme", 0, 0,
         "WHERE ( UPPER(C.CNamLegl) = :F_CNAMLEGL)"},
        {"exact compares the column as it is", true, "acme", 0, 1,
         "WHERE (C.CNamLegl = :F_CNAMLEGL)"},
        {"two fields joined by AND", true, "Acme", 2, 1,
         "WHERE (C.CNamTyp = :F_CNAMTYP AND C.CNamLegl = :F_CNAMLEGL)"},
    };
    for (const Case& c : cases) {
        auto q = db->NewFullQuery();
        q->SetSelectSQL(
            "SELECT C.CPers_ID, C.CNamTyp, C.CNamLegl FROM Contact C ORDER BY C.CPers_ID");
        // Search state 1 means the fields now take search values rather than row values.
        q->BeginSearch(c.exact);
        EXPECT_EQ(q->SearchState, 1);
        if (c.legal)
            q->FieldByName("CNAMLEGL").SetAsString(c.legal);
        if (c.type)
            q->FieldByName("CNAMTYP").SetAsInteger(c.type);
        // State 2 means the entered values became a WHERE clause on the data set's statement.
        q->ApplySearch();
        EXPECT_EQ(q->SearchState, 2) << c.name;
        EXPECT_NE(q->SQL().find(c.condition), std::string::npos) << c.name << ": " << q->SQL();
        // Moving to the last row fetches every row, so `RecordCount` then matches the count taken
        // by query.
        q->Last();
        EXPECT_EQ(q->RecordCount(), c.rows) << c.name;
        EXPECT_EQ(q->CountRecords(), c.rows) << c.name;
        // Clearing returns to state 0 and to the plain select.
        q->ClearSearch();
        EXPECT_EQ(q->SearchState, 0);
        EXPECT_EQ(q->SQL(), q->SelectSQL());
    }
    auto q = db->NewFullQuery();
    q->SetSelectSQL("SELECT CPERS_ID FROM CONTACT");
    q->BeginSearch(false);
    q->ApplySearch(); // nothing entered: back to the plain statement
    EXPECT_EQ(q->SearchState, 0);
    EXPECT_EQ(q->CountRecords(), 4);
}

// Five contacts numbered 1 to 5: Acme/x, Acme/y, Acme/y, Beta/x, acme/x. Every search is exact, so
// "Acme" finds 3 rows and "acme" finds only row 5.
TEST_F(FullQueryTest, RepeatedSearchesFindTheRowsOfTheirOwnValues) {
    db->StartTransaction();
    const struct {
        const char* legal;
        const char* qualifier;
    } rows[] = {{"Acme", "x"}, {"Acme", "y"}, {"Acme", "y"}, {"Beta", "x"}, {"acme", "x"}};
    int id = 0;
    for (const auto& r : rows)
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO CONTACT (CPERS_ID, CNAMTYP, CNAMLEGL, CNAMQUAL) VALUES (:I, 1, :N, :Q)",
            {{"I", Variant(++id)}, {"N", Variant(r.legal)}, {"Q", Variant(r.qualifier)}}));
    db->Commit();
    // One data set searched line after line, as an import does: the same condition with new
    // values, another condition, and back.
    struct Search {
        const char* legal;
        const char* qualifier; // nullptr: not searched
        int rows;
    };
    const Search searches[] = {{"Acme", nullptr, 3}, {"Beta", nullptr, 1}, {"nobody", nullptr, 0},
                               {"Acme", "y", 2},     {"Acme", "x", 1},     {"Beta", "y", 0},
                               {"acme", nullptr, 1}, {"Acme", nullptr, 3}};
    auto q = db->NewFullQuery();
    q->SetSelectSQL("SELECT C.CPers_ID, C.CNamTyp, C.CNamLegl, C.CNamQual FROM Contact C");
    // One data set is opened once and searched again and again, so each search reuses what the
    // previous one left behind.
    q->Open();
    // Round 1 repeats every search a second time, and round 2 does the same after a reconnection.
    for (int round = 0; round < 3; ++round) {
        // Statements kept from before a reconnection are never used on the new connection.
        if (round == 2) {
            db->Disconnect();
            ASSERT_TRUE(db->Reconnect());
        }
        for (const Search& s : searches) {
            q->BeginSearch(true);
            q->FieldByName("CNAMLEGL").SetAsString(s.legal);
            if (s.qualifier)
                q->FieldByName("CNAMQUAL").SetAsString(s.qualifier);
            q->ApplySearch();
            ASSERT_EQ(q->SearchState, 2);
            int found = 0;
            // Every row found is checked against this search's values, so rows left over from an
            // earlier search would fail here, not only the count.
            for (q->First(); !q->Eof(); q->Next(), ++found) {
                EXPECT_EQ(q->FieldByName("CNAMLEGL").AsString(), s.legal);
                if (s.qualifier) {
                    EXPECT_EQ(q->FieldByName("CNAMQUAL").AsString(), s.qualifier);
                }
            }
            EXPECT_EQ(found, s.rows) << s.legal << " " << (s.qualifier ? s.qualifier : "-");
        }
    }
}

// Forty rows holding FORMID 0 to 9, four of each. With LIMIT 5: FORMID < 5 gives 5 × 4 = 20 rows,
// DISTINCT and GROUP BY give 5, and `= LIMIT - 5` (that is, 0) gives 4.
TEST_F(FullQueryTest, CountRecordsCountsOrFetches) {
    db->StartTransaction();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(
            db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (:I)", {{"I", Variant(i % 10)}}));
    db->Commit();
    struct Case {
        const char* sql;
        int count;
    };
    const Case cases[] = {
        {"SELECT FORMID FROM BACKUP WHERE FORMID < :LIMIT", 20},
        {"SELECT FORMID FROM BACKUP WHERE FORMID < :LIMIT ORDER BY FORMID", 20},
        {"SELECT DISTINCT FORMID FROM BACKUP WHERE FORMID < :LIMIT", 5},
        {"SELECT FORMID, COUNT(*) FROM BACKUP WHERE FORMID < :LIMIT GROUP BY FORMID", 5},
        {"SELECT FORMID FROM BACKUP WHERE FORMID = :LIMIT - 5", 4},
    };
    for (const Case& c : cases) {
        auto q = db->NewFullQuery();
        q->SetSelectSQL(c.sql);
        // The parameter must be bound before opening, and the count has to carry the same value.
        q->ParamByName("LIMIT").SetAsInteger(5);
        q->Open();
        EXPECT_EQ(q->CountRecords(), c.count) << c.sql;
    }
}

// The forty rows stay uncommitted, and the rollback at the end removes them.
TEST_F(FullQueryTest, CountRecordsEqualsTheRowsTheSelectFetches) {
    // Rows of an open transaction too: the count reads in the same transaction as the fetch.
    db->StartTransaction();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(
            db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (:I)", {{"I", Variant(i % 10)}}));
    // Each select is fetched in full and compared with `CountRecords`. For example, `FIRST 7 SKIP
    // 36` over 40 rows leaves 4, and `ROWS 3 TO 8` leaves 6. The texts also place "ORDER BY"
    // inside a string, a comment and a column alias.
    const char* const selects[] = {
        "SELECT FORMID FROM BACKUP ORDER BY FORMID",
        "SELECT FORMID, BK_ATTACHMENT FROM BACKUP WHERE FORMID < :LIMIT ORDER BY FORMID DESC, "
        "BK_ATTACHMENT",
        "SELECT FORMID FROM BACKUP WHERE FORMID > :LIMIT + 100 ORDER BY FORMID",
        "SELECT DISTINCT FORMID FROM BACKUP WHERE FORMID < :LIMIT ORDER BY FORMID",
        "SELECT DISTINCT FORMID * 2 FROM BACKUP",
        "SELECT FORMID FROM BACKUP WHERE FORMID < 2 UNION SELECT FORMID FROM BACKUP "
        "WHERE FORMID > :LIMIT ORDER BY 1",
        "SELECT FORMID FROM BACKUP WHERE FORMID < 2 UNION ALL SELECT FORMID FROM BACKUP "
        "WHERE FORMID > :LIMIT",
        "SELECT FORMID, COUNT(*) AS N FROM BACKUP GROUP BY FORMID HAVING COUNT(*) > 3 "
        "ORDER BY N, FORMID",
        "SELECT FIRST 7 FORMID FROM BACKUP ORDER BY FORMID",
        "SELECT FIRST 7 SKIP 36 FORMID FROM BACKUP WHERE FORMID >= 0",
        "SELECT FORMID FROM BACKUP WHERE FORMID < :LIMIT ORDER BY FORMID ROWS 3 TO 8",
        "SELECT FORMID FROM BACKUP B WHERE B.FORMID IN (SELECT FIRST 2 FORMID FROM BACKUP "
        "ORDER BY FORMID DESC) ORDER BY B.FORMID",
        "SELECT FORMID AS ORDERED FROM BACKUP WHERE 'ORDER BY' <> '' /* ORDER BY */ "
        "ORDER BY 1 -- trailing note",
        "SELECT A.FORMID, B.FORMID FROM BACKUP A JOIN BACKUP B ON B.FORMID = A.FORMID "
        "WHERE A.FORMID = :LIMIT ORDER BY A.FORMID",
    };
    for (const char* sql : selects) {
        auto q = db->NewFullQuery();
        q->SetSelectSQL(sql);
        // Only some of the texts have a `LIMIT` marker.
        if (TParam* p = q->Params().FindParam("LIMIT"))
            p->SetAsInteger(5);
        q->Open();
        q->Last();
        // An empty result is taken as 0 rows fetched.
        const int fetched = q->IsEmpty() ? 0 : q->RecordCount();
        EXPECT_EQ(q->CountRecords(), fetched) << sql;
        EXPECT_EQ(q->SQL(), q->SelectSQL()) << sql; // the data set's own statement is untouched
    }
    db->Rollback();
}

TEST_F(FullQueryTest, MoveByLocateAndRowValueLeaveTheCursorWhereTheySay) {
    auto q = db->NewFullQuery();
    // The range holds five users, 20010, 20011, 20012, 20013 and 20015; there is no 20014.
    q->SetSelectSQL("SELECT uid, uname FROM eusers WHERE uid BETWEEN 20010 AND 20015 ORDER BY uid");
    q->Open();
    // `moved` is how many rows the cursor actually passed. Going forward 10 from 20011 stops at
    // the last row after 3 steps, and going back 10 from there stops at the first row after 4.
    const struct {
        const char* name;
        int distance;
        int moved;
        int uid; // current row afterwards
    } moves[] = {
        {"forward", 2, 2, 20012},   {"back", -1, -1, 20011},     {"past the end", 10, 3, 20015},
        {"past the start", -10, -4, 20010}, {"nothing", 0, 0, 20010},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(q->MoveBy(m.distance), m.moved) << m.name;
        EXPECT_EQ(q->FieldByName("uid").AsInteger(), m.uid) << m.name;
    }
    // Rows by index, fetched as needed, without moving the cursor.
    const struct {
        int row;
        const char* uid; // "" for Null
    } cells[] = {{0, "20010"}, {4, "20015"}, {5, ""}, {-1, ""}, {3, "20013"}};
    for (const auto& c : cells) {
        const Variant v = q->RowValue(c.row, 0);
        EXPECT_EQ(v.IsEmptyOrNull() ? std::string() : v.AsString(), c.uid) << c.row;
    }
    // A column index outside the select list also reads as Null.
    EXPECT_EQ(q->RowValue(0, 7).IsEmptyOrNull(), true);
    // None of the index reads moved the cursor.
    EXPECT_EQ(q->FieldByName("uid").AsInteger(), 20010);
    EXPECT_TRUE(q->Locate("uid", Variant(20013)));
    // `RecNo` counts from 1, so 20013, the fourth row, is record 4.
    EXPECT_EQ(q->RecNo(), 4);
    EXPECT_FALSE(q->Locate("uid", Variant(42)));
    // A failed lookup leaves the cursor where it was.
    EXPECT_EQ(q->RecNo(), 4);
    // The field name is matched regardless of case, and the first matching row is 20010.
    EXPECT_TRUE(q->Locate("UNAME", Variant("Group")));
    EXPECT_EQ(q->FieldByName("uid").AsInteger(), 20010);
}

TEST_F(FullQueryTest, EditEventsAndPendingValuesByIndex) {
    auto q = db->NewFullQuery();
    q->SetSelectSQL("SELECT uid, uname FROM eusers WHERE uid BETWEEN 20010 AND 20015 ORDER BY uid");
    q->SetModifySQL("UPDATE eusers SET uname = :uname WHERE uid = :uid");
    q->SetInsertSQL("INSERT INTO eusers (uid, uname, utype) VALUES (:uid, :uname, 22)");
    std::vector<std::string> events;
    // Each event records the state number the data set has when the event runs: 1 before the edit
    // and 2 after it.
    q->BeforeEdit = [&](TCustomLocalQuery& d) {
        events.push_back("before " + std::to_string(static_cast<int>(d.State())));
    };
    q->AfterEdit = [&](TCustomLocalQuery& d) {
        events.push_back("after " + std::to_string(static_cast<int>(d.State())));
    };
    db->StartTransaction();
    q->Open();
    q->MoveBy(1);
    q->Edit();
    q->Edit(); // already editing: no events
    q->FieldByName("uname").SetAsString("edited");
    EXPECT_EQ(events, (std::vector<std::string>{"before 1", "after 2"}));
    // Row 1 is the current row, so its index read shows the pending edited value, while row 2
    // still shows its fetched value.
    EXPECT_EQ(q->RowValue(1, 1).AsString(), "edited");
    EXPECT_EQ(q->RowValue(2, 1).AsString(), "Rename Group");
    // Cancelling drops the pending value, and the index read returns the fetched one.
    q->Cancel();
    EXPECT_EQ(q->RowValue(1, 1).AsString(), "Create Group");
    // A refusal in the before-edit event leaves the row in browse.
    q->BeforeEdit = [](TCustomLocalQuery&) { throw EAbort(); };
    EXPECT_THROW(q->Edit(), EAbort);
    EXPECT_EQ(q->State(), TDataSetState::dsBrowse);
    // An appended row is the last index; the fetched rows keep theirs.
    q->Append();
    q->FieldByName("uid").SetAsInteger(29999);
    // Five rows were fetched, at indexes 0 to 4, so the appended row is index 5.
    EXPECT_EQ(q->RowValue(5, 0).AsInteger(), 29999);
    EXPECT_EQ(q->RowValue(4, 0).AsInteger(), 20015);
    q->Cancel();
    // The rollback undoes anything the edit transaction wrote.
    db->Rollback();
}

} // namespace
} // namespace eqir
