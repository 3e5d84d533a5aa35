/*
 * Table-driven checks of the proxy answer parser. ProxyAnswerHeaderLength finds where the header
 * block ends, and ParseProxyAnswer turns a header block into a TProxyAnswer with status code,
 * headers, content length and offered schemes. DecideTunnelStep maps a parsed answer plus the
 * current auth state to the next tunnel step. Each row's name or line is streamed into the failure
 * message, so a failing row is identified.
 */
#include "net/proxy_answer.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(ProxyAnswerTest, HeaderBlockEndsAtTheEmptyLine) {
    struct Case {
        const char* Name;
        std::string Buffer;
        std::size_t Length;
    };
    // Lengths count through the terminating empty line: "HTTP/1.0 200 OK\r\n\r\n" is 17 + 2 = 19
    // bytes. Bytes after the block, as in the body row, are not counted. A block with no
    // terminator yields 0 rather than a partial length.
    const Case cases[] = {
        {"complete", "HTTP/1.0 200 OK\r\n\r\n", 19},
        {"body follows", "HTTP/1.0 407 X\r\nA: b\r\n\r\nbody", 24},
        {"incomplete", "HTTP/1.0 200 OK\r\n", 0},
        {"half an empty line", "HTTP/1.0 200 OK\r\n\r", 0},
        {"bare line feeds", "HTTP/1.0 200 OK\n\n", 17},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyAnswerHeaderLength(c.Buffer), c.Length) << c.Name;
    }
}

TEST(ProxyAnswerTest, StatusLineAndHeadersWithoutCase) {
    // Header names differ in case and the scheme words are lower case, yet Offers and Header match
    // other casings. Both Proxy-Authenticate lines count as offers.
    TProxyAnswer a = ParseProxyAnswer("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "proxy-authenticate: basic realm=\"x\"\r\n"
                                      "PROXY-AUTHENTICATE: ntlm TlRMTVNTUAACAAAA\r\n"
                                      "content-length: 12\r\n\r\n");
    EXPECT_EQ(a.StatusCode, 407);
    EXPECT_TRUE(a.Offers("Basic"));
    EXPECT_TRUE(a.Offers("NTLM"));
    EXPECT_FALSE(a.Offers("Negotiate"));
    // NTLMChallenge answers the token that follows the NTLM scheme word.
    EXPECT_EQ(a.NTLMChallenge(), "TlRMTVNTUAACAAAA");
    EXPECT_EQ(a.ContentLength, 12u);
    EXPECT_EQ(a.Header("Content-Length"), "12");
}

TEST(ProxyAnswerTest, StatusCodesTable) {
    struct Case {
        std::string Line;
        int Status;
    };
    // Only a three-digit code after the HTTP/ prefix counts; four or two digits, another prefix,
    // garbage and empty input all give 0. "HTTP/1.1 200" without a reason phrase still parses.
    const Case cases[] = {
        {"HTTP/1.0 200 Connection established", 200},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.0 2000 OK", 0},
        {"HTTP/1.0 20 OK", 0},
        {"XTTP/1.0 200 OK", 0},
        {"garbage", 0},
        {"", 0},
        // A "200" later in the answer is no success.
        {"HTTP/1.0 403 Forbidden\r\nX-Note: 200", 403},
    };
    for (const auto& c : cases) {
        // The empty line is appended so each row forms a complete header block.
        EXPECT_EQ(ParseProxyAnswer(c.Line + "\r\n\r\n").StatusCode, c.Status) << c.Line;
    }
}

TEST(ProxyAnswerTest, DecisionsTable) {
    struct Case {
        const char* Name;
        std::string Answer;
        int AuthState;
        TTunnelStep Step;
    };
    const std::string basic = "HTTP/1.0 407 X\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n";
    const std::string ntlm = "HTTP/1.0 407 X\r\nProxy-Authenticate: NTLM\r\n\r\n";
    const std::string both = "HTTP/1.0 407 X\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                             "Proxy-Authenticate: NTLM\r\n\r\n";
    const std::string challenge =
        "HTTP/1.0 407 X\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n";
    // AuthState as the row names read it: 0 before any credentials, 1 after Basic, 2 after the
    // NTLM negotiate, 3 after authenticate. A 407 offering both schemes goes straight to NTLM, and
    // a repeated 407 after Basic or after authenticate fails.
    const Case cases[] = {
        {"open", "HTTP/1.0 200 OK\r\n\r\n", 0, TTunnelStep::Open},
        {"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", 0, TTunnelStep::Fail},
        {"garbage", "\x16\x03\x01 nonsense\r\n\r\n", 0, TTunnelStep::Fail},
        {"407 without a scheme", "HTTP/1.0 407 X\r\n\r\n", 0, TTunnelStep::Fail},
        {"Basic offered", basic, 0, TTunnelStep::UseBasic},
        {"Basic refused again", basic, 1, TTunnelStep::Fail},
        {"both offered: NTLM at once", both, 0, TTunnelStep::UseNTLM},
        {"NTLM after Basic", both, 1, TTunnelStep::UseNTLM},
        {"NTLM offered", ntlm, 0, TTunnelStep::UseNTLM},
        {"challenge", challenge, 2, TTunnelStep::SendAuthenticate},
        {"empty challenge", ntlm, 2, TTunnelStep::Fail},
        {"authenticate refused", challenge, 3, TTunnelStep::Fail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideTunnelStep(ParseProxyAnswer(c.Answer), c.AuthState).Step, c.Step) << c.Name;
    }
    // Besides the step, the decision carries the challenge token that the authenticate message
    // must answer.
    EXPECT_EQ(DecideTunnelStep(ParseProxyAnswer(challenge), 2).Challenge, "TlRMTVNTUAACAAAA");
}

} // namespace
} // namespace eqir
