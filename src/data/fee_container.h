#pragma once
/// Fee schedules: one schedule in memory as fee lines with amounts in one or two currencies
/// (`TFeeContainer`), and the list of schedules with the currencies of a kind (`TFeeHeader`).

#include "platform/datetime.h"
#include "platform/string_list.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TLocalQuery;
class TFQDataBase;
class TFeeContainer;

/// Separates the pieces of a two-currency kind's `fstruct`.
inline constexpr std::string_view FeeStructSeparator = "<|>";
/// `localize.id_parent` of a kind whose schedules carry two currencies.
inline constexpr int TwoCurrencyKindParent = 3;

/// One fee line of a schedule; amounts are kept as texts.
class TFeeColumn {
public:
    TFeeColumn(std::string code, std::string lineName, std::string amount1, std::string amount2);

    std::string Code;
    std::string LineName;
    std::string RefAmount1;
    std::string RefAmount2;
    std::string Amount1;
    std::string Amount2;
    TFeeContainer* Container = nullptr;
    int Mode = 0;

    /// Sets `Amount1`, then tells the container (OnChange, Modified).
    void SetValue(std::string text);
    /// Sets `Amount1` and `RefAmount1` without notification.
    void ResetValue(std::string text);
    /// Sets `Amount2` and `RefAmount2` without notification.
    void SetAmount2(std::string text);
};

/// Notification with the container as sender.
using TFeeContainerNotify = std::function<void(TFeeContainer& sender)>;

/// One schedule loaded as its kind's fee lines with their amounts.
class TFeeContainer {
public:
    TFeeContainer(TLocalDataSet* connection, TFQDataBase* fqDatabase);
    TFeeContainer(const TFeeContainer&) = delete;
    TFeeContainer& operator=(const TFeeContainer&) = delete;

    std::vector<std::unique_ptr<TFeeColumn>> Lines;
    TLocalDataSet* Connection = nullptr;
    TFQDataBase* FQDatabase = nullptr;
    int SchedID = 0;
    std::string CursorTable;
    std::string AppKind;
    bool TwoCurrencies = false;
    bool Modified = false;
    bool Loaded = false;
    std::string Currency1;
    std::string Currency2;
    bool HasCurrency2 = false;
    std::string CurrencyTable;
    TFeeContainerNotify OnChange;
    int Display = 0;

    void Clear();
    int GetCount() const { return static_cast<int>(Lines.size()); }
    TFeeColumn& GetColumn(int index) { return *Lines.at(static_cast<std::size_t>(index)); }
    /// The first line whose code equals `code` exactly; null when none.
    TFeeColumn* FindLine(std::string_view code);
    TFeeColumn& AddLine(std::string code, std::string lineName, std::string amount1,
                        std::string amount2);

    /// Loads schedule `schedID` with its kind's lines and its amounts. Raises
    /// "FDatabase or FFQDatabase are not assigned", "Fee with fsched_id = %d is not found" and
    /// the errors of LoadLines; on any error the container is left empty.
    void Load(int schedID);
    /// Adds the fee lines of `appKind` from its fee-line table. Raises
    /// "Can't find association for %s" and "Cursor %s not found".
    void LoadLines(std::string_view appKind);
    /// Takes the currencies from a schedule's `fstruct`.
    void SetStructure(std::string_view structure);
    /// Replaces the schedule's amounts by the lines' amounts. Never raises: false (and
    /// Modified kept) when the amounts could not be written.
    bool Save(int schedID);
    void Reload();
    void LoadSchedule(int id);

    /// Text of an amount as stored: a comma or a point as decimal mark, rounded to 4
    /// decimals; an empty or unreadable text counts as 0.
    static double AmountValue(std::string_view text);
};

/// Adds, changes, deletes and lists schedules; the currency codes of a kind.
class TFeeHeader {
public:
    TFeeHeader(TLocalDataSet* connection, TFQDataBase* fqDatabase);
    TFeeHeader(const TFeeHeader&) = delete;
    TFeeHeader& operator=(const TFeeHeader&) = delete;
    ~TFeeHeader();

    TLocalDataSet* Connection = nullptr;
    TFQDataBase* FQDatabase = nullptr;
    /// Application kind = currency table, sorted; built on first use.
    TStringList KindCurrencies;
    std::string LastKind;
    TStringList CurrencyCodes;

    /// A new schedule; returns its id. Raises when no id can be taken or the insert fails.
    int AddSchedule(std::string_view appKind, std::string_view structure, TDateTime date);
    void UpdateSchedule(int id, std::string_view appKind, TDateTime date,
                        std::string_view structure);
    /// Deletes the schedule with its amounts.
    void DeleteSchedule(int id);
    /// The schedules of the listed kinds ("'A','B'"; empty: every kind), kinds of two-currency
    /// parents left out; opened, owned by the caller.
    std::unique_ptr<TLocalQuery> OpenSchedules(std::string_view kinds);
    /// The currency codes of `appKind` into `list`.
    void GetCurrencies(std::string_view appKind, TStringList& list);

private:
    bool kindsLoaded_ = false;
};

/// The kinds of a comma-separated list of quoted kinds, unquoted; commas inside quotes stay.
std::vector<std::string> SplitQuotedKinds(std::string_view kinds);

} // namespace eqir
