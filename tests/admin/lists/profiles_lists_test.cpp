/*
 * Tests the privilege check tree and the two lists that store its checks: a profile's privileges
 * and the mapping of profiles to groups. SetUp adds a three-level test subtree, a child whose
 * parent has a larger uid, two enabled profiles and a disabled one, and group A, with Leaf1 and
 * Leaf2 stored for Editors. It then creates the administration directly, locks it and attaches a
 * TRightsTreeList to it. The tests click nodes and compare states, load stored ids, and post
 * through TProfilesDataList or TMappingDataList. They then read uinherit back, including a post
 * that fails in the database.
 */
#include "admin/admin_fixture.h"
#include "admin/lists/profiles_lists.h"
#include "admin/lists/rights_tree.h"
#include "data/fb_database.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <functional>

namespace eqir::test {
namespace {

// A three-level subtree: Top > Mid > (Leaf1, Leaf2), Top > Leaf3; and a child whose parent has
// a larger uid, listed first by the tree's statement.
constexpr std::int32_t Top = 61700, Mid = 61710, Leaf1 = 61711, Leaf2 = 61712, Leaf3 = 61720;
// EarlyChild has a smaller uid than its parent, so the parent is not yet in the tree when the
// child's row comes; the structure test checks that it still ends up under LateParent.
constexpr std::int32_t EarlyChild = 61650, LateParent = 61760;
// OldProfile's "1" marks it disabled, which is why the mapping test cannot tick it.
constexpr std::int32_t Editors = 61301, Viewers = 61302, OldProfile = 61303;
constexpr std::int32_t ProfileGroupA = 61101;

class ProfilesListsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        Row(Top, "Top", KindPrivilege);
        Row(Mid, "Mid", KindPrivilege, "", "", "0", Top);
        Row(Leaf1, "Leaf one", KindPrivilege, "", "", "0", Mid);
        Row(Leaf2, "Leaf two", KindPrivilege, "", "", "0", Mid);
        Row(Leaf3, "Leaf three", KindPrivilege, "", "", "0", Top);
        Row(LateParent, "Late parent", KindPrivilege);
        Row(EarlyChild, "Early child", KindPrivilege, "", "", "0", LateParent);
        Row(Editors, "Editors", KindProfile);
        Row(Viewers, "Viewers", KindProfile);
        // The "1" argument is the disabled flag, the same one that UsersListsTest gives its
        // Disabled group.
        Row(OldProfile, "Old", KindProfile, "", "", "1");
        Row(ProfileGroupA, "A", KindGroup);
        Link(Leaf1, Editors);
        Link(Leaf2, Editors);
        adm = std::make_unique<TAdmin>(*user);
        adm->StartTransactionAndLock();
        adm->RightsTree =
            Te3_TreeViewServer::Create<TRightsTreeList>(*user, "trvProfilesPrivilegesForProfile", *adm);
        TakeOutput(*user);
    }
    // The cast holds because SetUp always stores a TRightsTreeList in RightsTree.
    TRightsTreeList& Tree() { return static_cast<TRightsTreeList&>(*adm->RightsTree); }
    /// "c" checked, "g" grayed, "-" unchecked for Top, Mid, Leaf1, Leaf2, Leaf3.
    std::string States() {
        std::string s;
        for (const std::int32_t id : {Top, Mid, Leaf1, Leaf2, Leaf3})
            s += Tree().IsChecked(id) ? 'c' : Tree().IsGrayed(id) ? 'g' : '-';
        return s;
    }

};

// The cases run in order on one tree. A node is checked when all leaves below it are, and grayed
// when only some are. A click on a grayed node checks its whole subtree. Unlike the folder tree,
// unchecking the last checked leaf also unchecks its parents: from "g---c", clicking Leaf3 gives
// "-----".
TEST_F(ProfilesListsTest, TreeStatesFollowClicksUpAndDown) {
    const struct {
        const char* name;
        std::int32_t click;
        const char* states; // Top Mid Leaf1 Leaf2 Leaf3
    } cases[] = {
        {"one leaf grays every ancestor", Leaf1, "ggc--"},
        {"all leaves below a node check it", Leaf2, "gccc-"},
        {"the last leaf checks the top", Leaf3, "ccccc"},
        {"unchecking one leaf grays up to the top", Leaf1, "gg-cc"},
        {"a grayed node clicked checks its subtree", Mid, "ccccc"},
        {"the top unchecks everything", Top, "-----"},
        {"a leaf of the top alone", Leaf3, "g---c"},
        {"unchecking the last checked leaf unchecks the parent", Leaf3, "-----"},
        {"a leaf alone grays its ancestors again", Leaf2, "gg-c-"},
    };
    for (const auto& c : cases) {
        Tree().ToggleNode(Tree().FindNode(c.click));
        EXPECT_EQ(States(), c.states) << c.name;
    }
    // From "gg-c-" Top is grayed, so the click checks everything, as the Mid case did.
    Tree().ToggleNode(Tree().FindNode(Top));
    EXPECT_EQ(States(), "ccccc");
    // Only leaves are returned: Top and Mid are checked but do not appear.
    EXPECT_EQ(Tree().GetCheckedLeafIds(), "61711,61712,61720");
    // The root and a missing node change nothing.
    Tree().ToggleNode(Tree().FindNode(0));
    Tree().ToggleNode(nullptr);
    EXPECT_EQ(States(), "ccccc");
}

TEST_F(ProfilesListsTest, TreeHoldsEveryPrivilegeUnderItsParent) {
    // The hidden privilege is left out of the tree even though it is a privilege row.
    EXPECT_EQ(Tree().FindNode(HiddenPrivilegeId), nullptr);
    ASSERT_NE(Tree().FindNode(EarlyChild), nullptr);
    EXPECT_EQ(Tree().FindNode(EarlyChild)->Parent->Id, LateParent);
    EXPECT_EQ(Tree().FindNode(Leaf1)->Parent->Id, Mid);
    // The shipped privileges sit in the same tree as the test's rows, under their own parents.
    EXPECT_EQ(Tree().FindNode(20011)->Parent->Id, 20010);
    EXPECT_EQ(Tree().FindNode(Leaf1)->Text, "Leaf one");
}

TEST_F(ProfilesListsTest, LoadChecksShowsStoredLeavesAndTheFixedProfile) {
    // Loading just the two stored leaves derives Mid as checked and Top as grayed, the same states
    // that clicking them would give.
    Tree().LoadChecks("61711,61712", Editors);
    EXPECT_EQ(States(), "gccc-");
    auto out = TakeValues(*user, "trvProfilesPrivilegesForProfile._GrayNodes");
    // An ordinary profile sends a gray-node value that is one empty string.
    EXPECT_EQ(out, (std::vector<std::string>{""}));
    // Switching to a profile without privileges leaves nothing grayed; junk is skipped.
    Tree().LoadChecks("x,,-1,0,99999", Viewers);
    EXPECT_EQ(States(), "-----");
    TakeOutput(*user);
    // The administrator profile sends its fixed gray list even with no ids loaded.
    Tree().LoadChecks("", AdministratorProfileId);
    out = TakeValues(*user, "trvProfilesPrivilegesForProfile._GrayNodes");
    ASSERT_EQ(out.size(), 1u);
    // The subtree from 20000 in tree order, each id with its CR LF.
    EXPECT_EQ(out[0], "20000\r\n20010\r\n20011\r\n20013\r\n20015\r\n20012\r\n20040\r\n20030\r\n"
                      "20031\r\n20034\r\n20033\r\n20032\r\n20020\r\n20021\r\n20023\r\n20025\r\n"
                      "20022\r\n");
}

// Saving Viewers after clicking Mid stores Leaf1 and Leaf2 only: Mid is checked in the tree but is
// not written, so the count is 2. The administrator profile keeps its links in the range whatever
// is ticked, and deleting a profile removes its links as child and as parent.
TEST_F(ProfilesListsTest, SavingAProfileStoresItsCheckedLeavesOnly) {
    auto profiles = std::make_unique<TProfilesDataList>(*adm);
    user->AddDGDataListServer("ProfilesDataList", *profiles);
    profiles->OnInitGrid();
    profiles->MoveToRow(RowOf(*profiles, Viewers));
    Tree().LoadChecks(profiles->GetRightIds(), Viewers);
    // Mid is unchecked for Viewers, so the click checks Mid and both leaves below it.
    Tree().ToggleNode(Tree().FindNode(Mid));
    profiles->Query().Edit(); // the frame's click puts the row into edit
    profiles->PostEdit();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uidp = 61302"), 2);
    profiles->MoveToRow(RowOf(*profiles, Viewers));
    EXPECT_EQ(profiles->GetRightIds(), "61711,61712");
    // Reloading the stored leaves rebuilds Mid and Top from them: "gccc-".
    Tree().LoadChecks(profiles->GetRightIds(), Viewers);
    EXPECT_EQ(States(), "gccc-");
    // The fixed profile keeps its user-management privileges whatever the tree says.
    const std::int32_t managed =
        Count("SELECT COUNT(*) FROM uinherit WHERE uidp = 50011 AND uid BETWEEN 20000 AND 20040");
    profiles->MoveToRow(RowOf(*profiles, AdministratorProfileId));
    // The tree is loaded with nothing checked, so after the click Leaf3 is the only leaf ticked
    // for the administrator profile.
    Tree().LoadChecks("", AdministratorProfileId);
    Tree().ToggleNode(Tree().FindNode(Leaf3));
    profiles->Query().Edit();
    profiles->PostEdit();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uidp = 50011 AND uid BETWEEN 20000 AND 20040"),
              managed);
    // The total is the kept range plus Leaf3, the one leaf ticked.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uidp = 50011"), managed + 1);
    // Neither it nor its links can be deleted; another profile takes its links with it.
    TakeOutput(*user);
    // The refused delete returns false and shows the message tested next.
    EXPECT_FALSE(profiles->DeleteRow(RowOf(*profiles, AdministratorProfileId)));
    EXPECT_EQ(FirstOutput(*user),
              "Client._ShowMessage=Error<|>Administrator profile cannot be deleted.<|>0<|>&OK<|>");
    // Gives Editors a group link, so the delete must remove links where the profile is the parent
    // and where it is the child.
    Link(Editors, ProfileGroupA);
    EXPECT_TRUE(profiles->DeleteRow(RowOf(*profiles, Editors)));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uid = 61301 OR uidp = 61301"), 0);
    user->RemoveDataList("ProfilesDataList");
}

// The trigger fails only for Leaf2 linked to Viewers, so the post fails partway through storing
// Mid's leaves.
TEST_F(ProfilesListsTest, AFailingLinkRefusesThePostAndKeepsTheStoredLinks) {
    // Inserting the second leaf fails in the database.
    admin->Attachment()->ExecuteImmediate(
        "CREATE TRIGGER T_UINHERIT_FAIL FOR UINHERIT BEFORE INSERT AS BEGIN IF (NEW.UID = 61712 "
        "AND NEW.UIDP = 61302) THEN EXCEPTION E_RECORD_LOCKED; END");
    // A fresh administration is opened after the trigger exists; the fixture's one is released
    // before the fresh one takes the lock.
    TAdmin fresh(*user);
    adm.reset();
    fresh.StartTransactionAndLock();
    fresh.RightsTree =
        Te3_TreeViewServer::Create<TRightsTreeList>(*user, "trvProfilesPrivilegesForProfile", fresh);
    auto& tree = static_cast<TRightsTreeList&>(*fresh.RightsTree);
    auto profiles = std::make_unique<TProfilesDataList>(fresh);
    user->AddDGDataListServer("ProfilesDataList", *profiles);
    profiles->OnInitGrid();
    // Gives Viewers a stored link before the post, so a post that dropped the old links before
    // failing would show up as losing 61720.
    ASSERT_TRUE(fresh.Database().ExecSQL("INSERT INTO uinherit (uid, uidp) VALUES (61720, 61302)"));
    profiles->MoveToRow(RowOf(*profiles, Viewers));
    tree.LoadChecks(profiles->GetRightIds(), Viewers);
    tree.ToggleNode(tree.FindNode(Mid));
    profiles->Query().Edit();
    EXPECT_THROW(profiles->PostEdit(), EDatabaseError);
    EXPECT_TRUE(profiles->Editing());
    // The stored links are still just Leaf3: the removal of old links done before the failing
    // insert was undone too.
    EXPECT_EQ(profiles->GetRightIds(), "61720");
    user->RemoveDataList("ProfilesDataList");
}

// SetProfileLink changes the stored links at once, with no post. The cases run in order. Ticking
// twice adds no duplicate, and a disabled profile, a group or a privilege id is ignored. The
// administrators group keeps the administrator profile even when it is unticked. RevertAll undoes
// every tick, since none were committed.
TEST_F(ProfilesListsTest, MappingLinksEnabledProfilesAtOnce) {
    auto mapping = std::make_unique<TMappingDataList>(*adm);
    user->AddDGDataListServer("MappingDataList", *mapping);
    mapping->OnInitGrid();
    mapping->MoveToRow(RowOf(*mapping, ProfileGroupA));
    const struct {
        const char* name;
        std::int32_t profile;
        bool on;
        const char* ids;
    } cases[] = {
        {"tick", Editors, true, "61301"},
        {"tick again", Editors, true, "61301"},
        {"a second", Viewers, true, "61301,61302"},
        {"untick", Editors, false, "61302"},
        {"a disabled profile", OldProfile, true, "61302"},
        {"a group is no profile", 30000, true, "61302"},
        {"a privilege is no profile", 20011, true, "61302"},
    };
    for (const auto& c : cases) {
        mapping->SetProfileLink(c.profile, c.on);
        EXPECT_EQ(mapping->GetProfileIds(), c.ids) << c.name;
    }
    // The group whose links changed is marked as changed in the list.
    EXPECT_TRUE(mapping->IsChanged(ProfileGroupA));
    // The administrators keep their profile.
    mapping->MoveToRow(RowOf(*mapping, AdministratorsGroupId));
    mapping->SetProfileLink(AdministratorProfileId, false);
    EXPECT_EQ(mapping->GetProfileIds(), "50011");
    // Revert All takes the ticks back.
    adm->RevertAll();
    // RevertAll ends the transaction, so a new one is started before reading.
    adm->StartTransactionAndLock();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uidp = 61101"), 0);
    TakeOutput(*user);
    mapping->SetProfileListControl("clbProfiles");
    // The second call with the same control sends nothing more: the expected output holds the
    // seven lines of one fill. That fill lists enabled profiles only, so Old is missing.
    mapping->SetProfileListControl("clbProfiles");
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"clbProfiles.ImageWidth=20", "clbProfiles.ItemHeight=20",
                                        "clbProfiles.Image=Folder", "clbProfiles._Clear=",
                                        "clbProfiles._AddStringID=50011<|>Administrator profile",
                                        "clbProfiles._AddStringID=61301<|>Editors",
                                        "clbProfiles._AddStringID=61302<|>Viewers"}));
    user->RemoveDataList("MappingDataList");
}

} // namespace
} // namespace eqir::test
