/*
 * Keeps a per-thread error state for the crypto operations and reports each failure in the
 * thread's chosen mode: it either throws ECryptoError or records a flag and the text. An exception
 * caught inside an OpenSSL callback is parked in a second thread-local slot. The caller clears
 * that slot before the OpenSSL call and rethrows from it after the call returns. GetOpenSSLErrors
 * drains OpenSSL's error queue into bounded text, and InitCryptoLibrary loads the providers once
 * per process.
 */
#include "crypto/crypto_errors.h"

#include "crypto/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace eqir {

TCryptoErrorState& CryptoErrors() {
    thread_local TCryptoErrorState state;
    return state;
}

void ReportCryptoError(const std::string& text) {
    TCryptoErrorState& state = CryptoErrors();
    if (state.RaiseCryptoErrors)
        throw ECryptoError(text);
    // In record mode the flag stays set until the next operation clears it, and only the latest
    // text is kept.
    state.CryptoFailed = true;
    state.CryptoLastError = text;
}

namespace {
std::exception_ptr& CallbackError() {
    thread_local std::exception_ptr error;
    return error;
}
} // namespace

void KeepCallbackError(std::exception_ptr error) {
    CallbackError() = std::move(error);
}

void RethrowCallbackError() {
    // The exception is exchanged out before it is thrown, so the slot is empty again and a later
    // call cannot raise the same exception twice.
    std::exception_ptr error = std::exchange(CallbackError(), nullptr);
    if (error)
        std::rethrow_exception(error);
}

void ClearCallbackError() {
    CallbackError() = nullptr;
}

std::string GetOpenSSLErrors() {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    ERR_print_errors(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || !data)
        return {};
    return std::string(data,
                       std::min<std::size_t>(static_cast<std::size_t>(size), MaxOpenSSLErrorText));
}

void InitCryptoLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The default provider must be loaded explicitly once another one is.
        static OSSL_PROVIDER* defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        static OSSL_PROVIDER* legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        // A provider that fails to load leaves errors on the queue; dropping them keeps them out
        // of a later GetOpenSSLErrors.
        ERR_clear_error();
        // Unloaded before the library's own clean-up (registered earlier, so run later),
        // which leaves providers still loaded behind.
        std::atexit([] {
            if (legacyProvider)
                OSSL_PROVIDER_unload(legacyProvider);
            if (defaultProvider)
                OSSL_PROVIDER_unload(defaultProvider);
        });
    });
}

} // namespace eqir
