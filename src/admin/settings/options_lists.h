#pragma once
/// The server side of the Options screen's navigation tree and its two small grids: the
/// signing-method labels and the runtime variables.

#include "platform/string_list.h"
#include "server/grid/dg_data_list_server.h"
#include "server/grid/tree_view_server.h"

#include <cstdint>
#include <string>

namespace eqir {

class TOptionsItem;
class TUser;

/// Data list names the Options screen registers its grids under.
inline constexpr const char* SignDataListName = "SignDataList";
inline constexpr const char* RuntimeDataListName = "RuntimeDataList";
/// Routes of a form type ("Default Sender") and the bits of "Mask Sender" that allow them.
inline constexpr int RouteOnline = 3;
inline constexpr int RouteCdr = 4;
inline constexpr int MaskOnline = 8;
inline constexpr int MaskCdr = 16;
/// The tree control of the Options screen.
inline constexpr const char* PrefTreeName = "FMFrmOptions.trvPref";

/// The navigation tree: a root with the General, Signing and Live-Update nodes, then one node
/// per group of installed form types with a node per form type (id Localize × 100 +
/// FormType). Selecting a node shows its panel; a form-type node fills the send panel from the
/// edit copy of the session's form types.
class TPrefTree : public Te3_TreeViewServer {
public:
    TPrefTree(TServerUser& user, std::string controlName);

    void InitTree() override;
    void OnChangeNode() override;

    Te3_TreeNodeServer* RootNode = nullptr;
    Te3_TreeNodeServer* GeneralNode = nullptr;
    Te3_TreeNodeServer* SigningNode = nullptr;
    Te3_TreeNodeServer* LiveUpdateNode = nullptr;
    /// The edit copy's form type of the selected form-type node; none otherwise.
    TOptionsItem* CurrentItem = nullptr;
    /// Set by the Options screen before it closes itself.
    bool Closing = false;

private:
    TUser& Session() const;
    void ShowPanels(const Te3_TreeNodeServer* node);
    void ShowSendPanel(const Te3_TreeNodeServer* node);
};

/// The labels of the signing-method grid: four methods in two modes. Its text list holds the
/// Options screen's designated-state lines, which play no part in the grid.
class TSignDataList : public TDGDataListServer {
public:
    explicit TSignDataList(TServerUser& user) : TDGDataListServer(user) {}

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Designated states: code, one blank, the translated name; in table order.
    TStringList States;
};

/// The runtime variables: name and "True"/"False" per "name=value" line.
class TRuntimeDataList : public TDGDataListServer {
public:
    explicit TRuntimeDataList(TServerUser& user);

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    TStringList Variables;
    std::string FalseText = "False";
    std::string TrueText = "True";
};

} // namespace eqir
