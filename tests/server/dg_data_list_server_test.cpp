/*
 * Tests the grid data-list server base through CellTableGrid, a subclass that serves cells from an
 * in-memory table, counts its GetCell calls and logs each hook it receives as text. Cell encoding
 * is checked on AppendGridCell alone. Pages go through GetData and come back as the single
 * TempData item that FakeControlSession recorded. Events are driven by filling the session's Input
 * and calling ServeGridEvent with the bare event name. Each GridTest shares one session and one
 * grid named ddgAddr, so TakeOutput both reads the recorded items and clears them between checks.
 */
#include "server/dg_data_list_server.h"

#include "platform/exception.h"
#include "server/fake_control_session.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace eqir {
namespace {

using test::FakeControlSession;
using test::OutputItems;

/// A grid over a fixed table of cells that records what the session asked of it.
class CellTableGrid : public TDGDataListServer {
public:
    // Attributes default to GridAttrUnset, so a brace list such as {"r1c0", 5} sets only the text
    // and Attr1.
    struct Cell {
        std::string Text;
        std::int32_t Attr1 = GridAttrUnset, Attr2 = GridAttrUnset, Attr3 = GridAttrUnset;
    };
    using TDGDataListServer::TDGDataListServer;

    // Every call is counted, in range or not, so tests can prove how many cells the base asked
    // for; out of range, the outputs stay as the base passed them, which the blank-cell
    // expectations show encode as one space.
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override {
        ++CellCalls;
        // NegativeRowsAreBlankWithoutAskingTheSubclass relies on this: the base must never pass a
        // negative row here.
        EXPECT_GE(row, 0);
        // Once row is known to be non-negative, its cast is exact; a negative column wraps to a
        // huge size and lands in this out-of-range branch.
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
    // Logs the parsed arguments and still forwards them, so routing tests see what OnGetData read
    // while the page is written as usual.
    void GetData(std::int32_t firstRow, std::int32_t rowCount, std::int32_t colCount) override {
        Calls.push_back("GetData " + IntToStr(firstRow) + " " + IntToStr(rowCount) + " " +
                        IntToStr(colCount));
        TDGDataListServer::GetData(firstRow, rowCount, colCount);
    }
    void OnInitGrid() override { Calls.push_back("OnInitGrid " + Table); }
    void OnCloseGrid() override { Calls.push_back("OnCloseGrid"); }
    // Logging the size of ColumnWidths shows the base parsed ColumnsWidth before this hook:
    // "2,50,60" yields 2.
    void OnSaveParams() override {
        Calls.push_back("OnSaveParams " + IntToStr(static_cast<int>(ColumnWidths.size())));
    }
    // This result decides whether the base writes a Sort item (see
    // SortAnswersSortOnlyWhenOrderChanged).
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

// Text comes first, then "^^" and each attribute up to the last one set, with unset ones before it
// shown as a blank, so Attr3=5 alone gives "X^^ ^^ ^^5". Only GridAttrUnset counts as unset. Empty
// text becomes one space, and only a CR LF pair turns into "<|>".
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

// ListName is set directly rather than through AddDGDataListServer, so no registration items sit
// in the output.
class GridTest : public ::testing::Test {
protected:
    GridTest() : grid(session) { grid.ListName = "ddgAddr"; }

    /// The single OUTPUT item the last call wrote, which must be name.TempData.
    std::string TempData() {
        OutputItems out = session.TakeOutput();
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) {
            return {};
        }
        EXPECT_EQ(out[0].first, "ddgAddr.TempData");
        return out[0].second;
    }

    FakeControlSession session;
    CellTableGrid grid;
};

// Two rows of three columns over an empty table give six blank cells, each ending in ">|<", with
// nothing between rows.
TEST_F(GridTest, EmptyCellsAreBlanks) {
    grid.GetData(0, 2, 3);
    EXPECT_EQ(TempData(), " >|< >|< >|< >|< >|< >|<");
    EXPECT_EQ(grid.CellCalls, 6);
}

TEST_F(GridTest, PageHoldsRequestedRowsInOrderWithoutRowSeparator) {
    grid.Rows = {
        {{"r0c0"}, {"r0c1"}},
        {{"r1c0", 5}, {"two\r\nlines"}},
        {{"r2c0", GridAttrUnset, GridAttrUnset, 9}, {""}},
    };
    // This asks for rows 1 to 3 of two columns. Row 1 gives "r1c0^^5" and "two<|>lines". Row 2
    // shows Attr3 alone, and its empty text comes back as a blank.
    grid.GetData(1, 3, 2);
    // Row 3 lies past the data: its cells come back blank.
    EXPECT_EQ(TempData(), "r1c0^^5>|<two<|>lines>|<r2c0^^ ^^ ^^9>|< >|< >|< >|<");
}

// A row or column count below one still writes a TempData item, but an empty one, and asks for no
// cell.
TEST_F(GridTest, CountsBelowOneGiveEmptyTempData) {
    struct Case {
        std::int32_t First, Rows, Cols;
    };
    for (const Case& c : {Case{0, 0, 3}, Case{0, 2, 0}, Case{0, -1, 3}, Case{5, 2, -4}}) {
        grid.GetData(c.First, c.Rows, c.Cols);
        EXPECT_EQ(TempData(), "") << c.First << "," << c.Rows << "," << c.Cols;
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
    // Case one is capped to whole rows: MaxGridPageCells / 3 rows of three cells. Case two can
    // only reach rows Max - 1 and Max, so it gives 2 cells without int32 overflow. Case three is a
    // single row wider than the limit and gives no cells at all.
    const Case cases[] = {
        {"row count capped by the cell limit", 0, Max, 3, 3 * (MaxGridPageCells / 3)},
        {"rows stop at the largest row", Max - 1, 5, 1, 2},
        {"more columns than the cell limit", 0, 1, Max, 0},
    };
    for (const Case& c : cases) {
        grid.CellCalls = 0;
        grid.GetData(c.First, c.Rows, c.Cols);
        const std::string data = TempData();
        long cells = 0;
        // Every cell ends in ">|<", so counting separators counts cells.
        for (std::size_t at = 0; (at = data.find(">|<", at)) != std::string::npos; at += 3) {
            ++cells;
        }
        EXPECT_EQ(cells, c.ExpectedCells) << c.Name;
        EXPECT_EQ(grid.CellCalls, c.ExpectedCells) << c.Name;
    }
}

TEST_F(GridTest, NegativeRowsAreBlankWithoutAskingTheSubclass) {
    grid.Rows = {{{"first"}}};
    // The base blanks rows -2 and -1 on its own; only row 0 reaches GetCell.
    grid.GetData(-2, 3, 1);
    EXPECT_EQ(TempData(), " >|< >|<first>|<");
    EXPECT_EQ(grid.CellCalls, 1);
}

TEST_F(GridTest, RoutesGridEventsByPosition) {
    struct Case {
        const char* Event;
        std::map<std::string, std::string, test::LessText> Input;
        std::vector<std::string> Calls;
    };
    // Matching ignores case. An event name may be a leading part of a name ("On", "OnInit",
    // "OnSave") or run on into the next name ("OnDLDblClickOnSaveParams"). "OnSortX", "Grid", the
    // empty name and unknown names call nothing. Missing or non-numeric inputs read as 0. SortType
    // "Desc" gives 'D', and a missing SortType gives 'A'.
    const Case cases[] = {
        {"OnInitGrid", {{"Table", "ADDRESS"}}, {"OnInitGrid ADDRESS"}},
        {"oninitgrid", {{"TABLE", "x"}}, {"OnInitGrid x"}},
        {"OnInit", {{"Table", "T"}}, {"OnInitGrid T"}},
        {"On", {}, {"OnInitGrid "}},
        {"OnCloseGrid", {}, {"OnCloseGrid"}},
        {"OnGetData", {{"BeginRow", "40"}, {"Count", "20"}, {"Col", "0"}}, {"GetData 40 20 0"}},
        {"OnGetData", {{"BeginRow", "x"}}, {"GetData 0 0 0"}},
        {"OnSort", {{"Col", "2"}, {"SortType", "Desc"}}, {"Sort 2 D"}},
        {"OnSort", {{"Col", "1"}}, {"Sort 1 A"}},
        {"OnDLDblClick", {{"Col", "3"}, {"Row", "17"}}, {"OnDblClick 3 17"}},
        {"OnDLDblClickOnSaveParams", {{"Col", "1"}, {"Row", "2"}}, {"OnDblClick 1 2"}},
        {"OnSaveParams", {{"ColumnsWidth", "2,50,60"}}, {"OnSaveParams 2"}},
        {"OnSave", {{"ColumnsWidth", "1,5"}}, {"OnSaveParams 1"}},
        {"OnSortX", {{"Col", "1"}}, {}},
        {"Grid", {}, {}},
        {"", {}, {}},
        {"OnUnknown", {}, {}},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh session and grid, so Input, Calls and ColumnWidths never carry
        // over between cases.
        FakeControlSession s;
        CellTableGrid g(s);
        g.ListName = "g";
        s.Input = c.Input;
        g.ServeGridEvent(c.Event);
        EXPECT_EQ(g.Calls, c.Calls) << c.Event;
    }
}

TEST_F(GridTest, SortAnswersSortOnlyWhenOrderChanged) {
    session.Input = {{"Col", "1"}, {"SortType", "A"}};
    grid.ServeGridEvent("OnSort");
    EXPECT_TRUE(session.TakeOutput().empty());

    grid.SortResult = true;
    grid.ServeGridEvent("OnSort");
    EXPECT_EQ(session.TakeOutput(), (OutputItems{{"Sort", "1"}}));
}

TEST_F(GridTest, GetDataEventAnswersThePage) {
    grid.Rows = {{{"a"}, {"b"}}, {{"c"}, {"d"}}};
    session.Input = {{"BeginRow", "1"}, {"Count", "1"}, {"Col", "2"}};
    grid.ServeGridEvent("OnGetData");
    EXPECT_EQ(TempData(), "c>|<d>|<");
}

TEST_F(GridTest, ColumnWidthsFromClientText) {
    struct Case {
        const char* Text;
        std::vector<std::int32_t> Before;
        std::vector<std::int32_t> Expected;
    };
    // The first number is the column count. That many entries follow it, where missing, empty or
    // non-numeric entries read as 0 and extra entries are ignored. Widths past the count are kept.
    // A bad or negative count, or empty text, yields no widths from an empty start.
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
    grid.SetColumnWidths("2147483647,5,6");
    ASSERT_EQ(grid.ColumnWidths.size(), static_cast<std::size_t>(MaxGridColumns));
    EXPECT_EQ(grid.ColumnWidths[0], 5);
    EXPECT_EQ(grid.ColumnWidths[1], 6);
    EXPECT_EQ(grid.ColumnWidths.back(), 0);
}

TEST_F(GridTest, SetColumnWidthGrowsWithZerosAndRejectsBadIndexes) {
    // Index 3 on an empty list pads indexes 0 to 2 with zeros. Index -1 and index MaxGridColumns
    // both throw EListError and leave the four entries as they are.
    grid.SetColumnWidth(3, 70);
    EXPECT_EQ(grid.ColumnWidths, (std::vector<std::int32_t>{0, 0, 0, 70}));
    EXPECT_THROW(grid.SetColumnWidth(-1, 1), EListError);
    EXPECT_THROW(grid.SetColumnWidth(MaxGridColumns, 1), EListError);
    EXPECT_EQ(grid.ColumnWidths.size(), 4u);
}

TEST_F(GridTest, StateCommandsWriteTheirItems) {
    grid.SetEmptyGrid(true);
    EXPECT_TRUE(grid.IsEmpty);
    grid.SetEmptyGrid(false);
    EXPECT_FALSE(grid.IsEmpty);
    grid.SetEmptyStr("No addresses");
    EXPECT_EQ(grid.EmptyText, "No addresses");
    grid.RefreshData(0, -1);
    grid.RefreshData(12, 1);
    // The fake prints a Boolean Variant as "1" or "0", so "true" and "false" show that EmptyGrid
    // is sent as text; RefreshData's two arguments arrive joined by "<|>".
    EXPECT_EQ(session.TakeOutput(), (OutputItems{
                                        {"ddgAddr.EmptyGrid", "true"},
                                        {"ddgAddr.EmptyGrid", "false"},
                                        {"ddgAddr.EmptyStr", "No addresses"},
                                        {"ddgAddr._RefreshData", "0<|>-1"},
                                        {"ddgAddr._RefreshData", "12<|>1"},
                                    }));
}

// Registration sets ListName and stores the grid under a case-insensitive key, found here as
// "DDGADDR". It then writes a create item and one item for each of six events, naming the handler
// "DLS_<list>_<event>". Removal writes "_Free" and drops the list.
TEST(GridRegistrationTest, AddWritesSevenItemsInOrderAndRemoveFrees) {
    FakeControlSession session;
    CellTableGrid grid(session);
    AddDGDataListServer(session, "ddgAddr", grid);
    EXPECT_EQ(grid.ListName, "ddgAddr");
    EXPECT_EQ(session.DataLists.at("DDGADDR"), &grid);
    EXPECT_EQ(session.TakeOutput(), (OutputItems{
                                        {"Client._Create", "TDGDataListClient<|>nil<|>ddgAddr"},
                                        {"ddgAddr.OnInitGrid", "DLS_ddgAddr_OnInitGrid"},
                                        {"ddgAddr.OnCloseGrid", "DLS_ddgAddr_OnCloseGrid"},
                                        {"ddgAddr.OnGetData", "DLS_ddgAddr_OnGetData"},
                                        {"ddgAddr.OnSort", "DLS_ddgAddr_OnSort"},
                                        {"ddgAddr.OnDLDblClick", "DLS_ddgAddr_OnDLDblClick"},
                                        {"ddgAddr.OnSaveParams", "DLS_ddgAddr_OnSaveParams"},
                                    }));

    RemoveDGDataListServer(session, "ddgAddr");
    EXPECT_TRUE(session.DataLists.empty());
    EXPECT_EQ(session.TakeOutput(), (OutputItems{{"ddgAddr._Free", ""}}));
}

} // namespace
} // namespace eqir
