/*
 * Lists the certificates of the tokens in the PKCS#11 slots that report one, keeps that listing
 * and the chosen entry (slot, key id, PIN) in process-wide state, and reads a certificate back
 * from a token by key id. Every public function takes TokenMutex, and the module has to be loaded
 * first: ListTokenCertificates reports an error when Pkcs11Functions is null. TTokenSession wraps
 * one session, and Close logs out before closing. ReadTokenAttribute uses PKCS#11's two-call
 * pattern, asking for the length before the value. Token errors go through ReportPkcs11Error with
 * texts built by Pkcs11ErrorText.
 */
#include "crypto/token_certificates.h"

#include "crypto/pkcs11_module.h"
#include "crypto/token_names.h"

namespace eqir {
namespace {

// Certificates holds what the last listing found. Selection's slot is also overwritten while
// listing.
struct TListingState {
    std::vector<CERT_INFO> Certificates;
    TTokenSelection Selection;
};

TListingState& Listing() {
    static TListingState state;
    return state;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// numbers fill the text's "%d" places in order, and rv fills "%xh".
void Report(CK_RV rv, const char* text, std::initializer_list<unsigned long> numbers = {}) {
    ReportPkcs11Error(rv, Pkcs11ErrorText(text, rv, numbers));
}

std::vector<CK_SLOT_ID> SlotsWithToken(CK_FUNCTION_LIST* f) {
    CK_ULONG count = 0;
    // A null buffer asks only for the count; the second call fills the vector. If tokens change
    // between the two calls, the second may fail, and the failure is reported with an empty
    // result.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        Report(rv, "C_GetSlotList(TRUE, nil, %d) failed (rv - %xh)", {count});
        return {};
    }
    std::vector<CK_SLOT_ID> slots(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        Report(rv, "C_GetSlotList(TRUE, pSlots, %d) failed", {count});
        return {};
    }
    // The count the module returns may be smaller than the buffer, so the vector is cut to it.
    slots.resize(count);
    return slots;
}

// Reads one attribute, reporting the text when the token refuses it; empty then.
std::string Attribute(TTokenSession& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      const char* errorText) {
    std::string value;
    const CK_RV rv = ReadTokenAttribute(session, object, type, value);
    if (rv != CKR_OK) {
        Report(rv, errorText);
        return {};
    }
    return value;
}

const char* const ValueErrorText =
    "C_GetAttributeValue(hSession, hObjects[0], attributes, 1) failed (rv - %xh)";

// Each refused attribute is reported on its own. In record mode the entry is kept with that field
// empty. The label is shortened to MaxTokenTextLength; subject, issuer and value are passed as raw
// DER to DescribeTokenCertificate.
CERT_INFO ReadCertificateInfo(TTokenSession& session, CK_OBJECT_HANDLE object) {
    CERT_INFO info;
    info.Label =
        TokenText(Attribute(session, object, CKA_LABEL,
                            "C_GetAttributeValue(CKO_CERTIFICATE,CKA_LABEL) failed (rv - %xh)"),
                  MaxTokenTextLength);
    info.KeyId = Attribute(session, object, CKA_ID,
                           "C_GetAttributeValue(CKO_CERTIFICATE,CKA_ID) failed (rv - %xh)");
    info.KeyIdLength = static_cast<std::uint32_t>(info.KeyId.size());
    const std::string subject =
        Attribute(session, object, CKA_SUBJECT,
                  "C_GetAttributeValue(CKO_CERTIFICATE,CKA_SUBJECT) failed (rv - %xh)");
    const std::string issuer =
        Attribute(session, object, CKA_ISSUER,
                  "C_GetAttributeValue(CKO_CERTIFICATE,CKA_ISSUER) failed (rv - %xh)");
    const std::string value = Attribute(session, object, CKA_VALUE, ValueErrorText);
    DescribeTokenCertificate(info, subject, issuer, value);
    return info;
}

// Lists one slot; false when its PIN was refused (the listing ends).
bool ListSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const TSecretText& pin,
              std::vector<CERT_INFO>& found) {
    // A blank card (no token initialised on it) holds no certificates and opens no session.
    CK_TOKEN_INFO tokenInfo{};
    // Only a token known to be uninitialised is skipped; when its info cannot be read, the slot is
    // still tried.
    const bool tokenRead = f->C_GetTokenInfo(slot, &tokenInfo) == CKR_OK;
    if (tokenRead && (tokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0)
        return true;
    // The label is a fixed-size field with no NUL, so its full length is passed.
    const std::string tokenLabel =
        tokenRead ? TokenText(std::string_view(reinterpret_cast<const char*>(tokenInfo.label),
                                               sizeof tokenInfo.label),
                              MaxTokenTextLength)
                  : std::string();
    CK_SLOT_INFO slotInfo{};
    // A slot whose info cannot be read counts as removable.
    const bool fixed =
        f->C_GetSlotInfo(slot, &slotInfo) == CKR_OK && (slotInfo.flags & CKF_REMOVABLE_DEVICE) == 0;
    TTokenSession session(f);
    const CK_RV opened = session.Open(slot);
    // Every slot tried overwrites the selected slot, so after a listing it holds the last slot
    // tried.
    Listing().Selection.Slot = slot;
    // A login happens only with a non-empty PIN; without one, the session sees only the token's
    // public objects.
    if (opened == CKR_OK && !pin.Empty()) {
        const CK_RV rv = session.Login(pin);
        // Returning false stops the loop in ListTokenCertificates, so no further slot sees a login
        // with this PIN.
        if (rv != CKR_OK) {
            session.Close();
            Report(rv, "C_Login(hSession, CKU_USER, pin, len) failed (rv - %xh)");
            return false;
        }
    }
    // An open failure is reported, but the listing goes on with the next slot.
    if (opened != CKR_OK) {
        Report(opened,
               "C_OpenSession(slot %d, CKF_SERIAL_SESSION, nil, nil, hSession) failed (rv - %xh)",
               {slot});
        return true;
    }
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    std::vector<CK_OBJECT_HANDLE> objects;
    // The result is not checked: FindTokenObjects reports its own failures and clears `objects`
    // first, so a failed search adds nothing.
    FindTokenObjects(session, search, 1, objects);
    for (CK_OBJECT_HANDLE object : objects) {
        found.push_back(ReadCertificateInfo(session, object));
        found.back().Slot = slot;
        found.back().FixedDevice = fixed;
        found.back().TokenLabel = tokenLabel;
    }
    return true;
}

} // namespace

// Any earlier session of this object is closed first, so one object holds at most one session.
CK_RV TTokenSession::Open(CK_SLOT_ID slot) {
    Close();
    if (!functions_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv =
        functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    open_ = rv == CKR_OK;
    return rv;
}

CK_RV TTokenSession::Login(const TSecretText& pin) {
    const std::string& text = pin.Reveal();
    CK_RV rv = functions_->C_Login(handle_, CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data())),
                                   text.size());
    // loggedIn_ is set only by this session's own login, so Close never logs out a login that
    // another session holds.
    loggedIn_ = rv == CKR_OK;
    // Another session of this process holds the login; it stays theirs to end.
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        rv = CKR_OK;
    return rv;
}

void TTokenSession::Close() {
    if (!open_)
        return;
    // The logout comes before the close, on the same handle.
    if (loggedIn_)
        functions_->C_Logout(handle_);
    functions_->C_CloseSession(handle_);
    open_ = false;
    loggedIn_ = false;
}

CK_RV FindTokenObjects(TTokenSession& session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                       std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    CK_FUNCTION_LIST* f = Pkcs11Functions();
    CK_RV rv = f->C_FindObjectsInit(session.Handle(), attributes, count);
    if (rv != CKR_OK) {
        Report(rv, "C_FindObjectsInit(hSession, attributes, 3) failed (rv - %xh)");
        return rv;
    }
    // At most MaxFoundObjects handles are fetched in one call; further matches are not read.
    std::vector<CK_OBJECT_HANDLE> handles(MaxFoundObjects);
    CK_ULONG fetched = 0;
    rv = f->C_FindObjects(session.Handle(), handles.data(), MaxFoundObjects, &fetched);
    if (rv != CKR_OK) {
        Report(rv, "C_FindObjects(hSession, handles, 10, count) failed (rv - %xh)");
        return rv;
    }
    // The bound guards against a module that claims more objects than the buffer holds.
    handles.resize(std::min(fetched, MaxFoundObjects));
    found = std::move(handles);
    rv = f->C_FindObjectsFinal(session.Handle());
    if (rv != CKR_OK)
        Report(rv, "C_FindObjectsFinal(hSession) failed  (rv - %xh)");
    return rv;
}

CK_RV ReadTokenAttribute(TTokenSession& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                         std::string& value) {
    CK_FUNCTION_LIST* f = Pkcs11Functions();
    value.clear();
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session.Handle(), object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    // An unavailable length, for example on a sensitive attribute, is returned as
    // CKR_ATTRIBUTE_TYPE_INVALID.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // The length is capped before allocating, so a token cannot make this allocate without bound.
    if (attribute.ulValueLen > MaxTokenAttributeLength)
        return CKR_BUFFER_TOO_SMALL;
    value.resize(attribute.ulValueLen);
    attribute.pValue = value.data();
    rv = f->C_GetAttributeValue(session.Handle(), object, &attribute, 1);
    // The second call may report a shorter length; the shorter one is kept, and on failure the
    // value is empty.
    value.resize(rv == CKR_OK ? std::min<CK_ULONG>(attribute.ulValueLen, value.size()) : 0);
    return rv;
}

bool ListTokenCertificates(const std::string& pin) {
    Lock lock(TokenMutex());
    TListingState& listing = Listing();
    // The list is emptied and the thread's failed flag cleared first, so a failed listing leaves
    // no old entries and an old failure does not end it.
    listing.Certificates.clear();
    Pkcs11Errors().Pkcs11Failed = false;
    CK_FUNCTION_LIST* f = Pkcs11Functions();
    if (!f) {
        Report(CKR_CRYPTOKI_NOT_INITIALIZED, "C_GetSlotList(TRUE, nil, %d) failed (rv - %xh)", {0});
        return false;
    }
    // This copy of the PIN is wiped when the function returns; the caller's string is not.
    const TSecretText secret(pin);
    const std::vector<CK_SLOT_ID> slots = SlotsWithToken(f);
    if (Pkcs11Errors().Pkcs11Failed)
        return false;
    for (CK_SLOT_ID slot : slots) {
        if (!ListSlot(f, slot, secret, listing.Certificates))
            return false;
    }
    return !Pkcs11Errors().Pkcs11Failed;
}

std::vector<CERT_INFO> TokenCertificates() {
    Lock lock(TokenMutex());
    return Listing().Certificates;
}

bool SelectTokenCertificate(int index, const std::string& pin) {
    Lock lock(TokenMutex());
    TListingState& listing = Listing();
    // The index counts from 1: with three entries only 1 to 3 are accepted, and 0 or 4 returns
    // false with nothing changed.
    if (index < 1 || static_cast<std::size_t>(index) > listing.Certificates.size())
        return false;
    const CERT_INFO& entry = listing.Certificates[static_cast<std::size_t>(index) - 1];
    listing.Selection.Pin.Assign(pin);
    listing.Selection.Slot = entry.Slot;
    listing.Selection.KeyId = entry.KeyId;
    return true;
}

TTokenSelection SelectedToken() {
    Lock lock(TokenMutex());
    // Returns a copy, PIN included.
    return Listing().Selection;
}

void ClearTokenPin() {
    Lock lock(TokenMutex());
    Listing().Selection.Pin.Clear();
}

void ForgetTokenCertificates() {
    Lock lock(TokenMutex());
    Listing().Certificates.clear();
    // TSecretText's assignment goes through Assign, which wipes the old PIN before taking the
    // empty one.
    Listing().Selection = TTokenSelection{};
}

X509Ptr LoadTokenCertificate(const std::string& keyId) {
    Lock lock(TokenMutex());
    // Uses the selection's slot, which SelectTokenCertificate sets or, after a listing, the last
    // slot tried.
    return LoadTokenCertificateAt(Listing().Selection.Slot, keyId);
}

X509Ptr LoadTokenCertificateAt(CK_SLOT_ID slot, const std::string& keyId) {
    Lock lock(TokenMutex());
    CK_FUNCTION_LIST* f = Pkcs11Functions();
    // Any failure recorded on this thread, by earlier calls as well, returns null without a new
    // report.
    if (Pkcs11Errors().Pkcs11Failed || !f)
        return nullptr;
    if (IsVendorModule(Pkcs11ModuleName(), "CardOS_PKCS11")) {
        // These modules find the token's objects only after the slot list was read.
        SlotsWithToken(f);
        if (Pkcs11Errors().Pkcs11Failed)
            return nullptr;
    }
    TTokenSession session(f);
    const CK_RV opened = session.Open(slot);
    if (opened != CKR_OK) {
        Report(opened,
               "C_OpenSession(slot %d, CKF_SERIAL_SESSION, nil, nil, hSession) failed (rv - %xh)",
               {slot});
        return nullptr;
    }
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // The search matches both the certificate class and the exact key id bytes.
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_ID, const_cast<char*>(keyId.data()), keyId.size()},
    };
    std::vector<CK_OBJECT_HANDLE> found;
    // Only the first match is used.
    if (FindTokenObjects(session, search, 2, found) != CKR_OK || found.empty())
        return nullptr;
    std::string value;
    const CK_RV rv = ReadTokenAttribute(session, found.front(), CKA_VALUE, value);
    if (rv != CKR_OK) {
        Report(rv, ValueErrorText);
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    // d2i_X509 advances p past the DER. A decoding failure is reported with CKR_OK, because no
    // token call failed.
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(value.size())));
    if (!certificate)
        ReportPkcs11Error(CKR_OK, "Certificate decoding error");
    return certificate;
}

} // namespace eqir
