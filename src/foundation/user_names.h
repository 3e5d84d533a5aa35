#pragma once
/// Names of the system's users, for what the program says about files and processes.

#include <string>
#include <sys/types.h>

namespace eqir {

/// The login name of `uid`; "uid <number>" when the user database has none.
std::string UserNameOf(uid_t uid);

} // namespace eqir
