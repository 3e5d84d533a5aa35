#pragma once
/// The main window's life on the client: its set-up at creation and at every show, the
/// start-up requests after the first show, closing and destruction, and the session's own
/// handler of the grid's column widths.

namespace eqir {

class TUser;

/// The session handler that stores the grid's column widths; registered at every show.
inline constexpr const char* ColumnWidthEvent = "sgdFileList_OnChangeColSize";
/// The folder node the window selects when it shows: all applications.
inline constexpr int StartFolderId = 50002;

/// "FMFrmMain_OnCreate": key filter, fonts, popups, the signing component (and the
/// transmission component when the server does not send), glyphs, the file grid
/// "FormGridList" and the five status buttons.
void OnCreateMainWindow(TUser& session);
/// "FMFrmMain_OnShow": status line, folder tree, menu states, demonstration mark, the column
/// width handler, the user's grid settings, CA certificates for the client, then the
/// start-up callbacks.
void OnShowMainWindow(TUser& session);
/// "FMFrmMain_OnShow2": the client's command-line requests, at most once per session.
void OnShow2MainWindow(TUser& session);
/// "FMFrmMain_OnClose": the user's settings saved, side panes hidden, folder tree freed.
void OnCloseMainWindow(TUser& session);
/// "FMFrmMain_OnDestroy": the file grid unregistered and freed.
void OnDestroyMainWindow(TUser& session);
/// "sgdFileList_OnChangeColSize": the client's widths for the current column set; a list
/// the grid refuses changes nothing.
void ChangeColumnWidths(TUser& session);

} // namespace eqir
