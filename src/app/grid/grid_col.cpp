/*
 * Keeps a grid's column widths as decimal strings in the inherited string list, with the sort
 * state, the titles and the fixed-column bits beside them. Widths go in and out as one comma text
 * through SetWidthText and GetWidthText, and Width and IsVisible read single entries: the sign of
 * an entry decides whether the column is visible, while Width drops the sign. SortColumn and
 * SortDirection both decode the two-character SortState that SetSortColumn writes.
 */
#include "app/grid/grid_col.h"

#include "platform/sysutils.h"

#include <cstdlib>

namespace eqir {

int TGridCol::Width(int column) const {
    if (column < 0 || column >= Count())
        return 0;
    // A hidden column keeps its size: "-80" gives a Width of 80 while IsVisible is false, and a
    // text that is not a number gives 0.
    return std::abs(StrToIntDef((*this)[column], 0));
}

bool TGridCol::IsVisible(int column) const {
    return column >= 0 && column < Count() && StrToIntDef((*this)[column], 0) > 0;
}

std::string TGridCol::GetWidthText() const {
    std::string text;
    for (int i = 0; i < Count(); ++i) {
        if (i > 0)
            text += ',';
        text += (*this)[i];
    }
    return text;
}

void TGridCol::SetWidthText(std::string_view text) {
    Clear();
    if (text.size() > MaxWidthTextLength)
        text = text.substr(0, MaxWidthTextLength);
    if (text.empty())
        return;
    std::size_t start = 0;
    while (Count() < FormListColumnCount) {
        const std::size_t comma = text.find(',', start);
        // At the last item comma is npos, so comma - start is huge and substr takes the rest of
        // the text; "80, x,-5" yields "80", "0" and "-5".
        const std::string item = Trim(text.substr(start, comma - start));
        Add(std::to_string(TryStrToInt(item).value_or(0)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
}

void TGridCol::SetSortColumn(int column) {
    if (column < 0 || column > 9)
        return;
    const char digit = static_cast<char>('0' + column);
    char direction = SortDirection();
    // With SortState "3A", column 3 again gives "3D"; choosing column 5 after that keeps the
    // direction and gives "5D".
    if (direction == 0)
        direction = 'A';
    else if (SortColumn() == column)
        direction = direction == 'A' ? 'D' : 'A';
    SortState = std::string{digit, direction};
}

int TGridCol::SortColumn() const {
    if (SortState.size() != 2 || SortState[0] < '0' || SortState[0] > '9')
        return -1;
    return SortState[0] - '0';
}

char TGridCol::SortDirection() const {
    // SortColumn returns -1 unless SortState has exactly two characters, which keeps the read of
    // SortState[1] in bounds.
    if (SortColumn() < 0 || (SortState[1] != 'A' && SortState[1] != 'D'))
        return 0;
    return SortState[1];
}

void TGridCol::SetTitles(std::string_view text) {
    Titles.Clear();
    if (text.empty())
        return;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        Titles.Add(std::string(text.substr(start, bar - start)));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
}

int TGridCol::TitleType(int column) const {
    if (column < 0 || column >= Titles.Count())
        return 0;
    return Titles[column].find(".png") != std::string::npos ? 2 : 0;
}

std::string TGridCol::Title(int column) const {
    if (column < 0 || column >= Titles.Count())
        return {};
    const std::string& title = Titles[column];
    if (TitleType(column) == 2)
        return title.substr(0, title.size() - 4);
    return title;
}

bool TGridCol::IsFixed(int column) const {
    // The range check comes first because std::bitset::test throws std::out_of_range for a
    // position past 255.
    return column >= 0 && static_cast<std::size_t>(column) < MaxFixedColumns &&
           FixedColumns.test(static_cast<std::size_t>(column));
}

void TGridCol::SetFixed(int column, bool fixed) {
    if (column >= 0 && static_cast<std::size_t>(column) < MaxFixedColumns)
        FixedColumns.set(static_cast<std::size_t>(column), fixed);
}

} // namespace eqir
