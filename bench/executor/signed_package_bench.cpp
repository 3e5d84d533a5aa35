// CheckSignedPackage with verification of a signed 100 MB package (".zg1": the package zip as
// DER PKCS#7 with its content inside): the signature checked, the content written out and
// unpacked into the work folder, the signatory, the file sizes and the package's files checked.
// For comparison the same work by the command line: "openssl cms -verify -noverify" writing the
// content, then "unzip -q". Best of three runs each.

#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "foundation/mini_zip.h"
#include "platform/string_list.h"
#include "program_root.h"
#include "run_quiet.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace eqir;

namespace {

constexpr std::size_t PackageBytes = 100u * 1000 * 1000;

/// True when the program ended with 0.
bool Run(std::vector<std::string> args) {
    return bench::RunQuiet(std::move(args)) == 0;
}

/// Bytes that do not compress, so the zip is as large as the package.
std::string NoiseBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(56);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-signed-package-bench-");
    const std::string source = root + "/source";
    const std::string db = root + "/session/db";
    const std::string work = root + "/session/work";
    bench::WriteFile(source + "/package-data.xml",
                     "<?xml version=\"1.0\"?><package-data><documents><doc file=\"big.bin\"/>"
                     "</documents><signatories><signatory><name>J. Smith</name></signatory>"
                     "</signatories></package-data>");
    bench::WriteFile(source + "/big.bin", NoiseBytes(PackageBytes));
    std::filesystem::create_directories(db);
    TStringList files;
    files.Add(source + "/package-data.xml");
    files.Add(source + "/big.bin");
    const std::string zip = db + "/pkg.zip";
    const std::string zg1 = db + "/pkg.zg1";
    const std::string key = root + "/signer.key";
    const std::string cert = root + "/signer.pem";
    if (!ZipFiles(zip, files) ||
        !Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
              cert, "-subj", "/CN=Bench Signer", "-days", "2"}) ||
        !Run({"openssl", "cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER",
              "-in", zip, "-out", zg1, "-signer", cert, "-inkey", key})) {
        std::fprintf(stderr, "bench_signed_package: the signed package could not be made\n");
        std::filesystem::remove_all(root);
        return 1;
    }

    bench::TBenchHost host;
    auto services = std::make_shared<TSessionServices>();
    RegisterFilingServices(*services);
    TUser user(&host, services);
    user.Options->DatabaseFolder = db;
    user.Options->WorkFolder = work;
    user.ExecState.PackageBaseName = zip;
    auto& executor = static_cast<TExecMain&>(*user.Executor);
    bool good = true;
    const double ours = bench::BestSeconds([&] {
        good = executor.CheckSignedPackage(user, true) && good;
    });
    const std::string plainOut = root + "/plain";
    bool plainGood = true;
    const double plain = bench::BestSeconds([&] {
        std::filesystem::remove_all(plainOut);
        std::filesystem::create_directories(plainOut);
        plainGood = Run({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER",
                         "-in", zg1, "-out", plainOut + "/pkg.__z"}) &&
                    Run({"unzip", "-q", "-o", plainOut + "/pkg.__z", "-d", plainOut}) &&
                    plainGood;
    });
    std::printf("CheckSignedPackage of a %zu MB package: %.3f s (%s); openssl cms -verify "
                "-noverify + unzip -q %.3f s (%s); ratio %.2f\n",
                PackageBytes / 1000 / 1000, ours, good ? "passed" : "FAILED", plain,
                plainGood ? "ok" : "FAILED", plain > 0 ? ours / plain : 0.0);
    std::filesystem::remove_all(root);
    return good && plainGood ? 0 : 1;
}
