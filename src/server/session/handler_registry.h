#pragma once
/// A registry from event name to handler, names compared without regard to ASCII case.

#include "server/session/proc_object.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// Orders texts without regard to ASCII case; allows lookups by string_view.
struct TextLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

/// Event name -> handler. A handler found by Find stays alive while its caller holds it, even
/// when the entry is replaced or removed meanwhile (a handler may unregister itself).
class THandlerRegistry {
public:
    /// Adds the handler unless the name is present (the first registration stays); true when
    /// it was added.
    bool Add(std::string_view name, TEventHandler code);
    /// Adds the handler, replacing one registered under the same name.
    void Replace(std::string_view name, TEventHandler code);
    /// Removes the name; nothing when it is absent.
    void Remove(std::string_view name);
    /// The handler registered under the name, or null.
    std::shared_ptr<const TProcObject> Find(std::string_view name) const;
    bool Contains(std::string_view name) const { return entries_.count(name) != 0; }
    int Count() const { return static_cast<int>(entries_.size()); }
    /// The registered names, ordered without regard to case.
    std::vector<std::string> Names() const;

private:
    std::map<std::string, std::shared_ptr<const TProcObject>, TextLess> entries_;
};

} // namespace eqir
