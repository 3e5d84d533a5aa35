#pragma once
/// What user administration and settings give the file manager.

namespace eqir {

struct TSessionServices;

/// Registers the administration's services and screens that are ready to be shown.
void RegisterAdminServices(TSessionServices& services);

} // namespace eqir
