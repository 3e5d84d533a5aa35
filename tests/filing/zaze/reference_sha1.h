/*
 * Computes a SHA-1 digest from scratch and returns it as 40 upper-case hex characters. The message
 * is padded and length-tagged, then compressed 64 bytes at a time into five running words. Those
 * words are written out most significant nibble first.
 */
#pragma once
// A plain SHA-1 (FIPS 180-4) written out here, so that the tests check the message hashes
// against a digest that does not share code with the program's.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir::test {

inline std::string ReferenceSha1Hex(std::string_view message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m(message);
    // The length in bits is taken before padding changes the string. Only this original length
    // goes into the trailer.
    const std::uint64_t bits = static_cast<std::uint64_t>(m.size()) * 8;
    m += '\x80';
    // Pads to 56 mod 64 so the 8-byte length ends a block. An empty message becomes 0x80, 55 zeros
    // and the length: one 64-byte block. A 56-byte message reaches 57 with 0x80, pads to 120 and
    // ends at 128: two blocks.
    while (m.size() % 64 != 56)
        m += '\0';
    // Appends the bit count big-endian, most significant byte first.
    for (int i = 7; i >= 0; --i)
        m += static_cast<char>((bits >> (8 * i)) & 0xFF);
    auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        // Packs each 4 bytes big-endian into a word. The unsigned char cast keeps bytes of 0x80
        // and above from sign-extending.
        for (int t = 0; t < 16; ++t) {
            w[t] = 0;
            for (int k = 0; k < 4; ++k)
                w[t] = (w[t] << 8) | static_cast<unsigned char>(m[block + 4 * t + k]);
        }
        for (int t = 16; t < 80; ++t)
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // Runs 80 steps in four bands of 20, each with its own mixing function and constant.
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    // Upper-case digits, eight per word for five words, give exactly 40 characters.
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint32_t word : h)
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += digits[(word >> shift) & 0xF];
    return hex;
}

} // namespace eqir::test
