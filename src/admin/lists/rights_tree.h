#pragma once
/// The three-state check tree of every privilege, in which the privileges of the selected
/// profile are ticked: a node is checked, grayed (some but not all privileges below it are
/// checked) or unchecked.

#include "server/grid/tree_view_server.h"

#include <cstdint>
#include <set>
#include <string>

namespace eqir {

class TAdmin;

/// The privilege tree ("trvProfilesPrivilegesForProfile"); node ids are privilege uids.
class TRightsTreeList : public Te3_TreeViewServer {
public:
    TRightsTreeList(TServerUser& user, std::string controlName, TAdmin& admin);

    /// Every privilege but the hidden one, each under its parent (read first, placed after,
    /// so that the order of the rows does not matter).
    void InitTree() override;
    /// Checks an unchecked or grayed node with its subtree, else unchecks them, and updates
    /// the ancestors; the selected node when none is given; the root never changes.
    void ToggleNode(Te3_TreeNodeServer* node = nullptr);
    /// Shows the stored privileges of `profile` (a comma list of leaf ids); ids that name no
    /// node are skipped. For the administrators' profile the user-management subtree is
    /// reported grayed ("._GrayNodes").
    void LoadChecks(const std::string& ids, std::int32_t profile);
    /// The checked leaves, joined with commas.
    std::string GetCheckedLeafIds() const;
    /// Text of the selected node; empty when none.
    std::string SelectedText() const;
    bool IsChecked(std::int32_t id) const { return checked_.count(std::to_string(id)) != 0; }
    bool IsGrayed(std::int32_t id) const { return grayed_.count(std::to_string(id)) != 0; }

private:
    enum class TState { Unchecked, Checked, Grayed };
    void SetState(Te3_TreeNodeServer& node, TState state);
    void SetSubtree(Te3_TreeNodeServer& node, bool checked);
    void UpdateParents(Te3_TreeNodeServer& node, bool checked);
    void SendImage(const Te3_TreeNodeServer& node, const char* image);

    TAdmin& admin_;
    // Sorted texts, as the leaves are reported in this order.
    std::set<std::string> checked_;
    std::set<std::string> grayed_;
};

} // namespace eqir
