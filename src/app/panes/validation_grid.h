#pragma once
/// The validation pane's grid server, apart from the pane so that screens which include other
/// grid headers can hold the pane.

#include "app/panes/validation_pane.h"
#include "server/grid/dg_data_list_server.h"

namespace eqir {

/// The pane's grid: "DataListValid".
class TDataListValid : public TDGDataListServer {
public:
    TDataListValid(TServerUser& user, TFormValidManager& manager);
    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

private:
    TFormValidManager* manager_;
};

} // namespace eqir
