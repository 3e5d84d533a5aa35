/*
 * Keeps one connected loopback socket per RawHttpClient. Send loops until every byte is taken.
 * Read parses one answer out of pending_, a buffer that Fill tops up and that keeps bytes read
 * past one answer for the next Read. BusyLoopbackPort holds a system-picked port open, and
 * PostHead and PostRequest build the requests tests send.
 */
#include "support/raw_http_client.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace eqir::test {

namespace {
/// Room taken ahead for an answer's body; beyond it the body grows as it comes.
constexpr std::size_t MaxReservedBody = 512u << 20;
} // namespace

// Binding before connect fixes the source address; with no source address the system chooses it. A
// failure of socket, inet_pton, bind or connect ends in the one throw below.
RawHttpClient::RawHttpClient(std::uint16_t port, const std::string& sourceAddress) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const bool bound =
        sourceAddress.empty() ||
        (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) == 1 && fd_ >= 0 &&
         ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || !bound ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // No destructor runs for a constructor that throws: the socket is closed here.
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawHttpClient::~RawHttpClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

// A send that returns 0 or fails throws; MSG_NOSIGNAL turns a closed peer into that error instead
// of a SIGPIPE.
void RawHttpClient::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Each round rebuilds the pieces from how much is sent: with a 10-byte head and a 20-byte body, a
// first sendmsg taking 14 leaves the head done and the body sent from its byte 4.
void RawHttpClient::Send(const std::string& head, const std::string& body) {
    std::size_t sent = 0;
    const std::size_t total = head.size() + body.size();
    while (sent < total) {
        iovec parts[2];
        int count = 0;
        if (sent < head.size())
            parts[count++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
        const std::size_t inBody = sent < head.size() ? 0 : sent - head.size();
        if (inBody < body.size())
            parts[count++] = {const_cast<char*>(body.data()) + inBody, body.size() - inBody};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Reads more bytes into pending_; false at end-of-file, error or a silence of SilenceMs.
bool RawHttpClient::Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, SilenceMs) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Waits for the blank line that ends the head; a close or silence before it answers Status 0 with
// all else empty, and what was read stays in pending_.
RawHttpAnswer RawHttpClient::Read() {
    RawHttpAnswer a;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill())
            return a;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    a.StatusLine = head.substr(0, lineEnd);
    // The three characters after the first space are the code: "HTTP/1.1 200 OK" gives 200.
    a.Status = std::stoi(a.StatusLine.substr(a.StatusLine.find(' ') + 1, 3));
    while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        // Each line runs from after one CRLF to the next; the last has no CRLF after it and runs
        // to the head's end.
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            // A header named twice keeps its last value.
            a.Headers[name] = value;
        }
        lineEnd = next;
    }
    // Bytes beyond Content-Length belong to the next answer: with a length of 5 and 8 bytes
    // waiting, the body takes 5 and 3 stay in pending_. If the server stops early, the body is
    // what came.
    if (auto it = a.Headers.find("CONTENT-LENGTH"); it != a.Headers.end()) {
        const std::size_t length = std::stoul(it->second);
        // A large body is not moved at each read; a length no answer has is not believed.
        pending_.reserve(std::min<std::size_t>(length, MaxReservedBody));
        while (pending_.size() < length)
            if (!Fill())
                break;
        if (pending_.size() <= length) {
            a.Body = std::move(pending_);
            pending_.clear();
        } else {
            a.Body = pending_.substr(0, length);
            pending_.erase(0, length);
        }
    } else {
        // Without Content-Length the body is every byte until the server closes, fails or stays
        // silent for SilenceMs.
        while (Fill()) {
        }
        a.Body = std::move(pending_);
        pending_.clear();
    }
    return a;
}

// A byte that arrives within the 5 s is consumed and answers false; only a read of end-of-file
// answers true.
bool RawHttpClient::ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0)
        return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
}

// Buffered bytes count even when the socket has none; otherwise a poll with timeout 0 checks
// without waiting, and an end-of-file also shows as readable.
bool RawHttpClient::Readable() const {
    if (!pending_.empty())
        return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back;
// listen makes it in use, not just bound.
BusyLoopbackPort::BusyLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("no loopback port to hold");
    }
    port_ = ntohs(addr.sin_port);
}

BusyLoopbackPort::~BusyLoopbackPort() {
    ::close(fd_);
}

// Each line in extraHeaders must end in "\r\n", since Content-Length follows it directly.
std::string PostHead(const std::string& target, std::size_t bodySize,
                     const std::string& extraHeaders) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

std::string PostRequest(const std::string& target, const std::string& body,
                        const std::string& extraHeaders) {
    return PostHead(target, body.size(), extraHeaders) + body;
}

} // namespace eqir::test
