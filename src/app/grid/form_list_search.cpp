// The file grid's search: the searchable columns and the search from the current row on.

#include "app/grid/form_list.h"

#include "app/grid/form_list_rows.h"
#include "app/grid/grid_col.h"
#include "data/local_query.h"
#include "data/row_stream.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

namespace eqir {

using namespace form_list_detail;

namespace {

/// How a search's rows are picked in the engine: every row of the view (the cell cannot be
/// told there), only rows passing `Filter` (every row whose cell can hold the text passes it),
/// or none at all.
struct TSearchFilter {
    enum { EveryRow, Filtered, NoRow } Kind = EveryRow;
    TCondition Filter;
    /// The join the filter reads through.
    const char* Join = ApplicationJoin;
};

/// ApplicationJoin with the same rows, whose "+ 0" keeps the engine from reaching PatAppl by
/// its key from each form: a filter on PatAppl then scans PatAppl alone and looks up the forms
/// of the few rows that pass, instead of looking up every form's application.
constexpr const char* ApplicationFirstJoin =
    " FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo + 0 AND f.UID=e.UID";

/// " AND POSITION(:Wanted IN UPPER(column)) > 0": the engine's UPPER of a text without a
/// character set changes only a-z, as UpperCase does, so for a searched text of ASCII
/// characters it passes exactly the rows whose cell holds the text. A text longer than the
/// column is in no cell.
TSearchFilter TextFilter(const char* column, std::size_t width, const std::string& wanted) {
    TSearchFilter f;
    if (std::any_of(wanted.begin(), wanted.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return f;
    if (wanted.size() > width) {
        f.Kind = TSearchFilter::NoRow;
        return f;
    }
    f.Kind = TSearchFilter::Filtered;
    f.Filter.Text = std::string(" AND POSITION(CAST(:Wanted AS VARCHAR(") +
                    std::to_string(width) + ")) IN UPPER(" + column + ")) > 0";
    f.Filter.Params.emplace_back("Wanted", Variant(wanted));
    return f;
}

/// Most days with a saved form walked for a date search, and most days the filter then names;
/// past either the search reads every row.
constexpr int MostWalkedDays = 4000;
constexpr std::size_t MostFilteredDays = 64;

/// The days on which forms were last saved, walked up the LastSaved index one look-up a day,
/// keep those whose date text holds the text: the rows of those days are read. Every row when
/// there are too many days, or a date before the second day of the calendar (there a day's
/// values may not all give that day's text).
TSearchFilter SavedDayFilter(TLocalDataSet& db, const std::string& wanted) {
    TSearchFilter f;
    TLocalQuery next(&db);
    next.SetSQL("SELECT FIRST 1 f.LastSaved FROM Forms f WHERE f.LastSaved >= :From ORDER BY "
                "f.LastSaved");
    std::vector<double> days;
    TDateTime from = EncodeDate(1, 1, 1);
    for (int walked = 0;; ++walked) {
        if (walked == MostWalkedDays)
            return f;
        next.ParamByName("From").Value = Variant::FromDateTime(from);
        next.Open();
        const bool done = next.Eof();
        const TDateTime value = done ? 0 : next.Fields(0).AsDateTime();
        next.Close();
        if (done)
            break;
        if (value < 1)
            return f;
        const double day = std::floor(value);
        if (UpperCase(DateCell(day)).find(wanted) != std::string::npos) {
            if (days.size() == MostFilteredDays)
                return f;
            days.push_back(day);
        }
        from = day + 1;
    }
    f.Kind = days.empty() ? TSearchFilter::NoRow : TSearchFilter::Filtered;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const std::string n = std::to_string(i);
        f.Filter.Text += (i ? " OR (f.LastSaved >= :Day" : " AND ((f.LastSaved >= :Day") + n +
                         " AND f.LastSaved < :NextDay" + n + ")";
        f.Filter.Params.emplace_back("Day" + n, Variant::FromDateTime(days[i]));
        f.Filter.Params.emplace_back("NextDay" + n, Variant::FromDateTime(days[i] + 1));
    }
    if (!days.empty())
        f.Filter.Text += ")";
    return f;
}

} // namespace

bool TDBBaseFormList::IsSearchColumn(int column) const {
    return ColumnCount() < 8 || column == 0 || column == 1 || column == 2 || column == 6;
}

std::string TDBBaseFormList::SearchColumnTitles() const {
    std::string titles;
    for (int i = 0; i < ColumnCount(); ++i)
        if (IsSearchColumn(i) && Columns().IsVisible(i))
            titles += Columns().Title(i) + "\r\n";
    return titles;
}

int TDBBaseFormList::SearchColumnIndex(int entry) const {
    for (int i = 0, n = 0; i < ColumnCount(); ++i)
        if (IsSearchColumn(i) && Columns().IsVisible(i) && n++ == entry)
            return i;
    return -1;
}

std::vector<TRowMatch> TDBBaseFormList::MatchRows(int column, const std::string& wanted) {
    const std::size_t listed = static_cast<std::size_t>(std::max<std::int32_t>(RecordCount, 0));
    if (keyCondition_.empty())
        return std::vector<TRowMatch>(std::max(keys_.size(), listed), TRowMatch::Unknown);
    // The cells of the reference and description columns are the row's text; those of the
    // form type's columns depend on the form type alone, so the form types whose cell holds
    // the text are found here. Such a search reads only the rows that can hit, by their
    // current values wherever they are now listed, which is what reading each listed row by
    // its key would give; a row it does not read holds no hit.
    TSearchFilter search;
    if (wanted.empty())
        column = -1; // every cell holds it
    const bool typeColumn = TemplateMode ? column == 1 || column == 3 : column == 2 || column == 6;
    if (TemplateMode ? column == 0 : column == 1) {
        search = TextFilter("p.RefNo", 64, wanted);
        search.Join = ApplicationFirstJoin;
    } else if (TemplateMode && column == 2) {
        search = TextFilter("f.Description", 2048, wanted);
    } else if (!TemplateMode && column == 0) {
        // A date cell in one of the server's date orders holds only digits and the separator.
        const TShortDateFormat& format = ProcessShortDateFormat();
        const std::string sep(1, format.Separator);
        const bool digitsOnly = format.Format == "dd" + sep + "MM" + sep + "yyyy" ||
                                format.Format == "MM" + sep + "dd" + sep + "yyyy" ||
                                format.Format == "yyyy" + sep + "MM" + sep + "dd";
        if (digitsOnly && std::any_of(wanted.begin(), wanted.end(), [&](char c) {
                return (c < '0' || c > '9') && c != format.Separator;
            }))
            search.Kind = TSearchFilter::NoRow;
        else if (digitsOnly && ViewStatus != 'C')
            search = SavedDayFilter(*Session.Database, wanted);
    } else if (typeColumn || (TemplateMode && column > 3)) {
        search.Kind = TSearchFilter::NoRow;
        std::set<std::pair<std::int32_t, std::int32_t>> types;
        if (typeColumn)
            for (const auto& item : Session.Options->FormItems) {
                TFormListRow typed;
                typed.FormAppl = item->Localize;
                typed.FormTyp = item->FormType;
                if (UpperCase(ApplicationCell(column, typed)).find(wanted) != std::string::npos)
                    types.emplace(typed.FormAppl, typed.FormTyp);
            }
        for (const auto& [formAppl, formTyp] : types) {
            const std::string n = std::to_string(search.Filter.Params.size() / 2);
            search.Filter.Text += (search.Kind == TSearchFilter::NoRow ? " AND ((" : " OR (") +
                                  std::string("p.FormAppl = :A") + n + " AND f.FormTyp = :T" +
                                  n + ")";
            search.Filter.Params.emplace_back("A" + n, Variant(formAppl));
            search.Filter.Params.emplace_back("T" + n, Variant(formTyp));
            search.Kind = TSearchFilter::Filtered;
        }
        if (search.Kind == TSearchFilter::Filtered)
            search.Filter.Text += ")";
    }
    auto holds = [&](const TFormListRow& values) {
        return UpperCase(ApplicationCell(column, values)).find(wanted) != std::string::npos;
    };
    const bool everyRow = search.Kind == TSearchFilter::EveryRow;
    // With only the first keys read, a search that picks its rows in the engine reads the
    // rest of the keys only when a row can hit: where the hits are is then wanted.
    if (!keysComplete_ && !everyRow) {
        bool hit = false;
        for (const TFormKey& key : keys_)
            if (auto kept = rows_.find(key.FormID); kept != rows_.end())
                hit = hit || holds(kept->second);
        if (!hit && search.Kind == TSearchFilter::Filtered)
            ForEachRowPacked(*Session.Database,
                             std::string(PageSelect) + search.Join + search.Filter.Text,
                             search.Filter.Params, [&](std::vector<Variant>& values) {
                                 hit = hit || holds(ReadFormRow([&](TRowColumn c) -> const Variant& {
                                           return values.at(static_cast<std::size_t>(c));
                                       }));
                             });
        if (!hit)
            return std::vector<TRowMatch>(std::max(keys_.size(), listed), TRowMatch::No);
    }
    EnsureKeys(listed);
    // A row past the keys read (the view lost rows since its count) holds no form.
    std::vector<TRowMatch> matches(std::max(keys_.size(), listed), TRowMatch::Unknown);
    if (keys_.empty())
        return matches;
    std::unordered_map<std::int32_t, std::size_t> rowOf;
    rowOf.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i)
        rowOf.emplace(keys_[i].FormID, i);
    auto mark = [&](std::size_t row, const TFormListRow& values) {
        matches[row] = holds(values) ? TRowMatch::Yes : TRowMatch::No;
    };
    // Rows already read keep the values the grid shows.
    for (const auto& [formID, values] : rows_)
        if (auto it = rowOf.find(formID); it != rowOf.end())
            mark(it->second, values);
    if (search.Kind != TSearchFilter::NoRow)
        ForEachRowPacked(*Session.Database,
                         std::string(PageSelect) + search.Join +
                             (everyRow ? keyCondition_ : search.Filter.Text),
                         everyRow ? keyParams_ : search.Filter.Params,
                         [&](std::vector<Variant>& values) {
                             const auto it = rowOf.find(values.at(0).AsInteger());
                             if (it == rowOf.end() || matches[it->second] != TRowMatch::Unknown)
                                 return;
                             mark(it->second, ReadFormRow([&](TRowColumn c) -> const Variant& {
                                      return values.at(static_cast<std::size_t>(c));
                                  }));
                         });
    if (!everyRow)
        std::replace(matches.begin(), matches.end(), TRowMatch::Unknown, TRowMatch::No);
    return matches;
}

std::int32_t TDBFormList::FindText(int column, const std::string& text) {
    if (text.empty() || column < 0 || RecordCount <= 0)
        return -1;
    const std::string wanted = UpperCase(text);
    const std::int32_t start = SearchStart >= 0 && SearchStart < RecordCount ? SearchStart : 0;
    auto cellHolds = [&](std::int32_t row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string cell;
        GetCell(column, row, a1, a2, a3, cell);
        return UpperCase(cell).find(wanted) != std::string::npos;
    };
    auto found = [&](std::int32_t row) {
        SearchStart = row + 1;
        return row;
    };
    const std::int32_t pagedRows =
        InFormsFolder() ? RecordCount : std::min(RecordCount, FormListSearchPagedRows);
    std::int32_t i = 0;
    for (; i < pagedRows; ++i)
        if (const std::int32_t row = (start + i) % RecordCount; cellHolds(row))
            return found(row);
    if (i < RecordCount) {
        const std::vector<TRowMatch> matches = MatchRows(column, wanted);
        for (; i < RecordCount; ++i) {
            const std::int32_t row = (start + i) % RecordCount;
            const TRowMatch match = matches[static_cast<std::size_t>(row)];
            if (match == TRowMatch::Yes || (match == TRowMatch::Unknown && cellHolds(row)))
                return found(row);
        }
    }
    SearchStart = 0;
    return -1;
}

} // namespace eqir
