// The counting pass-through module: softhsm2's function list with a few entries wrapped.

#include "support/crypto/counting_pkcs11.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace {

// target holds softhsm2's own functions, which the wrappers call. wrapped is that list with six
// entries replaced, and partial is wrapped without C_WaitForSlotEvent.
CK_FUNCTION_LIST target{};
CK_FUNCTION_LIST wrapped{};
CK_FUNCTION_LIST partial{};
// Set after the first successful load, so later calls hand out the same tables without loading
// again. A failed load leaves it false, so the next call tries again.
bool ready = false;

// Atomic so that calls from different threads count without a lock. The counts function reads each
// counter on its own, not as one snapshot.
std::atomic<long> openSession{0}, closeSession{0}, login{0}, logout{0}, signInit{0}, sign{0},
    lastMechanism{-1};

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE* session) {
    ++openSession;
    return target.C_OpenSession(slot, flags, application, notify, session);
}
CK_RV CloseSession(CK_SESSION_HANDLE session) {
    ++closeSession;
    return target.C_CloseSession(session);
}
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE type, CK_UTF8CHAR* pin, CK_ULONG length) {
    ++login;
    return target.C_Login(session, type, pin, length);
}
CK_RV Logout(CK_SESSION_HANDLE session) {
    ++logout;
    return target.C_Logout(session);
}
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    ++signInit;
    // A null mechanism leaves the last mechanism as it was.
    if (mechanism)
        lastMechanism = static_cast<long>(mechanism->mechanism);
    return target.C_SignInit(session, mechanism, key);
}
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
           CK_ULONG* signatureLength) {
    // Both calls of a signature (length, then bytes) count as one.
    if (signature)
        ++sign;
    return target.C_Sign(session, data, length, signature, signatureLength);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!ready) {
        // RTLD_LOCAL keeps softhsm2's symbols, its C_GetFunctionList among them, from being used
        // to resolve libraries loaded later.
        void* module = ::dlopen(EQIR_SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!module)
            return CKR_GENERAL_ERROR;
        auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST* real = nullptr;
        if (!get || get(&real) != CKR_OK)
            return CKR_GENERAL_ERROR;
        // The lists are copied, so the pointer handed out points into this module's own storage.
        target = *real;
        wrapped = *real;
        wrapped.C_OpenSession = OpenSession;
        wrapped.C_CloseSession = CloseSession;
        wrapped.C_Login = Login;
        wrapped.C_Logout = Logout;
        wrapped.C_SignInit = SignInit;
        wrapped.C_Sign = Sign;
        // Which list is handed out is decided on every call from the environment, so setting the
        // variable after the first load still changes what later callers get.
        partial = wrapped;
        partial.C_WaitForSlotEvent = nullptr;
        ready = true;
    }
    // A module of an older or broken build that lacks one function.
    *list = std::getenv("EQIR_COUNTING_PKCS11_INCOMPLETE") ? &partial : &wrapped;
    return CKR_OK;
}

__attribute__((visibility("default"))) void
eqir_counting_pkcs11_counts(eqir::test::TPkcs11CallCounts* counts) {
    counts->OpenSession = openSession;
    counts->CloseSession = closeSession;
    counts->Login = login;
    counts->Logout = logout;
    counts->SignInit = signInit;
    counts->Sign = sign;
    counts->LastMechanism = lastMechanism;
}

__attribute__((visibility("default"))) void eqir_counting_pkcs11_reset() {
    // Each counter is zeroed on its own, so a call that runs during the reset may be counted or
    // lost.
    openSession = closeSession = login = logout = signInit = sign = 0;
    lastMechanism = -1;
}
}
