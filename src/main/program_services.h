#pragma once
/// The services of the higher libraries that the program's sessions reach, registered once here
/// for the program and for tests that make the program's parts in their own process.

#include "admin/admin_services.h"
#include "admin/screens/admin_screens.h"
#include "app/services/session_services.h"
#include "filing/executor/filing_services.h"
#include "reference/reference_services.h"

#include <memory>

namespace eqir {

inline std::shared_ptr<TSessionServices> ProgramServices() {
    auto services = std::make_shared<TSessionServices>();
    RegisterFilingServices(*services);
    RegisterAdminServices(*services);
    RegisterAdministrationServices(*services);
    RegisterReferenceServices(*services);
    return services;
}

} // namespace eqir
