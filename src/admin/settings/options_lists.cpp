/*
 * Builds the option screen's navigation tree and its two grids, and sends every visible change to
 * the client as named property outputs. The tree has fixed nodes for general, signing and live
 * update, plus one top-level node per form-type group. Selecting a node switches the panels, and a
 * form-type node also fills the send panel from the session's edit copy. The signing grid always
 * shows four fixed rows. The runtime grid shows each name=value pair with its value rendered as
 * TrueText or FalseText.
 */
#include "admin/settings/options_lists.h"

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "data/fq_database.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_user.h"

#include <array>
#include <vector>

namespace eqir {

namespace {

// Every label on this screen is looked up under the "LibOptions." prefix, and the given default is
// used when no word is found.
std::string Word(TServerUser& session, const std::string& item, const std::string& def) {
    return session.DictionaryWord("LibOptions." + item, def);
}

/// The distinct group names of the installed form types, in order of first appearance.
std::vector<std::string> GroupNames(const TUserOptions& options) {
    // The duplicate check is a linear scan per item, so the order is kept without sorting. For
    // example, titles A, B, A, C give A, B, C.
    std::vector<std::string> names;
    for (const auto& item : options.FormItems) {
        bool known = false;
        for (const std::string& name : names)
            known = known || name == item->LocalizeTitle;
        if (!known)
            names.push_back(item->LocalizeTitle);
    }
    return names;
}

} // namespace

// ---- the navigation tree ----

TPrefTree::TPrefTree(TServerUser& user, std::string controlName)
    : Te3_TreeViewServer(user, std::move(controlName)) {}

// A reference dynamic_cast throws std::bad_cast rather than returning null, so User must be a
// TUser whenever a tree method calls this.
TUser& TPrefTree::Session() const {
    return dynamic_cast<TUser&>(*User);
}

void TPrefTree::InitTree() {
    Te3_TreeViewServer::InitTree();
    // Clear drops any nodes from an earlier InitTree, so a second call rebuilds the tree rather
    // than appending to it.
    Clear();
    SendCommand("._BoldRoots", "1");
    SendCommand("._ShowImages", "");
    SendCommand("._CanCollapse", "0");
    User->AddOutput(ControlName + ".HideSelection", Variant(false));
    User->AddOutput(ControlName + ".ReadOnly", Variant(true));
    RootNode = AddChild(Word(*User, "NodeName.1", "Varizu Redadavu Zida Zizuroz"));
    GeneralNode = RootNode->AddChild(Word(*User, "NodeName.2", "General"));
    SigningNode = RootNode->AddChild(Word(*User, "NodeName.3", "Signing"));
    LiveUpdateNode = RootNode->AddChild(Word(*User, "NodeName.4", "Live-Update"));
    const TUserOptions& options = *Session().Options;
    // Group nodes are added to the tree itself, not under RootNode, so OnChangeNode sees them as
    // top-level nodes.
    for (const std::string& group : GroupNames(options)) {
        // Form types whose group title is blank or only spaces get no node at all.
        if (Trim(group).empty())
            continue;
        // Each form item's node id is its Key(), which ShowSendPanel later splits back into two
        // numbers.
        Te3_TreeNodeServer* node = AddChild(group + "-" + Word(*User, "NodeName.5", "Filing"));
        for (const auto& item : options.FormItems)
            if (item->LocalizeTitle == group)
                node->AddChild(item->TemplateName, "", item->Key());
    }
    FullExpand();
    // The screen opens on the general panel.
    SelectNode(GeneralNode->Id);
}

void TPrefTree::OnChangeNode() {
    Te3_TreeViewServer::OnChangeNode();
    // CurrentItem is cleared first, so a node that shows no send panel leaves no stale item
    // behind.
    CurrentItem = nullptr;
    // An id the tree does not hold selects nothing, and nothing is shown for it.
    if (!Selected || Selected == this)
        return;
    // A top-level node with children only forwards the selection to its first child. Selecting
    // RootNode therefore lands on GeneralNode, and a group node lands on its first form type.
    if (Selected->Parent == this && Selected->GetCount() > 0) {
        SelectNode(Selected->GetItem(0)->Id);
        return;
    }
    ShowPanels(Selected);
    // Any node other than the four fixed ones is a form type, so it also gets the send panel.
    if (Selected != RootNode && Selected != GeneralNode && Selected != SigningNode &&
        Selected != LiveUpdateNode)
        ShowSendPanel(Selected);
}

void TPrefTree::ShowPanels(const Te3_TreeNodeServer* node) {
    // RootNode counts as general, so it shows the same panel as GeneralNode.
    const bool general = node == GeneralNode || node == RootNode;
    const bool signing = node == SigningNode;
    const bool live = node == LiveUpdateNode;
    const bool send = !general && !signing && !live;
    // pnlSign2, pnlRuntime and pnlPMS are always hidden by a tree change, and only the flagged
    // panels become visible.
    const std::array<std::pair<const char*, bool>, 8> panels = {{
        {"pnlGeneral", general},
        {"pnlSign", signing},
        {"pnlSign1", signing},
        {"pnlSign2", false},
        {"pnlLive", live},
        {"pnlRuntime", false},
        {"pnlPMS", false},
        {"pnlSend", send},
    }};
    for (const auto& [panel, visible] : panels)
        User->AddOutput(std::string(panel) + ".Visible", Variant(visible));
}

void TPrefTree::ShowSendPanel(const Te3_TreeNodeServer* node) {
    // A node with children stands for its first child.
    if (node->GetCount() > 0)
        node = node->GetItem(0);
    TUser& session = Session();
    if (!session.EditOptions)
        return;
    // The node id is split into its hundreds and its remainder. For example, id 1203 looks up 12
    // and 3.
    CurrentItem = session.EditOptions->FindFormItem(node->Id / 100, node->Id % 100);
    // If there is no edit copy or no matching item, nothing is sent and CurrentItem stays null.
    if (!CurrentItem)
        return;
    const TOptionsItem& item = *CurrentItem;
    const auto out = [&session](const std::string& name, Variant value) {
        session.AddOutput(name, std::move(value));
    };
    out("edtVersionSend.Text", Variant("Exe: " + item.Version));
    out("edtInstalled.Text", Variant(item.TimeStamp));
    out("rbnCorvane.Checked", Variant(item.DefaultSender == RouteOnline));
    out("rbnCorvane.Enabled", Variant((item.MaskSender & MaskOnline) != 0 && item.CDREnabled));
    out("rbnCDR.Enabled", Variant((item.MaskSender & MaskCdr) != 0 && item.CDREnabled));
    out("rbnCDR.Checked", Variant(item.DefaultSender == RouteCdr));
    out("edtCDRDir.Text", Variant(item.CDRDir));
    out("chkCDR.Checked", Variant(item.CDREnabled));
    out("pnlSend3.Visible", Variant(false));
    out("edtURLAppletD.Visible", Variant(true));
    out("edtURLAppletP.Visible", Variant(true));
    // The send panel's layout is reset every time a form type is shown.
    out("pnlSend2.Height", Variant(500));
    // The edit copy carries only the editable values, not the filing code: the addresses come
    // from the session's own entry of the same form type.
    const TOptionsItem* installed = session.Options->FindFormItem(item.Localize, item.FormType);
    std::string test, production;
    // Without a data dictionary or an installed entry, both address fields are sent empty.
    if (session.DataDictionary && installed) {
        test = GetFilingOption(*session.DataDictionary, installed, session.Options->WorkFolder,
                               "DServer");
        production = GetFilingOption(*session.DataDictionary, installed,
                                     session.Options->WorkFolder, "PServer");
    }
    out("edtURLAppletD.Text", Variant(test));
    out("edtURLAppletP.Text", Variant(production));
    // The callback is sent only while the session's Options are still unmodified.
    if (!session.Options->Modified)
        out("Client._Callback", Variant("FMFrmOptions_Edited_False"));
}

// ---- the signing-method labels ----

void TSignDataList::OnInitGrid() {
    const auto out = [this](const std::string& property, Variant value) {
        User->AddOutput(Table + property, std::move(value));
    };
    out(".TitleVisible", Variant(true));
    out(".ScaleCol", Variant(true));
    out(".DrawLines", Variant(false));
    out(".RowSelect", Variant(false));
    // Both columns are sized the same, and the row count is fixed at four to match the four labels
    // in GetCell.
    out(".ColCount", Variant(2));
    out(".Columns[0].Width", Variant(10));
    out(".Columns[0].Title.Caption",
        Variant(User->DictionaryWord("LibPref.Columns[0].Title.Caption", "Demo Mode")));
    out(".Columns[1].Width", Variant(10));
    out(".Columns[1].Title.Caption",
        Variant(User->DictionaryWord("LibPref.Columns[1].Title.Caption", "Production Mode")));
    SetEmptyGrid(false);
    SetEmptyStr("");
    // The grid is never marked empty, so the four label rows always draw.
    out("._RowCount", Variant(4));
    out("._ReDrawSize", Variant(true));
    RefreshData(0, -1);
}

void TSignDataList::GetCell(std::int32_t /*column*/, std::int32_t row, std::int32_t& /*attr1*/,
                            std::int32_t& /*attr2*/, std::int32_t& /*attr3*/, std::string& text) {
    // The English labels are only defaults for the dictionary lookup.
    static const std::array<const char*, 4> labels = {"Alphabetical", "Facsimile", "Smart Card",
                                                      "Soft Certificate"};
    // Rows outside 0..3 leave the text untouched.
    if (row < 0 || row >= static_cast<std::int32_t>(labels.size()))
        return;
    // The dictionary key is 1-based, so row 0 reads "LibOptions.DrawCell.1". Both columns get the
    // same label, indented by eight spaces.
    text =
        std::string(8, ' ') + User->DictionaryWord("LibOptions.DrawCell." + std::to_string(row + 1),
                                                   labels[static_cast<std::size_t>(row)]);
}

// ---- the runtime variables ----

TRuntimeDataList::TRuntimeDataList(TServerUser& user) : TDGDataListServer(user) {
    // Each entry is a name=value pair, and GetCell shows the part before "=" and the part after it
    // in separate columns.
    Variables.Add("Test=0");
    Variables.Add("Demo=1");
}

void TRuntimeDataList::OnInitGrid() {
    const auto out = [this](const std::string& property, Variant value) {
        User->AddOutput(Table + property, std::move(value));
    };
    out(".TitleVisible", Variant(true));
    out(".ScaleCol", Variant(true));
    out(".DrawLines", Variant(true));
    out(".ColCount", Variant(2));
    out(".Columns[0].Width", Variant(10));
    out(".Columns[0].Title.Caption",
        Variant(User->DictionaryWord("LibOptions.RuntimeColumns.0", "Name")));
    out(".Columns[1].Width", Variant(10));
    out(".Columns[1].Title.Caption",
        Variant(User->DictionaryWord("LibOptions.RuntimeColumns.1", "Value")));
    // Only the value column is editable, through a combo box named EditorRole whose changes raise
    // FMFrmOptions_Editor_OnChange.
    out(".Columns[1].ReadOnly", Variant(false));
    out(".Columns[1].ClassEditor", Variant("Te3_ComboBox"));
    out(".Columns[1].Editor.Name", Variant("EditorRole"));
    User->AddOutput("EditorRole.Style", Variant(2));
    User->AddOutput("EditorRole.OnChange", Variant("FMFrmOptions_Editor_OnChange"));
    auto* session = dynamic_cast<TUser*>(User);
    // A missing TUser or missing Options counts as zero variables.
    const int count = session && session->Options ? session->Options->RuntimeVariables.Count() : 0;
    SetEmptyGrid(count == 0);
    SetEmptyStr(
        User->DictionaryWord("LibOptions.EmptyStr", "There are no items to show in this view"));
    // At least one row is kept so the empty text has a row to draw in.
    out("._RowCount", Variant(std::max(count, 1)));
    out("._ReDrawSize", Variant(true));
    RefreshData(0, -1);
}

void TRuntimeDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t& /*attr1*/,
                               std::int32_t& /*attr2*/, std::int32_t& /*attr3*/,
                               std::string& text) {
    // Rows outside the list, or columns other than 0 and 1, leave the text unchanged.
    if (row < 0 || row >= Variables.Count())
        return;
    if (column == 0)
        text = Variables.Names(row);
    else if (column == 1)
        text = Variables.ValueFromIndex(row) == "1" ? TrueText : FalseText;
}

} // namespace eqir
