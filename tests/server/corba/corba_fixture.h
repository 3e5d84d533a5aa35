#pragma once
/// A CORBA listener on port 0 over a small session list of scripted sessions, and GUI engines
/// reaching it from child processes.

#include "server/session/session_fixture.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "server/corba/corba_listener.h"
#include "server/session/user_registry.h"
#include "support/corba_scripted_client.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace eqir::test {

/// The application's session list as the transports use it, over a scripted host.
class TFakeRegistry : public TUserRegistry {
public:
    explicit TFakeRegistry(TScriptedHost& host) : host_(host) {}

    std::shared_ptr<TServerUser> AddUser() override {
        auto user = Make ? Make(host_) : std::make_shared<TServerUser>(&host_);
        std::lock_guard<std::mutex> lock(mutex_);
        users_.push_back(user);
        return user;
    }
    void RemoveUser(TServerUser& user) override {
        if (FailRemove)
            throw Exception("list locked");
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(users_, [&](const auto& u) { return u.get() == &user; });
    }
    std::shared_ptr<TServerUser> FindUser(const std::string& userId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& u : users_)
            if (u->UserID == userId)
                return u;
        return nullptr;
    }
    std::vector<std::shared_ptr<TServerUser>> Users() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return users_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return users_.size();
    }

    /// Makes the application's session class; a plain TServerUser when empty.
    std::function<std::shared_ptr<TServerUser>(TScriptedHost&)> Make;
    /// RemoveUser raises, as a failing application object would.
    std::atomic<bool> FailRemove{false};

private:
    TScriptedHost& host_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<TServerUser>> users_;
};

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
    void StartListener(TCorbaFactorySettings settings = {}) {
        settings.Registry = &registry;
        settings.ServerLog = &serverLog;
        TCorbaListenerOptions options;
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

    TFakeRegistry registry{host};
    TApplicationLogger serverLog;
    std::unique_ptr<TCorbaListener> listener;
};

} // namespace eqir::test
