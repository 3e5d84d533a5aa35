/*
 * Keeps a server-side tree of nodes that mirrors a tree control on the client. Each node owns its
 * children. The root is the Te3_TreeViewServer itself, with Id 0 and Text "ROOT", and a node finds
 * it by walking Parent pointers. Changes to nodes are sent as "<ControlName><suffix>" outputs of
 * the session, and only when the top of the node's chain is a tree view; a detached branch changes
 * only locally. Start sets up the control and binds the client's events to handlers. Those
 * handlers reach the view through a shared cell that the destructor clears, so an event arriving
 * after the view is freed does nothing.
 */
#include "server/grid/tree_view_server.h"

#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <algorithm>
#include <array>

namespace eqir {

namespace {

constexpr std::string_view FieldSep = "<|>";

/// The control's events in the order their properties are set.
constexpr std::array<std::string_view, 5> TreeEvents = {"OnChangeNode", "OnCancelEdit",
                                                        "OnEditedNode", "OnEditingNode", "OnEnter"};

// Walks up from node through its parents, so a node counts as inside its own subtree.
bool IsInSubtree(const Te3_TreeNodeServer* node, const Te3_TreeNodeServer* top) {
    for (; node; node = node->Parent) {
        if (node == top) {
            return true;
        }
    }
    return false;
}

} // namespace

Te3_TreeNodeServer* Te3_TreeNodeServer::AddChild(const std::string& text, const std::string& extra,
                                                 std::int32_t id) {
    Te3_TreeViewServer* tree = GetTreeView();
    // The child is linked in before its id is chosen and the command is sent. If either step
    // throws, the catch below unlinks and frees it and the exception goes on to the caller.
    std::unique_ptr<Te3_TreeNodeServer> owned(new Te3_TreeNodeServer);
    Te3_TreeNodeServer* node = owned.get();
    node->Text = text;
    node->Parent = this;
    children_.push_back(std::move(owned));
    try {
        // With no tree above, a TreeNextNodeId request is stored as is.
        node->Id = (id == TreeNextNodeId && tree) ? tree->NextNodeId() : id;
        if (tree) {
            // Sent as "<parent id><|><child id><|><text><|><extra>".
            tree->SendCommand("._AddChild", IntToStr(Id) + std::string(FieldSep) +
                                                IntToStr(node->Id) + std::string(FieldSep) + text +
                                                std::string(FieldSep) + extra);
            // The first node added directly under the root is selected on the client.
            if (this == tree && children_.size() == 1) {
                tree->SelectNode(node->Id);
            }
        }
    } catch (...) {
        auto it = std::find_if(children_.begin(), children_.end(),
                               [node](const auto& child) { return child.get() == node; });
        if (it != children_.end()) {
            children_.erase(it);
        }
        throw;
    }
    return node;
}

void Te3_TreeNodeServer::Delete() {
    // The root has no parent and is never deleted this way.
    if (!Parent) {
        return;
    }
    Te3_TreeViewServer* tree = GetTreeView();
    if (tree) {
        tree->SendCommand("._Delete", IntToStr(Id));
        // The selection is cleared when it lies anywhere in the deleted subtree, before the nodes
        // are freed, so Selected never points at a freed node.
        if (IsInSubtree(tree->Selected, this)) {
            tree->Selected = nullptr;
        }
    }
    auto& siblings = Parent->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [this](const auto& child) { return child.get() == this; });
    // Keep the node alive until it is out of the list: erasing frees *this.
    std::unique_ptr<Te3_TreeNodeServer> self = std::move(*it);
    siblings.erase(it);
    // Emptying the tree also clears the selection.
    if (tree && tree->GetCount() == 0) {
        tree->Selected = nullptr;
    }
}

void Te3_TreeNodeServer::SetText(const std::string& text) {
    Text = text;
    if (Te3_TreeViewServer* tree = GetTreeView()) {
        tree->SendCommand("._SetNodeText", IntToStr(Id) + std::string(FieldSep) + text);
    }
}

void Te3_TreeNodeServer::EditText() {
    if (Te3_TreeViewServer* tree = GetTreeView()) {
        tree->SendCommand("._EditText", IntToStr(Id));
    }
}

void Te3_TreeNodeServer::Select() {
    if (Te3_TreeViewServer* tree = GetTreeView()) {
        tree->SelectNode(Id);
    }
}

Te3_TreeNodeServer* Te3_TreeNodeServer::GetItem(int index) const {
    if (index < 0 || index >= GetCount()) {
        throw EListError("List index out of bounds (" + IntToStr(index) + ")");
    }
    return children_[static_cast<std::size_t>(index)].get();
}

int Te3_TreeNodeServer::GetIndex() const {
    if (!Parent) {
        return -1;
    }
    const auto& siblings = Parent->children_;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == this) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Te3_TreeNodeServer::GetLevel() const {
    // The root is at level -1 and its children at level 0.
    int level = -1;
    for (const Te3_TreeNodeServer* node = Parent; node; node = node->Parent) {
        ++level;
    }
    return level;
}

// Searches direct children only and returns the first whose text matches exactly.
Te3_TreeNodeServer* Te3_TreeNodeServer::FindChild(std::string_view text) const {
    for (const auto& child : children_) {
        if (child->Text == text) {
            return child.get();
        }
    }
    return nullptr;
}

Te3_TreeViewServer* Te3_TreeNodeServer::GetTreeView() {
    Te3_TreeNodeServer* top = this;
    while (top->Parent) {
        top = top->Parent;
    }
    // A null result means the node is not under a tree view, and callers then send nothing.
    return dynamic_cast<Te3_TreeViewServer*>(top);
}

Te3_TreeViewServer::Te3_TreeViewServer(TServerUser& user, std::string controlName)
    : ControlName(std::move(controlName)), User(&user),
      self_(std::make_shared<Te3_TreeViewServer*>(this)) {
    // The root takes Id 0.
    Id = 0;
    Text = "ROOT";
}

Te3_TreeViewServer::~Te3_TreeViewServer() {
    *self_ = nullptr;
}

void Te3_TreeViewServer::Start() {
    // A view without a control name sends nothing and binds no events.
    if (ControlName.empty()) {
        return;
    }
    SendCommand("._ShowImages", "1<|>1");
    BindEvents();
    InitTree();
}

void Te3_TreeViewServer::OnChangeNode() {
    Selected = FindNode(User->GetInputInt("ID"));
}

// Text is set directly rather than through SetText, so the edit the client made is not sent back
// to it.
void Te3_TreeViewServer::OnEditedNode() {
    const std::int32_t id = User->GetInputInt("ID");
    if (Te3_TreeNodeServer* node = FindNode(id)) {
        node->Text = User->GetInputStr("Text");
    }
}

void Te3_TreeViewServer::BindEvents() {
    for (std::string_view event : TreeEvents) {
        // The old handlers are removed before the new bindings, so binding twice leaves one
        // handler per event.
        User->RemoveUserHandler(ControlName + "_" + std::string(event));
    }
    for (std::string_view event : TreeEvents) {
        User->AddOutput(ControlName + "." + std::string(event),
                        Variant(ControlName + "_" + std::string(event)));
    }
    BindHandler("OnChangeNode", &Te3_TreeViewServer::OnChangeNode);
    BindHandler("OnCancelEdit", &Te3_TreeViewServer::OnCancelEdit);
    BindHandler("OnEditedNode", &Te3_TreeViewServer::OnEditedNode);
    BindHandler("OnEnter", &Te3_TreeViewServer::OnEnter);
    BindHandler("OnEditingNode", &Te3_TreeViewServer::OnEditingNode);
}

void Te3_TreeViewServer::BindHandler(const std::string& event,
                                     void (Te3_TreeViewServer::*handler)()) {
    // The lambda holds a copy of self_, not this. The destructor clears the shared cell, so a
    // handler that outlives the view skips the call.
    User->SetUserHandler(ControlName + "_" + event, [self = self_, handler](TServerUser&) {
        if (Te3_TreeViewServer* tree = *self) {
            (tree->*handler)();
        }
    });
}

Te3_TreeNodeServer* Te3_TreeViewServer::FindNodeById(Te3_TreeNodeServer* node, std::int32_t id) {
    if (!node) {
        return nullptr;
    }
    // Iterative pre-order walk: deep trees must not cost stack.
    std::vector<Te3_TreeNodeServer*> pending{node};
    while (!pending.empty()) {
        Te3_TreeNodeServer* current = pending.back();
        pending.pop_back();
        if (current->Id == id) {
            return current;
        }
        // Children are pushed in reverse so the first child is examined first, which gives
        // pre-order. The first node in that order with the id wins.
        for (auto it = current->children_.rbegin(); it != current->children_.rend(); ++it) {
            pending.push_back(it->get());
        }
    }
    return nullptr;
}

void Te3_TreeViewServer::SelectNode(std::int32_t id) {
    SendCommand("._SelectNode", IntToStr(id));
}

void Te3_TreeViewServer::FullExpand() {
    SendCommand("._FullExpand", "");
}

void Te3_TreeViewServer::Clear() {
    SendCommand("._Clear", "");
    children_.clear();
    Selected = nullptr;
    // Node ids start again at 1 after a clear; the root keeps 0.
    NextId = 1;
}

void Te3_TreeViewServer::SendCommand(std::string_view suffix, const std::string& value) {
    // The property is the control name plus the suffix, for example "Tree1._Delete".
    User->AddOutput(ControlName + std::string(suffix), Variant(value));
}

} // namespace eqir
