#pragma once
/// A CORBA listener on port 0 over a small session list of scripted sessions, and GUI engines
/// reaching it from child processes.

#include "server/session/session_fixture.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "server/corba/corba_listener.h"
#include "support/corba_scripted_client.h"
#include "support/fake_user_registry.h"
#include "support/wait_until.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

/// A GIOP 1.2 LocateRequest (little endian) for the factory's key, as a raw client sends it.
inline std::string FactoryLocateRequest() {
    const auto ulong = [](std::uint32_t v) {
        std::string bytes;
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
        return bytes;
    };
    const std::string key = "FGUIEngineFactory";
    // Request id, target by object key (then alignment), the key.
    const std::string body =
        ulong(1) + std::string(4, '\0') + ulong(static_cast<std::uint32_t>(key.size())) + key;
    return "GIOP\x01\x02\x01\x03" + ulong(static_cast<std::uint32_t>(body.size())) + body;
}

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
