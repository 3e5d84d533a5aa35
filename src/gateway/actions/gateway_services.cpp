/*
 * Builds the single gateway object from the configuration file's "[PMS]" section, fills its action
 * table and hands it to the session list as the source of the gateway's makers.
 */
#include "gateway/actions/gateway_services.h"

#include "foundation/config.h"
#include "gateway/actions/export_remove_action.h"
#include "gateway/actions/information_action.h"
#include "gateway/intake/intake_actions.h"
#include "gateway/sending/pms_send.h"
#include "gateway/session/pms_session.h"
#include "gateway/signing/pms_signing.h"
#include "platform/ini_file.h"
#include "server/session/session_host.h"

#include <algorithm>

namespace eqir {

std::shared_ptr<TPMSGateway> MakeGateway(IClock& clock, TLoginThrottle& throttle,
                                         TApplicationLogger* serverLog) {
    auto gateway = std::make_shared<TPMSGateway>(clock, throttle, serverLog);
    const TIniFile conf(GetConfFileName());
    // Missing keys fall back to a 60-second pause, a 300-second cache and 4096 KB envelopes.
    gateway->Logins.PauseSeconds = conf.ReadInteger("PMS", "LoginPauseSeconds", 60);
    gateway->Logins.CacheSeconds = conf.ReadInteger("PMS", "LoginCacheSeconds", 300);
    // Values below 1 are raised to 1, so MaxEnvelopeKB=0 still gives a limit of 1024 bytes.
    gateway->MaxEnvelopeBytes =
        static_cast<std::size_t>(std::max(conf.ReadInteger("PMS", "MaxEnvelopeKB", 4096), 1)) * 1024;
    // Information is bound with false here, so this action never selects validated drafts;
    // validation and import receive Information itself as a callable.
    gateway->Actions[patInformation] = [](TPMSSOAPServerUser& session) {
        Information(session, false);
    };
    gateway->Actions[patSign] = Sign;
    gateway->Actions[patSend] = Send;
    gateway->Actions[patValidate] = [](TPMSSOAPServerUser& session) { ValidateRequest(session, Information); };
    gateway->Actions[patImport] = [](TPMSSOAPServerUser& session) { Import(session, Information); };
    gateway->Actions[patExport] = Export;
    gateway->Actions[patRemove] = Remove;
    return gateway;
}

void RegisterGatewayServices(TSOAPUserList& sessions, TSessionHost& host, TApplicationLogger* serverLog) {
    RegisterGatewayMakers(sessions, MakeGateway(host.Clock(), host.LoginThrottle(), serverLog));
}

} // namespace eqir
