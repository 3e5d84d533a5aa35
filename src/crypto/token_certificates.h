#pragma once
/// Certificates on the tokens of a PKCS#11 module: listing them over all slots, selecting one
/// (slot, key id, PIN) for signing, and reading one by its key id. Sessions live only inside
/// one call; errors go through ReportPkcs11Error.

#include "crypto/openssl_ptr.h"
#include "crypto/secret_text.h"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eqir {

/// One certificate object found on a token.
struct CERT_INFO {
    /// CKA_LABEL as token text.
    std::string Label;
    /// The label of the token holding the certificate.
    std::string TokenLabel;
    CK_SLOT_ID Slot = 0;
    /// CKA_ID bytes.
    std::string KeyId;
    std::uint32_t KeyIdLength = 0;
    /// Name summaries of CKA_SUBJECT and CKA_ISSUER.
    std::string Subject;
    std::string Issuer;
    /// One-line issuer of the decoded certificate.
    std::string IssuerLine;
    /// The slot's information was read and it is not a removable device.
    bool FixedDevice = false;
    /// Key-usage bits of the decoded certificate (0x80 digital signature, 0x40 non-repudiation).
    std::uint32_t KeyUsage = 0;
};

/// The token and key a signature uses, with the PIN to log in.
struct TTokenSelection {
    CK_SLOT_ID Slot = 0;
    std::string KeyId;
    TSecretText Pin;
};

/// Objects fetched per search; more are ignored.
inline constexpr CK_ULONG MaxFoundObjects = 10;
/// Longest attribute value read from a token; a longer one is refused as too large.
inline constexpr CK_ULONG MaxTokenAttributeLength = 1 << 20;

/// Lists the certificates of every slot with a token, in slot order, logging in when the PIN
/// is not empty; slots whose token is not initialised are passed over. Starts from an empty
/// list and clears Pkcs11Failed. A refused PIN ends the
/// listing with false. Answers not Pkcs11Failed.
bool ListTokenCertificates(const std::string& pin);
/// The last listing's certificates.
std::vector<CERT_INFO> TokenCertificates();
/// Selects the index-th listed certificate (from 1) with the PIN; false when there is none.
bool SelectTokenCertificate(int index, const std::string& pin);
/// A copy of the current selection.
TTokenSelection SelectedToken();
/// Empties the selected PIN (after the token refused it).
void ClearTokenPin();
/// Forgets the listing and the selection, wiping the PIN.
void ForgetTokenCertificates();

/// The certificate with this key id on the selected slot; none when not found or on error
/// ("Certificate decoding error" for a value that is no DER certificate). Nothing runs when
/// Pkcs11Failed is already set. No login: certificates are public objects.
X509Ptr LoadTokenCertificate(const std::string& keyId);
/// The same on a given slot.
X509Ptr LoadTokenCertificateAt(CK_SLOT_ID slot, const std::string& keyId);

/// A session of one call: closed (after logging out, when it logged in) when it goes.
class TTokenSession {
public:
    explicit TTokenSession(CK_FUNCTION_LIST* functions) : functions_(functions) {}
    ~TTokenSession() { Close(); }
    TTokenSession(const TTokenSession&) = delete;
    TTokenSession& operator=(const TTokenSession&) = delete;

    CK_RV Open(CK_SLOT_ID slot);
    CK_RV Login(const TSecretText& pin);
    void Close();
    bool IsOpen() const { return open_; }
    CK_SESSION_HANDLE Handle() const { return handle_; }

private:
    CK_FUNCTION_LIST* functions_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool open_ = false;
    bool loggedIn_ = false;
};

/// Finds up to MaxFoundObjects objects matching the template into `found`, reporting the
/// listing's texts; answers the first failing call's value (CKR_OK when none failed).
CK_RV FindTokenObjects(TTokenSession& session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                       std::vector<CK_OBJECT_HANDLE>& found);
/// Reads one attribute, asking its length first; CKR_BUFFER_TOO_SMALL above
/// MaxTokenAttributeLength.
CK_RV ReadTokenAttribute(TTokenSession& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                         std::string& value);

} // namespace eqir
