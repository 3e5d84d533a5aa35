/*
 * Keeps, for the gateway's sessions, a per-process HMAC-SHA256 key, a map of recently proven
 * passwords and a shared failure count. A login first asks IsPaused. A wrong password calls
 * Failed, which counts in the throttle and drops the name's cached proof. A right one calls
 * Succeeded and, through RememberProof, stores the keyed digest with an expiry. IsProven later
 * compares a fresh digest against that entry and drops it once expired. Only the proofs map is
 * guarded by mutex_ here; the throttle keeps its own count.
 */
#include "gateway/session/pms_login_guard.h"

#include "platform/exception.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace eqir {

// The key is drawn once per guard; without random bytes the constructor throws, so no guard exists
// with an undrawn key.
TPMSLoginGuard::TPMSLoginGuard(IClock& clock, TLoginThrottle& throttle)
    : clock_(clock), throttle_(throttle) {
    // A key of this process only: a cached digest is worth nothing outside it.
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw Exception("No random bytes for the gateway's login cache");
}

bool TPMSLoginGuard::IsPaused(const std::string& name) {
    // PauseSeconds is read on each call, so a changed setting applies to the next check.
    return throttle_.Paused(name, clock_.MonotonicNow(), std::chrono::seconds(PauseSeconds));
}

void TPMSLoginGuard::Failed(const std::string& name) {
    throttle_.Failed(name, clock_.MonotonicNow());
    // A failure also forgets the name's cached proof, so its next login must pass the full
    // password check.
    std::lock_guard lock(mutex_);
    proofs_.erase(name);
}

void TPMSLoginGuard::Succeeded(const std::string& name) { throttle_.Succeeded(name); }

std::string TPMSLoginGuard::Digest(const std::string& password) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed HMAC gives an empty string, which IsProven and RememberProof both treat as having
    // no digest.
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(password.data()), password.size(), out, &length))
        return {};
    return std::string(reinterpret_cast<const char*>(out), length);
}

bool TPMSLoginGuard::IsProven(const std::string& name, int uid, const std::string& stored,
                              const std::string& password) {
    // Zero or a negative CacheSeconds switches the cache off both ways.
    if (CacheSeconds <= 0)
        return false;
    const std::string digest = Digest(password);
    std::lock_guard lock(mutex_);
    auto it = proofs_.find(name);
    if (it == proofs_.end())
        return false;
    const TProof& p = it->second;
    // An expired entry is removed when it is looked up; until then it stays, unless it is
    // overwritten or a failure erases it.
    if (clock_.MonotonicNow() >= p.Until) {
        proofs_.erase(it);
        return false;
    }
    // A proof holds only for the same uid and the same stored value. The sizes are compared first
    // because CRYPTO_memcmp compares a fixed length, in time that does not depend on where the
    // bytes differ.
    return p.Uid == uid && p.Stored == stored && !digest.empty() && p.Digest.size() == digest.size() &&
           CRYPTO_memcmp(p.Digest.data(), digest.data(), digest.size()) == 0;
}

void TPMSLoginGuard::RememberProof(const std::string& name, int uid, const std::string& stored,
                                   const std::string& password) {
    if (CacheSeconds <= 0)
        return;
    const std::string digest = Digest(password);
    if (digest.empty())
        return;
    std::lock_guard lock(mutex_);
    // Expiry is CacheSeconds after now on the monotonic clock, e.g. 300 s; a new proof replaces
    // the name's old one.
    proofs_[name] = {uid, stored, digest, clock_.MonotonicNow() + std::chrono::seconds(CacheSeconds)};
}

} // namespace eqir
