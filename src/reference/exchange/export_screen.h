#pragma once
/// The export screen "FMFrmExportsXml": status folders on the left, the applications of the
/// chosen folder with check marks on the right; OK exports the checked ones into a client
/// folder. It also registers the events of the export run and of the restore, which other
/// screens reach by name.

#include "server/grid/dg_data_list_server.h"
#include "server/session/server_form.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TExImportForm;
class TExportFolderGridList;
class TSelectedGridList;
class TServerUser;
class TUser;

/// The session's half of the export state that the main window does not see (the export
/// list, export mode, to-folders flag and import file name live in `TExportConstants`).
class TConstExportsXml {
public:
    explicit TConstExportsXml(TUser& session);
    /// Withdraws the screen's lists from the session and ends a restore still open.
    ~TConstExportsXml();
    TConstExportsXml(const TConstExportsXml&) = delete;
    TConstExportsXml& operator=(const TConstExportsXml&) = delete;

    /// Makes the grid lists and the restore engine and registers the lists.
    void CreateScreenObjects();
    /// Unregisters and frees them.
    void FreeScreenObjects();

    TUser& Session;
    bool DeleteAfterArchiving = false;
    bool AllSucceeded = true;
    std::int32_t ProgressIndex = 0;

    /// The run in progress: its FormIDs, the completions still to come and whether its end
    /// event has arrived (the end waits for the last completion).
    bool Running = false;
    bool EndReached = false;
    std::int32_t Outstanding = 0;
    std::vector<std::int32_t> RunForms;

    std::unique_ptr<TDGDataListServer> ImportList;
    std::unique_ptr<TExportFolderGridList> Folders;
    std::unique_ptr<TSelectedGridList> Forms;
    std::unique_ptr<TExImportForm> Restore;
};

/// The export state of a file-manager session with its reference state; null otherwise.
TConstExportsXml* ExportsOf(TServerUser& session);

class TFormExportsXml : public TServerForm {
public:
    TFormExportsXml();

    static void OnCreate(TServerUser& session);
    static void OnShow(TServerUser& session);
    static void OnDestroy(TServerUser& session);
    static void OkClick(TServerUser& session);
    static void BrowseGridMouseDown(TServerUser& session);
    static void ListGridClick(TServerUser& session);
    static void KeyUp(TServerUser& session);
    static void FolderDialog(TServerUser& session);
    /// The folder dialog's exit: takes the folder and starts the run.
    static void FolderChosen(TServerUser& session);
    /// Starts the run over the export list.
    static void StartRun(TServerUser& session);
    static void RunStep(TServerUser& session);
    static void RunEnd(TServerUser& session);
    static void PackageState(TServerUser& session);
};

} // namespace eqir
