#pragma once
/// Name resolution of the network layer, with a process-wide override so tests can map their
/// host names to loopback without DNS.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Answers an address text for a host name, or nothing to let the system resolve it.
using TNameResolverOverride = std::function<std::optional<std::string>(std::string_view host)>;

/// Installs (or with an empty function removes) the override.
void SetNameResolverOverride(TNameResolverOverride resolver);
/// The override's answer for the host, if any.
std::optional<std::string> ResolveOverride(std::string_view host);

} // namespace eqir
