// The receipt check of a 20 MiB receipt package on one core: the office's signed zip (a
// receipt document and a 20 MiB PDF) received as DER, verified, its chain checked against a CA
// folder and unpacked. The first figure leaves the database out (a package taken from a CD-R);
// the second stores the three receipt files with a form of an embedded database as a send
// does. Each figure is the fastest of five checks, as wall time and as the CPU time of the
// checking thread (what the check costs one core however loaded the machine is); the bound
// applies to the CPU time.

#include "../data/bench_database.h"
#include "app/session/example_application.h"
#include "app/main_window/transmission_events.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "foundation/mini_zip.h"
#include "program_root.h"
#include "support/crypto/test_pki.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace eqir;

namespace {

constexpr std::size_t PdfSize = 20u << 20;
/// The bound the check must stay under.
constexpr double LimitSeconds = 0.200;

struct TFigure {
    double Wall = 1e30;
    double Cpu = 1e30;
};

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void WritePattern(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

/// The signed package as the office sends it; returns the DER file.
std::string MakeReceipt(const std::string& dir) {
    test::TTestPki pki(dir + "/pki");
    pki.MakeKey("ca");
    pki.MakeCertificate("ca", "ca", "/CN=Bench Office CA", "", test::DaysFromNow(-1),
                        test::DaysFromNow(30), true);
    pki.MakeKey("office");
    pki.MakeCertificate("office", "office", "/CN=Bench Office", "ca", test::DaysFromNow(-1),
                        test::DaysFromNow(30), false);
    std::filesystem::create_directories(dir + "/ca");
    std::filesystem::copy_file(pki.Der("ca"), dir + "/ca/ca.der");

    bench::WriteFile(dir + "/receipt.xml", "<receipt><APPNO>PT1</APPNO></receipt>");
    WritePattern(dir + "/receipt.pdf", PdfSize);
    {
        TMiniZip zip;
        zip.SetZipFileName(dir + "/receipt.zip");
        if (zip.AddFile(dir + "/receipt.xml", "receipt.xml") != 0 ||
            zip.AddFile(dir + "/receipt.pdf", "receipt.pdf") != 0)
            return {};
    }
    test::RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                      dir + "/receipt.zip", "-signer", pki.Pem("office"), "-inkey",
                      pki.KeyOf("office"), "-out", dir + "/receipt.der"});
    return dir + "/receipt.der";
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-receipt-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    int status = 0;
    {
        const std::string der = MakeReceipt(root + "/office");
        if (der.empty()) {
            std::printf("cannot make the receipt package\n");
            return 1;
        }
        bench::PinToCore(0);
        TExampleApplication app(nullptr, [] { return true; });
        auto user = std::dynamic_pointer_cast<TUser>(app.AddUser());
        user->IsLoggedIn = true;
        const std::string db = user->Options->DatabaseFolder;
        user->Options->ErrorLogPath = db + "/PKG.log";
        user->Options->CADir = root + "/office/ca";
        user->ExecState.SentFormID = 1;

        const auto check = [&](int route) {
            std::filesystem::copy_file(der, db + "/PKG.rpt",
                                       std::filesystem::copy_options::overwrite_existing);
            user->ExecState.SendRoute = route;
            user->SetInput("ModalResult", Variant(true));
            TFigure best;
            for (int run = 0; run < 5; ++run) {
                if (route == 3)
                    user->Database->ExecSQL("UPDATE Forms SET Receipt = NULL");
                const auto wall = std::chrono::steady_clock::now();
                const double cpu = ThreadCpuSeconds();
                if (CheckReceipt(*user) != ReceiptValid)
                    status = 1;
                best.Cpu = std::min(best.Cpu, ThreadCpuSeconds() - cpu);
                best.Wall = std::min(best.Wall, bench::Seconds(wall));
            }
            return best;
        };
        const TFigure unstored = check(4);
        std::printf("receipt check, %zu MiB package, not stored: %.1f ms CPU, %.1f ms wall "
                    "(limit %.0f ms)\n",
                    PdfSize >> 20, unstored.Cpu * 1000, unstored.Wall * 1000, LimitSeconds * 1000);
        if (unstored.Cpu > LimitSeconds)
            status = 1;

        user->Database = bench::OpenBenchDatabase(root + "/data/receipt.fdb");
        if (!user->Database)
            return 1;
        user->Database->ExecSQL(
            "INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (1, 'R', 3, 'R')");
        user->Database->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo) VALUES (1, 1)");
        const TFigure stored = check(3);
        std::printf("receipt check, %zu MiB package, stored in the database: %.1f ms CPU, %.1f ms "
                    "wall\n",
                    PdfSize >> 20, stored.Cpu * 1000, stored.Wall * 1000);
        user->Database.reset();
        app.RemoveUser(*user);
    }
    std::filesystem::remove_all(root);
    return status;
}
