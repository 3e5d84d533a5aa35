#pragma once
/// SHA-1 digests of byte ranges, texts and files, in the output forms the program stores and
/// shows: raw 20 bytes (password values), 40 upper-case hex digits and colon-separated pairs;
/// and the SHA-256 of files, as sha256sum prints it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

using TSHA1Digest = std::array<std::uint8_t, 20>;

/// A running SHA-1 computation; one per caller.
class TSHA1Context {
public:
    TSHA1Context();
    ~TSHA1Context();
    TSHA1Context(TSHA1Context&&) noexcept;
    TSHA1Context& operator=(TSHA1Context&&) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend void SHA1Init(TSHA1Context&);
    friend void SHA1Update(TSHA1Context&, const void*, std::size_t);
    friend TSHA1Digest SHA1Final(TSHA1Context&);
};

/// Starts a new digest: initial hash words, zero length.
void SHA1Init(TSHA1Context& context);
/// Adds `count` bytes.
void SHA1Update(TSHA1Context& context, const void* bytes, std::size_t count);
/// Pads, returns the digest and leaves the context empty until the next SHA1Init.
TSHA1Digest SHA1Final(TSHA1Context& context);

/// The 20 raw digest bytes of the text's bytes, held in a string.
std::string SHA1OfString(std::string_view text);
/// The file's digest as 40 upper-case hex digits; empty when the file cannot be read.
std::string SHA1FileHex(const std::string& fileName);
/// The file's digest as 20 upper-case hex pairs joined by ":"; empty when it cannot be read.
std::string SHA1FileColonHex(const std::string& fileName);
/// The file's SHA-256 as 64 lower-case hex digits; empty when the file cannot be read.
std::string SHA256FileHex(const std::string& fileName);
/// Upper-case hex pairs with ":" between them.
std::string BinToColonHex(const void* bytes, std::size_t count);

} // namespace eqir
