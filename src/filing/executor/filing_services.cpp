/*
 * Wires the filing library into a session registry: each new session gets a TExecMain over its
 * state, the ledger is made once, then the signing screens register.
 */
#include "filing/executor/filing_services.h"

#include "app/services/session_services.h"
#include "filing/executor/exec_main.h"
#include "filing/screens/signing_screens.h"
#include "filing/transmission/ledger/filing_ledger.h"

#include <memory>

namespace eqir {

void RegisterFilingServices(TSessionServices& services) {
    services.CreateExecMain = [](TServerUser& session, TExecMainState& state) {
        return std::make_unique<TExecMain>(session, state);
    };
    services.FilingLedger = MakeFilingLedger();
    RegisterSigningScreens(services);
}

} // namespace eqir
