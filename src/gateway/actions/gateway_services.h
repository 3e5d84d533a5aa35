#pragma once
/// The gateway's one registration: its process-wide state from the configuration file, its
/// actions and the makers of its two request paths.

#include <memory>

namespace eqir {

class IClock;
class TApplicationLogger;
class TPMSGateway;
class TSOAPUserList;

/// A gateway with the built actions in their slots, its login settings from "[PMS]".
std::shared_ptr<TPMSGateway> MakeGateway(IClock& clock, TApplicationLogger* serverLog);
/// MakeGateway on the system clock, registered for "/soap/IIPMSGateway" and
/// "/mtom/IIPMSGateway".
void RegisterGatewayServices(TSOAPUserList& sessions, TApplicationLogger* serverLog);

} // namespace eqir
