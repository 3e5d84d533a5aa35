// Signing and verifying 64 MiB as PKCS#7 beside the openssl command line doing the same in
// the same run (best of a few runs each, wall time), and token signatures on softhsm2
// (RSA-2048) through the token-backed key with a session per signature, beside signatures in
// one held session. Runs on one core.

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "crypto/pkcs7_files.h"
#include "crypto/token_certificates.h"
#include "crypto/token_keys.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/crypto/test_pki.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <openssl/evp.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace eqir;
using Clock = std::chrono::steady_clock;

// Times the program's PKCS#7 signing and verifying of a generated file against the openssl cms
// command, then RSA signatures on a softhsm2 token. main pins the run to the core it starts on,
// builds a test PKI with one signer key and certificate, and runs one half or both depending on
// the first argument. The PKCS#7 half keeps the best wall time of Runs attempts per operation and
// prints ratios against the command line. The token half imports the signer into a fresh token and
// signs through the token-backed EVP key, then with direct PKCS#11 calls in one logged-in session.
// Calls checked by Check end the run with status 1.
constexpr std::size_t ContentSize = 64u << 20;
// Attempts per PKCS#7 figure; Best keeps the fastest.
constexpr int Runs = 3;
constexpr int Signatures = 300;
constexpr const char* Password = "bench-secret";
constexpr const char* Pin = "1234";

// Wall time on the steady clock, so clock adjustments during a run do not skew it.
double Seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: what the work costs on one core, whatever else runs.
double CpuSeconds(const std::function<void()>& run) {
    // The nanosecond difference may be negative but the sum still comes out right: 1.9 s to 2.1 s
    // gives 1 + (-0.8) = 0.2 s.
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    run();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

double Best(const std::function<void()>& run) {
    // Larger than any real run, so the first attempt always replaces it.
    double best = 1e30;
    for (int i = 0; i < Runs; ++i)
        best = std::min(best, Seconds(run));
    return best;
}

void WritePattern(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    // A xorshift generator with a fixed seed, so the content is the same in every run.
    std::uint64_t x = 88172645463325252ull;
    // Only whole 8-byte words are written; a size that is not a multiple of 8 would leave a zero
    // tail, which 64 MiB never does.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_crypto: %s failed\n", what);
        std::exit(1);
    }
}

void Pkcs7Figures(test::TempDir& dir, test::TTestPki& pki) {
    const std::string p12 = pki.MakePkcs12("signer", Password, false);
    const std::string in = dir.File("content.bin");
    WritePattern(in, ContentSize);
    const double sign = Best(
        [&] { Check(SignFileToPkcs7(p12, Password, in, dir.File("ours.p7")), "SignFileToPkcs7"); });
    const double cliSign = Best([&] {
        test::RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER",
                          "-in", in, "-signer", pki.Pem("signer"), "-inkey", pki.KeyOf("signer"),
                          "-out", dir.File("cli.p7")});
    });
    const double verify = Best([&] {
        Check(VerifyPkcs7File(dir.File("ours.p7"), dir.File("ours.out"), true), "VerifyPkcs7File");
    });
    const double cliVerify = Best([&] {
        // Verifies our own output, so both verifiers read the same input; -noverify skips the
        // certificate chain.
        test::RunOpenSsl({"cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
                          dir.File("ours.p7"), "-out", dir.File("cli.out")});
    });
    // Decimal megabytes: 67,108,864 bytes is about 67.1 MB. A ratio above 1 means ours is slower.
    const double mb = static_cast<double>(ContentSize) / 1e6;
    std::printf("PKCS#7 sign 64 MiB:    ours %.3f s (%.0f MB/s), openssl cms %.3f s; ratio %.2f\n",
                sign, mb / sign, cliSign, sign / cliSign);
    std::printf("PKCS#7 verify 64 MiB:  ours %.3f s (%.0f MB/s), openssl cms %.3f s; ratio %.2f\n",
                verify, mb / verify, cliVerify, verify / cliVerify);
}

void TokenFigures(test::TempDir& dir, test::TTestPki& pki) {
    test::TSoftHsm hsm(dir.File("hsm"));
    hsm.InitToken("bench", Pin);
    hsm.ImportCertificate("bench", Pin, pki.Der("signer"), "01", "signer");
    hsm.ImportPrivateKey("bench", Pin, pki.KeyOf("signer"), "01", "signer key");
    SetPkcs11ModuleName(test::SoftHsmModule());
    // The order matters: the module name must be set before InitPkcs11, and a certificate must be
    // selected before MakeTokenBackedKeys.
    Check(InitPkcs11() && ListTokenCertificates("") && SelectTokenCertificate(1, Pin), "token");
    auto keys = MakeTokenBackedKeys();
    Check(keys->PrivateKey != nullptr, "MakeTokenBackedKeys");

    // SHA-256 digest size; only the first bytes are set, as the content does not matter to the
    // timing.
    unsigned char digest[32] = {1, 2, 3};
    unsigned char signature[512];
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys->PrivateKey.get(), nullptr);
    Check(EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1,
          "sign init");
    double perSessionCpu = 0;
    // Wall time wraps the CPU time of the same loop, so the gap between the two rates is time the
    // thread spent waiting.
    const double perSession = Seconds([&] {
        perSessionCpu = CpuSeconds([&] {
            for (int i = 0; i < Signatures; ++i) {
                // Reset each pass because EVP_PKEY_sign overwrites it with the signature length.
                std::size_t length = sizeof signature;
                Check(EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) == 1, "sign");
            }
        });
    });
    EVP_PKEY_CTX_free(ctx);

    // The same signature in one session held open and logged in.
    double held = 0;
    {
        // Held for the whole block so no other token call can interleave with this session.
        std::lock_guard<std::recursive_mutex> lock(TokenMutex());
        CK_FUNCTION_LIST* f = Pkcs11Functions();
        TTokenSession session(f);
        const TTokenSelection selection = SelectedToken();
        Check(session.Open(selection.Slot) == CKR_OK && session.Login(selection.Pin) == CKR_OK,
              "session");
        // Matches any private key; the fresh token holds only the imported one.
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
        std::vector<CK_OBJECT_HANDLE> found;
        Check(FindTokenObjects(session, search, 1, found) == CKR_OK && !found.empty(), "key");
        // Sized as a SHA-256 DigestInfo (19-byte prefix plus 32-byte digest), because CKM_RSA_PKCS
        // pads its input but does not hash it.
        unsigned char input[51] = {0x30, 0x31};
        held = Seconds([&] {
            for (int i = 0; i < Signatures; ++i) {
                // Each C_Sign ends the signing operation, so every signature needs its own
                // C_SignInit.
                CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                CK_ULONG length = sizeof signature;
                Check(f->C_SignInit(session.Handle(), &mechanism, found.front()) == CKR_OK &&
                          f->C_Sign(session.Handle(), input, sizeof input, signature, &length) ==
                              CKR_OK,
                      "held sign");
            }
        });
    }
    // Rates are signatures per second: 300 signatures in 1.5 s print as 200/s.
    std::printf("Token RSA-2048 signatures (softhsm2): %.0f/s with a session and login each "
                "(%.0f/s of one core's CPU time), %.0f/s in one held session\n",
                Signatures / perSession, Signatures / perSessionCpu, Signatures / held);
    ShutdownPkcs11();
}

} // namespace

int main(int argc, char** argv) {
    // "pkcs7" or "token" runs one half only.
    const std::string only = argc > 1 ? argv[1] : "";
    // One core, as the figures promise.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    test::TempDir dir;
    test::TTestPki pki(dir.File("pki"));
    pki.MakeKey("signer");
    pki.MakeCertificate("signer", "signer", "/CN=Bench Signer", "", test::DaysFromNow(-1),
                        test::DaysFromNow(30), false);
    // Any argument other than "token" or "pkcs7", or none, runs both halves.
    if (only != "token")
        Pkcs7Figures(dir, pki);
    if (only != "pkcs7")
        TokenFigures(dir, pki);
    return 0;
}
