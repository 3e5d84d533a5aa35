/*
 * Tests the admin list of users, groups and profiles over a fixed set of rows that SetUp adds
 * before the admin opens. Each test opens a list of one kind through Open, then drives it the way
 * the grid does: searching, moving, editing, posting, cancelling and deleting. It checks the rows
 * and cells the list serves, the messages it sends to the client, and what reaches the database.
 * The rows are known in advance, so expected uid lists can be written out in full and in order.
 */
#include "admin/admin_fixture.h"
#include "app/session/passwords.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace eqir::test {
namespace {

// Fixed uids for the test rows, so cases can name each row by a constant and expect it at a known
// place in the sorted list.
constexpr std::int32_t DataAnn = 61001, DataBob = 61002, Kim = 61003, OHara = 61004,
                       Percent = 61005, Under = 61006, AnnDisabled = 61007;
constexpr std::int32_t DataSales = 61101, DataStaff = 61102, OldSales = 61103;
constexpr std::int32_t Auditors = 61201;

class BaseUserDataListTest : public AdminTest {
protected:
    // The final "1" marks a row as disabled. Ann and Old sales each get a disabled twin so the
    // search and name checks can show how disabled rows are handled.
    void SetUp() override {
        AdminTest::SetUp();
        Row(DataAnn, "ann", KindPerson, "Ann", "Lee");
        Row(DataBob, "bob", KindPerson, "Bob", "");
        Row(Kim, "kim", KindPerson, "", "Kim");
        Row(OHara, "ohara", KindPerson, "O'Hara", "Z");
        Row(Percent, "pct", KindPerson, "100%", "x");
        Row(Under, "under", KindPerson, "a_b", "y");
        Row(AnnDisabled, "ann2", KindPerson, "Ann", "Leeds", "1");
        Row(DataSales, "Sales", KindGroup);
        Row(DataStaff, "Staff", KindGroup);
        Row(OldSales, "Old sales", KindGroup, "", "", "1");
        Row(Auditors, "Auditors", KindProfile);
        // The admin is opened only after every row is inserted, so lists opened later see all of
        // them.
        OpenAdmin();
    }
    // Registers the list as "TestDataList" on grid "sgdTest" and builds the grid. It then throws
    // away the init output, so a test's first TakeOutput holds only what the test itself caused.
    std::unique_ptr<TBaseUserDataList> Open(std::int32_t kind) {
        auto list = NewList(*adm, kind, "TestDataList", "sgdTest");
        list->OnInitGrid();
        TakeOutput(*user);
        return list;
    }

};

// Each case opens a fresh list, sets the search text and compares the hits with the full expected
// order. In the empty case Kim, who has no first name, sorts first, and "100%" sorts before "Ann".
// The hits for "a" keep that same order.
TEST_F(BaseUserDataListTest, SearchFindsNamesAsTypedAndBindsTheText) {
    const struct {
        const char* name;
        std::int32_t kind;
        std::string text;
        std::vector<std::int32_t> uids; // in list order
    } cases[] = {
        {"empty lists every person, disabled too, by first then last name (null first)",
         KindPerson,
         "",
         {Kim, AdministratorUserId, Percent, DataAnn, AnnDisabled, DataBob, OHara, Under}},
        {"first and last joined by a blank", KindPerson, "Ann Lee", {DataAnn, AnnDisabled}},
        {"first name when the last is missing", KindPerson, "Bob", {DataBob}},
        {"last name when the first is missing", KindPerson, "Kim", {Kim}},
        {"an apostrophe is searched as typed", KindPerson, "O'H", {OHara}},
        {"a percent sign is no wildcard", KindPerson, "%", {Percent}},
        {"an underscore is no wildcard", KindPerson, "_", {Under}},
        {"CONTAINING ignores case", KindPerson, "ann", {DataAnn, AnnDisabled}},
        {"hits keep the list's order",
         KindPerson,
         "a",
         {AdministratorUserId, DataAnn, AnnDisabled, OHara, Under}},
        {"hits keep a missing first name first", KindPerson, "i", {Kim, AdministratorUserId}},
        {"a text longer than any name finds nothing", KindPerson, std::string(1000, 'a'), {}},
        {"quotes that would end a literal find nothing", KindPerson, "') OR (1=1", {}},
        {"groups by name, disabled listed", KindGroup, "sales", {OldSales, DataSales}},
        {"groups: every group by name",
         KindGroup,
         "",
         {AdministratorsGroupId, OldSales, DataSales, DataStaff}},
        {"profiles by name", KindProfile, "Aud", {Auditors}},
    };
    // Loops over the cases; each one removes "TestDataList" at the end so the next case can
    // register a new list under the same name.
    for (const auto& c : cases) {
        auto list = Open(c.kind);
        list->SetSearchText(c.text);
        EXPECT_EQ(Uids(*list), c.uids) << c.name;
        // RowCount has to agree with the uids Uids returns, so the grid is never told about more
        // or fewer rows than the list holds.
        EXPECT_EQ(list->RowCount(), static_cast<std::int32_t>(c.uids.size())) << c.name;
        user->RemoveDataList("TestDataList");
    }
}

// Reload sends four items in a fixed order: the row count, the empty flag, a refresh, and then the
// selected row again. Here row 2 (DataSales) is selected again with 4 rows.
TEST_F(BaseUserDataListTest, ReloadTellsTheGridItsRowsAndSelectsTheCurrentRowAgain) {
    auto list = Open(KindGroup);
    EXPECT_EQ(list->MoveToRow(2), DataSales);
    TakeOutput(*user);
    list->Reload();
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"sgdTest._RowCount=4", "TestDataList.EmptyGrid=false",
                                        "TestDataList._RefreshData=0<|>-1", "sgdTest._Row=2"}));
    // A search with no hits gives 0 rows and EmptyGrid=true, and the selection falls back to row
    // 0.
    list->SetSearchText("nothing like it");
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"sgdTest._RowCount=0", "TestDataList.EmptyGrid=true",
                                        "TestDataList._RefreshData=0<|>-1", "sgdTest._Row=0"}));
}

// Row 1 (OldSales) is selected first. Every index below 0 or at 4 or above, including a very large
// one, leaves both the uid and the grid row where they were.
TEST_F(BaseUserDataListTest, RowsOutsideTheListMoveNothing) {
    auto list = Open(KindGroup);
    ASSERT_EQ(list->MoveToRow(1), OldSales);
    for (const std::int32_t row : {-1, -2, 4, 5, 1 << 30})
        EXPECT_EQ(list->MoveToRow(row), OldSales) << row;
    EXPECT_EQ(list->GetCurrentUid(), OldSales);
    EXPECT_EQ(list->CurrentGridRow(), 1);
    // Moves in both directions from a known row.
    EXPECT_EQ(list->MoveToRow(3), DataStaff);
    EXPECT_EQ(list->MoveToRow(0), AdministratorsGroupId);
}

// Selects DataAnn and marks Kim changed, then reads cells in other rows. Column 0 is the kind's
// image, column 1 the name, and column 2 shows "RevertChanges" only for a changed row. Column 3
// and row 8, one past the last of the eight persons, give empty text.
TEST_F(BaseUserDataListTest, CellsReadRowsByIndexWithoutMovingTheCursor) {
    auto list = Open(KindPerson);
    ASSERT_EQ(list->MoveToRow(3), DataAnn);
    list->MarkChanged(Kim);
    const struct {
        std::int32_t column, row;
        const char* text;
    } cases[] = {
        {0, 0, "Person"}, {1, 0, "kim"}, {2, 0, "RevertChanges"}, {1, 1, "Administrator"},
        {2, 1, ""},       {1, 7, "under"}, {1, 8, ""},           {0, 8, ""},
        {3, 0, ""},
    };
    for (const auto& c : cases) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        list->GetCell(c.column, c.row, a1, a2, a3, text);
        EXPECT_EQ(text, c.text) << c.column << "," << c.row;
    }
    // Reading cells by index must not move the cursor, so the current row is still DataAnn.
    EXPECT_EQ(list->GetCurrentUid(), DataAnn);
    EXPECT_EQ(list->GetName(), "ann");
    // The kinds' images.
    auto groups = Open(KindGroup);
    std::int32_t a = GridAttrUnset;
    std::string text;
    groups->GetCell(0, 0, a, a, a, text);
    EXPECT_EQ(text, "Persons");
}

// The steps run in order on one list and each one builds on the state the one before left. After
// each step the whole changed set and ChangeCount are compared with the expected marks.
TEST_F(BaseUserDataListTest, ChangedSetFollowsEditsPostsCancelsAndDeletes) {
    auto list = Open(KindGroup);
    const std::int32_t salesRow = RowOf(*list, DataSales);
    const std::int32_t staffRow = RowOf(*list, DataStaff);
    struct Step {
        const char* name;
        std::function<void()> act;
        std::set<std::int32_t> changed;
    };
    // A cancelled first edit leaves no mark, but a cancelled re-edit keeps the mark an earlier
    // post set. The mark therefore follows the row, not the edit in progress.
    const Step steps[] = {
        {"first edit cancelled leaves no mark",
         [&] {
             list->MoveToRow(salesRow);
             list->SetDescription("first");
             list->CancelEdit();
         },
         {}},
        {"an edit marks the row at once",
         [&] {
             list->MoveToRow(salesRow);
             list->SetDescription("second");
         },
         {DataSales}},
        {"a post keeps the mark", [&] { list->PostEdit(); }, {DataSales}},
        {"a re-edit cancelled keeps the earlier mark",
         [&] {
             list->MoveToRow(RowOf(*list, DataSales));
             list->SetDescription("third");
             list->CancelEdit();
         },
         {DataSales}},
        {"a deleted row is marked",
         [&] { EXPECT_TRUE(list->DeleteRow(staffRow)); },
         {DataSales, DataStaff}},
        {"MarkChanged adds a row without editing it",
         [&] { list->MarkChanged(AdministratorsGroupId); },
         {DataSales, DataStaff, AdministratorsGroupId}},
        {"ClearChanges empties the set", [&] { list->ClearChanges(); }, {}},
    };
    // Only these four uids are checked. Comparing the resulting set together with ChangeCount
    // catches both a missing mark and an extra one.
    for (const Step& step : steps) {
        step.act();
        std::set<std::int32_t> marked;
        for (const std::int32_t uid : {DataSales, DataStaff, OldSales, AdministratorsGroupId})
            if (list->IsChanged(uid))
                marked.insert(uid);
        EXPECT_EQ(marked, step.changed) << step.name;
        EXPECT_EQ(list->ChangeCount(), static_cast<std::int32_t>(step.changed.size())) << step.name;
    }
    // The post reached the edit transaction, the cancels did not.
    EXPECT_EQ(Committed("SELECT udescription FROM eusers WHERE uid = 61101"), "<null>");
    adm->FinishTransaction();
    EXPECT_EQ(Committed("SELECT udescription FROM eusers WHERE uid = 61101"), "second");
    EXPECT_EQ(Committed("SELECT uid FROM eusers WHERE uid = 61102"), "<none>");
}

// Each case appends a row, sets its name and posts it. A name must be non-empty and must not match
// an enabled row of the same kind. Disabled rows and rows of other kinds don't block it, and names
// compare by exact case ("Ann" passes next to "ann").
TEST_F(BaseUserDataListTest, NamesMustBeGivenAndUniqueAmongEnabledRowsOfTheKind) {
    const struct {
        const char* name;
        std::int32_t kind;
        std::string newName;
        const char* message; // empty: the save passes
    } cases[] = {
        {"empty login", KindPerson, "", "Error<|>Login can't be empty!<|>0<|>&OK<|>"},
        {"login of an enabled person", KindPerson, "ann",
         "Error<|>Such Login already exists!<|>0<|>&OK<|>"},
        {"login of a disabled person is free", KindPerson, "ann2", ""},
        {"names compare exactly", KindPerson, "Ann", ""},
        {"empty group name", KindGroup, "", "Error<|>Group Name can't be empty!<|>0<|>&OK<|>"},
        {"name of an enabled group", KindGroup, "Staff",
         "Error<|>Such Group already exists!<|>0<|>&OK<|>"},
        {"name of a disabled group is free", KindGroup, "Old sales", ""},
        {"empty profile name", KindProfile, "",
         "Error<|>Profile Name can't be empty!<|>0<|>&OK<|>"},
        {"name of a profile", KindProfile, "Auditors",
         "Error<|>Such Profile already exists!<|>0<|>&OK<|>"},
        {"a person may share a group's name", KindPerson, "Staff", ""},
    };
    for (const auto& c : cases) {
        auto list = Open(c.kind);
        // The uid and grid row are saved right after the append, so the failure output and the row
        // lookup after a save can refer to them.
        list->AppendRow();
        const std::int32_t uid = list->GetCurrentUid();
        const std::int32_t row = list->CurrentGridRow();
        list->SetName(c.newName);
        TakeOutput(*user);
        // An empty message means the save should pass.
        if (*c.message) {
            // A rejected post throws EAbort, shows the error and selects the new row again. The
            // insert stays open, which is why the case cancels it.
            EXPECT_THROW(list->PostEdit(), EAbort) << c.name;
            EXPECT_EQ(TakeOutput(*user),
                      (std::vector<std::string>{std::string("Client._ShowMessage=") + c.message,
                                                "sgdTest._Row=" + std::to_string(row)}))
                << c.name;
            EXPECT_TRUE(list->Inserting()) << c.name;
            list->CancelEdit();
        } else {
            // After a good post the row has left edit mode and can be found in the list. It is
            // stored with non-null first and last names, with utype equal to the kind and with
            // udisabled "0".
            list->PostEdit();
            EXPECT_FALSE(list->Editing()) << c.name;
            EXPECT_NE(RowOf(*list, uid), -1) << c.name;
            // Names of persons never stay null.
            auto q = adm->Database().NewQuery();
            q->SetSQL("SELECT ufirstname, ulastname, utype, udisabled FROM eusers WHERE uid = :u");
            q->ParamByName("u").SetAsInteger(uid);
            q->Open();
            ASSERT_FALSE(q->Eof()) << c.name;
            EXPECT_FALSE(q->Fields(0).IsNull()) << c.name;
            EXPECT_FALSE(q->Fields(1).IsNull()) << c.name;
            EXPECT_EQ(q->Fields(2).AsInteger(), c.kind) << c.name;
            EXPECT_EQ(q->Fields(3).AsString(), "0") << c.name;
        }
        user->RemoveDataList("TestDataList");
    }
}

// The rights granted before each case decide which field may change. With only {20012} a rename
// passes but a description is refused, and with {20015} it is the other way round. A refusal shows
// the warning, asks the client to refresh the groups frame, and leaves the list out of edit mode.
TEST_F(BaseUserDataListTest, EditRightGuardsFieldsAndRenameRightGuardsNames) {
    auto list = Open(KindGroup);
    list->MoveToRow(RowOf(*list, DataSales));
    TakeOutput(*user);
    const std::string noRights = "Client._ShowMessage=Warning<|>You do not have appropriate "
                                 "rights to perform this operation<|>0<|>&OK<|>";
    const struct {
        const char* name;
        std::vector<int> rights;
        bool rename; // else a description
        std::vector<std::string> output; // before the status items
        bool written;
    } cases[] = {
        {"description without the edit right", {20012}, false,
         {noRights, "Client._Callback=FrameGroups_RefreshData"}, false},
        {"rename without the rename right", {20015}, true,
         {noRights, "Client._Callback=FrameGroups_RefreshData"}, false},
        {"rename with the rename right only", {20012}, true, {}, true},
        {"description with the edit right", {20015}, false, {}, true},
    };
    // The cases share one list on DataSales. A case that writes posts its edit, so the next case
    // starts out of edit mode.
    for (const auto& c : cases) {
        Grant(c.rights);
        bool aborted = false;
        try {
            if (c.rename)
                list->SetName("Sales renamed");
            else
                list->SetDescription("described");
        } catch (const EAbort&) {
            aborted = true;
        }
        // Output is compared only for refused cases, since an accepted edit sends other grid
        // items.
        std::vector<std::string> out = TakeOutput(*user);
        if (!c.written) {
            EXPECT_EQ(out, c.output) << c.name;
            EXPECT_FALSE(list->Editing()) << c.name;
        } else {
            EXPECT_FALSE(aborted) << c.name;
            EXPECT_TRUE(list->Editing()) << c.name;
            EXPECT_EQ(c.rename ? list->GetName() : list->GetDescription(),
                      c.rename ? "Sales renamed" : "described")
                << c.name;
            list->PostEdit();
        }
        TakeOutput(*user);
    }
}

// Deleting row 0 while an append is open cancels the insert instead of deleting a stored row, so
// the count goes back to what it was before.
TEST_F(BaseUserDataListTest, DeleteRowCancelsAnInsertAndIgnoresRowsOutsideTheList) {
    auto list = Open(KindGroup);
    const std::int32_t before = list->RowCount();
    list->AppendRow();
    EXPECT_EQ(list->RowCount(), before + 1);
    EXPECT_TRUE(list->DeleteRow(0));
    EXPECT_FALSE(list->Inserting());
    EXPECT_EQ(list->RowCount(), before);
    // Indexes outside the list delete nothing but still return true and still reload, which shows
    // up as a fresh "_RowCount=4" in the output.
    for (const std::int32_t row : {-1, before, before + 10}) {
        TakeOutput(*user);
        EXPECT_TRUE(list->DeleteRow(row)) << row;
        EXPECT_EQ(list->RowCount(), before) << row;
        // It still reloads.
        const auto out = TakeOutput(*user);
        EXPECT_NE(std::find(out.begin(), out.end(), "sgdTest._RowCount=4"), out.end()) << row;
    }
    EXPECT_EQ(Uids(*list),
              (std::vector<std::int32_t>{AdministratorsGroupId, OldSales, DataSales, DataStaff}));
    // The last row deleted selects the row before it.
    TakeOutput(*user);
    EXPECT_TRUE(list->DeleteRow(3));
    const auto out = TakeOutput(*user);
    EXPECT_EQ(out.back(), "sgdTest._Row=2");
    EXPECT_EQ(list->RowCount(), 3);
}

// The typed text is kept aside until the post and then cleared. The stored value starts with
// PasswordHashMarker (rfind at 0 returning 0 is a prefix test) and matches only the full text. An
// empty text stores an empty value, and a cancelled edit drops what was typed, so the stored value
// stays empty.
TEST_F(BaseUserDataListTest, PasswordIsStoredSaltedFromTheTypedText) {
    auto list = Open(KindPerson);
    list->MoveToRow(RowOf(*list, DataAnn));
    list->SetPassword("s3cret word");
    EXPECT_EQ(list->TypedPassword(), std::optional<std::string>("s3cret word"));
    list->PostEdit();
    EXPECT_FALSE(list->TypedPassword().has_value());
    list->MoveToRow(RowOf(*list, DataAnn));
    const std::string stored = list->GetPassword();
    EXPECT_EQ(stored.rfind(PasswordHashMarker, 0), 0u) << stored;
    EXPECT_TRUE(PasswordMatches(false, stored, "s3cret word"));
    EXPECT_FALSE(PasswordMatches(false, stored, "s3cret"));
    // The empty text stores the empty value; a cancel drops the typed text.
    list->SetPassword("");
    list->PostEdit();
    list->MoveToRow(RowOf(*list, DataAnn));
    EXPECT_EQ(list->GetPassword(), "");
    list->SetPassword("never");
    list->CancelEdit();
    EXPECT_FALSE(list->TypedPassword().has_value());
    list->MoveToRow(RowOf(*list, DataAnn));
    EXPECT_EQ(list->GetPassword(), "");
}

} // namespace
} // namespace eqir::test
