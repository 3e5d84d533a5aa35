#include "admin/admin_services.h"

#include "admin/settings/change_password.h"
#include "admin/settings/options_form.h"
#include "admin/settings/user_pref.h"
#include "app/services/session_services.h"

#include <memory>

namespace eqir {

void RegisterAdminServices(TSessionServices& services) {
    services.RegisterScreen("FMChangePassword",
                            [] { return std::make_unique<TFormChangePassword>(); });
    services.RegisterScreen("FMFrmOptions", [] { return std::make_unique<TFormOptions>(); });
    services.RegisterScreen("FMFrmUserPref", [] { return std::make_unique<TFormUserPref>(); });
    // The administration session (TAdministrationService) is registered together with its
    // window "FormAdmin": without the window the client could not show it, and the main
    // window's command says "not available" instead.
}

} // namespace eqir
