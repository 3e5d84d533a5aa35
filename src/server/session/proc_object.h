#pragma once
/// One registered event handler.

#include <functional>
#include <utility>

namespace eqir {

class TServerUser;

/// The code of a handler: it receives the session it runs for (which is also the sender).
using TEventHandler = std::function<void(TServerUser& user)>;

/// One registered handler, as the registries of screens and sessions keep it.
class TProcObject {
public:
    explicit TProcObject(TEventHandler code) : Code(std::move(code)) {}

    /// Runs the handler for the session.
    void Call(TServerUser& user) const { Code(user); }

    TEventHandler Code;
};

} // namespace eqir
