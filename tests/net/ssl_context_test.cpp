/*
 * Checks the SSL context helpers: host extraction from URLs, mapping of method words to kinds,
 * once-only initialisation and replacement of the process context, the protocol floor of every
 * context, and draining of the OpenSSL error queue.
 */
#include "net/ssl_context.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(SSLContextTest, HostOfURLTable) {
    struct Case {
        std::string Text;
        std::string Host;
    };
    // HostOfURL drops the scheme, port and path, then one leading label when three or more remain.
    // "a.b.example.com" gives "b.example.com", while "example.com" and "localhost" stay whole, and
    // dots in the path are not counted.
    const Case cases[] = {
        {"https://a.b.example.com:443/zaze/x", "b.example.com"},
        {"a.b.example.com", "b.example.com"},
        {"https://www.example.com/", "example.com"},
        {"www.example.com", "example.com"},
        {"https://example.com:8443", "example.com"},
        {"example.com", "example.com"},
        {"localhost", "localhost"},
        {"http://host/path.with.dots", "host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostOfURL(c.Text), c.Host) << c.Text;
    }
}

TEST(SSLContextTest, HostNameOfURLKeepsTheWholeHost) {
    struct Case {
        std::string Url;
        std::string Host;
    };
    // Unlike HostOfURL, no label is dropped; user info, IPv6 brackets and the port are stripped.
    const Case cases[] = {
        {"https://a.b.example.com:443/zaze", "a.b.example.com"},
        {"https://user:pw@server.test/x", "server.test"},
        {"https://[::1]:8443/x", "::1"},
        {"server.test", "server.test"},
        {"https://127.0.0.1:1234", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostNameOfURL(c.Url), c.Host) << c.Url;
    }
}

TEST(SSLContextTest, VersionWordTable) {
    struct Case {
        std::string Word;
        std::uint8_t Kind;
    };
    // Only the SSLv2 and SSLv23 spellings listed map elsewhere, lower-case sslv23 included. Every
    // other word, including empty and TLSv1.2, falls to SSLv3.
    const Case cases[] = {
        {"SSLv2", SSLv2}, {"SSL", SSLv2},     {"sslv23", SSLv23}, {"SSLv23", SSLv23},
        {"SSLv3", SSLv3}, {"TLSv1", SSLv3},   {"", SSLv3},        {"anything", SSLv3},
        {"V23", SSLv3},   {"TLSv1.2", SSLv3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SSLMethodKindOfWord(c.Word), c.Kind) << c.Word;
    }
}

TEST(SSLContextTest, SecondInitChangesNothing) {
    FreeSSLContext();
    ASSERT_TRUE(InitSSLContext("SSLv23"));
    auto first = CurrentSSLContext();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->MethodKind(), SSLv23);
    // A second init, with another word or the default, still returns true but keeps the first
    // context.
    EXPECT_TRUE(InitSSLContext("SSLv2"));
    EXPECT_TRUE(InitDefaultSSLContext());
    EXPECT_EQ(CurrentSSLContext(), first);
    EXPECT_EQ(CurrentSSLContext()->MethodKind(), SSLv23);
    // Only after FreeSSLContext does the default init create a new context, and its kind is SSLv3.
    FreeSSLContext();
    EXPECT_FALSE(CurrentSSLContext());
    ASSERT_TRUE(InitDefaultSSLContext());
    EXPECT_EQ(CurrentSSLContext()->MethodKind(), SSLv3);
}

TEST(SSLContextTest, EveryKindRunsAsTLS12OrNewer) {
    // Out-of-range kinds 7 and -1 are stored as 0. Every kind still gets a TLS 1.2 minimum.
    for (int kind : {0, 1, 2, 3, 7, -1}) {
        TSSLContext context(kind);
        EXPECT_EQ(context.MethodKind(), kind >= 0 && kind <= 3 ? kind : 0);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context.Handle()), TLS1_2_VERSION) << kind;
    }
}

TEST(SSLContextTest, ReplacedContextLeavesHoldersTheirs) {
    ASSERT_TRUE(InitDefaultSSLContext());
    // FromProcess keeps a pointer to the current context, so replacing the process context leaves
    // this holder on the old SSLv3 one.
    TSSLConnectionSettings running = TSSLConnectionSettings::FromProcess();
    ReplaceSSLContext(SSLv23);
    EXPECT_EQ(running.Context->MethodKind(), SSLv3);
    EXPECT_EQ(CurrentSSLContext()->MethodKind(), SSLv23);
    // Puts the default kind back for later tests.
    ReplaceSSLContext(SSLv3);
}

TEST(SSLContextTest, OpenSSLErrorsTextEmptiesTheQueue) {
    TSSLContext context(SSLv23);
    // Loading a missing file fails and leaves errors queued. The second GetOpenSSLErrors returning
    // empty shows that the first call emptied the queue.
    EXPECT_EQ(SSL_CTX_use_certificate_file(context.Handle(), "/nonexistent", 1), 0);
    std::string text = GetOpenSSLErrors();
    EXPECT_NE(text.find("error:"), std::string::npos) << text;
    EXPECT_EQ(GetOpenSSLErrors(), "");
}

} // namespace
} // namespace eqir
