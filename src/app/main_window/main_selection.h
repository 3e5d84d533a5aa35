#pragma once
/// The main window's row selection, status views, search, sort and column items, and the
/// enabling of its popup menus, Workflow menu and folder items. The enabling rules are
/// tables of item → rule over facts gathered once from the current row and the selection;
/// what the client shows is cosmetic, as every command checks again on the server.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace eqir {

class TUser;

/// What the enabling rules read about the current row, the selection and the client.
struct TSelectionFacts {
    /// The grid has rows.
    bool Rows = false;
    /// The current row's status letter.
    char Status = ' ';
    /// The grid shows the trash.
    bool Trash = false;
    /// Nothing is selected beside the current row.
    bool Single = true;
    /// Every selected row has the current row's status.
    bool SameStatus = true;
    /// The current and every selected form are signed (asked only where a rule needs it).
    bool SignedAll = false;
    /// The current and every selected form are all signed or all unsigned.
    bool SameSigned = true;
    /// The current and every selected row's form type has a recent build.
    bool Recent = false;
    /// The current row's form type is the fee-payment tool.
    bool PaymentTool = false;
    /// The current row's form type can be converted (an entry of the conversion table).
    bool Convertible = false;
    /// The current row's form type is missing or only viewed.
    bool ViewOnlyType = true;
    /// The current form has red validation errors.
    bool RedErrors = false;
    /// The step buttons as the client shows them, sent with the popup event.
    bool ForwardEnabled = false;
    bool BackwardEnabled = false;
    /// The current form and the selected forms, each once (current first).
    std::vector<std::int32_t> FormIDs;

    /// Rows, and the status is one of the letters, and (unless allowed) not in the trash.
    bool In(std::string_view letters, bool trashAllowed = false) const;
};

/// One menu item property and the rule that sets it.
struct TSelectionRule {
    std::string_view Item;
    bool (*Rule)(const TSelectionFacts& facts);
};

/// The application popup's items ("Visible"), in the order they are sent.
extern const std::array<TSelectionRule, 20> ApplicationPopupRules;
/// The Workflow menu's items ("Enabled"); here the trash never counts.
extern const std::array<TSelectionRule, 6> WorkflowRules;

/// What the folder items read: the folder the grid shows, whether the grid is empty and
/// whether the folder holds forms in itself or below.
struct TFolderFacts {
    std::int32_t FolderID = 0;
    bool GridEmpty = true;
    bool FormsBelow = true;

    bool Editable() const;
    bool Renameable() const;
    bool SubFolders() const;
    bool Deletable() const;
};

struct TFolderRule {
    std::string_view Item;
    bool (*Rule)(const TFolderFacts& facts);
};

/// The folder menu's and popup's items, in the order they are sent.
extern const std::array<TFolderRule, 10> FolderItemRules;

/// The status view of each status button 0..4: all, drafts, ready to sign, ready to send,
/// sent.
inline constexpr std::array<std::int32_t, 5> StatusViewOfButton{0, 3, 4, 5, 6};

/// The right to empty the trash.
inline constexpr std::int32_t EmptyTrashRight = 20115;

// ---- handlers (rows of the main window's event table) ----
void SelectGridRows(TUser& session);
void UpdateFileList(TUser& session);
void EnableByFocus(TUser& session);
void SelectAllRows(TUser& session);
void ShowStatusView(TUser& session);
void ClickStatusButton(TUser& session);
void EnableApplicationPopup(TUser& session);
void EnableWorkflowMenu(TUser& session);
void EnableFolderItems(TUser& session);
void SearchGrid(TUser& session);
void RestartSearch(TUser& session);
void ResetSearch(TUser& session);
void SortByColumn(TUser& session);
void SortAscending(TUser& session);
void SortDescending(TUser& session);
void ToggleColumn(TUser& session);
void MainKeyDown(TUser& session);
void EmptyTrash(TUser& session);
void ManageFees(TUser& session);

} // namespace eqir
