/*
 * Provides the primitives named in the header on top of OpenSSL. MD4 and one-block DES are fetched
 * from a private library context that loads the default and legacy providers; HMAC-MD5 uses
 * EVP_md5 outside that context, and Base64 is handed to the project's coder. The context is built
 * on first use and kept for the process lifetime. If a provider or algorithm cannot be loaded, the
 * pointer stays null, and an Exception is raised only when MD4 or DES is actually used.
 */
#include "net/encryption.h"

#include "foundation/base64.h"
#include "platform/exception.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <mutex>

namespace eqir {

namespace {

/// A library context holding the default and legacy providers, made once.
struct TLegacyAlgorithms {
    OSSL_LIB_CTX* Context = nullptr;
    EVP_MD* MD4 = nullptr;
    EVP_CIPHER* DESECB = nullptr;

    TLegacyAlgorithms() {
        Context = OSSL_LIB_CTX_new();
        if (Context == nullptr || OSSL_PROVIDER_load(Context, "default") == nullptr ||
            OSSL_PROVIDER_load(Context, "legacy") == nullptr) {
            // If any provider fails to load, both algorithm pointers stay null, and the context is
            // kept anyway.
            return;
        }
        // A failed fetch also leaves null; each use checks for that.
        MD4 = EVP_MD_fetch(Context, "MD4", nullptr);
        DESECB = EVP_CIPHER_fetch(Context, "DES-ECB", nullptr);
    }
};

const TLegacyAlgorithms& Legacy() {
    // Built on the first call, with thread-safe initialisation, and never destroyed before the
    // process exits.
    static const TLegacyAlgorithms algorithms;
    return algorithms;
}

const EVP_MD* RequireMD4() {
    if (Legacy().MD4 == nullptr) {
        throw Exception("MD4 is not available (OpenSSL legacy provider missing)");
    }
    return Legacy().MD4;
}

} // namespace

struct TMD4Context::TState {
    // The EVP context is freed in ~TState, and TMD4Context is non-copyable, so there is exactly
    // one owner.
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    ~TState() { EVP_MD_CTX_free(Ctx); }
};

TMD4Context::TMD4Context() : state_(std::make_unique<TState>()) {}
TMD4Context::~TMD4Context() = default;

void TEncryption::MD4Init(TMD4Context& context) {
    // Init resets the EVP context, which is how a context is reused after MD4Final.
    if (EVP_DigestInit_ex(context.State().Ctx, RequireMD4(), nullptr) != 1) {
        throw Exception("EVP_DigestInit_ex(MD4) failed");
    }
}

void TEncryption::MD4Update(TMD4Context& context, std::string_view bytes) {
    if (EVP_DigestUpdate(context.State().Ctx, bytes.data(), bytes.size()) != 1) {
        throw Exception("EVP_DigestUpdate(MD4) failed");
    }
}

std::string TEncryption::MD4Final(TMD4Context& context) {
    // The buffer is sized for the largest digest; `size` reports the real length, which is 16 for
    // MD4.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.State().Ctx, digest, &size) != 1) {
        throw Exception("EVP_DigestFinal_ex(MD4) failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string TEncryption::MD4(std::string_view bytes) {
    TMD4Context context;
    MD4Init(context);
    MD4Update(context, bytes);
    return MD4Final(context);
}

std::string TEncryption::Base64Encode(std::string_view bytes) {
    return EncodeStringBase64(bytes);
}

std::string TEncryption::Base64Decode(std::string_view text) {
    return DecodeStringBase64(text);
}

std::string TEncryption::DESEncryptBlock(std::string_view key7, std::string_view block8) {
    if (key7.size() != 7 || block8.size() != 8) {
        throw Exception("DESEncryptBlock needs a 7-byte key and an 8-byte block");
    }
    // For example, key bytes 01 00 00 00 00 00 00 give key[0] = 0x00 and key[1] = 0x80: the lowest
    // bit of a byte moves to the top of the next byte.
    const auto* k = reinterpret_cast<const unsigned char*>(key7.data());
    // Seven bits per key byte, the parity bit (lowest) left 0.
    unsigned char key[8] = {
        static_cast<unsigned char>(k[0] & 0xFE),
        static_cast<unsigned char>(((k[0] << 7) | (k[1] >> 1)) & 0xFE),
        static_cast<unsigned char>(((k[1] << 6) | (k[2] >> 2)) & 0xFE),
        static_cast<unsigned char>(((k[2] << 5) | (k[3] >> 3)) & 0xFE),
        static_cast<unsigned char>(((k[3] << 4) | (k[4] >> 4)) & 0xFE),
        static_cast<unsigned char>(((k[4] << 3) | (k[5] >> 5)) & 0xFE),
        static_cast<unsigned char>(((k[5] << 2) | (k[6] >> 6)) & 0xFE),
        static_cast<unsigned char>((k[6] << 1) & 0xFE),
    };
    // This is checked before any cipher context is allocated, so the throw leaks nothing.
    if (Legacy().DESECB == nullptr) {
        throw Exception("DES is not available (OpenSSL legacy provider missing)");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The buffer has room for the input plus one block, the most EncryptUpdate may write.
    unsigned char out[16];
    int outSize = 0;
    // With padding off, Update alone yields the one block, so no Final call is made. The && chain
    // stops at the first failure.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, Legacy().DESECB, nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &outSize,
                                reinterpret_cast<const unsigned char*>(block8.data()), 8) == 1;
    // The context is freed on every path before the check, and freeing a null context does
    // nothing.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || outSize != 8) {
        throw Exception("DES-ECB encryption failed");
    }
    return std::string(reinterpret_cast<const char*>(out), 8);
}

std::string TEncryption::HMACMD5(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC uses MD5 from the default library context, not the private one. It returns null on
    // failure and reports the 16-byte length in `size`.
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &size) == nullptr) {
        throw Exception("HMAC-MD5 failed");
    }
    return std::string(reinterpret_cast<const char*>(out), size);
}

} // namespace eqir
