#pragma once
/// The few session operations that a server-side control (a grid, a tree view) uses: it
/// writes OUTPUT items, reads INPUT values and registers event handlers with its session.

#include "platform/variant.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace eqir {

class TDGDataListServer;

/// A handler registered with a session; it runs inside the session's current event.
using TControlHandler = std::function<void()>;

/// The session a control belongs to, as the control sees it.
class IControlSession {
public:
    virtual ~IControlSession() = default;

    /// Appends one OUTPUT item; the order of appending is the order on the wire.
    virtual void AddOutput(const std::string& name, const Variant& value) = 0;
    /// Appends one OUTPUT item whose value is an array (written with "<|>" between elements).
    virtual void AddOutputArray(const std::string& name, const std::vector<Variant>& items) = 0;
    /// INPUT value as text; empty when missing.
    virtual std::string GetInputStr(const std::string& name) = 0;
    /// INPUT value as integer; 0 when missing or no integer.
    virtual std::int32_t GetInputInt(const std::string& name) = 0;
    /// Registers a handler under an event name, replacing an earlier one of that name.
    virtual void SetUserHandler(const std::string& name, TControlHandler handler) = 0;
    /// Removes the handler of an event name; nothing when absent.
    virtual void RemoveUserHandler(const std::string& name) = 0;
    /// Adds name -> grid to the session's data lists (names compared without case).
    virtual void RegisterDataList(const std::string& name, TDGDataListServer* grid) = 0;
    /// Removes a name from the session's data lists; nothing when absent.
    virtual void UnregisterDataList(const std::string& name) = 0;
};

} // namespace eqir
