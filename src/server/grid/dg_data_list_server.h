#pragma once
/// The server side of one remote grid: the GUI engine asks it for the cells of the page it is
/// about to show, and for sorting, double clicks and column widths.

#include "server/grid/data_list_server_base.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TServerUser;

/// Attribute value of a cell that is not set.
inline constexpr std::int32_t GridAttrUnset = -1;
/// Most columns a grid keeps widths for; the count comes from the client.
inline constexpr std::int32_t MaxGridColumns = 1024;
/// Most cells one page request is answered with; the row and column counts come from the
/// client, and a real page is a few thousand cells at most.
inline constexpr std::int64_t MaxGridPageCells = 100000;

/// Appends one cell as the grid client reads it: the text (a blank when empty, CR LF as "<|>")
/// and "^^" + each attribute up to the last one set (unset ones before it as a blank).
void AppendGridCell(std::string& out, std::string_view text, std::int32_t attr1, std::int32_t attr2,
                    std::int32_t attr3);

/// One grid of one session. Subclasses supply cells and react to the grid's events; the
/// screen that creates a grid owns it, the session only refers to it: unregister it
/// (TServerUser::RemoveDGDataListServer) before freeing it.
class TDGDataListServer : public TDataListServerBase {
public:
    explicit TDGDataListServer(TServerUser& user);
    ~TDGDataListServer() override = default;
    TDGDataListServer(const TDGDataListServer&) = delete;
    TDGDataListServer& operator=(const TDGDataListServer&) = delete;

    /// Sends the cells of rows firstRow.. (rowCount rows, colCount columns) as name.TempData.
    virtual void GetData(std::int32_t firstRow, std::int32_t rowCount, std::int32_t colCount);
    virtual void OnInitGrid() {}
    virtual void OnCloseGrid() {}
    virtual void OnSaveParams() {}
    /// Sorts by a column, direction 'A' or 'D'; true tells the client that the order changed.
    virtual bool Sort(std::int32_t column, char direction);
    virtual void OnDblClick(std::int32_t /*column*/, std::int32_t /*row*/) {}
    /// Fills one cell; attributes arrive as GridAttrUnset and the text empty. Rows are never
    /// negative, but may lie past the end of the data.
    virtual void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                         std::int32_t& attr2, std::int32_t& attr3, std::string& text);

    /// Serves one grid event ("OnGetData" ...) that the session routed to this grid; a leading
    /// part of an event name selects the event, an unknown one does nothing.
    void HandleGridEvent(TServerUser& user, std::string_view gridEvent) override;

    /// Tells the client whether the grid is empty (name.EmptyGrid "true"/"false").
    void SetEmptyGrid(bool flag);
    /// Sets the text the client shows in an empty grid (name.EmptyStr).
    void SetEmptyStr(const std::string& text);
    /// Asks the client to reload (name._RefreshData [a, b]).
    void RefreshData(std::int32_t a, std::int32_t b);
    /// Stores a width, growing ColumnWidths with zeros; raises EListError for an index
    /// outside 0..MaxGridColumns-1.
    void SetColumnWidth(std::int32_t index, std::int32_t width);
    /// Reads the client's "count,w0,w1,..." text; the count is capped at MaxGridColumns.
    void SetColumnWidths(std::string_view text);

    bool IsEmpty = false;
    std::string EmptyText;
    std::vector<std::int32_t> ColumnWidths;
    TServerUser* User;
    std::string ListName;
    std::string Table;
};

} // namespace eqir
