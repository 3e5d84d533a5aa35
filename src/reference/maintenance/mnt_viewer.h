#pragma once
/// The code-table viewer's state of a session and the grid of the shown table's rows: the
/// viewer lists a code table of the data dictionary as it is valid at a maintenance date, and
/// only reads.

#include "data/fb_database.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TConstMntE;
class TFQDataBase;
class TFQTable;
class TFQTableColumn;
class TFullQuery;
class TMntTree;
class TUser;

inline constexpr const char* MntGridServerName = "FQTableList";
inline constexpr const char* MntTreeName = "FMFrmMnt.tvTree";

/// Control types of the dictionary's columns.
enum TMntControlType : int {
    MntEdit = 1,
    MntCheckBox = 3,
    MntComboBox = 5,
    MntMemo = 7,
    MntRadioGroup = 9,
};

/// What the detail panel made for one column of the shown table; a copy of the column's
/// description, as the dictionary frees its columns when it closes the table.
struct TMntEditor {
    std::string ColumnName;
    int TypeControl = 0;
    bool ColumnMultiLang = false;
    bool HasEditor = false;
    /// A combo box's key per item, in item order.
    std::vector<std::string> Keys;
};

/// The grid server "FQTableList": the rows of the shown table, one grid column per visible
/// dictionary column.
class TFQTableList final : public TDGDataListServer {
public:
    TFQTableList(TUser& session, TConstMntE& state);

    void OnInitGrid() override;
    void OnDblClick(std::int32_t, std::int32_t) override {}
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Counts the shown table's rows at the maintenance date and tells the grid.
    void UpdateRowCount();
    /// Moves the shown table's query to `row` (0-based): no move when it is there, one step to
    /// the next row, else from the first row. False when the table has no such row.
    bool MoveTo(std::int32_t row);

    TUser& Session;
    TConstMntE& State;
    std::int32_t RowCount = 0;
    /// The row the query was last moved to; -1 before any move.
    std::int32_t Position = -1;
    /// How often a move went back to the first row (what a page read costs).
    int Rewinds = 0;
};

/// The viewer state of one session: which tables the tree lists, the shown table with its
/// grid and detail columns, and the maintenance date, which survives between openings.
class TConstMntE {
public:
    explicit TConstMntE(TUser& session);
    /// Ends the viewing (see EndViewing) and withdraws the grid from the session.
    ~TConstMntE();
    TConstMntE(const TConstMntE&) = delete;
    TConstMntE& operator=(const TConstMntE&) = delete;

    /// Whose tables the tree shows (the main window's choice): 0 the common tables, else a
    /// form application.
    std::int32_t LocalizeID() const;
    /// The session's data dictionary; null without a database.
    TFQDataBase* Dictionary() const;
    /// The shown table while its data set is open in the session's dictionary; else null.
    TFullQuery* OpenQuery() const;
    /// The shown table, while it belongs to the session's dictionary; else null.
    TFQTable* ShownTable() const;
    /// No table is shown any more: its columns are the dictionary's and may be gone.
    void ForgetTable();

    /// The screen opens: the dictionary reads at the maintenance date, in a read-only
    /// transaction of the viewer's own.
    void BeginViewing();
    /// Sets the maintenance date and the dictionary's work date; every table is closed.
    void SetMaintenanceDate(TDateTime date);
    /// The screen closes: tables closed, the viewer's transaction ended and the dictionary's
    /// own work date back. Nothing when not viewing.
    void EndViewing();
    bool Viewing() const { return savedWorkDate_.has_value(); }

    TUser& Session;
    /// Program names of the tables in the tree, in node order.
    TStringList TableNames;
    TFQTable* CurrentTable = nullptr;
    std::int32_t CurrentTableIndex = -1;
    /// The shown table's grid columns, in order.
    std::vector<TFQTableColumn*> VisibleColumns;
    /// Per column of the shown table, in the dictionary's order.
    std::vector<TMntEditor> Editors;
    std::int32_t GridRow = 0;
    TDateTime MaintenanceDate;
    std::unique_ptr<TFQTableList> GridServer;
    /// The screen's tree while it is open.
    std::unique_ptr<TMntTree> Tree;

private:
    /// The dictionary the shown table belongs to; a replaced dictionary shows nothing.
    TFQDataBase* tableOwner_ = nullptr;
    TFbTransaction readTransaction_{nullptr, TFbTransactionKind::ReadOnly};
    std::optional<TDateTime> savedWorkDate_;
    friend class TMntTree;
};

/// Whether `e` is a stored statement cancelled for running out of time (FbCancelledCode).
bool IsStoppedStatement(const std::exception& e);
/// Tells the user in a warning box that a stored statement ran out of time: `text` says which.
void ShowStoppedStatement(TUser& session, const std::string& text);

/// The viewer state of a file-manager session; null for any other session.
TConstMntE* MntStateOf(TServerUser& session);

/// A day.month.year text as a date: one or two digits for day and month, four for the year,
/// a day that exists; none for anything else.
std::optional<TDateTime> StrictDMYTextToDate(std::string_view text);

} // namespace eqir
