/*
 * Tests the server-side folder trees of user sessions: which folders each user sees, the outputs
 * the edit tree sends to the client, selecting nodes, and creating, renaming and deleting folders
 * in the database. Changes are also broadcast between sessions, and these tests check that path
 * too. FolderSessionsTest builds an application and adds sessions that its destructor removes
 * again. FolderTreeTest adds a test database seeded through Exec and Folder, and reads results
 * back with Value and Column. Each test opens a tree on a session, drives it through dispatched
 * client events or direct calls, then checks the recorded Output entries and the database rows; a
 * broadcast reaches another session only when that session's pending messages are delivered.
 */
#include "app/grid/folder_tree.h"

#include "app/session/example_application.h"
#include "app/session/user.h"
#include "data/local_query.h"
#include "server/session/application_fixture.h"
#include "support/database/test_database.h"
#include "support/fake_folder_grid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

// User ids for the sessions. Only Member, TreeOther, Nobody and the two groups get rows in the
// constructor; the expectations treat TreeAdmin as seeing every folder whether the folder manager
// is on or off.
constexpr int TreeAdmin = 10001;
constexpr int Member = 61001; // in group 61100, which is in group 61200
constexpr int TreeOther = 61002; // owns folder 62004 only
constexpr int Nobody = 61003; // no group, no folder
// Both groups are stored with UType 20; UInherit rows link Member to Group and Group to
// ParentGroup.
constexpr int Group = 61100;
constexpr int ParentGroup = 61200;

/// Ids of the subtree below a node, "id{children}" comma-separated, in tree order.
std::string TreeShape(const Te3_TreeNodeServer& node) {
    std::string text;
    for (int i = 0; i < node.GetCount(); ++i) {
        const Te3_TreeNodeServer* child = node.GetItem(i);
        text += (i ? "," : "") + std::to_string(child->Id);
        // Only non-empty subtrees get braces. A node with children 1 and 2, where 1 holds 3, gives
        // "1{3},2".
        if (child->GetCount())
            text += "{" + TreeShape(*child) + "}";
    }
    return text;
}

// In UTF-8 each "€" takes three bytes, so Repeat("€", 43) is 43 characters but 129 bytes; the name
// tests rely on this gap between characters and bytes.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

/// An OUTPUT value as text; arrays as their elements joined by "|".
std::string TreeText(const Variant& value) {
    if (!value.IsArray())
        return value.AsString();
    // The "|" goes before every element but the first, so a one-element array gives its element
    // alone and an empty array gives "".
    std::string text;
    for (const Variant& element : value.AsArray())
        text += (text.empty() ? "" : "|") + element.AsString();
    return text;
}

/// An application with sessions that get folder trees; no database.
class FolderSessionsTest : public ApplicationFixture {
protected:
    // Puts an empty file under config/ in the fixture root before the application is built. The
    // application gets a null first argument, a callback that returns true and the fixture's
    // clock.
    FolderSessionsTest() {
        root.Write("config/.keep", "");
        app = std::make_unique<TExampleApplication>(
            nullptr, [] { return true; }, clock);
    }
    // Removes each session added through Session, so no user outlives the fixture.
    ~FolderSessionsTest() override {
        for (auto& session : sessions)
            app->RemoveUser(*session);
    }

    // Adds a logged-in user with the given id. When databasePath is set, the user gets its own
    // connection, so two sessions in one test never share a connection with each other or with
    // seed. The shared pointer kept in sessions keeps the returned reference valid until the
    // destructor.
    TUser& Session(int uid) {
        auto user = std::dynamic_pointer_cast<TUser>(app->AddUser());
        EXPECT_NE(user, nullptr);
        user->IsLoggedIn = true;
        if (!databasePath.empty())
            user->Database = ConnectTestDatabase(databasePath);
        // The qualified name sets the TVROUser base's UserID. ReceivedChangesFollowTheRules reads
        // a separate string TServerUser::UserID as the sender id.
        user->TVROUser::UserID = uid;
        sessions.push_back(user);
        return *user;
    }
    // Replaces any earlier tree of the user. Creating the tree already loads it and writes its
    // outputs, which the tests read right after this call.
    TDBEditFolderTree& OpenTree(TUser& user) {
        user.FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(user, "trvFolders");
        return *user.FolderTree;
    }
    // Passes the id as text, as the client would, so blanks, non-numbers and out-of-range numbers
    // reach the tree unchanged.
    static void Select(TUser& user, const std::string& id) {
        user.SetInput("ID", Variant(id));
        user.DispatchEvent("trvFolders_OnChangeNode");
    }
    // The client sends the node id and the edited text as inputs, then the edited-node event.
    static void Rename(TUser& user, int id, const std::string& text) {
        user.SetInput("ID", Variant(std::to_string(id)));
        user.SetInput("Text", Variant(text));
        user.DispatchEvent("trvFolders_OnEditedNode");
    }
    // Takes the user's guard while delivering, as the threaded test does, so changes queued by
    // other sessions are applied to this session's tree and output.
    static void Deliver(TUser& user) {
        auto guard = user.Guard();
        user.DeliverPendingMessages();
    }
    /// The OUTPUT values of one name, in order.
    static std::vector<std::string> Outputs(const TServerUser& user, const std::string& name) {
        std::vector<std::string> values;
        // Output keeps one entry per write, so a name written several times yields several values,
        // in the order they were sent.
        for (int i = 0; i < user.Output.Count(); ++i)
            if (user.Output.Names(i) == name)
                values.push_back(TreeText(user.Output.Objects(i).Value));
        return values;
    }
    // Expected booleans are printed the same way Variant prints them, so the checks don't depend
    // on that text.
    static std::string Bool(bool b) { return Variant(b).AsString(); }

    /// Sessions connect to it when set.
    std::string databasePath;
    // Owns every session added by Session; the destructor removes them from the application.
    std::vector<std::shared_ptr<TUser>> sessions;
};

/// Sessions on one database with users, groups and folders.
class FolderTreeTest : public FolderSessionsTest {
protected:
    // Each test gets a fresh database file under the fixture root. Setting databasePath before any
    // Session call gives every later session its own connection to that file.
    FolderTreeTest() {
        databasePath = MakeTestDatabase(root, "folders.fdb");
        seed = ConnectTestDatabase(databasePath);
        // A table that pins a folder row, so that deleting it fails.
        Exec("CREATE TABLE FOLDER_PIN (UID INTEGER REFERENCES EUSERS (UID))");
        // Member is in Group and Group is in ParentGroup through these UInherit rows, so Member
        // reaches ParentGroup only by inheritance.
        const char* rows[] = {
            "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61001, 'member', 4, 0)",
            "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61002, 'other', 4, 0)",
            "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61003, 'nobody', 4, 0)",
            "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61100, 'group', 20, 0)",
            "INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61200, 'parent', 20, 0)",
            "INSERT INTO UInherit (UID, UIDP) VALUES (61001, 61100)",
            "INSERT INTO UInherit (UID, UIDP) VALUES (61100, 61200)",
        };
        for (const char* sql : rows)
            Exec(sql);
        // Top-level folders have parent 0. B and C belong to TreeAdmin but are linked to Group and
        // ParentGroup, which is the only way Member can see them.
        Folder(62001, 0, "A owned", Member);
        Folder(62002, 0, "B linked", TreeAdmin, Group);
        Folder(62003, 0, "C linked to the parent group", TreeAdmin, ParentGroup);
        Folder(62004, 0, "D foreign", TreeOther);
        Folder(62010, 0, "E admin chain", TreeAdmin);
        // 62006 belongs to Member but lies under TreeOther's 62004. 62007 lies under Templates
        // (50000), with 62011 below it.
        Folder(62005, 62001, "Child", Member);
        Folder(62006, 62004, "Hidden child", Member);
        Folder(62007, 50000, "Template sub", Member);
        Folder(62011, 62007, "Deep template", Member);
        // Its parent's row comes later in the tree's order: never shown.
        Folder(62008, 62009, "Low", TreeAdmin);
        Folder(62009, 62010, "Mid", TreeAdmin);
    }
    // An ASSERT inside a void helper returns only from the helper: a failed statement marks the
    // test failed and prints its SQL, but the caller goes on.
    void Exec(const std::string& sql) { ASSERT_TRUE(seed->ExecSQL(sql)) << sql; }
    // Each folder is an EUsers row with UType 6 and description 'Folder', plus a UPerm row with
    // UID_OBJ 209 naming its owner. When group is non-zero it also gets a UInherit link to that
    // group.
    void Folder(int id, int parent, const std::string& name, int owner, int group = 0) {
        Exec("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) VALUES (" +
             std::to_string(id) + ", " + std::to_string(parent) + ", '" + name + "', 'Folder', 6)");
        Exec("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (" + std::to_string(id) +
             ", 209, " + std::to_string(owner) + ")");
        if (group)
            Exec("INSERT INTO UInherit (UID, UIDP) VALUES (" + std::to_string(id) + ", " +
                 std::to_string(group) + ")");
    }
    std::string Value(const std::string& sql) {
        auto q = seed->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
    }
    /// Every row of a one-column query, joined by ",".
    std::string Column(const std::string& sql) {
        auto q = seed->NewQuery();
        q->SetSQL(sql);
        std::string text;
        // Rows come in the order the query returns them, so callers add ORDER BY wherever the
        // order is compared.
        for (q->Open(); !q->Eof(); q->Next())
            text += (text.empty() ? "" : ",") + q->Fields(0).AsString();
        return text;
    }
    // GEN_ID with step 0 reads the generator without moving it, so the result is the id the next
    // insert through GEN_EUSERS gets. A generator at 60000 gives 60001.
    int NextGeneratedId() {
        return std::stoi(Value("SELECT GEN_ID(GEN_EUSERS, 0) FROM RDB$DATABASE")) + 1;
    }

    std::unique_ptr<TLocalDataSet> seed;
};

TEST_F(FolderTreeTest, EachUserSeesOwnedAndGroupLinkedFoldersWhileTheFolderManagerIsOn) {
    // What the administrator sees: the five system folders first, then the user folders. Neither
    // 62008 nor any other folder is missing from it.
    const std::string all = "50002,50004,50000{62007{62011}},50001,50003,"
                            "62001{62005},62002,62003,62004{62006},62010{62009}";
    struct Case {
        const char* name;
        int uid;
        bool folderManager;
        std::string shape;
    };
    // With the manager off, every user sees everything. With it on, Member sees its own folders
    // (including those under Templates) and the folders linked to Group and, by inheritance,
    // ParentGroup. TreeOther sees its 62004 but not Member's 62006 inside it. Nobody sees the
    // system folders only.
    const Case cases[] = {
        {"administrator, manager on", TreeAdmin, true, all},
        {"administrator, manager off", TreeAdmin, false, all},
        {"member, manager off", Member, false, all},
        {"member: owned, group, parent group", Member, true,
         "50002,50004,50000{62007{62011}},50001,50003,62001{62005},62002,62003"},
        {"other: owned only, not the member's child", TreeOther, true,
         "50002,50004,50000,50001,50003,62004"},
        {"nobody", Nobody, true, "50002,50004,50000,50001,50003"},
        {"nobody, manager off", Nobody, false, all},
    };
    for (const Case& c : cases) {
        // The setting is written through seed before the case's session and tree are created, so
        // each case's tree is loaded under its own setting.
        seed->SetFolderManagerEnabled(c.folderManager);
        TUser& user = Session(c.uid);
        EXPECT_EQ(TreeShape(OpenTree(user)), c.shape) << c.name;
    }
}

TEST_F(FolderTreeTest, TheEditTreeSendsItsSettingsSystemFoldersAndOrder) {
    TUser& user = Session(TreeAdmin);
    OpenTree(user);
    // Each value is parent, id, text and image joined by "<|>". All top-level nodes (parent 0)
    // come before any child, and folders below Templates carry the Templates image.
    const std::vector<std::string> added = Outputs(user, "trvFolders._AddChild");
    const std::vector<std::string> expected = {
        "0<|>50002<|>Todas as petições<|>AllApplications",
        "0<|>50004<|>Forms<|>Forms",
        "0<|>50000<|>Templates<|>Templates",
        "0<|>50001<|>Trash<|>Trash",
        "0<|>50003<|>Pasta Padrão<|>Folder",
        "0<|>62001<|>A owned<|>Folder",
        "0<|>62002<|>B linked<|>Folder",
        "0<|>62003<|>C linked to the parent group<|>Folder",
        "0<|>62004<|>D foreign<|>Folder",
        "0<|>62010<|>E admin chain<|>Folder",
        "50000<|>62007<|>Template sub<|>Templates",
        "62001<|>62005<|>Child<|>Folder",
        "62004<|>62006<|>Hidden child<|>Folder",
        "62007<|>62011<|>Deep template<|>Templates",
        "62010<|>62009<|>Mid<|>Folder",
    };
    EXPECT_EQ(added, expected);
    EXPECT_EQ(Outputs(user, "trvFolders._PreventEmpty"), std::vector<std::string>{"1"});
    EXPECT_EQ(Outputs(user, "trvFolders._MaxTextLen"), std::vector<std::string>{"64"});
    EXPECT_EQ(Outputs(user, "trvFolders.HideSelection"), std::vector<std::string>{Bool(false)});
    EXPECT_EQ(Outputs(user, "trvFolders.RowSelect"), std::vector<std::string>{Bool(true)});
    EXPECT_EQ(Outputs(user, "trvFolders._SelectNode"), std::vector<std::string>{"50002"});
    // Each sort-order value lists folder ids separated by "||".
    EXPECT_EQ(Outputs(user, "trvFolders._SortFolders"),
              std::vector<std::string>{"50002||50003||-1||50004||50000||50001"});
    // The sort order must be the last output written when the tree opens.
    EXPECT_EQ(user.Output.Names(user.Output.Count() - 1), "trvFolders._SortFolders");
}

TEST_F(FolderTreeTest, PickerTreesShowTheirOwnFolders) {
    TUser& user = Session(TreeAdmin);
    // The template picker shows Templates and what lies below it, with no default folder and
    // without keeping the top level. The plain tree below shows the default folder 50003 and the
    // user folders, and no other system folder.
    auto templates = Te3_TreeViewServer::Create<TTemplFolderTree>(user, "tvMove");
    EXPECT_EQ(TreeShape(*templates), "50000{62007{62011}}");
    EXPECT_FALSE(templates->AddDefaultFolder);
    EXPECT_FALSE(templates->KeepTopLevel);
    auto plain = Te3_TreeViewServer::Create<TDBFolderTree>(user, "trvNAFolders");
    EXPECT_EQ(TreeShape(*plain), "50003,62001{62005},62002,62003,62004{62006},62010{62009}");

    struct Case {
        int node, folder;
        bool inside;
    };
    // IsInFolder holds for a node at or below the folder: 62011 is in 50000, in 62007 and in
    // itself, but 62007 is not in its own child 62011, and 62005 is not under Templates.
    const Case cases[] = {{62011, 50000, true},  {62011, 62007, true},  {62011, 62011, true},
                          {62007, 62011, false}, {62005, 50000, false}, {62005, 62001, true}};
    // Each node is looked up in the template tree first and then in the plain tree, since each
    // tree holds only part of the folders.
    for (const Case& c : cases)
        EXPECT_EQ(TDBFolderTree::IsInFolder(templates->FindNode(c.node)
                                                ? templates->FindNode(c.node)
                                                : plain->FindNode(c.node),
                                            c.folder),
                  c.inside)
            << c.node << " in " << c.folder;
    EXPECT_FALSE(TDBFolderTree::IsInFolder(nullptr, 0));
}

TEST_F(FolderTreeTest, ADatabaseErrorLeavesTheUserFoldersOut) {
    TUser& user = Session(TreeAdmin);
    // With the session's connection closed, loading the user folders fails. The tree still holds
    // the five system folders and sends its sort order exactly once.
    user.Database->Disconnect();
    EXPECT_EQ(TreeShape(OpenTree(user)), "50002,50004,50000,50001,50003");
    EXPECT_EQ(Outputs(user, "trvFolders._SortFolders").size(), 1u);
}

TEST_F(FolderTreeTest, SelectingANodeSetsGridModeStatusViewsReadOnlyAndCaption) {
    struct Case {
        std::string id;
        int statusView;
        bool templateMode, locked, readOnly, clickLookBar;
        std::string caption;
    };
    // Per case: the status view before selecting, the template mode the grid receives, whether the
    // main bar and status menu are disabled, whether the tree turns read-only, whether a look-bar
    // click is sent, and the resulting caption. The last id carries blanks around it and is still
    // taken as 62005.
    const Case cases[] = {
        {"50002", 3, false, false, true, false, "Todas as petições"},
        {"50004", 3, true, true, true, true, "Forms"},
        {"50000", 0, true, true, true, false, "Templates"},
        {"62011", 4, true, true, false, true, "Deep template"},
        {"50001", 6, false, true, true, true, "Trash"},
        {"50003", 3, false, false, true, false, "Pasta Padrão"},
        {"62001", 3, false, false, false, false, "A owned"},
        {" 62005 ", 0, false, false, false, false, "Child"},
    };
    for (const Case& c : cases) {
        // A fresh session per case, so each selection is the first on its tree and OnFolderChange
        // is expected exactly once.
        TUser& user = Session(TreeAdmin);
        TRecordingFolderGrid grid;
        user.FileGrid = &grid;
        int changes = 0;
        OpenTree(user).OnFolderChange = [&](TUser&) { ++changes; };
        user.StatusView = c.statusView;
        // Clearing after OpenTree leaves only what the selection itself sends.
        user.Output.Clear();
        Select(user, c.id);
        EXPECT_EQ(grid.Modes, std::vector<bool>{c.templateMode}) << c.id;
        EXPECT_EQ(Outputs(user, "nvbMain.Enabled"), std::vector<std::string>{Bool(!c.locked)})
            << c.id;
        EXPECT_EQ(Outputs(user, "mniStatus.Enabled"), std::vector<std::string>{Bool(!c.locked)})
            << c.id;
        EXPECT_EQ(Outputs(user, "nvbMain._ClickLookBar"),
                  c.clickLookBar ? std::vector<std::string>{"0|0"} : std::vector<std::string>{})
            << c.id;
        EXPECT_EQ(Outputs(user, "trvFolders.ReadOnly"), std::vector<std::string>{Bool(c.readOnly)})
            << c.id;
        EXPECT_EQ(user.FolderCaption, c.caption);
        EXPECT_EQ(user.FolderTree->GetSelectedId(), std::stoi(c.id));
        EXPECT_EQ(changes, 1);
        // The grid is local to the loop body, so the user's pointer to it is reset before it goes
        // out of scope.
        user.FileGrid = nullptr;
    }
}

TEST_F(FolderTreeTest, FoldersAreEditableOnlyWithTheRenameRight) {
    seed->SetFolderManagerEnabled(true);
    TUser& user = Session(Member);
    OpenTree(user);
    // Without user management everybody holds every right.
    user.Options->UserManagement = false;
    user.Output.Clear();
    Select(user, "62001");
    EXPECT_EQ(Outputs(user, "trvFolders.ReadOnly"), std::vector<std::string>{Bool(false)});
    // With user management on, Member lacks the rename right even on its own folder 62001, so the
    // same selection now makes the tree read-only.
    user.Options->UserManagement = true;
    user.Output.Clear();
    Select(user, "62001");
    EXPECT_EQ(Outputs(user, "trvFolders.ReadOnly"), std::vector<std::string>{Bool(true)});
    // Without the right a rename from the client is refused: the old text comes back.
    Rename(user, 62001, "Taken over");
    EXPECT_EQ(Outputs(user, "Text"), std::vector<std::string>{"A owned"});
    // The stored name is unchanged as well, not only the text sent back.
    EXPECT_EQ(Value("SELECT UName FROM EUsers WHERE UID = 62001"), "A owned");
}

TEST_F(FolderTreeTest, AnIdOutsideTheSessionsTreeChangesNothing) {
    seed->SetFolderManagerEnabled(true);
    TUser& user = Session(Member);
    TRecordingFolderGrid grid;
    user.FileGrid = &grid;
    int changes = 0;
    OpenTree(user).OnFolderChange = [&](TUser&) { ++changes; };
    Select(user, "62001");
    ASSERT_EQ(user.FolderTree->GetSelectedId(), 62001);
    // 62004 exists but is not this user's; the others are no folder of the tree.
    for (const char* id : {"62004", "62006", "0", "-5", "abc", "", "99999999999", "2147483647",
                           "62001; DROP TABLE Forms", "50005"}) {
        user.Output.Clear();
        Select(user, id);
        EXPECT_EQ(user.FolderTree->GetSelectedId(), 62001) << id;
        EXPECT_EQ(user.Output.Count(), 0) << id;
        EXPECT_EQ(user.FolderCaption, "A owned") << id;
    }
    // Only the first, valid selection reached the grid and the folder-change callback.
    EXPECT_EQ(grid.Modes.size(), 1u);
    EXPECT_EQ(changes, 1);
    user.FileGrid = nullptr;
}

TEST_F(FolderTreeTest, NewFoldersCountUpPerParentAndGetTheirRows) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // A lower-case "new folder 3" is inserted behind the session's back, and the tree is reloaded
    // to pick it up.
    Folder(62020, 62001, "new folder 3", TreeAdmin);
    tree.Reload();
    Select(user, "62001");
    std::vector<std::string> names;
    // Trace under 62001, which holds "Child" and "new folder 3": the first new folder gets "New
    // Folder", the second finds that taken and gets "New Folder 2", and the third skips 3 because
    // names compare without case, getting "New Folder 4".
    for (int i = 0; i < 3; ++i) {
        tree.NewFolder(true);
        const Te3_TreeNodeServer* parent = tree.FindNode(62001);
        names.push_back(parent->GetItem(parent->GetCount() - 1)->Text);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"New Folder", "New Folder 2", "New Folder 4"}));
    // Beside the selected folder: the children of another parent do not count.
    tree.NewFolder(false);
    // At the top level no "New Folder" exists yet, so numbering starts over there.
    EXPECT_EQ(tree.GetItem(tree.GetCount() - 1)->Text, "New Folder");
    EXPECT_EQ(Column("SELECT UName FROM EUsers WHERE UIDParent = 62001 AND UType = 6 "
                     "ORDER BY UName"),
              "Child,New Folder,New Folder 2,New Folder 4,new folder 3");
    // The top-level folder's id comes from the generator. Its row stores description Folder, UType
    // 6 and parent 0, and its owner row names TreeAdmin (10001).
    const int id = tree.GetItem(tree.GetCount() - 1)->Id;
    EXPECT_GE(id, FirstGeneratedUserId);
    EXPECT_EQ(Value("SELECT UDescription || '/' || UType || '/' || UIDParent FROM EUsers WHERE "
                    "UID = " +
                    std::to_string(id)),
              "Folder/6/0");
    EXPECT_EQ(
        Value("SELECT UID_OWNER FROM UPerm WHERE UID_OBJ = 209 AND UID = " + std::to_string(id)),
        "10001");
    // The last _EditText output names the newly created folder.
    const std::vector<std::string> edits = Outputs(user, "trvFolders._EditText");
    ASSERT_FALSE(edits.empty());
    EXPECT_EQ(edits.back(), std::to_string(id));
    // Nothing happens without a selected node.
    tree.Selected = nullptr;
    const std::string before = Value("SELECT Count(*) FROM EUsers");
    // With no selected node, NewFolder writes no row.
    tree.NewFolder(true);
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers"), before);
}

TEST_F(FolderTreeTest, NewFoldersTakeGroupLinksByParent) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    struct Case {
        const char* select;
        bool asChild;
        std::string links;
    };
    const Case cases[] = {
        {"62002", false, "30000"},                      // top level
        {"50000", true, "30000"},                       // under Templates
        {"62002", true, "61100"},                       // under a folder linked to a group
        {"62003", true, "61200"},  {"62001", true, ""}, // the parent has no links
        {"62007", true, ""},
    };
    for (const Case& c : cases) {
        Select(user, c.select);
        // The id is read before NewFolder, so it is the id of the folder about to be created. Its
        // UInherit links are then listed in order and compared with the case.
        const int id = NextGeneratedId();
        tree.NewFolder(c.asChild);
        ASSERT_NE(tree.FindNode(id), nullptr) << c.select;
        EXPECT_EQ(Column("SELECT UIDP FROM UInherit WHERE UID = " + std::to_string(id) +
                         " ORDER BY UIDP"),
                  c.links)
            << c.select;
    }
}

TEST_F(FolderTreeTest, CreateFolderWritesNothingOnAnyFailure) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    struct Case {
        const char* name;
        std::function<void(int next)> prepare;
        int parent;
        std::string folderName;
        bool box;
    };
    // The first two cases insert the UPerm or UInherit row for the id the generator gives next.
    // CreateFolder's later insert then collides after its EUsers row went in, and the checks below
    // show that row rolled back too. Unknown and negative parents also fail in the database with a
    // message box. The name cases fail before the database and show no box.
    const Case cases[] = {
        {"owner row taken",
         [&](int next) {
             Exec("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (" + std::to_string(next) +
                  ", 209, 10001)");
         },
         0, "X", true},
        {"group link taken",
         [&](int next) {
             Exec("INSERT INTO UInherit (UID, UIDP) VALUES (" + std::to_string(next) + ", 30000)");
         },
         0, "X", true},
        {"unknown parent", [](int) {}, 99999, "X", true},
        {"negative parent", [](int) {}, -3, "X", true},
        {"more characters than the tree allows", [](int) {}, 0, std::string(65, 'x'), false},
        // refused before the database, as a name too long in characters
        {"bytes over the column", [](int) {}, 0, Repeat("€", 43), false},
        {"blank name", [](int) {}, 0, "   ", false},
        {"empty name", [](int) {}, 0, "", false},
    };
    for (const Case& c : cases) {
        // Counts are taken after prepare, so a pre-inserted row is not mistaken for a leftover of
        // CreateFolder.
        const int next = NextGeneratedId();
        c.prepare(next);
        const std::string perms = Value("SELECT Count(*) FROM UPerm");
        const std::string links = Value("SELECT Count(*) FROM UInherit");
        user.Output.Clear();
        EXPECT_EQ(tree.CreateFolder(c.parent, c.folderName), -1) << c.name;
        // Generated ids start at next, and the bound 61000 keeps the seeded rows (61001 and up)
        // out of the count.
        EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID >= " + std::to_string(next) +
                        " AND UID < 61000"),
                  "0")
            << c.name;
        EXPECT_EQ(Value("SELECT Count(*) FROM UPerm"), perms) << c.name;
        EXPECT_EQ(Value("SELECT Count(*) FROM UInherit"), links) << c.name;
        // No transaction may remain open on the session's connection after any of these failures.
        EXPECT_FALSE(user.Database->InTransaction()) << c.name;
        const std::vector<std::string> boxes = Outputs(user, "Client._ShowMessage");
        ASSERT_EQ(boxes.size(), c.box ? 1u : 0u) << c.name;
        if (c.box) {
            // rfind at position 0 checks only the prefix, so the rest of the error text may vary.
            EXPECT_EQ(boxes[0].rfind("Database error|", 0), 0u) << boxes[0];
        }
    }
}

TEST_F(FolderTreeTest, CreateFolderRefusesAReservedIdFromTheGenerator) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    struct Case {
        int generator;
        int refused;
    };
    // The generator is set one below the id it hands out: 10000 gives 10001, TreeAdmin's id; 49999
    // gives 50000, Templates; 50009 gives 50010. All three are refused with the message below.
    // 60000 gives 60001, which is accepted.
    const Case cases[] = {{10000, 10001}, {49999, 50000}, {50009, 50010}, {60000, 0}};
    for (const Case& c : cases) {
        Exec("SET GENERATOR GEN_EUSERS TO " + std::to_string(c.generator));
        user.Output.Clear();
        const int id = tree.CreateFolder(0, "Fresh " + std::to_string(c.generator));
        if (c.refused) {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(Outputs(user, "Client._ShowMessage"),
                      std::vector<std::string>{"Database error|The key generator of EUsers gave "
                                               "the reserved id " +
                                               std::to_string(c.refused) + ".|0|&OK|"});
        } else {
            EXPECT_EQ(id, 60001);
        }
    }
    // Only the accepted folder was written; the refused ids left no row.
    EXPECT_EQ(Column("SELECT UID FROM EUsers WHERE UName LIKE 'Fresh%'"), "60001");
}

TEST_F(FolderTreeTest, RenameAcceptsFreeNamesAndRefusesTakenOrBlankOnes) {
    Folder(62030, 0, "R&D", TreeAdmin);
    Folder(62031, 0, "Pasta Ação", TreeAdmin);
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // box fills the name into a message template in place of %s.
    const std::string exists = "Warning|Folder name \"%s\" already exists.|0|&OK|";
    const std::string invalid = "Warning|Folder name \"%s\" is not valid.|0|&OK|";
    auto box = [](std::string format, const std::string& name) {
        return format.replace(format.find("%s"), 2, name);
    };
    struct Case {
        int id;
        std::string name;
        std::string message; // empty: accepted
    };
    // Names compare without case, accented letters included, and with blanks trimmed and runs of
    // blanks folded: "A   owned  " clashes with "A owned", and "Two blanks" on 62003 clashes with
    // "Two  blanks" given to 62002 just before. An & appears doubled in the message. 64 characters
    // pass and 65 fail. 42 "€" plus "zz" make 128 bytes and pass, while 43 "€" (129 bytes) and 50
    // "漢" (150 bytes) are refused. "||" in a name is allowed.
    const Case cases[] = {
        {62002, "Renamed", ""},
        {62002, "renamed", ""},                     // itself does not count
        {62002, "a owned", box(exists, "a owned")}, // a sibling, other case
        {62002, "A   owned  ", box(exists, "A   owned  ")},
        {62002, "PASTA AÇÃO", box(exists, "PASTA AÇÃO")},
        {62002, "r&d", box(exists, "r&&d")},
        {62002, "", box(invalid, "")},
        {62002, "   ", box(invalid, "   ")},
        {62002, "Child", ""}, // only a child of another parent
        {62002, "Çà, ü! (x) & y?", ""},
        {62002, "Two  blanks", ""},
        {62003, "Two blanks", box(exists, "Two blanks")},
        {62003, std::string(64, 'z'), ""},
        {62003, std::string(65, 'z'), box(invalid, std::string(65, 'z'))},
        // 64 characters but more bytes than the column holds: refused before the database
        {62003, Repeat("€", 42) + "zz", ""},
        {62003, Repeat("€", 43), box(invalid, Repeat("€", 43))},
        {62003, Repeat("漢", 50), box(invalid, Repeat("漢", 50))},
        {62005, "A owned", ""}, // the parent's name is no sibling
        {62005, "a||b||c", ""},
    };
    for (const Case& c : cases) {
        const std::string before =
            Value("SELECT UName FROM EUsers WHERE UID = " + std::to_string(c.id));
        // Selecting first makes the renamed folder the selected one, so FolderCaption follows an
        // accepted rename.
        Select(user, std::to_string(c.id));
        user.Output.Clear();
        Rename(user, c.id, c.name);
        const std::string stored =
            Value("SELECT UName FROM EUsers WHERE UID = " + std::to_string(c.id));
        if (c.message.empty()) {
            EXPECT_EQ(stored, c.name);
            EXPECT_EQ(tree.FindNode(c.id)->Text, c.name);
            // An accepted rename sends no Text back and sends the sort order once. A refused one
            // sends the old name back as Text, together with the message.
            EXPECT_TRUE(Outputs(user, "Text").empty()) << c.name;
            EXPECT_TRUE(Outputs(user, "Client._ShowMessage").empty()) << c.name;
            EXPECT_EQ(Outputs(user, "trvFolders._SortFolders").size(), 1u) << c.name;
            EXPECT_EQ(user.FolderCaption, c.name);
        } else {
            EXPECT_EQ(stored, before) << c.name;
            EXPECT_EQ(tree.FindNode(c.id)->Text, before);
            EXPECT_EQ(Outputs(user, "Text"), std::vector<std::string>{before}) << c.name;
            EXPECT_EQ(Outputs(user, "Client._ShowMessage"), std::vector<std::string>{c.message});
        }
        // Edit mode ends after either outcome.
        EXPECT_FALSE(tree.Editing);
    }
}

TEST_F(FolderTreeTest, RenamesOfSystemFoldersAndUnknownNodesAreRefused) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // Renaming a system folder is refused: the old text goes back to the client and the stored
    // name is not changed.
    for (int id : {50000, 50001, 50002, 50003, 50004}) {
        Select(user, std::to_string(id));
        user.Output.Clear();
        const std::string before = tree.FindNode(id)->Text;
        Rename(user, id, "Mine now");
        EXPECT_EQ(Outputs(user, "Text"), std::vector<std::string>{before}) << id;
        EXPECT_NE(Value("SELECT UName FROM EUsers WHERE UID = " + std::to_string(id)), "Mine now");
    }
    user.Output.Clear();
    // An id that no node has: nothing is sent back and no row takes the name.
    Rename(user, 62004 + 1000, "Nowhere");
    EXPECT_TRUE(Outputs(user, "Text").empty());
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UName = 'Nowhere'"), "0");
}

TEST_F(FolderTreeTest, AFailedRenameKeepsTheOldNameEverywhereAndBroadcastsNothing) {
    TUser& a = Session(TreeAdmin);
    TUser& b = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(a);
    OpenTree(b);
    Select(a, "62002");
    // Another connection holds the row: the rename meets a lock conflict.
    auto holder = ConnectTestDatabase(databasePath);
    // The holder's open transaction keeps the row locked until Rollback, which runs only after the
    // rename has already failed.
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE EUsers SET UDescription = 'held' WHERE UID = 62002"));
    a.Output.Clear();
    b.Output.Clear();
    Rename(a, 62002, "Held elsewhere");
    holder->Rollback();
    EXPECT_EQ(Value("SELECT UName FROM EUsers WHERE UID = 62002"), "B linked");
    EXPECT_EQ(tree.FindNode(62002)->Text, "B linked");
    EXPECT_EQ(Outputs(a, "Text"), std::vector<std::string>{"B linked"});
    const std::vector<std::string> boxes = Outputs(a, "Client._ShowMessage");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Database error|", 0), 0u) << boxes[0];
    // A failed rename sends no sort order and leaves no transaction open on a's connection.
    EXPECT_TRUE(Outputs(a, "trvFolders._SortFolders").empty());
    EXPECT_FALSE(a.Database->InTransaction());
    // Nothing was broadcast, so delivering to b changes neither its output nor its tree.
    Deliver(b);
    EXPECT_EQ(b.Output.Count(), 0);
    EXPECT_EQ(b.FolderTree->FindNode(62002)->Text, "B linked");
}

TEST_F(FolderTreeTest, ChangesReachTheOtherSessionsTreeButNotTheSender) {
    TUser& a = Session(TreeAdmin);
    TUser& b = Session(TreeAdmin);
    TDBEditFolderTree& treeA = OpenTree(a);
    TDBEditFolderTree& treeB = OpenTree(b);
    TRecordingFolderGrid grid;
    b.FileGrid = &grid;

    // add
    Select(a, "62002");
    const int id = NextGeneratedId();
    treeA.NewFolder(true);
    // Clearing b's output right before delivery leaves only what the broadcast caused.
    b.Output.Clear();
    Deliver(b);
    ASSERT_NE(treeB.FindNode(id), nullptr);
    EXPECT_EQ(treeB.FindNode(id)->Parent->Id, 62002);
    EXPECT_EQ(treeB.FindNode(id)->Text, "New Folder");
    EXPECT_EQ(Outputs(b, "trvFolders._AddChild"),
              std::vector<std::string>{"62002<|>" + std::to_string(id) + "<|>New Folder<|>Folder"});
    // Because b has a file grid, it also asks the client to refresh its file list.
    EXPECT_EQ(Outputs(b, "Client._Callback"),
              std::vector<std::string>{"FMFrmMain_GridUpdateFileList"});
    EXPECT_EQ(treeA.FindNode(62002)->GetCount(), 1); // its own broadcast added nothing

    // edit, with "||" in the name
    Select(a, std::to_string(id));
    Rename(a, id, "x||edit||1||y");
    b.Output.Clear();
    Deliver(b);
    EXPECT_EQ(treeB.FindNode(id)->Text, "x||edit||1||y");
    // The "||" inside the name is not read as a separator, so no node 1 appears from the "1" part.
    EXPECT_EQ(treeB.FindNode(1), nullptr);
    EXPECT_EQ(Outputs(b, "trvFolders._SetNodeText"),
              std::vector<std::string>{std::to_string(id) + "<|>x||edit||1||y"});

    // none
    a.DispatchEvent("trvFolders_OnCancelEdit");
    b.Output.Clear();
    Deliver(b);
    EXPECT_TRUE(Outputs(b, "trvFolders._SetNodeText").empty());
    EXPECT_EQ(Outputs(b, "Client._Callback"),
              std::vector<std::string>{"FMFrmMain_GridUpdateFileList"});
    EXPECT_EQ(Outputs(a, "trvFolders._SelNodeText").back(), "x||edit||1||y");

    // del, as the main window does after a successful delete
    ASSERT_TRUE(treeA.DeleteFolder());
    // The change is built with an empty sender and -1 as new id, in the field order that
    // BroadcastTextsAreReadByPosition checks.
    treeA.Broadcast({{}, "del", id, {}, {}, -1});
    EXPECT_EQ(treeA.FindNode(id), nullptr);
    Deliver(b);
    EXPECT_EQ(treeB.FindNode(id), nullptr);
    EXPECT_NE(treeB.FindNode(62002), nullptr);
    b.FileGrid = nullptr;
}

TEST_F(FolderTreeTest, AReceivedFolderIsAddedOnlyWhenTheReceiverMaySeeIt) {
    seed->SetFolderManagerEnabled(true);
    TUser& admin = Session(TreeAdmin);
    TUser& member = Session(Member);
    TDBEditFolderTree& adminTree = OpenTree(admin);
    TDBEditFolderTree& memberTree = OpenTree(member);
    struct Case {
        const char* parent;
        bool seen;
    };
    // Under 62002 the new folder takes its link to the member's group; under 62001 (the
    // member's own) it belongs to the administrator and has no link.
    const Case cases[] = {{"62002", true}, {"62001", false}, {"62003", true}};
    for (const Case& c : cases) {
        Select(admin, c.parent);
        const int id = NextGeneratedId();
        adminTree.NewFolder(true);
        ASSERT_NE(adminTree.FindNode(id), nullptr);
        // A broadcast folder appears in the member's tree exactly when a reload would show it, and
        // both ways are checked.
        Deliver(member);
        EXPECT_EQ(memberTree.FindNode(id) != nullptr, c.seen) << c.parent;
        memberTree.Reload();
        EXPECT_EQ(memberTree.FindNode(id) != nullptr, c.seen) << c.parent;
    }
}

TEST_F(FolderTreeTest, ReceivedChangesFollowTheRules) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // The session's own sender id; a change sent with it is ignored, as the "Own" case shows.
    const std::string self = user.TServerUser::UserID;
    struct Case {
        std::string text;
        std::string shapeBelow62001; // the subtree of 62001 afterwards
        bool reloaded;
    };
    // Each text is sender||action||node||and further fields. An add needs a parent in the tree and
    // a numeric new id that is neither taken (62005) nor a system folder (50001). del of 62005
    // removes it, while del of a non-number does nothing. none and edit leave the ids as they are.
    // zap of 62001 reloads the tree and sends one _Clear; zap of 99999 does not. Empty and
    // one-field texts change nothing.
    const Case cases[] = {
        {"999||add||62001||New||Folder||70001", "62005,70001", false},
        {"999||add||62001||Dup||Folder||62005", "62005", false},
        {"999||add||62001||Bad||Folder||x", "62005", false},
        {"999||add||62001||Sys||Folder||50001", "62005", false},
        {"999||add||99999||Lost||Folder||70002", "62005", false},
        {self + "||add||62001||Own||Folder||70003", "62005", false},
        {"999||del||62005", "", false},
        {"999||del||abc", "62005", false},
        {"999||none||62001||Whatever", "62005", false},
        {"999||edit||62005||Renamed", "62005", false},
        {"999||zap||62001", "62005", true},
        {"999||zap||99999", "62005", false},
        {"", "62005", false},
        {"999", "62005", false},
    };
    for (const Case& c : cases) {
        // Reloading before each case restores the seeded tree, so no case builds on an earlier
        // one.
        tree.Reload();
        user.Output.Clear();
        {
            // The message is handled under the user's guard, with message type 34.
            auto guard = user.Guard();
            user.HandleEngineMessage("34", c.text);
        }
        EXPECT_EQ(TreeShape(*tree.FindNode(62001)), c.shapeBelow62001) << c.text;
        EXPECT_EQ(Outputs(user, "trvFolders._Clear").size(), c.reloaded ? 1u : 0u) << c.text;
    }
    // Type 134 also applies the change, here without taking the guard.
    user.HandleEngineMessage("134", "999||edit||62005||Renamed again");
    EXPECT_EQ(tree.FindNode(62005)->Text, "Renamed again");
    // Without a file grid no grid callback; without a tree nothing at all.
    EXPECT_TRUE(Outputs(user, "Client._Callback").empty());
    user.FolderTree.reset();
    user.HandleEngineMessage("34", "999||zap||0");
}

TEST_F(FolderSessionsTest, ConcurrentChangesOfTwoSessionsReachEachOther) {
    // Without a database the trees hold the system folders only; renames of the default
    // folder travel between the sessions while both run.
    constexpr int Changes = 50;
    std::vector<TUser*> users;
    for (int i = 0; i < 2; ++i) {
        TUser& user = Session(TreeAdmin);
        OpenTree(user);
        users.push_back(&user);
    }
    std::vector<std::thread> threads;
    // Each thread takes its own user's guard for every step, delivers what the other thread has
    // sent, then broadcasts an edit of the default folder named "thread/step".
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&users, i] {
            for (int n = 0; n < Changes; ++n) {
                auto guard = users[i]->Guard();
                users[i]->DeliverPendingMessages();
                users[i]->FolderTree->Broadcast({{},
                                                 "edit",
                                                 DefaultFolderId,
                                                 std::to_string(i) + "/" + std::to_string(n),
                                                 {},
                                                 -1});
            }
        });
    for (auto& t : threads)
        t.join();
    // After both threads have joined, each session gets two delivery rounds before the check.
    for (int i = 0; i < 2; ++i) {
        users[i]->Output.Clear();
        Deliver(*users[i]);
        Deliver(*users[i]);
        // Every change of the other session arrived, in order, and none of its own.
        const std::string last = std::to_string(1 - i) + "/" + std::to_string(Changes - 1);
        // For user 0 the expected text is "1/49", the other thread's last change. Had a session
        // applied its own broadcasts, a later "0/…" text could have replaced it.
        EXPECT_EQ(users[i]->FolderTree->FindNode(DefaultFolderId)->Text, last);
    }
}

TEST_F(FolderTreeTest, BroadcastTextsAreReadByPosition) {
    struct Case {
        std::string text;
        TFolderChange change;
    };
    // Sender, action and node are split from the left. For add, the last two fields are the image
    // and the new id and everything between them is the name, so "a||b" and "||x|" survive; for
    // edit and none the whole rest is the name. A non-numeric node gives -1, and missing fields
    // stay empty or -1.
    const Case cases[] = {
        {"7||add||0||New||Folder||60001", {"7", "add", 0, "New", "Folder", 60001}},
        {"7||add||5||a||b||Templates||60002", {"7", "add", 5, "a||b", "Templates", 60002}},
        {"7||add||5||||x|||Folder||60003", {"7", "add", 5, "||x|", "Folder", 60003}},
        {"7||edit||5||a||b||c", {"7", "edit", 5, "a||b||c", "", -1}},
        {"7||edit||5|||x", {"7", "edit", 5, "|x", "", -1}},
        {"7||none||5||", {"7", "none", 5, "", "", -1}},
        {"7||del||5", {"7", "del", 5, "", "", -1}},
        {"7||del||x", {"7", "del", -1, "", "", -1}},
        {"7||add||5||only", {"7", "add", 5, "only", "", -1}},
        {"7", {"7", "", -1, "", "", -1}},
    };
    for (const Case& c : cases) {
        const TFolderChange got = ParseFolderChange(c.text);
        EXPECT_EQ(got.Sender, c.change.Sender) << c.text;
        EXPECT_EQ(got.Action, c.change.Action) << c.text;
        EXPECT_EQ(got.NodeId, c.change.NodeId) << c.text;
        EXPECT_EQ(got.Name, c.change.Name) << c.text;
        EXPECT_EQ(got.Image, c.change.Image) << c.text;
        EXPECT_EQ(got.NewId, c.change.NewId) << c.text;
    }
    // What is written reads back whole.
    const TFolderChange sent[] = {{"3", "add", 50000, "a||b", "Templates", 60009},
                                  {"3", "edit", 60009, "||", "", -1},
                                  {"3", "del", 60009, "", "", -1}};
    // The fields are joined by "||", and del writes only sender, action and node.
    EXPECT_EQ(FolderChangeText(sent[0]), "3||add||50000||a||b||Templates||60009");
    EXPECT_EQ(FolderChangeText(sent[2]), "3||del||60009");
    // Names with "||" in them, the Templates image and the new id all survive writing and reading
    // back.
    for (const TFolderChange& s : sent) {
        const TFolderChange back = ParseFolderChange(FolderChangeText(s));
        EXPECT_EQ(back.Name, s.Name);
        EXPECT_EQ(back.NewId, s.NewId);
        EXPECT_EQ(back.Image, s.Image);
    }
}

TEST_F(FolderTreeTest, FormsAnywhereBelowAreCountedWhoeverMaySeeThem) {
    seed->SetFolderManagerEnabled(true);
    Exec("INSERT INTO Forms (FormID, FolderID) VALUES (1, 62006)"); // hidden from the member
    Exec("INSERT INTO Forms (FormID, FolderID) VALUES (2, 62005)"); // a leaf folder
    TUser& member = Session(Member);
    TUser& other = Session(TreeOther);
    TDBEditFolderTree& memberTree = OpenTree(member);
    TDBEditFolderTree& otherTree = OpenTree(other);
    struct Case {
        TUser* user;
        TDBEditFolderTree* tree;
        const char* id;
        bool forms;
    };
    // HasFormsBelow looks at the selected folder and every folder below it: 62001 through its
    // child 62005, and 62004 through 62006, which its owner TreeOther cannot see. 62002 and the
    // default folder 50003 hold no forms.
    const Case cases[] = {
        {&member, &memberTree, "62001", true},  {&member, &memberTree, "62005", true},
        {&member, &memberTree, "62002", false}, {&other, &otherTree, "62004", true},
        {&member, &memberTree, "50003", false},
    };
    for (const Case& c : cases) {
        Select(*c.user, c.id);
        EXPECT_EQ(c.tree->HasFormsBelow(), c.forms) << c.id;
    }
    // With no selected node the answer is false.
    memberTree.Selected = nullptr;
    EXPECT_FALSE(memberTree.HasFormsBelow());
}

TEST_F(FolderTreeTest, DeleteRemovesTheEmptySubtreeOrNothing) {
    seed->SetFolderManagerEnabled(true);
    // 62004 (the other's) holds 62006 (the member's); the other cannot see 62006.
    TUser& other = Session(TreeOther);
    TDBEditFolderTree& tree = OpenTree(other);
    // A form in the hidden child 62006 blocks deleting 62004, and no message box is shown.
    Exec("INSERT INTO Forms (FormID, FolderID) VALUES (5, 62006)");
    Select(other, "62004");
    EXPECT_FALSE(tree.DeleteFolder());
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID IN (62004, 62006)"), "2");
    EXPECT_NE(tree.FindNode(62004), nullptr);
    EXPECT_TRUE(Outputs(other, "Client._ShowMessage").empty());

    Exec("DELETE FROM Forms WHERE FormID = 5");
    // Once the form is gone, a group link on the hidden child is deleted along with its other
    // rows.
    Exec("INSERT INTO UInherit (UID, UIDP) VALUES (62006, 61100)");
    ASSERT_TRUE(tree.DeleteFolder());
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID IN (62004, 62006)"), "0");
    EXPECT_EQ(Value("SELECT Count(*) FROM UPerm WHERE UID IN (62004, 62006)"), "0");
    EXPECT_EQ(Value("SELECT Count(*) FROM UInherit WHERE UID IN (62004, 62006)"), "0");
    EXPECT_EQ(tree.FindNode(62004), nullptr);
    // The node leaves the tree and the selection, and the client gets _Delete for the top folder
    // only.
    EXPECT_EQ(tree.Selected, nullptr);
    EXPECT_EQ(Outputs(other, "trvFolders._Delete"), std::vector<std::string>{"62004"});
    // Nothing else went.
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UType = 6 AND UID > 60000"), "9");
}

TEST_F(FolderTreeTest, DeleteRefusesSystemFoldersAndRollsBackADatabaseError) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // Deleting a system folder is refused and its row stays.
    for (int id : {50000, 50001, 50002, 50003, 50004}) {
        Select(user, std::to_string(id));
        EXPECT_FALSE(tree.DeleteFolder()) << id;
        EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID = " + std::to_string(id)), "1");
    }
    tree.Selected = nullptr;
    EXPECT_FALSE(tree.DeleteFolder());

    // A row elsewhere pins the child: the delete fails as a whole.
    Exec("INSERT INTO FOLDER_PIN (UID) VALUES (62009)");
    Select(user, "62010");
    user.Output.Clear();
    EXPECT_FALSE(tree.DeleteFolder());
    // All three rows remain, 62008 included, though the tree does not show it.
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID IN (62008, 62009, 62010)"), "3");
    EXPECT_EQ(Value("SELECT Count(*) FROM UPerm WHERE UID IN (62008, 62009, 62010)"), "3");
    EXPECT_NE(tree.FindNode(62010), nullptr);
    // The failed delete left no transaction open and showed one database error box.
    EXPECT_FALSE(user.Database->InTransaction());
    const std::vector<std::string> boxes = Outputs(user, "Client._ShowMessage");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Database error|", 0), 0u) << boxes[0];

    // Its hidden grandchild 62008 goes with it once free.
    Exec("DELETE FROM FOLDER_PIN");
    EXPECT_TRUE(tree.DeleteFolder());
    EXPECT_EQ(Value("SELECT Count(*) FROM EUsers WHERE UID IN (62008, 62009, 62010)"), "0");
    EXPECT_EQ(Value("SELECT Count(*) FROM UPerm WHERE UID IN (62008, 62009, 62010)"), "0");
}

TEST_F(FolderTreeTest, ChildNamesAndNameChecks) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // Names of the top-level folders, each ending with "\r\n", in name order: "A owned", "\r\n"
    // and "All applications" make the first 25 characters.
    EXPECT_EQ(tree.ListChildFolderNames(0).substr(0, 25), "A owned\r\nAll applications");
    EXPECT_EQ(tree.ListChildFolderNames(62001), "Child\r\n");
    // The node given as second argument is left out of the list, so 62001 without 62005 gives
    // nothing.
    EXPECT_EQ(tree.ListChildFolderNames(62001, tree.FindNode(62005)), "");
    // Parents with no children, such as -1 or the largest int, give an empty list.
    EXPECT_EQ(tree.ListChildFolderNames(-1), "");
    EXPECT_EQ(tree.ListChildFolderNames(2147483647), "");

    struct Case {
        std::string name;
        bool valid;
    };
    // Surrounding blanks are allowed, but a name of blanks only is invalid. 64 "e" pass and 65
    // fail, and 64 "é" (128 bytes in UTF-8) still pass.
    const Case cases[] = {{"a", true},
                          {" a ", true},
                          {"", false},
                          {" \t", false},
                          {"&", true},
                          {std::string(64, 'e'), true},
                          {std::string(65, 'e'), false},
                          {[] {
                               std::string s;
                               for (int i = 0; i < 64; ++i)
                                   s += "é";
                               return s;
                           }(),
                           true}};
    for (const Case& c : cases)
        EXPECT_EQ(TDBEditFolderTree::IsValidFolderName(c.name), c.valid) << c.name;
    // CheckFolderName needs a node that has a parent. "Other" is free beside 62005, while " a
    // OWNED " clashes with "A owned", a sibling of 62002, once blanks and case are ignored.
    EXPECT_FALSE(tree.CheckFolderName(nullptr, "x"));
    EXPECT_FALSE(tree.CheckFolderName(&tree, "x")); // the root has no parent
    EXPECT_TRUE(tree.CheckFolderName(tree.FindNode(62005), "Other"));
    EXPECT_FALSE(tree.CheckFolderName(tree.FindNode(62002), " a   OWNED "));
}

TEST_F(FolderTreeTest, EditingFlagAndEnterCallback) {
    TUser& user = Session(TreeAdmin);
    TDBEditFolderTree& tree = OpenTree(user);
    // The editing-node event sets Editing and cancelling clears it. OnEnter asks the client to run
    // the file list's enter handler.
    user.DispatchEvent("trvFolders_OnEditingNode");
    EXPECT_TRUE(tree.Editing);
    user.DispatchEvent("trvFolders_OnCancelEdit");
    EXPECT_FALSE(tree.Editing);
    user.Output.Clear();
    user.DispatchEvent("trvFolders_OnEnter");
    EXPECT_EQ(Outputs(user, "Client._Callback"),
              std::vector<std::string>{"FMFrmMain_sgdFileList_OnEnter"});
    Select(user, "62001");
    user.Output.Clear();
    // StartRename focuses the tree and sends _EditText with the selected node's id.
    tree.StartRename();
    EXPECT_EQ(Outputs(user, "trvFolders._SetFocus"), std::vector<std::string>{""});
    EXPECT_EQ(Outputs(user, "trvFolders._EditText"), std::vector<std::string>{"62001"});
}

} // namespace
} // namespace eqir::test
