#pragma once
/// The base of every screen: one object per screen class, shared by all sessions.

#include "server/session/handler_registry.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// A screen object. Its constructor registers the events it serves; afterwards its registry is
/// only read, from any session thread, so a screen keeps no state of a session: every handler
/// works through the session it receives.
class TServerForm {
public:
    TServerForm() = default;
    virtual ~TServerForm() = default;
    TServerForm(const TServerForm&) = delete;
    TServerForm& operator=(const TServerForm&) = delete;

    /// Registers a handler under an event name ("FMFrmMain_mniOpen_OnClick"); a name that is
    /// already registered in this screen keeps its first handler.
    void RegisterHandler(std::string_view eventName, TEventHandler code);
    /// Registers the follow-up event of a multi-step command (the event a dialog, a box or a
    /// transfer of that command names for its answer). A client may send any event, so a
    /// follow-up runs only when the session holds `right` (0: none asked here; the no-rights
    /// box otherwise) and one of the session's own earlier answers named it (see
    /// TServerUser::TakeStep); anything else is refused before the handler and transfers
    /// nothing.
    void RegisterStep(std::string_view eventName, std::int32_t right, TEventHandler code);
    /// The right of a follow-up event; nullopt when the name is no follow-up of this screen.
    std::optional<std::int32_t> StepRight(std::string_view eventName) const;

    THandlerRegistry Handlers;

private:
    std::map<std::string, std::int32_t, TextLess> steps_;
};

} // namespace eqir
