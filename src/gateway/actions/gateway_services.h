#pragma once
/// The gateway's one registration: its process-wide state from the configuration file, its
/// actions and the makers of its two request paths.

#include <memory>

namespace eqir {

class IClock;
class TApplicationLogger;
class TLoginThrottle;
class TPMSGateway;
class TSessionHost;
class TSOAPUserList;

/// A gateway with the built actions in their slots, its login settings from "[PMS]"; failed
/// logins counted in `throttle`.
std::shared_ptr<TPMSGateway> MakeGateway(IClock& clock, TLoginThrottle& throttle,
                                         TApplicationLogger* serverLog);
/// MakeGateway on the application's clock and login throttle (one count of failed logins for
/// the gateway, the login screen and the command line), registered for "/soap/IIPMSGateway"
/// and "/mtom/IIPMSGateway".
void RegisterGatewayServices(TSOAPUserList& sessions, TSessionHost& host, TApplicationLogger* serverLog);

} // namespace eqir
