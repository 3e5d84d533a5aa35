/*
 * Opens and tracks loopback TCP connections from a chosen source address, to fill a server's
 * bounds on connections. fds_ keeps descriptors in opening order: Open appends, CloseFirst removes
 * from the front, and Reopen drops the ones ClosedIndices finds closed by the server and appends
 * replacements. The free functions count the entries of /proc/self/fd and raise, or lower for a
 * scope, the soft RLIMIT_NOFILE limit.
 */
#include "support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace eqir::test {

namespace {

/// A connect that the listener's backlog does not take within this long counts as failed.
constexpr int kSlowConnectSeconds = 5;

// Returns -1 on any failure, closing the socket. On Linux SO_SNDTIMEO also bounds a blocking
// connect, so a connect the backlog does not take fails after kSlowConnectSeconds rather than
// hanging.
int ConnectFrom(std::uint16_t port, const std::string& sourceAddress) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval bound{kSlowConnectSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A source string that is not an IPv4 address fails here like a failed connect; port 0 in the
    // source lets the kernel pick the local port.
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TSlowClients::~TSlowClients() {
    CloseFirst(fds_.size());
}

std::size_t TSlowClients::Open(std::uint16_t port, const std::string& sourceAddress,
                               std::size_t count, const std::string& bytes) {
    std::size_t opened = 0;
    // Stops at the first failed connect, so the result may fall short of `count`.
    for (; opened < count; ++opened) {
        const int fd = ConnectFrom(port, sourceAddress);
        if (fd < 0)
            break;
        // A connection the server closed at its accept may refuse the bytes: it stays counted.
        if (!bytes.empty())
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds_.push_back(fd);
    }
    return opened;
}

// A zero poll timeout looks without waiting; a failed poll reports none closed. A peek reading 0
// bytes means an orderly close, an error other than would-block means a reset, and peeked data
// stays unread.
std::vector<std::size_t> TSlowClients::ClosedIndices() const {
    std::vector<pollfd> polls;
    polls.reserve(fds_.size());
    for (int fd : fds_)
        polls.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> closed;
    if (::poll(polls.data(), polls.size(), 0) < 0)
        return closed;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0)
            continue;
        char c;
        const ssize_t n = ::recv(polls[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            closed.push_back(i);
    }
    return closed;
}

std::size_t TSlowClients::ClosedByServer() const {
    return ClosedIndices().size();
}

std::size_t TSlowClients::Reopen(std::uint16_t port, const std::string& sourceAddress,
                                 const std::string& bytes) {
    const std::vector<std::size_t> closed = ClosedIndices();
    // Erased from the back so the indices still to be erased stay valid: closed {1, 3} erases 3,
    // then 1.
    for (auto i = closed.rbegin(); i != closed.rend(); ++i) {
        ::close(fds_[*i]);
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    // Replacements go to the end, after the surviving connections in their old order.
    return Open(port, sourceAddress, closed.size(), bytes);
}

void TSlowClients::CloseFirst(std::size_t count) {
    // Clamped, so asking for more than are open closes them all, as the destructor does.
    count = std::min(count, fds_.size());
    for (std::size_t i = 0; i < count; ++i)
        ::close(fds_[i]);
    fds_.erase(fds_.begin(), fds_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t OpenDescriptorCount() {
    std::size_t n = 0;
    std::error_code ec;
    // The error_code form makes an unreadable directory end the count instead of throwing.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Example: 100 open, more 50: a soft limit of 120 with hard 4096 is raised to 150; with hard 140
// the result is false; a soft limit of 150 or more, or unlimited, is left as it is.
bool MakeRoomForDescriptors(std::size_t more) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t wanted = static_cast<rlim_t>(OpenDescriptorCount() + more);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// If either call fails, set_ stays false and the destructor restores nothing.
TSoftDescriptorLimit::TSoftDescriptorLimit(std::size_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    saved_ = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(soft);
    set_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Only the soft value is restored; the hard limit is read afresh and kept.
TSoftDescriptorLimit::~TSoftDescriptorLimit() {
    rlimit limit{};
    if (set_ && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(saved_);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace eqir::test
