#pragma once
/// The notes pane's grid data list (kept apart from the pane so that the session's screen
/// table does not take in the grid server's declarations).

#include "app/panes/notes_pane.h"
#include "server/grid/dg_data_list_server.h"

namespace eqir {

/// The pane's grid: one column, one note per row.
class TDataListNotes : public TDGDataListServer {
public:
    TDataListNotes(TServerUser& user, TFormIntNotesManager& manager);

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    TFormIntNotesManager& Manager;
};

} // namespace eqir
