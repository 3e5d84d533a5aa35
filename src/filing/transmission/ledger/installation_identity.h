#pragma once
/// The identity of this installation: made once, at its first start, and kept in its data
/// folder, so that two installations under one host name and one path (a cloned machine, two
/// containers) are two senders, and one installation started again is the same one. The
/// identity is bound to the place it was made (the machine's id and the data folder's device
/// and inode, InstallationPlaceFile): a data folder copied to another machine or folder is
/// found at its start and named by a new identity, logged.

#include <string>

namespace eqir {

/// The name of the file in the data folder that holds the identity.
inline constexpr const char* InstallationIdentityFile = "installation.id";
/// The name of the file beside it that holds the place the identity was made.
inline constexpr const char* InstallationPlaceFile = "installation.place";

/// This installation's identity, 32 upper-case hex digits: read from the data folder, or made
/// there now (written to a temporary, synced, renamed, the folder synced) when it holds none.
/// One read under another place than the data folder's now (InstallationPlace) is a copy's and
/// is replaced by a new one, logged; one kept without its place (an earlier server's) is bound
/// to the place now. When the folder can be neither read nor written, an identity of this
/// process alone, logged.
std::string ThisInstallation();

/// Where `folder` is now, as InstallationPlaceFile keeps it: the machine's id, the folder's
/// device and its inode.
std::string InstallationPlace(const std::string& folder);

/// Test seam: the machine's id read from `file` from now on instead of /etc/machine-id; empty
/// gives it back.
void SetMachineIdFileForTests(const std::string& file);

/// Another server runs under this installation's identity and started first: this one is its
/// copy, and takes a new identity now (kept in the data folder, logged with `why`). Returns it.
std::string ReplaceThisInstallation(const std::string& why);

/// Whether `text` is an identity as ThisInstallation makes one.
bool IsInstallationIdentity(const std::string& text);

/// 16 random bytes as 32 upper-case hex digits; `what` names them in the error when the system
/// has no random bytes to give.
std::string RandomHex32(const char* what);

} // namespace eqir
