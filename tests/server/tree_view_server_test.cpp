/*
 * Tests the server side of a tree control against a fake control session, which records each
 * command sent to the client and lets a test fire the event handlers registered on it. Create
 * sends the image and event bindings and then calls InitTree so that a subclass can fill the tree.
 * The tests check the recorded commands, the ids handed out through NextId, and which node
 * Selected points at. A table of command sequences runs each case on a fresh tree, and a fixture
 * builds a fixed four-node tree for queries, events and a failing add.
 */
#include "server/tree_view_server.h"

#include "platform/exception.h"
#include "server/fake_control_session.h"

#include <gtest/gtest.h>

#include <functional>

namespace eqir {
namespace {

using test::FakeControlSession;
using test::OutputItems;

/// A tree that fills itself with two folders, as a screen's tree does.
class FolderTree : public Te3_TreeViewServer {
public:
    using Te3_TreeViewServer::Te3_TreeViewServer;
    // Create calls this after the event bindings, which is why the two _AddChild commands come
    // last in the first test's expected output.
    void InitTree() override {
        AddChild("Inbox", "Folder");
        AddChild("Sent", "Folder");
    }
};

TEST(TreeViewTest, CreateShowsImagesBindsEventsThenFillsTree) {
    FakeControlSession session;
    auto tree = Te3_TreeViewServer::Create<FolderTree>(session, "trvNAFolders");
    // Only the first top-level add sends _SelectNode; adding Sent to the same root sends none.
    EXPECT_EQ(session.TakeOutput(),
              (OutputItems{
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
    // Each handler is removed before it is registered, which lets a second tree under the same
    // control name take the events over. Removal follows the event list, but registration puts
    // OnEnter before OnEditingNode.
    const std::vector<std::string> removed = {
        "trvNAFolders_OnChangeNode", "trvNAFolders_OnCancelEdit", "trvNAFolders_OnEditedNode",
        "trvNAFolders_OnEditingNode", "trvNAFolders_OnEnter"};
    EXPECT_EQ(session.Removed, removed);
    const std::vector<std::string> registered = {
        "trvNAFolders_OnChangeNode", "trvNAFolders_OnCancelEdit", "trvNAFolders_OnEditedNode",
        "trvNAFolders_OnEnter", "trvNAFolders_OnEditingNode"};
    EXPECT_EQ(session.HandlerOrder, registered);
    // The tree itself is the root node, with id 0 and text ROOT. After Inbox (1) and Sent (2),
    // NextId is 3. The _SelectNode sent to the client does not set the server's Selected.
    EXPECT_EQ(tree->Id, 0);
    EXPECT_EQ(tree->Text, "ROOT");
    EXPECT_EQ(tree->NextId, 3);
    EXPECT_EQ(tree->Selected, nullptr);
}

TEST(TreeViewTest, EmptyControlNameSendsNothingAtCreationAndBareSuffixesLater) {
    FakeControlSession session;
    // An empty name skips the image and event commands and every handler registration, and the
    // tree ends with no children even though FolderTree's InitTree adds two.
    auto tree = Te3_TreeViewServer::Create<FolderTree>(session, "");
    EXPECT_TRUE(session.Output.empty());
    EXPECT_TRUE(session.Handlers.empty());
    EXPECT_EQ(tree->GetCount(), 0);

    tree->AddChild("A", "Templates");
    tree->FullExpand();
    // Later commands still go out, aimed at a bare dot and suffix.
    EXPECT_EQ(session.TakeOutput(), (OutputItems{
                                        {"._AddChild", "0<|>1<|>A<|>Templates"},
                                        {"._SelectNode", "1"},
                                        {"._FullExpand", ""},
                                    }));
}

// One row of the sequence table: Run acts on a tree named tv whose creation output is already
// drained; SelectedId and NextId are the state that must follow.
struct CommandCase {
    const char* Name;
    std::function<void(Te3_TreeViewServer&, FakeControlSession&)> Run;
    OutputItems Expected;
    std::int32_t SelectedId;
    std::int32_t NextId;
};

TEST(TreeViewTest, CommandSequences) {
    auto node = [](Te3_TreeViewServer& t, std::int32_t id) { return t.FindNode(id); };
    // Plays the client's change-node event by putting the id into the session input that
    // OnChangeNode reads.
    auto choose = [](Te3_TreeViewServer& t, FakeControlSession& s, const char* id) {
        s.Input["ID"] = id;
        t.OnChangeNode();
    };
    const CommandCase cases[] = {
        {"first top-level add selects; second and grandchild do not",
         [](Te3_TreeViewServer& t, FakeControlSession&) {
             Te3_TreeNodeServer* a = t.AddChild("A", "Folder");
             t.AddChild("B");
             // A1 is sent with parent id 1 and takes id 3 after B, so NextId ends at 4.
             a->AddChild("A1", "Folder");
         },
         {{"tv._AddChild", "0<|>1<|>A<|>Folder"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._AddChild", "1<|>3<|>A1<|>Folder"}},
         0,
         4},
        {"explicit id does not advance the next id",
         [](Te3_TreeViewServer& t, FakeControlSession&) {
             t.AddChild("A");
             // The id 500 is used as given and NextId stays 2, so B gets id 2 and NextId ends at
             // 3.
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
         [&](Te3_TreeViewServer& t, FakeControlSession& s) {
             t.AddChild("A");
             t.AddChild("B");
             choose(t, s, "2");
             // Removing the node that Selected points at resets the selected id to 0.
             node(t, 2)->Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._Delete", "2"}},
         0,
         3},
        {"deleting an ancestor of the selected node clears the selection",
         [&](Te3_TreeViewServer& t, FakeControlSession& s) {
             t.AddChild("A")->AddChild("A1")->AddChild("A11");
             t.AddChild("B");
             choose(t, s, "3");
             // Deleting A also drops A1 and A11, yet the client gets one _Delete, for A only; the
             // selection on A11 is still cleared.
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
         [&](Te3_TreeViewServer& t, FakeControlSession& s) {
             t.AddChild("A");
             t.AddChild("B");
             choose(t, s, "1");
             node(t, 2)->Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"},
          {"tv._SelectNode", "1"},
          {"tv._AddChild", "0<|>2<|>B<|>"},
          {"tv._Delete", "2"}},
         1,
         3},
        {"deleting the last node leaves no selection",
         [&](Te3_TreeViewServer& t, FakeControlSession& s) {
             t.AddChild("A");
             choose(t, s, "0");
             node(t, 1)->Delete();
             // Deleting the root itself sends no command, and the root stays selected until A's
             // deletion clears it.
             t.Delete();
         },
         {{"tv._AddChild", "0<|>1<|>A<|>"}, {"tv._SelectNode", "1"}, {"tv._Delete", "1"}},
         0,
         2},
        {"clear then add starts at id 1 and selects again",
         [](Te3_TreeViewServer& t, FakeControlSession&) {
             t.AddChild("A");
             t.AddChild("B");
             // Clear resets NextId to 1 and re-arms the first-add selection, so C gets id 1 and
             // _SelectNode goes out again.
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
         [&](Te3_TreeViewServer& t, FakeControlSession&) {
             t.AddChild("A");
             node(t, 1)->SetText("Renamed");
             node(t, 1)->EditText();
             node(t, 1)->Select();
             // SelectNode sends any id, even 7, which no node has. Neither this call nor Select
             // changes the server's selected id, which stays 0.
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
        FakeControlSession session;
        // Without a type argument the tree's InitTree adds nothing, so each case's first node gets
        // id 1.
        auto tree = Te3_TreeViewServer::Create(session, "tv");
        // Drops the commands sent during creation, so Expected holds only what Run causes.
        session.TakeOutput();
        c.Run(*tree, session);
        EXPECT_EQ(session.TakeOutput(), c.Expected) << c.Name;
        EXPECT_EQ(tree->GetSelectedId(), c.SelectedId) << c.Name;
        EXPECT_EQ(tree->NextId, c.NextId) << c.Name;
    }
}

class BuiltTreeTest : public ::testing::Test {
protected:
    // ROOT: A(1) [A1(2) [A11(3)]], B(4)
    BuiltTreeTest() : tree(Te3_TreeViewServer::Create(session, "FMFrmMnt.tvTree")) {
        a = tree->AddChild("A");
        a1 = a->AddChild("A1");
        a11 = a1->AddChild("A11");
        b = tree->AddChild("B");
        // Drains the build output so each test sees only the commands it causes.
        session.TakeOutput();
    }

    FakeControlSession session;
    std::unique_ptr<Te3_TreeViewServer> tree;
    Te3_TreeNodeServer* a;
    Te3_TreeNodeServer* a1;
    Te3_TreeNodeServer* a11;
    Te3_TreeNodeServer* b;
};

TEST_F(BuiltTreeTest, NodeQueries) {
    // The root has level -1 and index -1, which puts top-level nodes at level 0.
    EXPECT_EQ(tree->GetLevel(), -1);
    EXPECT_EQ(a->GetLevel(), 0);
    EXPECT_EQ(a11->GetLevel(), 2);
    EXPECT_EQ(tree->GetIndex(), -1);
    EXPECT_EQ(b->GetIndex(), 1);
    EXPECT_EQ(a11->GetTreeView(), tree.get());
    EXPECT_EQ(a->GetItem(0), a1);
    // A has one child, so any index outside 0 throws EListError, including negatives.
    EXPECT_THROW(a->GetItem(1), EListError);
    EXPECT_THROW(a->GetItem(-1), EListError);
    // FindChild compares text case-sensitively and looks only at direct children, so "b" and the
    // grandchild A1 are not found.
    EXPECT_EQ(tree->FindChild("B"), b);
    EXPECT_EQ(tree->FindChild("b"), nullptr);
    EXPECT_EQ(tree->FindChild("A1"), nullptr);
    EXPECT_EQ(tree->FindNode(0), tree.get());
    EXPECT_EQ(tree->FindNode(3), a11);
    EXPECT_EQ(tree->FindNode(99), nullptr);
    // FindNodeById searches only the subtree under the given node, so A1 cannot reach A (id 1)
    // above it.
    EXPECT_EQ(Te3_TreeViewServer::FindNodeById(a1, 1), nullptr);
}

TEST_F(BuiltTreeTest, FindNodeWalksEachNodeBeforeItsChildren) {
    // Ids given by the caller may repeat; the first in pre-order wins.
    Te3_TreeNodeServer* late = tree->AddChild("Late", "", 3);
    // Ids given by the caller can repeat, and FindNode searches in pre-order. A11, under A, comes
    // before the later top-level node Late; once A's subtree is deleted, Late is found.
    EXPECT_EQ(tree->FindNode(3), a11);
    a->Delete();
    EXPECT_EQ(tree->FindNode(3), late);
}

TEST_F(BuiltTreeTest, ChangeNodeEventSelectsByInputId) {
    struct Case {
        const char* Id;
        std::function<Te3_TreeNodeServer*()> Expected;
    };
    // The text "abc" selects the root just as "0" does, while an unknown number such as 99 clears
    // the selection to null.
    const Case cases[] = {
        {"3", [&] { return a11; }},
        {"0", [&] { return tree.get(); }},
        {"abc", [&] { return tree.get(); }},
        {"99", [] { return nullptr; }},
    };
    for (const Case& c : cases) {
        session.Input["ID"] = c.Id;
        ASSERT_TRUE(session.Fire("FMFrmMnt.tvTree_OnChangeNode"));
        EXPECT_EQ(tree->Selected, c.Expected()) << c.Id;
    }
    // Selecting through the event sends nothing back to the client.
    EXPECT_TRUE(session.Output.empty());
}

TEST_F(BuiltTreeTest, EditedNodeEventRenamesOnlyAKnownNode) {
    // The rename changes only server state and sends no command. An unknown id renames nothing and
    // adds no node.
    session.Input = {{"ID", "2"}, {"Text", "Renamed"}};
    ASSERT_TRUE(session.Fire("FMFrmMnt.tvTree_OnEditedNode"));
    EXPECT_EQ(a1->Text, "Renamed");

    session.Input = {{"ID", "42"}, {"Text", "Lost"}};
    ASSERT_TRUE(session.Fire("FMFrmMnt.tvTree_OnEditedNode"));
    EXPECT_EQ(tree->FindChild("Lost"), nullptr);
    EXPECT_EQ(a->Text, "A");
    EXPECT_EQ(a1->Text, "Renamed");
    EXPECT_TRUE(session.Output.empty());
}

TEST_F(BuiltTreeTest, FailedAddTakesTheNodeOutAgain) {
    // FailOn makes the session fail that command. The throw from AddChild must leave A with only
    // A1, so the node added before sending is taken out again.
    session.FailOn = "FMFrmMnt.tvTree._AddChild";
    EXPECT_THROW(a->AddChild("Broken"), Exception);
    EXPECT_EQ(a->GetCount(), 1);
    EXPECT_EQ(a->FindChild("Broken"), nullptr);
}

TEST(TreeViewLifetimeTest, EventsOfAFreedTreeDoNothingAndANewTreeTakesThemOver) {
    FakeControlSession session;
    auto first = Te3_TreeViewServer::Create(session, "tvMove");
    first->AddChild("A");
    // The freed tree's handler stays registered: Fire still answers true, but firing it must touch
    // nothing.
    first.reset();
    session.Input["ID"] = "1";
    EXPECT_TRUE(session.Fire("tvMove_OnChangeNode"));

    // Creating under the same name re-binds the handlers to the new tree, so id 1 now selects B.
    auto second = Te3_TreeViewServer::Create(session, "tvMove");
    second->AddChild("B");
    EXPECT_TRUE(session.Fire("tvMove_OnChangeNode"));
    EXPECT_EQ(second->GetSelectedId(), 1);
    EXPECT_EQ(second->Selected->Text, "B");
}

} // namespace
} // namespace eqir
