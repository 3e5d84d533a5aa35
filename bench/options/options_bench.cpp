// Figures of the program settings: Load of a configuration file holding every key and 20
// installed form types (warm "_bo.xml" cache, software versions already written), as the mean
// time of one load on one core and as loads per second of 8 threads loading at once.

#include "app/settings/user_options.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "program_root.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// Number of form ini files and _bo.xml files written, and of entries under [eQIR Applications].
// The warm load must report this count.
constexpr int FormTypes = 20;
// The single-core figure is the total time of these loads divided by their count.
constexpr int SingleLoads = 2000;
constexpr int Threads = 8;
// The threads load until the main thread sets the stop flag after this time.
constexpr std::chrono::seconds ParallelTime{3};

// FormCode QZ(1000 + n) matches the first code in the form's _bo.xml. ExeName is spliced in from
// the EQIR_FIXTURES_DIR macro as a string literal, so the build must define it.
std::string Plugin(int n) {
    return "[General]\nActivated=1\nProdEnabled=1\nCDREnabled=1\nRO_URLs=0\nViewOnly=0\n"
           "CDRDir=c:\\cdr\\\nFormCode=QZ" +
           std::to_string(1000 + n) +
           "\nFormBuild=3.0.1012\nTime stamp=45292,5\nLanguages=en,de,fr\nFormType210=QZ" +
           std::to_string(2000 + n) + "\nLocalize=" + std::to_string(1 + n % 4) +
           "\nFormType=" + std::to_string(n) + "\nLocalizeTitle=Group " + std::to_string(n % 3) +
           "\nTemplateName=Form " + std::to_string(n) +
           "\nTemplateType=T\nTemplateDescription=Form type\nFeesCode=F" + std::to_string(n % 5) +
           "\nFirstPreview=p1\nDefault Sender=3\nMask Sender=24\nReferenceLength=15\n"
           "AnnexFFileName=qz-request.xml\nIPAddress=127.0.0.1\n"
           "[Location]\nExeName=" EQIR_FIXTURES_DIR "/foundation/version_full.dll\n"
           "ClientExeName=editor.exe\nJAVA_HOME=/usr/lib/jvm/default-java\n"
           "FOPParam=-jar fop.jar\nXalanParam=-jar xalan.jar\n"
           "[VersionInfo]\nReleaseVersion=R1\n[DTDs]\na=/dtd/a.dtd\nb=/dtd/b.dtd\n";
}

// APPL_HOME and UpdateDir point into root. The loop below adds one formN entry per form type, at
// the path where main writes that form's ini.
std::string Configuration(const std::string& root) {
    std::string text =
        "[General]\nCDR_URL=https://cdr.example.test/\nCreateUpdate=0\nLanguages=en,de\n"
        "FullLanguage=0\nShowExportImport=1\nCountryRules=AT\nWebPort=80\nServerSend=1\n"
        "PMSSSLOnly=0\nSSLVerify=1\nIPAddress=127.0.0.1\nCorbaPort=51000\nSOAPPort=61000\n"
        "Time stamp=45292.5\nShowWarningBeforeSend=1\nSoftwareSecurity=1\nCertificateVisible=0\n"
        "RecursiveCount=10\nRecursiveTimeOut=5\nGetStatusTimeOut=5\nSSL=1\nHTTP Version=1.1\n"
        "KeepAlive=1\nProxyResolveHost=1\nPKCS11LibraryName=id2cbox.dll\nRetryConnect=5\n"
        "BlockSize=10000\nKeyUsageSign=64\nKeyUsageSSL=128\nDEBUGexpiredDate=30\n"
        "software-version additional=x\nFormBuild=srv\nProxyServer=p\nProxyPort=1\nProxyUser=u\n"
        "ProxyPassword=w\nSSL Version=TLSv1.2\nDBChunkSize=262144\n"
        "[Common]\nStartupMode=0\nDefault Language=en\n"
        "[Location]\nAPPL_HOME=" +
        root +
        "\nDataBaseProduction=eVAM.fdb\nDataBaseDemo=eVAM_d.fdb\n"
        "SoftwareKeyFileName=k\nCADir=/ca\nUpdateDir=" +
        root +
        "/data/update\nServerTools=t\n"
        "Update FileName=u.exe\n"
        "[Live Update]\nUpdate=1\nDays=1\nLast Update=45000\nMainDir=/lu\nProxyServer=p\n"
        "ProxyPort=1\nProxyUser=u\nProxyPassword=w\n"
        "[Live Update URLs]\na=01 https://one.example.test/\nb=02 https://two.example.test/\n"
        "[Runtime Variables]\nA=1\nB=2\n"
        "[PMS]\nPin=1\nPmsMode=0\nValidTerm=2\nPmsSoftCertLoc=c\nPmsSoftPwd=s\nPMSAgree=0\n"
        "PMSAllowProd=0\n"
        "[Signing]\nDemoAlpha=0\nDemoFax=0\nDemoSmart=1\nDemoSoft=1\nProdAlpha=1\nProdFax=1\n"
        "ProdSmart=1\nProdSoft=1\n"
        "[VersionInfo]\nReleaseVersion=R\n"
        "[FontSubstitution]\nru=a\nja=b\nzh=c\nen=d\nde=e\nfr=f\nes=g\nfi=h\nsv=i\nit=j\n"
        "[Help]\nen=help/en\n[eQIR Applications]\n";
    for (int n = 1; n <= FormTypes; ++n)
        text +=
            "form" + std::to_string(n) + "=" + root + "/forms/form" + std::to_string(n) + ".ini\n";
    return text;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-options-bench-");
    bench::WriteFile(GetConfFileName(), Configuration(root));
    for (int n = 1; n <= FormTypes; ++n) {
        const std::string base = root + "/forms/form" + std::to_string(n);
        bench::WriteFile(base + ".ini", Plugin(n));
        // Each form gets a cache file beside its ini, holding two codes: QZ(1000 + n), as in its
        // FormCode, and QZ(3000 + n).
        bench::WriteFile(base + "_bo.xml", "<?xml version=\"1.0\"?><form formtype=\"QZ" +
                                               std::to_string(1000 + n) + ";QZ" +
                                               std::to_string(3000 + n) + "\"/>");
    }
    {
        // This object lives in its own scope, so it is gone before any timing starts.
        TUserOptions warm(nullptr); // fills the cache and writes the software versions
        warm.Load();
        if (warm.FormItemCount() != FormTypes) {
            std::printf("expected %d form types, loaded %d\n", FormTypes, warm.FormItemCount());
            return 1;
        }
    }

    // The full affinity mask is saved before pinning and restored after the single-core loop, so
    // the 8 threads can run on every core.
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    bench::PinToCore(0);
    TUserOptions options(nullptr);
    auto start = Clock::now();
    // The same options object is loaded again and again, so each load replaces the previous one's
    // state.
    for (int i = 0; i < SingleLoads; ++i)
        options.Load();
    const double single =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / SingleLoads;
    std::printf("Load, one core, %d form types, warm cache: mean %.3f ms over %d loads\n",
                FormTypes, single, SingleLoads);
    sched_setaffinity(0, sizeof(all), &all);

    std::atomic<bool> stop{false};
    // Each finished Load increments this atomic counter, shared by all threads.
    std::atomic<long> loads{0};
    std::vector<std::thread> threads;
    start = Clock::now();
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            TUserOptions mine(nullptr);
            while (!stop) {
                mine.Load();
                ++loads;
            }
        });
    // After the flag is set, each thread finishes its current Load. The elapsed time is taken
    // after join, so it covers those last loads too.
    std::this_thread::sleep_for(ParallelTime);
    stop = true;
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Load, %d threads at once: %.0f loads/s in total (%ld loads in %.2f s)\n", Threads,
                loads / seconds, loads.load(), seconds);

    OverrideProgramPath({});
    // Removes the generated configuration, the form files and their caches.
    std::filesystem::remove_all(root);
    return 0;
}
