/*
 * Keeps one record for the whole process behind a single mutex: the loaded flag, the current
 * TSSLContext and the server-check settings, all reached through Process(). It also builds the
 * OpenSSL contexts that handshakes run on. InitSSLContext loads OpenSSL, reads SSLVerify and makes
 * the first context. ReplaceSSLContext and FreeSSLContext swap or drop that context, and shared
 * ownership keeps an old one alive for connections that copied it. FromProcess takes every value
 * under one lock, so a connection never mixes two states.
 */
#include "net/ssl_context.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "net/detail/tls_state.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace eqir {

namespace {

// Every accessor here locks Mutex. Loaded turns true only after OPENSSL_init_ssl succeeded, and
// from then on VerifyServer starts from the configured SSLVerify.
struct TProcessTLS {
    std::mutex Mutex;
    bool Loaded = false;
    std::shared_ptr<TSSLContext> Current;
    bool VerifyServer = true;
    std::string ServerURL;
    std::string CADir;
};

TProcessTLS& Process() {
    // Never destroyed: OpenSSL's own exit handler, registered after this object was made, runs
    // before any destructor of it would, and freeing a context after that crashes the exit.
    static TProcessTLS* const process = new TProcessTLS;
    return *process;
}

// Kept per thread, so a certificate refused on one connection's thread never shows up in another
// thread's SSLLastError.
thread_local int lastError = 0;

const char* KindName(std::uint8_t kind) {
    static constexpr const char* Names[] = {"SSLv2", "SSLv3", "SSLv23", "TLSv1"};
    return Names[kind & 3];
}

// A missing key reads as "1", and text that TryStrToBool cannot read also counts as true, so only
// a readable false turns checking off.
bool ReadVerifySetting() {
    std::string text = IniReadString(GetConfFileName(), SectionGeneral, "SSLVerify", "1");
    return TryStrToBool(text).value_or(true);
}

// The caller holds p.Mutex. A failed load leaves Loaded false so a later call tries again. A
// SetSSLVerifyServer made before the first successful load is overwritten here by the configured
// value.
bool LoadOpenSSLLocked(TProcessTLS& p) {
    if (!p.Loaded) {
        p.Loaded = OPENSSL_init_ssl(0, nullptr) == 1;
        if (p.Loaded) {
            p.VerifyServer = ReadVerifySetting();
        }
    }
    return p.Loaded;
}

} // namespace

// The caller keeps its own reference; the one added here is the one the returned owner releases
// with X509_free. A null certificate gives an empty pointer.
TX509Ptr ShareX509(X509* cert) {
    if (cert == nullptr) {
        return {};
    }
    X509_up_ref(cert);
    return TX509Ptr(cert, X509_free);
}

TPKeyPtr SharePKey(EVP_PKEY* key) {
    if (key == nullptr) {
        return {};
    }
    EVP_PKEY_up_ref(key);
    return TPKeyPtr(key, EVP_PKEY_free);
}

struct TSSLContext::TState {
    mutable std::mutex Mutex;
    TTLSCredentials Client;
};

// Every kind gets TLS_method with the configured minimum version, so the kind is stored and logged
// but does not change the protocol. The cert-verify callback replaces OpenSSL's own chain check,
// so SSLVerifyServerCallback decides every peer certificate.
TSSLContext::TSSLContext(int methodKind)
    : kind_(methodKind >= 0 && methodKind <= 3 ? static_cast<std::uint8_t>(methodKind) : 0),
      state_(std::make_unique<TState>()) {
    ctx_ = SSL_CTX_new(TLS_method());
    if (ctx_ == nullptr) {
        throw Exception("SSL_CTX_new failed: " + GetOpenSSLErrors());
    }
    SSL_CTX_set_min_proto_version(ctx_, ConfiguredTLSMinVersion());
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_info_callback(ctx_, SSLInfoCallback);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, SSLVerifyServerCallback, nullptr);
    DefaultLogger().Log(
        2, std::string("TLS method ") + KindName(kind_) + " (kind " + std::to_string(kind_) +
               ") runs as " +
               (ConfiguredTLSMinVersion() == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2 or newer") +
               " with OpenSSL's default ciphers");
}

TSSLContext::~TSSLContext() {
    SSL_CTX_free(ctx_);
}

void TSSLContext::UseCertificate(X509* certificate, EVP_PKEY* key, bool pkcs1Only) {
    std::lock_guard lock(state_->Mutex);
    state_->Client.Certificate = ShareX509(certificate);
    state_->Client.Key = SharePKey(key);
    state_->Client.Pkcs1Only = pkcs1Only;
}

TTLSCredentials TSSLContext::ClientCredentials() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Client;
}

// For example, "sslv23" upper-cases to "SSLV23", which is found at 6 and gives SSLv23. "TLSv1" is
// not found and gives SSLv3, and an empty word skips the search and also gives SSLv3.
std::uint8_t SSLMethodKindOfWord(std::string_view versionWord) {
    std::string word(versionWord);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static constexpr std::string_view Table = "SSLV2 SSLV23 SSLV3";
    std::size_t at = word.empty() ? std::string_view::npos : Table.find(word);
    if (at == 0) {
        return SSLv2;
    }
    if (at == 6) {
        return SSLv23;
    }
    return SSLv3;
}

bool InitSSLContext(std::string_view versionWord) {
    auto& p = Process();
    std::lock_guard lock(p.Mutex);
    // After the first success every call returns here, so the word is ignored and the context is
    // kept. After FreeSSLContext the next call loads again and makes a new context.
    if (p.Loaded) {
        return true;
    }
    if (!LoadOpenSSLLocked(p)) {
        return false;
    }
    if (!p.Current) {
        p.Current = std::make_shared<TSSLContext>(SSLMethodKindOfWord(versionWord));
    }
    return true;
}

bool InitDefaultSSLContext() {
    return InitSSLContext("SSLv3");
}

void FreeSSLContext() {
    auto& p = Process();
    std::lock_guard lock(p.Mutex);
    if (p.Loaded) {
        p.Loaded = false;
        p.Current.reset();
    }
}

std::shared_ptr<TSSLContext> CurrentSSLContext() {
    auto& p = Process();
    std::lock_guard lock(p.Mutex);
    return p.Current;
}

// The context is built before the lock is taken, so OpenSSL setup and its log line don't block
// other callers. This call neither loads OpenSSL nor sets Loaded.
void ReplaceSSLContext(int methodKind) {
    auto context = std::make_shared<TSSLContext>(methodKind);
    auto& p = Process();
    std::lock_guard lock(p.Mutex);
    p.Current = std::move(context);
}

bool SSLVerifyServer() {
    std::lock_guard lock(Process().Mutex);
    return Process().VerifyServer;
}

void SetSSLVerifyServer(bool verify) {
    std::lock_guard lock(Process().Mutex);
    Process().VerifyServer = verify;
}

std::string SSLServerURL() {
    std::lock_guard lock(Process().Mutex);
    return Process().ServerURL;
}

void SetSSLServerURL(std::string url) {
    std::lock_guard lock(Process().Mutex);
    Process().ServerURL = std::move(url);
}

std::string SSLCADir() {
    std::lock_guard lock(Process().Mutex);
    return Process().CADir;
}

void SetSSLCADir(std::string folder) {
    std::lock_guard lock(Process().Mutex);
    Process().CADir = std::move(folder);
}

int SSLLastError() {
    return lastError;
}

void SetSSLLastError(int code) {
    lastError = code;
}

// The credentials come from the current context, whose own mutex is taken inside the process lock.
TSSLConnectionSettings TSSLConnectionSettings::FromProcess() {
    auto& p = Process();
    std::lock_guard lock(p.Mutex);
    TSSLConnectionSettings settings;
    settings.Context = p.Current;
    settings.ServerURL = p.ServerURL;
    settings.CADir = p.CADir;
    settings.VerifyServer = p.VerifyServer;
    if (p.Current) {
        settings.Client = p.Current->ClientCredentials();
    }
    return settings;
}

std::string HostOfURL(std::string_view text) {
    std::size_t slashes = text.find("//");
    if (slashes != std::string_view::npos) {
        text.remove_prefix(slashes + 2);
    }
    text = text.substr(0, text.find('/'));
    text = text.substr(0, text.find(':'));
    if (std::count(text.begin(), text.end(), '.') >= 2) {
        text.remove_prefix(text.find('.') + 1);
    }
    return std::string(text);
}

std::string HostNameOfURL(std::string_view url) {
    std::size_t slashes = url.find("//");
    if (slashes != std::string_view::npos) {
        url.remove_prefix(slashes + 2);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    std::size_t at = url.rfind('@');
    if (at != std::string_view::npos) {
        url.remove_prefix(at + 1);
    }
    if (!url.empty() && url.front() == '[') {
        std::size_t close = url.find(']');
        return std::string(url.substr(1, close == std::string_view::npos ? url.npos : close - 1));
    }
    return std::string(url.substr(0, url.find(':')));
}

int ConfiguredTLSMinVersion() {
    std::string word = IniReadString(GetConfFileName(), SectionGeneral, "TLSMinVersion", "TLSv1.2");
    return SameText(word, "TLSv1.3") ? TLS1_3_VERSION : TLS1_2_VERSION;
}

} // namespace eqir
