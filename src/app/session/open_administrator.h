#pragma once
/// Whether GUI engines of other machines enter as Administrator without a password: a server
/// that serves them ("[General] IPAddress" is no local installation) while a database of it has
/// user management off, as every new database starts.

#include "data/database_setup.h"

#include <string>

namespace eqir {

/// The warning the start gives for the configuration `confFile` and its databases `settings`;
/// empty when the server serves its own machine alone or user management is on in every
/// database it could open (one it cannot open lets nobody in).
std::string OpenAdministratorWarning(const std::string& confFile,
                                     const TDatabaseSettings& settings);

} // namespace eqir
