/*
 * Gates the events of the two settings screens and provides their shared helpers. SettingsSession
 * accepts a session only when it is a logged-in file-manager session with settings, a user id and
 * the given right. OpenSettingsScreen adds the screen's own open test to that. TSettingsEvents
 * wraps each registered handler in one of these two checks, so a handler body can rely on a valid
 * TUser with Options set.
 */
#include "admin/settings/screen_state.h"

#include "app/session/user.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_form.h"

namespace eqir {

TUser* SettingsSession(TServerUser& session, std::int32_t right, const char* event) {
    auto* user = dynamic_cast<TUser*>(&session);
    // CheckRight's second argument is false here, so a missing right shows no box to the user and
    // is only logged below.
    if (user && user->IsLoggedIn && user->Options && user->TVROUser::UserID != NoLoggedInUser &&
        user->CheckRight(right, false))
        return user;
    // The refusal is logged on the base session, because the cast above may have failed.
    session.Log(2, std::string(event) + " : refused without the right " + std::to_string(right),
                {});
    return nullptr;
}

namespace {

TUser* OpenSettingsScreen(TServerUser& session, std::int32_t right, const char* event,
                          TSettingsEvents::TIsOpen isOpen) {
    TUser* user = SettingsSession(session, right, event);
    // A missing `isOpen` test result refuses the event even for a session holding the right. This
    // stops a stale client from driving a closed screen.
    if (user && !isOpen(*user)) {
        user->Log(2, std::string(event) + " : refused, the screen is not open", {});
        return nullptr;
    }
    return user;
}

} // namespace

void TSettingsEvents::Open(const char* event, THandler code) const {
    // The lambda copies the right, the test and the handler. The registered handler therefore
    // stays valid after the TSettingsEvents object that registered it is gone.
    form_.RegisterHandler(event, [right = right_, isOpen = isOpen_, event, code](TServerUser& s) {
        if (TUser* user = OpenSettingsScreen(s, right, event, isOpen))
            code(*user);
    });
}

void TSettingsEvents::Step(const char* event, THandler code) const {
    form_.RegisterStep(event, right_,
                       [right = right_, isOpen = isOpen_, event, code](TServerUser& s) {
                           if (TUser* user = OpenSettingsScreen(s, right, event, isOpen))
                               code(*user);
                       });
}

void TSettingsEvents::WithRight(const char* event, THandler code) const {
    form_.RegisterHandler(event, [right = right_, event, code](TServerUser& s) {
        if (TUser* user = SettingsSession(s, right, event))
            code(*user);
    });
}

std::optional<std::int32_t> BoxAnswer(TUser& session) {
    return TryStrToInt(session.GetInputStr("ModalResult"));
}

void RestartFileManager(TUser& session, TSettingsScreenState& screen, const std::string& form) {
    // Closing is set before the close output so that the screen's own close query asks nothing.
    screen.Closing = true;
    session.AddOutput(form + "._Close", Variant(std::string()));
    session.ExecState.CloseConfirmed = true;
    session.ExecState.LogOffRequested = true;
    session.AddOutput("FMFrmMain._Close", Variant(std::string()));
}

} // namespace eqir
