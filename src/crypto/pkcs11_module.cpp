/*
 * Keeps one process-wide record of the PKCS#11 module (its name, dlopen handle, function list,
 * initialised flag and load count) and moves it through load, C_Initialize, C_Finalize and unload,
 * each step under TokenMutex. A load resolves C_GetFunctionList and accepts the module only when
 * every 2.x entry in the list is non-null, so callers of Pkcs11Functions need not test each
 * pointer. InitPkcs11 loads on demand before initialising, and ShutdownPkcs11 finalises, unloads
 * and then drops the certificate listing. Errors go through the calling thread's
 * TPkcs11ErrorState, and InitPkcs11 and FinalizePkcs11 answer from its failed flag.
 */
#include "crypto/pkcs11_module.h"

#include "crypto/token_certificates.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>

namespace eqir {
namespace {

// Vendor flags that "settoki" modules expect at initialisation.
constexpr CK_FLAGS SettokiInitFlags = 142606336;

// Functions non-null means loaded. LoadCount grows on each successful load and is never reset.
// InitArgs is kept because FinalizePkcs11's fallback passes it again.
struct TModuleState {
    std::string Name = DefaultPkcs11ModuleName;
    void* Handle = nullptr;
    CK_FUNCTION_LIST* Functions = nullptr;
    bool Initialized = false;
    CK_C_INITIALIZE_ARGS InitArgs{};
    std::uint64_t LoadCount = 0;
};

TModuleState& Module() {
    static TModuleState state;
    return state;
}

// clang-format off
// Every function of the PKCS#11 2.x list but C_GetFunctionList.
#define EQIR_PKCS11_FUNCTIONS(X) \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) \
    X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) \
    X(C_GetOperationState) X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) \
    X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue) \
    X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) \
    X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) \
    X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) \
    X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) \
    X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) \
    X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover) \
    X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) \
    X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) \
    X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) \
    X(C_CancelFunction) X(C_WaitForSlotEvent)
// clang-format on

bool AllFunctionsPresent(const CK_FUNCTION_LIST& list) {
// Each listed name becomes one "&& list.name != nullptr" term after the leading true, so a single
// null entry makes the whole expression false.
#define EQIR_PRESENT(name) &&list.name != nullptr
    return true EQIR_PKCS11_FUNCTIONS(EQIR_PRESENT);
#undef EQIR_PRESENT
#undef EQIR_PKCS11_FUNCTIONS
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A module whose base name matches the vendor string checked here stays mapped; its handle is only
// forgotten. Both pointers are nulled in every case, so the module counts as unloaded.
void ReleaseHandle(TModuleState& module) {
    if (module.Handle && !IsVendorModule(module.Name, "gclib"))
        ::dlclose(module.Handle);
    module.Handle = nullptr;
    module.Functions = nullptr;
}

} // namespace

TPkcs11ErrorState& Pkcs11Errors() {
    thread_local TPkcs11ErrorState state;
    return state;
}

// In record mode Pkcs11Failed stays set until a caller clears it; the boolean results of
// InitPkcs11 and FinalizePkcs11 are read from it.
void ReportPkcs11Error(CK_RV rv, const std::string& text) {
    TPkcs11ErrorState& state = Pkcs11Errors();
    if (state.RaisePkcs11Errors)
        throw EPkcs11Error(rv, text);
    state.Pkcs11Failed = true;
    state.Pkcs11LastRV = rv;
    state.Pkcs11LastError = text;
}

std::string Pkcs11ErrorText(std::string text, CK_RV rv,
                            std::initializer_list<unsigned long> numbers) {
    // from moves past the inserted digits, so each "%d" takes the next number in order. Example:
    // "slot %d ... (rv - %xh)" with {3} and rv 0xE0 gives "slot 3 ... (rv - E0h)".
    std::size_t from = 0;
    for (unsigned long number : numbers) {
        const auto at = text.find("%d", from);
        if (at == std::string::npos)
            break;
        const std::string digits = std::to_string(number);
        text.replace(at, 2, digits);
        from = at + digits.size();
    }
    // Only the first "%xh" is replaced, after all "%d" replacements.
    if (const auto at = text.find("%xh"); at != std::string::npos) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lXh", static_cast<unsigned long>(rv));
        text.replace(at, 3, hex);
    }
    return text;
}

std::string Pkcs11ModuleName() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    return Module().Name;
}

bool SetPkcs11ModuleName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    // Refusing a change while loaded keeps Name equal to the module actually in memory.
    if (Module().Functions)
        return false;
    Module().Name = name;
    return true;
}

bool IsVendorModule(std::string_view moduleName, std::string_view vendor) {
    // Either slash counts as a separator, and the name is cut at its first dot: "C:\lib\x.v2.dll"
    // gives the base "x".
    const auto slash = moduleName.find_last_of("/\\");
    std::string_view base =
        slash == std::string_view::npos ? moduleName : moduleName.substr(slash + 1);
    base = base.substr(0, base.find('.'));
    return Lower(base) == Lower(vendor);
}

bool Pkcs11Loaded() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    return Module().Functions != nullptr;
}

bool Pkcs11Initialized() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    return Module().Initialized;
}

bool LoadPkcs11Module() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    TModuleState& module = Module();
    if (module.Functions)
        return true;
    // RTLD_NOW resolves all of the module's symbols at load, so a missing dependency fails here
    // rather than at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
    module.Handle = ::dlopen(module.Name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.Handle)
        return false;
    auto* getList =
        reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module.Handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    // A missing entry point, a failing call or a list with any null entry rejects the file and
    // releases its handle.
    if (getList && getList(&list) == CKR_OK && list && AllFunctionsPresent(*list)) {
        module.Functions = list;
        ++module.LoadCount;
        return true;
    }
    ReleaseHandle(module);
    return false;
}

std::uint64_t Pkcs11LoadCount() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    return Module().LoadCount;
}

void UnloadPkcs11Module() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    if (!Module().Functions)
        return;
    // A freshly loaded module needs C_Initialize again, so the initialised flag goes with the
    // handle.
    Module().Initialized = false;
    ReleaseHandle(Module());
}

bool InitPkcs11() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    TModuleState& module = Module();
    // Reset on every call, so InitArgs carries the vendor flags only when this module's name
    // matches.
    module.InitArgs.flags = 0;
    if (!LoadPkcs11Module()) {
        // The load failure is reported with rv 1; in record mode that sets Pkcs11Failed, so the
        // call answers false.
        ReportPkcs11Error(1, "PKCS11 library " + module.Name + " initialisation failed.");
        return !Pkcs11Errors().Pkcs11Failed;
    }
    if (module.Initialized)
        return !Pkcs11Errors().Pkcs11Failed;
    // A library that reports itself already initialised is accepted as initialised.
    const auto done = [](CK_RV rv) {
        return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    };
    // Starting from an error value makes the null-argument try run for modules that skip the
    // vendor branch. The order is vendor flags (one vendor only), then null arguments, then
    // InitArgs.
    CK_RV rv = CKR_GENERAL_ERROR;
    if (IsVendorModule(module.Name, "settoki")) {
        module.InitArgs.flags = SettokiInitFlags;
        rv = module.Functions->C_Initialize(&module.InitArgs);
    }
    if (!done(rv))
        rv = module.Functions->C_Initialize(nullptr);
    if (!done(rv))
        rv = module.Functions->C_Initialize(&module.InitArgs);
    if (done(rv))
        module.Initialized = true;
    else
        ReportPkcs11Error(rv, Pkcs11ErrorText("C_Initialize(nil) failed (rv - %xh)", rv));
    return !Pkcs11Errors().Pkcs11Failed;
}

bool FinalizePkcs11() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    TModuleState& module = Module();
    // When C_Finalize with null arguments is refused, it is retried with InitArgs and the second
    // result is ignored.
    if (module.Initialized && module.Functions) {
        if (module.Functions->C_Finalize(nullptr) != CKR_OK)
            module.Functions->C_Finalize(&module.InitArgs);
    }
    // Cleared in every case, so a later InitPkcs11 calls C_Initialize again.
    module.Initialized = false;
    return !Pkcs11Errors().Pkcs11Failed;
}

void ShutdownPkcs11() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    // Finalisation has to come before the unload, while the module's code is still mapped.
    // Forgetting the listing also replaces the selection, which wipes its PIN.
    FinalizePkcs11();
    UnloadPkcs11Module();
    ForgetTokenCertificates();
}

std::recursive_mutex& TokenMutex() {
    // Recursive, because locked functions here call one another: InitPkcs11 calls
    // LoadPkcs11Module, and ShutdownPkcs11 calls FinalizePkcs11 and UnloadPkcs11Module.
    static std::recursive_mutex mutex;
    return mutex;
}

CK_FUNCTION_LIST* Pkcs11Functions() {
    return Module().Functions;
}

} // namespace eqir
