#pragma once
// The application object around the sessions of a benchmark: one screen, whose handlers the
// benchmark registers before any session runs; start-up passes at once and nothing is logged.

#include "server/session/server_form.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <span>
#include <string_view>

namespace eqir::bench {

class TBenchHost : public TSessionHost {
public:
    void Log(int, std::string_view) override {}
    int GetDebugLevel() const override { return 1; }
    std::span<TServerForm* const> Screens() const override { return {&screenPointer_, 1}; }
    void ClientInit(TServerUser& user) override { user.IsLoggedIn = true; }
    void ClientMessage(TServerUser&) override {}
    bool IsTrustedPeer(std::string_view) const override { return false; }
    const TSessionDictionaries* Dictionaries() const override { return nullptr; }

    TServerForm Screen;

private:
    TServerForm* const screenPointer_ = &Screen;
};

} // namespace eqir::bench
