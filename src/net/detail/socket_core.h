#pragma once
// The transport behind the sockets of this library: one Boost.Asio connection with an
// optional TLS stream, each operation run on a private io_context up to a deadline.
// Only the .cpp files of src/net include this header.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace eqir {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;
using TDeadline = std::chrono::steady_clock::time_point;

struct TConnectionTLS;

struct TSocketCore {
    asio::io_context Io{1};
    tcp::socket Socket{Io};
    std::unique_ptr<asio::ssl::context> AsioContext;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> Tls;
    std::unique_ptr<TConnectionTLS> TlsState;
    /// Bytes read ahead of the application in plain mode (the tunnel's over-read).
    std::string Pending;

    /// Runs one asynchronous operation started by `start(handler)` until it completes or the
    /// deadline passes; a late operation is cancelled and answers timed_out.
    template <class Start>
    TErrorCode Run(Start&& start, TDeadline deadline, std::size_t* bytes = nullptr) {
        struct TResult {
            TErrorCode Code;
            std::size_t Bytes = 0;
            bool Done = false;
        } result;
        Io.restart();
        start([&result](const TErrorCode& ec, auto... rest) {
            result.Code = ec;
            result.Done = true;
            if constexpr (sizeof...(rest) == 1) {
                if constexpr ((std::is_convertible_v<decltype(rest), std::size_t> && ...)) {
                    result.Bytes = (static_cast<std::size_t>(rest), ...);
                }
            }
        });
        if (std::chrono::steady_clock::now() < deadline) {
            Io.run_until(deadline);
        }
        bool late = !result.Done;
        if (late) {
            TErrorCode ignored;
            Socket.cancel(ignored);
            Io.run();
        }
        Io.restart();
        if (bytes != nullptr) {
            *bytes = result.Bytes;
        }
        if (late && (result.Code == asio::error::operation_aborted || !result.Done)) {
            return asio::error::timed_out;
        }
        return result.Code;
    }

    bool TlsActive() const { return Tls != nullptr; }
    TErrorCode Connect(const std::string& address, const std::string& port, TDeadline deadline);
    TErrorCode Write(std::string_view bytes, TDeadline deadline);
    /// Both parts in one write, without joining them first.
    TErrorCode Write(std::string_view head, std::string_view body, TDeadline deadline);
    /// Reads at least one byte (from Pending first); `got` is 0 with an error.
    TErrorCode ReadSome(char* buffer, std::size_t size, std::size_t& got, TDeadline deadline);
    void CloseTcp();
};

/// The Winsock-style number of a transport error.
std::uint16_t SocketErrorCode(const TErrorCode& code);

} // namespace eqir
