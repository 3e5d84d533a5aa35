#include "admin/admin_services.h"

#include "app/services/session_services.h"

namespace eqir {

void RegisterAdminServices(TSessionServices& /*services*/) {
    // The administration session (TAdministrationService) is registered together with its
    // window "FormAdmin": without the window the client could not show it, and the main
    // window's command says "not available" instead.
}

} // namespace eqir
