#pragma once
/// This machine and the user the program runs as, as a workstation introduces itself.

#include <string>

namespace eqir {

/// The first IPv4 address this machine's host name resolves to, dotted; empty when the name
/// does not resolve to one.
std::string GetLocalHostAddress();

/// The environment variable `name` compared without regard to case (the first such entry);
/// empty when there is none.
std::string GetEnvironmentAnyCase(const std::string& name);

} // namespace eqir
