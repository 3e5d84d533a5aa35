#pragma once
/// The names by which the server sets the properties of the GUI engine's copy of the
/// transmission component and starts it: "ZAZEProtocol." + a listed name.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// The copy's published property names, then its command "_Execute".
const std::vector<std::string>& ZazeRemoteNames();

/// "ZAZEProtocol." + name; raises Exception for a name not in ZazeRemoteNames.
std::string ZazeRemoteName(std::string_view name);

} // namespace eqir
