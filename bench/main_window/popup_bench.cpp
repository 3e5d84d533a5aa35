// The application popup's enabling over a selection of 1,000 rows spread over 100,000
// applications on one core: "FMFrmMain_pmiApp_OnPopup" with the rows not yet read (right
// after the grid was opened) and read (a second popup), and the row selection that precedes
// it ("FMFrmMain_sgdFileList_OnDLClick", which enables the step buttons over the same rows).

#include "app/main_window/main_selection.h"
#include "best_seconds.h"
#include "main_window_session.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace eqir;

namespace {

constexpr int Applications = 100000;
constexpr int SelectedRows = 1000;

/// Every hundredth row, the current one first.
std::string SpreadSelection(int count, int step) {
    std::string rows;
    for (int i = 0; i < count; ++i)
        rows += (rows.empty() ? "" : ",") + std::to_string(i * step + 7);
    return rows;
}

/// The grid opened again, so that no row is kept read; not timed.
void OpenFolder(TUser& user, const std::string& rows) {
    TDBFormList& list = *user.FormList;
    list.FolderID = StartFolderId;
    list.Reload(false);
    list.SelectRow(7);
    list.SelectedRow = 7;
    list.SetSelection(rows);
    user.Output.Clear();
}

void Popup(TUser& user) {
    user.SetInput("btnForward.Enabled", Variant("1"));
    user.SetInput("btnForward.Hint", Variant("Ready to sign"));
    user.SetInput("btnBackward.Enabled", Variant("0"));
    user.SetInput("btnBackward.Hint", Variant("Drafts"));
    EnableApplicationPopup(user);
}

} // namespace

/// With a folder argument the database is kept there and filled only once.
int main(int argc, char** argv) {
    bench::TMainWindowSession session(Applications, argc > 1 ? argv[1] : "");
    if (!session.Ready())
        return 1;
    bench::PinToCore(0);
    TUser& user = *session.User;
    const std::string rows = SpreadSelection(SelectedRows, Applications / SelectedRows);

    double cold = 1e9;
    int reads = 0;
    for (int run = 0; run < 5; ++run) {
        OpenFolder(user, rows);
        const int before = user.FormList->PageReads();
        cold = std::min(cold, bench::BestSeconds([&] { Popup(user); }, 1));
        reads = user.FormList->PageReads() - before;
    }
    const double warm = bench::BestSeconds([&] { Popup(user); }, 5);

    double selection = 1e9;
    for (int run = 0; run < 5; ++run) {
        OpenFolder(user, "");
        user.SetInput("sgdFileList._Row", Variant("7"));
        user.SetInput("sgdFileList.RowSelectList", Variant(rows));
        selection = std::min(selection, bench::BestSeconds([&] { SelectGridRows(user); }, 1));
    }

    // For comparison: the same rows read the way the grid pages, a page around each row.
    double paged = 1e9;
    int pageReads = 0;
    for (int run = 0; run < 3; ++run) {
        OpenFolder(user, rows);
        const int before = user.FormList->PageReads();
        paged = std::min(paged, bench::BestSeconds(
                                    [&] {
                                        for (std::int32_t row : user.FormList->SelectedRows())
                                            user.FormList->RowAt(row);
                                    },
                                    1));
        pageReads = user.FormList->PageReads() - before;
    }

    std::printf("main window, %d applications, %d selected rows spread over them, one core\n",
                user.FormList->RecordCount, SelectedRows);
    std::printf("pmiApp popup, rows not yet read: best of 5 %.1f ms (%d statements)\n",
                cold * 1000.0, reads);
    std::printf("pmiApp popup, rows read: best of 5 %.1f ms\n", warm * 1000.0);
    std::printf("row selection with the same rows, not yet read: best of 5 %.1f ms\n",
                selection * 1000.0);
    std::printf("the same rows read page by page: best of 3 %.1f ms (%d statements)\n",
                paged * 1000.0, pageReads);
    return user.FormList->RecordCount == Applications &&
                   user.FormList->SelectedCount == SelectedRows
               ? 0
               : 1;
}
