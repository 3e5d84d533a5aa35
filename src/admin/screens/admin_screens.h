#pragma once
/// The administration window and what it needs, as the program wires it.

namespace eqir {

struct TSessionServices;

/// Sets the administration service and registers the window "FormAdmin", its five frames and
/// the add-members dialog, so that the main window's administration command opens them.
void RegisterAdministrationServices(TSessionServices& services);

} // namespace eqir
