/*
 * Finds this host's first IPv4 address through gethostname and getaddrinfo, and reads environment
 * variables by scanning environ itself so that names match without regard to case.
 */
#include "foundation/local_host.h"

#include "platform/sysutils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

extern char** environ;

namespace eqir {

std::string GetLocalHostAddress() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is kept back so the zero-filled buffer stays terminated even when the name is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return {};
    std::string address;
    char text[INET_ADDRSTRLEN] = {};
    // Only the first result is read; with AF_INET in the hints, its ai_addr is a sockaddr_in.
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
        address = text;
    ::freeaddrinfo(found);
    return address;
}

std::string GetEnvironmentAnyCase(const std::string& name) {
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals && SameText(std::string_view(*entry, equals - *entry), name))
            return equals + 1;
    }
    return {};
}

} // namespace eqir
