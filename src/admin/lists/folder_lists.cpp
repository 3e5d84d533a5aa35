/*
 * Keeps the three-state folder check tree of a group, fills the read-only tree of folders a
 * group's members may see, and stores a group's folder links when the group is saved. The check
 * tree holds its states as two sets of folder id strings, checked_ and grayed_. SetState is the
 * only place that changes them and, unless quiet_ is set, sends the client the node's image.
 * ToggleNode and LoadChecks reach SetState through SetSubtree and UpdateParents.
 * TFolderGroupsDataList::OnBeforePost reads the tree's GetLinkedIds and passes them to
 * ReplaceLinks under the admin transaction.
 */
#include "admin/lists/folder_lists.h"

#include "admin/lists/link_replace.h"
#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/uid_list.h"
#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/exception.h"

#include <functional>
#include <unordered_map>

namespace eqir {

namespace {

// The Templates caption comes from the session's library constants and labels the first node of
// both trees.
std::string TemplatesCaption(TServerUser& user) {
    TLibConsts captions;
    FillLibConsts(captions, user);
    return captions.TemplatesName;
}

} // namespace

// ------------------------------------------------------------------------- check tree

namespace {

// State 1 maps to "Checked", 2 to "Grayed", and any other value to the unchecked image.
const char* ImageOf(int state) {
    return state == 1 ? "Checked" : state == 2 ? "Grayed" : "3_uncheck";
}

} // namespace

TFoldersTreeList::TFoldersTreeList(TServerUser& user, std::string controlName)
    : TDBFolderTree(user, std::move(controlName)) {
    AddDefaultFolder = false;
}

void TFoldersTreeList::InitTree() {
    // Both sets and the sent flag are reset before the tree is refilled, so the next LoadChecks
    // sends every node's image again.
    checked_.clear();
    grayed_.clear();
    imagesSent_ = false;
    // Templates is added before the base fills the folders, so it is the tree's first node.
    AddChild(TemplatesCaption(*User), "Templates", TemplatesFolderId);
    TDBFolderTree::InitTree();
    User->AddOutput(ControlName + ".RowSelect", Variant(false));
    User->AddOutput(ControlName + ".HideSelection", Variant(false));
}

void TFoldersTreeList::SetState(Te3_TreeNodeServer& node, int state) {
    // The tree itself is the root of every walk and keeps no state of its own.
    if (&node == this)
        return;
    // States are keyed by the id as a decimal string, the same form that IsChecked looks up and
    // GetLinkedIds joins.
    const std::string id = std::to_string(node.Id);
    // Erasing from both sets first keeps a node in at most one of them; state 0 leaves it in
    // neither.
    checked_.erase(id);
    grayed_.erase(id);
    if (state == 1)
        checked_.insert(id);
    else if (state == 2)
        grayed_.insert(id);
    if (!quiet_)
        SendCommand("._Image", id + "<|>" + ImageOf(state));
}

void TFoldersTreeList::SetSubtree(Te3_TreeNodeServer& node, bool checked) {
    // Every descendant gets the same state, depth first; this walk never sets grayed.
    SetState(node, checked ? 1 : 0);
    for (int i = 0; i < node.GetCount(); ++i)
        SetSubtree(*node.GetItem(i), checked);
}

void TFoldersTreeList::UpdateParents(Te3_TreeNodeServer* node) {
    // Walks up from node and stops at the root or at Templates, so Templates never changes. Each
    // node becomes checked when every child is checked (or it has no children), otherwise grayed;
    // this walk never unchecks a parent. Example: children A checked and B unchecked make the
    // parent grayed.
    for (; node && node != this && node->Id != TemplatesFolderId; node = node->Parent) {
        bool all = true;
        for (int i = 0; i < node->GetCount(); ++i)
            all = all && IsChecked(node->GetItem(i)->Id);
        SetState(*node, all ? 1 : 2);
    }
}

void TFoldersTreeList::ToggleNode(Te3_TreeNodeServer* node) {
    // With no node given, the selected node is toggled.
    if (!node)
        node = Selected;
    if (!node || node == this || node->Id == TemplatesFolderId)
        return;
    // The new state is the opposite of the node's own checked state, so toggling a grayed node
    // checks its whole subtree.
    SetSubtree(*node, !IsChecked(node->Id));
    // Parents are recomputed only after the subtree has its new state, because each parent reads
    // its children's states.
    UpdateParents(node->Parent);
}

void TFoldersTreeList::LoadChecks(const std::string& ids) {
    // The states are worked out here first; the client gets the image of each node whose state
    // changed (of every node the first time), not one per node of a large tree.
    const std::set<std::string> wasChecked = std::move(checked_), wasGrayed = std::move(grayed_);
    checked_.clear();
    grayed_.clear();
    // quiet_ stops SetState from sending while the states are rebuilt; the walk below sends them.
    quiet_ = true;
    // Each listed folder and its ancestors go through UpdateParents: a listed leaf becomes
    // checked, and a listed folder with unlisted children becomes grayed. Id 0 and ids without a
    // node are skipped.
    for (const std::int32_t id : ParseUidList(ids))
        if (Te3_TreeNodeServer* node = id == 0 ? nullptr : FindNode(id))
            UpdateParents(node);
    quiet_ = false;
    // Gives 0, 1 or 2 for an id in a given pair of sets, so the old and new states can be
    // compared.
    auto stateIn = [](const std::string& id, const std::set<std::string>& checked,
                      const std::set<std::string>& grayed) {
        return checked.count(id) ? 1 : grayed.count(id) ? 2 : 0;
    };
    std::function<void(Te3_TreeNodeServer&)> send = [&](Te3_TreeNodeServer& node) {
        for (int i = 0; i < node.GetCount(); ++i) {
            Te3_TreeNodeServer& child = *node.GetItem(i);
            const std::string id = std::to_string(child.Id);
            const int state = stateIn(id, checked_, grayed_);
            // On the first send every node gets its image; after that, only nodes whose state
            // differs from the one before this call.
            if (!imagesSent_ || state != stateIn(id, wasChecked, wasGrayed))
                SendCommand("._Image", id + "<|>" + ImageOf(state));
            send(child);
        }
    };
    send(*this);
    imagesSent_ = true;
    // Templates, when present, is sent grayed and named in the gray node list; otherwise the list
    // is sent empty.
    if (FindNode(TemplatesFolderId)) {
        SendCommand("._Image", std::to_string(TemplatesFolderId) + "<|>Grayed");
        SendCommand("._GrayNodes", std::to_string(TemplatesFolderId) + "\r\n");
    } else {
        SendCommand("._GrayNodes", "");
    }
}

std::string TFoldersTreeList::GetLinkedIds() const {
    std::string ids;
    // Grayed ids come before checked ones, each set in string order (so "10" comes before "9");
    // both count as linked.
    for (const auto* set : {&grayed_, &checked_})
        for (const std::string& id : *set) {
            if (!ids.empty())
                ids += ',';
            ids += id;
        }
    return ids;
}

// ----------------------------------------------------------------------- summary tree

void TFoldersSummaryTree::LoadForGroup(std::int32_t group) {
    // Templates is added before the query so that its node is in the map below and can act as a
    // parent.
    Clear();
    AddChild(TemplatesCaption(*User), "Templates", TemplatesFolderId);
    TLocalQuery q(Session().Database.get());
    // The ids first, each set through its index, then their rows: three IN tests on every
    // folder row made the engine read all folders and run the subqueries for each.
    q.SetSQL("SELECT e.UID, e.UIDParent, e.UName FROM EUsers e JOIN (SELECT p.UID FROM UPerm p "
             "WHERE p.UID_OBJ = 209 AND p.UID_OWNER = :shared UNION SELECT ui.UID FROM uinherit "
             "ui JOIN u_p_groups_parent(:g) folders ON folders.id_parent = ui.uidp UNION SELECT "
             "ui.UID FROM uinherit ui WHERE ui.uidp = :g) ids ON ids.UID = e.UID WHERE e.UType = "
             "6 AND (e.UID > 50010 OR e.UID < 50000) ORDER BY e.UIDParent, e.UName");
    q.ParamByName("shared").SetAsInteger(SharedFolderOwnerId);
    q.ParamByName("g").SetAsInteger(group);
    // Maps a folder id to its node; a null parent is read as 0, the tree itself.
    std::unordered_map<std::int32_t, Te3_TreeNodeServer*> nodes{
        {0, this}, {TemplatesFolderId, FindNode(TemplatesFolderId)}};
    for (q.Open(); !q.Eof(); q.Next()) {
        const std::int32_t id = q.Fields(0).AsInteger();
        const std::int32_t parentId = q.Fields(1).IsNull() ? 0 : q.Fields(1).AsInteger();
        // A row is added only if its parent is already in the map (the root, Templates or a folder
        // from an earlier row); otherwise, or when the id is already present, the row is skipped.
        auto parent = nodes.find(parentId);
        if (parent == nodes.end() || nodes.count(id))
            continue;
        nodes.emplace(
            id, parent->second->AddChild(q.Fields(2).AsString(), ImageFor(parent->second), id));
    }
    // Siblings are sorted only after all rows are in, since rows arrive ordered by parent id.
    SortFolders();
    SendCommand("._FullExpand", "");
}

// ------------------------------------------------------------------------ groups list

TFolderGroupsDataList::TFolderGroupsDataList(TAdmin& admin)
    : TBaseUserDataList(admin, KindGroup, "sgdGroupsFolders") {}

// Joins, with commas, the uids of folder rows (utype 6) linked under the current group; the result
// is empty when there are none.
std::string TFolderGroupsDataList::GetFolderIds() {
    TLocalQuery q(&Admin().Database());
    q.SetSQL("SELECT i.uid, i.uidp FROM uinherit i, eusers u WHERE u.uid = i.uid AND i.uidp = "
             ":uidp AND u.utype = 6");
    q.ParamByName("uidp").SetAsInteger(GetCurrentUid());
    std::string ids;
    for (q.Open(); !q.Eof(); q.Next()) {
        if (!ids.empty())
            ids += ',';
        ids += q.Fields(0).AsString();
    }
    return ids;
}

void TFolderGroupsDataList::SaveFolderLinks(const std::string& ids) {
    // Nothing is stored when no group is in edit.
    if (EditedUid().empty())
        return;
    // The transaction and lock come first; a read-only administration is then aborted with EAbort
    // before any link changes.
    Admin().StartTransactionAndLock();
    if (Admin().ReadOnly)
        throw EAbort();
    // The delete removes only this group's links to folder rows, so its other links stay;
    // ReplaceLinks then inserts the listed ids that are folders. std::stoi throws on a non-numeric
    // EditedUid.
    ReplaceLinks(Admin().Database(), std::stoi(EditedUid()),
                 "DELETE FROM uinherit WHERE uidp = :uidp AND uid in (SELECT uid FROM eusers u "
                 "WHERE utype = 6)",
                 KindFolder, ids);
}

// The base checks run first. Links are stored only when the access tree is a TFoldersTreeList, and
// an exception from either step refuses the save.
void TFolderGroupsDataList::OnBeforePost() {
    TBaseUserDataList::OnBeforePost();
    if (auto* tree = dynamic_cast<TFoldersTreeList*>(Admin().FolderAccessTree.get()))
        SaveFolderLinks(tree->GetLinkedIds());
}

} // namespace eqir
