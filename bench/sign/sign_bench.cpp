// The signing component beside the command line in the same run, on one core: a soft signing
// of 64 and 256 MiB beside `openssl cms -sign`, the Base64 copy beside `base64 -w0`, smart-card
// signatures of 1 KiB files on softhsm2 with a new component each (list, select, login, sign,
// check), and the certificate list with 1, 5 and 10 certificates on 1 and 2 tokens beside
// `pkcs11-tool --list-objects --type cert`.

#include "crypto/pkcs11_module.h"
#include "filing/sign/base64_copy.h"
#include "filing/sign/pin_guard.h"
#include "filing/sign/sign_component.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/string_utils.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/crypto/test_pki.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include "best_seconds.h"
#include "pattern_file.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

using namespace eqir;

// Password of the PKCS#12 file, given to the component as its security password.
constexpr const char* Password = "bench-secret";
// PIN of every softhsm token made here.
constexpr const char* Pin = "1234";
// Signatures in each timed pass; the printed rate is 100 divided by the pass's seconds.
constexpr int SmartSignatures = 100;

// Any failed step ends the program with status 1, naming the step.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_sign: %s failed\n", what);
        std::exit(1);
    }
}

// Signs a pattern file of mib << 20 bytes (64 gives 67,108,864) with a software key and compares
// it with openssl cms. It then Base64-copies the result and compares that with base64.
void SoftFigures(test::TempDir& dir, test::TTestPki& pki, std::size_t mib) {
    const std::string p12 = pki.MakePkcs12("signer", Password, false);
    const std::string in = dir.File("content.bin");
    bench::WritePatternFile(in, mib << 20);
    // The component is set up for a software key read from the PKCS#12 file with the password.
    Te3Sign sign;
    sign.InFileName = in;
    sign.OutFileName = dir.File("ours.p7");
    sign.SoftwareSecurity = true;
    sign.SoftwareKeyFileName = p12;
    sign.SecurityPassword.Assign(Password);
    sign.EnterSecurityPassword = true;
    sign.SecurityPasswordLevel = 0;
    const double ours = bench::BestSeconds([&] {
        sign.Sign();
        Check(!sign.Error, "Te3Sign.Sign");
    });
    // The same content is signed with SHA-256, no signed attributes, the content attached and DER
    // output.
    const double cli = bench::BestSeconds([&] {
        test::RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER",
                          "-md", "sha256", "-in", in, "-signer", pki.Pem("signer"), "-inkey",
                          pki.KeyOf("signer"), "-out", dir.File("cli.p7")});
    });
    // A ratio above 1 means the component was slower than openssl.
    std::printf("Sign %zu MiB: Te3Sign %.3f s, openssl cms %.3f s; ratio %.2f\n", mib, ours, cli,
                ours / cli);
    std::string error;
    // Copies ours.p7, the component's signature from above, so the copy depends on that signing
    // having succeeded.
    const double copy = bench::BestSeconds([&] {
        Check(WriteFileBase64(dir.File("ours.p7"), dir.File("ours.b64"), error), "WriteFileBase64");
    });
    // -w0 turns off line wrapping in base64's output.
    const double base64 = bench::BestSeconds(
        [&] { test::RunProgram({"base64", "-w0", dir.File("ours.p7")}, dir.File("cli.b64")); });
    std::printf("Base64 copy of %zu MiB: ours %.3f s, base64 -w0 %.3f s; ratio %.2f\n", mib, copy,
                base64, copy / base64);
}

// A token named bench holds the signer's certificate and key under the shared ID 01, and the
// PKCS#11 module is pointed at softhsm before any signing.
void SmartFigures(test::TempDir& dir, test::TTestPki& pki) {
    test::TSoftHsm hsm(dir.File("hsm"));
    hsm.InitToken("bench", Pin);
    hsm.ImportCertificate("bench", Pin, pki.Der("signer"), "01", "signer");
    hsm.ImportPrivateKey("bench", Pin, pki.KeyOf("signer"), "01", "signer key");
    SetPkcs11ModuleName(test::SoftHsmModule());
    const std::string in = dir.File("small.bin");
    bench::WritePatternFile(in, 1024);
    const double took = bench::BestSeconds(
        [&] {
            for (int i = 0; i < SmartSignatures; ++i) {
                // A new component for every signature, so each one repeats the list, select, login
                // and sign steps.
                Te3Sign sign;
                sign.InFileName = in;
                sign.OutFileName = dir.File("small.p7");
                sign.SetCertIndex(CheckerSingleCertIndex());
                sign.SecurityPin.Assign(Pin);
                sign.Sign();
                Check(!sign.Error, "smart-card Sign");
            }
        },
        1);
    std::printf("Smart-card signatures of 1 KiB (softhsm2, RSA-2048, new component each): %.0f/s\n",
                SmartSignatures / took);

    // Six combinations: 1 or 2 tokens, each holding 1, 5 or 10 copies of the signer certificate.
    for (int tokens : {1, 2}) {
        for (int perToken : {1, 5, 10}) {
            // Each combination gets its own softhsm folder, so tokens from earlier combinations
            // are not in it.
            const auto folder = dir.File("hsm-" + std::to_string(tokens) + "-" +
                                         std::to_string(perToken));
            ShutdownPkcs11();
            test::TSoftHsm many(folder);
            for (int t = 0; t < tokens; ++t) {
                const std::string label = "token" + std::to_string(t);
                many.InitToken(label, Pin);
                // IDs run from "00" to "09", with the same certificate imported under each.
                for (int c = 0; c < perToken; ++c)
                    many.ImportCertificate(label, Pin, pki.Der("signer"), "0" + std::to_string(c),
                                           "cert" + std::to_string(c));
            }
            std::size_t entries = 0;
            const double ours = bench::BestSeconds([&] {
                const std::string list = ReadSmartcardCertList();
                entries = static_cast<std::size_t>(CountEntries(list));
            });
            // pkcs11-tool runs once per token, so its figure includes one process start per token.
            const double tool = bench::BestSeconds([&] {
                for (int t = 0; t < tokens; ++t)
                    test::RunProgram({"pkcs11-tool", "--module", test::SoftHsmModule(), "--token-label",
                                      "token" + std::to_string(t), "--list-objects", "--type",
                                      "cert"});
            });
            // Seconds are printed as milliseconds, and entries is the count from the component's
            // own list.
            std::printf("Certificate list, %d token(s) x %d: ours %.1f ms (%zu entries), "
                        "pkcs11-tool %.1f ms\n",
                        tokens, perToken, ours * 1e3, entries, tool * 1e3);
        }
    }
    ShutdownPkcs11();
}

} // namespace

int main(int argc, char** argv) {
    // "soft" or "smart" runs one half only.
    const std::string only = argc > 1 ? argv[1] : "";
    // Pins the process to the CPU it is running on at this moment.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    test::TempDir dir;
    test::TTestPki pki(dir.File("pki"));
    pki.MakeKey("signer");
    // The certificate is valid from a day before the run until 30 days after it.
    pki.MakeCertificate("signer", "signer", "/CN=Bench Signer", "", test::DaysFromNow(-1),
                        test::DaysFromNow(30), false);
    // Any argument other than "soft" or "smart" runs both halves.
    if (only != "smart") {
        SoftFigures(dir, pki, 64);
        SoftFigures(dir, pki, 256);
    }
    if (only != "soft")
        SmartFigures(dir, pki);
    return 0;
}
