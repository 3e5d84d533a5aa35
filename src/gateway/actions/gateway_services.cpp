#include "gateway/actions/gateway_services.h"

#include "foundation/config.h"
#include "gateway/actions/export_remove_action.h"
#include "gateway/actions/information_action.h"
#include "gateway/session/pms_session.h"
#include "platform/ini_file.h"

namespace eqir {

std::shared_ptr<TPMSGateway> MakeGateway(IClock& clock, TApplicationLogger* serverLog) {
    auto gateway = std::make_shared<TPMSGateway>(clock, serverLog);
    const TIniFile conf(GetConfFileName());
    gateway->Logins.PauseSeconds = conf.ReadInteger("PMS", "LoginPauseSeconds", 60);
    gateway->Logins.CacheSeconds = conf.ReadInteger("PMS", "LoginCacheSeconds", 300);
    gateway->Actions[patInformation] = [](TPMSSOAPServerUser& session) {
        Information(session, false);
    };
    gateway->Actions[patExport] = Export;
    gateway->Actions[patRemove] = Remove;
    return gateway;
}

void RegisterGatewayServices(TSOAPUserList& sessions, TApplicationLogger* serverLog) {
    RegisterGatewayMakers(sessions, MakeGateway(SystemClock(), serverLog));
}

} // namespace eqir
