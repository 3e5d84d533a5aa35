/*
 * Runs a loopback TCP server whose acceptor thread gives the N-th accepted connection to a worker
 * thread that plays the N-th connection script. Connections beyond the script are shut down at
 * once. A worker reads each request up to its blank line and stores it in requests_[N] under
 * mutex_. It then writes the answer pieces and reads the next request, closes, hangs, or relays to
 * relayPort_. openFds_ holds every client and relay socket so the destructor can shut them down to
 * wake blocked threads before joining them. The sockets are closed only after every thread has
 * ended.
 */
#include "support/net/scripted_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace eqir::test {

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// `port`.
int ListenLoopback(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        throw std::runtime_error("scripted proxy cannot listen");
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    return fd;
}

// send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE. Any error or zero-byte send returns false.
bool WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}

} // namespace

// Example: ("HTTP/1.0 200 OK", {"X: y"}, "abc") gives "HTTP/1.0 200 OK\r\nX: y\r\nContent-Length:
// 3\r\n\r\nabc". An empty body adds no Content-Length.
std::string ProxyAnswer(const std::string& statusLine, const std::vector<std::string>& headers,
                        const std::string& body) {
    std::string text = statusLine + "\r\n";
    for (const auto& h : headers) {
        text += h + "\r\n";
    }
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

TScriptedProxy::TScriptedProxy(std::vector<TProxyConnectionScript> script, unsigned short relayPort)
    : script_(std::move(script)), relayPort_(relayPort) {
    listenFd_ = ListenLoopback(port_);
    // The thread starts only after listenFd_ and port_ are set, so Serve always accepts on a
    // listening socket.
    acceptor_ = std::thread([this] { Serve(); });
}

TScriptedProxy::~TScriptedProxy() {
    // stop_ is set before any wake-up so every loop that wakes sees it. Shutting down the
    // listening socket makes the blocked accept4 fail, and Serve then returns.
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        // Shutting down every open socket under the lock makes blocked recv and poll calls in
        // workers return, so the joins below can finish.
        for (int fd : openFds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Only the acceptor thread appends to workers_, so workers_ is read only after that thread has
    // been joined.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
    // The sockets are closed only now, with every thread ended, so no thread can use an fd number
    // that has been reused. No lock is needed at this point.
    for (int fd : openFds_) {
        ::close(fd);
    }
    ::close(listenFd_);
}

std::vector<std::vector<std::string>> TScriptedProxy::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TScriptedProxy::Serve() {
    // index counts every accepted connection, scripted or not, and so matches its slot in
    // requests_.
    std::size_t index = 0;
    while (!stop_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        {
            std::lock_guard lock(mutex_);
            openFds_.push_back(fd);
            // Each connection gets a request list, even one beyond the script, keeping requests_
            // in accept order.
            requests_.emplace_back();
        }
        // An extra connection is only shut down here. Its fd stays in openFds_ until the
        // destructor closes it.
        if (index >= script_.size()) {
            ::shutdown(fd, SHUT_RDWR);
            ++index;
            continue;
        }
        // script_ is never changed after construction, so the reference passed to the worker stays
        // valid.
        workers_.emplace_back([this, fd, index] { Handle(fd, script_[index], index); });
        ++index;
    }
}

void TScriptedProxy::Handle(int fd, const TProxyConnectionScript& script, std::size_t index) {
    std::string buffer;
    char chunk[4096];
    for (const TProxyExchange& exchange : script) {
        // This is checked before any read, so a RelayAtOnce exchange neither records a request nor
        // writes its Answer.
        if (exchange.After == TProxyExchange::RelayAtOnce) {
            RelayLoop(fd);
            return;
        }
        // One request: through its empty line.
        std::size_t end;
        // Bytes already received past the blank line stay in this entry. The buffer is then
        // cleared, so the next exchange starts from fresh reads.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // A peer that closes or fails mid-request ends the connection without recording
            // anything.
            if (n <= 0) {
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        // Whatever else the client sent before the answer stays in the record too.
        ssize_t extra;
        // The drain does not block, so it takes only bytes that have already arrived.
        while ((extra = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            buffer.append(chunk, static_cast<std::size_t>(extra));
        }
        {
            std::lock_guard lock(mutex_);
            requests_[index].push_back(buffer);
        }
        buffer.clear();
        for (const auto& piece : exchange.Answer) {
            if (!WriteAll(fd, piece)) {
                return;
            }
        }
        if (exchange.After == TProxyExchange::Close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        // The exchange polls every 50 ms. It returns when a read finds end of stream or when stop_
        // is set, and data read meanwhile is dropped.
        if (exchange.After == TProxyExchange::Hang) {
            pollfd entry{fd, POLLIN, 0};
            while (!stop_ && ::poll(&entry, 1, 50) >= 0) {
                if ((entry.revents & (POLLIN | POLLHUP)) != 0 &&
                    ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) == 0) {
                    return;
                }
            }
            return;
        }
        if (exchange.After == TProxyExchange::Relay) {
            RelayLoop(fd);
            return;
        }
    }
}

// A failed connect returns at once. The client socket stays open until the destructor closes it.
void TScriptedProxy::RelayLoop(int client) {
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(relayPort_);
    if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(target);
        return;
    }
    int one = 1;
    ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        // Recording the target socket lets the destructor shut it down and close it too.
        openFds_.push_back(target);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    std::vector<char> chunk(65536);
    while (!stop_) {
        // While held, neither socket is read, so data waits in the kernel buffers and both
        // connections stay open.
        if (held_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The 200 ms timeout makes the loop recheck stop_ and held_ regularly.
        if (::poll(fds, 2, 200) < 0) {
            break;
        }
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = ::recv(fds[i].fd, chunk.data(), chunk.size(), 0);
            // fds[1 - i] is the other socket, so data from either side goes to the opposite one.
            // End of stream, a read error or a failed write ends both directions.
            if (n <= 0 || !WriteAll(fds[1 - i].fd, chunk.data(), static_cast<std::size_t>(n))) {
                closed = true;
                break;
            }
            if (i == 0) {
                // Only the client-to-target direction (index 0) counts toward RelayedUp.
                relayedUp_ += static_cast<std::size_t>(n);
            }
        }
        if (closed) {
            break;
        }
    }
    ::shutdown(target, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
}

} // namespace eqir::test
