// The fee-sheet and fee-line lists and the fees screen on a real database, the screen driven
// by the scripted GUI engine through its registered events.

#include "app/main_window/main_selection.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "platform/sysutils.h"
#include "reference/fees/fee_lists.h"
#include "reference/fees/fees_screen.h"
#include "reference/reference_fixture.h"
#include "reference/tfm_template.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <cstdio>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

/// Kinds EP (three sheets: 1, 2 in EUR, 3 in CHF) and UK (sheets 4 and 5 in GBP); PCT is a
/// two-currency kind (never listed); NOKIND has a sheet but no "localize" row.
class FeesTest : public ReferenceSessionTest {
protected:
    // Seeds the fee tables, builds a data dictionary over the session's connection, limits the fee
    // codes to EP and UK and sets two group entries, all before the screen is registered, so every
    // test starts with the same kinds and a screen that the client's FMFrmFees_ events reach.
    FeesTest() {
        SeedFees();
        user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
        user->Options->FeeCodes.Clear();
        user->Options->FeeCodes.Add("EP");
        user->Options->FeeCodes.Add("UK");
        user->Options->Groups.Clear();
        // The groups test expects the list to show EP as "European Patent-Fees" and UK by its
        // code, with these two entries set.
        user->Options->Groups.Add("European Patent=0<|>");
        user->Options->Groups.Add("=1<|>");
        host.AddScreen(std::make_unique<TFormFees>());
    }

    void SeedFees() {
        // Each row ties a kind to the code table of its fee lines and the code table of its
        // currencies. PCT shares EP's tables under another ID_PARENT. NOKIND gets no row, which is
        // why loading its sheet 7 throws at the end of the deleted-sheet test.
        const char* const localize[] = {"101, '1', 1, 'EP', 'EpFees', 'EpCurr'",
                                        "102, '1', 1, 'UK', 'UkFees', 'UkCurr'",
                                        "103, '1', 3, 'PCT', 'EpFees', 'EpCurr'"};
        for (const char* row : localize)
            Exec(std::string("INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, "
                             "FEECURSOR, FEECURR) VALUES (") +
                 row + ")");
        const std::string lines = "TICODE AS Code, TINAME AS Name, TIVALUE1 AS Amount";
        AddCodeTable(401, "EpFees", lines,
                     {{"001", "Filing fee", "100"}, {"002", "Search fee", "1775"}, {"003", "", ""}});
        AddCodeTable(402, "UkFees", lines, {{"U1", "Application fee", "1234.5"}});
        // EP offers EUR and CHF and UK offers only GBP, which is what cmbCurrency receives when a
        // UK sheet is selected.
        AddCodeTable(403, "EpCurr", "TICODE AS Code", {{"EUR", ""}, {"CHF", ""}});
        AddCodeTable(404, "UkCurr", "TICODE AS Code", {{"GBP", ""}});
        // Sheets 1 to 3 belong to EP, 4 and 5 to UK, 6 to PCT and 7 to NOKIND. Within an open
        // group the list shows them in date order.
        const char* const fees[] = {"1, 'EP', '2024-01-01', 'EUR'", "2, 'EP', '2024-04-01', 'EUR'",
                                    "3, 'EP', '2024-07-01', 'CHF'", "4, 'UK', '2024-01-01', 'GBP'",
                                    "5, 'UK', '2024-06-01', 'GBP'", "6, 'PCT', '2024-01-01', 'EUR'",
                                    "7, 'NOKIND', '2024-01-01', 'EUR'"};
        for (const char* row : fees)
            Exec(std::string("INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (") + row +
                 ")");
        // Stored amounts: sheet 1 has 001=110.5 and 002=1800, sheet 2 has 001=120 and sheet 4 has
        // U1=1234.5. Sheets 3, 5, 6 and 7 have none.
        const char* const details[] = {"1, 'EUR', '001', 110.5", "1, 'EUR', '002', 1800",
                                       "4, 'GBP', 'U1', 1234.5", "2, 'EUR', '001', 120"};
        for (const char* row : details)
            Exec(std::string("INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, "
                             "FMODE) VALUES (") +
                 row + ", 0, 0)");
        // With the generator at 100, the first sheet the screen makes gets FSCHED_ID 101, as the
        // new-sheet test expects.
        Exec("SET GENERATOR GEN_FEE TO 100");
    }

    /// The fee-sheet list as the main window makes it before opening the screen.
    TQZFeeFormList& MakeList(const std::string& filter = "EP,UK,NOKIND") {
        // The list is built from the name of the currency control and a comma-separated filter of
        // kinds. It is stored on the session and read back through FeeListOf in its own type. The
        // default filter leaves PCT out.
        user->FeeList = services.CreateFeeFormList(*user, "cmbCurrency", filter);
        TQZFeeFormList* list = FeeListOf(*user);
        EXPECT_NE(list, nullptr);
        return *list;
    }
    /// Creates and shows the screen through its events.
    TQZFeeFormList& OpenScreen() {
        TQZFeeFormList& list = MakeList();
        // Create comes before show, in the order the client sends them. Show is the event that
        // opens the first group and selects its first sheet.
        client.Send("FMFrmFees_OnCreate");
        client.Send("FMFrmFees_OnShow");
        return list;
    }

    // Reads one cell's text as the grid would paint it. The three attributes start unset and are
    // dropped.
    static std::string Cell(TDGDataListServer& grid, int column, int row) {
        std::int32_t a = GridAttrUnset, b = GridAttrUnset, c = GridAttrUnset;
        std::string text;
        grid.GetCell(column, row, a, b, c, text);
        return text;
    }
    // Joins a row's cells with "|". Rows past the end give empty cells, so with three columns they
    // read "||".
    static Strings RowTexts(TDGDataListServer& grid, int rows, int columns = 3) {
        Strings out;
        for (int r = 0; r < rows; ++r) {
            std::string line;
            for (int c = 0; c < columns; ++c)
                line += (c ? "|" : "") + Cell(grid, c, r);
            out.push_back(line);
        }
        return out;
    }
    // Builds the label of a sheet row: the short date text followed by the currency in brackets.
    // For example, Sheet(2024, 1, 1, "EUR") gives the date text of 1 January 2024 followed by
    // "(EUR)".
    static std::string Sheet(int y, int m, int d, const std::string& currency) {
        return ShortDateText(EncodeDate(y, m, d)) + "(" + currency + ")";
    }
    /// Committed amounts of a sheet as "curr/seqno=sum", read on another connection.
    Strings Amounts(int sheet) {
        Strings out;
        // The admin connection sees only committed rows, so these amounts show what a save has
        // written, not what the screen's open transaction holds.
        auto q = admin->NewQuery();
        q->SetSQL("SELECT FCURR, FSEQNO, FSUM FROM FDETAIL WHERE FSCHED_ID = :S ORDER BY FCURR, "
                  "FSEQNO");
        q->ParamByName("S").SetAsInteger(sheet);
        q->Open();
        for (; !q->Eof(); q->Next()) {
            char sum[64];
            // Formats to two decimals, so a stored 1800 reads "EUR/002=1800.00". Currency and line
            // code are trimmed so padded values compare as written.
            std::snprintf(sum, sizeof sum, "%.2f", q->Fields(2).AsFloat());
            out.push_back(Trim(q->Fields(0).AsString()) + "/" + Trim(q->Fields(1).AsString()) +
                          "=" + sum);
        }
        return out;
    }
    /// The last value of an OUTPUT item, in the answers the client received or, after them,
    /// in the session's pending output; "<none>" when there is none.
    /// Booleans read "0" and "1" as the client receives them.
    std::string Out(const std::string& name, std::size_t from = 0) const {
        // Maps booleans only for values found through Last. Values taken from the client's history
        // are returned as received.
        std::string value = Last(name);
        if (value == "False" || value == "True")
            return value == "True" ? "1" : "0";
        if (value != "<none>")
            return value;
        const auto& history = client.History();
        // Walks the answers from newest to oldest and stops before the first `from` of them.
        // Passing the history size taken before a Send therefore limits the search to answers
        // received after it. Within one answer, the last item with the name wins.
        for (auto it = history.rbegin(); it != history.rend() - static_cast<std::ptrdiff_t>(from);
             ++it)
            for (auto item = it->Output.rbegin(); item != it->Output.rend(); ++item)
                if (item->Name == name)
                    return item->Value;
        return "<none>";
    }
    std::string LastBox() const {
        return client.MessageBoxes().empty() ? "<none>" : client.MessageBoxes().back().Value;
    }

    // Bound to the fixture's session. Tests that open a second session give that session its own
    // client.
    TScriptedClient client{*user};
};

// Amount texts accept a comma or a point as the decimal separator. Mixed separators, exponent
// overflow, junk, a bare exponent and values beyond the ten-thousandth range all read as zero and
// show "0.00". Shown amounts carry thousands separators and two decimals.
TEST_F(FeesTest, AmountTextsAndDatesAreLocaleFree) {
    // Each case gives the typed text, the text a grid cell shows for it and the value read from
    // it.
    const struct {
        const char* In;
        const char* Shown;
        double Value;
    } cases[] = {
        {"12,5", "12.50", 12.5},
        {"12.5", "12.50", 12.5},
        {"1.234,5", "0.00", 0},
        {"abc", "0.00", 0},
        {"", "0.00", 0},
        {"1e400", "0.00", 0},
        {"12345678901234567890", "0.00", 0},
        {"1234567.891", "1,234,567.89", 1234567.891},
        {"-1234.5", "-1,234.50", -1234.5},
        {"999", "999.00", 999},
        // Half a cent rounds up, as a currency value is shown; no binary fraction below it.
        {"2.675", "2.68", 2.675},
        {"1.005", "1.01", 1.005},
        {"0.125", "0.13", 0.125},
        {"-2.675", "-2.68", -2.675},
        {"2.6749", "2.67", 2.6749},
        {"0,005", "0.01", 0.005},
        {"1.0049", "1.00", 1.0049},
        {"2.67E0", "2.67", 2.67},
        // Read to ten-thousandths first, as a currency value holds them.
        {"0.00005", "0.00", 0.0001},
        {"0.00004", "0.00", 0},
        {"922337203685477.5807", "922,337,203,685,477.58", 922337203685477.5807},
        {"922337203685477.5808", "0.00", 0},
        {"1e", "0.00", 0},
        {"1.2.3", "0.00", 0},
    };
    // The largest accepted text is INT64_MAX counted in ten-thousandths, 922337203685477.5807. One
    // unit more no longer fits and reads as zero, like the twenty-digit integer text does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(FeeAmountText(c.In), c.Shown);
        EXPECT_DOUBLE_EQ(FeeAmountValue(c.In), c.Value);
    }
    // Editor text rounds half up to two decimals. With the UK mask, the whole part is padded to
    // six digits after any sign: 1234.5 gives "001234.50" and -1234.5 gives "-001234.50".
    const struct {
        double Value;
        bool UkMask;
        const char* Offered;
    } editor[] = {{1234.5, true, "001234.50"},  {1234.5, false, "1234.50"},
                  {0, true, "000000.00"},       {2.675, false, "2.68"},
                  {1.005, true, "000001.01"},   {-0.125, false, "-0.13"},
                  {-1234.5, true, "-001234.50"}};
    for (const auto& e : editor)
        EXPECT_EQ(FeeEditorText(e.Value, e.UkMask), e.Offered) << e.Value << " " << e.UkMask;
    // Ten-thousandth units and their text convert both ways. 26750 is "2.675", trailing zeros and
    // a bare point are dropped (-30000 is "-3"), and 1 is "0.0001".
    const struct {
        std::int64_t Units;
        const char* Text;
    } units[] = {{26750, "2.675"}, {-30000, "-3"},  {1, "0.0001"},
                 {0, "0"},         {-5, "-0.0005"}, {INT64_MAX, "922337203685477.5807"}};
    for (const auto& u : units) {
        EXPECT_EQ(FeeUnitsText(u.Units), u.Text);
        EXPECT_EQ(FeeAmountUnits(u.Text), u.Units) << u.Text;
    }
    // A date survives a round trip through its short text. An impossible day, stray text and an
    // incomplete date give no date at all rather than a near one.
    const TDateTime date = EncodeDate(2006, 2, 28);
    EXPECT_EQ(ShortDateTextToDate(ShortDateText(date)), date);
    for (const char* bad : {"", "31.02.2006", "x", "1.1"})
        EXPECT_FALSE(ShortDateTextToDate(bad).has_value()) << bad;
}

// Groups start closed. A mouse down opens or closes a group only in column 0, a double click does
// so in any column of a group row, and visible rows are renumbered after each change.
TEST_F(FeesTest, GroupsOpenAndCloseAndMapVisibleRows) {
    TQZFeeFormList& list = MakeList();
    list.Reload();
    // NOKIND has no "localize" row and PCT is a two-currency kind: neither is listed.
    ASSERT_EQ(list.VisibleRowCount, 2);
    EXPECT_EQ(RowTexts(list, 2), (Strings{"disclosure_closed|European Patent-Fees|",
                                          "disclosure_closed|UK|"}));
    // MouseDown takes its row and column from the session's inputs, as the client would send them.
    user->SetInput("sgdNavigation._Row", Variant(0));
    user->SetInput("sgdNavigation.MouseCol", Variant(2));
    list.OnMouseDown(); // not column 0: nothing opens
    EXPECT_EQ(list.VisibleRowCount, 2);
    user->SetInput("sgdNavigation.MouseCol", Variant(0));
    list.OnMouseDown();
    // With EP open, the rows are EP, its three sheets by date, then UK. The sixth row, past the
    // end, paints empty.
    ASSERT_EQ(list.VisibleRowCount, 5);
    EXPECT_EQ(RowTexts(list, 6),
              (Strings{"disclosure_open|European Patent-Fees|",
                       "|" + Sheet(2024, 1, 1, "EUR") + "|", "|" + Sheet(2024, 4, 1, "EUR") + "|",
                       "|" + Sheet(2024, 7, 1, "CHF") + "|", "disclosure_closed|UK|", "||"}));
    EXPECT_EQ(Out("sgdNavigation._RowCount"), "5");
    // A double click anywhere in a group row toggles it; on a sheet row it does nothing.
    list.OnDblClick(1, 4);
    EXPECT_EQ(list.VisibleRowCount, 7);
    list.OnDblClick(2, 2);
    EXPECT_EQ(list.VisibleRowCount, 7);
    // Closing EP leaves EP, UK, 4 and 5, so row 2 is now sheet 4.
    list.OnDblClick(0, 0);
    EXPECT_EQ(list.VisibleRowCount, 4);
    EXPECT_EQ(Cell(list, 1, 2), Sheet(2024, 1, 1, "GBP"));

    // Selecting a sheet row fills the current sheet, currency, date and group, and sends UK's only
    // currency to cmbCurrency.
    list.SelectRow(2);
    EXPECT_EQ(list.CurrentSheetId, 4);
    EXPECT_EQ(list.CurrentCurrency, "GBP");
    EXPECT_EQ(list.CurrentDate, EncodeDate(2024, 1, 1));
    EXPECT_EQ(list.CurrentGroup, "UK");
    EXPECT_EQ(Out("cmbCurrency.ItemsString"), "GBP");
    // Painting any row leaves the current one as it is.
    for (int row : {0, 1, 3, 99})
        for (int column = 0; column < 3; ++column)
            Cell(list, column, row);
    EXPECT_EQ(list.CurrentSheetId, 4);
    EXPECT_EQ(list.CurrentRow, 2);
    // A row below zero or past the last visible one clears the selection instead of keeping the
    // previous sheet.
    for (int row : {-1, 4, 1 << 30}) {
        list.SelectRow(row);
        EXPECT_EQ(list.CurrentSheetId, -1) << row;
        EXPECT_FALSE(list.IsGroupRow) << row;
        EXPECT_EQ(list.CurrentGroup, "") << row;
    }
}

TEST_F(FeesTest, AnEmptyFilterGivesADisabledGridWithItsText) {
    // None of these filters lists a kind: an empty filter, blank entries only, and a kind that has
    // no sheets.
    for (const char* filter : {"", " , ", "NOSHEETS"}) {
        SCOPED_TRACE(filter);
        TQZFeeFormList& list = MakeList(filter);
        // Cleared so that Out reads only this pass's output. No Send happens here, so the history
        // adds nothing.
        user->Output.Clear();
        list.OnInitGrid();
        list.Reload();
        EXPECT_EQ(list.VisibleRowCount, 0);
        EXPECT_EQ(Out("sgdNavigation.Enabled"), "0");
        EXPECT_EQ(Out(".EmptyGrid").empty(), false);
        EXPECT_EQ(list.EmptyText, "There are no items to show in this view");
        EXPECT_TRUE(list.IsEmpty);
        // An empty list sends no row count at all, not a zero.
        EXPECT_EQ(Out("sgdNavigation._RowCount"), "<none>");
        EXPECT_EQ(list.AddSheet(), -1); // no group selected: nothing
    }
    // No pass wrote anything, so all seven sheets are still stored.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM FEE"), Strings{"7"});
}

// Show opens EP and selects sheet 1. The fixture's session has the privilege and takes the lock,
// so the amounts are editable and no box appears.
TEST_F(FeesTest, ShowOpensTheFirstGroupAndShowsItsFirstSheet) {
    TQZFeeFormList& list = OpenScreen();
    ASSERT_NE(list.Details, nullptr);
    EXPECT_EQ(list.VisibleRowCount, 5);
    EXPECT_EQ(list.CurrentSheetId, 1);
    EXPECT_EQ(list.Details->ShownSheetId, 1);
    EXPECT_FALSE(list.Details->ReadOnly);
    EXPECT_EQ(Out("cmbCurrency._Text"), "EUR");
    EXPECT_EQ(Out("dedtDate.DateString"), "01.01.2024");
    EXPECT_EQ(Out("dedtDate.OnChange"), "FMFrmFees_dedtDate_OnChange");
    EXPECT_EQ(Out("trvFees.Visible"), "0");
    EXPECT_EQ(Out("sgdNavigation.DataList"), "FeeFormList");
    EXPECT_EQ(Out("sgdFees.DataList"), "FeeDetailGridList");
    EXPECT_EQ(RowTexts(*list.Details, 4),
              (Strings{"  001 Filing fee|  110.50|  110.50", "  002 Search fee|  1,800.00|  1,800.00",
                       "  003  old fee \" 003 \"|  0.00|  0.00", "||"}));
    EXPECT_EQ(LastBox(), "<none>");
}

// An edit changes only the edited column and marks the sheet in the list. The stored column
// follows only after a save, and the database sees nothing before it.
TEST_F(FeesTest, AmountsAreEditedSavedAndShownInBothColumns) {
    TQZFeeFormList& list = OpenScreen();
    client.Send("FMFrmFees_sgdFees_OnBeginEditorClick", {{"Row", "0"}});
    EXPECT_EQ(Out("sgdFees.Columns[2].Editor.StrFloat"), "110.50");
    // "12,5" reads as 12.5 and "abc" reads as 0. Rows 7 and -1 lie outside the three lines, and
    // the save below stores no row for them.
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "12,5"}});
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "1"}, {"Text", "abc"}});
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "7"}, {"Text", "5"}});
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "-1"}, {"Text", "5"}});
    EXPECT_EQ(Cell(*list.Details, 1, 0), "  110.50");
    EXPECT_EQ(Cell(*list.Details, 2, 0), "  12.50");
    // Column 2 of sheet 1's row carries the mark of unsaved changes.
    EXPECT_EQ(Cell(list, 2, 1), "RevertChanges");
    EXPECT_EQ(Out("spbSaveAll.Enabled"), "1");
    client.Send("FMFrmFees_sgdFees_OnDLClick", {{"sgdFees._Row", "0"}});
    EXPECT_EQ(Out("mniRevertChanges.Enabled"), "1");
    // Nothing is seen outside before the save.
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=110.50", "EUR/002=1800.00"}));

    client.Send("FMFrmFees_spbSaveAll_OnClick");
    // The save writes every line of the sheet, including 003 at 0.00. It then clears the mark,
    // copies the edited amounts into the stored column, disables Save all and asks the client to
    // locate the list row.
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=12.50", "EUR/002=0.00", "EUR/003=0.00"}));
    EXPECT_EQ(Cell(list, 2, 1), "");
    EXPECT_EQ(Cell(*list.Details, 1, 0), "  12.50");
    EXPECT_EQ(Cell(*list.Details, 2, 0), "  12.50");
    EXPECT_EQ(Out("spbSaveAll.Enabled"), "0");
    EXPECT_EQ(Out("Client._Callback"), "FeeFormList_Locate");
    // Save all again keeps the lock for its holder.
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(LastBox(), "<none>");
    EXPECT_FALSE(list.Details->ReadOnly);
}

// Half-cent amounts round half up for display (2.675 to 2.68, 1.005 to 1.01, 0.125 to 0.13), but
// they are stored to the ten-thousandth.
TEST_F(FeesTest, HalfCentAmountsAreShownEditedAndStoredAsDecimals) {
    Exec("UPDATE FDETAIL SET FSUM = 2.675 WHERE FSCHED_ID = 1 AND FSEQNO = '001'");
    Exec("UPDATE FDETAIL SET FSUM = 1.005 WHERE FSCHED_ID = 1 AND FSEQNO = '002'");
    Exec("INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES (1, 'EUR', "
         "'003', 0.125, 0, 0)");
    TQZFeeFormList& list = OpenScreen();
    EXPECT_EQ(Cell(*list.Details, 1, 0), "  2.68");
    EXPECT_EQ(Cell(*list.Details, 2, 0), "  2.68");
    EXPECT_EQ(Cell(*list.Details, 1, 1), "  1.01");
    EXPECT_EQ(Cell(*list.Details, 1, 2), "  0.13");
    client.Send("FMFrmFees_sgdFees_OnBeginEditorClick", {{"Row", "0"}});
    EXPECT_EQ(Out("sgdFees.Columns[2].Editor.StrFloat"), "2.68");
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "1"}, {"Text", "0,005"}});
    EXPECT_EQ(Cell(*list.Details, 2, 1), "  0.01");
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    // The amounts as stored, to the ten-thousandth.
    EXPECT_EQ(Column("SELECT FSEQNO || '=' || CAST(FSUM * 10000 AS INTEGER) FROM FDETAIL WHERE "
                     "FSCHED_ID = 1 ORDER BY FSEQNO"),
              (Strings{"001=26750", "002=50", "003=1250"}));
}

// With EP open the rows are EP, 1, 2, 3 and UK, so row 4 is UK. Once UK is open, row 5 is sheet 4.
// The UK editor gets its value through Text in the padded mask, not through StrFloat.
TEST_F(FeesTest, TheUkKindIsEditedInItsMask) {
    TQZFeeFormList& list = OpenScreen();
    user->SetInput("sgdNavigation._Row", Variant(4));
    TFormFees::MouseDown(*user); // opens UK
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "5"}});
    ASSERT_EQ(list.CurrentSheetId, 4);
    client.Send("FMFrmFees_sgdFees_OnBeginEditorClick", {{"Row", "0"}});
    EXPECT_EQ(Out("sgdFees.Columns[2].Editor.Text"), "001234.50");
}

// Revert all drops the edits and reads the list again with every group closed. EP has to be opened
// and sheet 1 selected again before its stored 110.50 shows, which the database still holds.
TEST_F(FeesTest, RevertAllBringsBackTheStoredAmountsAndTheRows) {
    TQZFeeFormList& list = OpenScreen();
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "99"}});
    client.Send("FMFrmFees_mniRevertAll_OnClick", {{"sgdNavigation._Row", "1"}});
    EXPECT_FALSE(list.HasChanges());
    EXPECT_EQ(list.VisibleRowCount, 2); // read again, all groups closed
    EXPECT_EQ(Out("sgdNavigation._Click"), "");
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "0"}});
    user->SetInput("sgdNavigation._Row", Variant(0));
    TFormFees::MouseDown(*user);
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "1"}});
    ASSERT_EQ(list.Details->ShownSheetId, 1);
    EXPECT_EQ(Cell(*list.Details, 2, 0), "  110.50");
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=110.50", "EUR/002=1800.00"}));
}

TEST_F(FeesTest, ANewSheetOpensItsClosedGroupAndIsSelectedAtItsEnd) {
    TQZFeeFormList& list = OpenScreen();
    // Close EP, select the UK group row (closed), make a sheet older than the others.
    list.OnDblClick(0, 0);
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "1"}});
    ASSERT_TRUE(list.IsGroupRow);
    client.Send("FMFrmFees_spbNew_OnClick");
    EXPECT_EQ(Out("cmbCurrency.Enabled"), "1");
    EXPECT_TRUE(list.NewSheet);
    // Sent while NewSheet is set, the date change makes the sheet. It gets id 101, UK opens, and
    // the new row is added at the end (row 4) even though its date is older than the other sheets.
    client.Send("FMFrmFees_dedtDate_OnChange",
                {{"cmbCurrency._Text", "GBP"}, {"dedtDate.DateString", "01.01.2020"}});
    EXPECT_FALSE(list.NewSheet);
    EXPECT_EQ(list.VisibleRowCount, 5); // EP closed, UK opened with its two sheets and the new
    EXPECT_EQ(list.CurrentRow, 4);
    EXPECT_EQ(Out("sgdNavigation._Row"), "4");
    EXPECT_EQ(Cell(list, 1, 4), Sheet(2020, 1, 1, "GBP"));
    EXPECT_EQ(Cell(list, 2, 4), "RevertChanges");
    EXPECT_EQ(list.CurrentSheetId, 101);
    EXPECT_EQ(list.Details->ShownSheetId, 101);
    // Re-dating the current sheet writes it and renames its row.
    client.Send("FMFrmFees_dedtDate_OnChange",
                {{"cmbCurrency._Text", "GBP"}, {"dedtDate.DateString", "31.02.2006"}});
    EXPECT_EQ(Cell(list, 1, 4), ShortDateText(0) + "(GBP)");
    client.Send("FMFrmFees_dedtDate_OnChange",
                {{"cmbCurrency._Text", "XXX"}, {"dedtDate.DateString", "02.03.2021"}});
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    // FDATE comes back in the database's own text form, not the screen's short form.
    EXPECT_EQ(Column("SELECT FAPP || '/' || FSTRUCT || '/' || FDATE FROM FEE WHERE FSCHED_ID = 101"),
              Strings{"UK/XXX/02-MAR-2021"});
}

TEST_F(FeesTest, DeletingTheLastSheetSelectsTheRowAboveAndAGroupRowAsksNothing) {
    TQZFeeFormList& list = OpenScreen();
    user->SetInput("sgdNavigation._Row", Variant(4));
    TFormFees::MouseDown(*user); // rows: EP, 1, 2, 3, UK, 4, 5
    ASSERT_EQ(list.VisibleRowCount, 7);
    // Row 4 is the UK group row. Delete asks nothing there, nor for a negative or unreadable row.
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "4"}});
    EXPECT_EQ(client.MessageBoxes().size(), 0u);
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "-3"}});
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "x"}});
    EXPECT_EQ(client.MessageBoxes().size(), 0u);
    // Answered without being asked: refused before the handler.
    client.Send("FMFrmFees_mniDelete_OnClick1", {{"ModalResult", "0"}});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM FEE"), Strings{"7"});

    // A queued answer goes to the next box. ModalResult 1 picks the second button, Cancel, so
    // every row stays.
    client.AnswerMessageBox({{"ModalResult", "1"}});
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "6"}});
    EXPECT_EQ(list.VisibleRowCount, 7);
    // ModalResult 0 picks OK. Sheet 5, in the last row, goes, and the selection moves up to row 5,
    // which holds sheet 4.
    client.AnswerMessageBox({{"ModalResult", "0"}});
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "6"}});
    ASSERT_EQ(client.MessageBoxes().size(), 2u);
    EXPECT_EQ(client.MessageBoxes()[1].Value,
              "Warning<|>Do you wish to delete?<|>0<|>&OK,&Cancel<|>FMFrmFees_mniDelete_OnClick1");
    EXPECT_EQ(list.VisibleRowCount, 6);
    EXPECT_EQ(list.CurrentRow, 5);
    EXPECT_EQ(list.CurrentSheetId, 4);
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM FEE WHERE FSCHED_ID = 5"), Strings{"0"});
    // A sheet with amounts goes with them.
    client.AnswerMessageBox({{"ModalResult", "0"}});
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "5"}});
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM FDETAIL WHERE FSCHED_ID = 4"), Strings{"0"});
    EXPECT_EQ(Cell(list, 0, 4), "disclosure_open"); // the group stays without sheets
}

TEST_F(FeesTest, TheCloseQuestion) {
    const struct {
        const char* Answer;
        bool Closed;
        Strings Stored;
    } cases[] = {
        {"0", true, {"EUR/001=7.00", "EUR/002=1800.00", "EUR/003=0.00"}},
        {"1", true, {"EUR/001=110.50", "EUR/002=1800.00"}},
        {"2", false, {"EUR/001=110.50", "EUR/002=1800.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        TQZFeeFormList& list = OpenScreen();
        client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "7"}});
        user->Output.Clear();
        // Output is cleared and the history size is marked, so Out reads only what this close
        // produced.
        const std::size_t mark = client.History().size();
        client.AnswerMessageBox({{"ModalResult", c.Answer}});
        client.Send("FMFrmFees_OnCloseQuery");
        EXPECT_EQ(Out("CanClose", mark), "0");
        EXPECT_EQ(Out("FMFrmFees._Close", mark) == "0", c.Closed);
        EXPECT_EQ(Amounts(1), c.Stored);
        // Closing ends the screen's transaction. Staying open keeps both the transaction and the
        // unsaved edit.
        EXPECT_EQ(user->Database->InTransaction(), !c.Closed);
        if (!c.Closed) {
            EXPECT_TRUE(list.HasChanges());
        }
        // Destroy frees the session's list and ends any transaction still open.
        client.Send("FMFrmFees_OnDestroy");
        EXPECT_EQ(user->FeeList, nullptr);
        EXPECT_FALSE(user->Database->InTransaction());
        // Put the amount back for the next case.
        Exec("UPDATE FDETAIL SET FSUM = 110.5 WHERE FSCHED_ID = 1 AND FSEQNO = '001'");
        Exec("DELETE FROM FDETAIL WHERE FSCHED_ID = 1 AND FSEQNO = '003'");
    }
    // Without changes the close asks nothing and ends the screen's transaction.
    OpenScreen();
    ASSERT_TRUE(user->Database->InTransaction());
    const std::size_t boxes = client.MessageBoxes().size();
    user->Output.Clear();
    const std::size_t mark = client.History().size();
    client.Send("FMFrmFees_OnCloseQuery");
    EXPECT_EQ(client.MessageBoxes().size(), boxes);
    EXPECT_EQ(Out("CanClose", mark), "<none>");
    EXPECT_FALSE(user->Database->InTransaction());
}

// Granted nothing, the session sees the amounts read-only. Edits, New, Delete and date changes are
// all ignored, no delete question is shown, and the save leaves EP's three sheets as seeded.
TEST_F(FeesTest, WithoutThePrivilegeTheListIsReadOnlyAndSheetsStay) {
    Grant({});
    TQZFeeFormList& list = OpenScreen();
    EXPECT_TRUE(list.Details->ReadOnly);
    EXPECT_EQ(Out("sgdFees.Columns[2].ReadOnly"), "1");
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "7"}});
    EXPECT_FALSE(list.HasChanges());
    client.Send("FMFrmFees_spbNew_OnClick");
    EXPECT_FALSE(list.NewSheet);
    client.Send("FMFrmFees_spbDelete_OnClick", {{"sgdNavigation._Row", "1"}});
    client.Send("FMFrmFees_dedtDate_OnChange",
                {{"cmbCurrency._Text", "EUR"}, {"dedtDate.DateString", "01.01.2020"}});
    EXPECT_FALSE(list.HasChanges());
    for (const auto& box : client.MessageBoxes())
        EXPECT_EQ(box.Value.find("Do you wish to delete?"), std::string::npos);
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(Column("SELECT COUNT(*) || '/' || MIN(FDATE) FROM FEE WHERE FAPP = 'EP'"),
              Strings{"3/01-JAN-2024"});
}

class FeeLockTest : public FeesTest {
protected:
    /// A second administrator's session on its own connection.
    std::unique_ptr<TUser> SecondSession() {
        // Uses the fixture's fake services but opens its own connection on the same database file,
        // so the lock is held per connection. Its filter is EP only, so its list shows EP and
        // three sheets.
        auto other =
            std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        other->IsLoggedIn = true;
        other->OpenDatabase(databasePath, TestLogin());
        other->TVROUser::UserID = AdministratorUserId;
        other->Options->FeeCodes.Add("EP");
        other->DataDictionary = std::make_unique<TFQDataBase>(Now(), other->Database.get());
        other->FeeList = services.CreateFeeFormList(*other, "cmbCurrency", "EP");
        return other;
    }

    /// The screen opened in a second session, as its client opens it.
    struct TOtherScreen {
        std::unique_ptr<TUser> Session;
        std::unique_ptr<TScriptedClient> Client;
        std::size_t Boxes() const { return Client->MessageBoxes().size(); }
        /// Its amounts are read-only (the lock is someone else's).
        bool ReadOnly() const {
            // A session whose list is gone counts as read-only.
            const TQZFeeFormList* list = FeeListOf(*Session);
            return !list || list->Details->ReadOnly;
        }
        void Close() { Client->Send("FMFrmFees_OnDestroy"); }
    };
    // Opens the screen as a client would, create then show, on the second session's own client.
    TOtherScreen OpenInAnotherSession() {
        TOtherScreen screen;
        screen.Session = SecondSession();
        screen.Client = std::make_unique<TScriptedClient>(*screen.Session);
        screen.Client->Send("FMFrmFees_OnCreate");
        screen.Client->Send("FMFrmFees_OnShow");
        return screen;
    }
};

// The second session opens while the first holds the lock. It gets one warning box and read-only
// amounts, yet still lists EP with its sheets.
TEST_F(FeeLockTest, TheSecondSessionIsReadOnlyUntilTheFirstEnds) {
    OpenScreen();
    auto other = SecondSession();
    TScriptedClient second(*other);
    second.Send("FMFrmFees_OnCreate");
    second.Send("FMFrmFees_OnShow");
    ASSERT_EQ(second.MessageBoxes().size(), 1u);
    EXPECT_EQ(second.MessageBoxes()[0].Value,
              "Warning<|>Fee is locked by other user.<|>0<|>&OK<|>");
    TQZFeeFormList* list = FeeListOf(*other);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->Details->ReadOnly);
    // The lock does not guard the sheets.
    EXPECT_EQ(list->VisibleRowCount, 4);

    client.Send("FMFrmFees_OnDestroy");
    user.reset(); // the holder's connection ends
    // With the holder gone, Revert all in the second session makes its amounts editable without
    // showing another box.
    second.Send("FMFrmFees_spbRevertAll_OnClick", {{"sgdNavigation._Row", "1"}});
    EXPECT_EQ(second.MessageBoxes().size(), 1u);
    EXPECT_FALSE(list->Details->ReadOnly);
    second.Send("FMFrmFees_OnDestroy");
}

// A session without the privilege takes no lock, so a later session opens with no warning and can
// edit.
TEST_F(FeeLockTest, ASessionThatMayNotChangeFeesLeavesTheLockFree) {
    Grant({});
    TQZFeeFormList& reader = OpenScreen();
    EXPECT_TRUE(reader.Details->ReadOnly);
    EXPECT_EQ(client.MessageBoxes().size(), 0u);
    TOtherScreen second = OpenInAnotherSession();
    EXPECT_EQ(second.Boxes(), 0u);
    EXPECT_FALSE(second.ReadOnly());
    second.Close();
}

// Each case ends the screen a different way, then another session must open it without a warning
// and be able to edit.
TEST_F(FeeLockTest, TheLockGoesWhenTheScreenCloses) {
    const struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Answer; // to the close question
        bool Edit;
        bool CloseQuery; // false: destroyed without its close question
    } cases[] = {
        {"close without changes", {}, false, true},
        {"close saving the changes", {{"ModalResult", "0"}}, true, true},
        {"close dropping the changes", {{"ModalResult", "1"}}, true, true},
        {"destroyed without its close question", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenScreen();
        if (c.Edit)
            client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "7"}});
        if (!c.Answer.empty())
            client.AnswerMessageBox(c.Answer);
        if (c.CloseQuery)
            client.Send("FMFrmFees_OnCloseQuery");
        else
            client.Send("FMFrmFees_OnDestroy");
        // The session goes on; another one may now change fees.
        TOtherScreen second = OpenInAnotherSession();
        EXPECT_EQ(second.Boxes(), 0u);
        EXPECT_FALSE(second.ReadOnly());
        second.Close();
        // Destroy is still sent after a close question, so the next case opens a fresh list.
        if (c.CloseQuery)
            client.Send("FMFrmFees_OnDestroy");
    }
    // The lock of the screen still open is its own: another session's is never released.
    TOtherScreen second = OpenInAnotherSession();
    EXPECT_EQ(second.Boxes(), 0u);
    TOtherScreen third = OpenInAnotherSession();
    third.Close();
    ASSERT_EQ(third.Boxes(), 1u);
    TOtherScreen fourth = OpenInAnotherSession();
    EXPECT_EQ(fourth.Boxes(), 1u);
    fourth.Close();
    second.Close();
}

TEST_F(FeesTest, AFailedWriteOfASheetLeavesItsAmountsInTheScreensTransaction) {
    // The database refuses one amount: the lines' delete succeeds, an insert after it fails.
    Exec("ALTER TABLE FDETAIL ADD CONSTRAINT CK_NOT_13 CHECK (FSUM <> 13)");
    TQZFeeFormList& list = OpenScreen();
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "1"}, {"Text", "13"}});
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    ASSERT_FALSE(client.MessageBoxes().empty());
    EXPECT_EQ(client.MessageBoxes().back().Value.rfind("Database error<|>", 0), 0u);
    // The failed save keeps the screen's transaction open and its edits pending.
    ASSERT_TRUE(user->Database->InTransaction());
    EXPECT_TRUE(list.HasChanges());
    // Read inside the screen's transaction: the sheet still has its amounts.
    const auto inTransaction = [&] {
        Strings out;
        auto q = user->Database->NewQuery();
        // The cast rounds 110.5 to 111, so the first line reads "001=111".
        q->SetSQL("SELECT FSEQNO || '=' || CAST(FSUM AS INTEGER) FROM FDETAIL WHERE FSCHED_ID = 1 "
                  "ORDER BY FSEQNO");
        q->Open();
        for (; !q->Eof(); q->Next())
            out.push_back(q->Fields(0).AsString());
        return out;
    };
    // Both stored lines are still there, so the refused insert did not leave the sheet stripped of
    // its lines.
    EXPECT_EQ(inTransaction(), (Strings{"001=111", "002=1800"}));
    // Corrected, the next save writes the sheet whole.
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "1"}, {"Text", "14"}});
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_FALSE(list.HasChanges());
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=110.50", "EUR/002=14.00", "EUR/003=0.00"}));
}

TEST_F(FeesTest, SaveAllEndsOnlyTheScreensOwnTransaction) {
    // The connection has a transaction of another part of the session open, with a write.
    user->Database->StartTransaction();
    ASSERT_TRUE(user->Database->ExecSQL("UPDATE FEE SET FREMARK = 'pending' WHERE FSCHED_ID = 5"));
    TQZFeeFormList& list = OpenScreen();
    EXPECT_FALSE(list.OwnTransaction);
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    client.Send("FMFrmFees_spbRevertAll_OnClick", {{"sgdNavigation._Row", "1"}});
    client.Send("FMFrmFees_OnCloseQuery");
    // Save all, revert all and close leave that transaction open. Its write stays invisible to
    // other connections until it is committed.
    EXPECT_TRUE(user->Database->InTransaction());
    EXPECT_EQ(Column("SELECT COALESCE(FREMARK, '-') FROM FEE WHERE FSCHED_ID = 5"), Strings{"-"});
    user->Database->Commit();
    EXPECT_EQ(Column("SELECT COALESCE(FREMARK, '-') FROM FEE WHERE FSCHED_ID = 5"),
              Strings{"pending"});
}

TEST_F(FeeLockTest, AConflictingWriteShowsTheErrorAndKeepsTheChanges) {
    TQZFeeFormList& list = OpenScreen();
    client.Send("FMFrmFees_sgdFees_OnEndEditorClick", {{"Row", "0"}, {"Text", "55"}});
    // Another connection holds sheet 1's amounts in its open transaction.
    auto blocker = ConnectTestDatabase(databasePath);
    blocker->StartTransaction();
    // The blocker now holds sheet 1's detail rows, so the screen's write of them fails while the
    // blocker's transaction is open.
    ASSERT_TRUE(blocker->ExecSQL("UPDATE FDETAIL SET FSUM = 1 WHERE FSCHED_ID = 1"));
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    ASSERT_FALSE(client.MessageBoxes().empty());
    EXPECT_EQ(client.MessageBoxes().back().Value.rfind("Database error<|>", 0), 0u)
        << client.MessageBoxes().back().Value;
    EXPECT_TRUE(list.HasChanges());
    // The error leaves the edits, the container's Modified flag and the screen's transaction in
    // place.
    EXPECT_TRUE(list.Details->Container.Modified);
    EXPECT_TRUE(user->Database->InTransaction());
    // Another sheet is not shown while the edits cannot be written.
    const std::size_t shown = client.MessageBoxes().size();
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "2"}});
    EXPECT_EQ(client.MessageBoxes().size(), shown + 1);
    EXPECT_EQ(list.Details->ShownSheetId, 1);
    EXPECT_EQ(Cell(*list.Details, 2, 0), "  55.00");
    blocker->Rollback();
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=110.50", "EUR/002=1800.00"}));

    const std::size_t boxes = client.MessageBoxes().size();
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(client.MessageBoxes().size(), boxes);
    EXPECT_FALSE(list.HasChanges());
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=55.00", "EUR/002=1800.00", "EUR/003=0.00"}));
}

// A shown sheet with no edits is not written at save, so an amount changed on another connection
// in the meantime stays.
TEST_F(FeeLockTest, AnUnchangedSheetNeverOverwritesAnotherSessionsAmounts) {
    OpenScreen(); // sheet 1 shown, nothing edited
    Exec("UPDATE FDETAIL SET FSUM = 333 WHERE FSCHED_ID = 1 AND FSEQNO = '002'");
    client.Send("FMFrmFees_spbSaveAll_OnClick");
    EXPECT_EQ(Amounts(1), (Strings{"EUR/001=110.50", "EUR/002=333.00"}));
}

TEST_F(FeesTest, ASheetDeletedMeanwhileLeavesTheLinesEmpty) {
    TQZFeeFormList& list = OpenScreen();
    // The sheet is removed on another connection after the list was read. Its row still shows, and
    // selecting it loads no lines, paints an empty cell and logs the missing sheet.
    Exec("DELETE FROM FEE WHERE FSCHED_ID = 2");
    client.Send("FMFrmFees_sgdNavigation_OnDLClick", {{"sgdNavigation._Row", "2"}});
    EXPECT_EQ(list.Details->ShownSheetId, 2);
    EXPECT_EQ(list.Details->Container.GetCount(), 0);
    EXPECT_EQ(Cell(*list.Details, 0, 0), "");
    const Strings log = DefaultLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Fee with fsched_id = 2 is not found") != std::string::npos;
    }));
    // A kind without its association.
    EXPECT_THROW(list.Details->Container.Load(7), std::exception);
}

// Builds a real service registry and a session whose form items supply the fee codes, then opens
// the screen through its command.
TEST_F(FeesTest, TheFeesCommandOpensTheScreenWithTheInstalledKinds) {
    TSessionServices registry;
    RegisterReferenceServices(registry);
    ASSERT_NE(registry.FindScreen("FMFrmFees"), nullptr);
    auto session = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(registry));
    session->IsLoggedIn = true;
    session->OpenDatabase(databasePath, TestLogin());
    session->TVROUser::UserID = AdministratorUserId;
    for (const char* code : {"EP", "UK"}) {
        auto item = std::make_unique<TOptionsItem>();
        item->FeesCode = code;
        session->Options->FormItems.push_back(std::move(item));
    }
    // ManageFees takes the filter from each form item's FeesCode in order and the currency
    // control's name, shows no message and opens the screen modally.
    ManageFees(*session);
    TQZFeeFormList* list = FeeListOf(*session);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Filter, (Strings{"EP", "UK"}));
    EXPECT_EQ(list->CurrencyControl, "cmbCurrency");
    std::string shown;
    for (const auto& e : session->Output)
        if (e.Name == "Client._ShowMessage")
            shown = e.Object.Value.AsString();
    EXPECT_EQ(shown, "");
    EXPECT_NE(LastOutput(*session, "Client._CreateFormModal"), "<none>");
    // Logging out frees the list before the database goes.
    session->LoggedOut();
    EXPECT_EQ(session->FeeList, nullptr);
}

// The deployed template must list 27 events, each with a registered handler. Both answer events
// must resolve through StepRight, and every named control must appear in the template.
TEST_F(FeesTest, TheTemplateReportsTheRegisteredEvents) {
    const TTemplateNames names =
        ReadTemplateNames(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/FMFees.tfm");
    ASSERT_TRUE(names.Read);
    const Strings& events = names.Events;
    const Strings& controls = names.Controls;
    const TFormFees form;
    EXPECT_EQ(events.size(), 27u);
    for (const std::string& event : events)
        EXPECT_TRUE(form.Handlers.Contains(event)) << event;
    for (const char* answer : {"FMFrmFees_OnCloseQuery1", "FMFrmFees_mniDelete_OnClick1"})
        EXPECT_TRUE(form.StepRight(answer).has_value()) << answer;
    for (const char* control :
         {"sgdNavigation", "sgdFees", "cmbCurrency", "dedtDate", "spbNew", "spbDelete",
          "spbSaveAll", "spbRevertAll", "spbHelp", "mniNew", "mniDelete", "mniSaveAll",
          "mniRevertAll", "mniRevertChanges", "mniClose", "mniToolbar", "mniStatus", "mniHelp",
          "mniHelpAbout", "pnlToolbar", "pnlStatusBar", "trvFees"})
        EXPECT_NE(std::find(controls.begin(), controls.end(), control), controls.end()) << control;
}

} // namespace
} // namespace eqir::test
