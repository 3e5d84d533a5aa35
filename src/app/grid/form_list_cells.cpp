// The file grid's columns, cells and sort, and the column and sort menus.

#include "app/grid/form_list.h"

#include "app/grid/form_list_rows.h"
#include "app/grid/grid_col.h"
#include "app/settings/options_item.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <array>

namespace eqir {

using namespace form_list_detail;

// Turns the grid's column set and each row's values into what the client shows, and maps a column
// and direction to an ORDER BY clause. PublishColumns and PublishColumnMenus send each column's
// width, visibility and caption, renaming the first and ninth columns for the "C" and "R" views.
// GetCell takes a form type from formTypes_ in the Forms pseudo-folder, and otherwise an
// application row through RowAt. Sort stores the clause in OrderBy and reloads. The main window's
// Sort then locates the current application again and republishes the sort menu from GetOrderBy,
// so a sort item is offered exactly when GetOrderBy accepts its column.
void TDBBaseFormList::PublishColumns() {
    const std::string grid = GridName(*this);
    TGridCol& cols = Columns();
    const int count = ColumnCount();
    Session.AddOutput(grid + ".ColCount", Variant(count));
    for (int i = 0; i < count; ++i) {
        const std::string column = grid + ".Columns[" + std::to_string(i) + "]";
        std::string caption = cols.Title(i);
        // Columns of title type 2 get alignment 2; -1 means no alignment is sent unless a view
        // override below sets one.
        int alignment = cols.TitleType(i) == 2 ? 2 : -1;
        if (!TemplateMode && i == 0 && ViewStatus == 'C')
            caption = Session.DictionaryWord("DL3DB.Title.Caption.4", "Sent date");
        // Column 8 shows ApplRecNo in view "C" and the retry count in view "R", as
        // ApplicationCell's case 8 does; the retry count is aligned with 2.
        if (!TemplateMode && i == 8 && (ViewStatus == 'C' || ViewStatus == 'R')) {
            caption = ViewStatus == 'C' ? Session.DictionaryWord("DL3DB.Title.Caption.3", "App.number")
                                        : Session.DictionaryWord("DL3DB.Title.Caption.2", "Retry");
            alignment = ViewStatus == 'R' ? 2 : 0;
        }
        Session.AddOutput(column + ".Width", Variant(cols.Width(i)));
        Session.AddOutput(column + ".Visible", Variant(cols.IsVisible(i)));
        Session.AddOutput(column + ".Title.TitleType", Variant(cols.TitleType(i)));
        Session.AddOutput(column + ".Title.Caption", Variant(caption));
        if (alignment >= 0)
            Session.AddOutput(column + ".Alignment", Variant(alignment));
        // Menu items are renamed only when the view changed the caption, so both menus match the
        // grid header.
        if (caption != cols.Title(i)) {
            Session.AddOutput("mniCol" + std::to_string(i) + ".Caption", Variant(caption));
            Session.AddOutput("mniSort" + std::to_string(i) + ".Caption", Variant(caption));
        }
    }
    Session.AddOutput(grid + "._ReDrawSize", Variant(true));
}

int TDBBaseFormList::ColumnCount() const {
    const int count = Columns().Count();
    const bool ninth = ViewStatus == 'A' || ViewStatus == 'C' || ViewStatus == 'R';
    // A nine-column set loses its last column outside views A, C and R; a set of any other size is
    // kept. For example, view "F" with 9 columns gives 8.
    return !ninth && count == 9 ? 8 : count;
}

std::string TDBBaseFormList::StatusNameOf(char letter, bool cell) const {
    static constexpr std::array<std::pair<char, const char*>, 5> names{
        {{'T', "Template"}, {'F', "Draft"}, {'S', "Ready to sign"}, {'R', "Ready to send"},
         {'C', "Sent"}}};
    // The dictionary key's number is the letter's place in the table plus one: 'S' gives
    // "DL3DB.DrawCell.3" for a cell or "DL3DB.StatusName.3". A letter not in the table, such as
    // 'A', gives empty text.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].first == letter)
            return Session.DictionaryWord(
                (cell ? "DL3DB.DrawCell." : "DL3DB.StatusName.") + std::to_string(i + 1),
                names[i].second);
    return {};
}

std::string TDBBaseFormList::Translated(const std::string& text) const {
    const std::string key = SpacesToUnderscores(text);
    const std::string result = Session.TranslateText(key, 1, Session.Language);
    // When the translation comes back as the key itself, the original text with its blanks is
    // returned rather than the underscored key.
    return result == key ? text : result;
}

std::string TDBBaseFormList::FormTypeCell(std::int32_t column, std::int32_t row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= formTypes_.size())
        return {};
    const TOptionsItem& item = *formTypes_[static_cast<std::size_t>(row)];
    switch (column) {
    case 0: return item.TemplateName;
    case 1: return item.TemplateType;
    case 2: return Translated(item.TemplateDescription);
    case 3: return item.LocalizeTitle;
    // Columns past 3 show the dictionary's word for "none".
    default: return Session.DictionaryWord("LibConst.Const.10", "<none>");
    }
}

std::string TDBBaseFormList::ApplicationCell(std::int32_t column, const TFormListRow& row) const {
    // The type is null when the options hold no item for this FormAppl/FormTyp pair; the cells
    // taken from it are then empty.
    const TOptionsItem* type = Session.Options->FindFormItem(row.FormAppl, row.FormTyp);
    if (TemplateMode) {
        switch (column) {
        case 0: return row.RefNo;
        case 1: return type ? type->TemplateType : std::string();
        case 2: return row.Description;
        case 3: return type ? type->LocalizeTitle : std::string();
        default: return {};
        }
    }
    // Rows whose status letter is T leave the count and attachment columns empty.
    const bool templateRow = StatusLetter(row.AppStatus) == 'T';
    switch (column) {
    // View "C" shows the sent date and the other views show the last-saved date, matching
    // GetOrderBy's column 0.
    case 0: return DateCell(ViewStatus == 'C' ? row.SentDate : row.LastSaved);
    case 1: return row.RefNo;
    case 2: return type ? Translated(type->TemplateDescription) : std::string();
    case 3: return templateRow ? std::string() : row.RedCount;
    case 4: return templateRow ? std::string() : row.YellowCount;
    case 5: return templateRow ? std::string() : row.GreenCount;
    case 6: return type ? type->TemplateType : std::string();
    case 7: return templateRow ? std::string() : row.AttachCount;
    case 8:
        if (ViewStatus == 'C')
            return row.ApplRecNo;
        if (ViewStatus == 'R')
            return std::to_string(row.Retry);
        return StatusNameOf(StatusLetter(row.AppStatus), true);
    default: return {};
    }
}

void TDBBaseFormList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                              std::int32_t&, std::string& text) {
    if (InFormsFolder()) {
        text = FormTypeCell(column, row);
        return;
    }
    // RowAt may read the row's page first; a row outside the data, or one gone since the keys were
    // read, gives an empty cell.
    if (const TFormListRow* values = RowAt(row))
        text = ApplicationCell(column, *values);
    else
        text.clear();
}

bool TDBBaseFormList::GetOrderBy(std::int32_t column, char direction, std::string& clause) const {
    bool sortable = true;
    // The clause is empty here; only columns 0, 1 and 3 count as sortable.
    if (InFormsFolder()) {
        clause.clear();
        return column == 0 || column == 1 || column == 3;
    }
    // Every column gets the RefNo clause in template mode, but only column 0 counts as sortable.
    if (TemplateMode) {
        clause = " ORDER BY RefNo ";
        sortable = column == 0;
    } else if (column == 0) {
        clause = ViewStatus == 'C' ? " ORDER BY SentDate " : " ORDER BY LastSaved ";
    } else if (column == 1) {
        clause = " ORDER BY RefNo ";
    } else if (column == 6) {
        // The first DESC is written here because the suffix appended below reaches only the last
        // term. Descending thus gives "FormAppl DESC, FormTyp DESC".
        clause = direction == 'D' ? " ORDER BY FormAppl DESC, FormTyp " : " ORDER BY FormAppl, FormTyp ";
    } else if (column == 8) {
        clause = ViewStatus == 'C'   ? " ORDER BY ApplRecNo "
                 : ViewStatus == 'R' ? " ORDER BY Retry "
                                     : " ORDER BY AppStatusInt ";
    } else {
        // An unsortable column still produces this clause, and Sort stores it in OrderBy before
        // returning false.
        clause = " ORDER BY LastSaved DESC ";
        sortable = false;
    }
    if (sortable && direction == 'D')
        clause += " DESC ";
    return sortable;
}

void TDBBaseFormList::SortFormTypes(std::int32_t column, char direction) {
    std::vector<std::pair<std::string, TOptionsItem*>> list;
    // formTypes_ is rebuilt from the options' form items, leaving out view-only ones.
    formTypes_.clear();
    for (const auto& item : Session.Options->FormItems)
        if (!item->ViewOnly)
            formTypes_.push_back(item.get());
    for (std::size_t i = 0; i < formTypes_.size(); ++i)
        list.emplace_back(FormTypeCell(column, static_cast<std::int32_t>(i)) + " " +
                              formTypes_[i]->TemplateName,
                          formTypes_[i]);
    // Adjacent pairs are exchanged until a pass makes no swap. Ascending swaps when the left key
    // compares greater; descending swaps when it compares smaller.
    for (bool exchanged = true; exchanged;) {
        exchanged = false;
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            const int c = list[i].first.compare(list[i + 1].first);
            if (direction == 'D' ? c < 0 : c > 0) {
                std::swap(list[i], list[i + 1]);
                exchanged = true;
            }
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        formTypes_[i] = list[i].second;
}

bool TDBBaseFormList::Sort(std::int32_t column, char direction) {
    std::string clause;
    const bool sortable = GetOrderBy(column, direction, clause);
    // OrderBy is replaced even when the column is refused; SortState and the reload change only
    // for a sortable column.
    OrderBy = clause;
    if (!sortable)
        return false;
    // SortState is the column number followed by the direction letter, for example "6D".
    Columns().SortState = std::to_string(column) + direction;
    Reload(false);
    return true;
}

bool TDBFormList::Sort(std::int32_t column, char direction) {
    // Columns past the view's count are refused before OrderBy is touched.
    if (column >= ColumnCount())
        return false;
    return SortAndPublish(column, direction);
}

bool TDBFormList::SortAndPublish(std::int32_t column, char direction) {
    const bool sortable = TDBBaseFormList::Sort(column, direction);
    const std::string grid = GridName(*this);
    if (sortable) {
        // After the reload, the current application's row is sent again and the client's selection
        // is cleared.
        LocateApplication(ApplSeqNo);
        Session.AddOutput(grid + "._ClearSelect", Variant(std::string()));
        Session.AddOutput(grid + "._SortColType", Variant(Columns().SortState));
    }
    // The sort menu is republished even when the sort was refused, from the SortState left in the
    // column set.
    const int sortColumn = Columns().SortColumn();
    const char sortDirection = Columns().SortDirection();
    std::string unused;
    for (int i = 0; i < ColumnCount(); ++i) {
        const std::string item = "mniSort" + std::to_string(i);
        const char* image = i != sortColumn ? "SortNone" : sortDirection == 'D' ? "SortDown" : "SortUp";
        Session.AddOutput("mmnMain._ItemImage", Variant(item + "<|>" + image));
        // Sortability is probed with 'A', and the clause it produces is discarded.
        const bool canSort = GetOrderBy(i, 'A', unused);
        Session.AddOutput(item + ".Enabled", Variant(canSort));
        Session.AddOutput(item + ".Visible", Variant(canSort));
    }
    return sortable;
}

void TDBFormList::ApplySort() {
    const int column = Columns().SortColumn();
    const char direction = Columns().SortDirection();
    // A stored direction of 0 is taken as ascending.
    SortAndPublish(column, direction == 0 ? 'A' : direction);
}

void TDBFormList::LocateApplication(std::int32_t applSeqNo) {
    std::int32_t index = -1;
    if (InFormsFolder()) {
        for (std::size_t i = 0; i < formTypes_.size() && index < 0; ++i)
            if (formTypes_[i]->Key() == -applSeqNo)
                index = static_cast<std::int32_t>(i);
    } else {
        index = RowOfApplication(applSeqNo);
    }
    // An application that is not listed (-1) is sent as row 0.
    Session.AddOutput("sgdFileList._Row", Variant(std::max<std::int32_t>(index, 0)));
}

void TDBFormList::PublishColumnMenus() {
    TGridCol& cols = Columns();
    const int count = ColumnCount();
    for (int i = 0; i < FormListColumnCount; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Visible", Variant(i < count));
    // For listed columns, this visibility replaces the first loop's: fixed columns have no menu
    // item.
    for (int i = 0; i < count; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Visible", Variant(!cols.IsFixed(i)));
    auto caption = [&](int i) {
        const std::string title = cols.Title(i);
        // Only the "Attachment" title is translated, from language 2 into the session language;
        // other titles are shown as stored.
        return SameText(title, "Attachment") ? Session.TranslateText(title, 2, Session.Language)
                                             : title;
    };
    // Captions are sent for every title, including columns past the view's count whose items were
    // just hidden.
    for (int i = 0; i < cols.Titles.Count(); ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Caption", Variant(caption(i)));
    for (int i = 0; i < count; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Checked", Variant(cols.IsVisible(i)));
    for (int i = 0; i < FormListColumnCount; ++i)
        Session.AddOutput("mniSort" + std::to_string(i) + ".Visible", Variant(i < count));
    for (int i = 0; i < cols.Titles.Count(); ++i)
        Session.AddOutput("mniSort" + std::to_string(i) + ".Caption", Variant(caption(i)));
    // The sort is applied last so the sort menu's images and enabling follow the captions just
    // sent.
    ApplySort();
}

bool TDBFormList::SetWidthsFromClient(std::string_view widths) {
    const std::vector<std::string> pieces = SplitString(widths, ",");
    // The list is refused whole when empty or longer than FormListColumnCount. Every piece is
    // checked before any width is stored, so "120,-80,x" changes nothing.
    if (pieces.empty() || pieces.size() > static_cast<std::size_t>(FormListColumnCount))
        return false;
    for (const std::string& piece : pieces) {
        const auto width = TryDecimalToInt(Trim(piece));
        if (!width || *width < -MaxGridColumnWidth || *width > MaxGridColumnWidth)
            return false;
    }
    // The client's text is stored as given, not the parsed numbers.
    Columns().SetWidthText(widths);
    return true;
}

bool TDBFormList::ToggleColumnFromMenu(std::string_view menuItemName) {
    // The name must start with "mniCol" in any case and have at least one more character; the next
    // two characters are read as the column number, so "mniCol7" gives 7.
    if (menuItemName.size() < 7 || !SameText(menuItemName.substr(0, 6), "mniCol"))
        return false;
    const auto column = TryDecimalToInt(menuItemName.substr(6, 2));
    TGridCol& cols = Columns();
    if (!column || *column < 0 || *column >= ColumnCount() || *column >= cols.Count() ||
        cols.IsFixed(*column))
        return false;
    // Visibility is kept as the width's sign, at least 1 so that a zero width can still be
    // negated. Hiding a column 80 wide stores "-80".
    const int width = std::max(cols.Width(*column), 1);
    const bool visible = !cols.IsVisible(*column);
    cols.Put(*column, std::to_string(visible ? width : -width));
    Session.AddOutput(std::string(menuItemName) + ".Checked", Variant(visible));
    Session.AddOutput(GridName(*this) + ".Columns[" + std::to_string(*column) + "].Visible",
                      Variant(visible));
    Session.AddOutput(GridName(*this) + "._ReDrawSize", Variant(true));
    return true;
}

} // namespace eqir
