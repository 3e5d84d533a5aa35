/*
 * Implements TTunnelProxySocket over the asio transport TSocketCore that it owns. Connect either
 * resolves the target and connects directly, or connects to the proxy and sends an HTTP CONNECT
 * request. It then loops on the proxy's answers: DecideTunnelStep opens the tunnel, fails,
 * switches to Basic or NTLM (which closes and reconnects), or sends the NTLM authenticate message
 * on the same connection. TunnelAuthState carries that phase across reconnects, and the resolved
 * proxy address stays cached until ResetDefaults. Bytes read past an answer header stay in the
 * core's Pending buffer, and ReadSome hands them out before reading again. Every blocking call is
 * bounded by OperationDeadline, and failures become the header's SocketError codes.
 */
#include "net/tunnel_proxy_socket.h"

#include "foundation/config.h"
#include "net/detail/socket_core.h"
#include "net/detail/tls_state.h"
#include "net/encryption.h"
#include "net/name_resolver.h"
#include "net/ntlm.h"
#include "net/proxy_answer.h"
#include "platform/sysutils.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace eqir {

namespace {

// Sent as the second line of every CONNECT request.
constexpr const char* UserAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)";
/// Size of each read of a proxy answer.
constexpr std::size_t AnswerReadSize = 4096;

// True for an empty string too, so empty and whitespace-only settings both count as unset.
bool IsBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string TrimText(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

/// The port number of a number or a service name; raises ESocketException.
unsigned PortNumber(const std::string& port) {
    // At most five digits keeps stoul in range. "8080" gives 8080, while "99999" passes the digit
    // test, fails the 65535 check and falls through to the service lookup.
    std::string text = TrimText(port);
    if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit) && text.size() <= 5) {
        unsigned value = static_cast<unsigned>(std::stoul(text));
        if (value <= 65535) {
            return value;
        }
    }
    if (const servent* entry = ::getservbyname(text.c_str(), "tcp")) {
        // The service entry holds the port in network byte order.
        return ntohs(static_cast<std::uint16_t>(entry->s_port));
    }
    throw ESocketException("connect: cannot convert port '" + text + "'");
}

/// The address to connect to for a host name: the override, a literal, or the system's answer.
std::string ResolveAddress(const std::string& host) {
    // An override takes precedence even over a literal address.
    if (auto mapped = ResolveOverride(host)) {
        return *mapped;
    }
    TErrorCode ec;
    // A literal address is returned unchanged, with no lookup.
    asio::ip::make_address(host, ec);
    if (!ec) {
        return host;
    }
    // A private io_context is used for one synchronous lookup, and the first result is taken,
    // whichever family it is.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
        throw ESocketException("connect: " + (ec ? ec.message() : std::string("host not found")) +
                               " (" + host + ")");
    }
    return results.begin()->endpoint().address().to_string();
}

} // namespace

TErrorCode TSocketCore::Connect(const std::string& address, const std::string& port,
                                TDeadline deadline) {
    TErrorCode ec;
    // The address must already be a literal and the port all digits, which ResolveAddress and
    // PortNumber provide; stoul throws on anything else.
    auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        return ec;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
    // Drops bytes left over from an earlier connection so that ReadSome cannot hand them out here.
    Pending.clear();
    ec = Run([&](auto handler) { Socket.async_connect(endpoint, handler); }, deadline);
    if (!ec) {
        // A failure to disable Nagle is ignored, so the connection still counts as made.
        Socket.set_option(tcp::no_delay(true), ec);
        ec = {};
    }
    return ec;
}

TErrorCode TSocketCore::Write(std::string_view bytes, TDeadline deadline) {
    // With TLS the bytes go through the TLS stream and are encrypted. async_write completes only
    // after all bytes are written or an error occurs.
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (Tls) {
        return Run([&](auto handler) { asio::async_write(*Tls, buffer, handler); }, deadline);
    }
    return Run([&](auto handler) { asio::async_write(Socket, buffer, handler); }, deadline);
}

TErrorCode TSocketCore::Write(std::string_view head, std::string_view body, TDeadline deadline) {
    // Head and body go out in one gathered write, without being copied together.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    if (Tls) {
        return Run([&](auto handler) { asio::async_write(*Tls, buffers, handler); }, deadline);
    }
    return Run([&](auto handler) { asio::async_write(Socket, buffers, handler); }, deadline);
}

TErrorCode TSocketCore::ReadSome(char* buffer, std::size_t size, std::size_t& got,
                                 TDeadline deadline) {
    got = 0;
    // Pending holds plain bytes read past a proxy answer header and is served only without TLS.
    // Example: with 10 pending and size 4, got is 4, 6 remain, and the socket is not read.
    if (!Tls && !Pending.empty()) {
        got = std::min(size, Pending.size());
        std::copy_n(Pending.data(), got, buffer);
        Pending.erase(0, got);
        return {};
    }
    auto target = asio::buffer(buffer, size);
    if (Tls) {
        return Run([&](auto handler) { Tls->async_read_some(target, handler); }, deadline, &got);
    }
    return Run([&](auto handler) { Socket.async_read_some(target, handler); }, deadline, &got);
}

void TSocketCore::CloseTcp() {
    TErrorCode ignored;
    // Errors are ignored because closing must always complete; Pending is cleared with it.
    Socket.shutdown(tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
    Pending.clear();
}

std::uint16_t SocketErrorCode(const TErrorCode& code) {
    // No error maps to 0. EOF counts as aborted, and any code not listed below becomes
    // SocketErrorOther.
    if (!code) {
        return 0;
    }
    if (code == asio::error::timed_out) {
        return SocketErrorTimedOut;
    }
    if (code == asio::error::connection_refused) {
        return SocketErrorRefused;
    }
    if (code == asio::error::connection_reset || code == asio::error::broken_pipe) {
        return SocketErrorReset;
    }
    if (code == asio::error::connection_aborted || code == asio::error::eof) {
        return SocketErrorAborted;
    }
    if (code == asio::error::host_unreachable || code == asio::error::network_unreachable) {
        return SocketErrorUnreachable;
    }
    return SocketErrorOther;
}

TNTLMIdentity TNTLMIdentity::FromConfiguration() {
    TNTLMIdentity identity;
    const std::string conf = GetConfFileName();
    identity.Domain = IniReadString(conf, SectionGeneral, "ProxyNtlmDomain");
    // A missing key reads as "0", and text that is not a boolean also gives false.
    identity.UseV1 =
        TryStrToBool(IniReadString(conf, SectionGeneral, "ProxyNtlmV1", "0")).value_or(false);
    char host[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte, so the name stays
    // terminated even if truncated.
    if (::gethostname(host, sizeof host - 1) == 0) {
        identity.Workstation = UpperCase(host);
    }
    return identity;
}

// Works line by line and masks only lines whose text before the first colon is one of the two
// names; lines without a colon pass through unchanged. Example: "Proxy-Authorization: Basic
// abc123\r\n" becomes "Proxy-Authorization: Basic *****\r\n".
std::string MaskAuthorization(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        // Each line includes its newline, so copied lines keep their endings.
        std::size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        std::size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
        if (SameText(name, "Authorization") || SameText(name, "Proxy-Authorization")) {
            std::string_view value = line.substr(colon + 1);
            std::size_t start = value.find_first_not_of(" \t");
            // When no whitespace follows the first word (as in "Authorization: Basic" at the end
            // of the text), no scheme is shown, only "*****".
            std::size_t schemeEnd =
                start == std::string_view::npos ? start : value.find_first_of(" \t\r\n", start);
            out += name;
            out += ": ";
            if (schemeEnd != std::string_view::npos && start != std::string_view::npos) {
                out += value.substr(start, schemeEnd - start);
                out += ' ';
            }
            out += "*****";
            // Restores the original line ending, CRLF or LF.
            if (!line.empty() && line.back() == '\n') {
                out += line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
            }
            continue;
        }
        out += line;
    }
    return out;
}

TTunnelProxySocket::TTunnelProxySocket() : core_(std::make_unique<TSocketCore>()) {}

// Closes the transport directly rather than through Close, so no session-closed event fires during
// destruction.
TTunnelProxySocket::~TTunnelProxySocket() {
    if (core_->Socket.is_open()) {
        core_->CloseTcp();
    }
}

void TTunnelProxySocket::SetTunnelProxyServer(std::string_view server) {
    if (state_ != wsClosed) {
        throw ESocketException("Can't change socks server if not closed");
    }
    tunnelProxyServer_ = TrimText(server);
    // Clearing the cached address makes the next tunnel connect resolve the new server.
    proxyAddress_.clear();
}

void TTunnelProxySocket::SetTunnelProxyPort(std::string_view port) {
    // Blank input is ignored before the state check, so it is accepted even while connected.
    if (IsBlank(port)) {
        return;
    }
    if (state_ != wsClosed) {
        throw ESocketException("Can't change socks port if not closed");
    }
    tunnelProxyPort_ = TrimText(port);
    proxyAddress_.clear();
}

void TTunnelProxySocket::SetDeadline(std::chrono::steady_clock::time_point deadline) {
    haveDeadline_ = true;
    deadline_ = deadline;
}

void TTunnelProxySocket::ClearDeadline() {
    haveDeadline_ = false;
}

std::chrono::steady_clock::time_point TTunnelProxySocket::OperationDeadline() const {
    // Without a set deadline, each operation gets its own Timeout from the moment it starts; with
    // the 60000 ms default, each call may take up to 60 s.
    return haveDeadline_ ? deadline_ : std::chrono::steady_clock::now() + Timeout;
}

void TTunnelProxySocket::DebugDisplay(const std::string& text) {
    if (OnDebugDisplay) {
        // Masking happens before the handler sees the text, and only when a handler is set.
        OnDebugDisplay(*this, MaskAuthorization(text));
    }
}

void TTunnelProxySocket::TriggerTunnelProxyConnected(std::uint16_t error) {
    if (OnTunnelProxyConnected) {
        OnTunnelProxyConnected(*this, error);
    }
}

void TTunnelProxySocket::TriggerTunnelProxyError(int error, const std::string& message) {
    if (OnTunnelProxyError) {
        OnTunnelProxyError(*this, error, message);
    }
}

void TTunnelProxySocket::TriggerSessionConnected(std::uint16_t error) {
    if (OnSessionConnected) {
        OnSessionConnected(*this, error);
    }
}

void TTunnelProxySocket::TriggerSessionClosed(std::uint16_t error) {
    if (OnSessionClosed) {
        OnSessionClosed(*this, error);
    }
}

int TTunnelProxySocket::ConnectTcp(const std::string& address, const std::string& port) {
    // The state is wsConnecting while waiting. On failure the socket is closed, the state returns
    // to wsClosed and the mapped code is returned.
    state_ = wsConnecting;
    TErrorCode ec = core_->Connect(address, port, OperationDeadline());
    if (ec) {
        core_->CloseTcp();
        state_ = wsClosed;
        return SocketErrorCode(ec);
    }
    state_ = wsConnected;
    return 0;
}

int TTunnelProxySocket::Connect() {
    if (state_ != wsClosed) {
        throw ESocketException("connect: socket already in use");
    }
    // Resets the error of any earlier connection; name resolution below can still throw before any
    // state changes.
    lastError_ = 0;
    if (!tunnelProxyServer_.empty()) {
        return ConnectThroughTunnel();
    }
    const std::string address = ResolveAddress(Addr);
    // Normalizes a service name to digits, which TSocketCore::Connect requires.
    const std::string port = std::to_string(PortNumber(Port));
    int error = ConnectTcp(address, port);
    if (error != 0) {
        lastError_ = error;
    }
    // Fires for success (0) as well as failure.
    TriggerSessionConnected(static_cast<std::uint16_t>(error));
    return lastError_;
}

std::string TTunnelProxySocket::ConnectRequest() const {
    // Builds the header lines without the final blank line so that authentication headers can
    // follow. Example: Addr "example.org" with target port 443 gives "CONNECT example.org:443
    // HTTP/1.0". Custom connect and host lines replace these defaults.
    std::string request = IsBlank(TunnelConnectLine)
                              ? "CONNECT " + Addr + ":" + std::to_string(targetPort_) + " HTTP/1.0"
                              : TunnelConnectLine;
    request += "\r\n";
    request += UserAgentLine;
    request += "\r\n";
    request += IsBlank(TunnelHostLine) ? "Host: " + Addr : TunnelHostLine;
    request += "\r\nContent-Length: 0\r\n";
    if (!IsBlank(TunnelExtraHeader)) {
        request += TunnelExtraHeader + "\r\n";
    }
    request += "Pragma: no-cache\r\n";
    return request;
}

void TTunnelProxySocket::SendConnectRequest() {
    std::string request = ConnectRequest();
    // State 2 sends the NTLM negotiate message with an empty domain and workstation, and
    // keep-alive so the challenge arrives on this connection. State 1 sends Basic credentials, the
    // proxy's and the target's separately, each only when its user is set. State 0 sends no
    // credentials.
    if (TunnelAuthState == 2) {
        request += "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM " +
                   TNTLM::BuildNegotiateMessage("", "") + "\r\n";
    } else if (TunnelAuthState == 1) {
        if (!TunnelProxyUsercode.empty()) {
            request += "Proxy-Authorization: Basic " +
                       TEncryption::Base64Encode(TunnelProxyUsercode + ":" + TunnelProxyPassword) +
                       "\r\n";
        }
        if (!TunnelUserName.empty()) {
            request += "Authorization: Basic " +
                       TEncryption::Base64Encode(TunnelUserName + ":" + TunnelPassWord) + "\r\n";
        }
    }
    // The blank line ends the request header.
    request += "\r\n";
    DebugDisplay("<Send to ProxyServer:>\r\n" + request + "\r\n</Send to ProxyServer:>\r\n");
    Send(request);
}

bool TTunnelProxySocket::ReadProxyAnswer(std::string& head) {
    std::string& buffer = core_->Pending;
    std::string received;
    // Starts from bytes left over after an earlier answer's header. Whatever follows this header
    // goes back into Pending for the tunnel or the answer body.
    received.swap(buffer);
    char chunk[AnswerReadSize];
    for (;;) {
        std::size_t end = ProxyAnswerHeaderLength(received);
        if (end != 0) {
            head = received.substr(0, end);
            buffer = received.substr(end);
            return true;
        }
        // The size is checked before each read, so the buffer can exceed the limit by at most one
        // chunk before failing.
        if (received.size() > MaxProxyAnswerHeaderSize) {
            TunnelProxyError(TunnelErrorRefused, received.substr(0, MaxProxyAnswerHeaderSize));
            return false;
        }
        std::size_t got = 0;
        TErrorCode ec = core_->ReadSome(chunk, sizeof chunk, got, OperationDeadline());
        // The proxy closing before a complete header counts as a refusal.
        if (ec == asio::error::eof) {
            TunnelProxyError(TunnelErrorRefused, "TunnelProxy connect error");
            return false;
        }
        if (ec) {
            TunnelProxyError(SocketErrorCode(ec), "data receive error");
            return false;
        }
        received.append(chunk, got);
    }
}

void TTunnelProxySocket::TunnelProxyError(int error, const std::string& message) {
    // The order is the error event, the stored code, the session-connected event with that code,
    // and then Close, which resets defaults and fires session-closed if the socket was open.
    TriggerTunnelProxyError(error, message);
    lastError_ = error;
    TriggerSessionConnected(static_cast<std::uint16_t>(error));
    Close();
}

void TTunnelProxySocket::SilentClose() {
    // Fires no events and keeps TunnelAuthState and the cached proxy address, so the reconnect
    // that follows continues the authentication.
    core_->CloseTcp();
    state_ = wsClosed;
}

int TTunnelProxySocket::ConnectThroughTunnel() {
    // The proxy is resolved once and cached until ResetDefaults or a setter clears it.
    if (proxyAddress_.empty()) {
        proxyPortResolved_ = std::to_string(PortNumber(tunnelProxyPort_));
        proxyAddress_ = ResolveAddress(tunnelProxyServer_);
    }
    targetPort_ = PortNumber(Port);
    // TunnelState is 1 while negotiating and 0 once the tunnel is open or has failed.
    TunnelState = 1;
    for (;;) {
        // Each pass of this loop is a new TCP connection to the proxy.
        int error = ConnectTcp(proxyAddress_, proxyPortResolved_);
        TriggerTunnelProxyConnected(static_cast<std::uint16_t>(error));
        if (error != 0) {
            TunnelState = 0;
            lastError_ = error;
            TriggerSessionConnected(static_cast<std::uint16_t>(error));
            ResetDefaults();
            return lastError_;
        }
        SendConnectRequest();
        bool reconnect = false;
        // Reads successive answers on the same connection until a step asks to reconnect.
        while (!reconnect) {
            std::string head;
            if (!ReadProxyAnswer(head)) {
                return lastError_;
            }
            DebugDisplay("<Response from ProxyServer:>\r\n" + head +
                         "</Response from ProxyServer:>\r\n");
            std::string body;
            try {
                TProxyAnswer answer = ParseProxyAnswer(head);
                TTunnelDecision decision = DecideTunnelStep(answer, TunnelAuthState);
                // The body is read only when the tunnel does not open, because after a success the
                // bytes belong to the target. Draining the body lets the next answer start at its
                // header, and a body over the limit turns the step into a failure without being
                // read.
                if (decision.Step != TTunnelStep::Open && answer.ContentLength > 0) {
                    if (answer.ContentLength > MaxProxyAnswerBodySize) {
                        decision.Step = TTunnelStep::Fail;
                    } else {
                        char chunk[AnswerReadSize];
                        while (body.size() < answer.ContentLength) {
                            std::size_t got = 0;
                            std::size_t want =
                                std::min(sizeof chunk, answer.ContentLength - body.size());
                            // A read error stops the body early, and the partial body is still
                            // used.
                            if (core_->ReadSome(chunk, want, got, OperationDeadline())) {
                                break;
                            }
                            body.append(chunk, got);
                        }
                    }
                }
                switch (decision.Step) {
                case TTunnelStep::Open:
                    TunnelState = 0;
                    TriggerSessionConnected(0);
                    return lastError_;
                case TTunnelStep::Fail:
                    TunnelProxyError(TunnelErrorRefused, head + body);
                    return lastError_;
                // The next connection's request carries Basic credentials; see SendConnectRequest.
                case TTunnelStep::UseBasic:
                    TunnelAuthState = 1;
                    SilentClose();
                    reconnect = true;
                    break;
                case TTunnelStep::UseNTLM:
                    TunnelAuthState = 2;
                    SilentClose();
                    reconnect = true;
                    break;
                case TTunnelStep::SendAuthenticate: {
                    DebugDisplay("<Get from ProxyServer (NTLM2):>\r\n" + head + body +
                                 "\r\n</Get from ProxyServer (NTLM2):>\r\n");
                    // Parsing errors raise ENTLMError and are handled below as a refusal.
                    TNTLMChallenge challenge = TNTLM::ParseChallengeMessage(decision.Challenge);
                    std::string domain = NTLMIdentity.Domain;
                    std::string user = TunnelProxyUsercode;
                    std::size_t slash = user.find('\\');
                    if (slash != std::string::npos) {
                        domain = user.substr(0, slash);
                        user = user.substr(slash + 1);
                    }
                    TNTLMResponseOptions options;
                    options.UseV1 = NTLMIdentity.UseV1;
                    std::string request =
                        ConnectRequest() +
                        "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM " +
                        TNTLM::BuildAuthenticateMessage(domain, NTLMIdentity.Workstation, challenge,
                                                        TunnelProxyPassword, user, options) +
                        "\r\n\r\n";
                    // State 3 makes DecideTunnelStep treat the next answer as the reply to the
                    // authenticate message.
                    TunnelAuthState = 3;
                    DebugDisplay("<Send to ProxyServer (NTLM3):>\r\n" + request +
                                 "\r\n</Send to ProxyServer (NTLM3):>\r\n");
                    Send(request);
                    // Stays in the inner loop to read the proxy's reply on this connection.
                    break;
                }
                }
            } catch (const ENTLMError&) {
                // A challenge that cannot be used is the proxy refusing, as an empty one is.
                TunnelProxyError(TunnelErrorRefused, head + body);
                return lastError_;
            } catch (const std::exception&) {
                TunnelProxyError(TunnelErrorInternal, "internal TunnelProxy error");
                return lastError_;
            }
        }
    }
}

int TTunnelProxySocket::Send(std::string_view bytes) {
    // A send on an unconnected socket fails without changing LastError.
    if (state_ != wsConnected) {
        return -1;
    }
    TErrorCode ec = core_->Write(bytes, OperationDeadline());
    if (ec) {
        lastError_ = SocketErrorCode(ec);
        return -1;
    }
    return static_cast<int>(bytes.size());
}

int TTunnelProxySocket::Receive(char* buffer, int size) {
    if (state_ != wsConnected || size <= 0) {
        return -1;
    }
    std::size_t got = 0;
    TErrorCode ec =
        core_->ReadSome(buffer, static_cast<std::size_t>(size), got, OperationDeadline());
    // Both an orderly TCP close and a TLS stream ending without close_notify report as a close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return 0;
    }
    if (ec) {
        lastError_ = SocketErrorCode(ec);
        return -1;
    }
    return static_cast<int>(got);
}

std::string TTunnelProxySocket::ReceiveStr() {
    char buffer[16384];
    // 0 and -1 both give an empty string, so close cannot be told apart from an error here.
    int got = Receive(buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Only shuts the descriptor down; closing and the state change are left to Close.
void TTunnelProxySocket::Abort() {
    ::shutdown(core_->Socket.native_handle(), SHUT_RDWR);
}

void TTunnelProxySocket::InternalClose() {
    // Close calls this virtual so the TLS layer can add its shutdown first.
    core_->CloseTcp();
}

void TTunnelProxySocket::ResetDefaults() {
    TunnelState = 0;
    // Also clears the cached proxy address, so the next tunnel connect resolves the server again.
    TunnelAuthState = 0;
    proxyAddress_.clear();
}

void TTunnelProxySocket::Close() {
    // The state is recorded before closing so that session-closed fires once, only for an open
    // socket and with code 0.
    bool wasOpen = state_ != wsClosed;
    InternalClose();
    state_ = wsClosed;
    ResetDefaults();
    if (wasOpen) {
        TriggerSessionClosed(0);
    }
}

} // namespace eqir
