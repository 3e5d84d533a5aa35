#pragma once
/// The two grids of the fees screen: the fee sheets grouped by fee kind ("FeeFormList" on
/// "sgdNavigation"), and the fee lines of the shown sheet with their amounts ("FeeDetailGridList"
/// on "sgdFees").

#include "app/services/session_services.h"
#include "data/fee_container.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TUser;
class TFeeDetailGridList;

inline constexpr const char* FeeFormListName = "FeeFormList";
inline constexpr const char* FeeDetailListName = "FeeDetailGridList";
inline constexpr const char* DisclosureOpen = "disclosure_open";
inline constexpr const char* DisclosureClosed = "disclosure_closed";
inline constexpr const char* RevertChangesImage = "RevertChanges";
/// The record lock that lets one session at a time change fee amounts.
inline constexpr int FeeLockID = 0;
inline constexpr const char* FeeLockName = "LOCALIZE";

/// Fee amounts are read and rounded as currency values are: in decimal, as whole
/// ten-thousandths ("units"), never through a binary fraction, so 2.675 shows as 2.68.

/// The units of an amount text ("," or "." as decimal mark, an exponent allowed), rounded
/// half away from zero at the fourth decimal; none for a text that is no number or lies past
/// the currency range.
std::optional<std::int64_t> FeeAmountUnits(std::string_view amount);
/// The units nearest to a number read from the database; 0 past the currency range.
std::int64_t FeeUnitsOfValue(double value);
/// Units as the shortest point text that holds them exactly ("2.675", "-3", "0.0001").
std::string FeeUnitsText(std::int64_t units);
/// An amount text as the fee grid shows it: read as a currency value (0 when it is none),
/// rounded half away from zero to cents, "," between thousands and "." before two decimals,
/// whatever the locale.
std::string FeeAmountText(std::string_view amount);
/// The number a fee amount text stands for, as FeeAmountUnits reads it; 0 for anything else.
double FeeAmountValue(std::string_view amount);
/// The new amount offered to the editor, rounded to cents as FeeAmountText rounds:
/// "000000.00" for the "UK" kind, else two decimals.
std::string FeeEditorText(double value, bool ukMask);
/// The box "Database error" of the fees screen with the database's message.
void ShowFeeDatabaseError(TUser& user, const std::string& message);
/// A date in the process short date format read back; none when it is no date.
std::optional<TDateTime> ShortDateTextToDate(std::string_view text);

/// The fee sheets of the fee kinds of the installed form types, grouped by kind.
class TQZFeeFormList : public TDGDataListServer, public IFeeFormList {
public:
    /// One entry of the rows: a group row (value a disclosure state) or a sheet row ("date(cur)"
    /// with its fsched_id as value).
    struct TRow {
        std::string Name;
        std::string Value;
        bool Group = false;
        /// The index of its group among the group counts.
        int GroupIndex = 0;
    };

    /// `filter` is the comma-separated list of the fee kinds shown.
    TQZFeeFormList(TUser& session, std::string currencyControl, std::string_view filter);
    ~TQZFeeFormList() override;

    void OnInitGrid() override;
    void OnDblClick(std::int32_t column, std::int32_t row) override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    void Reload();
    void LoadRows();
    void SelectRow(std::int32_t row);
    /// Opens or closes the group at a visible row; a sheet row is left alone.
    void ToggleGroup(std::int32_t row);
    void RefreshState();
    /// The grid's mouse-down: a click in column 0 opens or closes a group.
    void OnMouseDown();
    /// The visible row of the new sheet; the current row when no group is selected.
    std::int32_t AddSheet();
    void UpdateSheet();
    /// The visible row selected afterwards.
    std::int32_t DeleteSheet();
    bool HasChanges() const { return !ChangedSheets.empty(); }
    bool IsChanged(std::int32_t id) const;
    void MarkSheetChanged(std::int32_t id);
    void AfterCommit();
    void AfterRollback();
    void SetCurrency(const std::string& currency);
    void SetDate(TDateTime date);
    /// "FeeFormList_Locate": selects the row remembered at the last save.
    void Locate();

    /// The entry index of a visible row; none outside the visible rows.
    std::optional<std::size_t> EntryOfRow(std::int32_t row) const;
    /// The visible row of an entry.
    std::int32_t RowOfEntry(std::size_t entry) const;
    /// The group caption of a fee kind.
    std::string GroupCaption(const std::string& kind) const;
    /// The fee kinds of the filter quoted and joined for the schedule query.
    std::string QuotedFilter() const;

    TUser& Session;
    std::string GridName = "sgdNavigation";
    std::int32_t CurrentSheetId = -1;
    std::int32_t RememberedRow = -1;
    std::function<void()> AfterRefresh;
    std::vector<std::string> Filter;
    std::vector<TRow> Rows;
    /// Fee kind and its number of sheet rows, one per group in order.
    std::vector<std::pair<std::string, int>> GroupCounts;
    std::vector<std::int32_t> ChangedSheets;
    std::string CurrentGroup;
    std::string CurrentGroupState;
    std::string CurrentCurrency;
    TDateTime CurrentDate = 0;
    bool IsGroupRow = false;
    std::int32_t VisibleRowCount = 0;
    TFeeHeader Header;
    TStringList CurrencyCodes;
    std::string CurrencyControl;
    bool NewSheet = false;
    /// The visible row last selected; -1 for none.
    std::int32_t CurrentRow = -1;
    /// The fee-line list of the open fees screen, which owns it through this list.
    std::unique_ptr<TFeeDetailGridList> Details;
    /// The screen started the Edit transaction it works in.
    bool OwnTransaction = false;
    /// The screen holds the fee lock (taken only by a session that may change fees).
    bool HoldsFeeLock = false;

private:
    /// Fetches the currencies of the current group and sends them to the currency control.
    void GroupChanged();
    std::string SheetName(TDateTime date, const std::string& currency) const;
    void InsertChanged(std::int32_t id);
};

/// The fee lines of the shown sheet; the first currency only.
class TFeeDetailGridList : public TDGDataListServer {
public:
    TFeeDetailGridList(TUser& session, TQZFeeFormList& sheets);
    ~TFeeDetailGridList() override;

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Shows another sheet after writing the shown one's modified lines; when that write fails
    /// the shown sheet stays, with its lines, and the error box is shown.
    void ShowSheet(std::int32_t id);
    /// Writes the shown sheet's lines; false (database unchanged, lines still marked) when the
    /// write failed.
    bool SaveCurrent();
    void ReloadSheet();
    void RevertLine(std::int32_t row);
    void SetReadOnly(bool readOnly);
    void Refresh();
    void OnLineChanged();
    /// Drops the lines read, so the next ShowSheet reads the database even for the same sheet.
    void Forget();
    std::int32_t LineCount() const;
    /// The line at a row; null outside the shown lines.
    TFeeColumn* LineAt(std::int32_t row);

    TUser& Session;
    TQZFeeFormList& Sheets;
    TFeeContainer Container;
    std::string GridName = "sgdFees";
    std::int32_t ShownSheetId = 0;
    bool ReadOnly = false;
};

} // namespace eqir
