/*
 * Builds the privilege check tree on the client and keeps its check state on the server. InitTree
 * reads every privilege row first and then places each node recursively after its parent. State
 * lives in the string sets checked_ and grayed_, and every change is mirrored to the client as an
 * "._Image" command. ToggleNode sets a whole subtree and then walks up the ancestors. LoadChecks
 * resets all images and replays the stored ids through ToggleNode, while GetCheckedLeafIds reads
 * back only childless checked nodes. InitTree must run first, because the other methods find their
 * nodes through FindNode.
 */
#include "admin/lists/rights_tree.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/uid_list.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"

#include <functional>
#include <map>
#include <vector>

namespace eqir {

namespace {

// One privilege row; Parent is 0 when uidparent is null.
struct TPrivilegeNode {
    std::int32_t Parent = 0;
    std::string Name;
};

} // namespace

TRightsTreeList::TRightsTreeList(TServerUser& user, std::string controlName, TAdmin& admin)
    : Te3_TreeViewServer(user, std::move(controlName)), admin_(admin) {}

void TRightsTreeList::InitTree() {
    SendCommand("._MaxTextLen", "64");
    User->AddOutput(ControlName + ".HideSelection", Variant(false));
    SendCommand("._ImageHeight", "13");
    SendCommand("._ImageWidth", "13");
    TLocalQuery q(&admin_.Database());
    q.SetSQL("SELECT u.* FROM eusers u WHERE u.utype = :utype ORDER BY u.uidparent, u.uname");
    q.ParamByName("utype").SetAsInteger(KindPrivilege);
    std::vector<std::int32_t> order;
    std::map<std::int32_t, TPrivilegeNode> rows;
    for (q.Open(); !q.Eof(); q.Next()) {
        const std::int32_t uid = q.FieldByName("uid").AsInteger();
        if (uid == HiddenPrivilegeId)
            continue;
        const TField& parent = q.FieldByName("uidparent");
        const TField& name = q.FieldByName("uname");
        rows[uid] = {parent.IsNull() ? 0 : parent.AsInteger(),
                     name.IsNull() ? std::string() : name.AsString()};
        order.push_back(uid);
    }
    // A child may come before its parent: each row is placed after its parent; a loop or a
    // missing parent puts it under the root.
    std::map<std::int32_t, Te3_TreeNodeServer*> placed;
    std::set<std::int32_t> placing;
    // Memoised through placed; placing holds the uids on the current recursion path. Example: A's
    // parent is B and B's parent is A. Placing A first places B, which finds A in placing and goes
    // under the root, and A is then added under B.
    std::function<Te3_TreeNodeServer*(std::int32_t)> place = [&](std::int32_t uid) {
        if (auto it = placed.find(uid); it != placed.end())
            return it->second;
        placing.insert(uid);
        // The uid always exists in rows: it comes from order, or from a parent already checked
        // with rows.count.
        const TPrivilegeNode& row = rows[uid];
        Te3_TreeNodeServer* parent = this;
        if (row.Parent != 0 && rows.count(row.Parent) && !placing.count(row.Parent))
            parent = place(row.Parent);
        Te3_TreeNodeServer* node = parent->AddChild(
            User->TranslateText(row.Name, 2, User->Language), "3_uncheck", uid);
        placing.erase(uid);
        placed[uid] = node;
        return node;
    };
    for (const std::int32_t uid : order)
        place(uid);
}

void TRightsTreeList::SendImage(const Te3_TreeNodeServer& node, const char* image) {
    SendCommand("._Image", std::to_string(node.Id) + "<|>" + image);
}

// The root is skipped. The id leaves both sets first, so a node is in at most one of them.
void TRightsTreeList::SetState(Te3_TreeNodeServer& node, TState state) {
    if (&node == this)
        return;
    const std::string id = std::to_string(node.Id);
    checked_.erase(id);
    grayed_.erase(id);
    if (state == TState::Checked)
        checked_.insert(id);
    else if (state == TState::Grayed)
        grayed_.insert(id);
    SendImage(node, state == TState::Checked  ? "Checked"
                    : state == TState::Grayed ? "Grayed"
                                              : "3_uncheck");
}

// Depth-first, each node before its children.
void TRightsTreeList::SetSubtree(Te3_TreeNodeServer& node, bool checked) {
    SetState(node, checked ? TState::Checked : TState::Unchecked);
    for (int i = 0; i < node.GetCount(); ++i)
        SetSubtree(*node.GetItem(i), checked);
}

// On check a parent becomes checked only when all its children are checked; on uncheck it becomes
// unchecked only when none is checked or grayed. The rule then recurses upward. Otherwise the
// parent and every ancestor below the root turn grayed: checking one of two unchecked leaves grays
// their parent and all above it.
void TRightsTreeList::UpdateParents(Te3_TreeNodeServer& node, bool checked) {
    Te3_TreeNodeServer* parent = node.Parent;
    if (!parent || parent == this)
        return;
    bool all = true;
    bool none = true;
    for (int i = 0; i < parent->GetCount(); ++i) {
        const std::int32_t id = parent->GetItem(i)->Id;
        all = all && IsChecked(id);
        none = none && !IsChecked(id) && !IsGrayed(id);
    }
    if ((checked && all) || (!checked && none)) {
        SetState(*parent, checked ? TState::Checked : TState::Unchecked);
        UpdateParents(*parent, checked);
        return;
    }
    for (Te3_TreeNodeServer* p = parent; p && p != this; p = p->Parent)
        SetState(*p, TState::Grayed);
}

void TRightsTreeList::ToggleNode(Te3_TreeNodeServer* node) {
    if (!node)
        node = Selected;
    if (!node || node == this)
        return;
    // A grayed node is not in checked_, so toggling it checks it.
    const bool checked = !IsChecked(node->Id);
    SetSubtree(*node, checked);
    UpdateParents(*node, checked);
}

// Resetting only sends images below the root; the sets are cleared above. Id 0 and ids with no
// node are skipped.
void TRightsTreeList::LoadChecks(const std::string& ids, std::int32_t profile) {
    checked_.clear();
    grayed_.clear();
    std::function<void(Te3_TreeNodeServer&)> uncheck = [&](Te3_TreeNodeServer& node) {
        for (int i = 0; i < node.GetCount(); ++i) {
            SendImage(*node.GetItem(i), "3_uncheck");
            uncheck(*node.GetItem(i));
        }
    };
    uncheck(*this);
    for (const std::int32_t id : ParseUidList(ids)) {
        Te3_TreeNodeServer* node = id == 0 ? nullptr : FindNode(id);
        if (node)
            ToggleNode(node);
    }
    std::string gray;
    // For the administrators' profile, the subtree from FirstUserManagementRight gets Grayed
    // images and its ids are sent, each ended by "\r\n". grayed_ and checked_ are left unchanged,
    // and "._GrayNodes" is sent even when empty.
    Te3_TreeNodeServer* management =
        profile == AdministratorProfileId ? FindNode(FirstUserManagementRight) : nullptr;
    std::function<void(Te3_TreeNodeServer&)> grayAll = [&](Te3_TreeNodeServer& node) {
        SendImage(node, "Grayed");
        gray += std::to_string(node.Id) + "\r\n";
        for (int i = 0; i < node.GetCount(); ++i)
            grayAll(*node.GetItem(i));
    };
    if (management)
        grayAll(*management);
    SendCommand("._GrayNodes", gray);
}

// checked_ holds strings, so ids come out in text order: "100" before "20".
std::string TRightsTreeList::GetCheckedLeafIds() const {
    std::string ids;
    for (const std::string& id : checked_) {
        Te3_TreeNodeServer* node = const_cast<TRightsTreeList*>(this)->FindNode(std::stoi(id));
        if (!node || node->GetCount() != 0)
            continue;
        if (!ids.empty())
            ids += ',';
        ids += id;
    }
    return ids;
}

// Gives the empty text when nothing or the root is selected.
std::string TRightsTreeList::SelectedText() const {
    return Selected && Selected != this ? Selected->Text : std::string();
}

} // namespace eqir
