#pragma once
/// The login screen "FMFrmAccess": user name and password, production or demonstration
/// database, and on success the hand-over to the main window.

#include "server/session/server_form.h"

namespace eqir {

class TUser;

/// Key codes the login screen reacts to (the client reports only these).
inline constexpr int AccessEnterKey = 13;
inline constexpr int AccessEscapeKey = 27;

/// The shared screen object; it keeps no state of a session.
class TFormAccess : public TServerForm {
public:
    /// Registers "FMFrmAccess_OnShow", "FMFrmAccess_OnKeyDown", "FMFrmAccess_btnOK_OnClick"
    /// and "FMFrmAccess_rbnDemo_OnChange"; the dialog's close and production radio events
    /// stay unhandled.
    TFormAccess();

    static void FMFrmAccess_OnShow(TUser& user);
    static void FMFrmAccess_OnKeyDown(TUser& user);
    static void FMFrmAccess_btnOK_OnClick(TUser& user);
    static void FMFrmAccess_rbnDemo_OnChange(TUser& user);
    /// Name and password fields enabled with user management; the name shown.
    static void UpdateUserFields(TUser& user);
};

} // namespace eqir
