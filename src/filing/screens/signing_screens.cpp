/*
 * Adds the factories of the three signing screens to the session services, each a lambda that
 * builds a new screen object under its client form name.
 */
#include "filing/screens/signing_screens.h"

#include "app/services/session_services.h"
#include "filing/screens/certificate_chooser.h"
#include "filing/screens/sign_app_form.h"
#include "filing/screens/sign_non_form.h"

#include <memory>

namespace eqir {

void RegisterSigningScreens(TSessionServices& services) {
    services.RegisterScreen("FMFrmCert", [] { return std::make_unique<TFormCert>(); });
    services.RegisterScreen("FMFrmSignApp", [] { return std::make_unique<TFormSignApp>(); });
    services.RegisterScreen("FMFrmSignNon", [] { return std::make_unique<TFormSignNon>(); });
}

} // namespace eqir
