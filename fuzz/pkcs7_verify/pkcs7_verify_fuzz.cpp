// Any bytes as a PKCS#7 file: the check answers with a result and a recorded text, never a
// crash; content is extracted only when the signatures hold.

#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "crypto/trust_store.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/eqir-fuzz-pkcs7-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    const std::string input = folder + "/input.p7";
    const std::string output = folder + "/content.bin";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::remove(output.c_str());
    eqir::CryptoErrors().RaiseCryptoErrors = false;
    const bool verified = eqir::VerifyPkcs7File(input, output, true);
    const bool written = ::access(output.c_str(), F_OK) == 0;
    if (verified != written || verified == eqir::CryptoErrors().CryptoFailed)
        std::abort();
    if (!verified && eqir::CryptoErrors().CryptoLastError.empty())
        std::abort();
    // An empty trust folder: nothing can chain.
    if (eqir::VerifyPkcs7Chain(input, folder + "/no-ca") == eqir::ChainValid)
        std::abort();
    return 0;
}
