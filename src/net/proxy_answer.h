#pragma once
/// Reading a proxy's answer to CONNECT: the header block up to the empty line, its status and
/// header lines (names without regard to case), and what the tunnel does next.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

/// Largest header block accepted from a proxy; a longer one is refused like any bad answer.
inline constexpr std::size_t MaxProxyAnswerHeaderSize = 16 * 1024;
/// Largest answer body skipped to keep an NTLM connection usable.
inline constexpr std::size_t MaxProxyAnswerBodySize = 1024 * 1024;

/// One parsed answer header block.
struct TProxyAnswer {
    std::string Text;   ///< the header block as received, empty line included
    int StatusCode = 0; ///< 0 when the status line is not "HTTP/<version> <3 digits>"
    std::vector<std::pair<std::string, std::string>> Headers;
    /// Content-Length, or 0 when absent or not a number.
    std::size_t ContentLength = 0;

    /// The value of the first header of that name (any case), trimmed; empty when absent.
    std::string Header(std::string_view name) const;
    /// Whether a Proxy-Authenticate or WWW-Authenticate header offers the scheme (any case).
    bool Offers(std::string_view scheme) const;
    /// The token after "NTLM " in an authenticate header, trimmed; empty when none carries one.
    std::string NTLMChallenge() const;
};

/// The length of the header block at the start of `buffer` (through its empty line), or 0 when
/// the empty line has not arrived yet.
std::size_t ProxyAnswerHeaderLength(std::string_view buffer);

/// Parses a complete header block (as ProxyAnswerHeaderLength delimits it); never throws for
/// bad input: what cannot be read is left empty.
TProxyAnswer ParseProxyAnswer(std::string_view head);

/// What the tunnel does with an answer.
enum class TTunnelStep {
    Open,             ///< tunnel open: the connection now belongs to the application
    Fail,             ///< error 30002 with the answer
    UseBasic,         ///< reconnect and send Basic credentials
    UseNTLM,          ///< reconnect and send the NTLM negotiate message
    SendAuthenticate, ///< answer the NTLM challenge on the same connection
};

struct TTunnelDecision {
    TTunnelStep Step = TTunnelStep::Fail;
    std::string Challenge; ///< the Base64 type 2 message for SendAuthenticate
};

/// The next step for an answer given the authentication state (0 none, 1 Basic, 2 NTLM
/// negotiate sent, 3 NTLM authenticate sent). NTLM is preferred when both are offered, so no
/// password goes out in clear while a safer scheme is available.
TTunnelDecision DecideTunnelStep(const TProxyAnswer& answer, int authState);

} // namespace eqir
