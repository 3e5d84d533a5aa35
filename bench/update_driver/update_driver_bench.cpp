// The update driver's own time on one core: 20 due packages of 1 MiB each through the
// production and the demo pass (listing, checking, unpacking, the steps), with packages whose
// files the importers find missing, so nothing is imported; beside unzip -o -q unpacking the
// same packages as often.

#include "app/session/user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "data/fq_database.h"
#include "data/update.h"
#include "foundation/mini_zip.h"
#include "program_root.h"
#include "reference/maintenance/ins_update.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Passed to posix_spawnp, so each unzip inherits this process's environment.
extern char** environ;

using namespace eqir;

namespace {

constexpr int Packages = 20;
// 1 << 20 is 1,048,576 bytes for each package's single entry.
constexpr std::size_t PackageBytes = 1 << 20;
// Both the driver and unzip are timed three times, and the best run is reported.
constexpr int Runs = 3;

/// Packages "2024MMDD.zip" of one incompressible 1 MiB entry, signed, in `folder`.
std::vector<std::string> MakePackages(const std::string& folder) {
    std::filesystem::create_directories(folder);
    // A fixed seed produces the same random, incompressible bytes in every run of the bench.
    std::mt19937 random(7);
    std::vector<std::string> names;
    for (int i = 0; i < Packages; ++i) {
        std::string data(PackageBytes, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        const std::string entry = folder + "/data" + std::to_string(i) + ".bin";
        std::ofstream(entry, std::ios::binary) << data;
        char name[32];
        // i from 0 to 19 gives 20240101.zip through 20240120.zip.
        std::snprintf(name, sizeof name, "202401%02d.zip", i + 1);
        TMiniZip zip;
        zip.SetZipFileName(folder + "/" + name);
        zip.AddFile(entry, "data.bin");
        zip.SetZipFileName({});
        std::filesystem::remove(entry);
        // The comment as the package maker writes it (a zip without one ends with its EOCD).
        std::string bytes;
        {
            std::ifstream in(folder + "/" + name, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string comment =
            std::string(PackageSignature) + " MaintenanceID=B" + std::to_string(i);
        // The last two bytes of an end-of-central-directory record without a comment hold the
        // comment length; only the low byte is set, so the comment must stay under 256 bytes.
        bytes[bytes.size() - 2] = static_cast<char>(comment.size());
        // The whole file is rewritten with the comment appended after the patched record.
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes << comment;
        names.push_back(name);
    }
    return names;
}

void CopyPackages(const std::string& from, const std::string& to,
                  const std::vector<std::string>& names) {
    // Each run copies the packages in again with overwrite, because the driver's run is expected
    // to leave the update folder empty.
    std::filesystem::create_directories(to);
    for (const std::string& name : names)
        std::filesystem::copy_file(from + "/" + name, to + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
}

double UnzipSeconds(const std::string& folder, const std::vector<std::string>& names,
                    const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    // Two passes, matching the driver's production and demo passes: 20 packages each, so 40 unzip
    // calls in total.
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& name : names) {
            std::vector<std::string> args{"unzip", "-o", "-q", folder + "/" + name, "-d", target};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0)
                return -1;
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    return bench::Seconds(start);
}

/// One whole run: the login's start and every step the client asks for.
double RunSeconds(TUser& user, TInsUpdate& driver) {
    // The time covers the driver's Start and every Step after it, but not the copying of the
    // packages.
    const auto start = std::chrono::steady_clock::now();
    driver.Start(user);
    // A Step runs only while the previous output contained a Client._Callback whose value is
    // "case_InsertUpdate"; the output is cleared each time, and the guard caps the loop at 100,000
    // steps.
    for (int guard = 0; guard < 100000; ++guard) {
        bool next = false;
        for (const auto& e : user.Output)
            next = next || (e.Name == "Client._Callback" &&
                            e.Object.Value.AsString() == "case_InsertUpdate");
        user.Output.Clear();
        if (!next)
            break;
        driver.Step(user);
    }
    return bench::Seconds(start);
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-update-driver-bench-");
    // The configuration file points APPL_HOME at the temporary root, so the driver's paths resolve
    // inside it.
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string production = root + "/data/prod.fdb", demo = root + "/data/demo.fdb";
    for (const std::string& path : {production, demo})
        if (!bench::OpenBenchDatabase(path))
            return 1;
    // Both databases are given aliases so that the driver can run its production pass and its demo
    // pass.
    SetDatabaseAliases({production, demo});
    const std::vector<std::string> names = MakePackages(root + "/packages");

    // The thread is pinned to core 0 before the user and the driver are built, so all the timed
    // work runs on that one core.
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(production, TDatabaseLogin{"SYSDBA", "bench"});
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    user.Options->ConfFileName = root + "/config/eqir3-server.conf";
    user.Options->UpdateDir = root + "/data/update";
    user.Options->WorkFolder = root + "/data/temp/work";
    TInsUpdate driver(user);

    double best = 1e9;
    for (int run = 0; run < Runs; ++run) {
        CopyPackages(root + "/packages", user.Options->UpdateDir, names);
        best = std::min(best, RunSeconds(user, driver));
    }
    // The check runs after the last driver run; packages left in the update folder are marked in
    // the output.
    const bool deleted = std::filesystem::is_empty(user.Options->UpdateDir);
    double unzip = 1e9;
    for (int run = 0; run < Runs; ++run)
        unzip = std::min(unzip, UnzipSeconds(root + "/packages", names, root + "/unzip"));
    std::printf("update driver, one core: %d packages of 1 MiB through both passes\n", Packages);
    std::printf("driver (listing, checks, unpacking, steps): %.1f ms%s\n", best * 1000,
                deleted ? "" : " (packages left behind!)");
    // For example, 120 ms for the driver against 100 ms for unzip gives a ratio of 1.20, which
    // just meets the target.
    std::printf("unzip -o -q of the same packages, twice: %.1f ms; ratio %.2f (target <= 1.2)\n",
                unzip * 1000, best / unzip);
    user.Output.Clear();
    std::filesystem::remove_all(root);
    return 0;
}
