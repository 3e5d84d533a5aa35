// Every privilege a command checks can be granted: it is a leaf of the shipped privilege tree,
// so the administration window stores it when ticked, and a member of a group whose profile
// holds it passes the check. The shipped administrator holds them all.

#include "admin/admin_fixture.h"
#include "admin/lists/profiles_lists.h"
#include "admin/lists/rights_tree.h"
#include "app/session/privileges.h"
#include "app/session/user_rights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace eqir::test {
namespace {

/// A privilege code a command checks, and what checks it.
struct TCheckedCode {
    // The privilege id, matched against the tree node ids, the stored leaf ids and the sources
    // scanned below.
    std::int32_t Code;
    const char* CheckedBy;
};

// Each entry is checked by the tests below to be in the privilege table, to be a node of the
// rights tree, to be stored alone when ticked alone, to be granted through a profile and to be
// held by the shipped administrator. The same codes also form the table that the source scan
// compares against.
constexpr TCheckedCode CheckedCodes[] = {
    {20011, "creating a group"},
    {20012, "renaming a group"},
    {20013, "deleting a group"},
    {20015, "editing a group, nesting groups"},
    {20021, "creating a user"},
    {20022, "renaming a user"},
    {20023, "deleting a user"},
    {20025, "editing a user, group membership"},
    {20031, "creating a profile"},
    {20032, "renaming a profile"},
    {20033, "editing a profile's privileges"},
    {20034, "deleting a profile"},
    {20040, "the mapping of profiles to groups"},
    {20111, "creating a folder"},
    {20112, "renaming a folder"},
    {20113, "deleting a folder"},
    {20114, "moving forms"},
    {20115, "emptying the trash"},
    {20116, "the server options"},
    {20117, "the personal preferences"},
    {20121, "XML export, the gateway's export"},
    {20122, "XML import, the gateway's import and validation"},
    {20123, "address book export"},
    {20124, "address book import"},
    {20133, "editing maintenance fees"},
    {20142, "the live update"},
    {20201, "creating a contact"},
    {20202, "editing a contact"},
    {20203, "deleting a contact"},
    {20311, "a new draft"},
    {20312, "editing a draft"},
    {20313, "deleting a draft"},
    {20314, "viewing a draft"},
    {20315, "making a draft ready to sign, the signing access"},
    {20321, "back to draft"},
    {20322, "viewing a ready-to-sign application"},
    {20323, "deleting a ready-to-sign application"},
    {20324, "signing, the gateway's signing"},
    {20325, "removing signatures"},
    {20326, "making an application ready to send"},
    {20327, "back to ready to sign"},
    {20328, "viewing a ready-to-send application"},
    {20329, "deleting a ready-to-send application"},
    {20330, "sending, sign and send, the gateway's sending"},
    {20331, "viewing a sent application"},
    {20332, "deleting a sent application"},
    {20341, "a new template, converting to a template"},
    {20342, "editing a template"},
    {20343, "deleting a template"},
    {20344, "copying a template"},
};

/// Privilege codes the sources name for something other than a check.
const std::map<std::string, std::set<int>>& NamedButNotChecked() {
    // Keys are source paths relative to the source root, with forward slashes. An empty set skips
    // the whole file and keeps it out of the scanned count, while a non-empty set excuses only its
    // own codes in that file. The map is a function-local static, built once on the first call.
    static const std::map<std::string, std::set<int>> uses = {
        // The privilege table itself.
        {"src/app/session/privileges.cpp", {}},
        // The bounds of the user-management range and the privilege the tree never shows.
        {"src/admin/principals/admin_rows.h", {20000, 20118}},
        {"src/admin/lists/profiles_lists.cpp", {20000}},
        // A count of keys, not a privilege.
        {"src/app/grid/form_list.h", {20000}},
        // The headings the database update moves privileges under.
        {"src/data/schema_update.cpp", {20300, 20320}},
    };
    return uses;
}

// Joins the codes with commas and no trailing comma: {20011, 20012} gives "20011,20012", and an
// empty vector gives "".
std::string CodesText(const std::vector<std::int32_t>& codes) {
    std::string text;
    for (const std::int32_t code : codes)
        text += (text.empty() ? "" : ",") + std::to_string(code);
    return text;
}

// Member belongs to Clerks and the Senders profile is linked to Clerks, so a privilege reaches
// Member only through that group's profile.
constexpr std::int32_t Senders = 61801, Clerks = 61802, Member = 61803;

class PrivilegeTreeTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        Row(Senders, "Senders", KindProfile);
        Row(Clerks, "Clerks", KindGroup);
        Row(Member, "member", KindPerson, "Mia", "Member");
        Link(Member, Clerks);
        Link(Senders, Clerks);
        OpenAdmin();
        adm->RightsTree = Te3_TreeViewServer::Create<TRightsTreeList>(
            *user, "trvProfilesPrivilegesForProfile", *adm);
        TakeOutput(*user);
    }
    TRightsTreeList& Tree() { return static_cast<TRightsTreeList&>(*adm->RightsTree); }
    // Each call starts with a fresh TUserRights and cache variable, so no answer carries over from
    // an earlier call. It reads through the administration's own connection, so rows posted in its
    // open transaction count.
    bool Holds(std::int32_t uid, const std::string& codes) {
        TUserRights rights;
        int cache = -1;
        return HasAllRights(adm->Database(), uid, codes, cache, rights);
    }
};

// LoadChecks with no ids clears the tree before each toggle, so only one code is clicked at a
// time. GetCheckedLeafIds returns just that code only if the node is a leaf: a node with children
// would check its child leaves instead.
TEST_F(PrivilegeTreeTest, EachCheckedCodeTickedAloneIsTheLeafTheWindowStores) {
    for (const TCheckedCode& c : CheckedCodes) {
        SCOPED_TRACE(std::to_string(c.Code) + " (" + c.CheckedBy + ")");
        // Fails the case if the code is missing from the privilege table, before the tree is
        // looked at.
        ASSERT_NE(FindPrivilege(c.Code), nullptr);
        Te3_TreeNodeServer* node = Tree().FindNode(c.Code);
        ASSERT_NE(node, nullptr) << "not in the privilege tree";
        Tree().LoadChecks("", Senders);
        Tree().ToggleNode(node);
        EXPECT_EQ(Tree().GetCheckedLeafIds(), std::to_string(c.Code));
    }
}

TEST_F(PrivilegeTreeTest, AProfileSavedWithTheCheckedCodesGrantsThemToAMemberOfItsGroup) {
    auto profiles = std::make_unique<TProfilesDataList>(*adm);
    user->AddDGDataListServer("ProfilesDataList", *profiles);
    profiles->OnInitGrid();
    profiles->MoveToRow(RowOf(*profiles, Senders));
    // Starts from the profile's stored privileges, so the toggles below add to what Senders
    // already holds.
    Tree().LoadChecks(profiles->GetRightIds(), Senders);
    std::vector<std::int32_t> codes;
    for (const TCheckedCode& c : CheckedCodes) {
        codes.push_back(c.Code);
        // A code missing from the tree is skipped here; the first test reports it.
        if (Te3_TreeNodeServer* node = Tree().FindNode(c.Code))
            Tree().ToggleNode(node);
    }
    // Nothing is granted until the row is posted.
    EXPECT_FALSE(Holds(Member, "20311"));
    profiles->Query().Edit(); // the frame's click puts the row into edit
    profiles->PostEdit();
    for (const std::int32_t code : codes)
        EXPECT_TRUE(Holds(Member, std::to_string(code))) << code;
    // CodesText passes every code in one comma-separated string, so this checks that all are held
    // together, not only one at a time.
    EXPECT_TRUE(Holds(Member, CodesText(codes)));
    user->RemoveDataList("ProfilesDataList");
}

TEST_F(PrivilegeTreeTest, TheShippedAdministratorHoldsEveryCheckedCode) {
    // Runs straight against the database as shipped, with no profile edited first.
    for (const TCheckedCode& c : CheckedCodes)
        EXPECT_TRUE(Holds(AdministratorUserId, std::to_string(c.Code)))
            << c.Code << " (" << c.CheckedBy << ")";
}

// Every number from 20000 to 20399 that stands alone as a word in a .h or .cpp file under src is
// looked up. It counts as missing only if FindPrivilege knows it, CheckedCodes lacks it and
// NamedButNotChecked does not excuse it for that file.
TEST_F(PrivilegeTreeTest, EveryPrivilegeCodeTheSourcesNameIsInTheTable) {
    std::set<int> table;
    for (const TCheckedCode& c : CheckedCodes)
        table.insert(c.Code);
    const std::filesystem::path root(EQIR_SOURCE_DIR);
    // The \b on both sides keeps longer digit runs from matching: "120311" and "203110" are not
    // read as 20311.
    const std::regex number(R"(\b20[0-3][0-9][0-9]\b)");
    std::vector<std::string> missing;
    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
            continue;
        // Made relative and with forward slashes so it matches the keys of NamedButNotChecked on
        // any platform.
        const std::string file = entry.path().lexically_relative(root).generic_string();
        const auto known = NamedButNotChecked().find(file);
        if (known != NamedButNotChecked().end() && known->second.empty())
            continue;
        ++scanned;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), number), end; it != end; ++it) {
            const int code = std::stoi(it->str());
            // A number that is no privilege, such as a count, or one that is already in the table
            // is not reported.
            if (!FindPrivilege(code) || table.count(code))
                continue;
            if (known != NamedButNotChecked().end() && known->second.count(code))
                continue;
            missing.push_back(file + ": " + it->str());
        }
    }
    // A wrong source root would scan nothing and pass with an empty list, so at least 101 files
    // must have been read.
    EXPECT_GT(scanned, 100u);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
