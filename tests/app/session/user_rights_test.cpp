#include "app/session/user_rights.h"

#include "app/session/privileges.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "support/database/test_database.h"

#include <gtest/gtest.h>

#include <set>

namespace eqir {
namespace {

// The fixture graph: users, groups (20), profiles (21) and links "child -> parent".
constexpr int User1 = 60001;       // in Group1
constexpr int User2 = 60002;       // in Group1, holds 20203 directly
constexpr int NoGroupUser = 60003; // no group, holds 20201 directly
constexpr int CycleUser = 60004;   // in Group4, which is in a cycle with Group5
constexpr int User5 = 60005;       // in Group2 only
constexpr int GatewayUser = 60006; // login account of type 1
constexpr int Group1 = 60101, Group2 = 60102, Group3 = 60103, Group4 = 60104, Group5 = 60105;
constexpr int Profile1 = 60201, Profile2 = 60202, Profile3 = 60203, Profile4 = 60204,
              Profile5 = 60205;

class UserRightsTest : public ::testing::Test {
protected:
    UserRightsTest() {
        DefaultLogger().SetFileName(dir.File("default.log"));
        Row(User1, "alice", 4);
        Row(User2, "bob", 4);
        Row(NoGroupUser, "carol", 4);
        Row(CycleUser, "dave", 4);
        Row(User5, "o'neil", 4);
        Row(GatewayUser, "gateway", 1);
        Row(60007, "group-name", 20);
        for (int g : {Group1, Group2, Group3, Group4, Group5})
            Row(g, "group " + std::to_string(g), 20);
        for (int p : {Profile1, Profile2, Profile3, Profile4, Profile5})
            Row(p, "profile " + std::to_string(p), 21);
        // user -> group -> parent group -> grandparent group
        Link(User1, Group1);
        Link(User2, Group1);
        Link(User5, Group2);
        Link(Group1, Group2);
        Link(Group2, Group3);
        // a cycle of two groups
        Link(CycleUser, Group4);
        Link(Group4, Group5);
        Link(Group5, Group4);
        // profiles of the groups and their privileges
        Link(Profile1, Group1);
        Link(Profile2, Group2);
        Link(Profile3, Group3);
        Link(Profile4, Group4);
        Link(Profile5, Group5);
        Link(20011, Profile1);
        Link(20021, Profile2);
        Link(20022, Profile2);
        Link(20311, Profile3);
        Link(20115, Profile4);
        Link(20116, Profile5);
        // privileges linked straight to users count for nobody
        Link(20203, User2);
        Link(20201, NoGroupUser);
        Link(20344, User1);
    }

    void Row(int uid, const std::string& name, int type) {
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO EUSERS (UID, UNAME, UTYPE) VALUES (:UID, :UNAME, :UTYPE)",
            {{"UID", Variant(uid)}, {"UNAME", Variant(name)}, {"UTYPE", Variant(type)}}));
    }
    void Link(int child, int parent) {
        ASSERT_TRUE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:UID, :UIDP)",
                                {{"UID", Variant(child)}, {"UIDP", Variant(parent)}}));
    }
    /// What the seed links to the administrator profile.
    std::set<int> SeedAdminProfileCodes() {
        auto q = db->NewQuery();
        q->SetSQL("SELECT UID FROM UINHERIT WHERE UIDP = 50011");
        q->Open();
        std::set<int> codes;
        for (; !q->Eof(); q->Next())
            codes.insert(q->Fields(0).AsInteger());
        EXPECT_GE(codes.size(), 13u);
        return codes;
    }
    std::set<int> RightsOf(int uid) {
        TUserRights rights;
        int cache = -1;
        LoadUserRights(*db, uid, rights, cache);
        EXPECT_EQ(cache, uid);
        return std::set<int>(rights.Codes().begin(), rights.Codes().end());
    }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
};

TEST_F(UserRightsTest, FixtureGraphGivesExactPrivilegeSets) {
    struct Case {
        const char* who;
        int uid;
        std::set<int> expected;
    };
    const Case cases[] = {
        {"group, parent and grandparent profiles", User1, {20011, 20021, 20022, 20311}},
        {"same group; own direct privilege ignored", User2, {20011, 20021, 20022, 20311}},
        {"no group", NoGroupUser, {}},
        {"group cycle ends", CycleUser, {20115, 20116}},
        {"only the upper part of the chain", User5, {20021, 20022, 20311}},
        {"seed administrator: every leaf of the profile", 10001, SeedAdminProfileCodes()},
        {"uid without a row", 69999, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RightsOf(c.uid), c.expected) << c.who;
}

TEST_F(UserRightsTest, RightsKeepTheQueryOrderByHeadingAndName) {
    TUserRights rights;
    int cache = -1;
    LoadUserRights(*db, User1, rights, cache);
    // ORDER BY uidparent (the heading code), then uname
    // Under one heading the names sort: Create, Delete, Rename.
    Link(20013, Profile3);
    Link(20012, Profile3);
    LoadUserRights(*db, User1, rights, cache);
    EXPECT_EQ(rights.CommaText(), "20011,20013,20012,20021,20022,20311");
}

TEST_F(UserRightsTest, RightTestsOverCodeLists) {
    struct Case {
        const char* codes;
        bool all;
        bool any;
    };
    const Case cases[] = {
        {"", false, false},
        {"20011", true, true},
        {"20344", false, false}, // linked straight to the user
        {"20011,20021,20311", true, true},
        {"20011,20012", false, true},
        {"20012,20011", false, true},
        {"20012,20013", false, false},
        {" 20011 , 20022 ", true, true},
        {"20011,", false, true},
        {",", false, false},
        {"abc", false, false},
        {"20011,abc", false, true},
        {"020011", false, false},
        {"+20011", false, false},
    };
    TUserRights rights;
    int cache = -1;
    for (const auto& c : cases) {
        EXPECT_EQ(HasAllRights(*db, User1, c.codes, cache, rights), c.all) << c.codes;
        EXPECT_EQ(HasAnyRight(*db, User1, c.codes, cache, rights), c.any) << c.codes;
    }
    EXPECT_EQ(cache, User1);
}

TEST_F(UserRightsTest, EmptyListIsFalseEvenForAUserWithEveryPrivilege) {
    for (const auto& p : Privileges()) {
        if (p.Code != 20011)
            Link(p.Code, Profile1);
    }
    TUserRights rights;
    int cache = -1;
    EXPECT_FALSE(HasAllRights(*db, User1, "", cache, rights));
    EXPECT_FALSE(HasAnyRight(*db, User1, "", cache, rights));
    EXPECT_TRUE(HasAllRights(*db, User1, AdminRightCodesText(), cache, rights));
    EXPECT_EQ(rights.Count(), Privileges().size());
}

TEST_F(UserRightsTest, TestsReloadOnlyForAnotherUser) {
    TUserRights rights;
    int cache = -1;
    EXPECT_TRUE(HasAnyRight(*db, User1, "20011", cache, rights));
    // A change in the database is not seen while the cache is for the same user...
    Link(20013, Profile1);
    EXPECT_FALSE(HasAnyRight(*db, User1, "20013", cache, rights));
    // ...and is after a test for another user.
    EXPECT_TRUE(HasAnyRight(*db, CycleUser, "20115", cache, rights));
    EXPECT_TRUE(HasAnyRight(*db, User1, "20013", cache, rights));
}

TEST_F(UserRightsTest, FailingQueryLeavesAnEmptyListThatIsNotRetriedForTheSameUser) {
    ASSERT_TRUE(db->ExecSQL("DROP PROCEDURE U_P_GROUPS_PARENT"));
    TUserRights rights;
    rights.Add(20011); // left over from before
    int cache = -1;
    LoadUserRights(*db, User1, rights, cache);
    EXPECT_TRUE(rights.Empty());
    EXPECT_EQ(cache, User1);
    EXPECT_FALSE(HasAnyRight(*db, User1, "20011", cache, rights));

    // With a procedure back (one that finds no ancestors) a load would succeed, but the same
    // user is not loaded again.
    ASSERT_TRUE(db->ExecSQL(
        "CREATE PROCEDURE U_P_GROUPS_PARENT (KEY_ID INTEGER) RETURNS "
        "(ID_GROUP INTEGER, ID_PARENT INTEGER) AS BEGIN IF (KEY_ID IS NULL) THEN SUSPEND; END"));
    EXPECT_FALSE(HasAnyRight(*db, User1, "20011", cache, rights));
    cache = -1;
    EXPECT_TRUE(HasAnyRight(*db, User1, "20011", cache, rights)) << dir.Read("default.log");
    EXPECT_FALSE(HasAnyRight(*db, User1, "20021", cache, rights)); // no ancestors now
}

TEST_F(UserRightsTest, LoginLookUpBindsTheNameAndTakesOnlyLoginAccounts) {
    struct Case {
        std::string name;
        int uid;
    };
    const Case cases[] = {
        {"alice", User1},
        {"o'neil", User5},
        {"gateway", GatewayUser},
        {"group-name", -1},
        {"Alice", -1},
        {"nobody", -1},
        {"' OR '1'='1", -1},
        {"alice') OR (UTYPE = 20", -1},
        {"", -1},
        {std::string(129, 'a'), -1}, // longer than the column: nobody, no database error
        {std::string(10000, 'a'), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindLoginUserId(*db, c.name), c.uid) << c.name;
}

TEST_F(UserRightsTest, LoginLookUpChoosesTheEnabledNamesake) {
    auto person = [&](int uid, const std::string& name, int type, const char* disabled) {
        Row(uid, name, type);
        ASSERT_TRUE(db->ExecSQL("UPDATE EUSERS SET UDISABLED = :D WHERE UID = :UID",
                                {{"D", disabled ? Variant(disabled) : Variant::Null()},
                                 {"UID", Variant(uid)}}));
    };
    // Disabled rows written first, so that the first row read would be one of them.
    person(61001, "erin", 4, "1");
    person(61002, "erin", 4, "0");
    person(61003, "fred", 1, "1");
    person(61004, "fred", 4, nullptr);
    person(61005, "gina", 4, "1");
    person(61006, "gina", 4, "1");
    person(61007, "hank", 4, "0");
    person(61008, "hank", 4, "0");
    const struct {
        const char* name;
        int uid;
    } cases[] = {
        {"erin", 61002}, // the enabled one
        {"fred", 61004}, // no flag counts as enabled
        {"gina", 61005}, // all disabled: the first by UID, whose login then says so
        {"hank", 61007}, // two enabled: always the same, the first by UID
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindLoginUserId(*db, c.name), c.uid) << c.name;
}

} // namespace
} // namespace eqir
