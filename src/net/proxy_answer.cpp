/*
 * Parses the header block a proxy sends in reply to a tunnel request and decides the next
 * authentication step. ProxyAnswerHeaderLength finds where the header ends in a receive buffer.
 * ParseProxyAnswer reads the status, the fields and Content-Length from that header.
 * DecideTunnelStep maps the status, the offered schemes and the caller's authState to a step.
 * Header names and scheme words are compared without regard to ASCII case.
 */
#include "net/proxy_answer.h"

#include <algorithm>
#include <cctype>

namespace eqir {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A trailing CR is trimmed as well, since lines are split on LF alone.
std::string_view AnswerTrim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool IsAuthenticateHeader(std::string_view name) {
    return EqualNoCase(name, "Proxy-Authenticate") || EqualNoCase(name, "WWW-Authenticate");
}

/// The scheme word of an authenticate value and the rest after it.
std::pair<std::string_view, std::string_view> SplitScheme(std::string_view value) {
    std::size_t space = value.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return {value, {}};
    }
    return {value.substr(0, space), AnswerTrim(value.substr(space + 1))};
}

} // namespace

// The first field with the name wins; an absent field and an empty value both give an empty
// string.
std::string TProxyAnswer::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (EqualNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

// Matches the first word of any Proxy-Authenticate or WWW-Authenticate field.
bool TProxyAnswer::Offers(std::string_view scheme) const {
    for (const auto& [key, value] : Headers) {
        if (IsAuthenticateHeader(key) && EqualNoCase(SplitScheme(value).first, scheme)) {
            return true;
        }
    }
    return false;
}

// A bare "NTLM" offer is skipped; the token of the first NTLM field that carries one is returned.
std::string TProxyAnswer::NTLMChallenge() const {
    for (const auto& [key, value] : Headers) {
        if (!IsAuthenticateHeader(key)) {
            continue;
        }
        auto [scheme, rest] = SplitScheme(value);
        if (EqualNoCase(scheme, "NTLM") && !rest.empty()) {
            return std::string(rest);
        }
    }
    return {};
}

// Takes whichever terminator comes first, CRLF CRLF or LF LF, and returns the length including it,
// or 0 while the header is incomplete. "HTTP/1.0 200 OK\r\n\r\n" gives 19.
std::size_t ProxyAnswerHeaderLength(std::string_view buffer) {
    std::size_t crlf = buffer.find("\r\n\r\n");
    std::size_t lf = buffer.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos) {
        end = crlf + 4;
    }
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) {
        end = lf + 2;
    }
    return end == std::string_view::npos ? 0 : end;
}

TProxyAnswer ParseProxyAnswer(std::string_view head) {
    TProxyAnswer answer;
    answer.Text = std::string(head);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t eol = head.find('\n', pos);
        std::string_view line =
            head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? head.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            first = false;
            // "HTTP/1.x NNN reason"
            if (line.size() >= 12 && line.substr(0, 5) == "HTTP/") {
                std::size_t space = line.find(' ');
                if (space != std::string_view::npos && space + 4 <= line.size()) {
                    std::string_view code = line.substr(space + 1, 3);
                    bool digits = std::all_of(code.begin(), code.end(),
                                              [](unsigned char c) { return std::isdigit(c); });
                    bool ended = space + 4 == line.size() || line[space + 4] == ' ';
                    if (digits && ended) {
                        answer.StatusCode =
                            (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
                    }
                }
            }
            continue;
        }
        // A blank line ends the header; later lines are ignored.
        if (line.empty()) {
            break;
        }
        std::size_t colon = line.find(':');
        // Lines without a colon, or with an empty name, are skipped.
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        answer.Headers.emplace_back(std::string(AnswerTrim(line.substr(0, colon))),
                                    std::string(AnswerTrim(line.substr(colon + 1))));
    }
    std::string length = answer.Header("Content-Length");
    // At most 18 digits, so stoull cannot overflow; any other value leaves ContentLength
    // unchanged.
    if (!length.empty() && length.size() <= 18 &&
        std::all_of(length.begin(), length.end(),
                    [](unsigned char c) { return std::isdigit(c); })) {
        answer.ContentLength = std::stoull(length);
    }
    return answer;
}

// A 200 opens the tunnel, and any status other than 407 gives the default step. Basic is chosen
// only at authState 0 and only when NTLM is not offered. With NTLM, authState 0 or 1 asks for the
// negotiate message, and 2 passes the answer's challenge on for the authenticate message, or gives
// the default when the answer carries none.
TTunnelDecision DecideTunnelStep(const TProxyAnswer& answer, int authState) {
    TTunnelDecision decision;
    if (answer.StatusCode == 200) {
        decision.Step = TTunnelStep::Open;
        return decision;
    }
    if (answer.StatusCode != 407) {
        return decision;
    }
    const bool ntlm = answer.Offers("NTLM");
    if (authState == 0 && answer.Offers("Basic") && !ntlm) {
        decision.Step = TTunnelStep::UseBasic;
        return decision;
    }
    if (!ntlm) {
        return decision;
    }
    if (authState == 0 || authState == 1) {
        decision.Step = TTunnelStep::UseNTLM;
        return decision;
    }
    if (authState == 2) {
        decision.Challenge = answer.NTLMChallenge();
        if (!decision.Challenge.empty()) {
            decision.Step = TTunnelStep::SendAuthenticate;
        }
        return decision;
    }
    return decision;
}

} // namespace eqir
