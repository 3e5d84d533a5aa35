/*
 * Keeps one process-wide resolver override behind a mutex, and ResolveOverride answers nothing
 * when none is installed. The override runs with the mutex held, so it must not install another
 * one.
 */
#include "net/name_resolver.h"

#include <mutex>

namespace eqir {

namespace {
std::mutex resolverMutex;
TNameResolverOverride& Override() {
    static TNameResolverOverride resolver;
    return resolver;
}
} // namespace

void SetNameResolverOverride(TNameResolverOverride resolver) {
    std::lock_guard lock(resolverMutex);
    Override() = std::move(resolver);
}

std::optional<std::string> ResolveOverride(std::string_view host) {
    std::lock_guard lock(resolverMutex);
    if (!Override()) {
        return std::nullopt;
    }
    return Override()(host);
}

} // namespace eqir
