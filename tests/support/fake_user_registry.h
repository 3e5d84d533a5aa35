#pragma once
/// A session list for programs without an application object (tests, benchmarks): sessions
/// are made for the given host and listed in order of creation.

#include "platform/exception.h"
#include "server/session/server_user.h"
#include "server/session/user_registry.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace eqir::test {

class TFakeUserRegistry : public TUserRegistry {
public:
    explicit TFakeUserRegistry(TSessionHost& host) : host_(host) {}

    std::shared_ptr<TServerUser> AddUser(std::string_view /*peerAddress*/ = {}) override {
        if (BeforeAdd)
            BeforeAdd();
        auto user = Make ? Make(host_) : std::make_shared<TServerUser>(&host_);
        std::lock_guard lock(mutex_);
        users_.push_back(user);
        return user;
    }
    void RemoveUser(TServerUser& user) override {
        if (FailRemove)
            throw Exception("list locked");
        std::lock_guard lock(mutex_);
        std::erase_if(users_, [&](const auto& u) { return u.get() == &user; });
    }
    std::shared_ptr<TServerUser> FindUser(const std::string& id) override {
        std::lock_guard lock(mutex_);
        for (auto& u : users_)
            if (u->UserID == id)
                return u;
        return nullptr;
    }
    std::vector<std::shared_ptr<TServerUser>> Users() override {
        std::lock_guard lock(mutex_);
        return users_;
    }

    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return users_.size();
    }

    /// Runs at the start of every AddUser.
    std::function<void()> BeforeAdd;
    /// Makes the application's session class; a plain TServerUser when empty.
    std::function<std::shared_ptr<TServerUser>(TSessionHost&)> Make;
    /// RemoveUser raises, as a failing application object would.
    std::atomic<bool> FailRemove{false};

private:
    TSessionHost& host_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<TServerUser>> users_;
};

} // namespace eqir::test
