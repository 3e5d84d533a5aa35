#pragma once
/// The server's mirror of a tree control shown by the GUI engine: it numbers the nodes, sends
/// every change to the control as an OUTPUT command and keeps the node the user selected.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TServerUser;
class Te3_TreeViewServer;

/// The id that asks AddChild for the tree's next free id.
inline constexpr std::int32_t TreeNextNodeId = 2147483647;

/// One node of a tree; it owns its children, so freeing a node frees its subtree.
class Te3_TreeNodeServer {
public:
    virtual ~Te3_TreeNodeServer() = default;
    Te3_TreeNodeServer(const Te3_TreeNodeServer&) = delete;
    Te3_TreeNodeServer& operator=(const Te3_TreeNodeServer&) = delete;

    /// Appends a child and shows it on the client; the first top-level node is also selected
    /// there. The id TreeNextNodeId takes the tree's next id. On failure the child is removed
    /// again and the error passes on.
    virtual Te3_TreeNodeServer* AddChild(const std::string& text, const std::string& extra = "",
                                         std::int32_t id = TreeNextNodeId);
    /// Removes this node and its subtree here and on the client; the root is never deleted.
    /// The node is freed: do not use it afterwards.
    void Delete();
    /// Changes the caption here and on the client.
    void SetText(const std::string& text);
    /// Starts editing the caption in place on the client.
    void EditText();
    /// Selects the node on the client (the selection here follows the client's event).
    void Select();

    /// Child by position; raises EListError outside 0..GetCount()-1.
    Te3_TreeNodeServer* GetItem(int index) const;
    /// Number of direct children.
    int GetCount() const { return static_cast<int>(children_.size()); }
    /// Position among the parent's children; -1 for the root.
    int GetIndex() const;
    /// -1 for the root, 0 for its children, one more per level below.
    int GetLevel() const;
    /// First direct child whose text equals text exactly (case-sensitive), or none.
    Te3_TreeNodeServer* FindChild(std::string_view text) const;
    /// The tree at the top of this node's chain of parents.
    Te3_TreeViewServer* GetTreeView();

    std::int32_t Id = 0;
    /// Free for the tree's owner; the base never sets or reads it.
    std::any Data;
    std::string Text;
    Te3_TreeNodeServer* Parent = nullptr;

protected:
    Te3_TreeNodeServer() = default;

private:
    friend class Te3_TreeViewServer;
    std::vector<std::unique_ptr<Te3_TreeNodeServer>> children_;
};

/// A tree control of one session, which is also the tree's invisible root (Id 0, "ROOT").
/// Build one with Create so that it binds its events and fills itself (InitTree).
class Te3_TreeViewServer : public Te3_TreeNodeServer {
public:
    /// Root fields only; Create does the rest.
    Te3_TreeViewServer(TServerUser& user, std::string controlName);
    ~Te3_TreeViewServer() override;

    /// Makes a tree of class T (constructor arguments: session, control name, args...); with a
    /// control name it shows images, binds the events and calls InitTree, in this order.
    template <class T = Te3_TreeViewServer, class... Args>
    static std::unique_ptr<T> Create(TServerUser& user, std::string controlName, Args&&... args) {
        auto tree = std::make_unique<T>(user, std::move(controlName), std::forward<Args>(args)...);
        tree->Start();
        return tree;
    }

    /// The client's selection changed (INPUT "ID"); an unknown id selects none, 0 the root.
    virtual void OnChangeNode();
    virtual void OnCancelEdit() {}
    /// The client finished editing a caption (INPUT "ID", "Text"); nothing is sent back.
    virtual void OnEditedNode();
    virtual void OnEditingNode() {}
    virtual void OnEnter() {}
    /// Fills the tree; nothing in the base.
    virtual void InitTree() {}
    /// Replaces the session handlers of the five events with this tree's and sets the
    /// control's event properties.
    virtual void BindEvents();

    /// Returns NextId and advances it.
    std::int32_t NextNodeId() { return NextId++; }
    /// Id of the selected node, 0 when none.
    std::int32_t GetSelectedId() const { return Selected ? Selected->Id : 0; }
    /// Depth-first search from the root (the root itself first); none when absent.
    Te3_TreeNodeServer* FindNode(std::int32_t id) { return FindNodeById(this, id); }
    /// Depth-first search from a node, the node itself first.
    static Te3_TreeNodeServer* FindNodeById(Te3_TreeNodeServer* node, std::int32_t id);
    /// Selects a node on the client; Selected follows the client's event.
    void SelectNode(std::int32_t id);
    /// Expands every node on the client.
    void FullExpand();
    /// Removes every node here and on the client; ids start at 1 again.
    void Clear();
    /// Sends ControlName + suffix := value to the client.
    void SendCommand(std::string_view suffix, const std::string& value);

    std::int32_t NextId = 1;
    std::string ControlName;
    Te3_TreeNodeServer* Selected = nullptr;
    TServerUser* User;

private:
    void Start();
    void BindHandler(const std::string& event, void (Te3_TreeViewServer::*handler)());

    /// Shared with the registered handlers, which do nothing once the tree is gone.
    std::shared_ptr<Te3_TreeViewServer*> self_;
};

} // namespace eqir
