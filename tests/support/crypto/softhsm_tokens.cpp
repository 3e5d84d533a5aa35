/*
 * Gives each test its own softhsm2 setup and puts objects on its tokens. The constructor writes a
 * configuration pointing at a token folder under the test folder and points SOFTHSM2_CONF at it
 * until the destructor restores the old value. Tokens and ordinary objects go through the
 * softhsm2-util and pkcs11-tool command lines, each logging to a file in the folder that Check
 * reads back on failure. Raw certificates go through the PKCS#11 module itself, loaded with
 * dlopen.
 */
#include "support/crypto/softhsm_tokens.h"

#include "support/crypto/test_pki.h"
#include "support/run_program.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace eqir::test {
namespace {

// A nonzero exit code raises with the whole log of the tool run, so the test failure shows the
// tool's own message.
void Check(int rc, const std::string& what, const std::string& log) {
    if (rc != 0) {
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        throw std::runtime_error(what + " failed: " + output);
    }
}

} // namespace

std::string SoftHsmModule() {
    return EQIR_SOFTHSM2_MODULE;
}
std::string CountingModule() {
    return EQIR_COUNTING_MODULE;
}

// The configuration is written before SOFTHSM2_CONF is set, so any softhsm2 load that follows
// reads this folder's token directory.
TSoftHsm::TSoftHsm(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_ + "/tokens");
    std::ofstream(folder_ + "/softhsm2.conf")
        << "directories.tokendir = " << folder_ << "/tokens\n"
        << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    // The old value is saved before setenv overwrites it, so the destructor can put it back or
    // remove the variable when there was none.
    if (const char* conf = std::getenv("SOFTHSM2_CONF")) {
        hadConf_ = true;
        previousConf_ = conf;
    }
    ::setenv("SOFTHSM2_CONF", (folder_ + "/softhsm2.conf").c_str(), 1);
}

TSoftHsm::~TSoftHsm() {
    if (hadConf_)
        ::setenv("SOFTHSM2_CONF", previousConf_.c_str(), 1);
    else
        ::unsetenv("SOFTHSM2_CONF");
}

void TSoftHsm::InitToken(const std::string& label, const std::string& userPin) {
    const std::string log = folder_ + "/softhsm2-util.log";
    Check(RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin",
                      SoPin, "--pin", userPin},
                     log, true),
          "softhsm2-util --init-token", log);
}

void TSoftHsm::Tool(const std::string& token, const std::string& userPin,
                    std::vector<std::string> args) const {
    // Every pkcs11-tool call names the softhsm2 module and the token by label and logs in with the
    // user PIN; the caller's arguments are appended after that.
    std::vector<std::string> full = {"pkcs11-tool", "--module", SoftHsmModule(), "--token-label",
                                     token,         "--login",  "--pin",         userPin};
    full.insert(full.end(), args.begin(), args.end());
    const std::string log = folder_ + "/pkcs11-tool.log";
    Check(RunProgram(full, log, true), "pkcs11-tool", log);
}

void TSoftHsm::ImportCertificate(const std::string& token, const std::string& userPin,
                                 const std::string& derFile, const std::string& idHex,
                                 const std::string& label) {
    Tool(token, userPin,
         {"--write-object", derFile, "--type", "cert", "--id", idHex, "--label", label});
}

void TSoftHsm::ImportPrivateKey(const std::string& token, const std::string& userPin,
                                const std::string& keyFile, const std::string& idHex,
                                const std::string& label) {
    // pkcs11-tool reads DER keys; the PKI writes PEM.
    const std::string der = folder_ + "/import-key.der";
    // The DER copy is a temporary file in the folder, removed again once pkcs11-tool has read it.
    RunOpenSsl({"pkey", "-in", keyFile, "-outform", "DER", "-out", der});
    Tool(token, userPin,
         {"--write-object", der, "--type", "privkey", "--id", idHex, "--label", label,
          "--usage-sign"});
    std::filesystem::remove(der);
}

void TSoftHsm::DeleteObject(const std::string& token, const std::string& userPin,
                            const std::string& type, const std::string& idHex) {
    Tool(token, userPin, {"--delete-object", "--type", type, "--id", idHex});
}

void TSoftHsm::WriteRawCertificate(const std::string& token, const std::string& userPin,
                                   const std::string& label, const std::string& id,
                                   const std::string& subject, const std::string& value) {
    // pkcs11-tool parses what it writes; raw values go in through the module itself, in a
    // separate load of it that is finalised again before the test's own use.
    void* module = ::dlopen(SoftHsmModule().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        throw std::runtime_error("cannot load softhsm2");
    CK_FUNCTION_LIST* f = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"))(&f);
    // C_Initialize fails with CKR_CRYPTOKI_ALREADY_INITIALIZED when the module is already
    // initialised in this process; only a CKR_OK result leads to C_Finalize below.
    const CK_RV initialised = f->C_Initialize(nullptr);
    CK_ULONG count = 0;
    // The first call asks only for the number of slots with a token present, and the second fills
    // a vector of that size.
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    bool written = false;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        f->C_GetTokenInfo(slot, &info);
        std::string tokenLabel(reinterpret_cast<char*>(info.label), sizeof info.label);
        // PKCS#11 token labels are fixed 32-byte fields padded with blanks, so trailing spaces are
        // cut before comparing; "tok" padded to 32 bytes compares as "tok".
        tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
        if (tokenLabel != token)
            continue;
        CK_SESSION_HANDLE session = 0;
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        f->C_Login(session, CKU_USER,
                   reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(userPin.data())),
                   userPin.size());
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        // The issuer is set to the subject bytes, so the object reads as self-issued whatever its
        // value holds.
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_SUBJECT, const_cast<char*>(subject.data()), subject.size()},
            {CKA_ISSUER, const_cast<char*>(subject.data()), subject.size()},
            {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE object = 0;
        // The count 8 is the number of entries in the attribute array above; `written` records the
        // result for the matching slot.
        written = f->C_CreateObject(session, attributes, 8, &object) == CKR_OK;
        f->C_Logout(session);
        f->C_CloseSession(session);
    }
    // dlclose follows C_Finalize, so the module is finalised before it is unloaded.
    if (initialised == CKR_OK)
        f->C_Finalize(nullptr);
    ::dlclose(module);
    if (!written)
        throw std::runtime_error("cannot write a raw certificate to " + token);
}

} // namespace eqir::test
