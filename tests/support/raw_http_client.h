#pragma once
/// A blocking loopback TCP client that sends bytes exactly as given and reads HTTP answers,
/// for tests of the listeners' wire behaviour.

#include <cstdint>
#include <map>
#include <string>

namespace eqir::test {

struct RawHttpAnswer {
    int Status = 0;                         ///< 0 when the connection closed before an answer
    std::string StatusLine;
    std::map<std::string, std::string> Headers; ///< names upper-cased
    std::string Body;
};

class RawHttpClient {
public:
    /// Connects to 127.0.0.1:port, from `sourceAddress` (another loopback address such as
    /// "127.0.0.2") when one is given.
    explicit RawHttpClient(std::uint16_t port, const std::string& sourceAddress = {});
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    /// Sends the bytes in one write.
    void Send(const std::string& bytes);
    /// Sends a head and a body as one stream of bytes, without joining them first.
    void Send(const std::string& head, const std::string& body);
    /// Reads one answer: by Content-Length, or up to the close when there is none.
    RawHttpAnswer Read();
    /// True when the server has closed the connection (reads end-of-file within 5 s).
    bool ClosedByServer();
    /// True when bytes or the server's close are there to read, without reading them.
    bool Readable() const;

    /// How long Read waits for more bytes before it takes what it has as the answer.
    int SilenceMs = 10000;

private:
    bool Fill();
    int fd_ = -1;
    std::string pending_;
};

/// A loopback TCP port the system picked, held by a listening socket for as long as this
/// lives, so that a listener told to use it surely finds it in use.
class BusyLoopbackPort {
public:
    BusyLoopbackPort();
    ~BusyLoopbackPort();
    BusyLoopbackPort(const BusyLoopbackPort&) = delete;
    BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;

    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// "POST <target> HTTP/1.1" with Host, the given extra header lines and a Content-Length body.
std::string PostRequest(const std::string& target, const std::string& body,
                        const std::string& extraHeaders = "");
/// The head of PostRequest for a body of that size, up to and with the blank line.
std::string PostHead(const std::string& target, std::size_t bodySize,
                     const std::string& extraHeaders = "");

} // namespace eqir::test
