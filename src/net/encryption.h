#pragma once
/// The primitives of proxy NTLM authentication: Base64, MD4, one-block DES with a 7-byte key,
/// HMAC-MD5. MD4 and DES live only in OpenSSL's legacy provider, which is loaded into a private
/// library context so the rest of the process keeps the default provider alone.

#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// A running MD4 digest.
class TMD4Context {
public:
    TMD4Context();
    ~TMD4Context();
    TMD4Context(const TMD4Context&) = delete;
    TMD4Context& operator=(const TMD4Context&) = delete;

    struct TState;
    TState& State() { return *state_; }

private:
    std::unique_ptr<TState> state_;
};

/// Stateless crypto helpers; every operation raises Exception when OpenSSL refuses it.
class TEncryption {
public:
    static void MD4Init(TMD4Context& context);
    static void MD4Update(TMD4Context& context, std::string_view bytes);
    /// The 16-byte digest; the context must be initialised again before further use.
    static std::string MD4Final(TMD4Context& context);
    /// MD4 of the bytes in one call.
    static std::string MD4(std::string_view bytes);

    /// RFC 4648 alphabet, "=" padding, no line breaks (the project's Base64 coder).
    static std::string Base64Encode(std::string_view bytes);
    /// Raises Exception for text outside the alphabet or of uneven length.
    static std::string Base64Decode(std::string_view text);

    /// DES (ECB) of one 8-byte block with a 7-byte key, spread to 8 bytes of 7 bits each.
    static std::string DESEncryptBlock(std::string_view key7, std::string_view block8);

    /// HMAC-MD5 of `data` with `key`, 16 bytes.
    static std::string HMACMD5(std::string_view key, std::string_view data);
};

} // namespace eqir
