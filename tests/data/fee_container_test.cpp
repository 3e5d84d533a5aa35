/*
 * Exercises TFeeContainer, which loads one fee schedule's lines and amounts and writes them back,
 * and TFeeHeader, which adds, updates, deletes and lists schedules. Loading follows the FEE row's
 * kind to its LOCALIZE association, whose FEECURSOR and FEECURR name statements in the TFQDataBase
 * dictionary. The fee-line statement gives the lines and their default amounts, and the schedule's
 * FDETAIL rows for its currencies override them. FSTRUCT holds the currency: the whole text for a
 * one-currency kind, or its third and fourth '<|>' pieces for a kind with ID_PARENT 3. Saving
 * replaces the schedule's FDETAIL rows and undoes everything when a write fails.
 */
#include "data/fee_container.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/exception.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir {
namespace {

using Strings = std::vector<std::string>;

/// Kinds:
///   PCT  two currencies (id_parent 3), lines from PctFees (three lines), currencies PctCurr
///   NAT  one currency, lines from NatFees (two lines), currencies NatCurr
///   GHOST a kind whose fee-line table is not in the dictionary
/// Schedules: 1 PCT in EUR/CHF, 2 NAT in EUR, 3 PCT with an empty second currency,
///   4 of kind NOKIND (no association), 5 GHOST.
const char* const FeeRows[] = {
    "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, FEECURSOR, FEECURR) VALUES "
    "(1, '1', 3, 'PCT', 'PctFees', 'PctCurr')",
    "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, FEECURSOR, FEECURR) VALUES "
    "(2, '1', 1, 'NAT', 'NatFees', 'NatCurr')",
    "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, FEECURSOR, FEECURR) VALUES "
    "(3, '1', 1, 'GHOST', 'NoSuchTable', 'NatCurr')",
    "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, FEECURSOR, FEECURR) VALUES "
    "(4, '0', 1, 'NOKIND', 'NatFees', 'NatCurr')",

    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (301, 'PctFees', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (302, 'NatFees', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (303, 'PctCurr', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (304, 'NatCurr', "
    "'2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (31, 301, 'PCT fees', 'SELECT TICODE AS Code, TINAME AS Name, TIVALUE1 AS Amount "
    "FROM TABLEITEM WHERE ID_TABLENAME = 301 ORDER BY TICODE', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (32, 302, 'National fees', 'SELECT TICODE AS Code, TINAME AS Name, TIVALUE1 AS "
    "Amount FROM TABLEITEM WHERE ID_TABLENAME = 302 ORDER BY TICODE', '2020-01-01', "
    "'2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (33, 303, 'PCT currencies', 'SELECT TICODE AS Code FROM TABLEITEM WHERE "
    "ID_TABLENAME = 303 ORDER BY TICODE', '2020-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (34, 304, 'National currencies', 'SELECT TICODE AS Code FROM TABLEITEM WHERE "
    "ID_TABLENAME = 304 ORDER BY TICODE', '2020-01-01', '2100-01-01')",

    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES "
    "(1, 301, 'F1 ', 'Transmittal fee', '100')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES "
    "(2, 301, 'F2', 'Search fee', '1775')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES "
    "(3, 301, 'F3', 'Page fee', '')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES "
    "(4, 302, 'N1', 'Filing fee', '50')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES "
    "(5, 302, 'N2', 'Claims fee', '25')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (6, 303, 'EUR')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (7, 303, 'CHF')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (8, 304, 'SEK')",

    "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (1, 'PCT', '2024-01-01', "
    "'RO<|>IB<|>EUR<|>CHF')",
    "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (2, 'NAT', '2024-01-01', 'EUR')",
    "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (3, 'PCT', '2024-02-01', "
    "'RO<|>IB<|>EUR<|>')",
    "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (4, 'NOKIND', '2024-01-01', "
    "'EUR')",
    "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (5, 'GHOST', '2024-01-01', 'EUR')",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'EUR', "
    "'F1', 110.5, 2, 1)",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'CHF', "
    "'F1', 170.25, 2, 1)",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'EUR', "
    "'F2', 1800, 2, 0)",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'EUR', "
    "'OLD', 9, 7, 0)",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'USD', "
    "'F3', 3, 8, 0)",
    "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (2, 'EUR', "
    "'N1', 60, 1, 0)",
    "SET GENERATOR GEN_FEE TO 10",
};

class FeeContainerTest : public ::testing::Test {
protected:
    // db and dir are already set up by their member initializers. The dictionary is created only
    // after the rows exist, dated 2024-06-01, which falls inside every statement's DATEB..DATEE
    // range.
    FeeContainerTest() {
        for (const char* row : FeeRows)
            EXPECT_TRUE(db->ExecSQL(row)) << row;
        dictionary = std::make_unique<TFQDataBase>(EncodeDate(2024, 6, 1), db.get());
    }

    /// fdetail rows of a schedule as "curr/seqno=sum/display/mode", in key order.
    Strings Details(int schedID) {
        auto q = db->NewQuery();
        q->SetSQL("SELECT FCURR, FSEQNO, FSUM, FDISPLAY, FMODE FROM FDETAIL WHERE FSCHED_ID = "
                  ":id ORDER BY FCURR, FSEQNO");
        q->ParamByName("id").SetAsInteger(schedID);
        q->Open();
        Strings out;
        for (; !q->Eof(); q->Next())
            out.push_back(q->Fields(0).AsString() + "/" + q->Fields(1).AsString() + "=" +
                          q->Fields(2).AsString() + "/" + q->Fields(3).AsString() + "/" +
                          q->Fields(4).AsString());
        return out;
    }
    // Reads the first column of the first row, so sql must return at least one row, as a COUNT(*)
    // does.
    int Count(const std::string& sql) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    test::TempDir dir;
    // Declared after dir, so the database's folder exists before this initializer runs and is
    // destroyed only after the connection.
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    std::unique_ptr<TFQDataBase> dictionary;
};

TEST_F(FeeContainerTest, TwoCurrencyScheduleLoadsBothAmountsAndSkipsUnknownRows) {
    TFeeContainer fees(db.get(), dictionary.get());
    // Schedule 1 has FSTRUCT 'RO<|>IB<|>EUR<|>CHF': its third piece gives Currency1 and its fourth
    // gives Currency2, and its FDETAIL rows for EUR and CHF fill Amount1 and Amount2.
    fees.Load(1);
    EXPECT_TRUE(fees.Loaded);
    EXPECT_FALSE(fees.Modified);
    EXPECT_EQ(fees.SchedID, 1);
    EXPECT_EQ(fees.AppKind, "PCT");
    EXPECT_TRUE(fees.TwoCurrencies);
    EXPECT_EQ(fees.CursorTable, "PctFees");
    EXPECT_EQ(fees.CurrencyTable, "PctCurr");
    EXPECT_EQ(fees.Currency1, "EUR");
    EXPECT_EQ(fees.Currency2, "CHF");
    EXPECT_TRUE(fees.HasCurrency2);
    ASSERT_EQ(fees.GetCount(), 3);

    struct Line {
        const char* code;
        const char* name;
        const char* amount1;
        const char* amount2;
        int mode;
    };
    // F1's stored code 'F1 ' loses its trailing blank. F2 has no CHF row, so its Amount2 stays
    // empty rather than taking the default 1775. F3's default is the empty text.
    const Line lines[] = {
        {"F1", "Transmittal fee", "110.5", "170.25", 1}, // code trimmed
        {"F2", "Search fee", "1800", "", 0},
        {"F3", "Page fee", "", "", 0}, // its USD row is no currency of the schedule
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i].code);
        TFeeColumn& line = fees.GetColumn(i);
        EXPECT_EQ(line.Code, lines[i].code);
        EXPECT_EQ(line.LineName, lines[i].name);
        EXPECT_EQ(line.Amount1, lines[i].amount1);
        EXPECT_EQ(line.RefAmount1, lines[i].amount1);
        EXPECT_EQ(line.Amount2, lines[i].amount2);
        EXPECT_EQ(line.RefAmount2, lines[i].amount2);
        EXPECT_EQ(line.Mode, lines[i].mode);
        EXPECT_EQ(line.Container, &fees);
    }
    // Display is taken only from rows of known lines and currencies, so the OLD row's 7 and the
    // USD row's 8 are ignored.
    EXPECT_EQ(fees.Display, 2); // the unknown line's display 7 is not taken
    EXPECT_EQ(fees.FindLine("F2"), &fees.GetColumn(1));
    // Lookup is by exact code: lower case misses, and a stored FDETAIL code that is not a line of
    // the fee-line table is not found.
    EXPECT_EQ(fees.FindLine("f2"), nullptr);
    EXPECT_EQ(fees.FindLine("OLD"), nullptr);
}

TEST_F(FeeContainerTest, OneCurrencyKindTakesTheWholeStructureAndDefaultAmounts) {
    TFeeContainer fees(db.get(), dictionary.get());
    // NAT's ID_PARENT is 1, so the whole of FSTRUCT 'EUR' is Currency1. N1 takes its stored 60,
    // and N2, which has no FDETAIL row, keeps the fee-line default.
    fees.Load(2);
    EXPECT_FALSE(fees.TwoCurrencies);
    EXPECT_EQ(fees.Currency1, "EUR");
    EXPECT_FALSE(fees.HasCurrency2);
    ASSERT_EQ(fees.GetCount(), 2);
    EXPECT_EQ(fees.GetColumn(0).Amount1, "60");
    EXPECT_EQ(fees.GetColumn(1).Amount1, "25"); // default amount of the fee-line table
}

TEST_F(FeeContainerTest, LoadErrorsLeaveTheContainerEmpty) {
    struct Case {
        int schedID;
        bool withDictionary;
        const char* error;
    };
    // One case per failure: no dictionary; no FEE row; NOKIND's only LOCALIZE row has LO_TYPE '0';
    // GHOST's FEECURSOR names no dictionary entry.
    const Case cases[] = {
        {1, false, "FDatabase or FFQDatabase are not assigned"},
        {99, true, "Fee with fsched_id = 99 is not found"},
        {4, true, "Can't find association for NOKIND"},
        {5, true, "Cursor NoSuchTable not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TFeeContainer fees(db.get(), dictionary.get());
        // Schedule 2 is loaded first, so the checks below show that a failing Load clears what was
        // there, not merely that nothing had been loaded.
        fees.Load(2);
        if (!c.withDictionary)
            fees.FQDatabase = nullptr;
        try {
            fees.Load(c.schedID);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(fees.GetCount(), 0);
        EXPECT_EQ(fees.SchedID, 0);
        EXPECT_EQ(fees.AppKind, "");
        EXPECT_FALSE(fees.Loaded);
    }
}

TEST_F(FeeContainerTest, EmptyFourthPieceMeansOneCurrencyAndSaveWritesOneRowPerLine) {
    TFeeContainer fees(db.get(), dictionary.get());
    // Kind PCT makes TwoCurrencies true, but FSTRUCT's empty fourth piece leaves HasCurrency2
    // false. With no FDETAIL rows, every line holds its default.
    fees.Load(3);
    EXPECT_TRUE(fees.TwoCurrencies);
    EXPECT_EQ(fees.Currency1, "EUR");
    EXPECT_FALSE(fees.HasCurrency2);
    fees.GetColumn(0).SetAmount2("99"); // not written without a second currency
    ASSERT_TRUE(fees.Save(3));
    // One EUR row per line: the defaults 100 and 1775, F3's empty default saved as 0, display and
    // mode 0, and no row for the Amount2 value 99.
    EXPECT_EQ(Details(3), (Strings{"EUR/F1=100/0/0", "EUR/F2=1775/0/0", "EUR/F3=0/0/0"}));
}

TEST_F(FeeContainerTest, SaveReplacesTheAmountsReadingCommaDecimalsAndEmptyAsZero) {
    TFeeContainer fees(db.get(), dictionary.get());
    fees.Load(1);
    int changes = 0;
    fees.OnChange = [&](TFeeContainer& sender) {
        EXPECT_EQ(&sender, &fees);
        ++changes;
    };
    // Worked values for Save: "12,345" reads as 12.345 with a comma decimal, "" reads as 0,
    // "1.23456" is rounded to 1.2346, and Amount2 "abc" becomes 0 in the CHF row.
    fees.GetColumn(0).SetValue("12,345");
    fees.GetColumn(1).SetValue("");
    fees.GetColumn(2).SetValue("1.23456");
    fees.GetColumn(2).SetAmount2("abc");
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(fees.Modified);
    // SetValue changes only Amount1, so RefAmount1 still shows the loaded value.
    EXPECT_EQ(fees.GetColumn(0).RefAmount1, "110.5"); // SetValue keeps the loaded amount

    // Save clears Modified. Every written row carries the schedule's Display 2 and its line's
    // Mode, and F1 keeps its CHF amount 170.25.
    ASSERT_TRUE(fees.Save(1));
    EXPECT_FALSE(fees.Modified);
    // The OLD and USD rows are gone; CHF rows for every line.
    EXPECT_EQ(Details(1), (Strings{"CHF/F1=170.25/2/1", "CHF/F2=0/2/0", "CHF/F3=0/2/0",
                                   "EUR/F1=12.345/2/1", "EUR/F2=0/2/0", "EUR/F3=1.2346/2/0"}));
    // Reload reads the rounded amounts back from FDETAIL.
    fees.Reload();
    EXPECT_EQ(fees.GetColumn(0).Amount1, "12.345");
    EXPECT_EQ(fees.GetColumn(2).Amount1, "1.2346");
}

TEST_F(FeeContainerTest, AmountTexts) {
    struct Case {
        const char* text;
        double value;
    };
    // AmountValue rounds to four decimals (0.00006 becomes 0.0001, 0.00004 becomes 0). It gives 0
    // for blank, unparsable, out-of-range or two-comma text. A comma or a point may mark the
    // decimals, and blanks around the number are allowed.
    const Case cases[] = {
        {"", 0},        {"  ", 0},    {"abc", 0},       {"1,5", 1.5},
        {"1.5", 1.5},   {" 7 ", 7},   {"-2,25", -2.25}, {"0.00006", 0.0001},
        {"0.00004", 0}, {"1e400", 0}, {"12,3,4", 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(TFeeContainer::AmountValue(c.text), c.value) << c.text;
}

TEST_F(FeeContainerTest, SaveFailureReturnsFalseRollsBackAndStaysModified) {
    TFeeContainer fees(db.get(), dictionary.get());
    fees.Load(1);
    fees.GetColumn(0).SetValue("1");
    // Two lines with the same code break the key of fdetail half way.
    fees.AddLine("F2", "Twice", "5", "");
    // The second F2 line violates the FDETAIL key. Save then returns false, Modified stays set, no
    // transaction is left open, and all five FDETAIL rows of schedule 1 remain.
    EXPECT_FALSE(fees.Save(1));
    EXPECT_TRUE(fees.Modified);
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(Details(1).size(), 5u); // nothing deleted

    // Inside a transaction of the caller, the caller decides.
    db->StartTransaction();
    // With the duplicate line dropped, Save succeeds. Inside the caller's transaction it leaves
    // the transaction open, so the caller's Rollback restores all five rows.
    fees.Lines.pop_back();
    EXPECT_TRUE(fees.Save(1));
    EXPECT_TRUE(db->InTransaction());
    db->Rollback();
    EXPECT_EQ(Details(1).size(), 5u);
}

TEST_F(FeeContainerTest, ReloadAndLoadScheduleLoadOnlyWhenNeeded) {
    TFeeContainer fees(db.get(), dictionary.get());
    // With nothing loaded, Reload leaves Loaded false.
    fees.Reload(); // nothing loaded: nothing happens
    EXPECT_FALSE(fees.Loaded);
    fees.LoadSchedule(2);
    EXPECT_EQ(fees.SchedID, 2);
    fees.GetColumn(0).SetValue("1");
    // LoadSchedule does not reload an id that is already loaded, so the edit survives. Reload
    // reloads regardless and clears Modified.
    fees.LoadSchedule(2); // same schedule: kept as edited
    EXPECT_EQ(fees.GetColumn(0).Amount1, "1");
    fees.Reload();
    EXPECT_EQ(fees.GetColumn(0).Amount1, "60");
    EXPECT_FALSE(fees.Modified);
}

TEST_F(FeeContainerTest, ColumnSettersWithoutContainer) {
    // The constructor sets both reference amounts. SetValue changes Amount1 alone, ResetValue sets
    // Amount1 and RefAmount1, and SetAmount2 sets both second amounts.
    TFeeColumn line("C", "Name", "1", "2");
    EXPECT_EQ(line.RefAmount1, "1");
    EXPECT_EQ(line.RefAmount2, "2");
    line.SetValue("3");
    EXPECT_EQ(line.Amount1, "3");
    EXPECT_EQ(line.RefAmount1, "1");
    line.ResetValue("4");
    EXPECT_EQ(line.Amount1, "4");
    EXPECT_EQ(line.RefAmount1, "4");
    line.SetAmount2("5");
    EXPECT_EQ(line.Amount2, "5");
    EXPECT_EQ(line.RefAmount2, "5");
}

TEST_F(FeeContainerTest, HeaderAddsUpdatesAndDeletesSchedulesWithTheirAmounts) {
    TFeeHeader header(db.get(), dictionary.get());
    // FeeRows set GEN_FEE to 10, so the first new schedule gets 11 and the next call another id.
    const int id = header.AddSchedule("NAT", "SEK", EncodeDate(2024, 7, 1));
    EXPECT_EQ(id, 11);
    EXPECT_NE(header.AddSchedule("NAT", "SEK", EncodeDate(2024, 8, 1)), id);
    TFeeContainer fees(db.get(), dictionary.get());
    fees.Load(id);
    EXPECT_EQ(fees.Currency1, "SEK");
    // A new schedule has no FDETAIL rows, so Save writes one row per NAT line, both in the SEK
    // that AddSchedule put into FSTRUCT.
    ASSERT_TRUE(fees.Save(id));
    EXPECT_EQ(Details(id).size(), 2u);

    // The last argument becomes the schedule's currency, and its quote character survives the
    // update intact.
    header.UpdateSchedule(id, "NAT", EncodeDate(2024, 9, 1), "O'Brien");
    fees.Load(id);
    EXPECT_EQ(fees.Currency1, "O'Brien");

    // DeleteSchedule removes the FEE row and its FDETAIL rows while leaving schedule 1's five rows
    // alone.
    header.DeleteSchedule(id);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FEE WHERE FSCHED_ID = " + std::to_string(id)), 0);
    EXPECT_EQ(Details(id).size(), 0u);
    EXPECT_EQ(Details(1).size(), 5u);
}

TEST_F(FeeContainerTest, OpenSchedulesBindsTheListedKinds) {
    // A one-currency kind whose name needs quoting, to show it is bound, not spliced.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP) "
                            "VALUES (5, '1', 1, 'A''B,C')"));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (6, "
                            "'A''B,C', '2024-01-01', 'EUR')"));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (7, "
                            "'NAT', '2023-01-01', 'SEK')"));
    struct Case {
        const char* kinds;
        Strings ids;
    };
    // With no kinds given, every schedule of a one-currency kind is listed, ordered by kind and
    // then date: A'B,C (6), GHOST (5), NAT 2023 (7) and 2024 (2), NOKIND (4). PCT schedules are
    // never listed, so 'NAT', 'PCT' gives the same as 'NAT'. The text containing ") OR (1=1"
    // matches nothing.
    const Case cases[] = {
        {"", {"6", "5", "7", "2", "4"}}, // every kind but the two-currency ones, by kind, date
        {"'NAT'", {"7", "2"}},
        {"'NAT', 'PCT'", {"7", "2"}},
        {"'PCT'", {}},
        {"'A''B,C'", {"6"}},
        {"'NAT') OR (1=1", {}},
    };
    TFeeHeader header(db.get(), dictionary.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kinds);
        // Each call returns an already open query, whose rows are read here through the fsched_id
        // field.
        std::unique_ptr<TLocalQuery> q = header.OpenSchedules(c.kinds);
        ASSERT_TRUE(q->Active());
        Strings ids;
        for (; !q->Eof(); q->Next())
            ids.push_back(q->FieldByName("fsched_id").AsString());
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(FeeContainerTest, SplitQuotedKinds) {
    struct Case {
        const char* text;
        Strings kinds;
    };
    // Quotes are stripped, commas inside quotes are kept, and a doubled quote becomes one. Blanks
    // around items and empty items are dropped.
    const Case cases[] = {
        {"", {}},
        {"'A'", {"A"}},
        {" 'A' , 'B' ", {"A", "B"}},
        {"'A,B','C'", {"A,B", "C"}},
        {"'O''Neil'", {"O'Neil"}},
        {"A,,B", {"A", "B"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitQuotedKinds(c.text), c.kinds) << c.text;
}

TEST_F(FeeContainerTest, CurrenciesOfAKindAreKeptAcrossLetterCase) {
    TFeeHeader header(db.get(), dictionary.get());
    // The stale entry shows that GetCurrencies replaces the list rather than adding to it.
    TStringList list;
    list.Add("stale");
    // PCT's currency statement lists CHF and EUR by code. The call also records LastKind and fills
    // KindCurrencies, which maps every kind to its currency table regardless of letter case.
    header.GetCurrencies("PCT", list);
    EXPECT_EQ(list.ToVector(), (Strings{"CHF", "EUR"}));
    EXPECT_EQ(header.LastKind, "PCT");
    EXPECT_EQ(header.KindCurrencies.Values("nat"), "NatCurr");

    // Answered from the kept list: a new currency row is not seen.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES "
                            "(9, 303, 'USD')"));
    // "pct" matches LastKind across letter case, so the kept list answers and the newly inserted
    // USD row is not seen.
    header.GetCurrencies("pct", list);
    EXPECT_EQ(list.ToVector(), (Strings{"CHF", "EUR"}));

    // Another kind is read afresh, and a kind with no currency table empties the list. PCT is then
    // re-read and shows USD, so only the last kind's list is kept.
    header.GetCurrencies("NAT", list);
    EXPECT_EQ(list.ToVector(), (Strings{"SEK"}));
    header.GetCurrencies("NOSUCH", list);
    EXPECT_TRUE(list.Empty());
    header.GetCurrencies("PCT", list);
    EXPECT_EQ(list.ToVector(), (Strings{"CHF", "EUR", "USD"}));
}

} // namespace
} // namespace eqir
