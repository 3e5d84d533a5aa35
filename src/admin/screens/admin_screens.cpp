/*
 * Wires the administration window into the session services: it installs a newly made
 * administration service and registers a factory for the main form, each of its frames and the
 * add-object dialog.
 */
#include "admin/screens/admin_screens.h"

#include "admin/principals/admin.h"
#include "admin/screens/access_frames.h"
#include "admin/screens/form_admin.h"
#include "admin/screens/user_frames.h"
#include "app/services/session_services.h"

namespace eqir {

void RegisterAdministrationServices(TSessionServices& services) {
    // Each call installs a newly made service object.
    services.Administration = std::make_shared<TAdministrationService>();
    services.RegisterScreen("FormAdmin", [] { return std::make_unique<TFormAdmin>(); });
    services.RegisterScreen("FrameUsers", [] { return std::make_unique<TFrameUsers>(); });
    services.RegisterScreen("FrameGroups", [] { return std::make_unique<TFrameGroups>(); });
    services.RegisterScreen("FrameProfiles", [] { return std::make_unique<TFrameProfiles>(); });
    services.RegisterScreen("FrameMapping", [] { return std::make_unique<TFrameMapping>(); });
    services.RegisterScreen("FrameFolders", [] { return std::make_unique<TFrameFolders>(); });
    services.RegisterScreen("FormAddObjectDialog",
                            [] { return std::make_unique<TFormAddObjectDialog>(); });
}

} // namespace eqir
