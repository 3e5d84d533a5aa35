#pragma once
/// A PKCS#11 module for tests that passes every call on to softhsm2 and counts the calls a
/// signature makes. Load it by its path like any module; read the counts through the same
/// path with CountingPkcs11Counts. With EQIR_COUNTING_PKCS11_INCOMPLETE set in the
/// environment its function list lacks C_WaitForSlotEvent.

#include <string>

namespace eqir::test {

struct TPkcs11CallCounts {
    long OpenSession = 0;
    long CloseSession = 0;
    long Login = 0;
    long Logout = 0;
    long SignInit = 0;
    long Sign = 0;
    /// Mechanism of the last C_SignInit (CKM_RSA_PKCS 1, CKM_RSA_X_509 3).
    long LastMechanism = -1;
};

/// The counts since the module was loaded or last reset.
TPkcs11CallCounts CountingPkcs11Counts(const std::string& modulePath);
void ResetCountingPkcs11(const std::string& modulePath);

} // namespace eqir::test

extern "C" {
/// The module's own entry points beside C_GetFunctionList.
void eqir_counting_pkcs11_counts(eqir::test::TPkcs11CallCounts* counts);
void eqir_counting_pkcs11_reset();
}
