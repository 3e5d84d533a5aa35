#pragma once
/// Whether an ini file can be read at all, asked before a program runs on what it holds.

#include <optional>
#include <string>

namespace eqir {

/// Why a file that is there cannot be read (its permissions, a link that leads nowhere, a
/// folder, an I/O error); nullopt when it is read or missing. A change of such a file through
/// TIniFile raises EInOutError and writes nothing; a read answers the defaults.
std::optional<std::string> IniFileReadError(const std::string& fileName);

} // namespace eqir
