// The trivial loopback HTTP server of the listener's rate figure (run_wrk.sh): plain epoll, one
// event loop per thread, each with its own listening socket on the same port (SO_REUSEPORT), so
// the kernel spreads the connections. It reads each request's head and its Content-Length body
// and answers every one with the same fixed body, keep-alive, in one send. No parsing beyond
// that, no threads handing work over: the least an HTTP/1.1 server can do for the same load.
//
//   bench_soap_trivial_http PORT BODY_FILE [THREADS]
//
// PORT 0 picks a free port; THREADS defaults to the number of processors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 16 * 1024;
constexpr int kEvents = 256;

struct Client {
    std::string In;
    std::string Out;
    std::size_t Sent = 0;
};

// Length of the first complete request in `in`, 0 when more bytes are needed, npos when the
// head is unusable.
std::size_t RequestLength(std::string_view in) {
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return 0;
    std::size_t body = 0;
    for (std::size_t pos = in.find("\r\n"); pos < headEnd; pos = in.find("\r\n", pos + 2)) {
        const std::string_view line = in.substr(pos + 2, headEnd - pos - 2);
        if (line.size() > 15 && ::strncasecmp(line.data(), "Content-Length:", 15) == 0) {
            body = std::strtoull(line.data() + 15, nullptr, 10);
            break;
        }
    }
    const std::size_t total = headEnd + 4 + body;
    return in.size() >= total ? total : 0;
}

int Listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::perror("bind/listen");
        std::exit(1);
    }
    return fd;
}

// Writes what is left of the client's answer; false when the connection failed.
bool Flush(int fd, Client& c) {
    while (c.Sent < c.Out.size()) {
        const ssize_t n = ::send(fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.Sent += static_cast<std::size_t>(n);
    }
    c.Out.clear();
    c.Sent = 0;
    return true;
}

void Serve(int listener, const std::string& answer) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, Client> clients;
    epoll_event events[kEvents];
    char chunk[kReadBytes];
    for (;;) {
        const int ready = ::epoll_wait(ep, events, kEvents, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    clients[c];
                }
                continue;
            }
            Client& c = clients[fd];
            bool alive = Flush(fd, c);
            while (alive) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    alive = false;
                    break;
                }
                if (n < 0)
                    break;
                c.In.append(chunk, static_cast<std::size_t>(n));
                std::size_t length;
                while ((length = RequestLength(c.In)) != 0) {
                    c.In.erase(0, length);
                    c.Out += answer;
                }
                alive = Flush(fd, c);
            }
            if (!alive) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s PORT BODY_FILE [THREADS]\n", argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream body;
    body << file.rdbuf();
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const std::string text = body.str();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n" + text;
    unsigned threads = argc == 4 ? static_cast<unsigned>(std::atoi(argv[3]))
                                 : std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 1;
    // Every thread's listening socket is bound before the first line is printed.
    // Port 0: the first socket picks a free port and the others join it.
    std::vector<int> listeners{Listen(port)};
    sockaddr_in bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(listeners[0], reinterpret_cast<sockaddr*>(&bound), &boundSize);
    port = ntohs(bound.sin_port);
    for (unsigned i = 1; i < threads; ++i)
        listeners.push_back(Listen(port));
    std::vector<std::thread> loops;
    for (unsigned i = 1; i < threads; ++i)
        loops.emplace_back(Serve, listeners[i], answer);
    std::printf("trivial HTTP server on 127.0.0.1:%u, %u threads, %zu-byte answer\n", port,
                threads, text.size());
    std::fflush(stdout);
    Serve(listeners[0], answer);
}
