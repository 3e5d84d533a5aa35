#include "server/session/handler_registry.h"

#include "platform/sysutils.h"

namespace eqir {

bool TextLess::operator()(std::string_view a, std::string_view b) const {
    return CompareText(a, b) < 0;
}

bool THandlerRegistry::Add(std::string_view name, TEventHandler code) {
    if (Contains(name))
        return false;
    entries_.emplace(std::string(name), std::make_shared<const TProcObject>(std::move(code)));
    return true;
}

void THandlerRegistry::Replace(std::string_view name, TEventHandler code) {
    auto proc = std::make_shared<const TProcObject>(std::move(code));
    if (auto it = entries_.find(name); it != entries_.end())
        it->second = std::move(proc);
    else
        entries_.emplace(std::string(name), std::move(proc));
}

void THandlerRegistry::Remove(std::string_view name) {
    if (auto it = entries_.find(name); it != entries_.end())
        entries_.erase(it);
}

std::shared_ptr<const TProcObject> THandlerRegistry::Find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

} // namespace eqir
