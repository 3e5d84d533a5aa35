/*
 * Keeps one process-wide table of PIN outcomes per PKCS#11 module and slot, guarded by a mutex.
 * Check is asked before a login and Record afterwards, so that a PIN the token refused is not sent
 * again and a locked slot is refused until the module is loaded again. PINs are compared only as
 * SHA-256 hashes of a random per-process salt followed by the PIN.
 */
#include "filing/sign/pin_guard.h"

#include "crypto/pkcs11_module.h"
#include "platform/exception.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace eqir {

TPinGuard& TPinGuard::Instance() {
    // A function-local static is built once, safely between threads; should the constructor throw,
    // the next call tries to build it again.
    static TPinGuard guard;
    return guard;
}

TPinGuard::TPinGuard() {
    // A fresh salt in each process means no stored hash matches a hash from another process.
    if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1)
        throw Exception("No random salt for the PIN guard");
}

bool TPinGuard::IsRefusedPin(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

TPinGuard::Digest TPinGuard::Hash(const TSecretText& pin) const {
    Digest digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The && chain stops at the first failing step; the context is freed in every case, null
    // included, before a failure throws.
    const bool done = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, salt_.data(), salt_.size()) == 1 &&
                      EVP_DigestUpdate(context, pin.Reveal().data(), pin.Reveal().size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!done)
        throw Exception("SHA-256 failed in the PIN guard");
    return digest;
}

// The module name in the key keeps the same slot number under another module in its own entry.
TPinGuard::Key TPinGuard::KeyOf(CK_SLOT_ID slot) { return {Pkcs11ModuleName(), slot}; }

CK_RV TPinGuard::Check(CK_SLOT_ID slot, const TSecretText& pin) {
    // Hashing before taking the lock keeps the locked section short.
    const Digest digest = Hash(pin);
    const Key key = KeyOf(slot);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return CKR_OK;
    TEntry& entry = found->second;
    if (entry.Locked) {
        // A reloaded module may sit in front of a card whose PIN was reset meanwhile.
        if (entry.LoadCount == Pkcs11LoadCount())
            return CKR_PIN_LOCKED;
        entries_.erase(found);
        return CKR_OK;
    }
    // CRYPTO_memcmp compares in a time that does not depend on where the hashes differ.
    if (entry.HasRefusedPin && CRYPTO_memcmp(entry.RefusedPin.data(), digest.data(),
                                             digest.size()) == 0)
        return CKR_PIN_INCORRECT;
    return CKR_OK;
}

void TPinGuard::Record(CK_SLOT_ID slot, const TSecretText& pin, CK_RV rv) {
    const Key key = KeyOf(slot);
    if (IsRefusedPin(rv)) {
        const Digest digest = Hash(pin);
        std::lock_guard<std::mutex> lock(mutex_);
        // A refusal keeps the entry's Locked flag as it was.
        TEntry& entry = entries_[key];
        entry.RefusedPin = digest;
        entry.HasRefusedPin = true;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Any other answer, neither a refusal, a lock nor success, leaves the table as it is.
    if (rv == CKR_PIN_LOCKED) {
        TEntry& entry = entries_[key];
        entry.Locked = true;
        entry.LoadCount = Pkcs11LoadCount();
    } else if (rv == CKR_OK) {
        entries_.erase(key);
    }
}

void TPinGuard::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

} // namespace eqir
