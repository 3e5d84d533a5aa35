#pragma once
/// The main window's screen ("FMFrmMain"): one table of every event name the window's
/// template, components and callbacks send, each with its handler once that is built.

#include "server/session/server_form.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace eqir {

class TUser;

/// The part of the window an event belongs to.
enum class TMainEventGroup {
    Window,       ///< set-up, life, layout and pane modes
    Selection,    ///< rows, status views, enabling, search, sort and columns
    Commands,     ///< commands on applications
    Signing,      ///< signing, transmission and executor callbacks
    ImportExport, ///< packages in and out
    FoldersTools, ///< folders, other screens, tools and help
};

/// A handler of the main window; it runs for the session that sent the event.
using TMainHandler = void (*)(TUser& session);

/// One event name of the main window and its handler.
struct TMainEventRow {
    std::string_view Name;
    TMainEventGroup Group;
    TMainHandler Handler;
};

inline constexpr std::size_t MainEventCount = 200;
/// Every event name of the main window, grouped by part of the window.
extern const std::array<TMainEventRow, MainEventCount> MainEventTable;

/// The row of an event name, compared without regard to case; null when none.
const TMainEventRow* FindMainEvent(std::string_view name);

/// A follow-up event of a multi-step command of the window and the right of that command
/// (0: the handler checks the rights of the rows it acts on, or the command has none).
struct TMainStep {
    std::string_view Name;
    std::int32_t Right;
};

inline constexpr std::size_t MainStepCount = 29;
/// Every follow-up event of the window: registered as steps (TServerForm::RegisterStep).
extern const std::array<TMainStep, MainStepCount> MainSteps;

/// The main window's screen object, shared by all sessions: registers every row of
/// MainEventTable. Events of other sessions' kinds are ignored.
class TFormMain : public TServerForm {
public:
    TFormMain();
};

} // namespace eqir
