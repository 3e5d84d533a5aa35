#pragma once
/// The two grids of the export screen: the status folders ("ExportGridList") and the
/// applications of the chosen folder with their check marks ("SelectedGridList").

#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir {

class TLocalQuery;
class TUser;

inline constexpr const char* ExportGridListName = "ExportGridList";
inline constexpr const char* SelectedGridListName = "SelectedGridList";
inline constexpr const char* ImportGridListName = "DBEFList";

/// The status letter of a folder code (code mod 100: 0 all, 1 T, 3 F, 4 S, 5 R, 6 C); 0 for
/// any other code.
char StatusOfFolderCode(std::int32_t code);

class TExportFolderGridList final : public TDGDataListServer {
public:
    explicit TExportFolderGridList(TUser& user);
    /// The six folder rows, captions in the session's language.
    void Fill();
    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;
    /// ","-separated cells; cell 4 is the folder code.
    std::vector<std::string> Rows;

private:
    TUser& user_;
};

/// One checked application.
struct TSelectedForm {
    std::int32_t FormId = 0;
    std::string RefNo;
};

class TSelectedGridList final : public TDGDataListServer {
public:
    explicit TSelectedGridList(TUser& user);
    ~TSelectedGridList() override;

    void OnInitGrid() override;
    bool Sort(std::int32_t column, char direction) override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Checks or unchecks the application on that row of the current folder.
    void ToggleRow(std::int32_t row);
    /// Maps the folder code to the status filter (other codes keep it), requeries, updates.
    void SetStatusCode(std::int32_t code);
    /// Reopens the application query for the status filter ('A' all).
    void Requery(char statusFilter);
    void UpdateRowCount();
    bool IsSelected(std::int32_t formId) const;
    /// FormId and RefNo of a row of the current folder; false past the end.
    bool RowForm(std::int32_t row, TSelectedForm& form);

    char StatusFilter = 'A';
    /// Checked applications, by FormId, in the order they were checked.
    std::vector<TSelectedForm> Selection;
    std::int32_t RowCount = 0;
    std::int32_t SortColumn = 1;
    std::string SortDirection = "ASC";

private:
    TUser& user_;
    std::unique_ptr<TLocalQuery> query_;
};

} // namespace eqir
