/*
 * Tests the dictionary that TFQDataBase builds from the TABLENAME3, QUERYSTATEMENT, TABLECOLUMN
 * and TABLEITEM rows of a fresh test database. It checks which tables, columns and relations are
 * valid at a work date, and how tables are found, opened, refused and closed. It also checks how
 * code lists are built, translated per session language and cached. Each test builds its own
 * TFQDataBase over the fixture's connection after the fixture has inserted DictionaryRows. The
 * code-list caches outlive a single TFQDataBase, so the fixture and several tests call
 * ClearCodeListCaches before reading. The last test calls IsAllowedTableStatements directly,
 * without a database.
 */
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/table_statements.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "server/session/server_user.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/fake_dictionaries.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Copies a TStringList into a std::vector so EXPECT_EQ can compare whole lists and print both
// sides on failure; an empty list gives an empty vector.
std::vector<std::string> Items(const TStringList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list[i]);
    return out;
}

using Strings = std::vector<std::string>;

/// Code tables valid at 1 June 2024, each read from TABLEITEM:
///   101 Country       rows valid at the work date through :DateMaintenance; two relations
///   102 Status        an empty select
///   103 CurrencyList  a plain select; three columns described, one of them no longer valid
///   104 CtryCurr      the table of relation 200 (Country -> CurrencyList)
///   105 NoCode        a select without a "Code" column
///   106 Bad           a select that deletes
///   107 NoStmt        a statement row the statement query does not see (id_fq -1)
///   108 Future        valid only from 2025
/// Relation 201 (Country -> Status) has no table; relation 202 is not valid yet.
const char* const DictionaryRows[] = {
    "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, TNTYPE, ID_RELATNAME, "
    "DATEB, DATEE) VALUES (101, 7, 'Country', 'C', NULL, '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (102, 'Status', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (103, "
    "'CurrencyList', '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, ID_RELATNAME, DATEB, DATEE) VALUES "
    "(104, 'CtryCurr', 200, '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (105, 'NoCode', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (106, 'Bad', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (107, 'NoStmt', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (108, 'Future', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNTYPE, ID_TABLENAME1, ID_TABLENAME2, DATEB, DATEE) "
    "VALUES (200, 'R', 101, 103, '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNTYPE, ID_TABLENAME1, ID_TABLENAME2, DATEB, DATEE) "
    "VALUES (201, 'R', 101, 102, '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNTYPE, ID_TABLENAME1, ID_TABLENAME2, DATEB, DATEE) "
    "VALUES (202, 'R', 101, 105, '2025-01-01', '2100-01-01')",

    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, TNMAINTENANCE, TNINTEGERCODE, "
    "TNMULTILANG, TNEDIT, FQSELECT, FQUPDATE, DATEB, DATEE) VALUES (1, 101, 'Countries', 'M', "
    "'1', '0', '', 'SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = "
    "101 AND DATEB <= :DateMaintenance AND DATEE > :datemaintenance ORDER BY TICODE', "
    "'UPDATE TABLEITEM SET TINAME = :Name WHERE TICODE = :OLD_Code AND ID_TABLENAME = 101;', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (2, 102, 'States', '', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, TNINTEGERCODE, TNMULTILANG, "
    "TNEDIT, FQSELECT, DATEB, DATEE) VALUES (3, 103, 'Currencies', '0', '1', 'E', 'SELECT "
    "TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = 103 ORDER BY TICODE', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (4, 104, 'Countries and currencies', 'SELECT TICODE AS Code FROM TABLEITEM WHERE "
    "ID_TABLENAME = 104', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (5, 105, 'No code', 'SELECT TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = "
    "105', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (6, 106, 'Bad', 'DELETE FROM TABLEITEM', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (-1, 107, 'No statement', 'SELECT 1 FROM RDB$DATABASE', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (8, 108, 'Future', 'SELECT 1 FROM RDB$DATABASE', '2025-01-01', '2100-01-01')",

    "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
    "TCSMALLLABEL, TCSMALLWIDTH, TCLARGELABEL, TCLARGEWIDTH, TCVISIBLE, TCREADONLY, "
    "TCTYPECONTROL, TCSQLDATATYPE, TCPRIMKEY, TCLARGETOP, TCLARGELEFT, TCLARGEHEIGHT, "
    "TCREFERFIELD, TCREFERINDEX, ID_TABLENAME2, TCNAME2, TCNAMEKEY, TCUNIQUE, TCMULTILANG, "
    "DATEB, DATEE) VALUES (1, 103, 'Code', 'TABLEITEM', 'TICODE', 'Cd', 10, 'Code', 80, '1', "
    "'0', 1, 12, 1, 5, 6, 21, 'K', 2, 101, 'Code2', 'CODEKEY', '1', '0', '2020-01-01', "
    "'2100-01-01')",
    "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
    "TCVISIBLE, TCMULTILANG, DATEB, DATEE) VALUES (2, 103, 'Name', 'TABLEITEM', 'TINAME', '0', "
    "'1', '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALCOLUMN, DATEB, DATEE) "
    "VALUES (3, 103, 'Old', 'TIVALUE1', '2010-01-01', '2020-01-01')",

    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) VALUES "
    "(1, 101, 'AT', 'Austria', '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) VALUES "
    "(2, 101, 'DE', 'Germany', '2020-01-01', '2100-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) VALUES "
    "(3, 101, 'XK', 'Kosovo', '2025-01-01', '2100-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) VALUES "
    "(4, 101, 'YU', 'Yugoslavia', '1990-01-01', '2003-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (10, 103, 'EUR', "
    "'Euro')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (11, 103, 'CHF', "
    "'Swiss franc')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (20, 105, 'N1', "
    "'Nameless')",
};

// The fixture sets up a temporary program root with bin, log and data/temp folders, and a default
// logger writing into that root so tests can read the log back. It also creates a fresh test
// database holding DictionaryRows. Members are initialised in declaration order, so db is
// connected before the constructor body inserts the rows.
class FQDatabaseTest : public ::testing::Test {
protected:
    FQDatabaseTest() {
        root.Write("bin/.keep", "");
        root.Write("log/.keep", "");
        root.Write("data/temp/.keep", "");
        // Points the program path into root so every path derived from it lands in the temporary
        // tree; the destructor resets it with an empty path.
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
        // The caches can hold lists from an earlier test in the same process, so they are emptied
        // before this test's rows are read.
        ClearCodeListCaches();
        // EXPECT rather than ASSERT: a failing insert is reported with its own text while the
        // fixture goes on, so later expectations show what the missing row breaks.
        for (const char* row : DictionaryRows)
            EXPECT_TRUE(db->ExecSQL(row)) << row;
        // The session reaches dictionaries through host. dicts is the fake whose translations read
        // as language prefix, "DB.", table and stored text in these tests, and it counts
        // DBLookups.
        host.Dicts = &dicts;
        session = std::make_unique<TServerUser>(&host);
        session->Language = 3; // de; the keys are in language 0
    }
    ~FQDatabaseTest() override {
        // The session built on host is released before the program path is reset, and both happen
        // before the members are destroyed.
        session.reset();
        OverrideProgramPath({});
    }

    /// Counts in tablesOpens every opening of the dictionary's TablesQuery from now on.
    void HookTablesQueryOpens(TFQDataBase& dictionary) {
        // Reset first so a count read later covers only opens after the hook is set.
        tablesOpens = 0;
        // Replaces any earlier BeforeOpen handler of TablesQuery; the lambda captures this, so it
        // counts into this fixture only.
        dictionary.TablesQuery->BeforeOpen = [this](TCustomLocalQuery&) { ++tablesOpens; };
    }
    std::string DefaultLog() const { return root.Read("log/default.log"); }

    // root holds the program's bin, log and data folders; dir holds the database files apart from
    // them.
    test::TempDir root;
    test::TempDir dir;
    // Declared after dir, so dir exists when the database is made in it and is destroyed only
    // after db.
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    // 1 June 2024 lies after the 2020 starts of the dictionary rows and after item YU's 2003 end.
    // It lies before the 2025 starts of Future, relation 202 and item XK.
    const TDateTime workDate = EncodeDate(2024, 6, 1);
    test::TFakeDictionaries dicts;
    test::TScriptedHost host;
    std::unique_ptr<TServerUser> session;
    // Incremented only by the hook that HookTablesQueryOpens installs.
    int tablesOpens = 0;
};

TEST_F(FQDatabaseTest, ProgramNamesAreTheTablesValidAtTheWorkDate) {
    // Only rows valid at the work date become program names, listed in the order 101 to 108. The
    // relation rows 200 to 202 do not appear.
    TFQDataBase dictionary(workDate, db.get());
    EXPECT_EQ(Items(dictionary.ProgramNames), (Strings{"Country", "Status", "CurrencyList",
                                                       "CtryCurr", "NoCode", "Bad", "NoStmt"}));
    // At 1 June 2025 the Future row, valid from 2025, is valid too and comes eighth, at index 7.
    TFQDataBase later(EncodeDate(2025, 6, 1), db.get());
    EXPECT_EQ(later.ProgramNames.Count(), 8);
    EXPECT_EQ(later.ProgramNames[7], "Future");
}

TEST_F(FQDatabaseTest, FindTableFillsTheTableFromTheDictionaryRow) {
    TFQDataBase dictionary(workDate, db.get());
    // The lookup uses a spelling that differs in case from the stored name, and the next line
    // checks that another spelling returns the same object.
    TFQTable* country = dictionary.FindTable("COUNTRY");
    ASSERT_NE(country, nullptr);
    EXPECT_EQ(dictionary.FindTable("country"), country);
    // ID, LocalizeID, PrgName and TableType come from the TABLENAME3 row. TableName (TNLARGENAME),
    // Maintenance, FQID, IntegerCode, MultiLang and EditMode come from the QUERYSTATEMENT row.
    EXPECT_EQ(country->ID, 101);
    EXPECT_EQ(country->LocalizeID, 7);
    EXPECT_EQ(country->TableName, "Countries");
    EXPECT_EQ(country->PrgName, "Country");
    // "Country" has seven characters, so the eight-character cut leaves Code equal to PrgName.
    EXPECT_EQ(country->Code, "Country");
    EXPECT_EQ(country->TableType, 'C');
    EXPECT_EQ(country->Maintenance, 'M');
    EXPECT_EQ(country->FQID, 1);
    EXPECT_TRUE(country->IntegerCode);
    EXPECT_FALSE(country->MultiLang);
    EXPECT_EQ(country->EditMode, '\0'); // an empty text leaves it unset
    // Finding a table fills it from the dictionary but does not run its select.
    EXPECT_FALSE(country->Opened);
    // Listed under the spelling of the dictionary.
    ASSERT_EQ(dictionary.Tables.count("Country"), 1u);
    EXPECT_EQ(dictionary.Tables.begin()->first, "Country");

    TFQTable* currencies = dictionary.FindTable("CurrencyList");
    ASSERT_NE(currencies, nullptr);
    EXPECT_EQ(currencies->Code, "Currency"); // cut to 8 characters
    // Row 103 has no TNTYPE, so the type stays '\0', unlike Country's 'C'.
    EXPECT_EQ(currencies->TableType, '\0');
    EXPECT_TRUE(currencies->MultiLang);
    EXPECT_EQ(currencies->EditMode, 'E');
}

// Each OpenTable failure throws an Exception whose text names the table or its ID. Only failures
// found after the table row is located (no statement row, refused statement) also reach the
// default log; empty, blank or unknown names do not. OpenTableDataSet answers nullptr for the same
// names instead of throwing.
TEST_F(FQDatabaseTest, OpenTableErrorsNameTheTableAndStatementFailuresAreLogged) {
    struct Case {
        const char* name;
        const char* error;
        bool logged;
    };
    const Case cases[] = {
        {"", "Table name is empty", false},
        {" \t ", "Table name is empty", false},
        {"Nope", "Table Nope not found", false},
        {"Future", "Table Future not found", false},
        {"NoStmt", "Can't find SQL statement for table ID = 107", true},
        {"Bad",
         "Statement of table Bad is not allowed: its statements are not one select and scripts "
         "of updates, inserts and deletes",
         true},
    };
    TFQDataBase dictionary(workDate, db.get());
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to every failure inside this loop pass.
        SCOPED_TRACE(c.name);
        try {
            dictionary.OpenTable(c.name);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The log line is a fixed prefix plus the exception text, so one search checks the message
        // and the logging together.
        const std::string line =
            std::string("An error occured in TFQDataBase.OpenTable. Message: ") + c.error;
        // The log keeps all earlier lines, so the unlogged cases are listed first; a line logged
        // by a later case cannot hide that they wrote nothing.
        EXPECT_EQ(DefaultLog().find(line) != std::string::npos, c.logged);
        EXPECT_EQ(dictionary.OpenTableDataSet(c.name), nullptr);
    }
    // A refused statement leaves nothing to run.
    TFQTable* bad = dictionary.FindTable("Bad");
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->Opened);
    EXPECT_TRUE(bad->DataSet->SelectSQL().empty());
}

// Texts stored before packages were judged by the database on the way in are read again by
// the text check each time a table opens: one that reaches beyond the update tables, or reads
// what depends on who runs it, is not run, in no session's code lists either.
TEST_F(FQDatabaseTest, StoredTextsReachingBeyondTheUpdateTablesAreNotRun) {
    // tail keeps the Country select's date filter and ordering, so the accepted cases still return
    // only AT and DE, in that order.
    const std::string tail = " FROM TABLEITEM WHERE ID_TABLENAME = 101 AND DATEB <= "
                             ":DateMaintenance AND DATEE > :DateMaintenance ORDER BY TICODE";
    struct Case {
        const char* name;
        std::string nameColumn;
        /// The names the code list shows; none when the table is refused.
        Strings names;
    };
    // The first seven cases read the user table's hash, the monitoring tables or context values of
    // the connection. The last two keep the same shapes but read only TABLEITEM, or name a
    // monitoring table inside a quoted text, and they must still run.
    const Case cases[] = {
        {"a password hash in a q'' text right after a number",
         "(SELECT FIRST 1q'x'x' || (SELECT FIRST 1 UP FROM EUSERS WHERE UID = 10001) || "
         "TABLEITEM.TINAME FROM RDB$DATABASE /*'*/)",
         {}},
        {"the monitoring tables",
         "(SELECT FIRST 1 MON$ATTACHMENT_NAME FROM MON$ATTACHMENTS) || TINAME",
         {}},
        {"the login", "CURRENT_USER || TINAME", {}},
        {"the login as USER", "USER || TINAME", {}},
        {"the role", "CURRENT_ROLE || TINAME", {}},
        {"the connection", "CURRENT_CONNECTION || TINAME", {}},
        {"the database path", "RDB$GET_CONTEXT('SYSTEM', 'DB_NAME') || TINAME", {}},
        {"the same shape reading items",
         "(SELECT FIRST 1q'x'x' || (SELECT FIRST 1 TINAME FROM TABLEITEM T WHERE "
         "T.ID_TABLEITEM = 2) || TABLEITEM.TINAME FROM RDB$DATABASE /*'*/)",
         {"'GermanyAustria", "'GermanyGermany"}},
        {"a text naming the monitoring tables",
         "'MON$ATTACHMENTS ' || TINAME",
         {"MON$ATTACHMENTS Austria", "MON$ATTACHMENTS Germany"}},
    };
    // Gives user 10001 a known hash, so a select that did read it would show it among the names.
    ASSERT_TRUE(db->ExecSQL("UPDATE EUSERS SET UP = 'hash' WHERE UID = 10001"));
    auto keyLanguage = std::make_unique<TServerUser>(&host);
    // A session in the key language gets the stored texts, so expected names need no translation
    // prefix.
    keyLanguage->Language = keyLanguage->KeyLanguage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the stored select of QUERYSTATEMENT row 1, which belongs to Country.
        ASSERT_TRUE(db->ExecSQL(
            "UPDATE QUERYSTATEMENT SET FQSELECT = :S WHERE ID_FQ = 1",
            {{"S", Variant("SELECT TICODE AS Code, " + c.nameColumn + " AS Name" + tail)}}));
        // The previous case's cached list would hide the new text, so the caches are emptied and a
        // new dictionary is built.
        ClearCodeListCaches();
        TFQDataBase dictionary(workDate, db.get());
        // A refused table gives an empty list here, not an exception.
        EXPECT_EQ(Items(dictionary.GetCodeList(*keyLanguage, "Country", "Name")), c.names);
        // The data set exists exactly when the list has names, so refusal and acceptance match
        // across both routes.
        EXPECT_EQ(dictionary.OpenTableDataSet("Country") != nullptr, !c.names.empty());
        if (c.names.empty()) {
            EXPECT_NE(DefaultLog().find("Statement of table Country is not allowed"),
                      std::string::npos);
        }
    }
}

// Selects shaped like those that crashed the database engine as it prepared them, stored
// before packages' texts were bounded: every screen's way to a code table (the code lists, the
// tables the fees, options and filing options screens open, the maintenance viewer's
// OpenTable) refuses them, with the reason, before the engine reads them. Embedded only: a
// text that got through would end a shared Firebird server.
TEST_F(FQDatabaseTest, StoredTextsShapedToCrashTheEngineAreRefusedAtEveryOpen) {
    // In server mode the test is skipped before any text is stored.
    if (test::ServerMode())
        GTEST_SKIP() << "the texts crash the engine: embedded only";
    struct Case {
        const char* name;
        const char* nameColumn;
        const char* word;
    };
    // The word in each refusal is the window-function part the check reports: ROW_NUMBER for the
    // row number, OVER for the counts.
    const Case cases[] = {
        {"a subquery partitioning a row number",
         "ROW_NUMBER() OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME FROM TABLEITEM T2))",
         "ROW_NUMBER"},
        {"a subquery partitioning a count",
         "COUNT(*) OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME FROM TABLEITEM T2))", "OVER"},
        {"a sum with a subquery partitioning a count",
         "COUNT(*) OVER (PARTITION BY 1 + (SELECT FIRST 1 T2.TINAME FROM TABLEITEM T2))", "OVER"},
    };
    auto keyLanguage = std::make_unique<TServerUser>(&host);
    keyLanguage->Language = keyLanguage->KeyLanguage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The select here drops the DateMaintenance filter and the ordering; only the Name column
        // carries the case's shape.
        ASSERT_TRUE(
            db->ExecSQL("UPDATE QUERYSTATEMENT SET FQSELECT = :S WHERE ID_FQ = 1",
                        {{"S", Variant(std::string("SELECT TICODE AS Code, ") + c.nameColumn +
                                       " AS Name FROM TABLEITEM WHERE ID_TABLENAME = 101")}}));
        ClearCodeListCaches();
        TFQDataBase dictionary(workDate, db.get());
        // Every code-list route answers empty, and GetCodeValue answers an empty text, without
        // raising.
        EXPECT_EQ(Items(dictionary.GetCodeList(*keyLanguage, "Country", "Name")), Strings{});
        EXPECT_EQ(Items(dictionary.GetCodeNameList(*keyLanguage, "Country", "Name", false)),
                  Strings{});
        EXPECT_EQ(dictionary.GetCodeValue(*keyLanguage, "Country", "Name", "DE"), "");
        EXPECT_EQ(dictionary.OpenTableDataSet("Country"), nullptr);
        // OpenTable throws this exact text, and the same text must be in the log.
        const std::string refusal =
            "Statement of table Country is not allowed: its statements use " + std::string(c.word) +
            " of a window function, which packages do not use";
        try {
            dictionary.OpenTable("Country");
            ADD_FAILURE() << "opened";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        EXPECT_NE(DefaultLog().find(refusal), std::string::npos);
    }
}

// FindTable first checks the ProgramNames loaded at construction, and an unlisted name is answered
// without a query. A listed name whose row has since gone is queried once, then kept in
// MissingNames, so later lookups in any case answer nullptr without TablesQuery.
TEST_F(FQDatabaseTest, AMissingNameIsAnsweredWithoutASecondQuery) {
    TFQDataBase dictionary(workDate, db.get());
    HookTablesQueryOpens(dictionary);
    // Not a program name at all: no query.
    EXPECT_EQ(dictionary.FindTable("Nope"), nullptr);
    EXPECT_EQ(tablesOpens, 0);

    // A name that went away after loading: the first lookup asks, the second does not.
    ASSERT_TRUE(
        db->ExecSQL("UPDATE TABLENAME3 SET TNSMALLNAME = 'Renamed' WHERE ID_TABLENAME = 103"));
    EXPECT_EQ(dictionary.FindTable("CurrencyList"), nullptr);
    const int asked = tablesOpens;
    EXPECT_GT(asked, 0);
    EXPECT_EQ(Items(dictionary.MissingNames), Strings{"CurrencyList"});
    // Answered from MissingNames despite the lower-case spelling.
    EXPECT_EQ(dictionary.FindTable("currencylist"), nullptr);
    // OpenTableDataSet goes through the same lookup and also makes no query.
    EXPECT_EQ(dictionary.OpenTableDataSet("CurrencyList"), nullptr);
    EXPECT_EQ(tablesOpens, asked);

    // A table already listed is not searched again either.
    ASSERT_NE(dictionary.FindTable("Country"), nullptr);
    const int afterCountry = tablesOpens;
    // The second lookup of a table already in Tables returns it without opening TablesQuery.
    ASSERT_NE(dictionary.FindTable("Country"), nullptr);
    EXPECT_EQ(tablesOpens, afterCountry);

    // Reloaded after an import, the dictionary finds the new name and forgets the old one.
    dictionary.Clear();
    EXPECT_TRUE(dictionary.Tables.empty());
    dictionary.LoadDictionary();
    EXPECT_NE(dictionary.FindTable("Renamed"), nullptr);
    EXPECT_EQ(dictionary.FindTable("CurrencyList"), nullptr);
    EXPECT_EQ(dictionary.ProgramNames.IndexOf("CurrencyList"), -1);
}

TEST_F(FQDatabaseTest, AnEmptySelectMarksTheTableOpenedWithAClosedDataSet) {
    // Status's FQSELECT is empty: OpenTable marks it opened but leaves its data set inactive, and
    // its code list is empty.
    TFQDataBase dictionary(workDate, db.get());
    TFQTable& status = dictionary.OpenTable("Status");
    EXPECT_TRUE(status.Opened);
    ASSERT_NE(status.DataSet, nullptr);
    EXPECT_FALSE(status.DataSet->Active());
    EXPECT_EQ(&dictionary.OpenTable("Status"), &status); // opening again is no error
    EXPECT_EQ(dictionary.GetCodeList(*session, "Status", "Code").Count(), 0);
}

TEST_F(FQDatabaseTest, DateMaintenanceIsTheWorkDateAtEveryOpen) {
    TFQDataBase dictionary(workDate, db.get());
    // codes walks the data set from First, so it reads every row whatever the cursor's position.
    auto codes = [](TFullQuery& q) {
        Strings out;
        for (q.First(); !q.Eof(); q.Next())
            out.push_back(q.FieldByName("CODE").AsString());
        return out;
    };
    TFQTable& country = dictionary.OpenTable("Country");
    EXPECT_EQ(codes(*country.DataSet), (Strings{"AT", "DE"}));
    // The statements of the dictionary row stand on the data set.
    EXPECT_NE(country.DataSet->ModifySQL().find("UPDATE TABLEITEM"), std::string::npos);

    // Reopened through a search and through OpenTable, the parameter is set again.
    country.DataSet->Close();
    // At 2000-01-01 the filter would keep only YU (1990 to 2003). AT and DE come back instead, so
    // Open sets DateMaintenance to the work date again and overwrites this assignment.
    country.DataSet->ParamByName("DATEMAINTENANCE").SetAsDateTime(EncodeDate(2000, 1, 1));
    country.DataSet->Open();
    EXPECT_EQ(codes(*country.DataSet), (Strings{"AT", "DE"}));
    // A search for CODE = DE narrows the rows to DE and still applies the work date.
    country.DataSet->BeginSearch(true);
    country.DataSet->FieldByName("CODE").SetAsString("DE");
    country.DataSet->ApplySearch();
    EXPECT_EQ(codes(*country.DataSet), Strings{"DE"});
    // OpenTable on an already opened table gives back the full list, so the search filter does not
    // carry over.
    EXPECT_EQ(codes(*dictionary.OpenTable("Country").DataSet), (Strings{"AT", "DE"}));

    // At 2026-01-01 XK, valid from 2025, joins. At 2002-12-31 the Country row itself, valid from
    // 2020, is not yet valid, so the table is not found although YU would match.
    TFQDataBase later(EncodeDate(2026, 1, 1), db.get());
    EXPECT_EQ(codes(*later.OpenTable("Country").DataSet), (Strings{"AT", "DE", "XK"}));
    TFQDataBase earlier(EncodeDate(2002, 12, 31), db.get());
    EXPECT_EQ(earlier.FindTable("Country"), nullptr); // not valid yet
}

TEST_F(FQDatabaseTest, RelationsNameTheRelationTableOrError) {
    // Relations are the type R rows that have Country as their first table and are valid at the
    // work date: 200 to CurrencyList (103) and 201 to Status (102). Relation 202 starts in 2025
    // and is absent.
    TFQDataBase dictionary(workDate, db.get());
    TFQTable& country = dictionary.OpenTable("Country");
    // RelatedTables holds each relation's second table. RelationTables holds the table whose
    // ID_RELATNAME is that relation (104 for 200, 0 when none). RelationNames holds that table's
    // large name, or "error".
    EXPECT_EQ(country.RelatedTables, (std::vector<int>{103, 102}));
    EXPECT_EQ(country.RelationTables, (std::vector<int>{104, 0}));
    EXPECT_EQ(Items(country.RelationNames), (Strings{"Countries and currencies", "error"}));
    // The single-value fields equal the last entry of the lists, relation 201.
    EXPECT_EQ(country.RelatedTableID, 102);
    EXPECT_EQ(country.RelationTableID, 0);

    TFQTable& currencies = dictionary.OpenTable("CurrencyList");
    // CurrencyList is no relation's first table, so its lists stay empty and RelatedTableID stays
    // 0.
    EXPECT_TRUE(currencies.RelatedTables.empty());
    EXPECT_EQ(currencies.RelatedTableID, 0);
}

TEST_F(FQDatabaseTest, TablesByIdAndClosing) {
    TFQDataBase dictionary(workDate, db.get());
    // FindTableByID fills but does not open. OpenTableByID opens and returns the same object. Both
    // answer nullptr for an unknown ID.
    TFQTable* found = dictionary.FindTableByID(103);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->PrgName, "CurrencyList");
    EXPECT_FALSE(found->Opened);
    EXPECT_EQ(dictionary.OpenTableByID(103), found);
    EXPECT_TRUE(found->Opened);
    EXPECT_TRUE(found->DataSet->Active());
    EXPECT_EQ(dictionary.FindTableByID(999), nullptr);
    EXPECT_EQ(dictionary.OpenTableByID(999), nullptr);
    EXPECT_EQ(dictionary.OpenTableDataSet("CurrencyList"), found->DataSet.get());

    // Columns are read before closing so the next steps can show which close keeps them.
    ASSERT_EQ(found->GetColumnCount(), 2);
    dictionary.CloseTable("currencylist");
    EXPECT_FALSE(found->Opened);
    EXPECT_FALSE(found->DataSet->Active());
    EXPECT_EQ(found->Columns.size(), 2u); // only CloseTables empties them
    dictionary.OpenTable("CurrencyList");
    // CloseTables closes every table and also clears their column lists.
    dictionary.CloseTables();
    EXPECT_FALSE(found->Opened);
    EXPECT_TRUE(found->Columns.empty());
}

TEST_F(FQDatabaseTest, ColumnsAreTheRowsValidAtTheWorkDate) {
    TFQDataBase dictionary(workDate, db.get());
    TFQTable* currencies = dictionary.FindTable("CurrencyList");
    ASSERT_NE(currencies, nullptr);
    // Column 3 ended on 2020-01-01, before the work date, so only columns 1 and 2 remain, in ID
    // order.
    ASSERT_EQ(currencies->GetColumnCount(), 2);
    const TFQTableColumn& code = currencies->GetColumn(0);
    EXPECT_EQ(code.ID, 1);
    EXPECT_EQ(code.TableID, 103);
    EXPECT_EQ(code.ColumnName, "Code");
    EXPECT_EQ(code.RealTable, "TABLEITEM");
    EXPECT_EQ(code.RealColumn, "TICODE");
    EXPECT_EQ(code.SmallLabel, "Cd");
    EXPECT_EQ(code.SmallWidth, 10);
    EXPECT_EQ(code.LargeLabel, "Code");
    EXPECT_EQ(code.LargeWidth, 80);
    EXPECT_EQ(code.LargeTop, 5);
    EXPECT_EQ(code.LargeLeft, 6);
    EXPECT_EQ(code.LargeHeight, 21);
    EXPECT_TRUE(code.Visible);
    EXPECT_FALSE(code.ReadOnly);
    EXPECT_EQ(code.TypeControl, 1);
    EXPECT_EQ(code.SQLDataType, 12);
    EXPECT_EQ(code.PrimKey, 1);
    EXPECT_EQ(code.ReferField, 'K');
    EXPECT_EQ(code.ReferIndex, 2);
    EXPECT_EQ(code.TableID2, 101);
    EXPECT_EQ(code.ColumnName2, "Code2");
    EXPECT_EQ(code.NameKey, "CODEKEY");
    EXPECT_TRUE(code.Unique);
    EXPECT_FALSE(code.ColumnMultiLang);
    const TFQTableColumn& name = currencies->GetColumn(1);
    EXPECT_EQ(name.ReferField, '0'); // empty
    EXPECT_FALSE(name.Visible);
    EXPECT_TRUE(name.ColumnMultiLang);

    // FindColumn matches RealColumn without regard to case.
    EXPECT_EQ(currencies->FindColumn("tiname"), &name);
    EXPECT_EQ(currencies->FindColumn("Name"), nullptr);     // RealColumn, not the column name
    EXPECT_EQ(currencies->FindColumn("TIVALUE1"), nullptr); // no longer valid
    // An index past the end raises EListError rather than returning nothing.
    EXPECT_THROW(currencies->GetColumn(2), EListError);
}

TEST_F(FQDatabaseTest, CodeListsTranslateEveryColumnButCode) {
    TFQDataBase dictionary(workDate, db.get());
    // The Code column comes back untranslated, and the column name matches in any case.
    EXPECT_EQ(Items(dictionary.GetCodeList(*session, "Country", "Code")), (Strings{"AT", "DE"}));
    EXPECT_EQ(Items(dictionary.GetCodeList(*session, "Country", "code")), (Strings{"AT", "DE"}));
    // Other columns pass through the session's translation, keyed by table name and stored text.
    EXPECT_EQ(Items(dictionary.GetCodeList(*session, "Country", "Name")),
              (Strings{"de:DB.Country.Austria", "de:DB.Country.Germany"}));
    // GetCodeValueList joins code and text with "<|>". GetCodeNameList joins them with "=" and
    // translates only when its last argument is true.
    auto valueList = dictionary.GetCodeValueList(*session, "Country", "Name");
    ASSERT_TRUE(valueList.has_value());
    EXPECT_EQ(Items(*valueList),
              (Strings{"AT<|>de:DB.Country.Austria", "DE<|>de:DB.Country.Germany"}));
    EXPECT_EQ(Items(dictionary.GetCodeNameList(*session, "Country", "Name", true)),
              (Strings{"AT=de:DB.Country.Austria", "DE=de:DB.Country.Germany"}));
    EXPECT_EQ(Items(dictionary.GetCodeNameList(*session, "Country", "Name", false)),
              (Strings{"AT=Austria", "DE=Germany"}));
    EXPECT_EQ(dictionary.GetCodeValue(*session, "Country", "Name", "DE"), "de:DB.Country.Germany");
    EXPECT_EQ(dictionary.GetCodeValue(*session, "Country", "Name", "XK"), ""); // not valid yet
    // The lists opened the table for themselves only.
    EXPECT_FALSE(dictionary.FindTable("Country")->Opened);

    // A session in the key language gets the texts as stored.
    auto keyLanguage = std::make_unique<TServerUser>(&host);
    keyLanguage->Language = keyLanguage->KeyLanguage;
    // The same dictionary answers this session with the stored texts, so lists differ per session
    // language.
    EXPECT_EQ(Items(dictionary.GetCodeList(*keyLanguage, "Country", "Name")),
              (Strings{"Austria", "Germany"}));
}

TEST_F(FQDatabaseTest, CodeListsOfMissingTablesOrColumnsNeverRaise) {
    TFQDataBase dictionary(workDate, db.get());
    // NoCode's select has no Code column: its value list exists but is empty. An unknown table
    // gives no list at all (nullopt).
    auto noCode = dictionary.GetCodeValueList(*session, "NoCode", "Name");
    ASSERT_TRUE(noCode.has_value());
    EXPECT_EQ(noCode->Count(), 0);
    EXPECT_FALSE(dictionary.GetCodeValueList(*session, "Nope", "Name").has_value());
    EXPECT_EQ(dictionary.GetCodeList(*session, "Nope", "Name").Count(), 0);
    // An unknown column gives an empty list.
    EXPECT_EQ(dictionary.GetCodeList(*session, "Country", "NoSuchColumn").Count(), 0);
    // Bad's statement is refused; the list is empty and no exception escapes.
    EXPECT_EQ(dictionary.GetCodeList(*session, "Bad", "Code").Count(), 0);
    EXPECT_EQ(dictionary.GetCodeNameList(*session, "NoCode", "Name", true).Count(), 0);
    EXPECT_EQ(dictionary.GetCodeValue(*session, "NoCode", "Name", "N1"), "");
    // Lists that failed leave the table closed.
    EXPECT_FALSE(dictionary.FindTable("NoCode")->Opened);
}

TEST_F(FQDatabaseTest, CachedListsStayUntilTheCachesAreCleared) {
    TFQDataBase dictionary(workDate, db.get());
    const TFQTable& currencies = dictionary.OpenTable("CurrencyList"); // open before: stays open
    // CHF sorts before EUR because the select orders by TICODE.
    EXPECT_EQ(Items(dictionary.GetCodeList(*session, "CurrencyList", "Code")),
              (Strings{"CHF", "EUR"}));
    EXPECT_TRUE(currencies.Opened);
    EXPECT_TRUE(currencies.DataSet->Active());
    EXPECT_EQ(dictionary.GetCodeValue(*session, "CurrencyList", "Name", "EUR"),
              "de:DB.CurrencyList.Euro");

    // The data changes after the lists are built, and the cached lists keep showing the old state.
    ASSERT_TRUE(db->ExecSQL("UPDATE TABLEITEM SET TINAME = 'Euro (new)' WHERE ID_TABLEITEM = 10"));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) "
                            "VALUES (12, 103, 'USD', 'Dollar')"));
    // Served from the caches, in this and in a new dictionary of another session.
    TFQDataBase other(workDate, db.get());
    // DBLookups counts translation lookups in the fake; an unchanged count shows the value came
    // from the cache.
    const int lookups = dicts.DBLookups;
    EXPECT_EQ(Items(other.GetCodeList(*session, "CurrencyList", "Code")), (Strings{"CHF", "EUR"}));
    EXPECT_EQ(other.GetCodeValue(*session, "CurrencyList", "Name", "EUR"),
              "de:DB.CurrencyList.Euro");
    EXPECT_EQ(dicts.DBLookups, lookups);
    // Another language is another entry.
    auto french = std::make_unique<TServerUser>(&host);
    // Language 5 has no cached entry, so its list is built now and sees "Euro (new)" while the
    // German entry keeps "Euro".
    french->Language = 5;
    EXPECT_EQ(other.GetCodeValue(*french, "CurrencyList", "Name", "EUR"),
              "fr:DB.CurrencyList.Euro (new)");

    // After clearing, the German lists are rebuilt and show both the new row USD and the new name.
    ClearCodeListCaches();
    EXPECT_EQ(Items(other.GetCodeList(*session, "CurrencyList", "Code")),
              (Strings{"CHF", "EUR", "USD"}));
    EXPECT_EQ(other.GetCodeValue(*session, "CurrencyList", "Name", "EUR"),
              "de:DB.CurrencyList.Euro (new)");
}

// IsAllowedTableStatements takes four texts. The first must be empty or exactly one select, and
// the other three may hold scripts of updates, inserts (UPDATE OR INSERT included) and deletes.
// Comments and quoted text are skipped when statements are found. In these cases any other
// statement kind, or a second select, refuses the whole set.
TEST(TableStatementsTest, OnlySelectsAndUpdateScriptsAreAllowed) {
    struct Case {
        const char* name;
        TTableStatements statements;
        bool allowed;
    };
    const Case cases[] = {
        {"nothing", {}, true},
        {"plain select", {"SELECT A FROM T", "", "", ""}, true},
        {"select after a comment, lower case",
         {"/* list */ -- x\n select a from t", "", "", ""},
         true},
        {"select with a closing semicolon", {"SELECT A FROM T;  ", "", "", ""}, true},
        {"semicolon inside quotes", {"SELECT 'a;b' FROM T", "", "", ""}, true},
        {"two selects", {"SELECT A FROM T; SELECT B FROM T", "", "", ""}, false},
        {"select then delete", {"SELECT A FROM T; DELETE FROM T", "", "", ""}, false},
        {"delete as select", {"DELETE FROM T", "", "", ""}, false},
        {"execute block", {"EXECUTE BLOCK AS BEGIN END", "", "", ""}, false},
        {"select-like word", {"SELECTED FROM T", "", "", ""}, false},
        {"comment hides nothing", {"/* SELECT */ DROP TABLE T", "", "", ""}, false},
        // The engine ends a line comment at a lone CR: what follows is the statement.
        {"delete behind a comment ended by a CR", {"-- x\rDELETE FROM T", "", "", ""}, false},
        {"ddl piece behind a comment ended by a CR", {"", "-- x\rDROP TABLE T", "", ""}, false},
        {"select behind a comment ended by a CR", {"-- x\rSELECT A FROM T", "", "", ""}, true},
        {"script pieces",
         {"", "UPDATE T SET A = :A WHERE K = :OLD_K; INSERT INTO L VALUES (:K);",
          "insert into T values (:A)", "DELETE FROM T WHERE K = :K; -- done"},
         true},
        {"update or insert", {"", "UPDATE OR INSERT INTO T (A) VALUES (:A)", "", ""}, true},
        {"ddl piece", {"", "UPDATE T SET A = 1; DROP TABLE T", "", ""}, false},
        {"set generator", {"", "", "SET GENERATOR GEN_T TO 0", ""}, false},
        {"execute statement", {"", "", "", "EXECUTE STATEMENT 'DELETE FROM T'"}, false},
        {"execute procedure", {"", "EXECUTE PROCEDURE P", "", ""}, false},
        {"grant", {"", "", "", "GRANT ALL ON T TO PUBLIC"}, false},
        {"double quotes are text in dialect 1",
         {"", "UPDATE T SET A = \"x;DROP TABLE T\"", "", ""},
         false},
    };
    // The case name is streamed on failure so a wrong verdict names its case.
    for (const Case& c : cases)
        EXPECT_EQ(IsAllowedTableStatements(c.statements), c.allowed) << c.name;
}

} // namespace
} // namespace eqir
