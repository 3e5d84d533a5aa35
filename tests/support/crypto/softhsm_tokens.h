#pragma once
/// softhsm2 tokens for one test: a configuration and token folder inside the test's temp
/// folder (SOFTHSM2_CONF points there while the object lives), tokens made with softhsm2-util
/// and objects loaded with pkcs11-tool, or written raw where a test needs bad values.

#include <string>
#include <vector>

namespace eqir::test {

/// The softhsm2 PKCS#11 module.
std::string SoftHsmModule();
/// The counting pass-through module in front of softhsm2 (see counting_pkcs11.h).
std::string CountingModule();

class TSoftHsm {
public:
    static constexpr const char* SoPin = "so-pin-1234";

    explicit TSoftHsm(const std::string& folder);
    ~TSoftHsm();
    TSoftHsm(const TSoftHsm&) = delete;
    TSoftHsm& operator=(const TSoftHsm&) = delete;

    /// A new token in the next free slot.
    void InitToken(const std::string& label, const std::string& userPin);
    /// Loads a DER certificate with the key id (hex) and object label.
    void ImportCertificate(const std::string& token, const std::string& userPin,
                           const std::string& derFile, const std::string& idHex,
                           const std::string& label);
    /// Loads a private key file (PEM) as a token object with the key id (hex).
    void ImportPrivateKey(const std::string& token, const std::string& userPin,
                          const std::string& keyFile, const std::string& idHex,
                          const std::string& label);
    /// Deletes the object of the type ("cert", "privkey") with the key id.
    void DeleteObject(const std::string& token, const std::string& userPin, const std::string& type,
                      const std::string& idHex);
    /// Writes a certificate object with these raw attribute bytes, valid or not.
    void WriteRawCertificate(const std::string& token, const std::string& userPin,
                             const std::string& label, const std::string& id,
                             const std::string& subject, const std::string& value);

private:
    void Tool(const std::string& token, const std::string& userPin,
              std::vector<std::string> args) const;

    std::string folder_;
    std::string previousConf_;
    bool hadConf_ = false;
};

} // namespace eqir::test
