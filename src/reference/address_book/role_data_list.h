#pragma once
/// The procedural roles of the edited contact in the address book's collection "colRole": the
/// lookups of the code table "fmPType", the grid "colRoleDrawGrid" with its in-grid editors,
/// and the events that add, change and delete role lines.

#include "platform/string_list.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TAddrDataList;
class TConstNames;
class TPerson;
class TUser;

/// The registration-number editor's input mode of a mask that names none.
inline constexpr std::int32_t UnknownInputMode = 14;
/// The background colour of every role cell (the system window colour).
inline constexpr std::int32_t RoleCellColour = -16777211;

/// A role's registration-number mask: "mode[,length[,decimals]]".
struct TRoleMask {
    std::int32_t Mode = UnknownInputMode;
    std::string Length;
    std::string Decimals;
};
/// "rnmNone" 0 ... "rnmSEAN" 7 (any case), anything else 14.
TRoleMask ParseRoleMask(std::string_view mask);

class TRoleDataList : public TDGDataListServer {
public:
    /// Reads the lookups and, with a prefix, registers the list and its session handlers.
    TRoleDataList(TUser& session, std::string prefix, TAddrDataList& addresses, TConstNames& names);
    ~TRoleDataList() override;

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// The lookups from "fmPType"; an error keeps what was read by then.
    void LoadLookups();
    void RegisterEvents();
    /// Shows the edited contact's roles again.
    void RefreshRoles();
    /// The route names in order, each carrying its code.
    void RouteEditorItems(TStringList& items) const;
    /// The roles of a route that the address book offers, translated, each carrying its code.
    void RoleEditorItems(TStringList& items, std::string_view route);
    /// The first offered role of the route; "0" when it has none.
    std::string DefaultRole(std::string_view route) const;
    /// "name (route name)" of the role at an index of RoleNames; empty for none.
    std::string RoleTextWithRoute(int index) const;
    /// The role's name when it belongs to the route, else with its own route's name.
    std::string RoleTextForRoute(std::string_view route, std::string_view role) const;
    /// The code of a route given as a number; 0 when it is none.
    static std::int32_t CodeOf(std::string_view code);

    // The address book's in-grid edit events (INPUT "Row", "Col", "Text").
    void BeginEdit();
    void EditorChange();
    void EndEdit();
    /// "colRole_OnCollButtonClick" (INPUT "ButtonIndex").
    void CollectionButton();
    void NewRole();
    /// Asks before deleting a line of a contact with roles.
    void AskDeleteRole();
    /// The answer of that question (INPUT "ModalResult"): only 0 goes on.
    void DeleteRoleAnswer();
    /// Deletes the grid's current line ("colRoleDrawGrid._Row").
    void DeleteCurrentRole();

    TUser& Session;
    TAddrDataList& Addresses;
    TConstNames& Names;
    TStringList Rows;
    std::string Prefix;
    std::string GridName;
    std::string RoleListName;
    TStringList RoleFlags;
    TStringList RoleNames;
    TStringList RouteNames;
    TStringList RoleMasks;

private:
    TPerson& Edited();
    void RemoveEvents();
};

} // namespace eqir
