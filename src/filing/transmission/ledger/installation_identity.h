#pragma once
/// The identity of this installation: made once, at its first start, and kept in its data
/// folder, so that two installations under one host name and one path (a cloned machine, two
/// containers) are two senders, and one installation started again is the same one.

#include <string>

namespace eqir {

/// The name of the file in the data folder that holds the identity.
inline constexpr const char* InstallationIdentityFile = "installation.id";

/// This installation's identity, 32 upper-case hex digits: read from the data folder, or made
/// there now (written to a temporary, synced, renamed, the folder synced) when it holds none.
/// When the folder can be neither read nor written, an identity of this process alone, logged.
const std::string& ThisInstallation();

/// Whether `text` is an identity as ThisInstallation makes one.
bool IsInstallationIdentity(const std::string& text);

/// 16 random bytes as 32 upper-case hex digits; `what` names them in the error when the system
/// has no random bytes to give.
std::string RandomHex32(const char* what);

} // namespace eqir
