#pragma once
/// A crowd of slow clients on loopback: connections held open from given source addresses, each
/// having sent the same few bytes (half a request head, or nothing), as a client that never
/// finishes its request holds them. For tests of the listeners' bounds on connections.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eqir::test {

class TSlowClients {
public:
    TSlowClients() = default;
    ~TSlowClients();
    TSlowClients(const TSlowClients&) = delete;
    TSlowClients& operator=(const TSlowClients&) = delete;

    /// Opens `count` connections to 127.0.0.1:port from `sourceAddress` (127.0.0.x), each
    /// sending `bytes` once connected; those the server closes at once are kept as well. How
    /// many could be opened: fewer when a connect failed or waited over 5 s.
    std::size_t Open(std::uint16_t port, const std::string& sourceAddress, std::size_t count,
                     const std::string& bytes);
    /// Connections opened and not yet closed by the test.
    std::size_t Size() const { return fds_.size(); }
    /// Of those, the ones the server has closed or reset by now (looked at without waiting).
    std::size_t ClosedByServer() const;
    /// Closes the first `count` connections from the client's side.
    void CloseFirst(std::size_t count);
    /// Closes those the server has closed or reset by now and opens as many anew as Open does:
    /// a crowd that comes back. How many were opened.
    std::size_t Reopen(std::uint16_t port, const std::string& sourceAddress,
                       const std::string& bytes);

private:
    /// Indices of the connections the server has closed or reset by now.
    std::vector<std::size_t> ClosedIndices() const;

    std::vector<int> fds_;
};

/// Raises the soft limit of open descriptors so that `more` than are open now fit; false when
/// the hard limit does not allow it.
bool MakeRoomForDescriptors(std::size_t more);

/// The soft limit of open descriptors set to `soft` until the end of the scope; a child started
/// meanwhile keeps it.
class TSoftDescriptorLimit {
public:
    explicit TSoftDescriptorLimit(std::size_t soft);
    ~TSoftDescriptorLimit();
    TSoftDescriptorLimit(const TSoftDescriptorLimit&) = delete;
    TSoftDescriptorLimit& operator=(const TSoftDescriptorLimit&) = delete;

    /// False when the limit could not be set.
    bool Set() const { return set_; }

private:
    std::uint64_t saved_ = 0;
    bool set_ = false;
};

/// Descriptors open in this process now.
std::size_t OpenDescriptorCount();

} // namespace eqir::test
