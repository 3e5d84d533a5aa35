/*
 * Implements the main window's handlers for selecting rows, status views, search, sort, columns,
 * keys, trash and fees, and the rule tables that enable its menus. Each enabling handler builds
 * TSelectionFacts once from the session's form list with GatherFacts. When a rule needs
 * signatures, it asks the executor through AskSignatures. It then walks a rule table and sends one
 * output per item. Folder items work the same way, over TFolderFacts built from the grid's folder
 * and the folder tree. Handlers share state only through the session (FormList, FolderTree,
 * Options, Executor, ExecState), and several hand the next step back to the client as a
 * "Client._Callback" event.
 */
#include "app/main_window/main_selection.h"

#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/main_window/main_commands.h"
#include "app/main_window/main_form.h"
#include "app/settings/options_item.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <optional>
#include <string>

namespace eqir {

namespace {

// These names are compared with the focused control that the client reports under
// ActiveControlInput. GridControl also prefixes grid outputs such as "sgdFileList._Row".
constexpr const char* GridControl = "sgdFileList";
constexpr const char* TreeControl = "trvFolders";
constexpr const char* ActiveControlInput = "FMFrmMain.ActiveControl.Name";

/// A decimal number sent by the client (a leading "-" allowed); none for anything else.
std::optional<std::int32_t> DecimalInput(TUser& session, const char* name) {
    // The text is trimmed first, so spaces around an otherwise valid number from the client do not
    // make it fail.
    return TryDecimalToInt(Trim(session.GetInputStr(name)));
}

/// The digit ending the sender's name; none when it ends otherwise.
std::optional<int> SenderDigit(TUser& session) {
    // Only the last character is read: "mniStatus3" gives 3, but "mniSort12" gives 2. Names that
    // end in a two-digit number therefore yield only their final digit.
    const std::string sender = session.GetInputStr("Sender");
    if (sender.empty() || sender.back() < '0' || sender.back() > '9')
        return std::nullopt;
    return sender.back() - '0';
}

/// Runs the handler of another row of the main window's table (so its own checks run).
void RunMainEvent(TUser& session, std::string_view name) {
    // The row is looked up by name rather than its handler being called directly, so a key press
    // runs the same handler, with the same checks, as the menu item. A name missing from the
    // table, or a row without a handler, does nothing.
    if (const TMainEventRow* row = FindMainEvent(name); row && row->Handler)
        row->Handler(session);
}

/// The facts of the current row and the selection. The selected rows are read together;
/// the current row's loaded fields stay as they are, so it is still current afterwards.
TSelectionFacts GatherFacts(TUser& session, TDBFormList& list) {
    TSelectionFacts facts;
    const TUserOptions& options = *session.Options;
    // Rows, Status, Trash and RedErrors come from the current row alone. PaymentTool, ViewOnlyType
    // and Convertible come from the current row's form type.
    facts.Rows = list.RecordCount > 0;
    facts.Status = list.RowStatus;
    facts.Trash = list.InTrash();
    facts.RedErrors = list.HasRedErrors();
    facts.PaymentTool = options.IsPaymentTool(list.FormAppl, list.FormTyp);
    const TOptionsItem* type = options.FindFormItem(list.FormAppl, list.FormTyp);
    // A form type missing from the options counts as view-only and, through the null check below,
    // as not convertible.
    facts.ViewOnlyType = !type || type->ViewOnly;
    facts.Convertible = type && !options.ConvertTable.Values(type->FormCode).empty();
    facts.Recent = options.IsRecentFormBuild(list.FormAppl, list.FormTyp);
    // The current form goes in first, so it is always checked for signatures, even when nothing
    // else is selected.
    facts.FormIDs.push_back(list.FormID);

    const std::vector<std::int32_t> selected = list.SelectedRows();
    // Single depends only on the selection list being empty. A selected row that RowsAt cannot
    // read comes back empty and is skipped, so it affects neither SameStatus nor Recent.
    facts.Single = list.Selection.empty();
    for (const std::optional<TFormListRow>& row : list.RowsAt(selected)) {
        if (!row)
            continue;
        // An empty status counts as ' '. Example: the current row is 'F' and a selected row has
        // status "S", so SameStatus turns false and stays false for the rest of the loop.
        const char status = row->AppStatus.empty() ? ' ' : row->AppStatus.front();
        facts.SameStatus = facts.SameStatus && status == facts.Status;
        facts.Recent = facts.Recent && options.IsRecentFormBuild(row->FormAppl, row->FormTyp);
        // A form ID is added only once. A selected row that is also the current row therefore does
        // not send its form to the executor twice.
        if (std::find(facts.FormIDs.begin(), facts.FormIDs.end(), row->FormID) ==
            facts.FormIDs.end())
            facts.FormIDs.push_back(row->FormID);
    }
    return facts;
}

/// Asks the executor whether the forms are signed; stops as soon as both kinds were seen.
void AskSignatures(TUser& session, TSelectionFacts& facts) {
    bool anySigned = false, anyUnsigned = false;
    for (const std::int32_t formID : facts.FormIDs) {
        // Without an executor, every form counts as unsigned, so SignedAll ends up false.
        const bool isSigned = session.Executor && session.Executor->IsSigned(session, formID);
        (isSigned ? anySigned : anyUnsigned) = true;
        if (anySigned && anyUnsigned)
            break;
    }
    // Example: FormIDs {7, 9}, with 7 signed and 9 unsigned. The loop stops after 9, so SignedAll
    // is false and SameSigned is false. If both are signed, SignedAll is true, but only when the
    // grid has rows.
    facts.SignedAll = facts.Rows && anySigned && !anyUnsigned;
    facts.SameSigned = !(anySigned && anyUnsigned);
}

// Sends one output per rule in table order. Each output is named by the rule's item (for example
// "pmiAppEdit.Visible") and carries that rule's boolean result. The same template serves both the
// selection and the folder rule tables.
template <class Rules, class Facts>
void SendRules(TUser& session, const Rules& rules, const Facts& facts) {
    for (const auto& rule : rules)
        session.AddOutput(std::string(rule.Item), Variant(rule.Rule(facts)));
}

/// The folder facts of the grid's folder; the database is asked about forms below only
/// when the rest allows a delete.
std::optional<TFolderFacts> FolderFactsOf(TUser& session) {
    // Without a grid there are no facts, and the callers send no folder items.
    const TDBFormList* list = session.FormList.get();
    if (!list)
        return std::nullopt;
    TFolderFacts facts;
    facts.FolderID = list->FolderID;
    facts.GridEmpty = list->RecordCount == 0;
    // FormsBelow starts true, so Deletable stays false unless the tree reports otherwise. The tree
    // is asked only for a renameable folder with an empty grid whose node is the tree's selected
    // one; otherwise its answer would concern another folder.
    facts.FormsBelow = true;
    if (facts.Renameable() && facts.GridEmpty && session.FolderTree &&
        session.FolderTree->GetSelectedId() == facts.FolderID)
        facts.FormsBelow = session.FolderTree->HasFormsBelow();
    return facts;
}

std::optional<TFolderFacts> SendFolderItems(TUser& session) {
    const std::optional<TFolderFacts> facts = FolderFactsOf(session);
    if (facts)
        SendRules(session, FolderItemRules, *facts);
    return facts;
}

using F = TSelectionFacts;

} // namespace

// Example: Status 'S', letters "SR" and not in the trash gives true. The same row in the trash
// gives false unless trashAllowed is set. Status ' ' (no rows read) is excluded before the letters
// are searched.
bool TSelectionFacts::In(std::string_view letters, bool trashAllowed) const {
    return Rows && Status != ' ' && letters.find(Status) != std::string_view::npos &&
           (trashAllowed || !Trash);
}

// The lambdas capture nothing, so each converts to the plain function pointer that TSelectionRule
// holds. Only Delete and Move pass true and so stay visible in the trash.
const std::array<TSelectionRule, 20> ApplicationPopupRules = {{
    {"pmiAppDelete.Visible", [](const F& f) { return f.In("TFSRC", true); }},
    {"pmiAppMove.Visible", [](const F& f) { return f.In("TFSRC", true); }},
    {"pmiAppEdit.Visible", [](const F& f) { return f.SameStatus && f.In("FC"); }},
    {"pmiAppToDraft.Visible", [](const F& f) { return f.SameStatus && f.In("R"); }},
    {"pmiAppBackward.Visible", [](const F& f) { return f.BackwardEnabled && f.In("FSR"); }},
    {"pmiAppForward.Visible", [](const F& f) { return f.ForwardEnabled && f.In("F"); }},
    {"pmiAppSign.Visible", [](const F& f) { return f.ForwardEnabled && f.In("S"); }},
    {"pmiAppRemove.Visible", [](const F& f) { return f.SameStatus && f.In("SR") && f.SignedAll; }},
    {"pmiAppReady.Visible", [](const F& f) { return f.SameStatus && f.In("S") && f.SignedAll; }},
    {"pmiAppSend.Visible", [](const F& f) { return f.ForwardEnabled && f.In("R"); }},
    {"pmiAppConvert.Visible",
     [](const F& f) {
         // Conversion needs a single current row of status F. Its form type must have a recent
         // build and must not be the payment tool.
         return !f.PaymentTool && f.Recent && f.Single && f.SameStatus && f.In("F");
     }},
    {"pmiAppCopy.Visible",
     [](const F& f) {
         // Copy excludes view-only or unknown form types as well, since ViewOnlyType is true when
         // the type is missing.
         return !f.PaymentTool && f.Recent && f.Single && f.In("FSRC") && !f.ViewOnlyType;
     }},
    {"pmiAppInstance.Visible",
     [](const F& f) { return !f.PaymentTool && f.Recent && f.Single && f.In("T"); }},
    {"pmiAppCreate.Visible",
     [](const F& f) { return !f.PaymentTool && f.Recent && f.Single && f.In("T"); }},
    {"pmiAppRename.Visible",
     [](const F& f) { return !f.PaymentTool && f.Recent && f.Single && f.In("F"); }},
    {"pmiAppChange.Visible", [](const F& f) { return !f.PaymentTool && f.Recent && f.In("T"); }},
    {"pmiAppRequest.Visible", [](const F& f) { return f.Single && f.In("C") && f.Convertible; }},
    {"pmiAppProperties.Visible", [](const F& f) { return f.Single && f.In("T"); }},
    {"pmiAppNewDraft.Visible", [](const F& f) { return f.In("AB"); }},
    {"pmiAppNewTemplate.Visible",
     [](const F& f) { return !f.PaymentTool && f.In("AB") && f.Recent; }},
}};

// Remove is enabled for ready-to-send rows, or for ready-to-sign rows only when every form is
// signed. Sign needs the forms all signed or all unsigned.
const std::array<TSelectionRule, 6> WorkflowRules = {{
    {"mniWorkRemove.Enabled", [](const F& f) { return f.In("R") || (f.In("S") && f.SignedAll); }},
    {"mniWorkSend.Enabled", [](const F& f) { return f.In("R"); }},
    {"mniWorkSign.Enabled", [](const F& f) { return f.In("S") && f.SameSigned; }},
    {"mniWorkToDraft.Enabled", [](const F& f) { return f.In("SR"); }},
    {"mniWorkToSign.Enabled", [](const F& f) { return f.In("R") || (f.In("F") && !f.RedErrors); }},
    {"mniWorkToSend.Enabled", [](const F& f) { return f.In("S") && f.SignedAll; }},
}};

// The templates, trash and forms folders are never editable. Since Renameable and Deletable build
// on this, none of them can be renamed or deleted either.
bool TFolderFacts::Editable() const {
    return FolderID != TemplatesFolderId && FolderID != TrashFolderId && FolderID != FormsFolderId;
}

bool TFolderFacts::Renameable() const {
    return Editable() && FolderID != AllApplicationsFolderId && FolderID != DefaultFolderId;
}

bool TFolderFacts::SubFolders() const {
    // The templates folder accepts subfolders even though it cannot be renamed.
    return Renameable() || FolderID == TemplatesFolderId;
}

// Example: a user folder whose grid is empty and whose tree reports no forms below is deletable.
// The same folder with one row listed is not.
bool TFolderFacts::Deletable() const {
    return Renameable() && GridEmpty && !FormsBelow;
}

const std::array<TFolderRule, 10> FolderItemRules = {{
    {"pmiEmptyTrash.Visible", [](const TFolderFacts& f) { return f.FolderID == TrashFolderId; }},
    {"pmiEmptyTrash.Enabled", [](const TFolderFacts& f) { return !f.GridEmpty; }},
    {"mniDeleteFolder.Enabled", [](const TFolderFacts& f) { return f.Deletable(); }},
    {"pmiDeleteFolder.Enabled", [](const TFolderFacts& f) { return f.Deletable(); }},
    {"mniRenameFolder.Enabled", [](const TFolderFacts& f) { return f.Renameable(); }},
    {"pmiRenameFolder.Enabled", [](const TFolderFacts& f) { return f.Renameable(); }},
    {"mniNewSubFolder.Enabled", [](const TFolderFacts& f) { return f.SubFolders(); }},
    {"pmiNewSubFolder.Enabled", [](const TFolderFacts& f) { return f.SubFolders(); }},
    {"mniNewFolder.Enabled", [](const TFolderFacts&) { return true; }},
    {"pmiNewFolder.Enabled", [](const TFolderFacts&) { return true; }},
}};

// ---- rows ----

/// The client's current row and selection become the grid's; a row that is no number
/// changes nothing, selection entries that name no row are left out.
void SelectGridRows(TUser& session) {
    TDBFormList* list = session.FormList.get();
    const std::optional<std::int32_t> row = DecimalInput(session, "sgdFileList._Row");
    if (!list || !row)
        return;
    list->SelectedRow = *row;
    list->SetSelection(session.GetInputStr("sgdFileList.RowSelectList"));
    // ShowCurrentForm then loads the row just set as the current one, and GatherFacts reads that
    // row later.
    list->ShowCurrentForm(*row);
    // The count is the commas plus one: "3,5,8" gives 3. An empty list gives 0, and SelectedCount
    // is then raised to 1, because the current row always counts. The count comes from the list
    // after SetSelection, so entries it dropped are not counted.
    const std::size_t entries =
        list->Selection.empty()
            ? 0
            : 1 + std::count(list->Selection.begin(), list->Selection.end(), ',');
    list->SelectedCount = std::max<std::int32_t>(1, static_cast<std::int32_t>(entries));
    list->ShowItemsSelected("");
}

/// The usual callback after a command; a pending mass command takes its next step once the
/// executor is not busy. A change announced by another session makes the refresh full.
void UpdateFileList(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list)
        return;
    // The flag is read and cleared before the refresh, so one announcement from another session
    // causes exactly one full refresh.
    const bool full = session.GridFullRefresh;
    session.GridFullRefresh = false;
    list->Refresh(full);
    // Each of the three waits (engine, application dialog, document dialog) holds back the next
    // mass step. The callback is sent only when none of them is set.
    const TExecMainState& state = session.ExecState;
    // Without an executor no mass command can be pending.
    if (session.Executor && !state.EngineWait && !state.ApplicationDialog && !state.DocumentDialog)
        session.AddOutput("Client._Callback", Variant("FMFrmMain_ExecMain_ExecMassCommand"));
}

void EnableByFocus(TUser& session) {
    const std::string control = session.GetInputStr(ActiveControlInput);
    const TDBFormList* list = session.FormList.get();
    const bool rows = list && list->RecordCount > 0;
    // Delete needs rows, focus anywhere but the folder tree, and a grid not showing the forms
    // folder. Select-all needs rows and focus on the grid itself.
    const bool deletable = rows && !SameText(control, TreeControl) && !list->InFormsFolder();
    session.AddOutput("btnDelete.Enabled", Variant(deletable));
    session.AddOutput("mniDelete0.Enabled", Variant(deletable));
    session.AddOutput("mniSelect1.Enabled", Variant(rows && SameText(control, GridControl)));
}

void SelectAllRows(TUser& session) {
    // The client selects every row itself. The callback then has it send the update event, so the
    // new selection reaches the server.
    session.AddOutput(std::string(GridControl) + "._SelectAll", Variant(std::string()));
    session.AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
}

// ---- status views ----

/// A status button: its view lists the rows of that status. Other buttons change nothing.
void ShowStatusView(TUser& session) {
    const std::optional<std::int32_t> button = DecimalInput(session, "Button");
    // The button is checked against the five buttons. For example, "Button" 2 selects view 4 and
    // checks "mniStatus2", while -1 or 5 returns with nothing changed.
    if (!button || *button < 0 || *button >= static_cast<std::int32_t>(StatusViewOfButton.size()))
        return;
    session.StatusView = StatusViewOfButton[static_cast<std::size_t>(*button)];
    session.AddOutput("mniStatus" + IntToStr(*button) + ".Checked", Variant(true));
    // The caption comes from the session's constants when they are loaded. Otherwise a temporary
    // TLibConsts is filled just for this call.
    if (session.Constants) {
        session.StatusCaption = session.Constants->View(*button);
    } else {
        TLibConsts captions;
        FillLibConsts(captions, session);
        session.StatusCaption = captions.View(*button);
    }
    // The refresh is full, since another view lists other rows.
    if (session.FormList)
        session.FormList->Refresh(true);
}

/// A status item presses its button on the client, whose event then changes the view.
void ClickStatusButton(TUser& session) {
    const std::optional<int> digit = SenderDigit(session);
    // Example: the sender "mniStatus3" gives digit 3, and the client clicks button 3. Digits 5 to
    // 9 are dropped, and SenderDigit never returns a negative number.
    if (!digit || *digit >= static_cast<int>(StatusViewOfButton.size()))
        return;
    session.AddOutput("nvbMain._ClickLookBar", Variant(*digit));
}

// ---- enabling ----

void EnableApplicationPopup(TUser& session) {
    TDBFormList* list = session.FormList.get();
    // GatherFacts dereferences the options, so both the grid and the options are required.
    if (!list || !session.Options)
        return;
    TSelectionFacts facts = GatherFacts(session, *list);
    // The step buttons' state is taken from the client's own controls, sent with the popup event,
    // rather than recomputed here.
    facts.ForwardEnabled = session.GetInputBool("btnForward.Enabled");
    facts.BackwardEnabled = session.GetInputBool("btnBackward.Enabled");
    // Only the signature items read the signatures, and only for one status of S or R.
    if (facts.Rows && !facts.Trash && facts.SameStatus &&
        (facts.Status == 'S' || facts.Status == 'R'))
        AskSignatures(session, facts);
    SendRules(session, ApplicationPopupRules, facts);
    // The two step items take the buttons' hints as captions, so the popup reads the same as the
    // toolbar.
    session.AddOutput("pmiAppForward.Caption", Variant(session.GetInputStr("btnForward.Hint")));
    session.AddOutput("pmiAppBackward.Caption", Variant(session.GetInputStr("btnBackward.Hint")));
}

void EnableWorkflowMenu(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list || !session.Options)
        return;
    TSelectionFacts facts = GatherFacts(session, *list);
    // Signatures are asked for only when the current status is S outside the trash. That is the
    // only case in which a Workflow rule reads SignedAll or SameSigned.
    if (facts.In("S"))
        AskSignatures(session, facts);
    SendRules(session, WorkflowRules, facts);
}

void EnableFolderItems(TUser& session) {
    // The returned facts are not needed here; only the outputs SendFolderItems adds matter.
    SendFolderItems(session);
}

// ---- search ----

void SearchGrid(TUser& session) {
    TDBFormList* list = session.FormList.get();
    const std::optional<std::int32_t> entry = DecimalInput(session, "cmbSearch.ItemIndex");
    if (!list || !entry)
        return;
    const std::string text = session.GetInputStr("edtSearch.Text");
    // The combo entry is mapped to a grid column. An empty search text or a negative column ends
    // the search without a message.
    const int column = list->SearchColumnIndex(*entry);
    if (text.empty() || column < 0)
        return;
    const std::int32_t row = list->FindText(column, text);
    // A hit moves the client's current row to it. A miss sets SearchStart back to 0 before the
    // warning is shown.
    if (row >= 0) {
        session.AddOutput(std::string(GridControl) + "._Row", Variant(row));
        return;
    }
    list->SearchStart = 0;
    session.ShowMessage("FM3Main.ShowMessage.06", "Warning", 15, "", "&OK", "0",
                        "No results matched");
}

// This resets only the grid's search position; ResetSearch below clears only the client's search
// box.
void RestartSearch(TUser& session) {
    if (session.FormList)
        session.FormList->SearchStart = 0;
}

void ResetSearch(TUser& session) {
    session.AddOutput("edtSearch.Text", Variant(std::string()));
}

// ---- sort and columns ----

/// The sender's digit is the column; a column the grid does not show or cannot sort by
/// changes nothing.
void SortByColumn(TUser& session) {
    TDBFormList* list = session.FormList.get();
    const std::optional<int> column = SenderDigit(session);
    std::string clause;
    // GetOrderBy serves as the check that the column can be sorted ascending. The clause it fills
    // is not used; the sort is applied through SetSortColumn and ApplySort.
    if (!list || !column || *column >= list->ColumnCount() ||
        !list->GetOrderBy(*column, 'A', clause))
        return;
    list->Columns().SetSortColumn(*column);
    list->ApplySort();
}

void SortInDirection(TUser& session, char direction) {
    TDBFormList* list = session.FormList.get();
    // Without a sort column there is no order to change direction on.
    if (!list || list->Columns().SortColumn() < 0)
        return;
    // The sort state becomes two characters: its previous first character and the direction letter
    // 'A' or 'D'.
    list->Columns().SortState = std::string{list->Columns().SortState.front(), direction};
    list->ApplySort();
}

void SortAscending(TUser& session) {
    SortInDirection(session, 'A');
}

void SortDescending(TUser& session) {
    SortInDirection(session, 'D');
}

void ToggleColumn(TUser& session) {
    // The sender's name tells the list which column menu item was clicked.
    if (TDBFormList* list = session.FormList.get())
        list->ToggleColumnFromMenu(session.GetInputStr("Sender"));
}

// ---- keyboard ----

/// Enter opens the current row (or searches from the search box), Delete deletes the rows
/// or the empty folder that has the focus, F2 renames the folder; other keys do nothing.
void MainKeyDown(TUser& session) {
    const std::optional<std::int32_t> key = DecimalInput(session, "Key");
    TDBFormList* list = session.FormList.get();
    if (!key || !list)
        return;
    const std::string control = session.GetInputStr(ActiveControlInput);
    const bool rows = list->RecordCount > 0;
    // Key codes: 13 is Enter, 46 is Delete and 113 is F2. These are the keys named in the window's
    // key filter.
    switch (*key) {
    case 13:
        if (!rows)
            return;
        // Enter in a control whose name contains "SEARCH" in any case, such as "edtSearch", runs
        // the search button's event through a callback instead of opening the row. Both branches
        // need rows.
        if (UpperCase(control).find("SEARCH") != std::string::npos)
            session.AddOutput("Client._Callback", Variant("FMFrmMain_btnSearch_OnClick"));
        else
            list->OpenCurrent();
        return;
    case 46: {
        // While a folder name is being edited, or the focus is in an edit box, Delete belongs to
        // the text, so nothing is deleted.
        if ((session.FolderTree && session.FolderTree->Editing) || StartsText("edt", control))
            return;
        // The folder items are sent first, so the client's menus agree with what this key decides.
        const std::optional<TFolderFacts> folder = SendFolderItems(session);
        // The empty folder is deleted through the menu item's own handler, so its checks run. Rows
        // in any folder but the forms folder go to StartDelete.
        if (!rows && SameText(control, TreeControl) && folder && folder->Deletable())
            RunMainEvent(session, "FMFrmMain_mniDeleteFolder_OnClick");
        else if (rows && SameText(control, GridControl) && !list->InFormsFolder())
            StartDelete(session);
        return;
    }
    case 113: {
        // F2 renames only a renameable folder, through the menu item's handler. The folder items
        // are refreshed on the client first.
        const std::optional<TFolderFacts> folder = SendFolderItems(session);
        if (folder && folder->Renameable())
            RunMainEvent(session, "FMFrmMain_mniRenameFolder_OnClick");
        return;
    }
    default:
        return;
    }
}

// ---- trash and fees ----

void EmptyTrash(TUser& session) {
    TDBFormList* list = session.FormList.get();
    // Without the right, nothing is emptied and the grid is left as it is.
    if (!list || !session.CheckRight(EmptyTrashRight, true))
        return;
    // What could not be deleted stays listed; the refresh shows it.
    list->EmptyTrash();
    // The refresh is not full: the folder and view stay the same.
    list->Refresh(false);
}

/// The fees screen lists the fee sheets of the installed form types' fee codes.
void ManageFees(TUser& session) {
    // Without form types there are no fee codes to list, so the screen is not opened.
    if (!session.Options || session.Options->FormItems.empty())
        return;
    std::string codes;
    // The fee codes are joined with commas in item order, so the codes "A" and "B" give "A,B".
    for (const auto& item : session.Options->FormItems)
        codes += (codes.empty() ? "" : ",") + item->FeesCode;
    const TSessionServices* services = session.Services();
    // A null result means the exchange service is absent for this session, and the fees screen is
    // not opened.
    IExchange* exchange = ServiceOrNotAvailable(
        session, services ? services->Exchange.get() : nullptr, "IExchange", "CreateFeeFormList");
    if (!exchange)
        return;
    session.FeeList = exchange->CreateFeeFormList(session, "cmbCurrency", codes);
    // Without a list (the service said why) the screen has nothing to show.
    if (!session.FeeList)
        return;
    // The screen opens only once session.FeeList holds the list it shows.
    Dialog(session, "FMFees", "FMFrmFees", "");
}

} // namespace eqir
