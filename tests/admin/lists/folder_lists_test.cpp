/*
 * Tests the folder check tree that edits a group's folder access, the group list that stores those
 * checks, and the read-only folder summary. SetUp builds a small folder hierarchy with groups and
 * a person in the test database, opens the administration, and attaches a TFoldersTreeList named
 * "trvFoldersForGroup" to it. Each test clicks nodes or loads an id string, then compares the
 * check and gray states, the linked-id string, the client output or the stored uinherit rows.
 * Posting goes through TFolderGroupsDataList, and the failure test first replaces the fixture's
 * administration with a fresh one opened after a failing trigger exists.
 */
#include "admin/admin_fixture.h"
#include "admin/lists/folder_lists.h"
#include "data/fb_database.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

// F1 with F1a and F1b at top level, T1 below Templates, S owned by the shared owner.
constexpr std::int32_t F1 = 62001, F1a = 62002, F1b = 62003, T1 = 62010, S = 62020;
// Link(x, y) puts x into y, so SetUp below makes Ann a member of GroupA and GroupA a member of
// GroupB; GroupC has no links at all.
constexpr std::int32_t GroupA = 61101, GroupB = 61102, GroupC = 61103, Ann = 61001;

class FolderListsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        Row(F1, "F1", KindFolder);
        // The last argument places the row under F1; F1b and T1 use it the same way.
        Row(F1a, "F1a", KindFolder, "", "", "0", F1);
        Row(F1b, "F1b", KindFolder, "", "", "0", F1);
        Row(T1, "T1", KindFolder, "", "", "0", TemplatesFolderId);
        Row(S, "Shared", KindFolder);
        // S has no group link; this owner row is its only tie, yet the summary test expects S
        // listed for both GroupA and GroupC.
        Exec("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (62020, 209, 50015)");
        Row(GroupA, "A", KindGroup);
        Row(GroupB, "B", KindGroup);
        Row(GroupC, "C", KindGroup);
        Row(Ann, "ann", KindPerson, "Ann", "Lee");
        Link(GroupA, GroupB);
        Link(Ann, GroupA);
        // F1a is linked to GroupA directly, while F1b is linked only to GroupB, so GroupA's own
        // folder ids are just "62002".
        Link(F1a, GroupA);
        Link(F1b, GroupB);
        OpenAdmin();
        // The tree is stored in the administration, so it must be created after OpenAdmin has made
        // adm.
        adm->FolderAccessTree = Te3_TreeViewServer::Create<TFoldersTreeList>(*user, "trvFoldersForGroup");
        // Discards the output the tree produced while it was built, so each test reads only what
        // its own calls send.
        TakeOutput(*user);
    }
    // The cast holds because SetUp always stores a TFoldersTreeList in FolderAccessTree.
    TFoldersTreeList& Tree() { return static_cast<TFoldersTreeList&>(*adm->FolderAccessTree); }
    /// "c" checked, "g" grayed, "-" neither, for F1, F1a, F1b, T1 and Templates.
    std::string States() {
        std::string s;
        for (const std::int32_t id : {F1, F1a, F1b, T1, TemplatesFolderId})
            s += Tree().IsChecked(id) ? 'c' : Tree().IsGrayed(id) ? 'g' : '-';
        return s;
    }
};

// The cases run in order on one tree, and each click starts from the state the previous case left.
// Unlike the rights tree, a parent whose last checked subfolder is unchecked stays grayed and
// stays linked, as the second case shows with "g----" and "62001". T1 is checked without changing
// Templates, and clicking Templates changes nothing.
TEST_F(FolderListsTest, CheckTreeGraysParentsAndLeavesTemplatesAlone) {
    const struct {
        const char* name;
        std::int32_t click;
        const char* states; // F1 F1a F1b T1 Templates
        const char* linked;
    } cases[] = {
        {"a subfolder of an unchecked folder grays it", F1a, "gc---", "62001,62002"},
        {"unchecking the only checked subfolder leaves the parent grayed", F1a, "g----", "62001"},
        {"one subfolder again", F1a, "gc---", "62001,62002"},
        {"both subfolders check the parent", F1b, "ccc--", "62001,62002,62003"},
        {"a folder below Templates never changes Templates", T1, "cccc-", "62001,62002,62003,62010"},
        {"Templates itself is never toggled", TemplatesFolderId, "cccc-", "62001,62002,62003,62010"},
        {"a top-level folder unchecks its subtree", F1, "---c-", "62010"},
    };
    for (const auto& c : cases) {
        Tree().ToggleNode(Tree().FindNode(c.click));
        EXPECT_EQ(States(), c.states) << c.name;
        // Grayed parents appear in the linked ids: one checked F1a gives "62001,62002", not
        // "62002" alone.
        EXPECT_EQ(Tree().GetLinkedIds(), c.linked) << c.name;
    }
}

// LoadChecks replaces the earlier checks, not adds to them: after "62010", loading "62002" leaves
// T1 unchecked. A loaded parent alone ("62001") comes back grayed, with no children checked. Junk,
// empty, negative, zero and unknown ids are skipped.
TEST_F(FolderListsTest, LoadChecksShowsLinksWithTemplatesGrayed) {
    const struct {
        std::string ids;
        const char* states;
    } cases[] = {
        {"62010", "---c-"},
        {"62002", "gc---"},
        {"62002,62003", "ccc--"},
        {"62001", "g----"},
        {"x,,-4,0,99999", "-----"},
    };
    for (const auto& c : cases) {
        // Clears the output first, so TakeValues sees only what this LoadChecks sends.
        TakeOutput(*user);
        Tree().LoadChecks(c.ids);
        EXPECT_EQ(States(), c.states) << c.ids;
        // The gray-node value is the same single line for every case, whatever ids were loaded.
        EXPECT_EQ(TakeValues(*user, "trvFoldersForGroup._GrayNodes"),
                  (std::vector<std::string>{"50000\r\n"}))
            << c.ids;
    }
}

TEST_F(FolderListsTest, SavingAGroupStoresItsFolderLinksOnly) {
    auto groups = std::make_unique<TFolderGroupsDataList>(*adm);
    user->AddDGDataListServer("FolderGroupsDataList", *groups);
    groups->OnInitGrid();
    groups->MoveToRow(RowOf(*groups, GroupA));
    EXPECT_EQ(groups->GetFolderIds(), "62002");
    Tree().LoadChecks(groups->GetFolderIds());
    Tree().ToggleNode(Tree().FindNode(F1b));
    // PostEdit posts a row that is in edit, so the row is put into edit first, as the frame's
    // click would do.
    groups->Query().Edit();
    groups->PostEdit();
    groups->MoveToRow(RowOf(*groups, GroupA));
    // F1, F1a and F1b all become GroupA's links: the fully checked parent is stored along with
    // both subfolders.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit i JOIN eusers u ON u.uid = i.uid WHERE "
                    "i.uidp = 61101 AND u.utype = 6"),
              3);
    // The group's other links stay.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uid = 61001 AND uidp = 61101"), 1);
    // Deregisters the list before the unique_ptr destroys it at the end of the test, so the
    // session is not left holding a reference to it.
    user->RemoveDataList("FolderGroupsDataList");
}

TEST_F(FolderListsTest, AFailingFolderLinkRefusesThePostAndKeepsTheStoredLinks) {
    // Inserting the link of F1b to A fails in the database, after A's other links went.
    admin->Attachment()->ExecuteImmediate(
        "CREATE TRIGGER T_UINHERIT_FAIL FOR UINHERIT BEFORE INSERT AS BEGIN IF (NEW.UID = 62003 "
        "AND NEW.UIDP = 61101) THEN EXCEPTION E_RECORD_LOCKED; END");
    // The fresh administration is created before the fixture's one is released, and it takes the
    // lock only after that release.
    TAdmin fresh(*user);
    adm.reset();
    fresh.StartTransactionAndLock();
    fresh.FolderAccessTree =
        Te3_TreeViewServer::Create<TFoldersTreeList>(*user, "trvFoldersForGroup");
    auto& tree = static_cast<TFoldersTreeList&>(*fresh.FolderAccessTree);
    auto groups = std::make_unique<TFolderGroupsDataList>(fresh);
    user->AddDGDataListServer("FolderGroupsDataList", *groups);
    groups->OnInitGrid();
    groups->MoveToRow(RowOf(*groups, GroupA));
    tree.LoadChecks(groups->GetFolderIds());
    tree.ToggleNode(tree.FindNode(F1b));
    groups->Query().Edit();
    EXPECT_THROW(groups->PostEdit(), EDatabaseError);
    // The refused post leaves the row in edit, so the user can change the checks and post again.
    EXPECT_TRUE(groups->Editing());
    // Nothing half-stored: the delete before the failing insert is undone too.
    EXPECT_EQ(groups->GetFolderIds(), "62002");
    // The tree keeps the user's clicks, including F1b, so a second post would try the same links
    // again.
    EXPECT_EQ(tree.GetLinkedIds(), "62001,62002,62003");
    user->RemoveDataList("FolderGroupsDataList");
}

TEST_F(FolderListsTest, SummaryShowsWhatAGroupsMembersSeeAndNothingElse) {
    // Makes F1 a direct link of GroupA as well, so the whole F1 subtree is expected in GroupA's
    // summary.
    Link(F1, GroupA);
    auto summary = Te3_TreeViewServer::Create<TFoldersSummaryTree>(*user, "trvFoldersSummary");
    summary->LoadForGroup(GroupA);
    for (const std::int32_t id : {F1, F1a, F1b, S, TemplatesFolderId})
        EXPECT_NE(summary->FindNode(id), nullptr) << id;
    // T1 is absent: the summary does not list a folder below Templates unless the group is linked
    // to it.
    EXPECT_EQ(summary->FindNode(T1), nullptr);
    TakeOutput(*user);
    summary->LoadForGroup(GroupC);
    const auto out = TakeOutput(*user);
    // A second load starts by clearing the client's tree and ends by expanding it fully, so no
    // node from GroupA's load is left behind.
    EXPECT_EQ(out.front(), "trvFoldersSummary._Clear=");
    EXPECT_EQ(out.back(), "trvFoldersSummary._FullExpand=");
    for (const std::int32_t id : {F1, F1a, F1b})
        EXPECT_EQ(summary->FindNode(id), nullptr) << id;
    EXPECT_NE(summary->FindNode(S), nullptr);
}

} // namespace
} // namespace eqir::test
