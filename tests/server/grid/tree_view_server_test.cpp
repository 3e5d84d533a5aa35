/*
 * Exercises Te3_TreeViewServer, a server-side tree whose methods write commands such as
 * "name._AddChild", with a "parent<|>id<|>text<|>image" value, to the session output, and whose
 * five event handlers are bound under "name_Event". Most tests run tree code inside a session
 * event through During, so the client reads exactly the commands that code wrote. The root is the
 * tree object itself, with id 0 and text "ROOT". Automatic ids count up from NextId, which starts
 * at 1. The server's selection changes through OnChangeNode and deletes, never through the
 * _SelectNode commands the tree sends.
 */
#include "server/grid/tree_view_server.h"

#include "platform/exception.h"
#include "server/session/output_item_print.h"
#include "server/session/server_user.h"
#include "server/session/session_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace eqir {
namespace {

using test::TOutputItem;
using test::TValues;
using Items = std::vector<TOutputItem>;

/// A tree that fills itself with two folders, as a screen's tree does.
class FolderTree : public Te3_TreeViewServer {
public:
    using Te3_TreeViewServer::Te3_TreeViewServer;
    // Create calls this after the images command and the five event bindings, which is why these
    // two adds come last in the expected output.
    void InitTree() override {
        AddChild("Inbox", "Folder");
        AddChild("Sent", "Folder");
    }
};

/// Records which of its event handlers ran.
class RecordingTree : public Te3_TreeViewServer {
public:
    using Te3_TreeViewServer::Te3_TreeViewServer;
    // Calls the base handler too, so the selection still follows the ID input while the call is
    // recorded.
    void OnChangeNode() override {
        Calls.push_back("OnChangeNode");
        Te3_TreeViewServer::OnChangeNode();
    }
    void OnCancelEdit() override { Calls.push_back("OnCancelEdit"); }
    // Calls the base so the rename by ID and Text still takes effect; the other three overrides
    // only record.
    void OnEditedNode() override {
        Calls.push_back("OnEditedNode");
        Te3_TreeViewServer::OnEditedNode();
    }
    void OnEditingNode() override { Calls.push_back("OnEditingNode"); }
    void OnEnter() override { Calls.push_back("OnEnter"); }
    std::vector<std::string> Calls;
};

/// A logged-in session driven by a scripted GUI engine.
class TreeTest : public test::SessionFixture {
protected:
    /// Runs code inside an event of the session; returns the OUTPUT the client read.
    Items During(std::function<void()> code) {
        // Each call replaces the handler under "Test_Run", with the code copied into it, so the
        // code runs while the client's send is handled and Send returns what it wrote.
        user->SetUserHandler("Test_Run", [code](TServerUser&) { code(); });
        return client.Send("Test_Run");
    }

    // Declared before client, which is built from *user, so the session exists when the client is
    // initialised.
    std::unique_ptr<TServerUser> user = NewLoggedInSession();
    test::TScriptedClient client{*user};
};

TEST_F(TreeTest, CreateShowsImagesBindsEventsThenFillsTree) {
    std::unique_ptr<FolderTree> tree;
    // Only the first top-level add is followed by _SelectNode; ids 1 and 2 come from NextId.
    EXPECT_EQ(During([&] { tree = Te3_TreeViewServer::Create<FolderTree>(*user, "trvNAFolders"); }),
              (Items{
                  {"trvNAFolders._ShowImages", "1<|>1"},
                  {"trvNAFolders.OnChangeNode", "trvNAFolders_OnChangeNode"},
                  {"trvNAFolders.OnCancelEdit", "trvNAFolders_OnCancelEdit"},
                  {"trvNAFolders.OnEditedNode", "trvNAFolders_OnEditedNode"},
                  {"trvNAFolders.OnEditingNode", "trvNAFolders_OnEditingNode"},
                  {"trvNAFolders.OnEnter", "trvNAFolders_OnEnter"},
                  {"trvNAFolders._AddChild", "0<|>1<|>Inbox<|>Folder"},
                  {"trvNAFolders._SelectNode", "1"},
                  {"trvNAFolders._AddChild", "0<|>2<|>Sent<|>Folder"},
              }));
    // The _SelectNode command did not set Selected, which stays null without an OnChangeNode
    // event; NextId is 3 after two automatic ids.
    EXPECT_EQ(tree->Id, 0);
    EXPECT_EQ(tree->Text, "ROOT");
    EXPECT_EQ(tree->NextId, 3);
    EXPECT_EQ(tree->Selected, nullptr);
}

TEST_F(TreeTest, EachEventReachesItsHandler) {
    // An earlier handler under one of the names is replaced by the tree's.
    bool oldRan = false;
    // Registered before Create under the name of the tree's OnEnter binding; Create's binding
    // replaces it, so oldRan must stay false.
    user->SetUserHandler("FMFrmOptions.trvPref_OnEnter", [&](TServerUser&) { oldRan = true; });
    auto tree = Te3_TreeViewServer::Create<RecordingTree>(*user, "FMFrmOptions.trvPref");
    for (const char* event :
         {"OnChangeNode", "OnCancelEdit", "OnEditedNode", "OnEditingNode", "OnEnter"}) {
        // Every event carries ID 0, the root, so the two handlers that call the base find a node.
        client.Send(std::string("FMFrmOptions.trvPref_") + event, {{"ID", "0"}});
    }
    EXPECT_EQ(tree->Calls, (std::vector<std::string>{"OnChangeNode", "OnCancelEdit", "OnEditedNode",
                                                     "OnEditingNode", "OnEnter"}));
    EXPECT_FALSE(oldRan);
}

TEST_F(TreeTest, EmptyControlNameSendsNothingAtCreationAndBareSuffixesLater) {
    std::unique_ptr<RecordingTree> tree;
    // With an empty name Create writes nothing, not even the images command or the bindings, and
    // RecordingTree adds no nodes.
    EXPECT_TRUE(
        During([&] { tree = Te3_TreeViewServer::Create<RecordingTree>(*user, ""); }).empty());
    EXPECT_EQ(tree->GetCount(), 0);
    // No handler answers the bare "_OnChangeNode", so no tree handler is recorded.
    client.Send("_OnChangeNode", {{"ID", "0"}});
    EXPECT_TRUE(tree->Calls.empty());

    // Commands still go out after creation, named with only the dot before the suffix.
    EXPECT_EQ(During([&] {
                  tree->AddChild("A", "Templates");
                  tree->FullExpand();
              }),
              (Items{
                  {"._AddChild", "0<|>1<|>A<|>Templates"},
                  {"._SelectNode", "1"},
                  {"._FullExpand", ""},
              }));
}

// One scripted run on a fresh tree named "tv": the commands Run should write, then the
// GetSelectedId and NextId expected afterwards.
struct CommandCase {
    const char* Name;
    std::function<void(Te3_TreeViewServer&, TServerUser&)> Run;
    Items Expected;
    std::int32_t SelectedId;
    std::int32_t NextId;
};

TEST_F(TreeTest, CommandSequences) {
    auto node = [](Te3_TreeViewServer& t, std::int32_t id) { return t.FindNode(id); };
    // The client's selection as the handler sees it inside an event.
    auto choose = [](Te3_TreeViewServer& t, TServerUser& u, const char* id) {
        // Does what a client selection does: sets the ID input, then calls OnChangeNode directly.
        u.SetInput("ID", Variant(id));
        t.OnChangeNode();
    };
    const CommandCase cases[] = {
        {"first top-level add selects; second and grandchild do not",
         [](Te3_TreeViewServer& t, TServerUser&) {
             Te3_TreeNodeServer* a = t.AddChild("A", "Folder");
             // No image given, so the command's last field is empty.
             t.AddChild("B");
             // A grandchild does not select and takes id 3 from the same counter, leaving NextId
             // at 4.
             a->AddChild("A1", "Folder");
         },
         {{"tv._AddChild", "0<|>1<|>A<|>Folder"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._AddChild", "1<|>3<|>A1<|>Folder"}},
         0,
         4},
        {"explicit id does not advance the next id",
         [](Te3_TreeViewServer& t, TServerUser&) {
             t.AddChild("A");
             // The explicit id 500 is sent as given but NextId stays 2, so B gets 2 and NextId
             // ends at 3.
             t.AddChild("Db", "", 500);
             t.AddChild("B");
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>500<|>Db<|>"},
          {"tv._AddChild", "0<|>2<|>B<|>"}},
         0,
         3},
        {"deleting the selected node clears the selection",
         [&](Te3_TreeViewServer& t, TServerUser& u) {
             t.AddChild("A");
             t.AddChild("B");
             choose(t, u, "2");
             // Removing the chosen node 2 clears the selection, so GetSelectedId reports 0.
             node(t, 2)->Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._Delete", "2"}},
         0,
         3},
        {"deleting an ancestor of the selected node clears the selection",
         [&](Te3_TreeViewServer& t, TServerUser& u) {
             t.AddChild("A")->AddChild("A1")->AddChild("A11");
             t.AddChild("B");
             choose(t, u, "3");
             // One _Delete for A removes A1 and A11 with it, and the selection on A11 (id 3) is
             // cleared with them.
             node(t, 1)->Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "1<|>2<|>A1<|>"},
          {"tv._AddChild", "2<|>3<|>A11<|>"},
          {"tv._AddChild", "0<|>4<|>B<|>"},
          {"tv._Delete", "1"}},
         0,
         5},
        {"deleting another node keeps the selection",
         [&](Te3_TreeViewServer& t, TServerUser& u) {
             t.AddChild("A");
             t.AddChild("B");
             choose(t, u, "1");
             // Node 1 stays chosen since only B is removed, so SelectedId is 1.
             node(t, 2)->Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._Delete", "2"}},
         1,
         3},
        {"deleting the last node leaves no selection; the root stays",
         [&](Te3_TreeViewServer& t, TServerUser& u) {
             t.AddChild("A");
             choose(t, u, "0");
             node(t, 1)->Delete();
             // Deleting the root writes no command and keeps the tree; NextId remains 2.
             t.Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"}, {"tv._SelectNode", "1"}, {"tv._Delete", "1"}},
         0,
         2},
        {"clear then add starts at id 1 and selects again",
         [](Te3_TreeViewServer& t, TServerUser&) {
             t.AddChild("A");
             t.AddChild("B");
             // Clear resets NextId to 1, so C reuses id 1 and, as the first top-level add again,
             // is selected.
             t.Clear();
             t.AddChild("C");
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._Clear", ""},
          {"tv._AddChild", "0<|>1<|>C<|>"},
          {"tv._SelectNode", "1"}},
         0,
         2},
        {"node commands",
         [&](Te3_TreeViewServer& t, TServerUser&) {
             t.AddChild("A");
             node(t, 1)->SetText("Renamed");
             node(t, 1)->EditText();
             // Select writes _SelectNode but leaves the server-side selection alone, which is why
             // SelectedId is 0.
             node(t, 1)->Select();
             // The id is sent as given whether or not a node has it.
             t.SelectNode(7);
             t.FullExpand();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._SetNodeText", "1<|>Renamed"},
          {"tv._EditText", "1"},
          {"tv._SelectNode", "1"},
          {"tv._SelectNode", "7"},
          {"tv._FullExpand", ""}},
         0,
         2},
    };
    for (const CommandCase& c : cases) {
        auto tree = Te3_TreeViewServer::Create(*user, "tv");
        // Create runs outside During here, so its images and binding commands sit in the output;
        // clearing them leaves During to return only the case's commands.
        user->Output.Clear();
        const Items out = During([&] { c.Run(*tree, *user); });
        EXPECT_EQ(out, c.Expected) << c.Name;
        EXPECT_EQ(tree->GetSelectedId(), c.SelectedId) << c.Name;
        EXPECT_EQ(tree->NextId, c.NextId) << c.Name;
    }
}
// Builds the tree inside an event so its commands are consumed; the node pointers point into tree.
class BuiltTreeTest : public TreeTest {
protected:
    // ROOT: A(1) [A1(2) [A11(3)]], B(4)
    BuiltTreeTest() {
        During([&] {
            tree = Te3_TreeViewServer::Create(*user, "FMFrmMnt.tvTree");
            a = tree->AddChild("A");
            a1 = a->AddChild("A1");
            a11 = a1->AddChild("A11");
            b = tree->AddChild("B");
        });
    }

    std::unique_ptr<Te3_TreeViewServer> tree;
    Te3_TreeNodeServer* a = nullptr;
    Te3_TreeNodeServer* a1 = nullptr;
    Te3_TreeNodeServer* a11 = nullptr;
    Te3_TreeNodeServer* b = nullptr;
};

TEST_F(BuiltTreeTest, NodeQueries) {
    // The root is at level -1 and index -1, so top-level nodes are level 0; B is index 1 among the
    // root's children.
    EXPECT_EQ(tree->GetLevel(), -1);
    EXPECT_EQ(a->GetLevel(), 0);
    EXPECT_EQ(a11->GetLevel(), 2);
    EXPECT_EQ(tree->GetIndex(), -1);
    EXPECT_EQ(b->GetIndex(), 1);
    EXPECT_EQ(a11->GetTreeView(), tree.get());
    EXPECT_EQ(a->GetItem(0), a1);
    // GetItem indexes only direct children and throws EListError outside 0..count-1.
    EXPECT_THROW(a->GetItem(1), EListError);
    EXPECT_THROW(a->GetItem(-1), EListError);
    EXPECT_EQ(tree->FindChild("B"), b);
    // FindChild matches text case-sensitively and only among direct children, so A1, a grandchild
    // of the root, is not found from it.
    EXPECT_EQ(tree->FindChild("b"), nullptr);
    EXPECT_EQ(tree->FindChild("A1"), nullptr);
    // FindNode searches the whole tree, the root included.
    EXPECT_EQ(tree->FindNode(0), tree.get());
    EXPECT_EQ(tree->FindNode(3), a11);
    EXPECT_EQ(tree->FindNode(99), nullptr);
    // FindNodeById searches from the given node down, so id 1 (A, above A1) is not found.
    EXPECT_EQ(Te3_TreeViewServer::FindNodeById(a1, 1), nullptr);
}

TEST_F(BuiltTreeTest, FindNodeWalksEachNodeBeforeItsChildren) {
    During([&] {
        // Ids given by the caller may repeat; the first in pre-order wins.
        Te3_TreeNodeServer* late = tree->AddChild("Late", "", 3);
        EXPECT_EQ(tree->FindNode(3), a11);
        // Once A and its subtree are gone, Late is the only node left with id 3.
        a->Delete();
        EXPECT_EQ(tree->FindNode(3), late);
    });
}

TEST_F(BuiltTreeTest, ChangeNodeEventSelectsByInputId) {
    struct Case {
        const char* Id;
        std::function<Te3_TreeNodeServer*()> Expected;
    };
    // Non-numeric "abc" selects the root as "0" does; an unknown "99" leaves Selected null.
    const Case cases[] = {
        {"3", [&] { return a11; }},
        {"0", [&] { return tree.get(); }},
        {"abc", [&] { return tree.get(); }},
        {"99", [] { return nullptr; }},
    };
    for (const Case& c : cases) {
        // Selecting writes no command back to the client.
        EXPECT_TRUE(client.Send("FMFrmMnt.tvTree_OnChangeNode", {{"ID", c.Id}}).empty());
        EXPECT_EQ(tree->Selected, c.Expected()) << c.Id;
    }
}

TEST_F(BuiltTreeTest, EditedNodeEventRenamesOnlyAKnownNode) {
    // Renames node 2 (A1) from the Text input without sending anything back.
    EXPECT_TRUE(
        client.Send("FMFrmMnt.tvTree_OnEditedNode", {{"ID", "2"}, {"Text", "Renamed"}}).empty());
    EXPECT_EQ(a1->Text, "Renamed");

    // An unknown id changes no node's text, and A1 keeps its earlier name.
    EXPECT_TRUE(
        client.Send("FMFrmMnt.tvTree_OnEditedNode", {{"ID", "42"}, {"Text", "Lost"}}).empty());
    for (Te3_TreeNodeServer* node : {static_cast<Te3_TreeNodeServer*>(tree.get()), a, a11, b}) {
        EXPECT_NE(node->Text, "Lost");
    }
    EXPECT_EQ(a1->Text, "Renamed");
}

TEST_F(TreeTest, EventsOfAFreedTreeDoNothingAndANewTreeTakesThemOver) {
    auto first = Te3_TreeViewServer::Create(*user, "tvMove");
    first->AddChild("A");
    first.reset();
    // Drops what the freed tree wrote, so the next Send's output comes only from the event.
    user->Output.Clear();
    // After the tree is freed, its event still arrives but writes nothing.
    EXPECT_TRUE(client.Send("tvMove_OnChangeNode", {{"ID", "1"}}).empty());

    // A new tree under the same name receives the events; its first add gets id 1 again, so ID 1
    // selects B.
    auto second = Te3_TreeViewServer::Create(*user, "tvMove");
    second->AddChild("B");
    user->Output.Clear();
    client.Send("tvMove_OnChangeNode", {{"ID", "1"}});
    ASSERT_NE(second->Selected, nullptr);
    EXPECT_EQ(second->Selected->Text, "B");
}

} // namespace
} // namespace eqir
