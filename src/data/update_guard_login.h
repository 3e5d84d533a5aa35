#pragma once
/// The login through which a server's guards (TUpdateStatementGuard) reach a Firebird server as
/// the update user. The update user itself has no login; each server has one login of its own,
/// "EQIR_UPD_" and 20 hex digits made from the machine's name and the server's root folder, so
/// that guards of several servers never touch one another's login or mapping.
///
/// States of the login, all in the Firebird server's security database and the databases:
///   - missing: before the server's first guard;
///   - inactive, with a password nobody holds: between guards (and after SettleGuardLogin);
///   - active, with a password only the guard's process holds: while a guard attaches.
/// A guard (AttachAsUpdateUser) gives it a new password and activates it, attaches, checks that
/// the engine mapped the attachment to the update user (mapping the login in that database at
/// its first use, a mapping that stays; rewritten whenever an attachment was not mapped, the
/// engine's message logged when it cannot be, and tried again after a pause), and makes it
/// inactive again with another new password; its attachment keeps the update user's rights. A
/// kill in between leaves the login active with a password that only the dead process held:
/// the server's next guard and its next start make it inactive. The guards of one process take
/// turns on the login.

#include "data/fb_database.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// The start of every guard login's name.
inline constexpr std::string_view GuardLoginPrefix = "EQIR_UPD_";

/// This server's guard login.
std::string GuardLoginOfThisServer();

/// How often a guard activates the login and attaches before it gives up: another process of
/// the same name (a copied root folder) may change the password meanwhile, and an attachment
/// made while another mapping of the database changes may miss its mapping.
inline constexpr int GuardAttachAttempts = 8;
/// The pause before the n-th attempt is n times this: long enough for another server's change
/// of the mappings to commit, short beside a package's run.
inline constexpr std::chrono::milliseconds GuardAttachPause{20};

/// Attaches by `params` (the database, its dialect) as the update user through `login`, managed
/// through `owner` (a connection of a login allowed to manage users and map them in that
/// database). Raises EDatabaseError with the reason when it cannot; the login is inactive again
/// either way.
std::unique_ptr<TFbAttachment> AttachAsUpdateUser(TFbAttachment& owner, TFbConnectParams params,
                                                  const std::string& login);

/// Makes `login` inactive with a new password when it is active, and drops the logins and the
/// mappings in `owner`'s database that guards of earlier versions left behind ("EQIR_UPD_" and
/// 16 hex digits, a login of their own for each guard). Logs what it cannot do; never raises.
void SettleGuardLogin(TFbAttachment& owner, const std::string& login);

/// The steps of AttachAsUpdateUser, for tests that stop a guard at each of them.
enum class TGuardStep { Activated, Attached, Mapped, Deactivated };
/// Test seam: called after each step (empty: none).
void SetGuardStepHook(std::function<void(TGuardStep)> hook);

} // namespace eqir
