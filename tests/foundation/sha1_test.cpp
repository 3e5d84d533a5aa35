/*
 * Checks the SHA-1 and SHA-256 helpers against fixed known digests and against the system's
 * sha1sum and sha256sum tools. The tools are run on files generated by PatternBytes, which gives
 * the same bytes on every call. SumOf and Sha1sumOf bring the tool output into the form the
 * library writes: SHA-1 hex in upper case, and SHA-256 hex as the tool prints it.
 */
#include "foundation/sha1.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace eqir {
namespace {

// Turns raw digest bytes into the library's colon hex, so they can be compared as text.
std::string ToHex(const std::string& raw) {
    return BinToColonHex(raw.data(), raw.size());
}

std::string WithoutColons(std::string s) {
    std::erase(s, ':');
    return s;
}

// Reference digest from a system tool ("sha1sum", "sha256sum"), as it prints it.
std::string SumOf(const std::string& tool, const std::string& path, std::size_t digits) {
    // The path is wrapped in single quotes so the shell takes it as one word.
    std::string cmd = tool + " '" + path + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return {};
    char buf[256] = {};
    // Only the first line of output is read, at most 255 characters. When popen fails or nothing
    // is printed the result is empty, which callers detect by its length.
    std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
    ::pclose(pipe);
    // The tool prints the digest first and the file name after it, so the first digits characters
    // are just the digest.
    return out.substr(0, digits);
}

// Reference digest from sha1sum, upper-cased.
std::string Sha1sumOf(const std::string& path) {
    std::string out = SumOf("sha1sum", path, 40);
    // Upper-cased because SHA1FileHex writes upper-case digits, while sha1sum prints lower case.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string PatternBytes(std::size_t size) {
    std::string s(size, '\0');
    // Xorshift steps from a fixed seed, so equal sizes always give equal bytes. Each byte is the
    // low 8 bits of the state.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST(Sha1Test, PublishedVectors) {
    struct Case {
        const char* name;
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"million a", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto& c : cases) {
        std::string raw = SHA1OfString(c.input);
        // A SHA-1 digest is 20 raw bytes, which become 40 hex digits.
        ASSERT_EQ(raw.size(), 20u) << c.name;
        EXPECT_EQ(WithoutColons(ToHex(raw)), c.digest) << c.name;
    }
}

TEST(Sha1Test, ContextApiOverPiecesEqualsOneShotAndIsReusable) {
    std::string data = PatternBytes(1000);
    TSHA1Context context;
    SHA1Init(context);
    // Uneven pieces that cross the 64-byte block edges.
    std::size_t pieces[] = {1, 63, 64, 65, 7, 800};
    // The pieces add up to 1 + 63 + 64 + 65 + 7 + 800 = 1000, so every byte is fed once and in
    // order.
    std::size_t at = 0;
    for (std::size_t n : pieces) {
        SHA1Update(context, data.data() + at, n);
        at += n;
    }
    TSHA1Digest digest = SHA1Final(context);
    EXPECT_EQ(std::string(digest.begin(), digest.end()), SHA1OfString(data));

    // After Final the context starts afresh.
    SHA1Init(context);
    SHA1Update(context, "abc", 3);
    TSHA1Digest again = SHA1Final(context);
    EXPECT_EQ(std::string(again.begin(), again.end()), SHA1OfString("abc"));
}

TEST(Sha1Test, FileDigestsAgreeWithSha1sumAroundBlockEdges) {
    test::TempDir dir;
    // 55 and 56 bytes sit on either side of the SHA-1 padding limit. 55 + 1 marker byte + 8 length
    // bytes fill one 64-byte block exactly, while 56 needs a second block.
    for (std::size_t size : {0u, 1u, 55u, 56u, 64u, 8123u, 8124u, 8125u, 16248u, 3000001u}) {
        std::string path = dir.Write("f" + std::to_string(size), PatternBytes(size));
        std::string expected = Sha1sumOf(path);
        // If sha1sum cannot run, its output is empty and this stops the test instead of failing
        // every comparison.
        ASSERT_EQ(expected.size(), 40u) << "sha1sum did not run";
        EXPECT_EQ(SHA1FileHex(path), expected) << size;
        std::string colon = SHA1FileColonHex(path);
        // 20 bytes as two digits each, plus 19 colons between them, make 40 + 19 = 59 characters.
        EXPECT_EQ(colon.size(), 59u) << size;
        EXPECT_EQ(WithoutColons(colon), expected) << size;
        // Colons must sit at 2, 5, …, 56: one after every pair, none at the end.
        for (std::size_t i = 2; i < colon.size(); i += 3)
            EXPECT_EQ(colon[i], ':') << size << " at " << i;
    }
}

TEST(Sha1Test, FileSha256AgreesWithSha256sumAroundBlockEdges) {
    test::TempDir dir;
    for (std::size_t size : {0u, 1u, 55u, 56u, 64u, 1048575u, 1048576u, 1048577u}) {
        std::string path = dir.Write("f" + std::to_string(size), PatternBytes(size));
        // Compared without a change of case, so SHA256FileHex is expected to write lower-case
        // digits like sha256sum.
        std::string expected = SumOf("sha256sum", path, 64);
        ASSERT_EQ(expected.size(), 64u) << "sha256sum did not run";
        EXPECT_EQ(SHA256FileHex(path), expected) << size;
    }
    EXPECT_EQ(SHA256FileHex(dir.Write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha1Test, UnreadableFilesGiveEmptyText) {
    test::TempDir dir;
    // A file that cannot be opened gives an empty string rather than an error.
    EXPECT_EQ(SHA1FileHex(dir.File("missing")), "");
    EXPECT_EQ(SHA1FileColonHex(dir.File("missing")), "");
    EXPECT_EQ(SHA256FileHex(dir.File("missing")), "");
    EXPECT_EQ(SHA1FileHex(dir.Path()), ""); // a folder has no digest
    EXPECT_EQ(SHA256FileHex(dir.Path()), "");
}

TEST(Sha1Test, BinToColonHexForms) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
    // Each byte becomes two upper-case hex digits with its leading zero kept. One byte gives no
    // colon, and zero bytes give an empty string.
    EXPECT_EQ(BinToColonHex(bytes, 3), "00:AB:0F");
    EXPECT_EQ(BinToColonHex(bytes, 1), "00");
    EXPECT_EQ(BinToColonHex(bytes, 0), "");
}

} // namespace
} // namespace eqir
