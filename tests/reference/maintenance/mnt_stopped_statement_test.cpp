// The code-table viewer over stored selects that keep the database engine busy for good: one
// inside every bound of the check is stopped once the dictionary's bound has passed and the
// user is told in a box; one of 150 chained joins is not opened at all; a select whose rows come
// at once shows them and tells that its count was stopped. The session then shows the next
// table.

#include "data/fb_database.h"
#include "reference/maintenance/mnt_fixture.h"
#include "support/database/chained_code_select.h"
#include "support/wait_until.h"

#include <algorithm>
#include <chrono>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

TEST_F(MntViewerTest, AStoredSelectThatOutlastsTheBoundIsStoppedAndTheUserTold) {
    const milliseconds bound{500};
    // Beyond the bound, how long a cancelled call may take to return on a loaded machine.
    const milliseconds slack = milliseconds(3000) * WaitScale();
    // The shared code in 20 tables: every join multiplies the rows the engine walks by 20.
    AddSharedCodeItems(*admin, 9000, 700, 20);
    const auto box = [&](const std::string& table) {
        return "Client._ShowMessage=Warning<|>Statement of table " + table +
               " did not end within 500 ms and was stopped<|>0<|>&OK<|>";
    };
    struct Case {
        const char* name;
        int table;
        const char* prgName;
        std::string select;
        /// The rows the viewer shows; none when it opens no table.
        Strings rows;
        /// The box the user sees; empty for none.
        std::string box;
        bool takesTheBound;
    };
    const Case cases[] = {
        {"a select that reads no row in a lifetime",
         530,
         "fmEndless",
         ChainedCodeSelect(700, 11),
         {},
         box("fmEndless"),
         true},
        {"150 chained joins", 531, "fmChain150", ChainedCodeSelect(531, 150), {}, "", false},
        {"rows at once, more than anyone counts", 532, "fmCountless", ChainedCodeRows(11),
         Strings{"ZZ|Same"}, box("fmCountless"), true},
        {"a plain select of the items", 533, "fmItems",
         "SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = 533",
         Strings{"A|Item"}, "", false},
    };
    for (const Case& c : cases) {
        AddTable(c.table, 0, c.prgName, c.prgName, "1", false, c.select);
        AddColumns(c.table, {{"Code", 1, true, 20, 60}, {"Name", 1, true, 60, 60}});
    }
    AddItem(533, "2000-01-01", "2100-01-01", {"A", "Item"});
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    user->DataDictionary->StatementBound = bound;
    OpenTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = state->TableNames.IndexOf(c.prgName);
        ASSERT_GE(index, 0);
        const int mark = Mark();
        const auto start = std::chrono::steady_clock::now();
        {
            // Cancels what still runs long after the bound, so that a viewer without its bound
            // fails here instead of holding the test.
            const TStatementDeadline rescue(user->Database->Attachment(), bound + slack);
            state->Tree->SelectTable(index);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.takesTheBound) {
            EXPECT_GE(took, bound);
        }
        EXPECT_LT(took, bound + slack);
        if (c.rows.empty()) {
            EXPECT_EQ(state->CurrentTable, nullptr);
            EXPECT_TRUE(Has("FQTableList.EmptyGrid=true", mark));
        } else {
            ASSERT_NE(state->CurrentTable, nullptr);
            EXPECT_EQ(Rows(1), c.rows);
        }
        const Strings out = OutputFrom(mark);
        const auto boxes = std::count_if(out.begin(), out.end(), [](const std::string& item) {
            return item.rfind("Client._ShowMessage=", 0) == 0;
        });
        EXPECT_EQ(boxes, c.box.empty() ? 0 : 1);
        if (!c.box.empty()) {
            EXPECT_TRUE(Has(c.box, mark));
        }
    }
}

} // namespace
} // namespace eqir::test
