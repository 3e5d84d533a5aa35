#pragma once
/// The password change of the logged-in user ("FMChangePassword").

#include "server/session/server_form.h"

#include <cstddef>
#include <string>

namespace eqir {

class TUser;

/// Longest password the screen stores; the login reads any length, but a typed password has
/// no reason to be longer and an unbounded one would only cost hashing time.
inline constexpr std::size_t MaxNewPasswordBytes = 256;

/// How a change ended.
enum class TPasswordChange { Changed, WrongOld, Mismatch, Refused, NotStored };

/// The screen: shows the user's name and stores a new password after the old one is proven
/// against the stored value. Open to every logged-in user while user management is on.
class TFormChangePassword : public TServerForm {
public:
    TFormChangePassword();

    static void OnShow(TUser& session);
    /// The OK button and Enter: the change with its messages.
    static void Change(TUser& session);
    static void OnKeyDown(TUser& session);
};

/// Checks `oldPassword` against the stored value of the session's user and, when it matches
/// and the new one equals its confirmation, stores the new one in a transaction of its own.
/// The session's password follows only a stored change.
TPasswordChange ChangeOwnPassword(TUser& session, const std::string& oldPassword,
                                  const std::string& newPassword, const std::string& confirmation);

} // namespace eqir
