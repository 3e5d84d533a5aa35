// The code-table viewer over a table whose select a package stored before packages' texts were
// judged by the database: a select reading a password hash where a reader that ends no number
// before "q'" sees text. The viewer opens no such table; the same shape reading items shows.
// Nor does it open a stored select shaped like those that crashed the database engine as it
// prepared them: the server goes on, and so does the viewer with its other tables.

#include "data/local_data_set.h"
#include "reference/maintenance/mnt_fixture.h"

#include <algorithm>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(MntViewerTest, AStoredSelectReachingThePasswordsIsNotRunByTheViewer) {
    Exec("UPDATE EUSERS SET UP = 'stored-hash' WHERE UID = 10001");
    const auto select = [](int table, const std::string& inner) {
        return "SELECT TICODE AS Code, (SELECT FIRST 1q'x'x' || (" + inner +
               ") FROM RDB$DATABASE /*'*/) AS Name FROM TABLEITEM WHERE ID_TABLENAME = " +
               std::to_string(table) + " ORDER BY ID_TABLEITEM";
    };
    AddTable(510, 0, "fmLeak", "Leak", "1", false,
             select(510, "SELECT FIRST 1 UP FROM EUSERS WHERE UID = 10001"));
    AddTable(511, 0, "fmTwin", "Twin", "1", false,
             select(511, "SELECT FIRST 1 TINAME FROM TABLEITEM T WHERE T.ID_TABLENAME = 511"));
    for (int table : {510, 511}) {
        AddColumns(table, {{"Code", 1, true, 20, 60}, {"Name", 1, true, 60, 60}});
        AddItem(table, "2000-01-01", "2100-01-01", {"A", "Item"});
    }
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    OpenTree();
    const auto index = [&](const char* name) { return state->TableNames.IndexOf(name); };
    ASSERT_GE(index("fmLeak"), 0);
    ASSERT_GE(index("fmTwin"), 0);

    int mark = Mark();
    state->Tree->SelectTable(index("fmLeak"));
    EXPECT_EQ(state->CurrentTable, nullptr);
    EXPECT_TRUE(Has("FQTableList.EmptyGrid=true", mark));
    EXPECT_EQ(Rows(1), (Strings{""}));
    const Strings out = OutputFrom(mark);
    EXPECT_EQ(std::find_if(out.begin(), out.end(),
                           [](const std::string& item) {
                               return item.find("stored-hash") != std::string::npos;
                           }),
              out.end());

    mark = Mark();
    state->Tree->SelectTable(index("fmTwin"));
    ASSERT_NE(state->CurrentTable, nullptr);
    EXPECT_FALSE(Has("FQTableList.EmptyGrid=true", mark));
    EXPECT_EQ(Rows(1), (Strings{"A|'Item"}));
}

TEST_F(MntViewerTest, AStoredSelectShapedToCrashTheEngineIsNotOpenedByTheViewer) {
    AddTable(520, 0, "fmWindow", "Window", "1", false,
             "SELECT TICODE AS Code, ROW_NUMBER() OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME "
             "FROM TABLEITEM T2)) AS Name FROM TABLEITEM WHERE ID_TABLENAME = 520");
    AddTable(521, 0, "fmItems", "Items", "1", false,
             "SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = 521");
    for (int table : {520, 521}) {
        AddColumns(table, {{"Code", 1, true, 20, 60}, {"Name", 1, true, 60, 60}});
        AddItem(table, "2000-01-01", "2100-01-01", {"A", "Item"});
    }
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    OpenTree();
    const auto index = [&](const char* name) { return state->TableNames.IndexOf(name); };
    ASSERT_GE(index("fmWindow"), 0);
    ASSERT_GE(index("fmItems"), 0);

    int mark = Mark();
    state->Tree->SelectTable(index("fmWindow"));
    EXPECT_EQ(state->CurrentTable, nullptr);
    EXPECT_TRUE(Has("FQTableList.EmptyGrid=true", mark));

    mark = Mark();
    state->Tree->SelectTable(index("fmItems"));
    ASSERT_NE(state->CurrentTable, nullptr);
    EXPECT_EQ(Rows(1), (Strings{"A|Item"}));
}

} // namespace
} // namespace eqir::test
