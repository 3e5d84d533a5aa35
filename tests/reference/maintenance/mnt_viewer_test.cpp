// The code-table viewer's tree, row grid and detail panel over a real database: which tables
// the tree lists, the cells per control type, how the grid moves its query, the detail panel
// built from the dictionary, and the dates at which rows are read.

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "data/local_data_set.h"
#include "reference/maintenance/mnt_fixture.h"

#include <algorithm>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

// The tree for FormType 0 is checked by its output. Starting at the first clear item, every later
// item must match exactly: one bold, non-collapsing root with id 1 ("Common"), then six children
// with ids 2 to 7 in the order of state->TableNames. The output selects node 1, yet neither the
// tree nor the state ends up with a current table.
TEST_F(MntViewerTest, TheTreeOfIdZeroListsMaintainedNamedTablesInDictionaryOrder) {
    // FormType is set before OpenTree so that the tree is built for it.
    user->MntConstants->FormType = 0;
    const int mark = Mark();
    TMntTree& tree = OpenTree();
    EXPECT_EQ(state->TableNames.Text(),
              "fmColors\r\nqzOFee\r\npctRecO\r\nfmPlain\r\nfmBroken\r\nfmCombos\r\n");
    const Strings expected = {
        "FMFrmMnt.tvTree._Clear=",
        "FMFrmMnt.tvTree._BoldRoots=1",
        "FMFrmMnt.tvTree._ShowImages=",
        "FMFrmMnt.tvTree._CanCollapse=0",
        "FMFrmMnt.tvTree.HideSelection=False",
        "FMFrmMnt.tvTree.ReadOnly=True",
        "FMFrmMnt.tvTree._AddChild=0<|>1<|>Common<|>",
        "FMFrmMnt.tvTree._SelectNode=1",
        "FMFrmMnt.tvTree._AddChild=1<|>2<|>Farbcodes<|>",
        "FMFrmMnt.tvTree._AddChild=1<|>3<|>Fee_types<|>",
        "FMFrmMnt.tvTree._AddChild=1<|>4<|>Receiving_offices<|>",
        "FMFrmMnt.tvTree._AddChild=1<|>5<|>_Plain<|>",
        "FMFrmMnt.tvTree._AddChild=1<|>6<|>_Broken<|>",
        "FMFrmMnt.tvTree._AddChild=1<|>7<|>_Combos<|>",
        "FMFrmMnt.tvTree._FullExpand=",
    };
    // Only output written after the mark is read, so items from earlier set-up cannot match.
    const Strings out = OutputFrom(mark);
    // Searching for the clear item skips whatever OpenTree wrote before it builds the nodes. The
    // ASSERT_NE below stops the test before the range is built from end.
    const auto clear = std::find(out.begin(), out.end(), expected.front());
    ASSERT_NE(clear, out.end());
    EXPECT_EQ(Strings(clear, out.end()), expected);
    EXPECT_EQ(tree.Selected, nullptr);
    EXPECT_EQ(state->CurrentTable, nullptr);
}

// Each id must give exactly one root, with its caption and first listed table. Id 7 takes the
// LocalizeTitle of a form type added for it, ids 42 and 99 give an empty caption, and 100 and -1
// both give "None".
TEST_F(MntViewerTest, TheRootCaptionFollowsTheLocalizeId) {
    // Two form types share id 7, and the case for 7 expects the second one's title.
    AddFormType(7, 1, "FormA", "1010").LocalizeTitle = "First office";
    AddFormType(7, 2, "FormB", "1010").LocalizeTitle = "Second office";
    const struct {
        int Id;
        const char* Caption;
        const char* Tables;
    } cases[] = {
        {-5, "System", ""},
        {0, "Common", "fmColors"},
        {7, "Second office", "fmOffice"},
        {42, "", ""},
        {99, "", ""},
        {303, "System Tables", ""},
        {100, "None", ""},
        {-1, "None", ""},
    };
    // The tree is reopened for every case. An empty TableNames is compared as "" so that cases
    // without tables need no separate check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        user->MntConstants->FormType = c.Id;
        TMntTree& tree = OpenTree();
        ASSERT_EQ(tree.GetCount(), 1);
        EXPECT_EQ(tree.GetItem(0)->Text, c.Caption);
        EXPECT_EQ(state->TableNames.Count() > 0 ? state->TableNames[0] : "", c.Tables);
    }
}

TEST_F(MntViewerTest, ClickingTheRootShowsItsFirstTableAndNoNodeShowsNothing) {
    OpenTree();
    // Node 1 is the root. Choosing it makes the first listed table, index 0, current and loads all
    // of its rows into the grid.
    client.Send("FMFrmMnt.tvTree_OnChangeNode", {{"ID", "1"}});
    ASSERT_NE(state->CurrentTable, nullptr);
    EXPECT_EQ(state->CurrentTable->PrgName, "fmColors");
    EXPECT_EQ(state->CurrentTableIndex, 0);
    EXPECT_EQ(state->GridServer->RowCount, ColorRows);
    // Node 3 is the second child, qzOFee. Its answer carries the new form caption, the table's row
    // count of 5 and a reset of the grid row to 0.
    const auto answer = client.Send("FMFrmMnt.tvTree_OnChangeNode", {{"ID", "3"}});
    EXPECT_EQ(state->CurrentTable->PrgName, "qzOFee");
    auto value = [&](const std::string& name) {
        for (const auto& item : answer)
            if (item.Name == name)
                return item.Value;
        return std::string("<none>");
    };
    EXPECT_EQ(value("FMFrmMnt.Caption"), "Maintenance Table Viewer    (  Fee types  )");
    EXPECT_EQ(value("FQTableList._RowCount"), "5");
    EXPECT_EQ(value("ddgGrid._Row"), "0");
    // An id that is no node, and the tree itself, select no table: the shown one stays.
    for (const char* id : {"999", "-1", "0", "x"}) {
        SCOPED_TRACE(id);
        // None of these ids may change the current table or send a new caption.
        const auto none = client.Send("FMFrmMnt.tvTree_OnChangeNode", {{"ID", id}});
        EXPECT_EQ(state->CurrentTable->PrgName, "qzOFee");
        for (const auto& item : none)
            EXPECT_NE(item.Name, "FMFrmMnt.Caption");
    }
}

// Each expected row joins one grid row's cells with "|". The checks show how the grid turns stored
// values into text for each column's control type.
TEST_F(MntViewerTest, CellsShowEachControlTypeAsTheGridDrawsIt) {
    OpenTree();
    state->Tree->SelectTable(0);
    // Code | Name (translated) | Active (check box) | Note (memo) | Kind (type 2)
    EXPECT_EQ(Rows(5), (Strings{"R|Rot|Checkmark2|line1  line2 x|k1", "G|Green|||", "B|Blue||n|",
                                "Y|Yellow|||", "C5|Colour 5|||"}));
    // Past the last row and past the last column: empty.
    EXPECT_EQ(Rows(ColorRows + 1).back(), "||||");
    // The three attribute outputs start unset; only the text is checked here.
    std::int32_t a = GridAttrUnset, b = GridAttrUnset, c = GridAttrUnset;
    std::string text;
    state->GridServer->GetCell(5, 0, a, b, c, text);
    EXPECT_EQ(text, "");

    state->Tree->SelectTable(1); // qzOFee: types "", 0, 1, 2, 7
    // The stored type "" shows as "  ", 0 to 2 show short codes, and 7, which the list does not
    // cover, shows nothing.
    EXPECT_EQ(Rows(5), (Strings{"F|  ", "F0|SF", "F1|OF", "F2|AF", "F7|"}));
    state->Tree->SelectTable(2); // pctRecO: types "", 0, 1
    // In pctRecO the empty type and type 0 both show "Basic".
    EXPECT_EQ(Rows(3), (Strings{"Basic", "Basic", "Enhanced"}));
    // The translated column of an untranslated table shows the stored value.
    state->Tree->SelectTable(3);
    EXPECT_EQ(Rows(1), (Strings{"Red"}));
}

// A table of moves traced from one start. Staying on a row or stepping to the next never rewinds.
// Every other reachable move rewinds once: 1 to 4, 7 to 2 and 3 to 8 each cost one. Row 9 after 8
// is one past the end and fails without a rewind. Going back to 8 after that failure costs one. -1
// fails without rewinding, and 100000 rewinds before it fails.
TEST_F(MntViewerTest, ReadingRowAfterRowStepsAndGoingBackRewinds) {
    OpenTree();
    state->Tree->SelectTable(0);
    TFQTableList& grid = *state->GridServer;
    const struct {
        int Row;
        bool Reached;
        int Rewinds;
    } steps[] = {
        {0, true, 0},  {0, true, 0}, {1, true, 0},   {4, true, 1},       {5, true, 1},
        {6, true, 1},  {7, true, 1}, {2, true, 2},   {3, true, 2},       {8, true, 3},
        {9, false, 3}, {8, true, 4}, {-1, false, 4}, {100000, false, 5},
    };
    // Rewinds are counted from the value after SelectTable, so only the moves below are counted.
    const int before = grid.Rewinds;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Row);
        EXPECT_EQ(grid.MoveTo(s.Row), s.Reached);
        EXPECT_EQ(grid.Rewinds - before, s.Rewinds);
        if (s.Reached) {
            // Position is checked only on success; after a failed move it is left unchecked.
            EXPECT_EQ(grid.Position, s.Row);
        }
    }
}

// fmBroken's statement is refused. The table index still moves to 4, but no table becomes current.
// The grid is emptied through the EmptyGrid flag, not through a row count of zero, and TABLEITEM
// gains no rows.
TEST_F(MntViewerTest, ATableTheDictionaryCannotOpenGivesAnEmptyGrid) {
    OpenTree();
    state->Tree->SelectTable(0);
    const auto items = Column("SELECT COUNT(*) FROM TABLEITEM");
    const int mark = Mark();
    state->Tree->SelectTable(4); // fmBroken: its statement is refused
    EXPECT_EQ(state->CurrentTable, nullptr);
    EXPECT_EQ(state->CurrentTableIndex, 4);
    EXPECT_TRUE(Has("FQTableList.EmptyGrid=true", mark));
    EXPECT_FALSE(Has("FQTableList._RowCount=0", mark));
    EXPECT_EQ(Rows(1), (Strings{""}));
    // An equal item count before and after shows that the failed open wrote nothing.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM TABLEITEM"), items);
    // Out of the list: nothing at all.
    const int after = Mark();
    // Indexes 6 and -1 lie outside the six listed tables (0 to 5). These calls write no output at
    // all, so the mark does not move.
    state->Tree->SelectTable(6);
    state->Tree->SelectTable(-1);
    EXPECT_EQ(Mark(), after);
}

TEST_F(MntViewerTest, TheDetailPanelHasAnEditorPerVisibleColumnAndPerComboBox) {
    // Country is the only column with a false flag and the only one naming table 302. That is the
    // fixture's country table, whose four items appear in the combo list below.
    AddTable(510, 5, "fmLayout", "Layout", "1", false, DatedSelect(510));
    AddColumns(510, {{"Code", 1, true, 20, 60, 20, 120},
                     {"Country", 5, false, 400, 90, 20, 100, 302, "Code;Name", "Code"},
                     {"Name", 1, true, 70, 160, 24, 80},
                     {"Kind", 2, true, 0, 0, 0, 0}});
    // The dictionary is rebuilt because the session's copy was read before fmLayout was added.
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    user->MntConstants->FormType = 5;
    OpenTree();
    const int mark = Mark();
    state->Tree->SelectTable(0);
    const Strings out = OutputFrom(mark);
    auto has = [&](const std::string& item) {
        return std::find(out.begin(), out.end(), item) != out.end();
    };
    auto count = [&](const std::string& prefix) {
        return std::count_if(out.begin(), out.end(),
                             [&](const std::string& i) { return i.rfind(prefix, 0) == 0; });
    };
    // The detail panel is freed and rebuilt in this order: scroll box, then inner panel. Only
    // after that does the grid get its three columns.
    const Strings panel = {"pnlDetailBox._Free=",
                           "Client._Create=Te3_ScrollBox<|>pnlDetail<|>pnlDetailBox",
                           "pnlDetailBox.Align=5",
                           "pnlDetailBox.Parent=pnlDetail",
                           "Client._Create=Te3_Panel<|>pnlDetailBox<|>pnlDetailTemp",
                           "pnlDetailTemp.Align=1",
                           "pnlDetailTemp.BorderStyle=0",
                           "pnlDetailTemp.BevelOuter=0",
                           "pnlDetailTemp.Parent=pnlDetailBox",
                           "pnlDetailTemp.Height=10",
                           "pnlDetailTemp.Caption=",
                           "ddgGrid.ColCount=3"};
    const auto start = std::find(out.begin(), out.end(), panel.front());
    ASSERT_NE(start, out.end());
    // The panel items must follow one another with nothing written between them.
    EXPECT_EQ(Strings(start, start + static_cast<long>(panel.size())), panel);
    // Grid positions count the visible columns only.
    EXPECT_TRUE(has("ddgGrid.Columns[0].Title.Caption=Grid Code"));
    EXPECT_TRUE(has("ddgGrid.Columns[1].Title.Caption=Grid Name"));
    EXPECT_TRUE(has("ddgGrid.Columns[1].Width=40"));
    EXPECT_TRUE(has("ddgGrid.Columns[2].Title.Caption=Grid Kind"));
    EXPECT_EQ(count("ddgGrid.Columns[3]"), 0);
    // Three editors (the invisible combo box among them), none for type 2.
    EXPECT_EQ(count("Client._Create=Te3_Edit<|>pnlDetailTemp<|>"), 2);
    EXPECT_TRUE(has("Client._Create=Te3_ComboBox<|>pnlDetailTemp<|>edtCountry"));
    EXPECT_EQ(count("Client._Create=Te3_Label<|>pnlDetailTemp<|>"), 3);
    EXPECT_EQ(count("edtKind"), 0);
    EXPECT_EQ(count("lblKind"), 0);
    // Boxes 53 to the left of the designer's position, labels 18 above and 22 high.
    for (const char* item :
         {"edtName.Left=107", "edtName.Top=70", "edtName.Height=24", "edtName.Width=80",
          "edtName.ReadOnly=True", "lblName.Left=107", "lblName.Top=52", "lblName.Height=22",
          "lblName.Width=80", "lblName.Caption=Label Name", "edtCode.Font.CharSet=1",
          "edtCode.ImeMode=0", "edtCode.OnChange=FMFrmMnt_ChangeEdits", "edtCountry.Text=",
          "edtCountry.ItemsString=DE  Germany\r\nAT  Austria\r\nBR  Brazil\r\nXA  austria",
          "edtCountry.Enabled=False",
          // The invisible combo box's position does not count for the panel's height.
          "pnlDetailTemp.Height=99", "ddgGrid._ReDrawSize=True", "FQTableList.EmptyGrid=true",
          "FQTableList._RefreshData=0<|>-1", "ddgGrid._Row=0"})
        EXPECT_TRUE(has(item)) << item;
    // Name's designer position, left 160 and top 70, gives the checked edtName.Left 107 and
    // lblName.Top 52. Editors keeps one entry for each of the four dictionary columns, Kind's
    // without an editor, while VisibleColumns holds only the three grid columns.
    EXPECT_EQ(state->Editors.size(), 4u);
    EXPECT_EQ(state->VisibleColumns.size(), 3u);
    EXPECT_FALSE(state->Editors[3].HasEditor);
}

TEST_F(MntViewerTest, CheckBoxesAndRadioGroupsGetTheirOwnProperties) {
    OpenTree();
    int mark = Mark();
    // In fmColors, Active, grid column 2, is a check box. It gets column type 2 and no alignment,
    // and its label text goes into its own caption rather than into a separate label. Note gets a
    // memo.
    state->Tree->SelectTable(0);
    for (const char* item :
         {"ddgGrid.Columns[2].ColumnType=2", "ddgGrid.Columns[0].ColumnType=0",
          "ddgGrid.Columns[0].Alignment=0", "edtActive.Enabled=False",
          "edtActive.Caption=Label Active", "Client._Create=Te3_Memo<|>pnlDetailTemp<|>edtNote",
          "pnlDetailTemp.Height=275"})
        EXPECT_TRUE(Has(item, mark)) << item;
    EXPECT_FALSE(Has("ddgGrid.Columns[2].Alignment=0", mark));
    EXPECT_EQ(IndexOf("Client._Create=Te3_Label<|>pnlDetailTemp<|>lblActive", mark), -1);
    mark = Mark();
    // qzOFee's Type_ column becomes a radio group. Its items are the three captions from the grid,
    // with an empty caption and a separate label.
    state->Tree->SelectTable(1);
    for (const char* item :
         {"Client._Create=Te3_RadioGroup<|>pnlDetailTemp<|>edtType_", "edtType_.Caption=",
          "edtType_.ItemsString=Standard Fee (SF)\r\nOther Fee (OF)\r\nAdditional Fee (AF)",
          "edtType_.Enabled=False", "lblType_.Caption=Label Type_"})
        EXPECT_TRUE(Has(item, mark)) << item;
    mark = Mark();
    state->Tree->SelectTable(2);
    // pctRecO's radio group lists only its two captions.
    EXPECT_TRUE(Has("edtType_.ItemsString=Basic\r\nEnhanced", mark));
}

TEST_F(MntViewerTest, ComboBoxesWhoseTableOrColumnsAreMissingStayEmpty) {
    OpenTree();
    int mark = Mark();
    // fmCombos gives Country its items from table 302. Name, Kind and Note get combo boxes but
    // never an item list.
    state->Tree->SelectTable(5); // fmCombos
    EXPECT_TRUE(Has("edtCountry.ItemsString=DE  Germany\r\nAT  Austria\r\nBR  Brazil\r\nXA  "
                    "austria",
                    mark));
    for (const char* name : {"edtName", "edtKind", "edtNote"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            Has(std::string("Client._Create=Te3_ComboBox<|>pnlDetailTemp<|>") + name, mark));
        EXPECT_EQ(Last(std::string(name) + ".ItemsString"), "<none>");
    }
    mark = Mark();
    state->Tree->ShowRow(0);
    // Showing a row writes only the combos' item indexes, in column order. Country's code for row
    // 0 matches item 1, and every other combo gets -1.
    EXPECT_EQ(OutputFrom(mark), (Strings{"edtCountry.ItemIndex=1", "edtName.ItemIndex=-1",
                                         "edtKind.ItemIndex=-1", "edtNote.ItemIndex=-1"}));
}

// For each row, ShowRow writes each editor's value in column order. Text edits also get a hint
// equal to their text. An empty memo is cleared through Lines, and a combo whose code has no item
// gets index -1.
TEST_F(MntViewerTest, ShowRowFillsEachEditorAndRowsThatDoNotExistClearThem) {
    OpenTree();
    state->Tree->SelectTable(0);
    const struct {
        int Row;
        Strings Items;
    } rows[] = {
        {0,
         {"edtCode.Text=R", "edtCode.Hint=R", "edtCode.ShowHint=True", "edtName.Text=Rot!",
          "edtName.Hint=Rot!", "edtName.ShowHint=True", "edtActive.Checked=True",
          "edtCountry.ItemIndex=1", "edtNote.Text=line1\r\nline2\tx"}},
        {1,
         {"edtCode.Text=G", "edtCode.Hint=G", "edtCode.ShowHint=True", "edtName.Text=Green",
          "edtName.Hint=Green", "edtName.ShowHint=True", "edtActive.Checked=False",
          "edtCountry.ItemIndex=-1", "edtNote.Lines="}},
        {2,
         {"edtCode.Text=B", "edtCode.Hint=B", "edtCode.ShowHint=True", "edtName.Text=Blue",
          "edtName.Hint=Blue", "edtName.ShowHint=True", "edtActive.Checked=False",
          "edtCountry.ItemIndex=0", "edtNote.Text=n"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Row);
        const int mark = Mark();
        state->Tree->ShowRow(r.Row);
        EXPECT_EQ(OutputFrom(mark), r.Items);
    }
    // Rows past the end or below zero clear the editors. The clearing writes no hints, unlike a
    // filled row.
    const Strings cleared = {"edtCode.Text=", "edtName.Text=", "edtActive.Checked=False",
                             "edtCountry.ItemIndex=-1", "edtNote.Lines="};
    for (int row : {ColorRows, 100000, -1, -2147483647}) {
        SCOPED_TRACE(row);
        const int mark = Mark();
        state->Tree->ShowRow(row);
        EXPECT_EQ(OutputFrom(mark), cleared);
    }
    state->Tree->SelectTable(1); // qzOFee: the radio group's index is the stored number
    // Row 0's empty type gives -1, and rows 3 and 4 give 2 and 7. Row 4's stored 7 gives index 7
    // even though the group lists three items. Each ShowRow also rebinds the group's OnClick.
    for (const auto& [row, index] : std::vector<std::pair<int, int>>{{0, -1}, {3, 2}, {4, 7}}) {
        SCOPED_TRACE(row);
        const int mark = Mark();
        state->Tree->ShowRow(row);
        EXPECT_TRUE(Has("edtType_.ItemIndex=" + std::to_string(index), mark));
        EXPECT_TRUE(Has("edtType_.OnClick=FMFrmMnt_ChangeEdits", mark));
    }
}

TEST_F(MntViewerTest, ADateChangeReopensAtTheNewDateAndEndingPutsTheWorkDateBack) {
    TFQDataBase& dictionary = *user->DataDictionary;
    const TDateTime own = dictionary.WorkDate;
    // Another screen's unsaved work in the session's transaction.
    user->Database->StartTransaction();
    ASSERT_TRUE(user->Database->ExecSQL(
        "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (9999, 1, 'keep')"));

    OpenTree();
    // BeginViewing sets the dictionary's work date to today.
    state->BeginViewing();
    EXPECT_EQ(dictionary.WorkDate, Date());
    state->Tree->SelectTable(0);
    EXPECT_EQ(state->GridServer->RowCount, ColorRows);
    // The viewer's query runs in a transaction of its own, separate from both the edit and the
    // default transaction, so the pending insert above is left alone.
    TFullQuery* q = state->OpenQuery();
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q->Transaction(), &user->Database->EditTransaction());
    EXPECT_NE(q->Transaction(), &user->Database->DefaultTransaction());

    // A new date closes the current table. Selecting it again reads the rows valid at that date:
    // two rows, then an empty one past the end.
    state->SetMaintenanceDate(EncodeDate(2024, 6, 1));
    EXPECT_EQ(state->CurrentTable, nullptr);
    EXPECT_EQ(dictionary.WorkDate, EncodeDate(2024, 6, 1));
    state->Tree->SelectTable(0);
    EXPECT_EQ(Rows(3), (Strings{"O1|Old one|Checkmark2||", "O2|Old two|||", "||||"}));
    EXPECT_EQ(state->GridServer->RowCount, 2);
    // No rows at a date: an empty grid, and clicking it empties the editors.
    state->SetMaintenanceDate(EncodeDate(1990, 1, 1));
    state->Tree->SelectTable(0);
    EXPECT_EQ(Last("FQTableList.EmptyGrid"), "true");
    const int mark = Mark();
    state->Tree->ShowRow(0);
    EXPECT_TRUE(Has("edtCode.Text=", mark));
    EXPECT_TRUE(Has("edtNote.Lines=", mark));

    // Ending restores the dictionary's own work date and drops its transaction and the open query.
    // The chosen maintenance date is kept.
    state->EndViewing();
    EXPECT_EQ(dictionary.WorkDate, own);
    EXPECT_EQ(dictionary.Transaction, nullptr);
    EXPECT_EQ(state->OpenQuery(), nullptr);
    EXPECT_EQ(state->MaintenanceDate, EncodeDate(1990, 1, 1));
    // Other readers see today's rows again, and the other screen's work is still open.
    TFQTable& colors = dictionary.OpenTable("fmColors");
    colors.DataSet->Last();
    EXPECT_EQ(colors.DataSet->RecordCount(), ColorRows);
    // The outer transaction outlived the viewing, and committing it keeps the "keep" row.
    EXPECT_TRUE(user->Database->InTransaction());
    user->Database->Commit();
    EXPECT_EQ(Column("SELECT TICODE FROM TABLEITEM WHERE ID_TABLEITEM = 9999"), Strings{"keep"});
}

// Accepts day.month.year with one- or two-digit day and month, a four-digit year and surrounding
// blanks. Rejects impossible days (31.02, 29.02 in 2023), years with fewer than four digits, a
// trailing dot, other separators, signs and three-digit fields.
TEST(MntDates, OnlyWholeDayMonthYearTextsAreDates) {
    const struct {
        const char* Text;
        bool Valid;
        // Y, M and D default to 0, so invalid cases need only the text and the flag.
        int Y = 0, M = 0, D = 0;
    } cases[] = {
        {"01.06.2024", true, 2024, 6, 1},
        {"1.6.2024", true, 2024, 6, 1},
        {" 29.02.2024 ", true, 2024, 2, 29},
        {"31.02.2006", false},
        {"29.02.2023", false},
        {"1.1.1", false},
        {"", false},
        {"00.00.0000", false},
        {"01.13.2024", false},
        {"01.06.24", false},
        {"01.06.2024.", false},
        {"1-6-2024", false},
        {"a.b.cdef", false},
        {"+1.06.2024", false},
        {"001.06.2024", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto date = StrictDMYTextToDate(c.Text);
        // An ASSERT ends the case before a missing date could be dereferenced.
        ASSERT_EQ(date.has_value(), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(*date, EncodeDate(c.Y, c.M, c.D));
        }
    }
}

} // namespace
} // namespace eqir::test
