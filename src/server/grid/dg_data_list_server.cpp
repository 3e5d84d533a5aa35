/*
 * Answers a grid client's requests for one session's grid and tells the client how to build that
 * grid. The session passes a grid event name to HandleGridEvent. That method reads the event's
 * inputs from the session and calls the matching virtual hook, or GetData for page requests.
 * Everything sent back goes through the session's AddOutput under properties named
 * "<ListName>.<item>". AddDGDataListServer must run first: it sets ListName, registers the grid
 * and makes the client control. RemoveDGDataListServer unregisters the grid and frees the client
 * control.
 */
#include "server/grid/dg_data_list_server.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <algorithm>
#include <array>
#include <limits>

namespace eqir {

namespace {

/// The grid events in the order the client's data list declares them.
constexpr std::array<std::string_view, 6> GridEvents = {
    "OnInitGrid", "OnCloseGrid", "OnGetData", "OnSort", "OnDLDblClick", "OnSaveParams"};

/// The client matches a grid event by where it starts in this text, so a leading part of an
/// event name ("OnInit") selects the event.
constexpr std::string_view GridEventText =
    "ONINITGRID ONCLOSEGRID ONGETDATA ONSORT ONDLDBLCLICKONSAVEPARAMS";

// Each value is where an event name starts in GridEventText, counting from 1. "ONINITGRID " takes
// 11 characters, so "ONCLOSEGRID" starts at 12. A name found at any other position, such as "GRID"
// at 7, falls to the default case.
enum GridEventPos : std::size_t {
    PosInitGrid = 1,
    PosCloseGrid = 12,
    PosGetData = 24,
    PosSort = 34,
    PosDblClick = 41,
    PosSaveParams = 53,
};

// Empty text is sent as a single blank. Each CR LF pair becomes "<|>", so "a\r\nb" is sent as
// "a<|>b".
void AppendCellText(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += ' ';
        return;
    }
    std::size_t from = 0;
    // The search resumes two characters past each pair found, so "\r\n\r\n" gives "<|><|>".
    for (std::size_t at; (at = text.find("\r\n", from)) != std::string_view::npos; from = at + 2) {
        out.append(text, from, at - from);
        out += "<|>";
    }
    out.append(text, from);
}

} // namespace

void AppendGridCell(std::string& out, std::string_view text, std::int32_t attr1, std::int32_t attr2,
                    std::int32_t attr3) {
    AppendCellText(out, text);
    const std::array<std::int32_t, 3> attrs = {attr1, attr2, attr3};
    // Trailing unset attributes are dropped. For example, (5, -1, -1) gives "text^^5", (-1, 3, -1)
    // gives "text^^ ^^3", and all three unset gives just the text.
    std::size_t last = attrs.size();
    while (last > 0 && attrs[last - 1] == GridAttrUnset) {
        --last;
    }
    for (std::size_t i = 0; i < last; ++i) {
        out += "^^";
        if (attrs[i] == GridAttrUnset) {
            out += ' ';
        } else {
            out += IntToStr(attrs[i]);
        }
    }
}

TDGDataListServer::TDGDataListServer(TServerUser& user) : User(&user) {}

void TDGDataListServer::GetData(std::int32_t firstRow, std::int32_t rowCount,
                                std::int32_t colCount) {
    std::string result;
    // Counts below 1, or more columns than one page may hold, get an empty TempData. The output is
    // still sent, so the client gets an answer.
    if (rowCount >= 1 && colCount >= 1 && colCount <= MaxGridPageCells) {
        // The row count is capped so the page stays within MaxGridPageCells. With 50 columns, a
        // request for 5000 rows gets 100000 / 50 = 2000 rows.
        const std::int64_t rows = std::min<std::int64_t>(rowCount, MaxGridPageCells / colCount);
        // The sum is done in 64 bits and clamped to the int32 maximum, so a firstRow near that
        // maximum neither overflows nor hands GetCell a row past it.
        const std::int64_t lastRow = std::min<std::int64_t>(
            std::int64_t{firstRow} + rows - 1, std::numeric_limits<std::int32_t>::max());
        std::string text;
        for (std::int64_t row = firstRow; row <= lastRow; ++row) {
            for (std::int32_t col = 0; col < colCount; ++col) {
                std::int32_t attr1 = GridAttrUnset;
                std::int32_t attr2 = GridAttrUnset;
                std::int32_t attr3 = GridAttrUnset;
                text.clear();
                // A negative row is no row of any grid: answer it blank rather than hand
                // a subclass an index it may not check.
                if (row >= 0) {
                    GetCell(col, static_cast<std::int32_t>(row), attr1, attr2, attr3, text);
                }
                AppendGridCell(result, text, attr1, attr2, attr3);
                // Every cell is followed by ">|<", the last one included.
                result += ">|<";
            }
        }
    }
    User->AddOutput(ListName + ".TempData", Variant(std::move(result)));
}

bool TDGDataListServer::Sort(std::int32_t, char) {
    return false;
}

void TDGDataListServer::GetCell(std::int32_t, std::int32_t, std::int32_t&, std::int32_t&,
                                std::int32_t&, std::string&) {}

void TDGDataListServer::HandleGridEvent(TServerUser&, std::string_view gridEvent) {
    // The event is upper-cased first, so the match ignores case. A leading part such as "OnGet"
    // selects "OnGetData".
    switch (Pos(UpperCase(gridEvent), GridEventText)) {
    case PosInitGrid:
        Table = User->GetInputStr("Table");
        OnInitGrid();
        break;
    case PosCloseGrid:
        OnCloseGrid();
        break;
    case PosGetData: {
        const std::int32_t beginRow = User->GetInputInt("BeginRow");
        const std::int32_t count = User->GetInputInt("Count");
        const std::int32_t col = User->GetInputInt("Col");
        GetData(beginRow, count, col);
        break;
    }
    case PosSort: {
        const std::int32_t col = User->GetInputInt("Col");
        const std::string sortType = User->GetInputStr("SortType");
        // An empty SortType sorts ascending. Only the first character is passed on. "Sort" is sent
        // only when the hook reports a change, and the base Sort never does.
        if (Sort(col, sortType.empty() ? 'A' : sortType.front())) {
            User->AddOutput("Sort", Variant(true));
        }
        break;
    }
    case PosDblClick: {
        const std::int32_t col = User->GetInputInt("Col");
        const std::int32_t row = User->GetInputInt("Row");
        OnDblClick(col, row);
        break;
    }
    case PosSaveParams:
        // The widths are stored before OnSaveParams runs, so the hook sees the client's new
        // widths.
        SetColumnWidths(User->GetInputStr("ColumnsWidth"));
        OnSaveParams();
        break;
    default:
        break;
    }
}

void TDGDataListServer::SetEmptyGrid(bool flag) {
    IsEmpty = flag;
    User->AddOutput(ListName + ".EmptyGrid", Variant(flag ? "true" : "false"));
}

void TDGDataListServer::SetEmptyStr(const std::string& text) {
    EmptyText = text;
    User->AddOutput(ListName + ".EmptyStr", Variant(text));
}

void TDGDataListServer::RefreshData(std::int32_t a, std::int32_t b) {
    User->AddOutput(ListName + "._RefreshData", Variant::Array({Variant(a), Variant(b)}));
}

void TDGDataListServer::SetColumnWidth(std::int32_t index, std::int32_t width) {
    // The cap bounds how far ColumnWidths can grow. Indexes past the current size are padded with
    // zeros.
    if (index < 0 || index >= MaxGridColumns) {
        throw EListError("List index out of bounds (" + IntToStr(index) + ")");
    }
    if (static_cast<std::size_t>(index) >= ColumnWidths.size()) {
        ColumnWidths.resize(static_cast<std::size_t>(index) + 1, 0);
    }
    ColumnWidths[static_cast<std::size_t>(index)] = width;
}

void TDGDataListServer::SetColumnWidths(std::string_view text) {
    std::vector<std::string_view> pieces;
    // Splits on every comma, keeping empty pieces. The list is never empty, so pieces.front()
    // always exists, even for "".
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        pieces.push_back(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) {
            break;
        }
        from = comma + 1;
    }
    // The count is the client's word; widths past the cap would only cost memory.
    const std::int32_t count = std::min(StrToIntDef(pieces.front(), 0), MaxGridColumns);
    for (std::int32_t i = 0; i < count; ++i) {
        const auto piece = static_cast<std::size_t>(i) + 1;
        // Widths the client left out are stored as 0. With "3,10,20", column 2 gets 0.
        SetColumnWidth(i, piece < pieces.size() ? StrToIntDef(pieces[piece], 0) : 0);
    }
}

// The session's side of a grid lives here, beside the grid it creates on the client.

void TServerUser::AddDGDataListServer(const std::string& name, TDGDataListServer& grid) {
    // ListName is set before anything is sent, because every later output of the grid is named
    // from it.
    grid.ListName = name;
    AddDataList(name, grid);
    AddOutput("Client._Create",
              Variant::Array({Variant("TDGDataListClient"), Variant("nil"), Variant(name)}));
    // Each event property of the client control is pointed at "DLS_<name>_<event>", the event name
    // by which the session routes the event back to this grid.
    for (std::string_view event : GridEvents) {
        AddOutput(name + "." + std::string(event),
                  Variant("DLS_" + name + "_" + std::string(event)));
    }
}

void TServerUser::RemoveDGDataListServer(const std::string& name) {
    // Failures are logged, not raised, so removing a grid never throws.
    try {
        RemoveDataList(name);
        AddOutput(name + "._Free", Variant(std::string()));
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Error in TServerUser.RemoveDGDataListServer : " +
                                   std::string(e.what()));
    }
}

} // namespace eqir
