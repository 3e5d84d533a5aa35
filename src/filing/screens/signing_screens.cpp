#include "filing/screens/signing_screens.h"

#include "app/services/session_services.h"
#include "filing/screens/certificate_chooser.h"

#include <memory>

namespace eqir {

void RegisterSigningScreens(TSessionServices& services) {
    services.RegisterScreen("FMFrmCert", [] { return std::make_unique<TFormCert>(); });
}

} // namespace eqir
