#pragma once
/// Wires the signing and filing library into the file manager: the program calls this once on
/// the registry it hands to the application object.

namespace eqir {

struct TSessionServices;

/// Sets the factory of the sessions' command executors and registers the signing screens.
void RegisterFilingServices(TSessionServices& services);

} // namespace eqir
