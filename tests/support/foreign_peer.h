#pragma once
/// A TCP peer that is not this machine, as far as this process can tell: a second network
/// namespace joined to the process's own by a veth pair. It is made only when the test process
/// runs in a network namespace of its own (CTest starts such tests under `unshare -n` with
/// EQIR_PRIVATE_NETNS set), so the machine's own network is never touched; otherwise Ready() is
/// false and the test skips.

#include <string>
#include <sys/types.h>

namespace eqir::test {

class TForeignPeer {
public:
    TForeignPeer();
    ~TForeignPeer();
    TForeignPeer(const TForeignPeer&) = delete;
    TForeignPeer& operator=(const TForeignPeer&) = delete;

    /// Whether the pair is up; Why() says what was missing when it is not.
    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    /// This process's address on the pair: where the foreign peer reaches it.
    const std::string& LocalAddress() const { return local_; }
    /// The foreign end's address.
    const std::string& PeerAddress() const { return peer_; }
    /// A TCP connection from the foreign end to LocalAddress():port; the descriptor (the
    /// caller closes it) or -1.
    int Connect(unsigned short port) const;
    /// The same from this process's side, to its own address on the pair.
    int ConnectHere(unsigned short port) const;

private:
    bool Setup();
    pid_t holder_ = -1; ///< keeps the foreign namespace alive
    bool ready_ = false;
    std::string why_, local_, peer_, device_;
};

/// Sends the bytes over the connection (with `halfClose`, then ends the sending side) and
/// answers what comes back until the other end closes it (bounded; a reset ends it too);
/// closes the descriptor.
std::string Exchange(int fd, const std::string& bytes, bool halfClose = false);

} // namespace eqir::test
