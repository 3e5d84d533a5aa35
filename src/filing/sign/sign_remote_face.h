#pragma once
/// The names by which the server sets the properties of the GUI engine's copy of the signing
/// component and calls its commands: "FMFrmMain.Sign." + a listed name. One list, so that a
/// misspelt name fails here instead of being ignored by the client.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// The copy's property names, then its command names, as the client spells them.
const std::vector<std::string>& SignRemoteNames();

/// "FMFrmMain.Sign." + name; raises Exception for a name not in SignRemoteNames.
std::string SignRemoteName(std::string_view name);

} // namespace eqir
