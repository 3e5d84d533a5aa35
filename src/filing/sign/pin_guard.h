#pragma once
/// Keeps a refused smart-card PIN from being tried again: every failed try counts against the
/// card's PIN counter, and a server that retries a stored wrong PIN on each send locks the
/// card. Process-wide, per module and slot; a PIN is kept only as a salted SHA-256.

#include "crypto/secret_text.h"

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace eqir {

class TPinGuard {
public:
    /// The process's guard.
    static TPinGuard& Instance();

    /// CKR_OK when the PIN may be tried on the slot; CKR_PIN_INCORRECT when the token refused
    /// this same PIN last; CKR_PIN_LOCKED when the slot's PIN locked since the module was loaded.
    CK_RV Check(CK_SLOT_ID slot, const TSecretText& pin);
    /// Notes the token's answer to a login with the PIN: a refusal (incorrect, invalid, length
    /// out of range) keeps the PIN's hash, a lock locks the slot, success forgets the slot.
    void Record(CK_SLOT_ID slot, const TSecretText& pin, CK_RV rv);
    /// Forgets every slot.
    void Reset();

    /// True for the answers that refuse the PIN itself.
    static bool IsRefusedPin(CK_RV rv);

private:
    using Digest = std::array<unsigned char, 32>;
    struct TEntry {
        Digest RefusedPin{};
        bool HasRefusedPin = false;
        bool Locked = false;
        std::uint64_t LoadCount = 0;
    };
    using Key = std::pair<std::string, CK_SLOT_ID>;

    TPinGuard();
    Digest Hash(const TSecretText& pin) const;
    static Key KeyOf(CK_SLOT_ID slot);

    std::mutex mutex_;
    std::array<unsigned char, 16> salt_{};
    std::map<Key, TEntry> entries_;
};

} // namespace eqir
