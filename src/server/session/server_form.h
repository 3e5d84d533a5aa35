#pragma once
/// The base of every screen: one object per screen class, shared by all sessions.

#include "server/session/handler_registry.h"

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

    THandlerRegistry Handlers;
};

} // namespace eqir
