/*
 * Builds a second network namespace for tests, joined to the process's own by a veth pair, and
 * opens TCP connections from either side of it. The constructor runs Setup. Setup refuses unless
 * the process has a namespace of its own, then starts a child in a fresh namespace, waits for it,
 * and uses ip and nsenter to create and address the pair; ready_ and why_ record the outcome.
 * Connect makes its socket on a short-lived thread that has joined the child's namespace, while
 * ConnectHere stays in the process's own; Exchange then sends, reads until close or a deadline,
 * and closes the descriptor. The destructor kills and reaps the child.
 */
#include "support/foreign_peer.h"

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace eqir::test {

namespace {

// Identifies a network namespace by the inode of <proc>/ns/net, so two processes share a namespace
// exactly when these inodes match; 0 means stat failed and the namespace is unknown.
ino_t NamespaceOf(const std::string& proc) {
    struct stat st {};
    return ::stat((proc + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

// True only when the program exits with status 0.
bool Run(std::vector<std::string> args) { return RunProgram(std::move(args)) == 0; }

} // namespace

TForeignPeer::TForeignPeer() {
    ready_ = Setup();
}

bool TForeignPeer::Setup() {
    // Only a namespace made for this process (eqir_foreign_peer_tests runs it under
    // `unshare -n` with EQIR_PRIVATE_NETNS set) may get a device; the parent's is the machine's.
    const ino_t own = NamespaceOf("/proc/self");
    // A zero inode counts as not having a namespace of its own; every refusal here returns before
    // the counter moves or a child is started.
    if (!std::getenv("EQIR_PRIVATE_NETNS") || own == 0 ||
        own == NamespaceOf("/proc/" + std::to_string(::getppid()))) {
        why_ = "the test process has no network namespace of its own";
        return false;
    }
    // Each peer of the process gets its own device and subnet.
    static std::atomic<int> count{0};
    const int n = ++count;
    device_ = "eqf" + std::to_string(n);
    local_ = "10.231." + std::to_string(n) + ".1";
    peer_ = "10.231." + std::to_string(n) + ".2";

    TChildSetup onPath;
    onPath.SearchPath = true;
    // The child only sleeps, holding the new namespace for up to 3600 seconds; the destructor
    // kills it sooner.
    holder_ = StartChild({"unshare", "-n", "sleep", "3600"}, onPath);
    const std::string proc = "/proc/" + std::to_string(holder_);
    // unshare creates the namespace after the child has started, and until then /proc shows the
    // namespace it inherited, so the inode is polled until it differs from ours.
    if (!WaitUntil([&] {
            const ino_t ns = NamespaceOf(proc);
            return ns != 0 && ns != own;
        })) {
        why_ = "no namespace for the foreign end";
        return false;
    }
    const std::string pid = std::to_string(holder_);
    const std::string other = device_ + "p";
    // The peer end is moved into the holder's namespace as it is created ("netns pid"), so only
    // the nsenter steps can address it and bring it up; the first failing step stops the chain,
    // and anything made before it stays.
    if (!Run({"ip", "link", "set", "lo", "up"}) ||
        !Run({"ip", "link", "add", device_, "type", "veth", "peer", "name", other, "netns", pid}) ||
        !Run({"ip", "addr", "add", local_ + "/24", "dev", device_}) ||
        !Run({"ip", "link", "set", device_, "up"}) ||
        !Run({"nsenter", "-t", pid, "-n", "ip", "addr", "add", peer_ + "/24", "dev", other}) ||
        !Run({"nsenter", "-t", pid, "-n", "ip", "link", "set", other, "up"})) {
        why_ = "the veth pair could not be made";
        return false;
    }
    return true;
}

TForeignPeer::~TForeignPeer() {
    // holder_ is still -1 when Setup returned before StartChild, so nothing is signalled.
    if (holder_ > 0) {
        SignalChild(holder_, SIGKILL);
        WaitChildExit(holder_);
    }
}

namespace {

int ConnectTo(const std::string& address, unsigned short port) {
    // Gives -1 when socket fails (fd is returned as is) and when connect fails (the descriptor is
    // closed first).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int TForeignPeer::Connect(unsigned short port) const {
    if (!ready_)
        return -1;
    int fd = -1;
    // Only this thread joins the foreign namespace; the socket it makes stays there.
    std::thread([&] {
        // fd is written only by this thread and read after join, so it needs no other
        // synchronization; it stays -1 when the namespace file cannot be opened or setns fails.
        const int ns = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(),
                              O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (joined)
            fd = ConnectTo(local_, port);
    }).join();
    return fd;
}

int TForeignPeer::ConnectHere(unsigned short port) const {
    // Same target address, but the socket is made in this process's namespace, so the server sees
    // a peer on its own side of the pair.
    return ready_ ? ConnectTo(local_, port) : -1;
}

std::string Exchange(int fd, const std::string& bytes, bool halfClose) {
    if (fd < 0)
        return "<not connected>";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string answer;
    // One overall 20-second deadline: each poll waits only for the time that is left, so data that
    // trickles in cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // poll also reports readiness when the peer closed or reset, and recv then returns 0 or -1
        // and ends the loop.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

} // namespace eqir::test
