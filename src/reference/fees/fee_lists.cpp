/*
 * Converts fee amounts between text, double and a signed count of ten-thousandths, and serves two
 * client grids for fee schedules. TQZFeeFormList loads the schedules of the filtered kinds into a
 * flat Rows list in which each kind's group row comes before its sheet rows. It tracks which
 * groups are open, maps visible grid rows to entries, and keeps the selected sheet, date and
 * currency that add, update and delete use. TFeeDetailGridList shows the lines of one sheet,
 * writes pending edits before switching sheets, and reports edits to the sheet list. That list
 * marks changed sheets until a commit or rollback clears the marks.
 */
#include "reference/fees/fee_lists.h"

#include "app/session/user.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/number_texts.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace eqir {

namespace {

/// A currency value holds ten-thousandths in 64 bits.
constexpr std::int64_t UnitsPerCent = 100;
// 10000 units make 1.00 and 100 units make a cent.
constexpr std::int64_t UnitsPerOne = 10000;
// Upper bound for a parsed amount in units.
constexpr std::int64_t MaxCurrencyUnits = INT64_MAX;

/// The INPUT value as an integer; none for a missing or malformed one.
std::optional<std::int32_t> FeeListsInputNumber(TServerUser& session, const std::string& name) {
    // The value is trimmed first; empty or non-numeric input gives nullopt.
    return TryStrToInt(Trim(session.GetInputStr(name)));
}

/// `units` rounded to whole cents, half away from zero as a currency value is shown.
std::int64_t RoundToCents(std::int64_t units) {
    // C++ division truncates toward zero, so the remainder has the sign of units. For example,
    // 12350 gives 124, -12350 gives -124 and 12349 gives 123.
    const std::int64_t cents = units / UnitsPerCent;
    const std::int64_t rest = units % UnitsPerCent;
    if (rest >= UnitsPerCent / 2)
        return cents + 1;
    if (rest <= -UnitsPerCent / 2)
        return cents - 1;
    return cents;
}

/// Cents as "-1234.56" (no grouping).
std::string CentsText(std::int64_t cents) {
    const bool negative = cents < 0;
    // The magnitude of the lowest value does not fit its own type.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    // The fraction is padded to two digits, so -12345 gives "-123.45" and 5 gives "0.05".
    std::string fraction = std::to_string(magnitude % 100);
    if (fraction.size() < 2)
        fraction.insert(0, "0");
    return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

std::string TwoDecimals(std::int64_t units) {
    return CentsText(RoundToCents(units));
}

} // namespace

// Accepts an optional sign, digits with at most one point, and an optional exponent; any other
// trailing character gives nullopt. Rounding is half up on the magnitude at the fifth decimal, and
// the sign is applied afterwards.
std::optional<std::int64_t> FeeAmountUnits(std::string_view amount) {
    const std::string text = NormalizeDecimalText(Trim(amount));
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    // The digits without the point, and where the point stands among them.
    std::string digits;
    // `point` counts the digits before the point. A second point ends the loop and then fails the
    // end-of-text check.
    std::size_t point = std::string::npos;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            digits += c;
        else if (c == '.' && point == std::string::npos)
            point = digits.size();
        else
            break;
    }
    // Text such as "-" or "." has no digits and is rejected.
    if (digits.empty())
        return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negativeExponent = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        const std::size_t start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (exponent < 100000)
                exponent = exponent * 10 + (text[i] - '0');
        if (i == start)
            return std::nullopt;
        if (negativeExponent)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;
    const std::size_t first = digits.find_first_not_of('0');
    // All-zero digits give 0, for "-0" as well.
    if (first == std::string::npos)
        return 0;
    // The value is 0.<significant digits> times ten to `scale`.
    const long long scale =
        static_cast<long long>(point == std::string::npos ? digits.size() : point) -
        static_cast<long long>(first) + exponent;
    const std::string significant = digits.substr(first);
    // The digits down to ten-thousandths, and the next one for the rounding. Twenty digits
    // starting with a non-zero one exceed any currency value.
    const long long kept = scale + 4;
    if (kept > 19)
        return std::nullopt;
    // A scale below -4 means a value under 0.00001, which rounds to zero units.
    if (kept < 0)
        return 0;
    // Nineteen digits plus one for rounding stay below the uint64 range, so only the final
    // INT64_MAX check can reject a value.
    std::uint64_t units = 0;
    for (long long k = 0; k < kept; ++k) {
        const auto at = static_cast<std::size_t>(k);
        units = units * 10 +
                (at < significant.size() ? static_cast<std::uint64_t>(significant[at] - '0') : 0);
    }
    const auto next = static_cast<std::size_t>(kept);
    // For "1.23456", kept is 5 and the digits give 12345; the next digit 6 rounds the result to
    // 12346.
    if (next < significant.size() && significant[next] >= '5')
        ++units;
    if (units > static_cast<std::uint64_t>(MaxCurrencyUnits))
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(units);
    return negative ? -value : value;
}

// Non-finite values and magnitudes of about 9.22e14 or more give 0. llround rounds half away from
// zero.
std::int64_t FeeUnitsOfValue(double value) {
    if (!std::isfinite(value) ||
        std::fabs(value) >= static_cast<double>(MaxCurrencyUnits) / UnitsPerOne)
        return 0;
    return std::llround(value * UnitsPerOne);
}

// Trailing zeros of the fraction are dropped: 12500 gives "1.25", 10000 gives "1" and -5 gives
// "-0.0005".
std::string FeeUnitsText(std::int64_t units) {
    const bool negative = units < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    std::string fraction = std::to_string(magnitude % UnitsPerOne);
    fraction.insert(0, 4 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    const std::string text = (negative ? "-" : "") + std::to_string(magnitude / UnitsPerOne);
    return fraction.empty() ? text : text + "." + fraction;
}

// Unparsable text gives 0.0.
double FeeAmountValue(std::string_view amount) {
    return static_cast<double>(FeeAmountUnits(amount).value_or(0)) / UnitsPerOne;
}

// Rounds to cents and groups the whole part in threes. For example, "1234567.891" gives
// 12345678910 units, which becomes 123456789 cents and then "1,234,567.89".
std::string FeeAmountText(std::string_view amount) {
    const std::string plain = TwoDecimals(FeeAmountUnits(amount).value_or(0));
    const bool negative = !plain.empty() && plain.front() == '-';
    const std::string digits = plain.substr(negative ? 1 : 0, plain.find('.') - (negative ? 1 : 0));
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return (negative ? "-" : "") + grouped + plain.substr(plain.find('.'));
}

// With the UK mask, the magnitude is zero-padded to nine characters after the sign, so 12.5 gives
// "000012.50". Non-finite input shows as "0.00".
std::string FeeEditorText(double value, bool ukMask) {
    const std::string plain = TwoDecimals(FeeUnitsOfValue(value));
    if (!ukMask)
        return plain;
    const bool negative = plain.front() == '-';
    std::string magnitude = plain.substr(negative ? 1 : 0);
    if (magnitude.size() < 9)
        magnitude.insert(0, 9 - magnitude.size(), '0');
    return (negative ? "-" : "") + magnitude;
}

void ShowFeeDatabaseError(TUser& user, const std::string& message) {
    user.ShowMessage("FM3Fees.ShowMessage.4", "Database error", 15, "", "&OK", "0", message);
}

// The order of day, month and year is that of the first d, m and y letters in the process short
// date format. The text must split on the separator into exactly three pieces.
std::optional<TDateTime> ShortDateTextToDate(std::string_view text) {
    const TShortDateFormat& format = ProcessShortDateFormat();
    // The order of day, month and year comes from the format's pieces.
    std::vector<char> order;
    for (char c : format.Format) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((lower == 'd' || lower == 'm' || lower == 'y') &&
            std::find(order.begin(), order.end(), lower) == order.end())
            order.push_back(lower);
    }
    if (order.size() != 3)
        return std::nullopt;
    std::vector<std::string> pieces{""};
    for (char c : Trim(text)) {
        if (c == format.Separator)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    if (pieces.size() != 3)
        return std::nullopt;
    int day = 0, month = 0, year = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::int32_t> n = TryStrToInt(pieces[i]);
        // Each piece must be digits only, so a sign or blank inside a piece rejects the text
        // whatever TryStrToInt would take.
        if (!n || pieces[i].empty() ||
            !std::all_of(pieces[i].begin(), pieces[i].end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        (order[i] == 'd' ? day : order[i] == 'm' ? month : year) = *n;
    }
    return TryEncodeDate(year, month, day);
}

// ---------------------------------------------------------------- TQZFeeFormList

TQZFeeFormList::TQZFeeFormList(TUser& session, std::string currencyControl,
                               std::string_view filter)
    : TDGDataListServer(session), Session(session),
      Header(session.Database.get(), session.DataDictionary.get()),
      CurrencyControl(std::move(currencyControl)) {
    // The appended comma flushes the last piece. Pieces are trimmed and blank ones dropped, so "a,
    // ,b" gives {"a", "b"}.
    std::string piece;
    for (const char c : std::string(filter) + ",") {
        if (c != ',') {
            piece += c;
            continue;
        }
        if (!Trim(piece).empty())
            Filter.push_back(Trim(piece));
        piece.clear();
    }
    // The handler captures this; the destructor removes it by the same name.
    session.SetUserHandler("FeeFormList_Locate", [this](TServerUser&) { Locate(); });
}

TQZFeeFormList::~TQZFeeFormList() {
    // Each list is removed only while the registered one is this object's, so a newer list
    // registered under the same name is left alone.
    if (Details && Session.FindDataList(FeeDetailListName) == Details.get())
        Session.RemoveDataList(FeeDetailListName);
    Details.reset();
    if (Session.FindDataList(FeeFormListName) == this)
        Session.RemoveDataList(FeeFormListName);
    Session.RemoveUserHandler("FeeFormList_Locate");
}

// Single quotes are doubled, so {"A", "B'C"} gives "'A', 'B''C'".
std::string TQZFeeFormList::QuotedFilter() const {
    std::string quoted;
    for (const std::string& kind : Filter)
        quoted += (quoted.empty() ? "'" : ", '") + StringReplace(kind, "'", "''") + "'";
    return quoted;
}

// The date text followed by the currency in parentheses; SelectRow parses this name back.
std::string TQZFeeFormList::SheetName(TDateTime date, const std::string& currency) const {
    return ShortDateText(date) + "(" + currency + ")";
}

// A new group starts whenever the kind differs from the previous row, so the grouping follows the
// order the query returns. Every group starts closed, so the visible rows are the group rows
// alone. A sheet row's Value holds its schedule id as text.
void TQZFeeFormList::LoadRows() {
    Rows.clear();
    GroupCounts.clear();
    // Without kinds there is nothing to list (the query would list every kind).
    if (!Filter.empty()) {
        std::unique_ptr<TLocalQuery> q = Header.OpenSchedules(QuotedFilter());
        for (; !q->Eof(); q->Next()) {
            const std::string kind = q->FieldByName("fapp").AsString();
            if (GroupCounts.empty() || GroupCounts.back().first != kind) {
                GroupCounts.emplace_back(kind, 0);
                Rows.push_back({kind, DisclosureClosed, true,
                                static_cast<int>(GroupCounts.size()) - 1});
            }
            Rows.push_back({SheetName(q->FieldByName("fdate").AsDateTime(),
                                      q->FieldByName("fstruct").AsString()),
                            IntToStr(q->FieldByName("fsched_id").AsInteger()), false,
                            static_cast<int>(GroupCounts.size()) - 1});
            ++GroupCounts.back().second;
        }
        q->Close();
    }
    RememberedRow = -1;
    VisibleRowCount = static_cast<std::int32_t>(GroupCounts.size());
}

void TQZFeeFormList::Reload() {
    LoadRows();
    RefreshState();
}

// Group rows are always visible, and sheet rows only under an open group. For example, with Rows
// [G1 open, s1, s2, G2 closed, s3], rows 0 to 3 map to G1, s1, s2 and G2.
std::optional<std::size_t> TQZFeeFormList::EntryOfRow(std::int32_t row) const {
    if (row < 0 || row >= VisibleRowCount)
        return std::nullopt;
    std::int32_t visible = -1;
    bool open = false;
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        if (Rows[i].Group)
            open = Rows[i].Value == DisclosureOpen;
        else if (!open)
            continue;
        if (++visible == row)
            return i;
    }
    return std::nullopt;
}

// The inverse of EntryOfRow. A hidden entry gives the visible row that comes before it.
std::int32_t TQZFeeFormList::RowOfEntry(std::size_t entry) const {
    std::int32_t visible = -1;
    bool open = false;
    for (std::size_t i = 0; i < Rows.size() && i <= entry; ++i) {
        if (Rows[i].Group)
            open = Rows[i].Value == DisclosureOpen;
        else if (!open)
            continue;
        ++visible;
    }
    return visible;
}

// Loads the current group's currencies and, when a control is named, sends them as a
// CRLF-separated item list.
void TQZFeeFormList::GroupChanged() {
    Header.GetCurrencies(CurrentGroup, CurrencyCodes);
    if (CurrencyControl.empty())
        return;
    std::string items;
    for (int i = 0; i < CurrencyCodes.Count(); ++i)
        items += (i ? "\r\n" : "") + CurrencyCodes[i];
    Session.AddOutput(CurrencyControl + ".ItemsString", Variant(items));
}

// A row outside the visible range clears the selection to -1. For a sheet row, the date is the
// text before '(' and the currency is the text between '(' and the final character. A date that
// does not parse becomes 0. Currencies are reloaded only when the group changes to a non-empty
// one.
void TQZFeeFormList::SelectRow(std::int32_t row) {
    const std::string before = CurrentGroup;
    const std::optional<std::size_t> entry = EntryOfRow(row);
    CurrentRow = entry ? row : -1;
    CurrentSheetId = -1;
    CurrentDate = 0;
    CurrentCurrency.clear();
    if (!entry) {
        IsGroupRow = false;
        CurrentGroup.clear();
        CurrentGroupState.clear();
    } else {
        const TRow& r = Rows[*entry];
        IsGroupRow = r.Group;
        CurrentGroup = GroupCounts[static_cast<std::size_t>(r.GroupIndex)].first;
        if (r.Group) {
            CurrentGroupState = r.Value;
        } else {
            CurrentGroupState.clear();
            CurrentSheetId = TryStrToInt(r.Value).value_or(-1);
            const std::size_t open = r.Name.find('(');
            CurrentDate = ShortDateTextToDate(r.Name.substr(0, open)).value_or(0);
            if (open != std::string::npos && r.Name.size() > open + 1)
                CurrentCurrency = r.Name.substr(open + 1, r.Name.size() - open - 2);
        }
    }
    if (CurrentGroup != before && !CurrentGroup.empty())
        GroupChanged();
}

// The kind's position in FeeCodes indexes the Groups names. When there is no name, the caption is
// the kind itself.
std::string TQZFeeFormList::GroupCaption(const std::string& kind) const {
    const TUserOptions* options = Session.Options.get();
    if (options) {
        const int at = options->FeeCodes.IndexOf(kind);
        if (at >= 0 && at < options->Groups.Count()) {
            const std::string name = options->Groups.Names(at);
            if (!name.empty())
                return StringReplace(Session.DictionaryWord("LibFees.DrawCell", "%s-Fees"), "%s",
                                     name);
        }
    }
    return kind;
}

// Group rows show their disclosure value in column 0 and the caption in column 1. Sheet rows show
// the name in column 1 and, when changed, the revert image in column 2. Other cells leave the text
// unchanged.
void TQZFeeFormList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                             std::int32_t&, std::string& text) {
    const std::optional<std::size_t> entry = EntryOfRow(row);
    if (!entry)
        return;
    const TRow& r = Rows[*entry];
    if (r.Group) {
        if (column == 0)
            text = r.Value;
        else if (column == 1)
            text = GroupCaption(GroupCounts[static_cast<std::size_t>(r.GroupIndex)].first);
        return;
    }
    if (column == 1)
        text = r.Name;
    else if (column == 2 && IsChanged(TryStrToInt(r.Value).value_or(-1)))
        text = RevertChangesImage;
}

void TQZFeeFormList::OnInitGrid() {
    SetEmptyStr(Session.DictionaryWord("LibFees.DrawGridName.EmptyStr.1",
                                       "There are no items to show in this view"));
    auto grid = [this](const std::string& suffix, Variant value) {
        Session.AddOutput(GridName + suffix, std::move(value));
    };
    grid(".DrawLines", Variant(false));
    grid(".ScaleCol", Variant(true));
    grid(".ColCount", Variant(3));
    grid(".Columns[0].Width", Variant(10));
    grid(".Columns[0].ColumnType", Variant("csImage"));
    grid(".Columns[1].Width", Variant(80));
    grid(".Columns[2].Width", Variant(10));
    grid(".Columns[2].ColumnType", Variant("csImage"));
    grid("._ReDrawSize", Variant(EmptyText));
}

// Flips the disclosure value and moves VisibleRowCount by the group's sheet count. For example,
// opening a closed group of 3 sheets in a 2-row list gives 5 rows. The selected group's state
// follows the change.
void TQZFeeFormList::ToggleGroup(std::int32_t row) {
    const std::optional<std::size_t> entry = EntryOfRow(row);
    if (!entry || !Rows[*entry].Group)
        return;
    TRow& r = Rows[*entry];
    const int count = GroupCounts[static_cast<std::size_t>(r.GroupIndex)].second;
    const bool opening = r.Value != DisclosureOpen;
    r.Value = opening ? DisclosureOpen : DisclosureClosed;
    VisibleRowCount += opening ? count : -count;
    if (CurrentRow == row && IsGroupRow)
        CurrentGroupState = r.Value;
}

void TQZFeeFormList::OnDblClick(std::int32_t, std::int32_t row) {
    ToggleGroup(row);
    RefreshState();
}

void TQZFeeFormList::OnMouseDown() {
    // No mouse column reads as 0, as the screen's start relies on.
    if (FeeListsInputNumber(Session, GridName + ".MouseCol").value_or(0) == 0)
        if (const auto row = FeeListsInputNumber(Session, GridName + "._Row"))
            ToggleGroup(*row);
    RefreshState();
}

// The row count is sent only when non-zero; an empty list shows the empty text instead.
void TQZFeeFormList::RefreshState() {
    SetEmptyGrid(VisibleRowCount == 0);
    Session.AddOutput(GridName + ".Enabled", Variant(VisibleRowCount != 0));
    if (VisibleRowCount != 0)
        Session.AddOutput(GridName + "._RowCount", Variant(VisibleRowCount));
    RefreshData(0, -1);
    if (AfterRefresh)
        AfterRefresh();
}

bool TQZFeeFormList::IsChanged(std::int32_t id) const {
    return std::find(ChangedSheets.begin(), ChangedSheets.end(), id) != ChangedSheets.end();
}

void TQZFeeFormList::InsertChanged(std::int32_t id) {
    if (!IsChanged(id))
        ChangedSheets.push_back(id);
}

// Needs a selected group. The new sheet goes right after that group's last sheet, at head + count
// + 1, for example entry 7 for a group head at 4 with 2 sheets. A closed group is opened so the
// new row is visible, which adds the whole group to VisibleRowCount.
std::int32_t TQZFeeFormList::AddSheet() {
    if (CurrentGroup.empty())
        return CurrentRow;
    std::size_t group = 0;
    while (group < GroupCounts.size() && GroupCounts[group].first != CurrentGroup)
        ++group;
    if (group == GroupCounts.size())
        return CurrentRow;
    const int count = GroupCounts[group].second;
    std::size_t head = 0;
    while (!(Rows[head].Group && Rows[head].GroupIndex == static_cast<int>(group)))
        ++head;
    // The new schedule takes the current currency and date.
    const std::int32_t id = Header.AddSchedule(CurrentGroup, CurrentCurrency, CurrentDate);
    CurrentSheetId = id;
    const std::size_t at = head + static_cast<std::size_t>(count) + 1;
    Rows.insert(Rows.begin() + static_cast<std::ptrdiff_t>(at),
                TRow{SheetName(CurrentDate, CurrentCurrency), IntToStr(id), false,
                     static_cast<int>(group)});
    GroupCounts[group].second = count + 1;
    if (Rows[head].Value == DisclosureOpen) {
        VisibleRowCount += 1;
    } else {
        Rows[head].Value = DisclosureOpen;
        VisibleRowCount += count + 1;
    }
    InsertChanged(id);
    RefreshState();
    // Computed after the group is open, so the new entry has a visible row.
    const std::int32_t row = RowOfEntry(at);
    Session.AddOutput(GridName + "._Row", Variant(row));
    SelectRow(row);
    return row;
}

// Only a selected sheet row can be deleted. The id stays in ChangedSheets, so the deletion counts
// as a pending change. The selection then stays on the same row, or on the last one, and an
// emptied list clears it.
std::int32_t TQZFeeFormList::DeleteSheet() {
    if (CurrentSheetId <= 0)
        return CurrentRow;
    const std::optional<std::size_t> entry = EntryOfRow(CurrentRow);
    if (!entry || Rows[*entry].Group)
        return CurrentRow;
    InsertChanged(CurrentSheetId);
    Header.DeleteSchedule(CurrentSheetId);
    const std::size_t group = static_cast<std::size_t>(Rows[*entry].GroupIndex);
    Rows.erase(Rows.begin() + static_cast<std::ptrdiff_t>(*entry));
    GroupCounts[group].second -= 1;
    VisibleRowCount -= 1;
    RefreshState();
    const std::int32_t row = std::min(CurrentRow, VisibleRowCount - 1);
    Session.AddOutput(GridName + "._Row", Variant(row));
    SelectRow(row);
    return row;
}

// Writes the current group, date and currency. The row is renamed only when the current row is a
// sheet.
void TQZFeeFormList::UpdateSheet() {
    if (CurrentSheetId <= 0)
        return;
    const std::optional<std::size_t> entry = EntryOfRow(CurrentRow);
    InsertChanged(CurrentSheetId);
    Header.UpdateSchedule(CurrentSheetId, CurrentGroup, CurrentDate, CurrentCurrency);
    if (entry && !Rows[*entry].Group)
        Rows[*entry].Name = SheetName(CurrentDate, CurrentCurrency);
    RefreshState();
}

// Redraws only the current row; negative ids and ids already marked are ignored.
void TQZFeeFormList::MarkSheetChanged(std::int32_t id) {
    if (id < 0 || IsChanged(id))
        return;
    ChangedSheets.push_back(id);
    RefreshData(CurrentRow, 1);
}

// Clears the change marks and remembers the row. The client callback then runs Locate, which
// reselects that row.
void TQZFeeFormList::AfterCommit() {
    if (!HasChanges())
        return;
    ChangedSheets.clear();
    RefreshState();
    RememberedRow = CurrentRow;
    Session.AddOutput("Client._Callback", Variant("FeeFormList_Locate"));
}

// Reloads from the database, since added and deleted sheets were rolled back.
void TQZFeeFormList::AfterRollback() {
    if (!HasChanges())
        return;
    ChangedSheets.clear();
    Reload();
}

void TQZFeeFormList::Locate() {
    if (RememberedRow < 0)
        return;
    Session.AddOutput(GridName + "._Row", Variant(RememberedRow));
    SelectRow(RememberedRow);
}

void TQZFeeFormList::SetCurrency(const std::string& currency) {
    if (currency != CurrentCurrency)
        CurrentCurrency = currency;
}

void TQZFeeFormList::SetDate(TDateTime date) {
    if (date != CurrentDate)
        CurrentDate = date;
}

// ---------------------------------------------------------------- TFeeDetailGridList

TFeeDetailGridList::TFeeDetailGridList(TUser& session, TQZFeeFormList& sheets)
    : TDGDataListServer(session), Session(session), Sheets(sheets),
      Container(session.Database.get(), session.DataDictionary.get()) {
    // Any edit in the container marks the list's current sheet as changed.
    Container.OnChange = [this](TFeeContainer&) { OnLineChanged(); };
}

TFeeDetailGridList::~TFeeDetailGridList() = default;

// Only column 2, the new amount, is editable, and only while ReadOnly is false.
void TFeeDetailGridList::OnInitGrid() {
    SetEmptyStr(Session.DictionaryWord("LibFees.DrawGridName.EmptyStr.2",
                                       "There are no items to show in this view"));
    auto grid = [this](const std::string& suffix, Variant value) {
        Session.AddOutput(GridName + suffix, std::move(value));
    };
    grid(".DrawLines", Variant(false));
    grid(".RowSelect", Variant(false));
    grid(".ColCount", Variant(3));
    grid(".FixedCols", Variant(0));
    grid(".ScaleCol", Variant(true));
    grid(".TitleVisible", Variant(true));
    grid(".Columns[0].Width", Variant(5));
    grid(".Columns[1].Width", Variant(2));
    grid(".Columns[2].Width", Variant(2));
    const char* const captions[] = {"Kind of Fee", "Amount", "New amount"};
    for (int i = 0; i < 3; ++i) {
        const std::string item = "DrawGridName.Columns[" + IntToStr(i) + "].Title.Caption";
        grid(".Columns[" + IntToStr(i) + "].Title.Caption",
             Variant(Session.DictionaryWord("LibFees." + item, captions[i])));
    }
    grid(".Columns[1].Alignment", Variant(1));
    grid(".Columns[2].Alignment", Variant(1));
    grid(".Columns[2].ClassEditor", Variant("Te3_Edit"));
    grid(".Columns[2].Editor.EditType", Variant(2));
    grid(".Columns[2].Editor.IntegerPlaces", Variant(5));
    grid(".Columns[2].ReadOnly", Variant(ReadOnly));
    grid("._ReDrawSize", Variant(true));
}

// With no sheet shown (-1), the grid has no lines.
std::int32_t TFeeDetailGridList::LineCount() const {
    return ShownSheetId == -1 ? 0 : Container.GetCount();
}

TFeeColumn* TFeeDetailGridList::LineAt(std::int32_t row) {
    if (ShownSheetId <= 0 || row < 0 || row >= LineCount())
        return nullptr;
    return &Container.GetColumn(row);
}

void TFeeDetailGridList::Refresh() {
    const std::int32_t count = LineCount();
    SetEmptyGrid(count == 0);
    Session.AddOutput(GridName + ".Enabled", Variant(count != 0));
    if (count != 0)
        Session.AddOutput(GridName + "._RowCount", Variant(count));
    Session.AddOutput(GridName + ".Columns[2].ReadOnly", Variant(ReadOnly));
    RefreshData(0, -1);
}

// Column 0 names the fee from the database dictionary or, without a name, as an old fee with its
// code. Column 1 shows the reference amount and column 2 the new amount.
void TFeeDetailGridList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&,
                                 std::int32_t&, std::int32_t&, std::string& text) {
    TFeeColumn* line = LineAt(row);
    if (!line)
        return;
    switch (column) {
    case 0: {
        std::string name;
        if (!line->LineName.empty())
            name = Session.DBDictionaryWord(Container.CursorTable, line->LineName);
        else
            name = " " + Session.DictionaryWord("LibFees.DrawCell.OldFee", "old fee") + " \" " +
                   line->Code + " \"";
        text = "  " + Trim(line->Code) + " " + name;
        break;
    }
    case 1:
        // After a save the saved new amounts are the amounts.
        if (!Sheets.IsChanged(ShownSheetId) && line->Amount1 != line->RefAmount1)
            line->ResetValue(line->Amount1);
        text = "  " + FeeAmountText(line->RefAmount1);
        break;
    case 2:
        text = "  " + FeeAmountText(line->Amount1);
        break;
    default:
        return;
    }
    // The first '|' in the text is removed.
    if (const std::size_t bar = text.find('|'); bar != std::string::npos)
        text.erase(bar, 1);
}

// When no sheet is shown there is nothing to write. The savepoint is set only inside an open
// transaction; outside one, Save runs alone. A failure is logged and returned.
bool TFeeDetailGridList::SaveCurrent() {
    if (ShownSheetId <= 0)
        return true;
    TLocalDataSet* db = Session.Database.get();
    // The delete and the inserts go together: a failed insert takes the delete back with it,
    // so the open transaction never holds a sheet without its amounts.
    const bool savepoint = db && db->InTransaction() && db->ExecSQL("SAVEPOINT FEE_LINES");
    const bool saved = Container.Save(ShownSheetId);
    if (savepoint)
        db->ExecSQL(saved ? "RELEASE SAVEPOINT FEE_LINES ONLY" : "ROLLBACK TO SAVEPOINT FEE_LINES");
    if (!saved)
        Session.Log(1, "Fee amounts not written", "sheet " + IntToStr(ShownSheetId));
    return saved;
}

// When the edits cannot be written, the shown sheet stays as it is and an error appears. If
// loading throws, the grid is refreshed before the rethrow so it matches ShownSheetId. An id of 0
// or less shows an empty grid.
void TFeeDetailGridList::ShowSheet(std::int32_t id) {
    if (id == ShownSheetId)
        return;
    // Loading another sheet would drop the edits that could not be written.
    if (Container.Modified && !SaveCurrent()) {
        ShowFeeDatabaseError(Session, "The fee amounts could not be written.");
        return;
    }
    ShownSheetId = id;
    try {
        if (id > 0)
            Container.LoadSchedule(id);
    } catch (...) {
        Refresh();
        throw;
    }
    Refresh();
}

void TFeeDetailGridList::ReloadSheet() {
    if (ShownSheetId <= 0)
        return;
    Container.Reload();
    Refresh();
}

// Sets the new amount back to the reference amount and redraws that row only.
void TFeeDetailGridList::RevertLine(std::int32_t row) {
    TFeeColumn* line = LineAt(row);
    if (!line)
        return;
    line->SetValue(line->RefAmount1);
    RefreshData(row, 1);
}

void TFeeDetailGridList::SetReadOnly(bool readOnly) {
    ReadOnly = readOnly;
    Refresh();
}

void TFeeDetailGridList::OnLineChanged() { Sheets.MarkSheetChanged(Sheets.CurrentSheetId); }

// After this, any positive id passed to ShowSheet loads a sheet again.
void TFeeDetailGridList::Forget() {
    Container.Clear();
    ShownSheetId = 0;
}

} // namespace eqir
