/*
 * Drives the maintenance viewer's tree control. InitTree fills one root with a child per
 * maintained table of the session's localize id and records each child's program name in
 * State.TableNames at the same position. Selecting a node leads through SelectCurrentTable to
 * SelectTable, which closes and forgets the previous table, opens the chosen one from the
 * dictionary, and builds the grid columns and read-only detail editors through BuildDetailPanel,
 * AddEditor and FillComboBox. ShowRow and ClearRow later fill or empty those editors from
 * State.Editors, so they depend on BuildDetailPanel having run for the same table. Every change
 * reaches the client as a session AddOutput assignment.
 */
#include "reference/maintenance/mnt_tree.h"

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>

namespace eqir {

namespace {

constexpr const char* DetailParent = "pnlDetailTemp";
constexpr const char* ChangeEditsEvent = "FMFrmMnt_ChangeEdits";
constexpr const char* EditCaptionContext = "LibMnt.FMFrmMnt.Edit.Caption.1";
/// The dictionary's detail positions are the designer's; the panel starts this far left.
constexpr int DetailLeftShift = 53;
constexpr int LabelAbove = 18;
constexpr int LabelHeight = 22;
constexpr int DetailBottomMargin = 5;

// A client creation request, sent as the value of "Client._Create": the component class, the name
// of its parent control, and the name of the new control.
Variant ClientCreate(const char* componentClass, const std::string& parent,
                     const std::string& name) {
    return Variant::Array({Variant(componentClass), Variant(parent), Variant(name)});
}

// Places separator only between neighbours. An empty vector gives an empty string, and a single
// item comes back unchanged.
std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

/// The pieces of a ";"-separated list of column names.
std::vector<std::string> ColumnNames(const std::string& list) {
    std::vector<std::string> names;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = list.find(';', from);
        // When no ';' remains, at is npos, so at - from exceeds the rest and substr takes the
        // whole tail. For example, "A; B;" gives "A", "B" and a trailing empty name.
        names.push_back(Trim(std::string_view(list).substr(from, at - from)));
        if (at == std::string::npos)
            return names;
        from = at + 1;
    }
}

// Gives the client component class for a control type. Any other type gives nullptr, which
// AddEditor treats as a column without an editor.
const char* EditorClass(int typeControl) {
    switch (typeControl) {
    case MntEdit:
        return "Te3_Edit";
    case MntCheckBox:
        return "Te3_CheckBox";
    case MntComboBox:
        return "Te3_ComboBox";
    case MntMemo:
        return "Te3_Memo";
    case MntRadioGroup:
        return "Te3_RadioGroup";
    default:
        return nullptr;
    }
}

// Matches the named column of the named table, comparing both names with SameText.
bool IsColumn(const TFQTable& table, const std::string& column, const char* tableName,
              const char* columnName) {
    return SameText(table.PrgName, tableName) && SameText(column, columnName);
}

} // namespace

// Keeps a reference to the viewer state, so that state must outlive the tree.
TMntTree::TMntTree(TServerUser& user, std::string controlName, TConstMntE& state)
    : Te3_TreeViewServer(user, std::move(controlName)), State(state) {}

TUser& TMntTree::Session() {
    return State.Session;
}

void TMntTree::OnChangeNode() {
    Te3_TreeViewServer::OnChangeNode();
    SelectCurrentTable();
}

void TMntTree::InitTree() {
    Te3_TreeViewServer::InitTree();
    // Dropping the nodes of an earlier fill first keeps a repeated InitTree from adding a second
    // root.
    Clear();
    SendCommand("._BoldRoots", "1");
    SendCommand("._ShowImages", "");
    SendCommand("._CanCollapse", "0");
    Session().AddOutput(ControlName + ".HideSelection", Variant(false));
    Session().AddOutput(ControlName + ".ReadOnly", Variant(true));
    FillTree();
    FullExpand();
}

void TMntTree::FillTree() {
    TUser& session = Session();
    const std::int32_t id = State.LocalizeID();
    std::string caption;
    // Some ids get fixed dictionary words. Ids from 1 to 99 take the title of the form item whose
    // Localize equals the id; the last match wins, and the caption stays empty without options or
    // a match. Every other id is captioned "None".
    if (id == -5) {
        caption = session.DictionaryWord("LibMnt.Node.Name.1", "System");
    } else if (id == 0) {
        caption = session.DictionaryWord("LibMnt.Node.Name.2", "Common");
    } else if (id >= 1 && id <= 99) {
        if (session.Options)
            for (const auto& item : session.Options->FormItems)
                if (item->Localize == id)
                    caption = item->LocalizeTitle;
    } else if (id == 303) {
        caption = session.DictionaryWord("LibMnt.Node.Name.3", "System Tables");
    } else {
        caption = session.DictionaryWord("LibMnt.Node.Name.4", "None");
    }
    Te3_TreeNodeServer* root = AddChild(caption);
    // TableNames is rebuilt in step with the root's children: child i is named by TableNames[i],
    // which SelectTable relies on. It is cleared before the dictionary check, so a missing
    // dictionary leaves an empty root with no names.
    State.TableNames.Clear();
    TFQDataBase* dictionary = State.Dictionary();
    if (!dictionary || !dictionary->TablesQuery)
        return;
    TFullQuery& tables = *dictionary->TablesQuery;
    // Searches the dictionary's tables query by ID_LOCALIZE. Rows with an empty program name, or
    // with TNMAINTENANCE other than "1", go into neither the list nor the tree.
    tables.BeginSearch(true);
    tables.FieldByName("ID_LOCALIZE").SetValue(Variant(id));
    tables.ApplySearch();
    for (; !tables.Eof(); tables.Next()) {
        const std::string name = Trim(tables.FieldByName("TNPRGNAME").AsString());
        if (name.empty() || Trim(tables.FieldByName("TNMAINTENANCE").AsString()) != "1")
            continue;
        State.TableNames.Add(name);
        root->AddChild(session.TranslateUnitext(tables.FieldByName("TNNAME").AsString()));
    }
    tables.Close();
}

void TMntTree::SelectCurrentTable() {
    Te3_TreeNodeServer* node = Selected;
    if (!node)
        return;
    if (node->GetCount() > 0)
        node = node->GetItem(0);
    // Tables are the children of the root node; the root and the tree itself are none.
    if (node->GetLevel() == 1)
        SelectTable(node->GetIndex());
}

void TMntTree::SelectTable(int index) {
    TFQDataBase* dictionary = State.Dictionary();
    // A missing dictionary or an out-of-range index changes nothing, and the previous table stays
    // shown.
    if (!dictionary || index < 0 || index >= State.TableNames.Count())
        return;
    TUser& session = Session();
    const std::string name = State.TableNames[index];
    // The previous table is closed only while its query is open. Its program name is read before
    // ForgetTable clears CurrentTable.
    if (State.OpenQuery())
        dictionary->CloseTable(State.CurrentTable->PrgName);
    State.ForgetTable();
    // If OpenTable throws, CurrentTable stays null after ForgetTable, so ShownTable yields none
    // and the else branch empties the grid. The index is still recorded.
    try {
        State.CurrentTable = &dictionary->OpenTable(name);
        // Ties the table to this dictionary; ShownTable treats the table as gone once the
        // session's dictionary changes.
        State.tableOwner_ = dictionary;
    } catch (const std::exception& e) {
        session.Log(1, "Maintenance table " + name + " not opened", e.what());
        if (IsStoppedStatement(e))
            ShowStoppedStatement(session, e.what());
    }
    State.CurrentTableIndex = index;
    if (TFQTable* table = State.ShownTable()) {
        session.AddOutput("FMFrmMnt.Caption",
                          Variant(session.DictionaryWord("LibMnt.FMFrmMnt.Caption.1",
                                                         "Maintenance Table Viewer") +
                                  "    (  " + table->TableName + "  )"));
        // Columns are loaded here because BuildDetailPanel reads them next.
        table->LoadColumns();
        BuildDetailPanel();
    } else {
        // A table the dictionary cannot open shows an empty grid.
        State.GridServer->UpdateRowCount();
    }
    // The client grid and State.GridRow both return to the first row after every selection,
    // whether or not it succeeded.
    session.AddOutput("ddgGrid._Row", Variant(0));
    State.GridRow = 0;
}

void TMntTree::BuildDetailPanel() {
    TFQTable* table = State.ShownTable();
    if (!table)
        return;
    TUser& session = Session();
    // Frees the previous detail scroll box, which removes any editors and labels of an earlier
    // table. It then recreates the box inside pnlDetail, together with the inner panel that holds
    // the editors.
    session.AddOutput("pnlDetailBox._Free", Variant(std::string()));
    session.AddOutput("Client._Create", ClientCreate("Te3_ScrollBox", "pnlDetail", "pnlDetailBox"));
    session.AddOutput("pnlDetailBox.Align", Variant(5));
    session.AddOutput("pnlDetailBox.Parent", Variant("pnlDetail"));
    session.AddOutput("Client._Create", ClientCreate("Te3_Panel", "pnlDetailBox", DetailParent));
    session.AddOutput("pnlDetailTemp.Align", Variant(1));
    session.AddOutput("pnlDetailTemp.BorderStyle", Variant(0));
    session.AddOutput("pnlDetailTemp.BevelOuter", Variant(0));
    session.AddOutput("pnlDetailTemp.Parent", Variant("pnlDetailBox"));
    // This height is provisional; after the column loop it becomes the lowest visible editor
    // bottom plus DetailBottomMargin.
    session.AddOutput("pnlDetailTemp.Height", Variant(10));
    session.AddOutput("pnlDetailTemp.Caption", Variant(std::string()));

    State.VisibleColumns.clear();
    State.Editors.clear();
    // The grid gets one column per visible table column; hidden columns add neither a grid column
    // nor height to the panel.
    const auto visible = std::count_if(table->Columns.begin(), table->Columns.end(),
                                       [](const auto& c) { return c->Visible; });
    session.AddOutput("ddgGrid.ColCount", Variant(static_cast<std::int32_t>(visible)));
    int g = 0;
    int bottom = 0;
    // Every column gets a TMntEditor, so State.Editors matches table->Columns by position. Only
    // visible columns and hidden combo boxes get a control, and only visible columns get grid
    // column g. For example, visible, hidden combo, visible gives grid columns 0 and 1 and three
    // editors, the middle one with a control.
    for (const auto& c : table->Columns) {
        TMntEditor editor;
        editor.ColumnName = c->ColumnName;
        editor.TypeControl = c->TypeControl;
        editor.ColumnMultiLang = c->ColumnMultiLang;
        if (c->Visible)
            bottom = std::max(bottom, c->LargeTop + c->LargeHeight);
        if (c->Visible || c->TypeControl == MntComboBox) {
            if (c->Visible) {
                const std::string column = "ddgGrid.Columns[" + std::to_string(g) + "]";
                session.AddOutput(column + ".Width", Variant(c->SmallWidth));
                session.AddOutput(column + ".Title.Caption", Variant(c->SmallLabel));
                // Check-box columns get their own column type and keep the default alignment; all
                // other types set both properties.
                if (c->TypeControl == MntCheckBox) {
                    session.AddOutput(column + ".ColumnType", Variant(2));
                } else {
                    session.AddOutput(column + ".ColumnType", Variant(0));
                    session.AddOutput(column + ".Alignment", Variant(0));
                }
                State.VisibleColumns.push_back(c.get());
                ++g;
            }
            // AddEditor fills editor in place (HasEditor, Keys), so it must run before the move
            // into State.Editors.
            AddEditor(editor, *c);
        }
        State.Editors.push_back(std::move(editor));
    }
    session.AddOutput("pnlDetailTemp.Height", Variant(bottom + DetailBottomMargin));
    session.AddOutput("ddgGrid._ReDrawSize", Variant(true));
    // The row count and data are refreshed only after VisibleColumns is complete, because GetCell
    // indexes into it.
    State.GridServer->UpdateRowCount();
    State.GridServer->RefreshData(0, -1);
}

void TMntTree::AddEditor(TMntEditor& editor, const TFQTableColumn& column) {
    // Control types without a client class leave HasEditor false, so ShowRow and ClearRow skip
    // that column.
    const char* componentClass = EditorClass(column.TypeControl);
    if (!componentClass)
        return;
    TUser& session = Session();
    // Dereferenced without a check: this is reached only from BuildDetailPanel, after ShownTable
    // returned the current table.
    const TFQTable& table = *State.CurrentTable;
    // Editors are named "edt" plus the column name; ShowRow and ClearRow build the same name to
    // address them.
    const std::string name = "edt" + column.ColumnName;
    auto out = [&](const std::string& control, const char* property, Variant value) {
        session.AddOutput(control + property, std::move(value));
    };
    session.AddOutput("Client._Create", ClientCreate(componentClass, DetailParent, name));
    switch (column.TypeControl) {
    case MntEdit:
        out(name, ".OnChange", Variant(ChangeEditsEvent));
        // Uses the options' charset, or 1 when the session has no options. The font name is
        // replaced only when a substitution is configured.
        out(name, ".Font.CharSet",
            Variant(static_cast<std::int32_t>(session.Options ? session.Options->CharSet : 1)));
        if (session.Options && !session.Options->FontSubstitution.empty())
            out(name, ".Font.Name", Variant(session.Options->FontSubstitution));
        out(name, ".ImeMode", Variant(0));
        break;
    case MntComboBox:
        out(name, ".Text", Variant(std::string()));
        out(name, ".OnChange", Variant(ChangeEditsEvent));
        break;
    case MntRadioGroup:
        out(name, ".Parent", Variant(DetailParent));
        out(name, ".Caption", Variant(std::string()));
        out(name, ".OnChange", Variant(ChangeEditsEvent));
        // The two Type_ columns get fixed, translated item texts in the order of the values
        // RadioText shows in the grid, and stay disabled. Other radio groups get no items.
        if (IsColumn(table, column.ColumnName, "qzOFee", "Type_")) {
            out(name, ".ItemsString",
                Variant(
                    session.DictionaryWord("LibMnt.FMFrmMnt.Fee.Caption.1", "Standard Fee (SF)") +
                    "\r\n" +
                    session.DictionaryWord("LibMnt.FMFrmMnt.Fee.Caption.2", "Other Fee (OF)") +
                    "\r\n" +
                    session.DictionaryWord("LibMnt.FMFrmMnt.Fee.Caption.3",
                                           "Additional Fee (AF)")));
            out(name, ".Enabled", Variant(false));
        } else if (IsColumn(table, column.ColumnName, "pctRecO", "Type_")) {
            out(name, ".ItemsString",
                Variant(session.DictionaryWord("LibMnt.FMFrmMnt.Fee.Caption.4", "Basic") + "\r\n" +
                        session.DictionaryWord("LibMnt.FMFrmMnt.Fee.Caption.5", "Enhanced")));
            out(name, ".Enabled", Variant(false));
        }
        break;
    default: // check box, memo
        out(name, ".OnChange", Variant(ChangeEditsEvent));
        break;
    }
    // The shift applies to both the editor and its label; for example, LargeLeft 120 places both
    // at 67.
    const int left = column.LargeLeft - DetailLeftShift;
    out(name, ".Parent", Variant(DetailParent));
    out(name, ".Left", Variant(left));
    out(name, ".Top", Variant(column.LargeTop));
    out(name, ".Height", Variant(column.LargeHeight));
    out(name, ".Width", Variant(column.LargeWidth));
    // Every editor is read-only, and check boxes are also disabled below.
    out(name, ".ReadOnly", Variant(true));
    if (column.TypeControl == MntCheckBox) {
        out(name, ".Enabled", Variant(false));
        out(name, ".Caption", Variant(column.LargeLabel));
        // Columns C01 and C03 of qzDepI also report clicks to ChangeEditsQzDepI.
        if (SameText(table.PrgName, "qzDepI") &&
            (SameText(column.ColumnName, "C01") || SameText(column.ColumnName, "C03")))
            out(name, ".OnClick", Variant("ChangeEditsQzDepI"));
    } else {
        // Controls other than check boxes get a separate label, placed LabelAbove higher at the
        // same left and width. Check boxes show their label as their own caption instead.
        const std::string label = "lbl" + column.ColumnName;
        session.AddOutput("Client._Create", ClientCreate("Te3_Label", DetailParent, label));
        out(label, ".Parent", Variant(DetailParent));
        out(label, ".Left", Variant(left));
        out(label, ".Top", Variant(column.LargeTop - LabelAbove));
        out(label, ".Height", Variant(LabelHeight));
        out(label, ".Width", Variant(column.LargeWidth));
        out(label, ".Caption", Variant(column.LargeLabel));
    }
    // The combo box items are filled only after the box exists and has been placed.
    if (column.TypeControl == MntComboBox)
        FillComboBox(editor, column, name);
    // Set on every path through here, so a combo box whose items failed to load still counts as an
    // editor and simply has empty Keys.
    editor.HasEditor = true;
}

void TMntTree::FillComboBox(TMntEditor& editor, const TFQTableColumn& column,
                            const std::string& name) {
    TUser& session = Session();
    TFQDataBase* dictionary = State.Dictionary();
    TFQTable* referenced = nullptr;
    try {
        // The referenced table is found by TableID2. An exception, no table, or an inactive
        // dataset leaves the box without items and Keys empty, with one log entry.
        referenced = dictionary->OpenTableByID(column.TableID2);
    } catch (const std::exception& e) {
        session.Log(1, "Items of " + name + " not read", e.what());
        return;
    }
    TFullQuery* q = referenced ? referenced->DataSet.get() : nullptr;
    if (!q || !q->Active()) {
        session.Log(1, "Items of " + name + " not read",
                    "no table " + std::to_string(column.TableID2));
        return;
    }
    // Names that are no column of the referenced table leave the box without items.
    std::vector<TField*> shown;
    // Every name in ColumnName2 must be a field of the referenced table. An item's text joins the
    // values with two spaces, so "CODE;NAME" shows as "01  First".
    for (const std::string& field : ColumnNames(column.ColumnName2)) {
        TField* f = q->FindField(field);
        if (!f) {
            session.Log(1, "Items of " + name + " not read", "no column " + field);
            return;
        }
        shown.push_back(f);
    }
    TField* key = q->FindField(column.NameKey);
    if (!key) {
        session.Log(1, "Items of " + name + " not read", "no key column " + column.NameKey);
        return;
    }
    // items and keys grow together, so the item at index i has key keys[i]. ShowRow turns a cell
    // value into an ItemIndex by finding it among these keys.
    std::vector<std::string> items;
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    // This walk moves the referenced table's cursor and leaves it at Eof.
    for (q->First(); !q->Eof(); q->Next()) {
        texts.clear();
        for (TField* f : shown)
            texts.push_back(f->AsString());
        items.push_back(Joined(texts, "  "));
        keys.push_back(key->AsString());
    }
    session.AddOutput(name + ".ItemsString", Variant(Joined(items, "\r\n")));
    session.AddOutput(name + ".Enabled", Variant(false));
    editor.Keys = std::move(keys);
}

void TMntTree::ShowRow(std::int32_t row) {
    TFQTable* table = State.ShownTable();
    if (!table)
        return;
    TFullQuery* q = State.OpenQuery();
    // A row the table does not have shows no values rather than another row's.
    if (!q || q->IsEmpty() || !State.GridServer->MoveTo(row)) {
        ClearRow();
        return;
    }
    TUser& session = Session();
    // A column missing from the query shows as an empty value instead of being skipped.
    for (const TMntEditor& editor : State.Editors) {
        if (!editor.HasEditor)
            continue;
        const std::string name = "edt" + editor.ColumnName;
        TField* field = q->FindField(editor.ColumnName);
        const std::string value = field ? field->AsString() : std::string();
        switch (editor.TypeControl) {
        case MntEdit: {
            // A value is translated only when both the table and the column are multi-language;
            // the hint repeats the shown text.
            const std::string text = table->MultiLang && editor.ColumnMultiLang
                                         ? session.DBDictionaryWord(EditCaptionContext, value)
                                         : value;
            session.AddOutput(name + ".Text", Variant(text));
            session.AddOutput(name + ".Hint", Variant(text));
            session.AddOutput(name + ".ShowHint", Variant(true));
            // The Copies column of frDocI is also disabled.
            if (IsColumn(*table, editor.ColumnName, "frDocI", "Copies"))
                session.AddOutput(name + ".Enabled", Variant(false));
            break;
        }
        case MntCheckBox:
            // Checked when the value begins with '1', so "1" and "10" check the box while "" and
            // "0" do not.
            session.AddOutput(name + ".Checked", Variant(!value.empty() && value[0] == '1'));
            break;
        case MntComboBox: {
            // The index is the value's position among the keys FillComboBox read, or -1 when the
            // value is absent or the items failed to load.
            const auto it = std::find(editor.Keys.begin(), editor.Keys.end(), value);
            const auto index = it == editor.Keys.end() ? -1 : it - editor.Keys.begin();
            session.AddOutput(name + ".ItemIndex", Variant(static_cast<std::int32_t>(index)));
            break;
        }
        case MntMemo:
            // An empty value clears Lines; otherwise the whole value is set as Text.
            if (value.empty())
                session.AddOutput(name + ".Lines", Variant(std::string()));
            else
                session.AddOutput(name + ".Text", Variant(value));
            break;
        case MntRadioGroup:
            // An empty or non-numeric value selects no item (-1). OnClick is sent again with every
            // row.
            session.AddOutput(name + ".ItemIndex", Variant(TryStrToInt(Trim(value)).value_or(-1)));
            session.AddOutput(name + ".OnClick", Variant(ChangeEditsEvent));
            break;
        default:
            break;
        }
    }
}

void TMntTree::ClearRow() {
    if (!State.ShownTable())
        return;
    TUser& session = Session();
    // Uses the same editor names as ShowRow and sets each type's empty state without touching the
    // query.
    for (const TMntEditor& editor : State.Editors) {
        if (!editor.HasEditor)
            continue;
        const std::string name = "edt" + editor.ColumnName;
        switch (editor.TypeControl) {
        case MntEdit:
            session.AddOutput(name + ".Text", Variant(std::string()));
            break;
        case MntCheckBox:
            session.AddOutput(name + ".Checked", Variant(false));
            break;
        case MntComboBox:
            session.AddOutput(name + ".ItemIndex", Variant(-1));
            break;
        case MntMemo:
            session.AddOutput(name + ".Lines", Variant(std::string()));
            break;
        case MntRadioGroup:
            session.AddOutput(name + ".ItemIndex", Variant(-1));
            session.AddOutput(name + ".OnClick", Variant(ChangeEditsEvent));
            break;
        default:
            break;
        }
    }
}

} // namespace eqir
