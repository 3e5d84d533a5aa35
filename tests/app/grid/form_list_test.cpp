/*
 * Exercises the database-backed grid of forms against a seeded test database. Each test fills
 * Forms, PatAppl and EUsers through the fixture's helpers and opens a folder and view with Open.
 * It then checks rows, cells, sort clauses, page-read counters, button states and published client
 * output, often against a plain ordered SQL join over the same tables. Listings opened with only
 * their first keys are compared with full selects that break ties on f.FormID, so key paging,
 * locating and searching must all agree with that join. PaneServicesTest reuses the fixture,
 * registers control and form-object classes, and drives pane-application loading, selection info
 * and pane docking.
 */
#include "app/grid/form_list.h"

#include "app/grid/grid_col.h"
#include "app/grid/grid_counts.h"
#include "app/panes/notes_pane.h"
#include "app/panes/validation_pane.h"
#include "controls/control_descriptors.h"
#include "data/db_files.h"
#include "formobjects/application.h"
#include "formobjects/object_factory.h"
#include "foundation/mini_zip.h"
#include "app/session/lib_consts.h"
#include "app/settings/short_date_format.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/grid_session_fixture.h"
#include "data/local_query.h"
#include "platform/sysutils.h"
#include "support/database/grid_keys_check.h"
#include "support/database/test_forms.h"
#include "support/fake_session_services.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

namespace eqir::test {
namespace {

/// One application row of the fixture: one form with its application.
using FormRow = TTestForm;

// Fixture shared by every grid test. The session is opened and two form types are installed before
// the list is made, so the list sees types (1, 1) and (2, 3). Those are the keys 101 and 203 that
// the reference queries filter with p.FormAppl*100 + f.FormTyp IN (101, 203): for example 2*100 +
// 3 = 203.
class FormListTest : public GridSessionTest {
protected:
    FormListTest() {
        OpenGridSession();
        AddType(1, 1, "Patent", "PT", "Patent request", "1020");
        AddType(2, 3, "Design", "DS", "Design request", "0900");
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
    }
    // The user, and with it its FormList, is released here, before the base fixture's own teardown
    // runs.
    ~FormListTest() override { user.reset(); }

    // Installs a form type through AddFormType and fills in the template type text and
    // description. The template and forms-folder columns show these fields.
    TOptionsItem& AddType(int localize, int type, const std::string& name,
                          const std::string& typeText, const std::string& description,
                          const std::string& build) {
        // The returned reference lets callers set further fields, as the forms-folder test does
        // with ViewOnly.
        TOptionsItem& item = AddFormType(localize, type, name, build);
        item.TemplateType = typeText;
        item.TemplateDescription = description;
        return item;
    }


    // Forms are always inserted through the admin connection, not the session's own database, so
    // they are committed data for the session.
    void AddForm(const FormRow& r) { InsertTestForm(*admin, r); }

    // Adds an EUsers row with no parent. SeedFolders uses type 4 for users, 20 for the group and 6
    // for folders.
    void AddUser(int uid, int type, const std::string& name) {
        Exec("INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (:U, :N, :T, 0)",
             {{"U", Variant(uid)}, {"N", Variant(name)}, {"T", Variant(type)}});
    }

    // Dereferences the session's list without a check; the constructor always creates it.
    TDBFormList& List() { return *user->FormList; }

    // Reads one cell's text. The three attribute outputs start as GridAttrUnset and are discarded.
    // Rows outside the data and deleted rows come back as an empty string, which several tests
    // rely on.
    std::string Cell(int column, int row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        List().GetCell(column, row, a1, a2, a3, text);
        return text;
    }

    /// The references of every row, in grid order.
    std::vector<std::string> References() {
        // Collects the reference column of rows 0 to RecordCount - 1, so every row is read and
        // paged in as needed.
        std::vector<std::string> refs;
        for (int row = 0; row < List().RecordCount; ++row)
            refs.push_back(Cell(TemplateModeColumn(), row));
        return refs;
    }
    // Template listings show their reference in column 0, ordinary listings in column 1.
    int TemplateModeColumn() { return List().TemplateMode ? 0 : 1; }

    // Sorted copy for checks where only the set of rows matters, not the grid's order.
    std::vector<std::string> SortedReferences() {
        auto refs = References();
        std::sort(refs.begin(), refs.end());
        return refs;
    }

    /// The value of the last OUTPUT item of that name; "<none>" when there is none.
    std::string Last(const std::string& name) const { return LastOutput(*user, name); }
    /// The value of the last item of that name in a scripted client's answer; "<none>" when
    /// there is none.
    static std::string OutputValue(const std::vector<TOutputItem>& out, const std::string& name) {
        // Scans every item and keeps the last match rather than the first, mirroring Last for the
        // session's own output.
        std::string found = "<none>";
        for (const auto& item : out)
            if (item.Name == name)
                found = item.Value;
        return found;
    }

    // Returns every published value of that name in output order. A test indexes it, for example
    // the seventh _ItemImage entry being the menu image of sort column 6.
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& e : user->Output)
            if (e.Name == name)
                values.push_back(e.Object.Value.AsString());
        return values;
    }

    // The folder, view and template flag must be set before Reload(false), which builds the
    // listing from them.
    void Open(int folder, char view, bool templateMode = false) {
        List().FolderID = folder;
        List().ViewStatus = view;
        List().TemplateMode = templateMode;
        List().Reload(false);
    }

    /// The folder-visibility fixture: users, a group and folders owned or shared.
    void SeedFolders() {
        // Two users and a group. ann joins the group below, and bob owns rows in folders ann does
        // not see.
        AddUser(10002, 4, "ann");
        AddUser(10003, 4, "bob");
        AddUser(30100, 20, "team");
        // Three folders, created as EUsers rows of type 6.
        for (int folder : {60001, 60002, 60003})
            AddUser(folder, 6, "folder " + std::to_string(folder));
        // A permission row on folder 60001 owned by 10002. With the folder manager on, ann then
        // sees d2 in that folder.
        Exec("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (60001, 209, 10002)");
        // ann (10002) becomes a member of the team group 30100.
        Exec("INSERT INTO UInherit (UID, UIDP) VALUES (10002, 30100)");
        // Folder 60002 hangs under the team group, so ann sees bob's d3 there through her
        // membership.
        Exec("INSERT INTO UInherit (UID, UIDP) VALUES (60002, 30100)");
        // Each row gives id, reference, status, folder and owner. x3 has owner 0, which the trash
        // cases treat as ownerless. u1 carries a sixth value of 9 where other rows give a FormAppl
        // of 1 or 2. The "default folder hides 0, V and uninstalled types" case expects it to stay
        // out of the listing.
        const FormRow rows[] = {
            {1, "d1", 'F', 50003, 10002},     {2, "d2", 'S', 60001, 10002},
            {3, "d3", 'R', 60002, 10003},     {4, "d4", 'C', 60003, 10003},
            {5, "t1", 'T', 50000, 10002},     {6, "z0", '0', 50003, 10002},
            {7, "v1", 'V', 50003, 10002},     {8, "a1", 'A', 50000, 10002},
            {9, "b1", 'B', 50000, 10002},     {10, "x1", 'F', 50001, 10002},
            {11, "x2", 'C', 50001, 10003},    {12, "x3", 'T', 50001, 0},
            {13, "u1", 'F', 50003, 10002, 9},
        };
        for (const FormRow& r : rows)
            AddForm(r);
    }

};

// Table of folder, view, folder-manager flag and user against the set of references listed. The
// set is compared sorted, so only membership and count matter.
TEST_F(FormListTest, RowConditionListsTheRowsOfFolderViewAndUser) {
    SeedFolders();
    struct Case {
        const char* name;
        int folder;
        bool folderManager;
        int uid;
        char view;
        std::vector<std::string> refs;
    };
    // With the manager on, ann in the all-folder sees d1 (default folder), d2 (shared folder
    // 60001) and d3 (group folder 60002), but not bob's d4 in 60003. In the trash she sees x1
    // (hers) and x3 (owner 0), but not x2 (bob's).
    const Case cases[] = {
        {"all, manager off, administrator", 50002, false, 10001, 'A', {"d1", "d2", "d3", "d4"}},
        {"all, manager on, administrator", 50002, true, 10001, 'A', {"d1", "d2", "d3", "d4"}},
        {"all, manager off, other user", 50002, false, 10002, 'A', {"d1", "d2", "d3", "d4"}},
        {"all, manager on: default, owned and group folders", 50002, true, 10002, 'A',
         {"d1", "d2", "d3"}},
        {"all, manager on, drafts", 50002, true, 10002, 'F', {"d1"}},
        {"all, manager on, sent in an unshared folder", 50002, true, 10002, 'C', {}},
        {"all, manager on, sent, another user's share", 50002, true, 10003, 'C', {}},
        {"trash, manager on: own and ownerless rows of every status", 50001, true, 10002, 'A',
         {"x1", "x3"}},
        {"trash, manager off", 50001, false, 10002, 'A', {"x1", "x2", "x3"}},
        {"trash, administrator", 50001, true, 10001, 'F', {"x1", "x2", "x3"}},
        {"one folder by id", 60003, true, 10002, 'C', {"d4"}},
        {"one folder, other view", 60003, true, 10002, 'S', {}},
        {"default folder hides 0, V and uninstalled types", 50003, false, 10001, 'A', {"d1"}},
        {"ready to send", 50002, false, 10001, 'R', {"d3"}},
        {"a letter no view names lists nothing", 50002, false, 10001, 'X', {}},
    };
    // The options and user id are set before Open, because Reload builds the row condition from
    // them.
    for (const Case& c : cases) {
        user->Options->FolderManager = c.folderManager;
        // The base-class member is named explicitly to set the id the list's condition reads.
        user->TVROUser::UserID = c.uid;
        Open(c.folder, c.view);
        EXPECT_EQ(SortedReferences(), c.refs) << c.name;
        // RecordCount must equal the listed count, so the count source and the key rows agree for
        // each case.
        EXPECT_EQ(List().RecordCount, static_cast<int>(c.refs.size())) << c.name;
    }
}

TEST_F(FormListTest, ManagedViewsOfManyRowsOpenWithTheirFirstKeysAndListTheSameRows) {
    SeedFolders();
    // Many rows in a folder 10002 owns, in one nobody shares with 10002, and in the trash of
    // both users: more than the first keys in each managed view.
    for (int id = 100; id < 100 + 2 * FormListFirstKeys; ++id) {
        // Forms in 60001, which ann may see. Their dates repeat every 7 ids (45000 + id % 7), so
        // the date sort has many ties.
        AddForm({id, "own" + std::to_string(id), 'F', 60001, 10002, 1, 1, 45000 + id % 7});
        // Forms in 60003, which nobody shares with 10002, so they must stay out of ann's listings.
        AddForm({id + 1000, "other" + std::to_string(id), 'F', 60003, 10003});
        // Trash rows alternate owners: odd ids belong to 10002, even ids to 10003. Only the odd
        // ones may appear in ann's trash.
        AddForm({id + 2000, "bin" + std::to_string(id), 'F', 50001, id % 2 ? 10002 : 10003});
    }
    struct Case {
        const char* name;
        int folder;
        const char* condition;
    };
    // Each condition spells out what ann may see. The all-folder covers 60001, the group folder
    // 60002 and the default 50003 without hidden statuses; the trash covers her own rows and
    // ownerless ones.
    const Case cases[] = {
        {"all applications of a managed user", 50002,
         "(f.FolderID IN (60001, 60002, 50003)) AND NOT (p.AppStatus IN ('T', 'B', 'A', '0', "
         "'V'))"},
        {"the trash of a managed user", 50001, "f.FolderID = 50001 AND f.UID IN (10002, 0)"},
    };
    user->Options->FolderManager = true;
    user->TVROUser::UserID = 10002;
    for (const Case& c : cases) {
        Open(c.folder, 'A');
        // No current application, so the opening is not asked to locate one and keeps to its first
        // keys.
        List().ApplSeqNo = 0;
        // Column 0 descending sorts on LastSaved DESC, matching the ORDER BY of the reference
        // query below.
        List().Sort(0, 'D');
        // The listing must still hold only its first keys after sorting; the rows below are then
        // read on demand.
        EXPECT_FALSE(List().AllKeysRead()) << c.name;
        auto q = admin->NewQuery();
        q->SetSQL("SELECT f.FormID FROM PatAppl p, Forms f, EUsers e WHERE "
                  "f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND " +
                  std::string(c.condition) +
                  " AND p.FormAppl*100 + f.FormTyp IN (101, 203) ORDER BY LastSaved DESC, "
                  "f.FormID");
        q->Open();
        std::vector<int> expected, listed;
        for (; !q->Eof(); q->Next())
            expected.push_back(q->Fields(0).AsInteger());
        // Guards the test itself: the listing must really exceed the first key batch, or paging
        // would not be exercised.
        EXPECT_GT(expected.size(), static_cast<std::size_t>(FormListFirstKeys)) << c.name;
        // The row count is known before all keys are read, and must equal the full join's count.
        EXPECT_EQ(List().RecordCount, static_cast<int>(expected.size())) << c.name;
        // Walking KeyAt over every row forces the remaining keys to be read in order.
        for (int row = 0; row < List().RecordCount; ++row)
            if (const TFormKey* key = List().KeyAt(row))
                listed.push_back(key->FormID);
        EXPECT_EQ(listed, expected) << c.name;
    }
}

// With the key tables, their counts and every trigger and procedure that feeds them dropped, the
// list must fall back to listing through the join alone.
TEST_F(FormListTest, ADatabaseWithoutKeyRowsIsListedThroughTheJoin) {
    // FormListFirstKeys + 20 rows with only 13 distinct references and 5 distinct dates, so the
    // tie-breaker decides much of the order.
    for (int id = 1; id <= FormListFirstKeys + 20; ++id)
        AddForm({id, "r" + std::to_string(id % 13), 'F', 50003, 10001, 1, 1, 45000 + id % 5});
    // As a database the schema update has not reached: no key rows, no counts.
    for (const char* trigger :
         {"GRIDKEYS_COUNT_AD", "GRIDKEYS_COUNT_AU", "GRIDKEYS_COUNT_AI", "EUSERS_GRIDKEYS_AD",
          "EUSERS_GRIDKEYS_AU", "EUSERS_GRIDKEYS_AI", "PATAPPL_GRIDKEYS_AD", "PATAPPL_GRIDKEYS_AU",
          "PATAPPL_GRIDKEYS_AI", "FORMS_GRIDKEYS_AD", "FORMS_GRIDKEYS_AU", "FORMS_GRIDKEYS_AI"})
        Exec(std::string("DROP TRIGGER ") + trigger);
    // The procedures are dropped after the triggers that call them.
    for (const char* procedure : {"GRIDKEYS_PUT_OWNER", "GRIDKEYS_PUT_APPLICATION", "GRIDKEYS_PUT"})
        Exec(std::string("DROP PROCEDURE ") + procedure);
    // GRIDCOUNTS is dropped before GRIDKEYS.
    Exec("DROP TABLE GRIDCOUNTS");
    Exec("DROP TABLE GRIDKEYS");
    Open(50002, 'A');
    // Reference descending; the expected query mirrors it with RefNo DESC and then f.FormID.
    List().Sort(1, 'D');
    auto q = admin->NewQuery();
    // This query needs no user or status filter: every seeded form is a draft in 50003 owned by
    // 10001, so the join alone gives the same rows.
    q->SetSQL("SELECT f.FormID FROM PatAppl p, Forms f WHERE f.ApplSeqNo=p.ApplSeqNo ORDER BY "
              "p.RefNo DESC, f.FormID");
    q->Open();
    std::vector<int> expected, listed;
    for (; !q->Eof(); q->Next())
        expected.push_back(q->Fields(0).AsInteger());
    // The count must be right without the count table, so it comes from the join.
    ASSERT_EQ(List().RecordCount, FormListFirstKeys + 20);
    for (int row = 0; row < List().RecordCount; ++row)
        listed.push_back(List().KeyAt(row)->FormID);
    EXPECT_EQ(listed, expected);
}

// The template view lists statuses T, A and B (t1, a1, b1) from any folder given. The second check
// reads the Patent type's text "PT" in template column 1.
TEST_F(FormListTest, TemplateViewListsTheThreeTemplateKinds) {
    SeedFolders();
    Open(TemplatesFolderId, 'T', true);
    EXPECT_EQ(SortedReferences(), (std::vector<std::string>{"a1", "b1", "t1"}));
    EXPECT_EQ(Cell(1, 0), "PT");
    EXPECT_EQ(Cell(3, 0), "Office 1");
}

TEST_F(FormListTest, ViewAllNeverListsTemplateKindsOrHiddenStatusesTheTrashListsAll) {
    // One form per status in the default folder and one per status in the trash, with ids id and
    // id + 100.
    const char statuses[] = {'T', 'B', 'A', '0', 'V', 'F', 'S', 'R', 'C'};
    int id = 1;
    for (char status : statuses) {
        AddForm({id, std::string("in-") + status, status, 50003, 10001});
        AddForm({id + 100, std::string("bin-") + status, status, 50001, 10001});
        ++id;
    }
    Open(50002, 'A');
    // View A hides the template kinds T, B and A and the statuses 0 and V, leaving C, F, R and S.
    EXPECT_EQ(SortedReferences(), (std::vector<std::string>{"in-C", "in-F", "in-R", "in-S"}));
    Open(TrashFolderId, 'A');
    // The trash lists all nine, whatever their status.
    EXPECT_EQ(List().RecordCount, 9);
}

// GetOrderBy maps a column and direction to an ORDER BY clause and reports whether the column
// sorts. A refused column still writes the default clause: LastSaved DESC for ordinary listings
// and empty for the forms folder. Clauses are compared literally, so their spacing matters.
TEST_F(FormListTest, OrderByTableAndSortability) {
    struct Case {
        const char* name;
        bool templateMode;
        int folder;
        char view;
        int column;
        char direction;
        std::string clause;
        bool sortable;
    };
    // Columns 0 and 8 depend on the view. Column 0 is SentDate in view C. Column 8 is AppStatusInt
    // in A, ApplRecNo in C and Retry in R. Column 6 orders on both FormAppl and FormTyp.
    const Case cases[] = {
        {"date", false, 50002, 'A', 0, 'A', " ORDER BY LastSaved ", true},
        {"sent date in sent view", false, 50002, 'C', 0, 'D', " ORDER BY SentDate  DESC ", true},
        {"reference", false, 50002, 'A', 1, 'D', " ORDER BY RefNo  DESC ", true},
        {"description not sortable", false, 50002, 'A', 2, 'A', " ORDER BY LastSaved DESC ", false},
        {"type ascending", false, 50002, 'A', 6, 'A', " ORDER BY FormAppl, FormTyp ", true},
        {"type descending", false, 50002, 'A', 6, 'D', " ORDER BY FormAppl DESC, FormTyp  DESC ",
         true},
        {"status", false, 50002, 'A', 8, 'A', " ORDER BY AppStatusInt ", true},
        {"application number", false, 50002, 'C', 8, 'A', " ORDER BY ApplRecNo ", true},
        {"retry", false, 50002, 'R', 8, 'A', " ORDER BY Retry ", true},
        {"no column", false, 50002, 'A', -1, 'A', " ORDER BY LastSaved DESC ", false},
        {"template name", true, 50000, 'T', 0, 'A', " ORDER BY RefNo ", true},
        {"template other column", true, 50000, 'T', 2, 'D', " ORDER BY RefNo ", false},
        {"form types name", true, FormsFolderId, 'T', 3, 'A', "", true},
        {"form types description", true, FormsFolderId, 'T', 2, 'A', "", false},
    };
    for (const Case& c : cases) {
        // Only the fields are set, with no reload, because GetOrderBy reads them directly.
        List().TemplateMode = c.templateMode;
        List().FolderID = c.folder;
        List().ViewStatus = c.view;
        // Starting from "unset" shows that the clause is written even when the column is refused.
        std::string clause = "unset";
        EXPECT_EQ(List().GetOrderBy(c.column, c.direction, clause), c.sortable) << c.name;
        EXPECT_EQ(clause, c.clause) << c.name;
    }
}

// Installs a third type (1, 2) so form p12 is listed. Column 6 descending then orders by FormAppl
// DESC, FormTyp DESC: p23 (2, 3), p12 (1, 2), p11 (1, 1).
TEST_F(FormListTest, SortingColumnSixDescendingOrdersByTypeDescendingAndColumnTwoChangesNothing) {
    AddType(1, 2, "Utility", "UT", "Utility model", "1020");
    AddForm({1, "p11", 'F', 50003, 10001, 1, 1, 45001});
    AddForm({2, "p12", 'F', 50003, 10001, 1, 2, 45002});
    AddForm({3, "p23", 'F', 50003, 10001, 2, 3, 45003});
    Open(50002, 'A');
    EXPECT_TRUE(List().Sort(6, 'D'));
    EXPECT_EQ(References(), (std::vector<std::string>{"p23", "p12", "p11"}));
    // SortState is the column number followed by the direction letter.
    EXPECT_EQ(List().Columns().SortState, "6D");
    EXPECT_EQ(Last("sgdFileList._SortColType"), "6D");
    // One menu image is published per sort menu item. The last is column 8 with no arrow, and
    // column 6's entry shows the down arrow.
    EXPECT_EQ(Last("mmnMain._ItemImage"), "mniSort8<|>SortNone");
    EXPECT_EQ(All("mmnMain._ItemImage")[6], "mniSort6<|>SortDown");
    // The description column cannot sort, so its menu item is published disabled.
    EXPECT_EQ(Last("mniSort2.Enabled"), "False");
    EXPECT_TRUE(List().Sort(6, 'A'));
    EXPECT_EQ(References(), (std::vector<std::string>{"p11", "p12", "p23"}));
    // Output is cleared so the next checks see only what the refused sort publishes, which is
    // nothing.
    user->Output.Clear();
    // Sort on the description column is refused; SortState keeps the previous 6A.
    EXPECT_FALSE(List().Sort(2, 'A'));
    EXPECT_EQ(List().Columns().SortState, "6A");
    EXPECT_EQ(Last("sgdFileList._SortColType"), "<none>");
    // The same column chosen twice flips the direction; another column keeps it.
    TGridCol& cols = List().Columns();
    // With state 6A, choosing 6 again flips it to 6D. Choosing 1 then keeps D, giving 1D.
    cols.SetSortColumn(6);
    EXPECT_EQ(cols.SortState, "6D");
    cols.SetSortColumn(1);
    EXPECT_EQ(cols.SortState, "1D");
    // ApplySort lists by the new state: reference descending, p23 > p12 > p11.
    List().ApplySort();
    EXPECT_EQ(References(), (std::vector<std::string>{"p23", "p12", "p11"}));
}

TEST_F(FormListTest, ViewsFAndSShowEightColumnsTheOthersNine) {
    const struct {
        char view;
        int columns;
    } cases[] = {{'A', 9}, {'C', 9}, {'R', 9}, {'F', 8}, {'S', 8}};
    for (const auto& c : cases) {
        user->Output.Clear();
        List().ViewStatus = c.view;
        EXPECT_EQ(List().ColumnCount(), c.columns) << c.view;
        // Publishing the menus hides or shows the column-8 items but does not publish ColCount;
        // only PublishColumns does.
        List().PublishColumnMenus();
        EXPECT_EQ(All("mniSort8.Visible").front(), c.columns == 9 ? "True" : "False") << c.view;
        EXPECT_EQ(All("mniCol8.Visible").front(), c.columns == 9 ? "True" : "False") << c.view;
        EXPECT_EQ(Last("sgdFileList.ColCount"), "<none>");
        List().PublishColumns();
        EXPECT_EQ(Last("sgdFileList.ColCount"), std::to_string(c.columns)) << c.view;
    }
}

// The default folder with no forms: the grid publishes an empty marker, one placeholder row and a
// disabled empty-trash item.
TEST_F(FormListTest, AnEmptyFolderShowsTheEmptyGridWithOneRowAndNoForm) {
    Open(50003, 'A');
    user->Output.Clear();
    List().PublishRows();
    EXPECT_EQ(Last(".EmptyGrid"), "true"); // the grid client reads lower case
    EXPECT_EQ(Last(".EmptyStr"), "There are no items to show in this view");
    EXPECT_EQ(Last("sgdFileList._RowCount"), "1");
    EXPECT_EQ(Last("mniEmptyTrash.Enabled"), "False");
    // Showing row 0 of an empty listing finds no form and reports zero items.
    List().ShowCurrentForm(0);
    EXPECT_EQ(List().FormID, NoFormFound);
    EXPECT_EQ(Last("lblIndicationRight.Caption"), "0 items available");
    // The placeholder row has empty cells.
    EXPECT_EQ(Cell(1, 0), "");
}

TEST_F(FormListTest, RowsOutsideTheDataSelectNothing) {
    AddForm({1, "first", 'F', 50003, 10001, 1, 1, 45001});
    AddForm({2, "last", 'F', 50003, 10001, 1, 1, 45002});
    Open(50002, 'A');
    ASSERT_EQ(List().RecordCount, 2);
    // Negative rows, the row count itself, beyond it, and INT_MAX all lie outside the two rows.
    for (int row : {-5, -1, 2, 3, 2147483647}) {
        // A valid row is selected first, so each case proves that an outside row clears a real
        // selection rather than leaving it untouched.
        List().SelectRow(0);
        ASSERT_GT(List().FormID, 0);
        List().SelectRow(row);
        EXPECT_EQ(List().FormID, NoFormSelected) << row;
        EXPECT_EQ(List().RefNo, "") << row;
        EXPECT_EQ(List().RowStatus, ' ') << row;
        EXPECT_EQ(Cell(1, row), "") << row;
        // Deleting by an outside row is refused; the reload below confirms nothing was removed.
        EXPECT_FALSE(List().DeleteApplicationAt(row)) << row;
    }
    List().SelectRow(1);
    EXPECT_EQ(List().RefNo, "last");
    // The selection keeps only row numbers inside the data, so 0 and 1 stay. Spaces are trimmed,
    // and 7 (at or past the count of 2), -1 and the non-number x are dropped.
    List().SetSelection("0, 7,-1,x,1");
    EXPECT_EQ(List().Selection, "0,1");
    List().Reload(false);
    EXPECT_EQ(List().RecordCount, 2) << "nothing was deleted";
}

// Table of current row and extra selected rows against the enabled state and hint of the back and
// forward buttons and the export item.
TEST_F(FormListTest, StepButtonsFollowStatusSelectionRedErrorsAndSigning) {
    AddForm({1, "f1", 'F', 50003, 10001, 1, 1, 45001});
    AddForm({2, "f2", 'F', 50003, 10001, 1, 1, 45002});
    // fred differs from f1 only by its last value, 2. The cases expect it to turn the forward
    // button off when it is selected with a draft.
    AddForm({3, "fred", 'F', 50003, 10001, 1, 1, 45003, 2});
    AddForm({4, "s1", 'S', 50003, 10001, 1, 1, 45004});
    AddForm({5, "s2", 'S', 50003, 10001, 1, 1, 45005});
    AddForm({6, "r1", 'R', 50003, 10001, 1, 1, 45006});
    AddForm({7, "c1", 'C', 50003, 10001, 1, 1, 45007});
    // fold is of the Design type, installed with build "0900" rather than "1020". Its case expects
    // the export item off.
    AddForm({8, "fold", 'F', 50003, 10001, 2, 3, 45008});
    // The session's executor is a recording fake. SignedFor stands in for the signature check, so
    // only form 5 (s2) counts as signed.
    auto* exec = dynamic_cast<TRecordingExecMain*>(user->Executor.get());
    ASSERT_NE(exec, nullptr);
    exec->SignedFor = [](std::int32_t formID) { return formID == 5; };
    struct Case {
        const char* name;
        std::string ref;
        std::vector<std::string> selected;
        std::string back, backHint, forward, forwardHint, exportXml;
    };
    // Mixing statuses in the selection turns a step button off. An unsigned ready-to-sign row
    // offers Sign, while a signed one offers Ready to send.
    const Case cases[] = {
        {"draft", "f1", {}, "False", "Draft", "True", "Ready to sign", "True"},
        {"two drafts", "f1", {"f2"}, "False", "Draft", "True", "Ready to sign", "True"},
        {"draft with a red one", "f1", {"fred"}, "False", "Draft", "False", "Ready to sign", "True"},
        {"draft of an old build", "fold", {}, "False", "Draft", "True", "Ready to sign", "False"},
        {"mixed draft and ready to sign", "f1", {"s1"}, "False", "Draft", "False", "Ready to sign",
         "True"},
        {"unsigned ready to sign", "s1", {}, "True", "Draft", "True", "Sign", "True"},
        {"signed ready to sign", "s2", {}, "True", "Draft", "True", "Ready to send", "True"},
        {"signed and unsigned", "s2", {"s1"}, "True", "Draft", "False", "Ready to send", "True"},
        {"ready to send", "r1", {}, "True", "Ready to sign", "True", "Send", "True"},
        {"ready to send with a draft", "r1", {"f1"}, "False", "Ready to sign", "False", "Send",
         "True"},
        {"sent", "c1", {}, "False", "Ready to send", "False", "Send", "True"},
    };
    Open(50002, 'A');
    // Finds a row by its reference in column 1, or returns -1.
    auto rowOf = [&](const std::string& ref) {
        for (int row = 0; row < List().RecordCount; ++row)
            if (Cell(1, row) == ref)
                return row;
        return -1;
    };
    for (const Case& c : cases) {
        std::string selection;
        for (const auto& ref : c.selected)
            selection += (selection.empty() ? "" : ",") + std::to_string(rowOf(ref));
        List().SetSelection(selection);
        // CurrentRow is set to -2, which matches no row, before the case's row is selected.
        List().CurrentRow = -2;
        List().SelectRow(rowOf(c.ref));
        user->Output.Clear();
        // Only the step-button output of this call is checked, since the output was cleared just
        // before.
        List().EnableStepButtons();
        EXPECT_EQ(Last("btnBackward.Enabled"), c.back) << c.name;
        EXPECT_EQ(Last("btnBackward.Hint"), c.backHint) << c.name;
        EXPECT_EQ(Last("btnForward.Enabled"), c.forward) << c.name;
        EXPECT_EQ(Last("btnForward.Hint"), c.forwardHint) << c.name;
        EXPECT_EQ(Last("mniExportXmlFile.Enabled"), c.exportXml) << c.name;
        // Enabling the buttons must not move the current row.
        EXPECT_EQ(List().RefNo, c.ref) << "the current row stays current: " << c.name;
    }
    // In the trash both buttons are off with the first hints.
    Open(TrashFolderId, 'A');
    user->Output.Clear();
    List().EnableStepButtons();
    EXPECT_EQ(Last("btnForward.Enabled"), "False");
    EXPECT_EQ(Last("btnBackward.Hint"), "Drafts");
    EXPECT_EQ(Last("btnForward.Hint"), "Ready to sign");
}

// Checks the search combo (visible, searchable column titles), the mapping from combo entry to
// column, and FindText's case-insensitive, wrapping search with its SearchStart.
TEST_F(FormListTest, SearchUsesTheComboEntriesOfVisibleColumnsAndWraps) {
    AddForm({1, "alpha", 'F', 50003, 10001, 1, 1, 45003});
    AddForm({2, "beta", 'F', 50003, 10001, 2, 3, 45002});
    AddForm({3, "alphabet", 'F', 50003, 10001, 1, 1, 45001});
    Open(50002, 'A');
    // Date descending gives alpha (45003) at row 0, beta (45002) at row 1 and alphabet (45001) at
    // row 2.
    List().Sort(0, 'D');
    EXPECT_EQ(List().SearchColumnTitles(),
              "Última Alteração\r\nCod. Referência\r\nDescrição\r\nTipo\r\n");
    EXPECT_EQ(List().SearchColumnIndex(1), 1);
    // Column 1 hidden: entry 1 of the combo box is now the description.
    user->FormColumns->Put(1, "-3");
    EXPECT_EQ(List().SearchColumnTitles(), "Última Alteração\r\nDescrição\r\nTipo\r\n");
    EXPECT_EQ(List().SearchColumnIndex(1), 2);
    EXPECT_EQ(List().SearchColumnIndex(3), -1);
    // Column 2 holds the type description. beta's "Design request" matches at row 1, and
    // SearchStart moves to row 1 + 1 = 2.
    EXPECT_EQ(List().FindText(List().SearchColumnIndex(1), "design"), 1);
    EXPECT_EQ(List().SearchStart, 2);
    // From row 2, "ALPHA" matches alphabet regardless of case, and SearchStart becomes 3.
    EXPECT_EQ(List().FindText(1, "ALPHA"), 2);
    // From row 3, past the last row, the search wraps to row 0.
    EXPECT_EQ(List().FindText(1, "alpha"), 0) << "wraps past the last row";
    EXPECT_EQ(List().FindText(1, "gamma"), -1);
    // A miss returns -1 and resets SearchStart to 0.
    EXPECT_EQ(List().SearchStart, 0);
    // An empty text and a column of -1 both return -1.
    EXPECT_EQ(List().FindText(1, ""), -1);
    EXPECT_EQ(List().FindText(-1, "alpha"), -1);
}

TEST_F(FormListTest, ALongSearchFindsWhatACellByCellSearchFinds) {
    // Three times the rows the search pages through directly, so later hits must be found by the
    // engine rather than cell by cell. Every 50th reference contains " fifty".
    constexpr int Rows = FormListSearchPagedRows * 3;
    for (int id = 1; id <= Rows; ++id)
        AddForm({id, "ref" + std::to_string(id) + (id % 50 == 0 ? " fifty" : ""), 'F', 50003, 10001,
                 1, 1, 45000 + id});
    Open(50002, 'A');
    List().Sort(0, 'A'); // row r holds FormID r + 1
    // Three rows past twice the paged rows, each changed differently after the keys are read.
    const int Kept = 2 * FormListSearchPagedRows + 10;
    const int Moved = 2 * FormListSearchPagedRows + 60;
    const int Deleted = 2 * FormListSearchPagedRows + 70;
    // Reading the cell makes the grid keep this row's text.
    EXPECT_EQ(Cell(1, Kept), "ref" + std::to_string(Kept + 1)); // read and kept by the grid
    // Changed after the keys were read: a kept row shows its old text, a row that left the
    // view is still listed and read by its key, a deleted row has no text.
    Exec("UPDATE PatAppl SET RefNo = 'renamed' WHERE ApplSeqNo = :A",
         {{"A", Variant(Kept + 1001)}});
    // Status T takes the row out of view A, yet the opened listing still holds its key.
    Exec("UPDATE PatAppl SET RefNo = 'moved away', AppStatus = 'T' WHERE ApplSeqNo = :A",
         {{"A", Variant(Moved + 1001)}});
    Exec("UPDATE PatAppl SET RefNo = 'gone' WHERE ApplSeqNo = :A",
         {{"A", Variant(Deleted + 1001)}});
    // Deleting the form leaves a key with no row to read.
    Exec("DELETE FROM Forms WHERE FormID = :F", {{"F", Variant(Deleted + 1)}});
    struct Case {
        const char* name;
        std::int32_t start;
        std::string text;
        std::int32_t row;
    };
    // "REF150" matches ref150, FormID 150, so row 149, regardless of case. "fifty" from row 260
    // reaches FormID 300, row 299. A kept row is found by its old text, not the new one; the moved
    // row is found by its new text; the deleted row by neither.
    const Case cases[] = {
        {"hit within the paged rows", 0, "REF150", 149},
        {"hit past the paged rows", 0, "ref" + std::to_string(Rows - 5), Rows - 6},
        {"next hit after the start", 260, "fifty", 299},
        {"wraps to the first hit", Rows - 20, "ref10", 9},
        {"wraps to a hit past the paged rows", Rows - 20, "ref301", 300},
        {"kept row by its kept text", 0, "ref" + std::to_string(Kept + 1), Kept},
        {"kept row not by its new text", 0, "renamed", -1},
        {"row that left the view", 0, "moved away", Moved},
        {"deleted row", 0, "gone", -1},
        {"no hit", 7, "no such reference", -1},
    };
    for (const Case& c : cases) {
        List().SearchStart = c.start;
        EXPECT_EQ(List().FindText(1, c.text), c.row) << c.name;
        // The search start moves past the hit. A miss gives -1 + 1 = 0.
        EXPECT_EQ(List().SearchStart, c.row + 1) << c.name; // 0 after a miss
    }
    // A miss over every row reads a few pages, not one per hundred rows.
    List().Reload(false);
    List().SearchStart = 0;
    EXPECT_EQ(List().FindText(1, "no such reference"), -1);
    // A full miss reads at most four pages, not one per hundred rows.
    EXPECT_LE(List().PageReads(), 4);
}

TEST_F(FormListTest, ASearchPastThePagedRowsHitsWhereACellByCellScanHits) {
    // The rows that can hit lie past the paged rows and the larger pages read with them, so
    // the search picks them in the engine.
    constexpr int Plain = FormListSearchPagedRows + 2 * FormListMaxPageRows;
    for (int id = 1; id <= Plain; ++id)
        AddForm({id, "ref" + std::to_string(id), 'F', 50003, 10001, 1, 1, 45000 + id});
    // A 64-character reference; the case with one more character must miss.
    const std::string longest(64, 'x');
    // Reference texts with mixed case, the LIKE wildcards % and _, UTF-8 text and a tab. The (1,
    // 103) row gives 1*100 + 103 = 203, which is an installed key, yet no type is (1, 103), so its
    // type cells stay empty.
    const FormRow late[] = {
        {Plain + 1, "MiXeD Case", 'F', 50003, 10001, 1, 1, 46001},
        {Plain + 2, "100%_done", 'F', 50003, 10001, 1, 1, 46002},
        {Plain + 3, "caf\xC3\xA9 \xC3\xA9t\xC3\xA9", 'F', 50003, 10001, 1, 1, 46003},
        {Plain + 4, longest, 'F', 50003, 10001, 1, 1, 46004},
        // FormAppl*100 + FormTyp is an installed key, but no form type is (1, 103): listed
        // with empty type cells.
        {Plain + 5, "aliased type", 'F', 50003, 10001, 1, 103, 46005},
        {Plain + 6, "design row", 'F', 50003, 10001, 2, 3, 46006},
        {Plain + 7, "tab\tinside", 'F', 50003, 10001, 1, 1, 46007},
    };
    for (const FormRow& r : late)
        AddForm(r);
    // Saved late on its day: found by the day's text.
    Exec("UPDATE Forms SET LastSaved = LastSaved + 0.9999 WHERE FormID = :F",
         {{"F", Variant(Plain + 7)}});
    // Templates for the template columns, the description "about " + reference.
    for (int id = 1; id <= Plain; ++id)
        AddForm({1000 + id, "tmpl" + std::to_string(id), 'T', 50000, 10001,
                 id == Plain - 3 ? 2 : 1, id == Plain - 3 ? 3 : 1, 45000 + id});
    struct Case {
        bool templates;
        int column;
        std::string text;
    };
    // The expected row comes from a literal, upper-cased substring scan. Texts such as "1_0" or
    // "%_d" must therefore be matched as plain characters, and longest + "x" must miss.
    const Case cases[] = {
        {false, 1, "mixed CASE"},        {false, 1, "%_d"},
        {false, 1, "1_0"},               {false, 1, "CAF\xC3\xA9"},
        {false, 1, "\xC3\xA9T"},         {false, 1, longest},
        {false, 1, longest + "x"},       {false, 1, "B\tI"},
        {false, 1, "no such reference"}, {false, 2, "design"},
        {false, 2, "REQUEST"},           {false, 2, "no such type"},
        {false, 6, "ds"},                {false, 6, "nothing"},
        {false, 0, "no such date"},      {false, 0, ShortDateText(TDateTime(46004))},
        {false, 0, ShortDateText(TDateTime(46004)).substr(1, 4)},
        {false, 0, ShortDateText(TDateTime(46007))},
        {false, 0, ShortDateText(TDateTime(47000))},
        {false, 0, ShortDateText(TDateTime(45100)).substr(0, 5)},      {true, 0, "TMPL22"},
        {true, 0, "tmpl999"},            {true, 0, "TMPL10"},
        {true, 1, "DS"},                 {true, 2, "ABOUT TMPL11"},
        {true, 2, "about nothing"},
        {true, 3, "x"},                  {true, 5, "x"},
    };
    for (const Case& c : cases) {
        const std::string name = (c.templates ? "templates column " : "column ") +
                                 std::to_string(c.column) + " \"" + c.text + "\"";
        // Template cases open 50000 in template mode with view T; the others open 50002 with view
        // A.
        Open(c.templates ? 50000 : 50002, c.templates ? 'T' : 'A', c.templates);
        List().Sort(0, c.templates ? 'D' : 'A');
        int expected = -1;
        // The first row, top down, whose upper-cased cell contains the upper-cased text, or -1.
        for (int row = 0; row < List().RecordCount && expected < 0; ++row)
            if (UpperCase(Cell(c.column, row)).find(UpperCase(c.text)) != std::string::npos)
                expected = row;
        // The scan read every row, so the list is reloaded before FindText to make it search from
        // its first keys.
        List().Reload(false); // nothing kept from the scan above
        List().SearchStart = 0;
        EXPECT_EQ(List().FindText(c.column, c.text), expected) << name;
        if (expected < 0) {
            // A miss must stay within four page reads and must not read all the keys.
            EXPECT_LE(List().PageReads(), 4) << name;
            // Opened with its first keys; a search without a hit does not read the rest.
            EXPECT_FALSE(List().AllKeysRead()) << name;
        }
    }
}

// A double click runs a command chosen by the row's status; outside rows and the trash run none.
TEST_F(FormListTest, DoubleClickOpensByStatusButNothingInTheTrash) {
    AddForm({1, "draft", 'F', 50003, 10001});
    AddForm({2, "sent", 'C', 50003, 10001});
    AddForm({3, "ready", 'R', 50003, 10001});
    AddForm({4, "sign", 'S', 50003, 10001});
    AddForm({5, "binned", 'F', 50001, 10001});
    Open(50002, 'A');
    List().Sort(1, 'A'); // draft, ready, sent, sign
    // The call log is cleared so only the double clicks' calls are compared.
    fakes.ExecCalls.clear();
    for (int row = 0; row < 4; ++row)
        List().OnDblClick(0, row);
    // Row 4 is past the four rows (binned is in the trash) and -1 is before them; neither adds a
    // call.
    List().OnDblClick(0, 4);
    List().OnDblClick(0, -1);
    // Draft, ready, sent and sign rows give ExecCommand 20312, StartMassCommand 20399, ExecCommand
    // 20331 and ExecCommand 20324 in row order.
    EXPECT_EQ(fakes.ExecCalls, (TCallLog{"ExecCommand 20312", "StartMassCommand 20399",
                                         "ExecCommand 20331", "ExecCommand 20324"}));
    // The sign command's code goes to the command code, not to the signing operation.
    EXPECT_EQ(user->ExecState.MassCode, 20324);
    EXPECT_EQ(user->ExecState.Operation, 0);
    // In the trash a double click runs no command; it publishes a callback to update the file list
    // instead.
    Open(TrashFolderId, 'A');
    fakes.ExecCalls.clear();
    user->Output.Clear();
    List().OnDblClick(0, 0);
    EXPECT_EQ(fakes.ExecCalls, TCallLog{});
    EXPECT_EQ(Last("Client._Callback"), "FMFrmMain_GridUpdateFileList");
}

// RowsAt reads many scattered rows in full pages of up to 100 rows, not one page per row, and
// keeps them for later cells.
TEST_F(FormListTest, ASpreadSelectionIsReadInFullPagesNotAPageAroundEachRow) {
    for (int id = 1; id <= 250; ++id)
        AddForm({id, "ref" + std::to_string(id), 'F', 50003, 10001, 1, 1, 45000 + id});
    // Form 251 is the one sent form, of type (2, 3), so the last row asked can be checked by
    // status and application.
    AddForm({251, "sent", 'C', 50003, 10001, 2, 3, 46000});
    Open(50003, 'A');
    ASSERT_EQ(List().RecordCount, 251);
    std::vector<std::int32_t> rows;
    // Every second row from 0 to 250 is 126 rows.
    for (int row = 0; row < 251; row += 2)
        rows.push_back(row);
    std::vector<std::int32_t> asked = rows;
    // An outside row on each side and a duplicate of a row already asked are slipped in at
    // position 3. The result keeps one entry per position asked.
    asked.insert(asked.begin() + 3, {-1, 251, rows[5]});
    const int before = List().PageReads();
    const auto values = List().RowsAt(asked);
    // 126 distinct rows at 100 rows a statement need two reads.
    EXPECT_EQ(List().PageReads() - before, 2); // 126 distinct rows, 100 a statement
    ASSERT_EQ(values.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // Rows outside the data come back empty rather than failing the call.
        if (asked[i] < 0 || asked[i] >= 251) {
            EXPECT_FALSE(values[i].has_value()) << asked[i];
            continue;
        }
        ASSERT_TRUE(values[i].has_value()) << asked[i];
        EXPECT_EQ(values[i]->FormID, List().KeyAt(asked[i])->FormID) << asked[i];
        EXPECT_EQ(values[i]->RefNo, Cell(1, asked[i])) << asked[i];
    }
    EXPECT_EQ(values.back()->AppStatus, "C");
    EXPECT_EQ(values.back()->FormAppl, 2);
    // Rows read once are kept for the cells and the next pass.
    const int kept = List().PageReads();
    EXPECT_EQ(List().RowsAt(rows).size(), rows.size());
    EXPECT_EQ(List().PageReads(), kept);

    // In the Forms pseudo-folder a row is a form type.
    Open(FormsFolderId, 'A');
    const auto types = List().RowsAt({0, 1, 2});
    ASSERT_TRUE(types[0] && types[1]);
    EXPECT_FALSE(types[2]);
    std::set<std::pair<int, int>> keys;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(types[i]->AppStatus, "B");
        keys.insert({types[i]->FormAppl, types[i]->FormTyp});
    }
    EXPECT_EQ(keys, (std::set<std::pair<int, int>>{{1, 1}, {2, 3}}));
}

// For each sort, and for no sort, the listed keys must equal the ordered join with f.FormID as the
// tie-breaker. Forms the join drops must not be found by IndexOfForm.
TEST_F(FormListTest, KeysOfEverySortEqualTheOrderedJoinWithItsTieBreaker) {
    // Ties on every sort column, text equal up to trailing blanks, NULL sort values, and forms
    // whose owner is missing from EUsers or not given.
    const std::vector<std::string> refs{"dup", "dup ", "alpha", "", "zeta", "dup\t", "d\xC3\xA9"};
    const std::string statuses = "FSRC";
    for (int id = 1; id <= 80; ++id) {
        const bool design = id % 3 == 0;
        // Status cycles through F, S, R and C. Every seventh form goes to folder 50004, and every
        // third form is of the Design type.
        AddForm({id, refs[static_cast<std::size_t>(id % 7)],
                 statuses[static_cast<std::size_t>(id % 4)], id % 7 == 0 ? 50004 : 50003, 10001,
                 design ? 2 : 1, design ? 3 : 1, 45000 + id % 4});
    }
    // NULL references and dates give NULL sort values, which must order as the engine orders them.
    Exec("UPDATE PatAppl SET RefNo = NULL WHERE ApplSeqNo IN (1011, 1022)");
    Exec("UPDATE Forms SET LastSaved = NULL WHERE FormID IN (13, 26, 39)");
    // An owner missing from EUsers and a NULL owner both drop the form from the join on f.UID =
    // e.UID.
    Exec("UPDATE Forms SET UID = 77777 WHERE FormID = 41");
    Exec("UPDATE Forms SET UID = NULL WHERE FormID = 42");
    // Forms the join leaves out for their application or type, and two forms of one
    // application (both listed).
    Exec("UPDATE Forms SET ApplSeqNo = 999999 WHERE FormID = 43");
    Exec("UPDATE Forms SET ApplSeqNo = NULL WHERE FormID = 44");
    Exec("UPDATE PatAppl SET FormAppl = NULL WHERE ApplSeqNo = 1045");
    Exec("UPDATE Forms SET FormTyp = NULL WHERE FormID = 46");
    Exec("UPDATE Forms SET ApplSeqNo = 1052 WHERE FormID = 47");
    // FormTyp 5 gives 1*100 + 5 = 105, not an installed key.
    Exec("UPDATE Forms SET FormTyp = 5 WHERE FormID = 49");
    Exec("UPDATE PatAppl SET AppStatus = 'V' WHERE ApplSeqNo = 1050");
    // A NULL status fails NOT (AppStatus IN ...) as well as the equality tests, so form 51 is left
    // out like the V status of form 50.
    Exec("UPDATE PatAppl SET AppStatus = NULL WHERE ApplSeqNo = 1051");
    Exec("UPDATE PatAppl SET AppStatusInt = MOD(ApplSeqNo, 3) WHERE ApplSeqNo < 1030");
    // Forms 41 to 46 and 49 to 51 are missing from the join for the reasons above.
    const int leftOut[] = {41, 42, 43, 44, 45, 46, 49, 50, 51};
    struct Case {
        int folder;
        int column;
        char direction;
    };
    // A marker outside the column range for the case with no sort at all.
    constexpr int NoSort = -2;
    const Case cases[] = {{50002, 0, 'A'},      {50002, 0, 'D'}, {50002, 1, 'A'},
                          {50002, 1, 'D'},      {50002, 6, 'A'}, {50002, 6, 'D'},
                          {50002, 8, 'A'},      {50002, 8, 'D'}, {50002, 2, 'A'},
                          {50002, NoSort, 'A'}, {50003, 0, 'D'}, {50003, 1, 'A'},
                          {50003, NoSort, 'A'}};
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.folder) + " column " + std::to_string(c.column) + c.direction;
        Open(c.folder, 'A');
        // Clearing OrderBy restores the listing's state before any sort; the expected query then
        // orders by f.FormID alone.
        if (c.column == NoSort)
            List().OrderBy.clear(); // as before any sort
        else
            List().Sort(c.column, c.direction);
        List().Reload(false); // a column that does not sort still sets the clause
        auto q = admin->NewQuery();
        // The reference condition differs by folder: everything but the trash for 50002, only
        // 50003 for 50003.
        q->SetSQL("SELECT f.FormID FROM PatAppl p, Forms f, EUsers e WHERE "
                  "f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND " +
                  std::string(c.folder == 50002 ? "f.FolderID <> 50001" : "f.FolderID = 50003") +
                  " AND NOT (p.AppStatus IN ('T', 'B', 'A', '0', 'V')) AND "
                  "p.FormAppl*100 + f.FormTyp IN (101, 203)" +
                  (List().OrderBy.empty() ? " ORDER BY f.FormID" : List().OrderBy + ", f.FormID"));
        q->Open();
        std::vector<int> expected, listed;
        for (; !q->Eof(); q->Next())
            expected.push_back(q->Fields(0).AsInteger());
        for (int row = 0; row < List().RecordCount; ++row)
            listed.push_back(List().KeyAt(row)->FormID);
        EXPECT_EQ(listed, expected) << name << List().OrderBy;
        for (const int id : leftOut)
            EXPECT_EQ(List().IndexOfForm(id), -1) << name << " form " << id;
        // Both forms of application 1052 (47 and 52) must be listed.
        EXPECT_NE(List().IndexOfForm(47), -1) << name;
        EXPECT_NE(List().IndexOfForm(52), -1) << name;
    }
}

/// The grid of every sort of a few folders and views against the ordered join, row by row,
/// with its row count; and the key rows and counts against the join they stand for.
void ExpectGridEqualsTheOrderedJoin(TDBFormList& list, TLocalDataSet& db,
                                    const std::string& after);

// Seeds 1,000 forms, then checks every sort of several views against the join. The check repeats
// after each kind of direct write and after the grid's own delete and move, so the triggers that
// keep the key rows and counts must follow every write path.
TEST_F(FormListTest, AfterEveryWritePathEachSortEqualsTheOrderedJoin) {
    // 1,000 forms with ties on every sort column, NULL values, several folders and statuses.
    // Most of them listed in the view "A", so that its larger listings are opened with their
    // first keys only.
    const std::string statuses = "FFSRCVTFFF";
    // Folders: every ninth form goes to 60005, then every thirteenth to the trash, the rest to
    // 50003. The status cycles over id % 10, so V and T rows are hidden in view A.
    for (int id = 1; id <= 1000; ++id) {
        const bool design = id % 3 == 0;
        AddForm({id, "r" + std::to_string(id % 17), statuses[static_cast<std::size_t>(id % 10)],
                 id % 9 == 0 ? 60005 : id % 13 == 0 ? 50001 : 50003, 10001, design ? 2 : 1,
                 design ? 3 : 1, 45000 + id % 11});
    }
    // Only even forms get a Retry, an ApplRecNo and a SentDate; odd forms keep NULLs in the
    // columns views C and R sort on.
    Exec("UPDATE Forms SET Retry = MOD(FormID, 4), ApplRecNo = 'N' || MOD(FormID, 7), "
         "SentDate = CAST('2023-05-01' AS TIMESTAMP) + MOD(FormID, 5) WHERE MOD(FormID, 2) = 0");
    Exec("UPDATE PatAppl SET RefNo = NULL WHERE MOD(ApplSeqNo, 50) = 0");
    AddUser(10002, 4, "ann");
    // Every form ending in 1 is given to ann, a second user.
    Exec("UPDATE Forms SET UID = 10002 WHERE MOD(FormID, 10) = 1");
    ExpectGridEqualsTheOrderedJoin(List(), *admin, "seeding");

    struct TWrite {
        const char* name;
        std::vector<std::string> statements;
    };
    // Each write exercises one path: forms inserted before their application, changes to the
    // form's and the application's sorted columns and keys, moves in and out of the trash,
    // deletes, and users removed with or without forms.
    const TWrite writes[] = {
        {"insert of an application and forms, the forms first (an import)",
         {"INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved) VALUES "
          "(2001, 3001, 10001, 50003, 1, CAST('2023-01-01' AS TIMESTAMP))",
          "INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved) VALUES "
          "(2002, 3001, 10002, 60005, 1, NULL)",
          "INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, AppStatusInt, FormAppl) VALUES "
          "(3001, 'r3', 'F', 1, 1)"}},
        {"update of the form's carried columns",
         {"UPDATE Forms SET LastSaved = LastSaved + 0.5, FormTyp = 3 WHERE MOD(FormID, 7) = 1",
          "UPDATE Forms SET SentDate = NULL, ApplRecNo = 'A', Retry = 9 WHERE MOD(FormID, 5) = 2",
          "UPDATE Forms SET ApplSeqNo = 1010 WHERE FormID = 11",
          "UPDATE Forms SET UID = 10002 WHERE MOD(FormID, 8) = 3",
          "UPDATE Forms SET UID = 88888 WHERE MOD(FormID, 31) = 4",
          "UPDATE Forms SET UID = 10001, FolderID = 50003 WHERE MOD(FormID, 62) = 4",
          "UPDATE Forms SET FormID = 5000 WHERE FormID = 12"}},
        {"update of the application's carried columns",
         {"UPDATE PatAppl SET AppStatus = 'S', AppStatusInt = 7 WHERE MOD(ApplSeqNo, 9) = 4",
          "UPDATE PatAppl SET RefNo = 'moved' WHERE MOD(ApplSeqNo, 11) = 5",
          "UPDATE PatAppl SET FormAppl = 2 WHERE MOD(ApplSeqNo, 12) = 6",
          "UPDATE PatAppl SET ApplSeqNo = 9020 WHERE ApplSeqNo = 1020"}},
        {"folder move and restore out of the trash",
         {"UPDATE Forms SET FolderID = 50001 WHERE MOD(FormID, 15) = 0",
          "UPDATE Forms SET FolderID = 50003 WHERE FolderID = 50001 AND MOD(FormID, 2) = 1"}},
        {"delete of a form and of an application",
         {"DELETE FROM Forms WHERE MOD(FormID, 19) = 0",
          "DELETE FROM PatAppl WHERE MOD(ApplSeqNo, 23) = 0"}},
        {"delete of a user, its forms given to another, then a user without forms",
         {"UPDATE Forms SET UID = 10001 WHERE UID = 10002", "DELETE FROM EUsers WHERE UID = 10002",
          "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (10003, 'late', 4, 0)"}},
        {"delete of a user that still owns forms, and the user made again",
         {"UPDATE Forms SET UID = 10003 WHERE MOD(FormID, 6) = 5",
          "DELETE FROM EUsers WHERE UID = 10003"}},
    };
    // Each write is committed in one transaction before the grid and key tables are compared.
    for (const TWrite& write : writes) {
        admin->StartTransaction();
        for (const std::string& statement : write.statements)
            ASSERT_TRUE(admin->ExecSQL(statement)) << statement;
        admin->Commit();
        ExpectGridEqualsTheOrderedJoin(List(), *admin, write.name);
    }
    // The grid's own writes: a whole application deleted and a form moved.
    Open(50003, 'A');
    List().Sort(1, 'A');
    ASSERT_TRUE(List().DeleteApplicationAt(3));
    ASSERT_TRUE(List().MoveFormAt(60005, 5));
    ExpectGridEqualsTheOrderedJoin(List(), *admin, "the grid's delete and move");
}

// Compares the key and count tables with the join, then lists every sortable column of each view
// in both directions. Each listing must equal the ordered join row by row, with the same row
// count.
void ExpectGridEqualsTheOrderedJoin(TDBFormList& list, TLocalDataSet& db,
                                    const std::string& after) {
    // An empty text means the key rows and counts agree with the join they stand for.
    EXPECT_EQ(GridKeysMismatch(db), "") << after;
    int openedWithFirstKeys = 0;
    struct Case {
        int folder;
        char view;
        const char* condition;
    };
    const Case cases[] = {
        {50002, 'A', "f.FolderID <> 50001 AND NOT (p.AppStatus IN ('T', 'B', 'A', '0', 'V'))"},
        {50003, 'A', "f.FolderID = 50003 AND NOT (p.AppStatus IN ('T', 'B', 'A', '0', 'V'))"},
        {50002, 'C', "f.FolderID <> 50001 AND p.AppStatus = 'C'"},
        {50002, 'R', "f.FolderID <> 50001 AND p.AppStatus = 'R'"},
        {60005, 'S', "f.FolderID = 60005 AND p.AppStatus = 'S'"},
        {50001, 'A', "f.FolderID = 50001"},
    };
    for (const Case& c : cases)
        for (const int column : {0, 1, 6, 8})
            for (const char direction : {'A', 'D'}) {
                const std::string name = after + ": folder " + std::to_string(c.folder) + " " +
                                         c.view + " column " + std::to_string(column) + direction;
                list.FolderID = c.folder;
                list.ViewStatus = c.view;
                list.TemplateMode = false;
                // Without a current application the ascending openings keep to their first
                // keys (locating one past them reads the rest).
                if (direction == 'A')
                    list.ApplSeqNo = 0;
                // Sort refuses a column the view does not show, such as column 8 in view S; that
                // listing is skipped.
                if (!list.Sort(column, direction))
                    continue; // a column this view does not show
                // Counts the openings that began with only their first keys.
                openedWithFirstKeys += list.AllKeysRead() ? 0 : 1;
                auto q = db.NewQuery();
                const std::string sql = "SELECT f.FormID FROM PatAppl p, Forms f, EUsers e WHERE "
                                        "f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND " +
                                        std::string(c.condition) +
                                        " AND p.FormAppl*100 + f.FormTyp IN (101, 203)" +
                                        list.OrderBy + ", f.FormID";
                q->SetSQL(sql);
                q->Open();
                std::vector<int> expected, listed;
                for (; !q->Eof(); q->Next())
                    expected.push_back(q->Fields(0).AsInteger());
                q->Close();
                EXPECT_EQ(list.RecordCount, static_cast<int>(expected.size())) << name;
                for (int row = 0; row < list.RecordCount; ++row)
                    if (const TFormKey* key = list.KeyAt(row))
                        listed.push_back(key->FormID);
                EXPECT_EQ(listed, expected) << name << list.OrderBy;
                // Stops at the first differing listing so one fault does not flood the output.
                if (listed != expected)
                    return; // one listing is enough to see the fault
            }
    // The first rows came from the first keys (the rest read when wanted) in most listings.
    EXPECT_GE(openedWithFirstKeys, 4) << after;
}

// Inserts GridCountRowsFold / 2 + 1 pairs of +1 and -1 count rows. That is at least
// GridCountRowsFold + 1 rows netting zero, past the fold's mark, and an opening must fold them
// away.
TEST_F(FormListTest, AnOpeningFoldsCountRowsThatPiledUp) {
    for (int id = 1; id <= 5; ++id)
        AddForm({id, "r" + std::to_string(id), 'F', 50003, 10001});
    // Saves that came and went: pairs of +1 and -1 rows, past the fold's mark.
    Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
         std::to_string(GridCountRowsFold / 2 + 1) +
         ") DO BEGIN INSERT INTO GRIDCOUNTS (FOLDERID, UID, APPSTATUS, FORMKEY, N) VALUES "
         "(50003, 10001, 'F', 101, 1); INSERT INTO GRIDCOUNTS (FOLDERID, UID, APPSTATUS, "
         "FORMKEY, N) VALUES (50003, 10001, 'F', 101, -1); I = I + 1; END END");
    Open(50002, 'A');
    // The pairs cancel, so the count is still the five forms.
    EXPECT_EQ(List().RecordCount, 5);
    // After the opening, GRIDCOUNTS holds one row.
    EXPECT_EQ(GridCheckRows(*admin, "SELECT COUNT(*) FROM GRIDCOUNTS"),
              std::vector<std::string>{"1|"});
    EXPECT_EQ(GridKeysMismatch(*admin), "");
    // A second opening over the folded table gives the same count.
    Open(50002, 'A');
    EXPECT_EQ(List().RecordCount, 5);
}

// Date and reference ties among 700 rows leave FormID to fix the order. Cells and selections at
// random rows must match the plain ordered select.
TEST_F(FormListTest, PagesEqualAPlainOrderedSelectAtRandomPositions) {
    // Many rows share a date, so only the FormID tie-breaker fixes their order.
    for (int id = 1; id <= 700; ++id)
        AddForm({id, "ref" + std::to_string(id % 37), 'F', 50003, 10001, 1, 1, 45000 + id % 5});
    Open(50002, 'A');
    List().Sort(1, 'D');
    auto q = admin->NewQuery();
    q->SetSQL("SELECT f.FormID, p.RefNo FROM PatAppl p, Forms f WHERE f.ApplSeqNo=p.ApplSeqNo "
              "ORDER BY p.RefNo DESC, f.FormID");
    q->Open();
    std::vector<std::pair<int, std::string>> expected;
    for (; !q->Eof(); q->Next())
        expected.emplace_back(q->Fields(0).AsInteger(), q->Fields(1).AsString());
    ASSERT_EQ(List().RecordCount, 700);
    // A row just past the first keys walks the index a little further, not to the end.
    ASSERT_NE(List().KeyAt(FormListFirstKeys + 10), nullptr);
    EXPECT_FALSE(List().AllKeysRead());
    EXPECT_EQ(List().KeyAt(FormListFirstKeys + 10)->FormID,
              expected[static_cast<std::size_t>(FormListFirstKeys + 10)].first);
    // A fixed seed gives the same 200 positions on every run.
    std::mt19937 random(29);
    for (int i = 0; i < 200; ++i) {
        const int row = static_cast<int>(random() % 700);
        EXPECT_EQ(Cell(1, row), expected[static_cast<std::size_t>(row)].second) << row;
        List().SelectRow(row);
        EXPECT_EQ(List().FormID, expected[static_cast<std::size_t>(row)].first) << row;
    }
    // A run through all rows reads growing pages, far fewer than one per 50 rows.
    List().Reload(false);
    for (int row = 0; row < 700; ++row)
        ASSERT_EQ(Cell(1, row), expected[static_cast<std::size_t>(row)].second) << row;
    EXPECT_LE(List().PageReads(), 8);
}

// IndexOfForm must locate any row where a full key read puts it, in every sort and direction, and
// from there read the rows after and before it without reading all the keys.
TEST_F(FormListTest, ARowLocatedByItsKeyIsWhereTheFullKeyReadPutsItInEverySort) {
    // 1,200 forms in three views of 400 rows, ties and NULLs in every sort column, text equal
    // up to trailing blanks, and applications with two forms.
    const std::vector<std::string> refs{"dup", "dup ", "alpha", "", "zeta", "d\xC3\xA9", "b"};
    const std::string statuses = "FCR";
    // Statuses F, C and R in turn give three views of 400 rows. Every fifth form is of the Design
    // type, and dates repeat every six ids.
    for (int id = 1; id <= 1200; ++id)
        AddForm({id, refs[static_cast<std::size_t>(id % 7)],
                 statuses[static_cast<std::size_t>(id % 3)], 50003, 10001, id % 5 == 0 ? 2 : 1,
                 id % 5 == 0 ? 3 : 1, 45000 + id % 6});
    Exec("UPDATE Forms SET Retry = MOD(FormID, 4), ApplRecNo = 'N' || MOD(FormID, 7), "
         "SentDate = CAST('2023-05-01' AS TIMESTAMP) + MOD(FormID, 5) WHERE MOD(FormID, 2) = 0");
    // NULL dates, references and status numbers give ties and NULLs in every sort column.
    Exec("UPDATE Forms SET LastSaved = NULL WHERE MOD(FormID, 41) = 0");
    Exec("UPDATE PatAppl SET RefNo = NULL WHERE MOD(ApplSeqNo, 29) = 0");
    Exec("UPDATE PatAppl SET AppStatusInt = MOD(ApplSeqNo, 3) WHERE MOD(ApplSeqNo, 2) = 0");
    // A second form for every application whose form id ends in 3, saved a day later with Retry 2,
    // so those applications have two rows.
    Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved, Retry) "
         "SELECT FormID + 5000, ApplSeqNo, UID, FolderID, FormTyp, LastSaved + 1, 2 FROM Forms "
         "WHERE MOD(FormID, 10) = 3");

    struct Sort {
        char view;
        int column;
    };
    // The views and columns located in; column 8 sorts differently in A, C and R.
    const Sort sorts[] = {{'A', 0}, {'A', 1}, {'A', 6}, {'A', 8}, {'C', 0}, {'C', 8}, {'R', 8}};
    // Rows located: every stride-th, the last, and alsoForms by the view that lists them.
    auto check = [&](const std::string& after, int stride,
                     const std::vector<std::pair<char, int>>& alsoForms) {
        for (const Sort& sort : sorts)
            for (const char direction : {'A', 'D'}) {
                const std::string name = after + ": view " + sort.view + " column " +
                                         std::to_string(sort.column) + direction;
                List().FolderID = 50002;
                List().ViewStatus = sort.view;
                // No current application, so each sort opens with its first keys only, as the next
                // assertion requires.
                List().ApplSeqNo = 0;
                ASSERT_TRUE(List().Sort(sort.column, direction)) << name;
                ASSERT_FALSE(List().AllKeysRead()) << name << ": opened with its first keys";
                // The full key read, row by row.
                std::vector<TFormKey> all;
                // The full read through KeyAt gives the order every located row is checked
                // against.
                for (int row = 0; row < List().RecordCount; ++row)
                    all.push_back(*List().KeyAt(row));
                ASSERT_TRUE(List().AllKeysRead()) << name;
                std::vector<int> rows;
                for (int row = 0; row < static_cast<int>(all.size()); row += stride)
                    rows.push_back(row);
                rows.push_back(static_cast<int>(all.size()) - 1);
                for (const auto& [view, form] : alsoForms) {
                    if (view != sort.view)
                        continue;
                    const auto it =
                        std::find_if(all.begin(), all.end(),
                                     [form = form](const TFormKey& k) { return k.FormID == form; });
                    ASSERT_NE(it, all.end()) << name << " form " << form;
                    rows.push_back(static_cast<int>(it - all.begin()));
                }
                for (const int row : rows) {
                    const TFormKey key = all[static_cast<std::size_t>(row)];
                    const std::string at = name + " row " + std::to_string(row);
                    // Each location starts from a reload, so it begins with the first keys only.
                    List().Reload(false);
                    // The form must be found at its full-read position, and without reading all
                    // the keys.
                    ASSERT_EQ(List().IndexOfForm(key.FormID), row) << at;
                    EXPECT_FALSE(List().AllKeysRead()) << at;
                    // The rows from it on are there without reading all the keys.
                    const int end =
                        std::min<int>(row + FormListPageRows, static_cast<int>(all.size()));
                    for (int r = row; r < end && !List().AllKeysRead(); ++r)
                        EXPECT_EQ(List().KeyAt(r)->FormID, all[static_cast<std::size_t>(r)].FormID)
                            << at << " then row " << r;
                    const TFormListRow* read = List().RowAt(row);
                    ASSERT_NE(read, nullptr) << at;
                    EXPECT_EQ(read->FormID, key.FormID) << at;
                    // And the rows just before it (the client may show it at the grid's foot).
                    List().Reload(false);
                    ASSERT_EQ(List().IndexOfForm(key.FormID), row) << at;
                    const int above = std::max(0, row - FormListPageRows);
                    read = List().RowAt(above);
                    ASSERT_NE(read, nullptr) << at;
                    EXPECT_EQ(read->FormID, all[static_cast<std::size_t>(above)].FormID) << at;
                    for (int r = row - 1; r >= above; --r)
                        EXPECT_EQ(List().KeyAt(r)->FormID, all[static_cast<std::size_t>(r)].FormID)
                            << at << " then row " << r;
                    // (A page reaching into the first keys walks the index on from them.)
                    if (above >= FormListFirstKeys) {
                        EXPECT_FALSE(List().AllKeysRead()) << at;
                    }
                    // An application is located at its first row.
                    List().Reload(false);
                    // The first row of the full read that has this application.
                    const auto first = std::find_if(all.begin(), all.end(), [&](const TFormKey& k) {
                        return k.ApplSeqNo == key.ApplSeqNo;
                    });
                    // RowOfApplication must return an application's first row, not the row of
                    // whichever form was located.
                    EXPECT_EQ(List().RowOfApplication(key.ApplSeqNo), first - all.begin()) << at;
                }
                List().Reload(false);
                // An unknown form or application gives -1 and still leaves the keys unread.
                EXPECT_EQ(List().IndexOfForm(999999), -1) << name;
                EXPECT_EQ(List().RowOfApplication(999999), -1) << name;
                EXPECT_FALSE(List().AllKeysRead()) << name;
            }
    };
    // Rows near the end are told by the keys after them, the others by those before them.
    List().KeysCountedAfter = 100;
    check("seeding", 57, {});
    List().KeysCountedAfter = FormListKeysCountedAfter;
    // Rows the session wrote and has not committed: its own reads see them where they sort.
    user->Database->StartTransaction();
    InsertTestForm(*user->Database, {3001, "dup  ", 'F', 50003, 10001, 1, 1, 45003});
    InsertTestForm(*user->Database, {3002, "", 'C', 50003, 10001, 1, 1, 45000});
    InsertTestForm(*user->Database, {3003, "late", 'R', 50003, 10001, 2, 3, 45005});
    ASSERT_TRUE(user->Database->ExecSQL(
        "UPDATE Forms SET Retry = 1, SentDate = CAST('2023-05-03' AS TIMESTAMP), ApplRecNo = "
        "'N3' WHERE FormID IN (3001, 3002, 3003)"));
    // Each uncommitted form is also located explicitly in the view that lists it.
    check("the session's own unsaved rows", 131, {{'A', 3001}, {'C', 3002}, {'R', 3003}});
    // The rollback removes the uncommitted rows.
    user->Database->Rollback();
}

// Drives the list through the registered grid's wire messages: initialising, sorting, fetching a
// page and double clicking, as a client would.
TEST_F(FormListTest, AScriptedClientPagesSortsAndOpensThroughTheRegisteredGrid) {
    AddForm({1, "beta", 'F', 50003, 10001, 1, 1, 45001});
    AddForm({2, "alpha", 'C', 50003, 10001, 2, 3, 45002});
    // The list is registered under FormGridListName and removed at the end.
    user->AddDGDataListServer(FormGridListName, List());
    TScriptedClient client(*user);
    // Initialising publishes nine columns, one per column of view A, and the two rows.
    auto init = client.Send("DLS_FormGridList_OnInitGrid", {{"Table", "sgdFileList"}});
    EXPECT_EQ(OutputValue(init, "sgdFileList.ColCount"), "9");
    EXPECT_EQ(OutputValue(init, "sgdFileList._RowCount"), "2");
    EXPECT_EQ(OutputValue(init, "sgdFileList.Columns[7].Title.Caption"), "Attachment");
    // Sorting column 1 ascending puts alpha before beta and answers with Sort = 1.
    auto sorted = client.Send("DLS_FormGridList_OnSort", {{"Col", "1"}, {"SortType", "A"}});
    EXPECT_EQ(OutputValue(sorted, "Sort"), "1"); // a true value on the wire
    EXPECT_EQ(OutputValue(sorted, "sgdFileList._SortColType"), "1A");
    // A page of two rows from row 0. The alpha row's "Design request" comes before beta in the
    // data.
    auto page = client.Send("DLS_FormGridList_OnGetData",
                            {{"BeginRow", "0"}, {"Count", "2"}, {"Col", "3"}});
    const std::string data = OutputValue(page, "FormGridList.TempData");
    EXPECT_NE(data.find("alpha"), std::string::npos) << data;
    EXPECT_LT(data.find("Design request"), data.find("beta")) << data;
    // A double click on the second row (beta, a draft) edits it.
    fakes.ExecCalls.clear();
    // Row 1 is beta, a draft, so its double click runs 20312 and selects that row.
    client.Send("DLS_FormGridList_OnDLDblClick", {{"Col", "0"}, {"Row", "1"}});
    EXPECT_EQ(fakes.ExecCalls, TCallLog{"ExecCommand 20312"});
    EXPECT_EQ(List().SelectedRow, 1);
    EXPECT_EQ(List().RefNo, "beta");
    user->FolderCaption = "All applications";
    user->StatusCaption = "Everything";
    // Showing row 0 shows alpha: status Sent, and the left label joins folder caption, status
    // caption, type text and reference with " - ".
    List().ShowCurrentForm(0);
    EXPECT_EQ(Last("lblStatus.Caption"), "Sent");
    EXPECT_EQ(Last("lblIndicationLeft.Caption"), "All applications - Everything - DS - alpha");
    user->RemoveDGDataListServer(FormGridListName);
}

// A sort event for a column the view does not show leaves the sort, its output and the rows as
// they were.
TEST_F(FormListTest, TheGridSortEventForAColumnTheViewDoesNotShowIsRefused) {
    AddForm({1, "f1", 'F', 50003, 10001, 1, 1, 45001});
    AddForm({2, "f2", 'F', 50003, 10001, 1, 1, 45002});
    AddForm({3, "s1", 'S', 50003, 10001, 1, 1, 45003});
    AddForm({4, "s2", 'S', 50003, 10001, 1, 1, 45004});
    user->AddDGDataListServer(FormGridListName, List());
    TScriptedClient client(*user);
    // Views F and S have columns 0 to 7, so 8 and 9 are refused there. Column 6 and view A's
    // column 8 sort.
    const struct {
        char view;
        const char* column;
        bool sorted;
        std::vector<std::string> refs; // after the event, from reference descending
    } cases[] = {
        {'F', "8", false, {"f2", "f1"}},
        {'S', "8", false, {"s2", "s1"}},
        {'F', "9", false, {"f2", "f1"}},
        {'F', "6", true, {"f1", "f2"}}, // type ascending, then FormID
        {'A', "8", true, {"f1", "f2", "s1", "s2"}},
    };
    for (const auto& c : cases) {
        Open(50002, c.view);
        // Every case starts from reference descending, so a refused event must leave that order.
        ASSERT_TRUE(List().Sort(1, 'D')) << c.view;
        const std::string before = List().Columns().SortState;
        user->Output.Clear();
        const auto out =
            client.Send("DLS_FormGridList_OnSort", {{"Col", c.column}, {"SortType", "A"}});
        const std::string what = std::string(1, c.view) + " column " + c.column;
        // A refused event publishes neither Sort nor _SortColType.
        EXPECT_EQ(OutputValue(out, "Sort"), c.sorted ? "1" : "<none>") << what;
        EXPECT_EQ(OutputValue(out, "sgdFileList._SortColType"),
                  c.sorted ? std::string(c.column) + "A" : "<none>")
            << what;
        EXPECT_EQ(List().Columns().SortState, c.sorted ? std::string(c.column) + "A" : before)
            << what;
        EXPECT_EQ(References(), c.refs) << what;
    }
    user->RemoveDGDataListServer(FormGridListName);
}

// A row deleted after the listing was opened keeps its place but gives an empty cell and no form
// when selected.
TEST_F(FormListTest, ARowDeletedAfterOpeningGivesEmptyCells) {
    AddForm({1, "stays", 'F', 50003, 10001, 1, 1, 45002});
    AddForm({2, "goes", 'F', 50003, 10001, 1, 1, 45001});
    Open(50002, 'A');
    // Reference ascending puts goes at row 0 and stays at row 1.
    List().Sort(1, 'A');
    Exec("DELETE FROM Forms WHERE FormID = 2");
    EXPECT_EQ(Cell(1, 0), "");
    EXPECT_EQ(Cell(1, 1), "stays");
    List().SelectRow(0);
    EXPECT_EQ(List().FormID, NoFormSelected);
}

// Showing the current row publishes its labels: type, owner and save date, error and attachment
// counts, and panel visibility.
TEST_F(FormListTest, ShowingARowSendsItsLabels) {
    // The form is owned by ann, who is added afterwards; the last-saved label uses her name.
    AddForm({1, "R&D-7", 'F', 50003, 10002, 1, 1, 45001});
    AddUser(10002, 4, "ann");
    user->FolderCaption = "Default";
    user->StatusCaption = "All";
    Open(50002, 'A');
    user->Output.Clear();
    List().ShowCurrentForm(0);
    // The ampersand is doubled only in the indication label, not in the window caption.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"lblAppName.Caption", "Form PT"},
        {"lblIndicationLeft.Caption", "Default - All - PT - R&&D-7"},
        {"FMFrmMain.Caption", "eQIR File Manager  R&D-7"},
        {"lblIndicationRight.Caption", "1 item available"},
        {"lblApp1.Caption", "Acme Ltd"},
        {"lblStatus.Caption", "Draft"},
        {"lblFormID.Caption", "1"},
        {"lblLastSave.Caption", "ann, " + ShortDateText(TDateTime(45001))},
        {"lblCountRedErrors.Caption", "0"},
        {"lblCountGreenErrors.Caption", "2"},
        {"lblAttach.Caption", "1"},
        {"pnlAppSummary.Visible", "True"},
        {"pnlTemplateSum.Visible", "False"},
        {"btnForward.Enabled", "True"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(Last(name), value) << name;
    EXPECT_EQ(List().Applicant, "Acme Ltd");
    EXPECT_EQ(List().FilLang, "en");
}

// Delete and move commit a transaction they start themselves but leave a caller's transaction
// open. A failing delete leaves no transaction behind.
TEST_F(FormListTest, DeleteAndMoveEndOnlyATransactionTheyStarted) {
    AddForm({1, "one", 'F', 50003, 10001});
    AddForm({2, "two", 'F', 50003, 10001});
    AddUser(60001, 6, "target");
    Open(50002, 'A');
    List().Sort(1, 'A');
    // Counts through the admin connection, which does not see the session's uncommitted writes.
    auto count = [&](const std::string& sql) {
        auto q = admin->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    };
    // Own transaction: committed.
    EXPECT_TRUE(List().MoveFormAt(60001, 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Forms WHERE FolderID = 60001"), 1);
    // The caller's transaction stays open and uncommitted.
    TLocalDataSet& db = *user->Database;
    db.StartTransaction();
    // Inside the caller's transaction the delete succeeds but is not committed, so the admin still
    // counts two applications.
    EXPECT_TRUE(List().DeleteApplicationAt(1));
    EXPECT_TRUE(db.InTransaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM PatAppl"), 2);
    db.Rollback();
    EXPECT_EQ(count("SELECT COUNT(*) FROM PatAppl"), 2);
    // Folder 0 does not exist: nothing moves.
    EXPECT_FALSE(List().MoveFormAt(0, 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Forms WHERE FolderID = 0"), 0);
    // A failing delete reports failure and leaves no transaction behind.
    Exec("CREATE EXCEPTION E_NO_DELETE 'refused'");
    Exec("CREATE TRIGGER T_NO_DELETE FOR PatAppl BEFORE DELETE AS BEGIN EXCEPTION E_NO_DELETE; END");
    // The session reconnects and the list reloads before the failing delete is tried.
    user->Database->Reconnect();
    List().Reload(false);
    EXPECT_FALSE(List().DeleteApplicationAt(1));
    EXPECT_FALSE(user->Database->InTransaction());
    // The application's forms stay after the failed delete.
    EXPECT_EQ(count("SELECT COUNT(*) FROM Forms"), 2) << "the forms of the application stay";
}

// With the manager on, ann's empty-trash removes x1 (hers) and x3 (ownerless) and leaves bob's x2,
// the same rows her trash view lists.
TEST_F(FormListTest, EmptyTrashDeletesOnlyWhatTheUserMaySee) {
    SeedFolders();
    user->Options->FolderManager = true;
    user->TVROUser::UserID = 10002;
    Open(50002, 'A');
    EXPECT_TRUE(List().EmptyTrash());
    auto q = admin->NewQuery();
    q->SetSQL("SELECT p.RefNo FROM PatAppl p, Forms f WHERE f.ApplSeqNo=p.ApplSeqNo AND "
              "f.FolderID = 50001");
    q->Open();
    std::vector<std::string> left;
    for (; !q->Eof(); q->Next())
        left.push_back(q->Fields(0).AsString());
    EXPECT_EQ(left, std::vector<std::string>{"x2"});
}

TEST_F(FormListTest, ClientWidthsAndColumnNumbersAreChecked) {
    struct Case {
        const char* name;
        std::string widths;
        bool taken;
    };
    // Up to ten comma-separated decimal widths are accepted, each between -10000 and 10000. Eleven
    // widths, a non-number, a $ hex value, 10001, an overflowing value and an empty text are
    // refused.
    const Case cases[] = {
        {"nine widths", "3,3,8,1,1,1,3,1,5", true},
        {"hidden columns", "3,-3,8,0,1,1,3,1,5", true},
        {"ten widths", "1,1,1,1,1,1,1,1,1,1", true},
        {"eleven widths", "1,1,1,1,1,1,1,1,1,1,1", false},
        {"not a number", "3,x,8", false},
        {"hex", "3,$10,8", false},
        {"largest width", "10000,-10000", true},
        {"too wide", "10001", false},
        {"huge", "99999999999", false},
        {"empty", "", false},
    };
    // Widths are reset before each case, so a refused text must leave the previous widths as they
    // were.
    for (const Case& c : cases) {
        user->FormColumns->SetWidthText("3,3,8,1,1,1,3,1,5");
        EXPECT_EQ(List().SetWidthsFromClient(c.widths), c.taken) << c.name;
        EXPECT_EQ(user->FormColumns->GetWidthText(), c.taken ? c.widths : "3,3,8,1,1,1,3,1,5")
            << c.name;
    }
    struct Toggle {
        std::string sender;
        bool taken;
    };
    user->FormColumns->SetWidthText("3,3,8,1,1,1,3,1,5");
    // Menu items mniCol2 and mniCol8 toggle the widths of columns 2 and 8. mniCol1, mniCol9, a
    // negative, non-numeric or out-of-range number, and a non-menu sender are refused.
    const Toggle toggles[] = {{"mniCol2", true},  {"mniCol1", false}, {"mniCol9", false},
                              {"mniCol-1", false}, {"mniColx", false}, {"mniCol99", false},
                              {"btnX", false},     {"mniCol8", true}};
    for (const Toggle& t : toggles)
        EXPECT_EQ(List().ToggleColumnFromMenu(t.sender), t.taken) << t.sender;
    // Toggling hides a column by negating its width: 8 becomes -8 and 5 becomes -5.
    EXPECT_EQ(user->FormColumns->GetWidthText(), "3,3,-8,1,1,1,3,1,-5");
    // Toggling column 2 again restores its width.
    EXPECT_TRUE(List().ToggleColumnFromMenu("mniCol2"));
    EXPECT_EQ(user->FormColumns->GetWidthText(), "3,3,8,1,1,1,3,1,-5");
}

// The forms folder lists installed types that are not ViewOnly: Patent, Design and Alpha, but not
// Hidden. Sorting uses the column text.
TEST_F(FormListTest, TheFormsFolderListsInstalledTypesSortedByColumnText) {
    AddType(3, 1, "Alpha", "ZZ", "First", "1020").ViewOnly = false;
    AddType(4, 1, "Hidden", "AA", "View only", "1020").ViewOnly = true;
    Open(FormsFolderId, 'T', true);
    EXPECT_EQ(List().RecordCount, 3);
    // Column 1 holds the type text: DS, PT and ZZ give Design, Patent, Alpha ascending.
    EXPECT_TRUE(List().Sort(1, 'A'));
    EXPECT_EQ((std::vector<std::string>{Cell(0, 0), Cell(0, 1), Cell(0, 2)}),
              (std::vector<std::string>{"Design", "Patent", "Alpha"}));
    EXPECT_TRUE(List().Sort(1, 'D'));
    EXPECT_EQ(Cell(0, 0), "Alpha");
    EXPECT_EQ(Cell(5, 0), "<none>");
    // Row 3 lies past the three types and gives an empty cell.
    EXPECT_EQ(Cell(0, 3), "");
    List().SelectRow(0);
    // The selected type gets the negated key: Alpha is (3, 1), so -(3*100 + 1) = -301, with status
    // B.
    EXPECT_EQ(List().FormID, -301);
    EXPECT_EQ(List().RowStatus, 'B');
    // The description column does not sort in the forms folder.
    EXPECT_FALSE(List().Sort(2, 'A'));
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// A minimal form XML with the given name attribute and an invention title, as the pane loading
// reads it.
std::string FormXmlNamed(const std::string& name, const std::string& title = "") {
    return "<form name=\"" + name + "\"><additional-info><invention-title>" + title +
           "</invention-title></additional-info></form>";
}

// Fixture with the screens created and one selected form for the pane and selection-info services.
class PaneServicesTest : public FormListTest {
protected:
    PaneServicesTest() {
        // The static local runs the class registration once per process, however many tests build
        // this fixture.
        static const bool registered = [] {
            RegisterControlClasses();
            RegisterFormObjectClasses();
            return true;
        }();
        (void)registered;
        // The screens' controllers of a main-window cycle; settings are read anew.
        user->CreateScreens();
        AddType(1, 1, "Patent", "PT", "Patent request", "1020");
        // One draft in the default folder, listed and selected at row 0 for the services to act
        // on.
        AddForm({1, "panes", 'F', 50003, 10001});
        Open(50002, 'A');
        List().SelectRow(0);
    }

    // Writes the content to a file under the test root and stores it with the given file type in
    // the admin's own committed transaction.
    void Store(const std::string& name, const std::string& content, int fileType) {
        const std::string file = root.Write("store/" + name, content);
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, file, 1, fileType)) << name;
        admin->Commit();
    }
    /// A zip of (entry name, content) pairs stored under `name`.
    void StoreZip(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
        // Builds a zip of the given entries. The inner block ends the zip object's lifetime before
        // the file is stored.
        const std::string zipPath = root.File("store/" + name);
        {
            TMiniZip zip;
            zip.SetZipFileName(zipPath);
            int i = 0;
            for (const auto& [entry, content] : entries)
                ASSERT_EQ(zip.AddFile(root.Write("zipsrc/" + std::to_string(i++), content), entry), 0);
        }
        admin->StartTransaction();
        // Packages are stored with file type 1006.
        ASSERT_TRUE(DBStoreFile(*admin, zipPath, 1, 1006)) << name;
        admin->Commit();
    }
    std::string Loaded() const {
        return user->PaneApplication ? user->PaneApplication->GetName() : "<none>";
    }
    // Every file left anywhere under the database folder. The tests expect none after loading or
    // showing info.
    std::vector<std::string> DatabaseFolderFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(
                 user->Options->DatabaseFolder))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(PaneServicesTest, LoadPaneApplicationTakesTheOne1003FileElseThePackagesBoEntry) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files1003;
        std::vector<std::pair<std::string, std::string>> zip;
        std::string loaded;
    };
    // A single type-1003 file is loaded directly and wins over a package. With two 1003 files, the
    // package's first entry ending in _bo.xml is taken, whatever its case. An entry whose path
    // climbs out of the folder is refused.
    const Case cases[] = {
        {"one 1003 file", {{"appl.xml", FormXmlNamed("direct")}}, {}, "direct"},
        {"one 1003 file wins over the package",
         {{"appl.xml", FormXmlNamed("direct")}},
         {{"x_bo.xml", FormXmlNamed("zipped")}},
         "direct"},
        {"two 1003 files: the package's _bo.xml in any case",
         {{"a.xml", FormXmlNamed("one")}, {"b.xml", FormXmlNamed("two")}},
         {{"readme.txt", "x"}, {"sub/Form_BO.XML", FormXmlNamed("zipped")}},
         "zipped"},
        {"first of two _bo.xml entries",
         {},
         {{"a_bo.xml", FormXmlNamed("first")}, {"b_bo.xml", FormXmlNamed("second")}},
         "first"},
        {"an entry that climbs out is refused", {}, {{"../../up_bo.xml", FormXmlNamed("up")}},
         "<none>"},
        {"package without _bo.xml", {}, {{"bo.xml.txt", FormXmlNamed("no")}}, "<none>"},
        {"no files", {}, {}, "<none>"},
    };
    for (const Case& c : cases) {
        // The stored files are cleared before each case so earlier cases leave nothing behind.
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        for (const auto& [name, content] : c.files1003)
            Store(name, content, 1003);
        if (!c.zip.empty())
            StoreZip("Package.ZIP", c.zip);
        user->LoadPaneApplication();
        EXPECT_EQ(Loaded(), c.loaded) << c.name;
        EXPECT_EQ(DatabaseFolderFiles(), std::vector<std::string>{}) << c.name;
        // The climbing entry must not have been written beside the database folder.
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::path(user->Options->DatabaseFolder).parent_path() / "up_bo.xml"))
            << c.name;
    }
}

TEST_F(PaneServicesTest, SelectionInfoTakesTheTitleFromInternalXmlOrThePackage) {
    struct Case {
        const char* name;
        bool storedInternal;
        bool zippedInternal;
        std::string title;
    };
    // The title comes from a stored Internal.XML first, then from an internal.xml inside a
    // package, else it is empty.
    const Case cases[] = {
        {"stored internal.xml", true, true, "Stored widget"},
        {"internal.xml in the package", false, true, "Zipped widget"},
        {"neither", false, false, ""},
    };
    for (const Case& c : cases) {
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        Store("appl.xml", FormXmlNamed("direct"), 1003);
        if (c.storedInternal)
            Store("Internal.XML", FormXmlNamed("internal", "Stored widget"), 1006);
        if (c.zippedInternal)
            StoreZip("pkg.zip", {{"data/internal.xml", FormXmlNamed("summary", "Zipped widget")}});
        // A stale title is set first, so each case proves it is overwritten, even to empty.
        List().Title = "stale";
        user->Output.Clear();
        EXPECT_TRUE(user->ShowSelectionInfo()) << c.name;
        EXPECT_EQ(List().Title, c.title) << c.name;
        EXPECT_EQ(Last("lblTitle.Caption"), c.title) << c.name;
        EXPECT_EQ(Last("lblNotes.Caption"), "") << c.name;
        EXPECT_EQ(DatabaseFolderFiles(), std::vector<std::string>{}) << c.name;
    }
    // The trash holds no rows, so there is no selection to show.
    Open(TrashFolderId, 'A');
    EXPECT_FALSE(user->ShowSelectionInfo()) << "no rows";
}

TEST_F(PaneServicesTest, PaneModesDockFloatToggleAndReportTheirState) {
    struct Case {
        bool validation;
        int mode;
        bool visibleAfter;
        std::string dockOrFloat;
    };
    // Mode 1 docks and 2 floats, both leaving the pane visible, and 0 hides it. Mode -1 toggles
    // visibility without a dock message; mode 7 leaves the hidden notes pane hidden with no
    // message.
    const Case cases[] = {
        {true, 1, true, "FormValid._ManualDock=pnlValidation,4"},
        {true, 2, true, "FormValid._ManualFloat="},
        {true, 0, false, ""},
        {true, -1, true, ""},
        {true, -1, false, ""},
        {false, 1, true, "FormIntNotes._ManualDock=pnlValidation,3"},
        {false, 2, true, "FormIntNotes._ManualFloat="},
        {false, -1, false, ""},
        {false, 7, false, ""},
    };
    // A 1003 file is stored so that showing a pane can load a pane application.
    Store("appl.xml", FormXmlNamed("direct"), 1003);
    for (const Case& c : cases) {
        user->Output.Clear();
        if (c.validation)
            user->SetValidationPaneMode(c.mode);
        else
            user->SetNotesPaneMode(c.mode);
        const bool visible = c.validation ? user->ValidManager()->Visible : user->NotesManager->Visible;
        EXPECT_EQ(visible, c.visibleAfter) << c.validation << c.mode;
        std::string dock;
        // Records the last dock or float item. An array value gives its first two elements, the
        // dock panel and a number.
        for (const auto& e : user->Output)
            if (e.Name.find("._Manual") != std::string::npos) {
                dock = e.Name + "=";
                if (e.Object.Value.IsArray())
                    dock += e.Object.Value.AsArray()[0].AsString() + "," +
                            e.Object.Value.AsArray()[1].AsString();
            }
        EXPECT_EQ(dock, c.dockOrFloat) << c.validation << c.mode;
    }
    // A pane shown from hidden is loaded with the selected form; its caption names the form.
    user->SetValidationPaneMode(0);
    user->Output.Clear();
    user->SetValidationPaneMode(1);
    // Showing the pane loads the selected form's application, and the caption names the form's
    // reference.
    EXPECT_EQ(Loaded(), "direct");
    EXPECT_EQ(Last("FormValid.Caption"), "Validation Messages/panes");
    // Pane state follows the client's Floating input: 1 when docked, 2 when floating, 0 when
    // hidden.
    user->SetInput("FormValid.Floating", Variant(false));
    EXPECT_EQ(user->GetValidationPaneState(), 1);
    user->SetInput("FormValid.Floating", Variant(true));
    EXPECT_EQ(user->GetValidationPaneState(), 2);
    EXPECT_EQ(user->GetNotesPaneState(), 0);
    user->SetValidationPaneMode(0);
    EXPECT_EQ(user->GetValidationPaneState(), 0);
}

} // namespace
} // namespace eqir::test
