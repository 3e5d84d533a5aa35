#pragma once
/// The folder access of groups: the groups list that stores a group's folder links when the
/// group is saved, the three-state check tree of folders, and the read-only tree of the
/// folders a group's members may see.

#include "admin/principals/base_user_data_list.h"
#include "app/grid/folder_tree.h"

#include <cstdint>
#include <set>
#include <string>

namespace eqir {

class TAdmin;

/// The folder check tree ("trvFoldersForGroup"); node ids are folder uids. A grayed folder
/// counts as linked: the file manager shows a folder only below a shown parent.
class TFoldersTreeList : public TDBFolderTree {
public:
    TFoldersTreeList(TServerUser& user, std::string controlName);

    /// Templates, then the folders the administering user may see.
    void InitTree() override;
    /// Checks or unchecks the node with its subtree; the parents follow, up to Templates,
    /// which never changes.
    void ToggleNode(Te3_TreeNodeServer* node = nullptr);
    /// Shows the linked folders of a group; ids that name no node are skipped.
    void LoadChecks(const std::string& ids);
    /// The grayed folders, then the checked ones.
    std::string GetLinkedIds() const;
    bool IsChecked(std::int32_t id) const { return checked_.count(std::to_string(id)) != 0; }
    bool IsGrayed(std::int32_t id) const { return grayed_.count(std::to_string(id)) != 0; }

private:
    void SetState(Te3_TreeNodeServer& node, int state); // 0 unchecked, 1 checked, 2 grayed
    void SetSubtree(Te3_TreeNodeServer& node, bool checked);
    void UpdateParents(Te3_TreeNodeServer* node);

    std::set<std::string> checked_;
    std::set<std::string> grayed_;
    /// While true, states change here only; `LoadChecks` then sends the nodes that changed.
    bool quiet_ = false;
    /// Every node's image has been sent since the tree was filled.
    bool imagesSent_ = false;
};

/// The folders the members of a group may see ("trvFoldersSummary").
class TFoldersSummaryTree : public TDBFolderTree {
public:
    using TDBFolderTree::TDBFolderTree;
    /// Replaces the tree by Templates and the folders owned by the shared owner, linked to a
    /// group containing `group`, or linked to `group` itself.
    void LoadForGroup(std::int32_t group);
};

/// The groups of the Folders frame ("sgdGroupsFolders").
class TFolderGroupsDataList : public TBaseUserDataList {
public:
    explicit TFolderGroupsDataList(TAdmin& admin);

    /// The folders linked to the current group as a comma list.
    std::string GetFolderIds();
    /// Replaces the folder links of the group in edit by the folders of `ids`; the group's
    /// other links stay. All or nothing.
    void SaveFolderLinks(const std::string& ids);
    /// The name checks, then the folder tree's links are stored: a failure refuses the save.
    void OnBeforePost() override;
};

} // namespace eqir
