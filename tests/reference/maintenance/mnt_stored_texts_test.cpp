// The code-table viewer over tables whose selects a package stored before packages' texts were
// judged on their way in: a select reading a password hash where a reader that ends no number
// before "q'" sees text, and a select shaped like those that crashed the database engine as it
// prepared them. The viewer opens no such table, and the server goes on; the same shapes
// reading items show.

#include "data/local_data_set.h"
#include "reference/maintenance/mnt_fixture.h"

#include <algorithm>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(MntViewerTest, StoredSelectsTheCheckRefusesAreNotOpenedByTheViewer) {
    Exec("UPDATE EUSERS SET UP = 'stored-hash' WHERE UID = 10001");
    const auto afterNumber = [](int table, const std::string& inner) {
        return "SELECT TICODE AS Code, (SELECT FIRST 1q'x'x' || (" + inner +
               ") FROM RDB$DATABASE /*'*/) AS Name FROM TABLEITEM WHERE ID_TABLENAME = " +
               std::to_string(table) + " ORDER BY ID_TABLEITEM";
    };
    struct Case {
        const char* name;
        int table;
        const char* prgName;
        std::string select;
        /// The rows the viewer shows; none when it opens no table.
        Strings rows;
    };
    const Case cases[] = {
        {"a password hash after a number",
         510,
         "fmLeak",
         afterNumber(510, "SELECT FIRST 1 UP FROM EUSERS WHERE UID = 10001"),
         {}},
        {"the same shape reading items",
         511,
         "fmTwin",
         afterNumber(511, "SELECT FIRST 1 TINAME FROM TABLEITEM T WHERE T.ID_TABLENAME = 511"),
         {"A|'Item"}},
        {"a subquery partitioning a window function",
         520,
         "fmWindow",
         "SELECT TICODE AS Code, ROW_NUMBER() OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME FROM "
         "TABLEITEM T2)) AS Name FROM TABLEITEM WHERE ID_TABLENAME = 520",
         {}},
        {"a plain select of the items",
         521,
         "fmItems",
         "SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = 521",
         {"A|Item"}},
    };
    for (const Case& c : cases) {
        AddTable(c.table, 0, c.prgName, c.prgName, "1", false, c.select);
        AddColumns(c.table, {{"Code", 1, true, 20, 60}, {"Name", 1, true, 60, 60}});
        AddItem(c.table, "2000-01-01", "2100-01-01", {"A", "Item"});
    }
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    OpenTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = state->TableNames.IndexOf(c.prgName);
        ASSERT_GE(index, 0);
        const int mark = Mark();
        state->Tree->SelectTable(index);
        if (c.rows.empty()) {
            EXPECT_EQ(state->CurrentTable, nullptr);
            EXPECT_TRUE(Has("FQTableList.EmptyGrid=true", mark));
            EXPECT_EQ(Rows(1), (Strings{""}));
        } else {
            ASSERT_NE(state->CurrentTable, nullptr);
            EXPECT_FALSE(Has("FQTableList.EmptyGrid=true", mark));
            EXPECT_EQ(Rows(1), c.rows);
        }
        const Strings out = OutputFrom(mark);
        EXPECT_EQ(std::find_if(out.begin(), out.end(),
                               [](const std::string& item) {
                                   return item.find("stored-hash") != std::string::npos;
                               }),
                  out.end());
    }
}

} // namespace
} // namespace eqir::test
