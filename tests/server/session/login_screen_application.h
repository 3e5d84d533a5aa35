#pragma once
/// An application whose sessions stay at the login screen after their client's start-up, as
/// the file manager's do (a plain session counts its start-up as its login): the sessions the
/// floods of sessions without a login are made of.

#include "server/session/server_application.h"
#include "server/session/server_user.h"

#include <memory>

namespace eqir::test {

/// A session whose start-up leaves it at the login screen.
class TLoginScreenUser : public TServerUser {
public:
    using TServerUser::TServerUser;
    void LoggedIn() override { NoteClientStart(); }
};

class TLoginScreenApplication : public TServerApplication {
public:
    std::unique_ptr<TServerUser> CreateUser() override {
        return std::make_unique<TLoginScreenUser>(this);
    }
};

} // namespace eqir::test
