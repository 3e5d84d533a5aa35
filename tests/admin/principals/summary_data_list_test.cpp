/*
 * Tests the summary list that shows, for a set of group uids, the persons they contain and the
 * privileges those groups grant, sorted by category. SetUp builds a small graph through
 * Link(member, container): a chain of groups, a lone group, a two-group cycle, profiles on groups,
 * privileges on profiles, and links left by deleted rows. Fill takes a comma-separated uid text
 * and a persons flag and produces rows of text and code: "0" for a heading, "1" for a category,
 * "2" for an item and "" for a blank line. The tests check those rows and the grid output, and
 * compare them with LoadUserRights. They also cover reading long lists in pieces, a failing
 * ancestor walk, and the per-database cache of top-level names.
 */
#include "admin/admin_fixture.h"
#include "admin/principals/summary_data_list.h"
#include "app/session/user_rights.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

// Groups: A in B in C; D on its own; Cyc1 and Cyc2 contain each other; GX and PX were deleted
// but their links stayed behind.
constexpr std::int32_t A = 61301, B = 61302, C = 61303, D = 61304, Cyc1 = 61305, Cyc2 = 61306,
                       GX = 61399;
// Profile uids; PX is linked but never added as a row.
constexpr std::int32_t PA = 61401, PC = 61402, PD = 61403, PG = 61405, PX = 61499;
// Retired is disabled and Solo belongs to no group.
constexpr std::int32_t Pat = 61501, Quinn = 61502, Retired = 61503, Solo = 61504;

using Rows = std::vector<TSummaryRow>;

class SummaryDataListTest : public AdminTest {
protected:
    // Links follow the comment above, member first: A is in B, B is in C, Pat, Quinn and Retired
    // are in A, and each profile sits on its group. The uids linked into PA, PC and PD are
    // privileges those profiles grant.
    void SetUp() override {
        AdminTest::SetUp();
        for (const auto& [uid, name] : std::vector<std::pair<std::int32_t, std::string>>{
                 {A, "A"}, {B, "B"}, {C, "C"}, {D, "D"}, {Cyc1, "Cyc1"}, {Cyc2, "Cyc2"}})
            Row(uid, name, KindGroup);
        for (const auto& [uid, name] : std::vector<std::pair<std::int32_t, std::string>>{
                 {PA, "PA"}, {PC, "PC"}, {PD, "PD"}, {PG, "PG"}})
            Row(uid, name, KindProfile);
        Row(Pat, "pat", KindPerson, "Pat", "Doe");
        Row(Quinn, "quinn", KindPerson, "Quinn", "Roe");
        Row(Retired, "retired", KindPerson, "Rita", "Old", "1");
        Row(Solo, "solo", KindPerson, "Solo", "One");
        Link(A, B);
        Link(B, C);
        Link(Cyc1, Cyc2);
        Link(Cyc2, Cyc1);
        Link(Pat, A);
        Link(Quinn, A);
        Link(Quinn, Cyc1);
        Link(Retired, A);
        Link(PA, A);
        Link(PA, Cyc1);
        Link(PC, C);
        Link(PD, D);
        Link(20201, PA);
        Link(20311, PC);
        Link(20118, PC);
        Link(20116, PC);
        Link(20344, PD);
        // Links left by deleted rows: a deleted profile of A, a deleted group containing A with
        // a profile of its own.
        Link(PX, A);
        Link(20133, PX);
        Link(A, GX);
        Link(PG, GX);
        Link(20124, PG);
        // The admin and summary are built only after the links exist and are registered as
        // "SummaryForUserDataList". Their setup output is thrown away.
        adm = std::make_unique<TAdmin>(*user);
        summary = std::make_unique<TSummaryDataList>(*adm, "sgdUsersSummary");
        user->AddDGDataListServer("SummaryForUserDataList", *summary);
        TakeOutput(*user);
    }
    void TearDown() override {
        // The summary is released before the admin it was built from, and both before the base
        // fixture tears down.
        summary.reset();
        adm.reset();
        AdminTest::TearDown();
    }

    std::unique_ptr<TSummaryDataList> summary;
};

// The rows expected for group A: one heading, then each category with its items. Categories are
// split by a blank line, with none after the last one.
const Rows PrivilegesOfA = {
    {"Privileges:", "0"},
    {"Folder/Data Management", "1"},
    {"Change Global File Manager Settings", "2"},
    {"", ""},
    {"Address Book Management", "1"},
    {"Create Contact", "2"},
    {"", ""},
    {"Application Workflow", "1"},
    {"Create Draft", "2"},
};

// Each case calls Fill on the same summary and compares every row. The fill must send exactly
// three grid items: the row count, EmptyGrid=false and a refresh, even when nothing is assigned.
TEST_F(SummaryDataListTest, FillListsPersonsAndPrivilegesByCategory) {
    const Rows none = {{"Privileges:", "0"}, {"No privileges assigned yet.", "1"}};
    // With persons shown, enabled members of the given groups come first, then a blank line and
    // then the privileges. Adding D brings in PD's item, which is appended after the last
    // category's items.
    Rows withPersons = {{"Contained Users:", "0"}, {"Pat Doe", "2"}, {"Quinn Roe", "2"}, {"", ""}};
    withPersons.insert(withPersons.end(), PrivilegesOfA.begin(), PrivilegesOfA.end());
    withPersons.push_back({"Copy template", "2"});
    const struct {
        const char* name;
        std::string groups;
        bool persons;
        Rows rows;
    } cases[] = {
        {"no groups: nothing assigned", "", false, none},
        {"a group without profiles of its own", "61302", false,
         Rows{{"Privileges:", "0"},
              {"Folder/Data Management", "1"},
              {"Change Global File Manager Settings", "2"},
              {"", ""},
              {"Application Workflow", "1"},
              {"Create Draft", "2"}}},
        {"through ancestor groups; hidden, dangling and deleted links grant nothing", "61301",
         false, PrivilegesOfA},
        {"a profile met twice and a cycle: each privilege once", "61301,61305", false,
         PrivilegesOfA},
        {"persons first, the disabled one left out, then a blank line", "61301,61304", true,
         withPersons},
        {"blanks, junk, negatives and repeats in the list are skipped",
         " 61301 , x, -3, ,61301,  ,1e3,", false, PrivilegesOfA},
        // The procedure walks up from any row: a person's uid reaches the person's groups.
        {"a person's uid stands for the person's groups", "61501", false, PrivilegesOfA},
        {"persons without groups", "", true,
         Rows{{"Contained Users:", "0"}, {"", ""}, none[0], none[1]}},
    };
    for (const auto& c : cases) {
        // Fill replaces the rows on each call, so a case doesn't depend on the one before.
        summary->Fill(c.groups, c.persons);
        EXPECT_EQ(summary->Rows(), c.rows) << c.name;
        const auto out = TakeOutput(*user);
        ASSERT_EQ(out.size(), 3u) << c.name;
        EXPECT_EQ(out[0], "sgdUsersSummary._RowCount=" + std::to_string(c.rows.size())) << c.name;
        EXPECT_EQ(out[1], "SummaryForUserDataList.EmptyGrid=false") << c.name;
        EXPECT_EQ(out[2], "SummaryForUserDataList._RefreshData=0<|>-1") << c.name;
    }
}

// Replaces the ancestor procedure with one that always raises, then builds a fresh admin and list
// on it.
TEST_F(SummaryDataListTest, AFailingAncestorWalkEndsTheFillAndKeepsTheShownRows) {
    // The walk fails from now on.
    admin->Attachment()->ExecuteImmediate(
        "ALTER PROCEDURE U_P_GROUPS_PARENT (KEY_ID INTEGER) RETURNS (ID_GROUP INTEGER, "
        "ID_PARENT INTEGER) AS BEGIN EXCEPTION E_RECORD_LOCKED; END");
    TAdmin fresh(*user);
    TSummaryDataList list(fresh, "sgdGroupsSummary");
    // An empty group list never calls the procedure, so this fill succeeds and gives a baseline.
    list.Fill("", false); // needs no walk
    const Rows shown = list.Rows();
    TakeOutput(*user);
    // When the walk throws, the fill stops: the rows shown before stay unchanged and nothing is
    // sent to the grid.
    EXPECT_THROW(list.Fill("61302", true), EDatabaseError);
    EXPECT_EQ(list.Rows(), shown);
    EXPECT_TRUE(TakeOutput(*user).empty());
}

// Ten thousand ids that name no rows, plus A, must still give exactly A's privileges.
TEST_F(SummaryDataListTest, LongListsOfGroupsReadInPieces) {
    // More ids than one statement binds; most name no row at all.
    std::string groups;
    for (int id = 1; id <= 10000; ++id)
        groups += std::to_string(id) + ",";
    summary->Fill(groups + "61301", false);
    EXPECT_EQ(summary->Rows(), PrivilegesOfA);
    // Privileges found by different pieces come out in one order, as one statement gives it:
    // C's profile in the first piece, A's in a later one.
    std::string apart = "61303,";
    for (int id = 1; id <= 40; ++id)
        apart += std::to_string(id) + ",";
    summary->Fill(apart + "61301", false);
    EXPECT_EQ(summary->Rows(), PrivilegesOfA);
    // Persons of groups past the first piece are found and sorted as one list.
    std::string many;
    // Persons of D and A are placed after 600 unused ids and must still come out sorted by name
    // right after the heading.
    for (int id = 70000; id < 70600; ++id)
        many += std::to_string(id) + ",";
    summary->Fill(many + "61304,61301", true);
    ASSERT_GE(summary->Rows().size(), 3u);
    EXPECT_EQ(summary->Rows()[1], (TSummaryRow{"Pat Doe", "2"}));
    EXPECT_EQ(summary->Rows()[2], (TSummaryRow{"Quinn Roe", "2"}));
}

// For each person, the privilege names from LoadUserRights must equal the item rows Fill shows for
// that person's direct parents. Disabling 20116 first must take it out of both sides.
TEST_F(SummaryDataListTest, PrivilegesEqualWhatTheLoginGrants) {
    // A disabled privilege leaves both.
    Exec("UPDATE eusers SET udisabled = '1' WHERE uid = 20116");
    for (const std::int32_t person : {Pat, Quinn, Solo}) {
        TUserRights rights;
        int cached = -1;
        LoadUserRights(*user->Database, person, rights, cached);
        // The granted set is built from names, skipping HiddenPrivilegeId, because the summary
        // lists items by name and doesn't show that one.
        std::set<std::string> granted;
        for (const int code : rights.Codes())
            if (code != HiddenPrivilegeId)
                granted.insert(Committed("SELECT uname FROM eusers WHERE uid = :u",
                                         {{"u", Variant(code)}}));
        std::string groups;
        auto q = user->Database->NewQuery();
        // Only direct parent rows with utype 20 are passed to Fill; the summary walks up to their
        // ancestors itself.
        q->SetSQL("SELECT i.uidp FROM uinherit i JOIN eusers g ON g.uid = i.uidp WHERE i.uid = :u "
                  "AND g.utype = 20");
        q->ParamByName("u").SetAsInteger(person);
        for (q->Open(); !q->Eof(); q->Next())
            groups += q->Fields(0).AsString() + ",";
        summary->Fill(groups, false);
        std::set<std::string> shown;
        for (const TSummaryRow& row : summary->Rows())
            if (row.Code == "2")
                shown.insert(row.Text);
        EXPECT_EQ(shown, granted) << person;
        EXPECT_EQ(shown.count("Change Global File Manager Settings"), 0u) << person;
    }
}

// TopLevelName follows parents up to the top row and returns its name. A loop such as 61601↔61602,
// or a missing uid, gives an empty name.
TEST_F(SummaryDataListTest, TopLevelNamesAreCachedPerDatabase) {
    Row(61601, "Loop one", KindPrivilege, "", "", "0", 61602);
    Row(61602, "Loop two", KindPrivilege, "", "", "0", 61601);
    const struct {
        std::int32_t uid;
        const char* name;
    } cases[] = {
        {20116, "Folder/Data Management"}, {20000, "User Management"}, {20311, "Application Workflow"},
        {61601, ""}, // a loop in the tree ends with no name
        {99999, ""}, // no such row
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary->TopLevelName(c.uid), c.name) << c.uid;
    // A renamed category keeps its cached name in this database ...
    Exec("UPDATE eusers SET uname = 'Renamed' WHERE uid = 20100");
    EXPECT_EQ(summary->TopLevelName(20116), "Folder/Data Management");
    EXPECT_EQ(summary->TopLevelName(20117), "Renamed");
    // ... and another database has its own.
    TempDir other;
    const std::string path = MakeTestDatabase(other, "other.fdb");
    {
        auto seed = ConnectTestDatabase(path);
        ASSERT_TRUE(seed->ExecSQL("UPDATE eusers SET uname = 'Elsewhere' WHERE uid = 20100"));
    }
    TUser session(&host, std::make_shared<TSessionServices>());
    session.IsLoggedIn = true;
    session.OpenDatabase(path, TestLogin());
    TAdmin second(session);
    TSummaryDataList list(second, "sgdGroupsSummary");
    EXPECT_EQ(list.TopLevelName(20116), "Elsewhere");
    EXPECT_EQ(summary->TopLevelName(20116), "Folder/Data Management");
}

// OnInitGrid sets up four columns, a bold first column and an image column 2, then shows the
// two-row "no privileges" summary. After Fill with persons, headings go in column 0 and categories
// in column 1, both with attribute 1 set to 4. Items show "bullet2" in column 2 and their text in
// column 3. Blank rows and rows past the end give empty text.
TEST_F(SummaryDataListTest, GridShowsHeadingsCategoriesAndItemsInTheirColumns) {
    summary->OnInitGrid();
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{
                  "sgdUsersSummary.DrawLines=0", "sgdUsersSummary.RowSelect=1",
                  "sgdUsersSummary.ColCount=4", "sgdUsersSummary.Columns[0].Width=1",
                  "sgdUsersSummary.Columns[1].Width=5", "sgdUsersSummary.Columns[2].Width=10",
                  "sgdUsersSummary.Columns[3].Width=107",
                  "sgdUsersSummary.Columns[0].FontStyle=[fsBold]",
                  "sgdUsersSummary.Columns[2].ColumnType=csImage",
                  "sgdUsersSummary.Columns[2].ImageInvert=1", "sgdUsersSummary._RedrawSize=",
                  "sgdUsersSummary._RowCount=2", "SummaryForUserDataList.EmptyGrid=false",
                  "SummaryForUserDataList._RefreshData=0<|>-1"}));
    summary->Fill("61301", true);
    const struct {
        std::int32_t column, row;
        const char* text;
        std::int32_t attr1;
    } cases[] = {
        {0, 0, "Contained Users:", 4}, {1, 0, "", GridAttrUnset}, {2, 1, "bullet2", GridAttrUnset},
        {3, 1, "Pat Doe", GridAttrUnset}, {0, 1, "", GridAttrUnset}, {1, 5, "Folder/Data Management", 4},
        {0, 5, "", GridAttrUnset}, {3, 3, "", GridAttrUnset}, {0, 4, "Privileges:", 4},
        {3, 99, "", GridAttrUnset},
    };
    for (const auto& c : cases) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        summary->GetCell(c.column, c.row, a1, a2, a3, text);
        EXPECT_EQ(text, c.text) << c.column << "," << c.row;
        EXPECT_EQ(a1, c.attr1) << c.column << "," << c.row;
    }
}

} // namespace
} // namespace eqir::test
