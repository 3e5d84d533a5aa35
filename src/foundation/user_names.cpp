/*
 * Looks up login names with the reentrant getpwuid_r, and falls back to the numeric uid text when
 * no entry is found.
 */
#include "foundation/user_names.h"

#include <pwd.h>
#include <vector>

namespace eqir {

std::string UserNameOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

} // namespace eqir
