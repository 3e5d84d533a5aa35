/*
 * Runs the grid checks through a logged-in TServerUser answered by a TScriptedClient. Events
 * therefore arrive under their full handler names "DLS_<list>_<event>", and the session first
 * finds the list by name, then the grid routes the event. The fixture registers CellTableGrid as
 * ddgAddr and clears that registration output. Code that writes OUTPUT outside an event goes
 * through During, which installs it as the handler of a test event and returns what the client
 * read in answer.
 */
#include "server/grid/dg_data_list_server.h"

#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/output_item_print.h"
#include "server/session/server_user.h"
#include "server/session/session_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace eqir {
namespace {

using test::TOutputItem;
using test::TValues;
using Items = std::vector<TOutputItem>;

/// A grid over a fixed table of cells that records what the session asked of it.
class CellTableGrid : public TDGDataListServer {
public:
    struct Cell {
        std::string Text;
        std::int32_t Attr1 = GridAttrUnset, Attr2 = GridAttrUnset, Attr3 = GridAttrUnset;
    };
    using TDGDataListServer::TDGDataListServer;

    // Counts every call so tests can check how many cells the base asked for; out-of-range cells
    // keep the base's blank defaults.
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override {
        ++CellCalls;
        // The base must never ask for a negative row.
        EXPECT_GE(row, 0);
        if (static_cast<std::size_t>(row) >= Rows.size() ||
            static_cast<std::size_t>(column) >= Rows[row].size()) {
            return;
        }
        const Cell& cell = Rows[row][column];
        text = cell.Text;
        attr1 = cell.Attr1;
        attr2 = cell.Attr2;
        attr3 = cell.Attr3;
    }
    // Logs the arguments the event parsed, then writes the page as usual.
    void GetData(std::int32_t firstRow, std::int32_t rowCount, std::int32_t colCount) override {
        Calls.push_back("GetData " + IntToStr(firstRow) + " " + IntToStr(rowCount) + " " +
                        IntToStr(colCount));
        TDGDataListServer::GetData(firstRow, rowCount, colCount);
    }
    void OnInitGrid() override { Calls.push_back("OnInitGrid " + Table); }
    void OnCloseGrid() override { Calls.push_back("OnCloseGrid"); }
    // Logs the width count, which shows ColumnsWidth was parsed before this hook runs.
    void OnSaveParams() override {
        Calls.push_back("OnSaveParams " + IntToStr(static_cast<int>(ColumnWidths.size())));
    }
    bool Sort(std::int32_t column, char direction) override {
        Calls.push_back("Sort " + IntToStr(column) + " " + std::string(1, direction));
        return SortResult;
    }
    void OnDblClick(std::int32_t column, std::int32_t row) override {
        Calls.push_back("OnDblClick " + IntToStr(column) + " " + IntToStr(row));
    }

    std::vector<std::vector<Cell>> Rows;
    std::vector<std::string> Calls;
    bool SortResult = false;
    long CellCalls = 0;
};

std::string Cell(std::string_view text, std::int32_t a1, std::int32_t a2, std::int32_t a3) {
    std::string out;
    AppendGridCell(out, text, a1, a2, a3);
    return out;
}

// Unset attributes before the last set one print as blanks. Zero and negatives count as set. Empty
// text becomes a space, and CR LF becomes "<|>".
TEST(GridCellTest, EncodesTextAndAttributes) {
    constexpr std::int32_t U = GridAttrUnset;
    struct Case {
        const char* Name;
        std::string Text;
        std::int32_t A1, A2, A3;
        std::string Expected;
    };
    const Case cases[] = {
        {"only attribute 3 keeps blanks before it", "X", U, U, 5, "X^^ ^^ ^^5"},
        {"only attribute 1 drops the rest", "X", 5, U, U, "X^^5"},
        {"no attribute", "X", U, U, U, "X"},
        {"empty text is a blank", "", U, U, U, " "},
        {"empty text with attribute 2", "", U, 7, U, " ^^ ^^7"},
        {"all set", "Name", 3, 16744448, 0, "Name^^3^^16744448^^0"},
        {"zero is set", "X", 0, U, U, "X^^0"},
        {"other negatives are set", "X", -2, U, U, "X^^-2"},
        {"CR LF becomes the line mark", "a\r\nb\r\n", U, U, U, "a<|>b<|>"},
        {"lone CR and LF stay", "a\rb\nc", U, U, U, "a\rb\nc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cell(c.Text, c.A1, c.A2, c.A3), c.Expected) << c.Name;
    }
}

/// A logged-in session with the grid ddgAddr registered, driven by a scripted GUI engine.
class GridTest : public test::SessionFixture {
protected:
    // Clearing Output drops the seven registration items, so each test's first answer holds only
    // its own items.
    GridTest() {
        user->AddDGDataListServer("ddgAddr", grid);
        user->Output.Clear();
    }

    /// Runs code inside an event of the session; returns the OUTPUT the client read.
    Items During(std::function<void()> code) {
        // Registering Test_Run again replaces the previous code, so each call runs only its own;
        // Send returns the items the client read.
        user->SetUserHandler("Test_Run", [code](TServerUser&) { code(); });
        return client.Send("Test_Run");
    }
    /// The single OUTPUT item an answer holds, which must be ddgAddr.TempData.
    static std::string TempData(const Items& out) {
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) {
            return {};
        }
        EXPECT_EQ(out[0].Name, "ddgAddr.TempData");
        return out[0].Value;
    }
    std::string Page(std::int32_t first, std::int32_t rows, std::int32_t cols) {
        return TempData(During([&] { grid.GetData(first, rows, cols); }));
    }

    // Members are initialised in declaration order, and client and grid both take *user, so user
    // must come first.
    std::unique_ptr<TServerUser> user = NewLoggedInSession();
    test::TScriptedClient client{*user};
    CellTableGrid grid{*user};
};

TEST_F(GridTest, EmptyCellsAreBlanks) {
    // Six blank cells, two rows of three, each ending in ">|<".
    EXPECT_EQ(Page(0, 2, 3), " >|< >|< >|< >|< >|< >|<");
    EXPECT_EQ(grid.CellCalls, 6);
}

TEST_F(GridTest, PageHoldsRequestedRowsInOrderWithoutRowSeparator) {
    grid.Rows = {
        {{"r0c0"}, {"r0c1"}},
        {{"r1c0", 5}, {"two\r\nlines"}},
        {{"r2c0", GridAttrUnset, GridAttrUnset, 9}, {""}},
    };
    // Row 3 lies past the data: its cells come back blank.
    EXPECT_EQ(Page(1, 3, 2), "r1c0^^5>|<two<|>lines>|<r2c0^^ ^^ ^^9>|< >|< >|< >|<");
}

TEST_F(GridTest, CountsBelowOneGiveEmptyTempData) {
    struct Case {
        std::int32_t First, Rows, Cols;
    };
    for (const Case& c : {Case{0, 0, 3}, Case{0, 2, 0}, Case{0, -1, 3}, Case{5, 2, -4}}) {
        // Each Page call is its own event, and each still answers one TempData item, even though
        // it is empty.
        EXPECT_EQ(Page(c.First, c.Rows, c.Cols), "") << c.First << "," << c.Rows << "," << c.Cols;
    }
    EXPECT_EQ(grid.CellCalls, 0);
}

TEST_F(GridTest, HugeRequestsAreBoundedToWholeRows) {
    constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* Name;
        std::int32_t First, Rows, Cols;
        long ExpectedCells;
    };
    // The cases give whole rows within MaxGridPageCells, rows that stop at Max (two cells), and no
    // cells for a row wider than the limit.
    const Case cases[] = {
        {"row count capped by the cell limit", 0, Max, 3, 3 * (MaxGridPageCells / 3)},
        {"rows stop at the largest row", Max - 1, 5, 1, 2},
        {"more columns than the cell limit", 0, 1, Max, 0},
    };
    for (const Case& c : cases) {
        grid.CellCalls = 0;
        const std::string data = Page(c.First, c.Rows, c.Cols);
        long cells = 0;
        for (std::size_t at = 0; (at = data.find(">|<", at)) != std::string::npos; at += 3) {
            ++cells;
        }
        EXPECT_EQ(cells, c.ExpectedCells) << c.Name;
        EXPECT_EQ(grid.CellCalls, c.ExpectedCells) << c.Name;
    }
}

TEST_F(GridTest, NegativeRowsAreBlankWithoutAskingTheSubclass) {
    grid.Rows = {{{"first"}}};
    // Only row 0 reaches GetCell; rows -2 and -1 are blanked by the base.
    EXPECT_EQ(Page(-2, 3, 1), " >|< >|<first>|<");
    EXPECT_EQ(grid.CellCalls, 1);
}

TEST_F(GridTest, RoutesGridEventsByPosition) {
    struct Case {
        std::string Event;
        TValues Values;
        std::vector<std::string> Calls;
    };
    // The list part of the name ignores case ("DLS_DDGADDR_"). An unknown list or an empty event
    // reaches nothing. The event part matches as in the bare-name rules, including the prefixes
    // "On", "OnInit" and "OnSave".
    const Case cases[] = {
        {"DLS_ddgAddr_OnInitGrid", {{"Table", "ADDRESS"}}, {"OnInitGrid ADDRESS"}},
        {"DLS_ddgAddr_oninitgrid", {{"TABLE", "x"}}, {"OnInitGrid x"}},
        {"DLS_ddgAddr_OnInit", {{"Table", "T"}}, {"OnInitGrid T"}},
        {"DLS_ddgAddr_On", {}, {"OnInitGrid "}},
        {"DLS_DDGADDR_OnCloseGrid", {}, {"OnCloseGrid"}},
        {"DLS_ddgAddr_OnGetData",
         {{"BeginRow", "40"}, {"Count", "20"}, {"Col", "0"}},
         {"GetData 40 20 0"}},
        {"DLS_ddgAddr_OnGetData", {{"BeginRow", "x"}}, {"GetData 0 0 0"}},
        {"DLS_ddgAddr_OnSort", {{"Col", "2"}, {"SortType", "Desc"}}, {"Sort 2 D"}},
        {"DLS_ddgAddr_OnSort", {{"Col", "1"}, {"SortType", ""}}, {"Sort 1 A"}},
        {"DLS_ddgAddr_OnDLDblClick", {{"Col", "3"}, {"Row", "17"}}, {"OnDblClick 3 17"}},
        {"DLS_ddgAddr_OnDLDblClickOnSaveParams", {{"Col", "1"}, {"Row", "2"}}, {"OnDblClick 1 2"}},
        {"DLS_ddgAddr_OnSaveParams", {{"ColumnsWidth", "2,50,60"}}, {"OnSaveParams 2"}},
        {"DLS_ddgAddr_OnSave", {{"ColumnsWidth", "1,5"}}, {"OnSaveParams 1"}},
        {"DLS_ddgAddr_OnSortX", {{"Col", "1"}}, {}},
        {"DLS_ddgAddr_Grid", {}, {}},
        {"DLS_ddgAddr_", {}, {}},
        {"DLS_ddgAddr_OnUnknown", {}, {}},
        {"DLS_other_OnCloseGrid", {}, {}},
    };
    for (const Case& c : cases) {
        // The same grid serves every case. Without clearing ColumnWidths, "1,5" after "2,50,60"
        // would leave {5,60}, and the log would read "OnSaveParams 2".
        grid.Calls.clear();
        grid.ColumnWidths.clear();
        client.Send(c.Event, c.Values);
        EXPECT_EQ(grid.Calls, c.Calls) << c.Event;
    }
}

TEST_F(GridTest, SortAnswersSortOnlyWhenOrderChanged) {
    const TValues values = {{"Col", "1"}, {"SortType", "A"}};
    // With SortResult false, the answer holds no items at all.
    EXPECT_TRUE(client.Send("DLS_ddgAddr_OnSort", values).empty());
    grid.SortResult = true;
    EXPECT_EQ(client.Send("DLS_ddgAddr_OnSort", values), (Items{{"Sort", "1"}}));
}

TEST_F(GridTest, GetDataEventAnswersThePage) {
    grid.Rows = {{{"a"}, {"b"}}, {{"c"}, {"d"}}};
    // BeginRow 1 with Count 1 over two columns yields only row 1: "c" and "d".
    EXPECT_EQ(TempData(client.Send("DLS_ddgAddr_OnGetData",
                                   {{"BeginRow", "1"}, {"Count", "1"}, {"Col", "2"}})),
              "c>|<d>|<");
}

TEST_F(GridTest, SaveParamsStoresWidthsBeforeTheSubclassRuns) {
    // "3,100,abc" stores {100,0,0} before the hook runs, so the hook logs three widths.
    client.Send("DLS_ddgAddr_OnSaveParams", {{"ColumnsWidth", "3,100,abc"}});
    EXPECT_EQ(grid.ColumnWidths, (std::vector<std::int32_t>{100, 0, 0}));
    EXPECT_EQ(grid.Calls, (std::vector<std::string>{"OnSaveParams 3"}));
}

TEST_F(GridTest, ColumnWidthsFromClientText) {
    struct Case {
        const char* Text;
        std::vector<std::int32_t> Before;
        std::vector<std::int32_t> Expected;
    };
    // Widths past the count stay, and a bad count or empty text yields none from an empty start.
    const Case cases[] = {
        {"3,100,abc", {}, {100, 0, 0}},
        {"2,10,20,30", {}, {10, 20}},
        {"2,10,20", {1, 2, 3, 4}, {10, 20, 3, 4}},
        {"abc,1,2", {}, {}},
        {"", {}, {}},
        {"-5,1", {}, {}},
        {"1", {}, {0}},
        {"2,,7", {}, {0, 7}},
    };
    for (const Case& c : cases) {
        grid.ColumnWidths = c.Before;
        grid.SetColumnWidths(c.Text);
        EXPECT_EQ(grid.ColumnWidths, c.Expected) << c.Text;
    }
}

TEST_F(GridTest, HugeColumnCountIsCapped) {
    // Through the event as well, the huge count is cut to MaxGridColumns, with the given widths at
    // the front.
    client.Send("DLS_ddgAddr_OnSaveParams", {{"ColumnsWidth", "2147483647,5,6"}});
    ASSERT_EQ(grid.ColumnWidths.size(), static_cast<std::size_t>(MaxGridColumns));
    EXPECT_EQ(grid.ColumnWidths[0], 5);
    EXPECT_EQ(grid.ColumnWidths[1], 6);
    EXPECT_EQ(grid.ColumnWidths.back(), 0);
}

TEST_F(GridTest, SetColumnWidthGrowsWithZerosAndRejectsBadIndexes) {
    // The throwing indexes leave the list as it was.
    grid.SetColumnWidth(3, 70);
    EXPECT_EQ(grid.ColumnWidths, (std::vector<std::int32_t>{0, 0, 0, 70}));
    EXPECT_THROW(grid.SetColumnWidth(-1, 1), EListError);
    EXPECT_THROW(grid.SetColumnWidth(MaxGridColumns, 1), EListError);
    EXPECT_EQ(grid.ColumnWidths.size(), 4u);
}

TEST_F(GridTest, StateCommandsWriteTheirItems) {
    // An empty EmptyStr is still written as an item, and the grid keeps the last text set.
    const Items out = During([&] {
        grid.SetEmptyGrid(true);
        EXPECT_TRUE(grid.IsEmpty);
        grid.SetEmptyGrid(false);
        grid.SetEmptyStr("No addresses");
        grid.SetEmptyStr("");
        grid.RefreshData(0, -1);
        grid.RefreshData(12, 1);
    });
    EXPECT_FALSE(grid.IsEmpty);
    EXPECT_EQ(grid.EmptyText, "");
    EXPECT_EQ(out, (Items{
                       {"ddgAddr.EmptyGrid", "true"},
                       {"ddgAddr.EmptyGrid", "false"},
                       {"ddgAddr.EmptyStr", "No addresses"},
                       {"ddgAddr.EmptyStr", ""},
                       {"ddgAddr._RefreshData", "0<|>-1"},
                       {"ddgAddr._RefreshData", "12<|>1"},
                   }));
}

TEST_F(GridTest, AddWritesSevenItemsInOrderAndRemoveFrees) {
    CellTableGrid other(*user);
    // The list name holds underscores, so the handler names "DLS_ddg_Notes_..." hold an underscore
    // inside the list part.
    const Items added = During([&] { user->AddDGDataListServer("ddg_Notes", other); });
    EXPECT_EQ(other.ListName, "ddg_Notes");
    EXPECT_EQ(added, (Items{
                         {"Client._Create", "TDGDataListClient<|>nil<|>ddg_Notes"},
                         {"ddg_Notes.OnInitGrid", "DLS_ddg_Notes_OnInitGrid"},
                         {"ddg_Notes.OnCloseGrid", "DLS_ddg_Notes_OnCloseGrid"},
                         {"ddg_Notes.OnGetData", "DLS_ddg_Notes_OnGetData"},
                         {"ddg_Notes.OnSort", "DLS_ddg_Notes_OnSort"},
                         {"ddg_Notes.OnDLDblClick", "DLS_ddg_Notes_OnDLDblClick"},
                         {"ddg_Notes.OnSaveParams", "DLS_ddg_Notes_OnSaveParams"},
                     }));
    // The client sends the event names it was given; they reach the new grid.
    client.Send(added[2].Value);
    // added[2] is the OnCloseGrid item, and it reached other rather than ddgAddr despite the
    // underscores.
    EXPECT_EQ(other.Calls, (std::vector<std::string>{"OnCloseGrid"}));
    EXPECT_TRUE(grid.Calls.empty());

    EXPECT_EQ(During([&] { user->RemoveDGDataListServer("ddg_Notes"); }),
              (Items{{"ddg_Notes._Free", ""}}));
    EXPECT_EQ(user->FindDataList("ddg_Notes"), nullptr);
    // Once the list is removed, the same event name finds no grid, so other's Calls stay at one.
    client.Send("DLS_ddg_Notes_OnCloseGrid");
    EXPECT_EQ(other.Calls.size(), 1u);
}

} // namespace
} // namespace eqir
