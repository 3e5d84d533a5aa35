#pragma once
/// The column set of the file grid: one width per column (0 or below: hidden), the sort
/// column and direction, titles (a ".png" title is a picture) and the columns the user may not
/// hide. Each session owns two: the application set and the template set.

#include "platform/string_list.h"

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace eqir {

class TServerUser;

/// Column numbers a set can name; FixedColumns holds 0..255.
inline constexpr std::size_t MaxFixedColumns = 256;
/// The grid's column menus have ten entries (0..9) and SortState keeps one digit, so a width
/// text longer than this keeps its first entries only.
inline constexpr int FormListColumnCount = 10;
/// A width text longer than this is cut before it is split: it comes from a settings file.
inline constexpr std::size_t MaxWidthTextLength = 1024;

/// The strings are the widths as decimal texts, one per column.
class TGridCol : public TStringList {
public:
    explicit TGridCol(TServerUser* session = nullptr) : Session(session) {}

    /// The column's width: the absolute value of its entry; 0 for a column it does not hold.
    int Width(int column) const;
    /// True when the column's entry is above 0.
    bool IsVisible(int column) const;

    /// The widths joined by ",".
    std::string GetWidthText() const;
    /// Replaces the widths by the comma-separated values (at most FormListColumnCount; a value that
    /// is not a number counts as 0, hidden).
    void SetWidthText(std::string_view text);

    /// Sorts by `column`: the same column again flips the direction; another column keeps
    /// the current direction ("A" when none). A column outside 0..9 changes nothing.
    void SetSortColumn(int column);
    /// The sort column, -1 when none.
    int SortColumn() const;
    /// 'A', 'D', or 0 when none.
    char SortDirection() const;

    /// Replaces the titles by the "|"-separated text.
    void SetTitles(std::string_view text);
    /// 2 for a picture title (contains ".png"), else 0.
    int TitleType(int column) const;
    /// The title; a picture's without its last four characters. Empty past the titles.
    std::string Title(int column) const;

    bool IsFixed(int column) const;
    void SetFixed(int column, bool fixed = true);

    TServerUser* Session;
    /// Two characters, the column digit and "A" or "D"; empty: no sort.
    std::string SortState;
    TStringList Titles;
    std::bitset<MaxFixedColumns> FixedColumns;
};

} // namespace eqir
