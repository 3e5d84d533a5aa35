/*
 * Reads the counting module's counters from a test. It finds the module that the code under test
 * already loaded, calls the module's exported count or reset function, and drops the extra handle.
 * Both throw when the module is not loaded.
 */
#include "support/crypto/counting_pkcs11.h"

#include <dlfcn.h>

#include <stdexcept>

namespace eqir::test {
namespace {

// The already loaded module (the code under test loaded it by the same path).
void* Loaded(const std::string& modulePath) {
    void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module)
        throw std::runtime_error("the counting module is not loaded");
    return module;
}

} // namespace

TPkcs11CallCounts CountingPkcs11Counts(const std::string& modulePath) {
    void* module = Loaded(modulePath);
    TPkcs11CallCounts counts;
    reinterpret_cast<void (*)(TPkcs11CallCounts*)>(::dlsym(module, "eqir_counting_pkcs11_counts"))(
        &counts);
    ::dlclose(module);
    return counts;
}

void ResetCountingPkcs11(const std::string& modulePath) {
    void* module = Loaded(modulePath);
    reinterpret_cast<void (*)()>(::dlsym(module, "eqir_counting_pkcs11_reset"))();
    ::dlclose(module);
}

} // namespace eqir::test
