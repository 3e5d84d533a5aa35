#pragma once
/// A CORBA listener on port 0 over a small session list of scripted sessions, and GUI engines
/// reaching it from child processes.

#include "server/session/session_fixture.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "server/corba/corba_listener.h"
#include "support/corba_scripted_client.h"
#include "support/fake_user_registry.h"
#include "support/raw_giop.h"
#include "support/wait_until.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

class CorbaFixture : public SessionFixture {
protected:
    CorbaFixture() {
        serverLog.SetFileName(root.File("log/eqir3-server.log"));
        serverLog.Level = 1;
    }
    ~CorbaFixture() override {
        if (listener)
            listener->Stop();
    }

    /// Starts the listener with these factory settings (registry and server log filled in).
    void StartListener(TCorbaFactorySettings settings = {}, TCorbaListenerOptions options = {}) {
        settings.Registry = &registry;
        settings.ServerLog = &serverLog;
        options.LogDir = root.File("log");
        options.ConnectionCheckPeriod = std::chrono::milliseconds(20);
        listener = std::make_unique<TCorbaListener>(std::move(settings), options);
        listener->Start(0);
    }

    std::string Corbaloc() const {
        return "corbaloc::127.0.0.1:" + std::to_string(listener->Port()) + "/FGUIEngineFactory";
    }

    std::unique_ptr<TCorbaScriptedClient> Client() {
        return std::make_unique<TCorbaScriptedClient>(Corbaloc());
    }

    TFakeUserRegistry registry{host};
    TApplicationLogger serverLog;
    std::unique_ptr<TCorbaListener> listener;
};

} // namespace eqir::test
