#pragma once
/// The smart-card vendor's PKCS#11 module: loading it by file name, initialising and
/// finalising the library, and how token errors are reported. The module and its state are
/// process-wide; every use of the token runs under TokenMutex. The error state and its
/// raise/record mode belong to the calling thread.

#include "platform/exception.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

/// A PKCS#11 error; the text names the failing call and its return value.
class EPkcs11Error : public Exception {
public:
    EPkcs11Error(CK_RV rv, const std::string& text) : Exception(text), RV(rv) {}
    CK_RV RV;
};

/// The calling thread's error state of the token operations.
struct TPkcs11ErrorState {
    /// Report errors as exceptions (true) or record them (false).
    bool RaisePkcs11Errors = true;
    /// An error was reported; cleared by a listing and by callers.
    bool Pkcs11Failed = false;
    /// Return value of the last reported error.
    CK_RV Pkcs11LastRV = 0;
    /// Text of the last error recorded without an exception (token-key callbacks report it
    /// after OpenSSL returns).
    std::string Pkcs11LastError;
};

/// The calling thread's state.
TPkcs11ErrorState& Pkcs11Errors();

/// Raises EPkcs11Error, or sets Pkcs11Failed, Pkcs11LastRV and Pkcs11LastError.
void ReportPkcs11Error(CK_RV rv, const std::string& text);
/// `text` with "%xh" replaced by the value in upper-case hexadecimal and "h" ("A0h"), and
/// each "%d" by the next of `numbers` in decimal.
std::string Pkcs11ErrorText(std::string text, CK_RV rv,
                            std::initializer_list<unsigned long> numbers = {});

/// The module name when none is configured.
inline constexpr const char* DefaultPkcs11ModuleName = "aetpkss1.dll";
/// File name or path of the module ("[PKCS11] Module").
std::string Pkcs11ModuleName();
/// Replaces the module name; false (and nothing changes) while a module is loaded.
bool SetPkcs11ModuleName(const std::string& name);

/// True when the module's base name without extension equals `vendor`, any case:
/// "/opt/card/SetTokI.so" is the vendor "settoki".
bool IsVendorModule(std::string_view moduleName, std::string_view vendor);

bool Pkcs11Loaded();
bool Pkcs11Initialized();

/// Loads the module (dlopen) and takes its function list; true when every PKCS#11 2.x
/// function is present. A file that is no PKCS#11 module leaves nothing loaded.
bool LoadPkcs11Module();
/// How often a module was loaded in this process: state tied to one load (a locked PIN)
/// ends when this changes.
std::uint64_t Pkcs11LoadCount();
/// Unloads the module; a "gclib" module is only forgotten, never unloaded.
void UnloadPkcs11Module();
/// Loads and initialises the library (up to three tries); an already initialised library
/// counts as initialised. Texts: "PKCS11 library <name> initialisation failed.",
/// "C_Initialize(nil) failed (rv - %xh)". Answers not Pkcs11Failed.
bool InitPkcs11();
/// Finalises the library when initialised; failures are ignored. Answers not Pkcs11Failed.
bool FinalizePkcs11();
/// At process end: finalise, unload, forget the listing and wipe the PIN.
void ShutdownPkcs11();

/// Held around every use of the token: sessions, logins, signatures, listing, selection.
std::recursive_mutex& TokenMutex();
/// The loaded module's functions; null when none is loaded. Use under TokenMutex.
CK_FUNCTION_LIST* Pkcs11Functions();

} // namespace eqir
