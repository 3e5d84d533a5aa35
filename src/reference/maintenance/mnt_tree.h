#pragma once
/// The code-table viewer's tree "FMFrmMnt.tvTree": one root and one child per maintainable
/// table; choosing a node shows its table in the grid and builds the read-only detail panel
/// from the dictionary's column descriptions.

#include "reference/maintenance/mnt_viewer.h"
#include "server/grid/tree_view_server.h"

#include <cstdint>
#include <string>

namespace eqir {

class TUser;

class TMntTree final : public Te3_TreeViewServer {
public:
    TMntTree(TServerUser& user, std::string controlName, TConstMntE& state);

    /// The base, then the table of the new selection.
    void OnChangeNode() override;
    /// Fills the tree, fully expanded, without a selected node.
    void InitTree() override;

    /// The root captioned by the localize id and a child per table of that id whose program
    /// name is set and which is maintained, in the dictionary's order.
    void FillTree();
    /// The table of the selected node, or of its first child when it has children.
    void SelectCurrentTable();
    /// Shows the table at that position of the table names.
    void SelectTable(int index);

    /// Grid columns and detail editors of the shown table, then the row count.
    void BuildDetailPanel();
    /// The grid row's values in the editors.
    void ShowRow(std::int32_t row);
    /// Empties every editor.
    void ClearRow();

    TConstMntE& State;

private:
    TUser& Session();
    void AddEditor(TMntEditor& editor, const TFQTableColumn& column);
    void FillComboBox(TMntEditor& editor, const TFQTableColumn& column, const std::string& name);
};

} // namespace eqir
