/*
 * Shows and edits the roles of the address book's edited contact in a grid, using lookup lists of
 * routes, roles, role flags and input masks read once from the data dictionary. The grid rows are
 * the lines of the contact's Roles text: GetCell shows them through the lookups, BeginEdit fills a
 * combo box or registration-number editor, and EndEdit maps the chosen text back to a code and
 * writes it into the contact. Client events named after the prefix reach the button, new and
 * delete methods, and each change marks the address list as editing and redraws the grid. Names
 * keeps the editor items and the changed flag between BeginEdit, EditorChange and EndEdit.
 */
#include "reference/address_book/role_data_list.h"

#include "app/session/user.h"
#include "platform/sysutils.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/const_names.h"
#include "reference/address_book/person.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <any>
#include <array>
#include <climits>
#include <utility>
#include <vector>

namespace eqir {

namespace {

// A mask's mode is the position of its first item in this list, compared case-insensitively.
constexpr std::array<std::string_view, 8> InputModes{"rnmNone",  "rnmCDS",   "rnmESAN", "rnmESAC",
                                                     "rnmESDNI", "rnmESPBC", "rnmUKAN", "rnmSEAN"};

// Item objects carry an int32_t code; an item without one, or holding another type, counts as code
// 0.
std::int32_t ObjectCode(const TStringList& list, int index) {
    const std::any& object = list.Objects(index);
    const std::int32_t* code = std::any_cast<std::int32_t>(&object);
    return code ? *code : 0;
}

/// The index of the item carrying `code`; 0 when none does.
int IndexOfCode(const TStringList& items, std::int32_t code) {
    // 0 is also the index of the first item, so a code that is not found selects the first item.
    for (int i = 0; i < items.Count(); ++i)
        if (ObjectCode(items, i) == code)
            return i;
    return 0;
}

/// The code carried by the last item whose text is exactly `text`.
std::optional<std::int32_t> CodeOfText(const TStringList& items, const std::string& text) {
    std::optional<std::int32_t> code;
    // The search does not stop at a match, so among duplicate texts the code of the last one wins.
    for (int i = 0; i < items.Count(); ++i)
        if (items[i] == text)
            code = ObjectCode(items, i);
    return code;
}

/// An INPUT value that is an integer; none for a missing or malformed one.
std::optional<std::int32_t> InputNumber(TServerUser& session, const std::string& name) {
    return TryStrToInt(Trim(session.GetInputStr(name)));
}

std::string ItemAt(const TStringList& list, int index) {
    return index >= 0 && index < list.Count() ? list[index] : std::string();
}

} // namespace

TRoleMask ParseRoleMask(std::string_view mask) {
    TRoleMask parsed;
    std::vector<std::string> items;
    std::size_t start = 0;
    // Splits on commas into at least one item; the last substr gets npos and so takes the rest of
    // the text.
    for (;;) {
        const std::size_t comma = mask.find(',', start);
        items.emplace_back(
            mask.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Example: "rnmESAN,10,2" gives mode 2, length "10" and decimals "2"; an unknown first item
    // leaves Mode at its default.
    for (std::size_t i = 0; i < InputModes.size(); ++i)
        if (SameText(items[0], InputModes[i]))
            parsed.Mode = static_cast<std::int32_t>(i);
    if (items.size() > 1)
        parsed.Length = items[1];
    if (items.size() > 2)
        parsed.Decimals = items[2];
    return parsed;
}

TRoleDataList::TRoleDataList(TUser& session, std::string prefix, TAddrDataList& addresses,
                             TConstNames& names)
    : TDGDataListServer(session), Session(session), Addresses(addresses), Names(names) {
    LoadLookups();
    Prefix = std::move(prefix);
    GridName = Prefix + "DrawGrid";
    RoleListName = Prefix + "DataList";
    RegisterEvents();
}

TRoleDataList::~TRoleDataList() {
    // An empty prefix means nothing was registered, so there is nothing to remove.
    if (Prefix.empty())
        return;
    RemoveEvents();
    Session.RemoveDGDataListServer(RoleListName);
}

std::int32_t TRoleDataList::CodeOf(std::string_view code) {
    // Non-numeric codes, the empty one included, become 0.
    return TryStrToInt(code).value_or(0);
}

void TRoleDataList::LoadLookups() {
    try {
        TFQDataBase* dictionary = Session.DataDictionary.get();
        if (!dictionary)
            return;
        auto column = [&](const char* name) {
            return dictionary->GetCodeList(Session, "fmPType", name);
        };
        // Parallel columns of one code list: entry i of each describes the same role, and ItemAt
        // gives empty text where a column is shorter.
        const TStringList codes = column("Code"), routes = column("Route"),
                          groups = column("Group_"), names = column("Name"), c01 = column("C01"),
                          c02 = column("C02"), masks = column("Mask");
        std::vector<std::pair<std::string, std::string>> routeNames;
        // One entry per distinct route, a repeated route keeping the group of its last row: routes
        // "10", "2", "10" with groups "A", "B", "C" give 10=C and 2=B, which the sort turns into
        // 2=B, 10=C.
        for (int i = 0; i < routes.Count(); ++i) {
            auto it = std::find_if(routeNames.begin(), routeNames.end(),
                                   [&](const auto& e) { return e.first == routes[i]; });
            if (it == routeNames.end())
                routeNames.emplace_back(routes[i], ItemAt(groups, i));
            else
                it->second = ItemAt(groups, i);
        }
        // Neighbours swap until a pass swaps nothing: a stable order by the code as a number.
        std::stable_sort(routeNames.begin(), routeNames.end(), [](const auto& a, const auto& b) {
            // A route that is not a number sorts after all numeric ones.
            return TryStrToInt(a.first).value_or(INT_MAX) < TryStrToInt(b.first).value_or(INT_MAX);
        });
        for (const auto& [code, name] : routeNames)
            RouteNames.Add(code + "=" + name);
        for (int i = 0; i < codes.Count(); ++i) {
            const std::string code = Trim(codes[i]);
            // Each role entry is "code=name" and carries its route as a number, which the editor
            // items, the default role and the role texts match against.
            RoleNames.AddObject(code + "=" + ItemAt(names, i), CodeOf(ItemAt(routes, i)));
            // "A", when C01 is "1", marks a role offered in the role editor; "S" is added when C02
            // is "1", and a role with neither gets no flags entry.
            const std::string flags =
                std::string(ItemAt(c01, i) == "1" ? "A" : "") + (ItemAt(c02, i) == "1" ? "S" : "");
            if (!flags.empty())
                RoleFlags.Add(code + "=" + flags);
            if (!ItemAt(masks, i).empty())
                RoleMasks.Add(code + "=" + ItemAt(masks, i));
        }
    } catch (const std::exception& e) {
        // A failure keeps whatever lookups were filled before it.
        Session.Log(2, "TRoleDataList.LoadLookups : " + std::string(e.what()), {});
    }
}

void TRoleDataList::RegisterEvents() {
    if (Prefix.empty())
        return;
    Session.AddOutput(Prefix + ".DrawGrid.Name", Variant(GridName));
    Session.AddDGDataListServer(RoleListName, *this);
    Session.AddOutput(GridName + ".DataList", Variant(RoleListName));
    const std::pair<const char*, void (TRoleDataList::*)()> events[] = {
        {"OnCollButtonClick", &TRoleDataList::CollectionButton},
        {"OnNewClick", &TRoleDataList::NewRole},
        {"OnDeleteClick", &TRoleDataList::AskDeleteRole}};
    for (const auto& [event, handler] : events) {
        const std::string name = Prefix + "_" + event;
        Session.AddOutput(Prefix + "." + event, Variant(name));
        // Each handler calls the member on this object, so RemoveEvents has to run before the
        // object goes away, as the destructor does.
        Session.SetUserHandler(name, [this, h = handler](TServerUser&) { (this->*h)(); });
    }
    // This second delete step has no client property; it is reached through the callback that
    // DeleteRoleAnswer sends.
    Session.SetUserHandler(Prefix + "_OnDeleteClick2",
                           [this](TServerUser&) { DeleteCurrentRole(); });
}

void TRoleDataList::RemoveEvents() {
    for (const char* event :
         {"_OnCollButtonClick", "_OnNewClick", "_OnDeleteClick", "_OnDeleteClick2"})
        Session.RemoveUserHandler(Prefix + event);
}

void TRoleDataList::OnInitGrid() {
    SetEmptyStr(
        Session.DictionaryWord("LibRole.EmptyStr", "There are no items to show in this view"));
    auto grid = [this](const std::string& suffix, Variant value) {
        Session.AddOutput(GridName + suffix, std::move(value));
    };
    grid(".TitleVisible", Variant(true));
    grid(".DrawLines", Variant(false));
    grid(".RowSelect", Variant(true));
    grid(".ColCount", Variant(3));
    grid(".Columns[0].Width", Variant(7));
    grid(".Columns[1].Width", Variant(10));
    grid(".Columns[2].Width", Variant(10));
    const std::array<const char*, 3> captions{"Route", "Role", "Registration No."};
    for (int i = 0; i < 3; ++i) {
        const std::string column = ".Columns[" + std::to_string(i) + "]";
        grid(column + ".Title.Caption",
             Variant(Session.DictionaryWord("LibRole" + column + ".Title.Caption",
                                            captions[static_cast<std::size_t>(i)])));
    }
    for (int i = 0; i < 3; ++i)
        grid(".Columns[" + std::to_string(i) + "].ReadOnly", Variant(false));
    for (const auto& [column, editor] : {std::pair{"0", "EditorRoute"}, {"1", "EditorRole"}}) {
        grid(std::string(".Columns[") + column + "].ClassEditor", Variant("Te3_ComboBox"));
        grid(std::string(".Columns[") + column + "].Editor.Name", Variant(editor));
        Session.AddOutput(std::string(editor) + ".Style", Variant(2));
        Session.AddOutput(std::string(editor) + ".OnChange",
                          Variant("FMFrmAddrBook_Editor_OnChange"));
    }
    grid(".Columns[2].ClassEditor", Variant("Te3_RegNoEdit"));
    grid(".Columns[2].Editor.Name", Variant("EditorRegNo"));
    Session.AddOutput("EditorRegNo.OnInvalidRegNo", Variant("FMFrmAddrBook_Editor_OnInvalidRegNo"));
    RefreshRoles();
}

TPerson& TRoleDataList::Edited() {
    return Addresses.Edited;
}

void TRoleDataList::RefreshRoles() {
    Rows.SetText(Edited().Roles);
    SetEmptyGrid(Rows.Empty());
    // The row count sent never goes below 1; an empty roles text is signalled through SetEmptyGrid
    // instead.
    Session.AddOutput(GridName + "._RowCount", Variant(std::max(Rows.Count(), 1)));
    Session.AddOutput(GridName + "._ReDrawSize", Variant(std::string()));
    RefreshData(0, -1);
}

void TRoleDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                            std::int32_t&, std::int32_t&, std::string& text) {
    // The colour is set for every cell, even for a row outside the roles.
    attr1 = RoleCellColour;
    if (row < 0 || row >= Rows.Count())
        return;
    // A one-line contact lets GetRoleItem read this grid line as its row 0.
    TPerson line(&Session);
    line.Roles = Rows[row];
    const std::string item = GetRoleItem(line, 0, column);
    if (column == 0)
        text = RouteNames.Values(item);
    else if (column == 1)
        text = Session.TranslateText(RoleNames.Values(item), 2, Session.Language);
    else if (column == 2)
        text = item;
}

// Items are route group names carrying the route code as number, in the sorted route order.
void TRoleDataList::RouteEditorItems(TStringList& items) const {
    items.Clear();
    for (int i = 0; i < RouteNames.Count(); ++i)
        items.AddObject(RouteNames.ValueFromIndex(i), CodeOf(RouteNames.Names(i)));
}

namespace {

bool Offered(const TStringList& flags, const std::string& code) {
    return flags.Values(code).find('A') != std::string::npos;
}

} // namespace

// Only roles of the given route whose flags contain "A" are listed, each carrying its role code.
void TRoleDataList::RoleEditorItems(TStringList& items, std::string_view route) {
    items.Clear();
    const std::int32_t code = CodeOf(route);
    for (int i = 0; i < RoleNames.Count(); ++i)
        if (ObjectCode(RoleNames, i) == code && Offered(RoleFlags, RoleNames.Names(i)))
            items.AddObject(Session.TranslateText(RoleNames.ValueFromIndex(i), 2, Session.Language),
                            CodeOf(RoleNames.Names(i)));
}

std::string TRoleDataList::DefaultRole(std::string_view route) const {
    const std::int32_t code = CodeOf(route);
    for (int i = 0; i < RoleNames.Count(); ++i)
        if (ObjectCode(RoleNames, i) == code && Offered(RoleFlags, RoleNames.Names(i)))
            return RoleNames.Names(i);
    // A route with no offered role gives "0".
    return "0";
}

std::string TRoleDataList::RoleTextWithRoute(int index) const {
    if (index < 0 || index >= RoleNames.Count())
        return {};
    // Gives "role name (route name)", the route name being found through the role's route code.
    return FormatText("%s (%s)",
                      {Variant(RoleNames.ValueFromIndex(index)),
                       Variant(RouteNames.Values(std::to_string(ObjectCode(RoleNames, index))))});
}

std::string TRoleDataList::RoleTextForRoute(std::string_view route, std::string_view role) const {
    const int index = RoleNames.IndexOfName(role);
    if (index < 0)
        return {};
    // A role of the given route shows its name alone, a role of another route also names its own
    // route, and an unknown role shows nothing.
    if (ObjectCode(RoleNames, index) == CodeOf(route))
        return RoleNames.ValueFromIndex(index);
    return RoleTextWithRoute(index);
}

void TRoleDataList::BeginEdit() {
    const auto rowInput = InputNumber(Session, "Row"), colInput = InputNumber(Session, "Col");
    // Without a numeric Row and Col the editor is not prepared.
    if (!rowInput || !colInput)
        return;
    const std::int32_t row = *rowInput, col = *colInput;
    const std::string current = GetRoleItem(Edited(), row, col);
    // Each edit starts unchanged, so leaving an editor untouched never picks its first item.
    Names.EditorChanged = false;
    const std::string column = GridName + ".Columns[" + std::to_string(col) + "].Editor.";
    if (col == 0) {
        // The items are kept in Names so that EndEdit can map the chosen text back to its code.
        RouteEditorItems(Names.RouteItems);
        Session.AddOutput(column + "ItemsString", Variant(Names.RouteItems.Text()));
        Session.AddOutput(column + "DropDownCount", Variant(Names.RouteItems.Count()));
        Session.AddOutput(column + "ItemIndex",
                          Variant(IndexOfCode(Names.RouteItems, CodeOf(current))));
    } else if (col == 1) {
        // The roles offered depend on the route already in this row.
        RoleEditorItems(Names.RoleItems, GetRoleItem(Edited(), row, 0));
        Session.AddOutput(column + "ItemsString", Variant(Names.RoleItems.Text()));
        Session.AddOutput(column + "ItemIndex",
                          Variant(IndexOfCode(Names.RoleItems, CodeOf(current))));
    } else if (col == 2) {
        // The mask is looked up by the role code of the same row.
        const TRoleMask mask = ParseRoleMask(RoleMasks.Values(GetRoleItem(Edited(), row, 1)));
        Session.AddOutput(column + "InputMode", Variant(mask.Mode));
        Session.AddOutput(column + "VisibleCheckDigit", Variant(true));
        if (!mask.Length.empty())
            Session.AddOutput(column + "RegNoLength", Variant(CodeOf(mask.Length)));
        if (!mask.Decimals.empty())
            Session.AddOutput(column + "DecimalPlaces", Variant(CodeOf(mask.Decimals)));
        Session.AddOutput(column + "Verify", Variant(mask.Mode != UnknownInputMode));
        Session.AddOutput(column + "Text", Variant(current));
    }
}

void TRoleDataList::EditorChange() {
    Names.EditorChanged = true;
}

void TRoleDataList::EndEdit() {
    const auto rowInput = InputNumber(Session, "Row"), colInput = InputNumber(Session, "Col");
    if (!rowInput || !colInput)
        return;
    const std::int32_t row = *rowInput, col = *colInput;
    const std::string text = Session.GetInputStr("Text");
    // A combo box not changed since BeginEdit keeps the stored code, whatever text it sends.
    if ((col == 0 || col == 1) && !Names.EditorChanged)
        return;
    std::optional<std::string> value;
    if (col == 0 || col == 1) {
        // Text that matches no item leaves the item unchanged.
        if (auto code = CodeOfText(col == 0 ? Names.RouteItems : Names.RoleItems, text))
            value = std::to_string(*code);
    } else if (col == 2)
        value = text;
    if (value) {
        const std::string old = GetRoleItem(Edited(), row, col);
        SetRoleItem(Edited(), row, col, *value);
        // The editing flag and the role reset follow only a real change; for a missing row
        // SetRoleItem does nothing, so the values stay equal.
        if (GetRoleItem(Edited(), row, col) != old) {
            Addresses.SetEditing(true);
            // A new route resets the role to that route's default role, so no role of another
            // route stays in the line.
            if (col == 0)
                SetRoleItem(Edited(), row, 1, DefaultRole(*value));
        }
    }
    RefreshRoles();
}

void TRoleDataList::CollectionButton() {
    const auto button = InputNumber(Session, "ButtonIndex");
    // A missing or other button index does nothing; 0 and 1 ask the client to call the new and
    // delete handlers.
    if (button == 0)
        Session.AddOutput("Client._Callback", Variant(Prefix + "_OnNewClick"));
    else if (button == 1)
        Session.AddOutput("Client._Callback", Variant(Prefix + "_OnDeleteClick"));
}

void TRoleDataList::NewRole() {
    AddRole(Edited());
    Addresses.SetEditing(true);
    RefreshRoles();
    // Selects the new line, which is the last one.
    Session.AddOutput(GridName + "._Row", Variant(RoleCount(Edited()) - 1));
}

void TRoleDataList::AskDeleteRole() {
    if (RoleCount(Edited()) == 0)
        return;
    Session.ShowMessage("LibRole.ShowMessage.1", "Warning", TranslateTitle | eqir::TranslateText,
                        "FMFrmAddrBook_colRoleDrawGrid_OnDeleteClick", "&OK,&Cancel", "0",
                        "Do you really want to delete the selected line ?");
}

void TRoleDataList::DeleteRoleAnswer() {
    // Only a ModalResult of 0 goes on, and the deletion itself comes back as a second callback
    // that reaches DeleteCurrentRole.
    if (InputNumber(Session, "ModalResult") == 0)
        Session.AddOutput("Client._Callback", Variant(Prefix + "_OnDeleteClick2"));
}

void TRoleDataList::DeleteCurrentRole() {
    const auto row = InputNumber(Session, GridName + "._Row");
    // The row comes from the grid's _Row input and is checked against the current roles, so a
    // missing or stale row deletes nothing.
    if (!row || *row < 0 || *row >= RoleCount(Edited()))
        return;
    DeleteRole(Edited(), *row);
    Addresses.SetEditing(true);
    RefreshRoles();
}

} // namespace eqir
