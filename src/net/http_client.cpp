/*
 * Sends one HTTP request at a time over a TSSLSocket and reads the answer with Beast's response
 * parser, under one deadline that covers connecting, writing and reading. DoRequest parses URL
 * into a target, builds the request text and a connection key, and reuses the open socket when the
 * key matches. Otherwise it connects anew, and it retries once on a fresh connection when a reused
 * one yields nothing. Rewire routes the socket's plain or TLS session callback into TImpl, so
 * DoRequest can read the session error after Connect returns. Close drops the key and any buffered
 * bytes.
 */
#include "net/http_client.h"

#include "net/detail/socket_core.h"
#include "net/encryption.h"

#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace eqir {

namespace http = boost::beast::http;

namespace {

struct TTarget {
    std::string Scheme;
    std::string Host;
    std::string Port;
    std::string Path;
};

// Splits url into scheme, host, port and path without validating it: a missing scheme follows
// useSSL, user info up to the last '@' is dropped, a missing path becomes "/", and a missing port
// follows the scheme. For example "example.org:8443/a" under useSSL gives https, example.org, 8443
// and /a.
TTarget ParseURL(const std::string& url, bool useSSL) {
    TTarget target;
    std::string_view rest = url;
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        target.Scheme = std::string(rest.substr(0, scheme));
        rest.remove_prefix(scheme + 3);
    } else {
        target.Scheme = useSSL ? "https" : "http";
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    target.Path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = authority.rfind(':');
    // The last colon separates a port only when no ']' follows it, so "[::1]" stays whole as the
    // host, while "[::1]:8080" splits into "[::1]" and "8080".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        target.Host = std::string(authority.substr(0, colon));
        target.Port = std::string(authority.substr(colon + 1));
    } else {
        target.Host = std::string(authority);
    }
    if (target.Port.empty()) {
        target.Port = target.Scheme == "https" ? "443" : "80";
    }
    return target;
}

} // namespace

// State kept across requests: the read buffer, which may hold bytes beyond a parsed answer, the
// key of the open connection, and what the session callback reported during the last Connect.
struct THttpSCli::TImpl {
    boost::beast::flat_buffer Buffer;
    std::string ConnectedKey; ///< host, port, TLS and proxy of the kept connection
    std::uint16_t SessionError = 0;
    // Tells a callback that never ran apart from one that ran with error 0.
    bool SessionReported = false;
};

// Debug text of the socket is forwarded to OnDisplay; Rewire then installs the session callback
// for the default TLS mode.
THttpSCli::THttpSCli() : socket_(std::make_unique<TSSLSocket>()), impl_(std::make_unique<TImpl>()) {
    socket_->OnDebugDisplay = [this](TTunnelProxySocket&, const std::string& text) {
        if (OnDisplay) {
            OnDisplay(*this, text);
        }
    };
    Rewire();
}

THttpSCli::~THttpSCli() = default;

void THttpSCli::SetUseSSL(bool useSSL) {
    useSSL_ = useSSL;
    Rewire();
}

// Only one of the two socket callbacks is set, chosen by useSSL_, so OnSessionConnected fires
// after the TLS handshake when TLS is on and after the plain connection otherwise. Every change of
// useSSL_ must run this again.
void THttpSCli::Rewire() {
    auto handler = [this](TTunnelProxySocket&, std::uint16_t error) {
        impl_->SessionError = error;
        impl_->SessionReported = true;
        if (OnSessionConnected) {
            OnSessionConnected(*this, error);
        }
    };
    socket_->AutoSSL = useSSL_;
    if (useSSL_) {
        socket_->OnSessionConnected = nullptr;
        socket_->OnSSLSessionConnected = handler;
    } else {
        socket_->OnSessionConnected = handler;
        socket_->OnSSLSessionConnected = nullptr;
    }
}

// Clearing the key makes the next request reconnect; clearing the buffer keeps leftover bytes of
// the old connection from reaching the next parser.
void THttpSCli::Close() {
    if (socket_->State() != wsClosed) {
        socket_->Close();
    }
    impl_->ConnectedKey.clear();
    impl_->Buffer.clear();
}

int THttpSCli::Post(std::string_view body) {
    return DoRequest("POST", body);
}

int THttpSCli::Get() {
    return DoRequest("GET", {});
}

int THttpSCli::DoRequest(std::string_view method, std::string_view body) {
    const TTarget target = ParseURL(URL, useSSL_);
    // A proxy is used only in plain mode; under TLS any tunnel is set on the socket and enters the
    // key through TunnelProxyServer.
    const bool viaProxy = !useSSL_ && !Proxy.empty();
    // Host example.org, port 80, plain, with proxy p and port 3128 gives
    // "example.org:80/plain/p:3128/" followed by the tunnel server text; any difference forces a
    // new connection.
    const std::string key = target.Host + ":" + target.Port + (useSSL_ ? "/tls" : "/plain") +
                            (viaProxy ? "/" + Proxy + ":" + ProxyPort : "") + "/" +
                            socket_->TunnelProxyServer();
    // One deadline is shared by both attempts, so a retry does not extend the Timeout.
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    // The results are cleared first, so a thrown exception leaves nothing from the previous
    // request.
    statusCode_ = 0;
    reasonPhrase_.clear();
    rcvdHeader_.clear();
    rcvdBody_.clear();

    // The request text.
    const bool keepAlive = Connection == "Keep-Alive" || Connection == "keep-alive";
    std::string header;
    header += std::string(method) + " " +
              (viaProxy ? target.Scheme + "://" + target.Host + ":" + target.Port + target.Path
                        : target.Path) +
              " HTTP/" + RequestVer + "\r\n";
    std::vector<std::string> lines;
    if (!Accept.empty()) {
        lines.push_back("Accept: " + Accept);
    }
    if (!AcceptLanguage.empty()) {
        lines.push_back("Accept-Language: " + AcceptLanguage);
    }
    if (method == "POST") {
        lines.push_back("Content-Type: " + ContentTypePost);
    }
    if (!Agent.empty()) {
        lines.push_back("User-Agent: " + Agent);
    }
    // The Host port is left out only when it is the default of the mode, so https on port 80 sends
    // "Host: h:80".
    const bool defaultPort = target.Port == (useSSL_ ? "443" : "80");
    lines.push_back("Host: " + target.Host + (defaultPort ? "" : ":" + target.Port));
    if (keepAlive) {
        lines.push_back(viaProxy ? "Proxy-Connection: Keep-Alive" : "Connection: Keep-Alive");
    }
    if (method == "POST") {
        lines.push_back("Content-Length: " + std::to_string(body.size()));
    }
    if (viaProxy && !ProxyUsername.empty()) {
        lines.push_back("Proxy-Authorization: Basic " +
                        TEncryption::Base64Encode(ProxyUsername + ":" + ProxyPassword));
    }
    // Holds the request line alone; OnCommand gets it without its CRLF, followed by each header
    // line.
    std::string shown = header;
    for (const auto& line : lines) {
        header += line + "\r\n";
    }
    header += "\r\n";

    for (int attempt = 0; attempt < 2; ++attempt) {
        // A connection is reused only while still connected and built for the same key.
        const bool reused = socket_->State() == wsConnected && impl_->ConnectedKey == key;
        if (!reused) {
            Close();
            socket_->Addr = viaProxy ? Proxy : target.Host;
            socket_->Port = viaProxy ? ProxyPort : target.Port;
            // Set before Connect, so connecting, the tunnel and the handshake all count against
            // the same deadline.
            socket_->SetDeadline(deadline);
            impl_->SessionReported = false;
            impl_->SessionError = 0;
            int error = 0;
            try {
                error = socket_->Connect();
            } catch (const ESocketException& e) {
                socket_->ClearDeadline();
                throw EHttpException(e.what(), SocketErrorOther);
            }
            // Connect may return 0 while the session callback reported an error; the reported
            // error wins.
            if (error == 0 && impl_->SessionReported) {
                error = impl_->SessionError;
            }
            // TLS was wanted but never became active: treated as an aborted connection.
            if (error == 0 && useSSL_ && !socket_->SSLActive()) {
                error = SocketErrorAborted;
            }
            if (error != 0) {
                socket_->ClearDeadline();
                Close();
                // A nonzero Verdict after a failure that is neither a timeout nor a refusal is
                // reported as a refused server certificate.
                std::string text = error == SocketErrorTimedOut  ? "Connection timed out"
                                   : error == SocketErrorRefused ? "Connection refused"
                                   : socket_->Verdict() != 0
                                       ? "TLS handshake refused the server certificate"
                                       : "Connection failed";
                throw EHttpException(text + " (error " + std::to_string(error) + ")", error);
            }
            // The key is stored only after a full success, so a failed connect is never reused.
            impl_->ConnectedKey = key;
        }
        socket_->SetDeadline(deadline);
        if (OnCommand) {
            OnCommand(*this, shown.substr(0, shown.size() - 2));
            for (const auto& line : lines) {
                OnCommand(*this, MaskAuthorization(line));
            }
        }
        if (OnDisplay) {
            OnDisplay(*this, MaskAuthorization(header));
        }
        TSocketCore& core = socket_->Core();
        // A division of a large upload is not copied behind its header.
        TErrorCode ec = core.Write(header, body, deadline);
        http::response_parser<http::string_body> parser;
        parser.header_limit(MaxHttpHeaderSize);
        parser.body_limit(MaxHttpBodySize);
        const bool sent = !ec; // written whole: the server may have acted on it
        if (!ec) {
            // Bytes already received into core.Pending are placed ahead of the read buffer so the
            // parser sees them first; Pending is then cleared so they are not fed twice.
            if (!core.Pending.empty()) {
                auto space = impl_->Buffer.prepare(core.Pending.size());
                std::memcpy(space.data(), core.Pending.data(), core.Pending.size());
                impl_->Buffer.commit(core.Pending.size());
                core.Pending.clear();
            }
            // Run drives the asynchronous read until the parser has a whole answer, an error
            // occurs or the deadline passes; it reads through the TLS stream when one exists.
            ec = core.Run(
                [&](auto handler) {
                    if (core.Tls) {
                        http::async_read(*core.Tls, impl_->Buffer, parser, handler);
                    } else {
                        http::async_read(core.Socket, impl_->Buffer, parser, handler);
                    }
                },
                deadline);
        }
        socket_->ClearDeadline();
        if (ec) {
            // These errors mean the peer closed without sending an answer, which a server does to
            // an idle kept connection.
            bool nothingCame = ec == http::error::end_of_stream || ec == asio::error::eof ||
                               ec == asio::error::connection_reset ||
                               ec == asio::error::broken_pipe ||
                               ec == asio::ssl::error::stream_truncated;
            Close();
            // Only a reused connection on the first attempt is retried; a failure on a fresh
            // connection is thrown at once.
            if (reused && nothingCame && attempt == 0) {
                continue; // the kept connection had been closed by the server: once more anew
            }
            std::uint16_t code = SocketErrorCode(ec);
            // Beast HTTP errors other than end_of_stream mean the answer could not be parsed or
            // broke a size limit.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream) {
                throw EHttpException("Invalid answer: " + ec.message(), SocketErrorAborted, sent);
            }
            throw EHttpException((code == SocketErrorTimedOut ? std::string("Request timed out")
                                                              : "Receive failed: " + ec.message()) +
                                     " (error " + std::to_string(code) + ")",
                                 code, sent);
        }
        auto& answer = parser.get();
        statusCode_ = static_cast<int>(answer.result_int());
        reasonPhrase_ = std::string(answer.reason());
        // Beast encodes the version as a number such as 11, which becomes "HTTP/1.1 200 OK".
        std::string status = "HTTP/" + std::to_string(answer.version() / 10) + "." +
                             std::to_string(answer.version() % 10) + " " +
                             std::to_string(statusCode_) + " " + reasonPhrase_;
        rcvdHeader_.push_back(status);
        for (const auto& field : answer) {
            rcvdHeader_.push_back(std::string(field.name_string()) + ": " +
                                  std::string(field.value()));
        }
        if (OnHeaderData) {
            for (const auto& line : rcvdHeader_) {
                OnHeaderData(*this, line);
            }
        }
        if (OnDisplay) {
            std::string dump;
            for (const auto& line : rcvdHeader_) {
                dump += line + "\r\n";
            }
            OnDisplay(*this, dump + "\r\n");
        }
        rcvdBody_ = std::move(answer.body());
        // The connection stays open only when keep-alive was asked for and the parser finds that
        // the answer allows it.
        if (!keepAlive || !parser.keep_alive()) {
            Close();
        }
        return statusCode_;
    }
    throw EHttpException("Connection failed", SocketErrorAborted);
}

} // namespace eqir
