#pragma once
/// What a session needs of a grid data server to route its "DLS_" events.

#include <string_view>

namespace eqir {

class TServerUser;

/// A grid data server registered with a session under its list name. The session does not own
/// it: the screen that created it does, and removes it from the session before freeing it.
class TDataListServerBase {
public:
    virtual ~TDataListServerBase() = default;
    /// Serves one grid event ("OnGetData", "OnSort", ...) for the session, inside its lock.
    virtual void HandleGridEvent(TServerUser& user, std::string_view gridEvent) = 0;
};

} // namespace eqir
