// The file grid's search: the searchable columns and the search from the current row on.

#include "app/grid/form_list.h"

#include "app/grid/form_list_rows.h"
#include "app/grid/grid_col.h"
#include "data/row_stream.h"
#include "platform/sysutils.h"

#include <unordered_map>

namespace eqir {

using namespace form_list_detail;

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
    std::vector<TRowMatch> matches(keys_.size(), TRowMatch::Unknown);
    if (keys_.empty() || keyCondition_.empty())
        return matches;
    std::unordered_map<std::int32_t, std::size_t> rowOf;
    rowOf.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i)
        rowOf.emplace(keys_[i].FormID, i);
    auto mark = [&](std::size_t row, const TFormListRow& values) {
        matches[row] = UpperCase(ApplicationCell(column, values)).find(wanted) != std::string::npos
                           ? TRowMatch::Yes
                           : TRowMatch::No;
    };
    // Rows already read keep the values the grid shows.
    for (const auto& [formID, values] : rows_)
        if (auto it = rowOf.find(formID); it != rowOf.end())
            mark(it->second, values);
    ForEachRowPacked(*Session.Database,
                     std::string(PageSelect) + ApplicationJoin + keyCondition_, keyParams_,
                     [&](std::vector<Variant>& values) {
                         const auto it = rowOf.find(values.at(0).AsInteger());
                         if (it == rowOf.end() || matches[it->second] != TRowMatch::Unknown)
                             return;
                         mark(it->second, ReadFormRow([&](TRowColumn c) -> const Variant& {
                                  return values.at(static_cast<std::size_t>(c));
                              }));
                     });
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
