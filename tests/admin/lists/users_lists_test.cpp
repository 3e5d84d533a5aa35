/*
 * Tests the administration's user, group and membership lists against the test database. SetUp
 * adds four persons, groups A in B in C, a disabled group and a profile, with Ann in A and in the
 * disabled group and Bob in A. Users() and Groups() create and register their lists on first use,
 * and the helpers read stored passwords, set them, and take snapshots of every row a delete may
 * touch. The tests cover the password and verification pair, rows that cannot be deleted, renamed
 * or disabled, and deletes that pass a person's forms and folders to the Administrator and undo
 * themselves when refused. They also cover the grid key counts after such a delete, a read-only
 * administration, the rules for adding members, cell text and counts, and the create and delete
 * rights.
 */
#include "admin/admin_fixture.h"
#include "admin/lists/membership_lists.h"
#include "admin/lists/profiles_lists.h"
#include "admin/lists/users_lists.h"
#include "app/session/passwords.h"
#include "foundation/sha1.h"
#include "platform/exception.h"
#include "support/database/firebird_server.h"
#include "support/database/grid_keys_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace eqir::test {
namespace {

constexpr std::int32_t ListAnn = 61001, ListBob = 61002, Cleo = 61003, Dan = 61004;
constexpr std::int32_t ListGroupA = 61101, ListGroupB = 61102, ListGroupC = 61103, Disabled = 61104;
constexpr std::int32_t Profile = 61201;

// The exact message line a refused password pair must produce among the output.
const std::string ListMismatch =
    "Client._ShowMessage=Error<|>The passwords do not match.<|>0<|>&OK<|>";

class UsersListsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        Row(ListAnn, "ann", KindPerson, "Ann", "Lee");
        Row(ListBob, "bob", KindPerson, "Bob", "Best");
        Row(Cleo, "cleo", KindPerson, "Cleo", "Cole");
        Row(Dan, "dan", KindPerson, "Dan", "Dee");
        Row(ListGroupA, "A", KindGroup);
        Row(ListGroupB, "B", KindGroup);
        Row(ListGroupC, "C", KindGroup);
        Row(Disabled, "Disabled", KindGroup, "", "", "1");
        Row(Profile, "Profile", KindProfile);
        Link(ListGroupA, ListGroupB); // A in B
        Link(ListGroupB, ListGroupC); // B in C
        Link(ListAnn, ListGroupA);
        Link(ListAnn, Disabled);
        Link(ListBob, ListGroupA);
        OpenAdmin();
    }
    // The list is made only when adm has none, so it is rebuilt after adm is replaced. Its grid
    // start-up output is discarded, so tests read only their own output.
    TUserDataList& Users() {
        if (!adm->Users) {
            adm->Users = std::make_unique<TUserDataList>(*adm);
            user->AddDGDataListServer("UsersDataList", *adm->Users);
            adm->Users->OnInitGrid();
            TakeOutput(*user);
        }
        return static_cast<TUserDataList&>(*adm->Users);
    }
    TGroupsDataList& Groups() {
        if (!adm->Groups) {
            adm->Groups = std::make_unique<TGroupsDataList>(*adm);
            user->AddDGDataListServer("GroupsDataList", *adm->Groups);
            adm->Groups->OnInitGrid();
            TakeOutput(*user);
        }
        return static_cast<TGroupsDataList&>(*adm->Groups);
    }
    // A nullopt stores NULL in up; a value stores that exact string.
    void SetStored(std::int32_t uid, const std::optional<std::string>& up) {
        Exec("UPDATE eusers SET up = :up WHERE uid = :uid",
             {{"up", up ? Variant(*up) : Variant::Null()}, {"uid", Variant(uid)}});
    }
    /// Every row a delete may touch, read on `db`, a line per row.
    static std::vector<std::string> DeleteScope(TLocalDataSet& db) {
        std::vector<std::string> all;
        for (const char* sql : {"SELECT formid, uid, folderid FROM forms ORDER BY 1",
                                "SELECT uid, uid_obj, uid_owner FROM uperm ORDER BY 1, 2, 3",
                                "SELECT uid, uidp FROM uinherit ORDER BY 1, 2",
                                "SELECT uid, uname, utype FROM eusers ORDER BY 1"}) {
            auto q = db.NewQuery();
            q->SetSQL(sql);
            for (q->Open(); !q->Eof(); q->Next()) {
                std::string line = sql;
                for (int i = 0; i < q->FieldCount(); ++i)
                    line += "|" + (q->Fields(i).IsNull() ? std::string("<null>")
                                                        : q->Fields(i).AsString());
                all.push_back(line);
            }
        }
        return all;
    }
    /// Deletes of rows whose last statement (or first) another connection's row lock refuses:
    /// the delete is refused with the database's error and none of its statements stays, so
    /// that Save All commits the rows as they were.
    void HeldDeletesLeaveNothingHalfDone() {
        for (int form = 1; form <= 2; ++form)
            Exec("INSERT INTO forms (formid, uid, folderid, formtyp) VALUES (:f, 61001, 50003, 1)",
                 {{"f", Variant(form)}});
        Row(62001, "Ann's folder", KindFolder);
        Exec("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (62001, 209, 61001)");
        Link(Profile, ListGroupA);
        // Ends and restarts the administration's transaction after seeding, before the locking
        // cases run.
        adm->FinishTransaction();
        adm->StartTransactionAndLock();
        auto profiles = std::make_unique<TProfilesDataList>(*adm);
        user->AddDGDataListServer("ProfilesDataList", *profiles);
        profiles->OnInitGrid();
        const struct {
            const char* name;
            TBaseUserDataList* list;
            std::int32_t uid;
            const char* held;
        } cases[] = {
            {"a person whose row is held", &Users(), ListAnn,
             "UPDATE eusers SET ufirstname = 'Held' WHERE uid = 61001"},
            {"a person one of whose forms is held", &Users(), ListAnn,
             "UPDATE forms SET description = 'Held' WHERE formid = 2"},
            {"a group whose row is held", &Groups(), ListGroupB,
             "UPDATE eusers SET udescription = 'Held' WHERE uid = 61102"},
            {"a profile whose row is held", profiles.get(), Profile,
             "UPDATE eusers SET udescription = 'Held' WHERE uid = 61201"},
        };
        // Taken once: every case, and the committed state after Save All, must equal this
        // snapshot.
        const auto before = DeleteScope(adm->Database());
        for (const auto& c : cases) {
            // Each case opens its own holder and rolls it back at the end, so the next case starts
            // with nothing held.
            auto holder = ConnectTestDatabase(databasePath);
            holder->StartTransaction();
            ASSERT_TRUE(holder->ExecSQL(c.held)) << c.name;
            TakeOutput(*user);
            EXPECT_FALSE(c.list->DeleteRow(RowOf(*c.list, c.uid))) << c.name;
            const auto boxes = TakeValues(*user, "Client._ShowMessage");
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            // rfind with position 0 only matches at the start, so this is a starts-with test on
            // the message text.
            EXPECT_EQ(boxes[0].rfind("Database error<|>", 0), 0u) << c.name << boxes[0];
            EXPECT_EQ(DeleteScope(adm->Database()), before) << c.name;
            EXPECT_FALSE(c.list->IsChanged(c.uid)) << c.name;
            EXPECT_NE(RowOf(*c.list, c.uid), -1) << c.name;
            holder->Rollback();
        }
        adm->SaveAll();
        auto other = ConnectTestDatabase(databasePath);
        // Read on a separate connection, so it sees only what Save All committed.
        EXPECT_EQ(DeleteScope(*other), before);
        // Once nothing holds the rows, the same delete goes through.
        adm->StartTransactionAndLock();
        EXPECT_TRUE(Users().DeleteRow(RowOf(Users(), ListAnn)));
        EXPECT_EQ(Count("SELECT COUNT(*) FROM forms WHERE uid = 61001"), 0);
        user->RemoveDataList("ProfilesDataList");
    }
    std::string Stored(std::int32_t uid) {
        auto q = adm->Database().NewQuery();
        q->SetSQL("SELECT up FROM eusers WHERE uid = :uid");
        q->ParamByName("uid").SetAsInteger(uid);
        q->Open();
        // Returns "" both when the row is missing and when up is NULL.
        return q->Eof() || q->Fields(0).IsNull() ? "" : q->Fields(0).AsString();
    }

};

// Each case either edits Ann with a stored value or appends a new row, then types the password,
// the verification, both or neither. A passing case must post and leave a value that matches the
// expected password and is not in legacy form. A refused one throws EAbort, shows the mismatch
// message, clears both fields, focuses the password and disables Save All. A legacy value that is
// matched is stored salted, and outer blanks are trimmed, so " new " matches "new".
TEST_F(UsersListsTest, PasswordAndVerificationAsTypedInOneEdit) {
    const std::string salted = MakePasswordHash("old", 1000);
    const std::string legacy = SHA1OfString("old");
    const struct {
        const char* name;
        std::optional<std::string> stored; // nullopt: a new row
        std::optional<std::string> password, verification;
        bool passes;
        const char* matches; // the password the stored value matches afterwards
    } cases[] = {
        {"neither typed keeps the password", salted, {}, {}, true, "old"},
        {"both typed and equal", salted, "new", "new", true, "new"},
        {"both typed and different", salted, "new", "other", false, nullptr},
        {"only the password, matching", salted, "old", {}, true, "old"},
        {"only the password, not matching", salted, "new", {}, false, nullptr},
        {"only the verification, matching", salted, {}, "old", true, "old"},
        {"only the verification, not matching", salted, {}, "new", false, nullptr},
        {"a legacy value matched is stored salted", legacy, "old", {}, true, "old"},
        {"a legacy value not matched", legacy, {}, "new", false, nullptr},
        {"outer blanks are no part of a password", salted, " new ", "new", true, "new"},
        {"both typed empty clear the password", salted, "", "", true, ""},
        {"new row without passwords", std::nullopt, {}, {}, true, ""},
        {"new row with a password only", std::nullopt, "pw", {}, false, nullptr},
        {"new row with both", std::nullopt, "pw", "pw", true, "pw"},
    };
    TUserDataList& list = Users();
    for (const auto& c : cases) {
        if (c.stored) {
            // The transaction is ended around SetStored and restarted afterwards; Reload then
            // makes the list read the new stored value.
            adm->FinishTransaction();
            SetStored(ListAnn, *c.stored);
            adm->StartTransactionAndLock();
            list.Reload();
            list.MoveToRow(RowOf(list, ListAnn));
            // The description change gives every stored case an edit to post, even the case with
            // nothing typed.
            list.SetDescription(std::string("edit ") + c.name);
        } else {
            list.AppendRow();
            // The index of the case makes each new row's name unique, for example "new 11".
            list.SetName(std::string("new ") + std::to_string(&c - cases));
        }
        // Taken before posting, so a new row's uid can still be read back with Stored after the
        // post.
        const std::int32_t uid = list.GetCurrentUid();
        if (c.password)
            list.SetPassword(*c.password);
        if (c.verification)
            list.SetVerification(*c.verification);
        TakeOutput(*user);
        if (c.passes) {
            list.PostEdit();
            EXPECT_FALSE(list.Editing()) << c.name;
            const std::string up = Stored(uid);
            // An empty expected password means the stored column must be empty, not a hash of "".
            if (*c.matches == '\0') {
                EXPECT_EQ(up, "") << c.name;
            } else {
                EXPECT_TRUE(PasswordMatches(false, up, c.matches)) << c.name;
                EXPECT_FALSE(IsLegacyPasswordValue(up)) << c.name;
            }
        } else {
            EXPECT_THROW(list.PostEdit(), EAbort) << c.name;
            const auto out = TakeOutput(*user);
            EXPECT_NE(std::find(out.begin(), out.end(), ListMismatch), out.end()) << c.name;
            for (const char* item : {"edtUsersPassword._SetFocus=", "edtUsersVerification.Text=",
                                     "edtUsersPassword.Text=", "btnSaveAll.Enabled=0",
                                     "mniSaveAll.Enabled=0"})
                EXPECT_NE(std::find(out.begin(), out.end(), item), out.end()) << c.name << item;
            EXPECT_TRUE(list.Editing()) << c.name;
            // Saving again at once passes: a new row with an empty password, a stored row
            // with the very value it had (a refused pair never empties it).
            list.PostEdit();
            // The second post stores the row as it was before the refused pair: the original value
            // for a stored row, empty for a new one.
            EXPECT_EQ(Stored(uid), c.stored ? *c.stored : std::string()) << c.name;
        }
        TakeOutput(*user);
    }
    // The stored form is what the login reads.
    list.MoveToRow(RowOf(list, ListBob));
    list.SetPassword("bob's word");
    list.SetVerification("bob's word");
    list.PostEdit();
    // Ends the transaction before the logins are checked.
    adm->FinishTransaction();
    EXPECT_EQ(user->CheckLogin("bob", "bob's word"), LoginOk);
    EXPECT_EQ(user->CheckLogin("bob", "bob"), LoginWrongPassword);
}

// Each case runs its action, compares the first lines of the output with the expected ones, saves
// all and checks a committed value. Renaming the Administrator or the Administrators group shows
// no message, yet the committed name stays as before. A 65-character first name is refused, while
// 64 characters are accepted below.
TEST_F(UsersListsTest, ProtectedRowsRefuseEveryPath) {
    // Makes Cleo the session's own person, which is what the second case tries to delete.
    user->TVROUser::UserID = Cleo; // the session's own person
    const struct {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> output; // the first items
        const char* check;               // a committed-after-save value, "sql|expected"
    } cases[] = {
        {"delete the Administrator",
         [&] { EXPECT_FALSE(Users().DeleteRow(RowOf(Users(), 10001))); },
         {"Client._ShowMessage=Error<|>Administrator cannot be deleted.<|>0<|>&OK<|>"},
         "SELECT COUNT(*) FROM eusers WHERE uid = 10001|1"},
        {"delete the session's own person",
         [&] { EXPECT_FALSE(Users().DeleteRow(RowOf(Users(), Cleo))); },
         {"Client._ShowMessage=Error<|>cleo cannot be deleted.<|>0<|>&OK<|>"},
         "SELECT COUNT(*) FROM eusers WHERE uid = 61003|1"},
        {"delete the Administrators group",
         [&] { EXPECT_FALSE(Groups().DeleteRow(RowOf(Groups(), AdministratorsGroupId))); },
         {"Client._ShowMessage=Error<|>The \"Administrators\" group cannot be "
          "deleted.<|>0<|>&OK<|>"},
         "SELECT COUNT(*) FROM eusers WHERE uid = 30000|1"},
        {"disable the Administrator",
         [&] {
             Users().MoveToRow(RowOf(Users(), 10001));
             Users().SetDisabled("1");
         },
         {"Client._ShowMessage=Error<|>Administrator account cannot be disabled.<|>0<|>&OK<|>"},
         "SELECT udisabled FROM eusers WHERE uid = 10001|0"},
        {"rename the Administrator",
         [&] {
             Users().MoveToRow(RowOf(Users(), 10001));
             Users().SetName("root");
             Users().SetLastName("Root");
         },
         {"Client._Callback=FrameUsers_RefreshData", "Client._Callback=FrameUsers_RefreshData"},
         "SELECT uname || ulastname FROM eusers WHERE uid = 10001|AdministratorAdministrator"},
        {"rename the Administrators group",
         [&] {
             Groups().MoveToRow(RowOf(Groups(), AdministratorsGroupId));
             Groups().SetName("Admins");
         },
         {"Client._Callback=FrameGroups_RefreshData"},
         "SELECT uname FROM eusers WHERE uid = 30000|Administrators"},
        {"remove the Administrator from his group in the group's list",
         [&] {
             TGroupsUsersForGroupDataList members(*adm);
             members.SetGroup(AdministratorsGroupId);
             TakeOutput(*user);
             EXPECT_FALSE(members.Delete(0));
         },
         {"Client._ShowMessage=Error<|>The \"Administrator\" can not be excluded from group "
          "\"Administrators\".<|>0<|>&OK<|>"},
         "SELECT COUNT(*) FROM uinherit WHERE uid = 10001 AND uidp = 30000|1"},
        {"remove the Administrators group from the Administrator's list",
         [&] {
             TGroupsForUserDataList groups(*adm);
             groups.SetUser(AdministratorUserId);
             TakeOutput(*user);
             EXPECT_FALSE(groups.Delete(0));
         },
         {"Client._ShowMessage=Error<|>Administrator cannot be deleted from the "
          "\"Administrators\" group.<|>0<|>&OK<|>"},
         "SELECT COUNT(*) FROM uinherit WHERE uid = 10001 AND uidp = 30000|1"},
        {"a name longer than its column",
         [&] {
             Users().MoveToRow(RowOf(Users(), ListAnn));
             Users().SetFirstName(std::string(65, 'x'));
         },
         {"Client._ShowMessage=Error<|>The text is too long.<|>0<|>&OK<|>",
          "Client._Callback=FrameUsers_RefreshData"},
         "SELECT ufirstname FROM eusers WHERE uid = 61001|Ann"},
    };
    for (const auto& c : cases) {
        TakeOutput(*user);
        c.act();
        auto out = TakeOutput(*user);
        // Only the first lines are compared; anything the action sends after them is ignored.
        out.resize(std::min(out.size(), c.output.size()));
        EXPECT_EQ(out, c.output) << c.name;
        adm->SaveAll();
        // Save All ends the transaction; the next case needs a new one.
        adm->StartTransactionAndLock();
        const std::string check = c.check;
        // Split at the last '|', so a '||' inside the SQL stays whole: "SELECT uname || ulastname
        // ... |AdministratorAdministrator" splits just before "Administrator".
        const auto bar = check.rfind('|');
        EXPECT_EQ(Committed(check.substr(0, bar)), check.substr(bar + 1)) << c.name;
    }
    // At the limit the text is taken.
    Users().MoveToRow(RowOf(Users(), ListAnn));
    Users().SetFirstName(std::string(64, 'y'));
    adm->SaveAll();
    EXPECT_EQ(Committed("SELECT ufirstname FROM eusers WHERE uid = 61001"), std::string(64, 'y'));
}

// Ann owns forms 1 and 2 and the folder 62001, and is linked to A and to Disabled. The delete
// passes both forms and the folder's owner row to uid 10001, and drops both of her links and her
// row. RevertAll then restores all six counts.
TEST_F(UsersListsTest, DeletingAPersonMovesFormsAndFoldersAndDropsLinksInOneTransaction) {
    for (int form = 1; form <= 3; ++form)
        Exec("INSERT INTO forms (formid, uid, folderid, formtyp) VALUES (:f, :u, 50003, 1)",
             {{"f", Variant(form)}, {"u", Variant(form < 3 ? ListAnn : ListBob)}});
    Row(62001, "Ann's folder", KindFolder);
    Exec("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (62001, 209, :u)",
         {{"u", Variant(ListAnn)}});
    Link(62001, ListGroupA);
    auto counts = [&] {
        return std::vector<std::int32_t>{
            Count("SELECT COUNT(*) FROM forms WHERE uid = 61001"),
            Count("SELECT COUNT(*) FROM forms WHERE uid = 10001"),
            Count("SELECT COUNT(*) FROM uperm WHERE uid_owner = 61001"),
            Count("SELECT COUNT(*) FROM uperm WHERE uid_owner = 10001 AND uid = 62001"),
            Count("SELECT COUNT(*) FROM uinherit WHERE uid = 61001 OR uidp = 61001"),
            Count("SELECT COUNT(*) FROM eusers WHERE uid = 61001")};
    };
    // In counts() order: Ann's forms, the Administrator's forms, Ann's owner rows, the
    // Administrator's owner row of 62001, Ann's links, Ann's row.
    const std::vector<std::int32_t> before{2, 0, 1, 0, 2, 1};
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(Users().DeleteRow(RowOf(Users(), ListAnn)));
    EXPECT_EQ(counts(), (std::vector<std::int32_t>{0, 2, 0, 1, 0, 0}));
    // The deleted uid is marked as changed, so Save All or Revert All will handle it.
    EXPECT_TRUE(Users().IsChanged(ListAnn));
    adm->RevertAll();
    adm->StartTransactionAndLock();
    EXPECT_EQ(counts(), before);
    // A deleted group takes its links in both directions with it.
    EXPECT_TRUE(Groups().DeleteRow(RowOf(Groups(), ListGroupB)));
    // Both A-in-B and B-in-C go: the group's links as child and as parent.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uid = 61102 OR uidp = 61102"), 0);
}

// Every row the deletion of a person touches, checked whole: the person's forms in several
// folders pass to the Administrator with every other column kept, the folders the person owns
// pass too unless the Administrator owns them already, and no other person's rows change.
TEST_F(UsersListsTest, DeletingAPersonTouchesExactlyTheRowsOfThatPerson) {
    constexpr std::int32_t Admin = 10001;
    const std::int32_t own = 62001, shared = 62002, bobs = 62003;
    Row(own, "Ann's", KindFolder);
    Row(shared, "Ann's and the Administrator's", KindFolder);
    Row(bobs, "Bob's", KindFolder);
    const std::int32_t folders[] = {50003, own, shared, bobs};
    int formId = 1;
    // Four folders times four owners give 16 forms; Ann owns two in each folder, so 8 forms must
    // move, as checked below.
    for (const std::int32_t folder : folders)
        for (const std::int32_t owner : {ListAnn, ListAnn, ListBob, Admin}) {
            Exec("INSERT INTO forms (formid, uid, folderid, formtyp, description, retry) VALUES "
                 "(:f, :u, :d, :t, :text, :r)",
                 {{"f", Variant(formId)},
                  {"u", Variant(owner)},
                  {"d", Variant(folder)},
                  {"t", Variant(100 + formId)},
                  {"text", Variant("form " + std::to_string(formId))},
                  {"r", Variant(formId % 3)}});
            ++formId;
        }
    const std::pair<std::int32_t, std::int32_t> owners[] = {
        {own, ListAnn}, {shared, ListAnn}, {shared, Admin}, {bobs, ListBob}};
    for (const auto& [folder, owner] : owners)
        Exec("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (:f, 209, :o)",
             {{"f", Variant(folder)}, {"o", Variant(owner)}});
    // A link of another kind than ownership is not the person's folder: it stays.
    Exec("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (:f, 210, :o)",
         {{"f", Variant(bobs)}, {"o", Variant(ListAnn)}});
    Link(own, ListGroupA);
    auto rows = [&](const std::string& sql) {
        std::vector<std::string> all;
        auto q = adm->Database().NewQuery();
        q->SetSQL(sql);
        q->Open();
        for (; !q->Eof(); q->Next()) {
            std::string line;
            for (int i = 0; i < q->FieldCount(); ++i)
                line += (q->Fields(i).IsNull() ? "<null>" : q->Fields(i).AsString()) + "|";
            all.push_back(line);
        }
        return all;
    };
    const std::string forms = "SELECT * FROM forms ORDER BY formid";
    const std::string perms = "SELECT uid, uid_obj, uid_owner FROM uperm ORDER BY 1, 2, 3";
    const std::string links = "SELECT uid, uidp FROM uinherit ORDER BY 1, 2";
    const std::string persons = "SELECT * FROM eusers WHERE uid <> 61001 ORDER BY uid";
    const auto formsBefore = rows(forms), permsBefore = rows(perms);
    const auto linksBefore = rows(links), personsBefore = rows(persons);

    // What the deletion must leave, made from the rows before it.
    std::vector<std::string> formsExpected;
    // Counts Ann's forms while the expected rows are built; it must reach 8.
    int moved = 0;
    {
        auto q = adm->Database().NewQuery();
        q->SetSQL(forms);
        q->Open();
        for (; !q->Eof(); q->Next()) {
            std::string line;
            const bool anns = q->FieldByName("uid").AsInteger() == ListAnn;
            moved += anns ? 1 : 0;
            for (int i = 0; i < q->FieldCount(); ++i) {
                const TField& f = q->Fields(i);
                // The column name is compared in upper case, the way the database reports it, and
                // only that column of Ann's rows is replaced by the Administrator's uid.
                line += (anns && f.FieldName == "UID" ? std::to_string(Admin)
                         : f.IsNull()                   ? std::string("<null>")
                                                        : f.AsString()) +
                        "|";
            }
            formsExpected.push_back(line);
        }
    }
    ASSERT_EQ(moved, 8);
    // Ann's own folder moves to the Administrator, her row for shared is dropped, and Bob's rows
    // are untouched.
    const std::vector<std::string> permsExpected{
        std::to_string(own) + "|209|10001|", std::to_string(shared) + "|209|10001|",
        std::to_string(bobs) + "|209|61002|", std::to_string(bobs) + "|210|61001|"};
    std::vector<std::string> linksExpected;
    for (const std::string& l : linksBefore)
        if (l.find("61001|") != 0 && l.find("|61001|") == std::string::npos)
            linksExpected.push_back(l);

    ASSERT_TRUE(Users().DeleteRow(RowOf(Users(), ListAnn)));
    EXPECT_EQ(rows(forms), formsExpected);
    EXPECT_EQ(rows(perms), permsExpected);
    EXPECT_EQ(rows(links), linksExpected);
    // Every other person's row must be exactly as it was.
    EXPECT_EQ(rows(persons), personsBefore);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM eusers WHERE uid = 61001"), 0);
    // Revert All gives every row back as it was.
    adm->RevertAll();
    // RevertAll ends the transaction, so a new one is needed before reading.
    adm->StartTransactionAndLock();
    EXPECT_EQ(rows(forms), formsBefore);
    EXPECT_EQ(rows(perms), permsBefore);
    EXPECT_EQ(rows(links), linksBefore);
}

// The file grid's key rows and counts after a person's deletion: the person's forms are listed
// under the Administrator as the join of forms, applications and owners lists them. The same
// check with a key-row or count trigger switched off shows that it sees such a fault.
TEST_F(UsersListsTest, ADeleteARowLockRefusesLeavesNothingHalfDone) {
    // The shared helper runs here on the fixture's usual connection.
    HeldDeletesLeaveNothingHalfDone();
}

// The same with every connection going through a Firebird server.
class ServerUsersListsTest : public UsersListsTest {};

TEST_F(ServerUsersListsTest, ADeleteARowLockRefusesLeavesNothingHalfDone) {
    // The same helper then runs under the Firebird-server fixture.
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    HeldDeletesLeaveNothingHalfDone();
}

// Seeds six applications and thirteen forms, including forms that share an application, one with
// none and one whose application does not exist. Before the delete the counts read 6 for Ann, 3
// for the Administrator and 2 for Bob. With the triggers active, the delete must leave the key
// check empty and the counts at 0, 9 and 2. With one trigger switched off, the check must report a
// difference starting with the expected text.
TEST_F(UsersListsTest, ADeletedPersonsFormsAreListedAndCountedUnderTheAdministratorAsTheJoin) {
    constexpr std::int32_t Admin = 10001;
    const char statuses[] = "FSFRCF";
    for (int application = 1; application <= 6; ++application)
        Exec("INSERT INTO patappl (applseqno, refno, appstatus, formappl) VALUES (:a, :r, :s, :t)",
             {{"a", Variant(application)},
              {"r", Variant("ref" + std::to_string(application))},
              {"s", Variant(std::string(1, statuses[application - 1]))},
              {"t", Variant(1 + application % 2)}});
    struct TForm {
        int id;
        std::optional<int> application; // 999: an application that does not exist
        std::int32_t owner;
        std::int32_t folder;
    };
    const TForm forms[] = {
        {1, 1, ListAnn, 50003},  {2, 1, ListAnn, 50003},   {3, 2, ListAnn, 50003},
        {4, 3, ListAnn, 50004},  {5, 4, ListAnn, 50004},   {6, 5, ListAnn, 50003},
        {7, {}, ListAnn, 50003}, {8, 999, ListAnn, 50003}, {9, 1, Admin, 50003},
        {10, 3, Admin, 50004},   {11, 6, Admin, 50003},    {12, 2, ListBob, 50003},
        {13, 4, ListBob, 50004}};
    for (const TForm& f : forms)
        Exec("INSERT INTO forms (formid, applseqno, uid, folderid, formtyp) VALUES (:f, :a, :u, "
             ":d, :t)",
             {{"f", Variant(f.id)},
              {"a", f.application ? Variant(*f.application) : Variant::Null()},
              {"u", Variant(f.owner)},
              {"d", Variant(f.folder)},
              {"t", Variant(1 + f.id % 2)}});
    auto listedOf = [&](std::int32_t uid) {
        // COALESCE turns the sum over no rows into 0, so a uid with no grid rows reads as 0.
        return Count("SELECT COALESCE(SUM(n), 0) FROM gridcounts WHERE uid = " +
                     std::to_string(uid));
    };
    // The key rows must agree with the join before anything is deleted, so a later difference
    // comes from the delete.
    ASSERT_EQ(GridKeysMismatch(adm->Database()), "");
    ASSERT_EQ(std::vector<std::int32_t>({listedOf(ListAnn), listedOf(Admin), listedOf(ListBob)}),
              std::vector<std::int32_t>({6, 3, 2}));

    struct TCase {
        const char* name;
        const char* trigger;      // switched off for the case, none when empty
        const char* mismatchHead; // how the check's first difference starts; empty: none
    };
    const TCase cases[] = {
        {"as the schema makes them", "", ""},
        {"count rows of a changed key row skipped", "GRIDKEYS_COUNT_AU", "count "},
        {"key row of a changed form skipped", "FORMS_GRIDKEYS_AU", "key row "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trigger = c.trigger;
        // The administration's connection keeps the triggers its statements were made with.
        adm.reset();
        if (!trigger.empty())
            Exec("ALTER TRIGGER " + trigger + " INACTIVE");
        OpenAdmin();
        ASSERT_TRUE(Users().DeleteRow(RowOf(Users(), ListAnn)));
        const std::string mismatch = GridKeysMismatch(adm->Database());
        if (trigger.empty()) {
            EXPECT_EQ(mismatch, "");
            EXPECT_EQ(
                std::vector<std::int32_t>({listedOf(ListAnn), listedOf(Admin), listedOf(ListBob)}),
                std::vector<std::int32_t>({0, 9, 2}));
            // Two of the Administrator's key rows are stored with listed = 0 after the delete.
            EXPECT_EQ(Count("SELECT COUNT(*) FROM gridkeys WHERE uid = 10001 AND listed = 0"), 2);
        } else {
            // A starts-with test on the first difference the check reports.
            EXPECT_EQ(mismatch.rfind(c.mismatchHead, 0), 0u) << mismatch;
        }
        // The delete is undone before the trigger is switched back on, so every case starts from
        // Ann's six listed forms.
        adm->RevertAll();
        adm.reset();
        if (!trigger.empty())
            Exec("ALTER TRIGGER " + trigger + " ACTIVE");
        OpenAdmin();
        EXPECT_EQ(GridKeysMismatch(adm->Database()), "");
        EXPECT_EQ(listedOf(ListAnn), 6);
    }
}

// A refused pair leaves the row in edit; whatever posts it next (Save All, a move to another
// row) stores the password the person had, never an empty one.
TEST_F(UsersListsTest, ARefusedVerificationKeepsTheStoredPasswordWhateverPostsNext) {
    // Each case stores a known hash, types a differing pair, and checks that Save All throws
    // EAbort with the committed value kept. It then runs another post, Save All or a move to Bob,
    // and checks that the stored value and the login with the old password still hold.
    const std::string stored = MakePasswordHash("ann-pw", 1000);
    const struct {
        const char* name;
        std::function<void(TUserDataList&)> next;
    } cases[] = {
        {"Save All", [&](TUserDataList&) { adm->SaveAll(); }},
        {"a move to another row",
         [&](TUserDataList& list) {
             list.MoveToRow(RowOf(list, ListBob));
             adm->SaveAll();
         }},
    };
    for (const auto& c : cases) {
        adm->FinishTransaction();
        SetStored(ListAnn, stored);
        adm->StartTransactionAndLock();
        // The list is made on the first case and reused after that; Reload reads the freshly
        // stored value into it.
        TUserDataList& list = Users();
        list.Reload();
        list.MoveToRow(RowOf(list, ListAnn));
        list.SetPassword("typed once");
        list.SetVerification("typed twice");
        EXPECT_THROW(adm->SaveAll(), EAbort) << c.name;
        EXPECT_EQ(Committed("SELECT up FROM eusers WHERE uid = 61001"), stored) << c.name;
        c.next(list);
        EXPECT_EQ(Committed("SELECT up FROM eusers WHERE uid = 61001"), stored) << c.name;
        EXPECT_EQ(user->CheckLogin("ann", "ann-pw"), LoginOk) << c.name;
        // An empty password must fail, so the refused pair never left the column empty.
        EXPECT_EQ(user->CheckLogin("ann", ""), LoginWrongPassword) << c.name;
        // The posts in the case end the transaction; the next case expects one to be open when it
        // calls FinishTransaction.
        adm->StartTransactionAndLock();
    }
}

// A read-only administration (another one holds the lock) changes no membership, whichever
// list and operation a client reaches.
TEST_F(UsersListsTest, AReadOnlyAdministrationChangesNoMembership) {
    // A second session for the same administrator; the fixture's administration already holds the
    // lock, so this one opens read-only.
    auto other = OtherSession(AdministratorUserId, "second admin");
    TAdmin readOnly(*other);
    TGroupsUsersForGroupDataList members(readOnly);
    members.SetGroup(ListGroupA);
    TGroupsForUserDataList groups(readOnly);
    groups.SetUser(ListAnn);
    const std::string links = "SELECT COUNT(*) FROM uinherit";
    const std::string before = Committed(links);
    // Every Append and Delete on either list throws EAbort, whether it adds or removes links.
    EXPECT_THROW(members.Append("61003,61103"), EAbort);
    EXPECT_TRUE(readOnly.ReadOnly);
    EXPECT_THROW(groups.Append("61102"), EAbort);
    EXPECT_THROW(members.Delete(0), EAbort);
    EXPECT_THROW(groups.Delete(0), EAbort);
    EXPECT_EQ(Committed(links), before);
    // The same count, read through the fixture's open transaction, matches the committed one.
    EXPECT_EQ(std::to_string(Count(links)), before);
    // The refused calls leave no transaction open on the read-only connection.
    EXPECT_FALSE(readOnly.Database().InTransaction());
}

// The cases run in order on group A, and each reports only the ids that became new members. C is
// refused because A is already inside B inside C, and A itself is refused with a cycle message
// naming the group. A profile, a privilege, a disabled group and unknown ids are skipped without a
// message, while blanks around an id are trimmed, so " 61004 " adds Dan. A repeated Append sends
// the messages again but adds nothing.
TEST_F(UsersListsTest, MembersAreAddedOnlyWhenTheDialogCouldOfferThem) {
    TGroupsUsersForGroupDataList members(*adm);
    members.SetGroup(ListGroupA);
    auto memberIds = [&] {
        std::set<std::int32_t> ids;
        auto q = adm->Database().NewQuery();
        q->SetSQL("SELECT uid FROM uinherit WHERE uidp = 61101");
        for (q->Open(); !q->Eof(); q->Next())
            ids.insert(q->Fields(0).AsInteger());
        return ids;
    };
    const std::string cycle = "Client._ShowMessage=Attention<|>You have made the attempt to "
                              "cycle group hierarchy: ";
    const struct {
        const char* name;
        std::string list;
        std::set<std::int32_t> added;
        std::vector<std::string> messages;
    } cases[] = {
        {"a person and a group", "61003,61103", {Cleo}, {cycle + "C<|>0<|>&OK<|>"}},
        {"the group itself", "61101", {}, {cycle + "A<|>0<|>&OK<|>"}},
        {"a group that does not contain it", "30000", {AdministratorsGroupId}, {}},
        {"a member already in adds nothing and says nothing", "61001", {}, {}},
        {"rows the dialog never offers", "61201,20011,61104,50000,99999", {}, {}},
        {"junk", "1,,x,-3, 61004 ", {Dan}, {}},
    };
    for (const auto& c : cases) {
        const auto before = memberIds();
        TakeOutput(*user);
        members.Append(c.list);
        std::set<std::int32_t> added;
        for (const std::int32_t id : memberIds())
            if (!before.count(id))
                added.insert(id);
        EXPECT_EQ(added, c.added) << c.name;
        EXPECT_EQ(TakeValues(*user, "Client._ShowMessage").size(), c.messages.size()) << c.name;
        members.Append(c.list); // repeated: the messages again, nothing more added
        // The repeated call must add no member beyond those the first call added.
        EXPECT_EQ(memberIds().size(), before.size() + added.size()) << c.name;
    }
    // Persons' groups: enabled groups only.
    TGroupsForUserDataList groups(*adm);
    groups.SetUser(Cleo);
    // Cleo is already in A from the first case above, so the result is A plus B. The disabled
    // group, a person, a profile, junk and the duplicate 61102 are all skipped.
    groups.Append("61102,61104,61001,61201,x,61102");
    EXPECT_EQ(groups.GetGroupIds(), "61101,61102");
}

// Ann's disabled group is neither listed nor counted. Group A's members are Ann, Bob, Cleo and
// Dan, and row 4 is past the end, so its cell text is "". After a reload, Delete(2) removes the
// third member, Cleo. A row outside the list returns true but removes nothing.
TEST_F(UsersListsTest, MembershipRowsCountsAndRemoval) {
    TGroupsForUserDataList groups(*adm);
    groups.SetUser(ListAnn);
    // A disabled group is neither listed nor counted.
    EXPECT_EQ(groups.CountGroups(), 1);
    EXPECT_EQ(groups.GetGroupIds(), "61101");
    TGroupsUsersForGroupDataList members(*adm);
    Link(Cleo, ListGroupA);
    Link(Dan, ListGroupA);
    members.SetGroup(ListGroupA);
    EXPECT_EQ(members.CountMembers(), 4);
    const struct {
        std::int32_t column, row;
        const char* text;
    } cells[] = {{0, 0, "Person"}, {1, 0, "Ann Lee"}, {1, 1, "Bob Best"}, {1, 3, "Dan Dee"},
                 {1, 4, ""}};
    for (const auto& c : cells) {
        std::int32_t a = GridAttrUnset;
        std::string text;
        members.GetCell(c.column, c.row, a, a, a, text);
        EXPECT_EQ(text, c.text) << c.row;
    }
    EXPECT_FALSE(members.IsGroupAt(0));
    // Shown, reloaded, shown again: the third row removed is the third member.
    members.Reload();
    std::string text;
    std::int32_t a = GridAttrUnset;
    // Reads a cell after Reload, so the delete below works on the rows as they are shown again.
    members.GetCell(1, 0, a, a, a, text);
    EXPECT_TRUE(members.Delete(2));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM uinherit WHERE uid = 61003 AND uidp = 61101"), 0);
    EXPECT_EQ(members.CountMembers(), 3);
    for (const std::int32_t row : {-1, 3, 99})
        EXPECT_TRUE(members.Delete(row)) << row;
    EXPECT_EQ(members.CountMembers(), 3);
    TGroupsUsersForGroupDataList nested(*adm);
    nested.SetGroup(ListGroupB);
    // In B the first member is group A itself, which is nested in B.
    EXPECT_TRUE(nested.IsGroupAt(0));
}

TEST_F(UsersListsTest, CreateAndDeleteRightsAreHeldInTheHooks) {
    // Grants only the edit privileges, 20025 and 20015, so creating a user and deleting a group
    // are refused inside the list's own hooks.
    Grant({20025, 20015});
    EXPECT_THROW(Users().AppendRow(), EAbort);
    // The refused append leaves no row being inserted.
    EXPECT_FALSE(Users().Inserting());
    EXPECT_THROW(Groups().DeleteRow(RowOf(Groups(), ListGroupC)), EAbort);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM eusers WHERE uid = 61103"), 1);
    // Adds the create-user and delete-group codes, so the same two calls now go through.
    Grant({20021, 20013});
    Users().AppendRow();
    EXPECT_TRUE(Users().Inserting());
    // Cancels the appended row so that no empty user is left in edit.
    Users().CancelEdit();
    EXPECT_TRUE(Groups().DeleteRow(RowOf(Groups(), ListGroupC)));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM eusers WHERE uid = 61103"), 0);
}

} // namespace
} // namespace eqir::test
