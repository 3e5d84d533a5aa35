// The main window's show over 100,000 applications on one core: "FMFrmMain_OnShow", the
// client's selection of the start folder that it asks for, and the grid's first page.

#include "best_seconds.h"
#include "main_window_session.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace eqir;

namespace {

constexpr int Applications = 100000;
constexpr int FirstPageRows = 50;

/// Milliseconds of the three steps of the last show.
double showMs = 0, folderMs = 0, pageMs = 0;

double MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

/// One show as the client drives it, up to the cells of the first page.
void ShowToFirstPage(TUser& user) {
    user.Output.Clear();
    auto start = std::chrono::steady_clock::now();
    user.SetInput("Client.TempDirForServer", Variant("C:\\Temp"));
    OnShowMainWindow(user);
    showMs = MillisSince(start);
    start = std::chrono::steady_clock::now();
    user.SetInput("ID", Variant(std::to_string(StartFolderId)));
    user.DispatchEvent("trvFolders_OnChangeNode");
    folderMs = MillisSince(start);
    start = std::chrono::steady_clock::now();
    user.FormList->GetData(0, FirstPageRows, user.FormList->ColumnCount());
    pageMs = MillisSince(start);
}

} // namespace

/// With a folder argument the database is kept there and filled only once.
int main(int argc, char** argv) {
    bench::TMainWindowSession session(Applications, argc > 1 ? argv[1] : "");
    if (!session.Ready())
        return 1;
    bench::PinToCore(0);
    TUser& user = *session.User;
    const double first = bench::BestSeconds([&] { ShowToFirstPage(user); }, 1);
    const double best = bench::BestSeconds([&] { ShowToFirstPage(user); }, 5);
    std::printf("main window, %d applications, one core\n", Applications);
    std::printf(
        "OnShow to the first grid page (%d rows listed): first %.1f ms, best of 5 %.1f ms\n",
        user.FormList->RecordCount, first * 1000.0, best * 1000.0);
    std::printf("last run: OnShow %.1f ms, start folder selected (keys read) %.1f ms, first "
                "page %.1f ms\n",
                showMs, folderMs, pageMs);
    return user.FormList->RecordCount == Applications ? 0 : 1;
}
