// Any bytes as a PKCS#7 file: the check answers with a result and a recorded text, never a
// crash; content is extracted only when the signatures hold.

#include "common/fuzz_dictionary.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "crypto/trust_store.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// OpenSSL is the system's library and gives no coverage of its own: a walk over the DER
// tree, branching on tags, lengths and depth, tells the fuzzer which structures it reached.
int WalkDer(const std::uint8_t* data, std::size_t size, int depth) {
    int shape = 0;
    std::size_t at = 0;
    for (int items = 0; at + 2 <= size && items < 32; ++items) {
        const std::uint8_t tag = data[at];
        std::size_t length = data[at + 1];
        std::size_t head = 2;
        if (length == 0x80)
            return shape | 0x1000; // indefinite length
        if (length > 0x80) {
            const std::size_t bytes = length & 0x7F;
            if (bytes > 4 || at + 2 + bytes > size)
                return shape | 0x2000;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                length = (length << 8) | data[at + 2 + i];
            head += bytes;
        }
        if (length > size - at - head)
            return shape | 0x4000; // cut short
        switch (tag) {
        case 0x30: shape |= 1; break;
        case 0x31: shape |= 2; break;
        case 0xA0: shape |= 4; break;
        case 0xA1: shape |= 8; break;
        case 0x06: shape |= 0x10; break;
        case 0x04: shape |= 0x20; break;
        case 0x02: shape |= 0x40; break;
        case 0x03: shape |= 0x80; break;
        case 0x05: shape |= 0x100; break;
        case 0x17: case 0x18: shape |= 0x200; break;
        default: shape |= 0x400;
        }
        if ((tag & 0x20) && depth < 8)
            shape ^= WalkDer(data + at + head, length, depth + 1) << 1;
        at += head + length;
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    eqir::fuzz::AddDictionary(argc, argv);
    return 0;
}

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
    static volatile int shape;
    shape = WalkDer(data, size, 0);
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
