// The digest stamp of a ".wad" package header (SHA-1 of a 256 MiB data file written into the
// header) against sha1sum on the same file in the same run. Prints MB/s (10^6 bytes per
// second), best of three runs, both reading from the page cache.

#include "app/main_exchange.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

extern char** environ;

namespace {

constexpr std::size_t DataFileSize = 256u << 20;
constexpr int Runs = 3;

void WritePattern(const std::string& path) {
    std::string block(1u << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < DataFileSize; written += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

double BestSeconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < Runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void RunSha1sum(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "sha1sum";
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha1sum", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start sha1sum\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
}

double MBps(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e6;
}

} // namespace

int main() {
    char folder[] = "/tmp/eqir-bench-wad-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string data = std::string(folder) + "/package.wad";
    const std::string header = std::string(folder) + "/package-pkgh.xml";
    WritePattern(data);
    std::ofstream(header) << "<pkgheader><ip-type>patent</ip-type></pkgheader>\n";
    RunSha1sum(data); // both timings then read from the page cache

    bool stamped = true;
    const double own =
        BestSeconds([&] { stamped = eqir::StampWadDigest(header, data) && stamped; });
    const double tool = BestSeconds([&] { RunSha1sum(data); });
    std::printf(".wad digest stamp of 256 MiB: %.0f MB/s; sha1sum: %.0f MB/s; ratio %.2f%s\n",
                MBps(DataFileSize, own), MBps(DataFileSize, tool), tool / own,
                stamped ? "" : " (NOT STAMPED)");

    std::remove(data.c_str());
    std::remove(header.c_str());
    rmdir(folder);
    return stamped ? 0 : 1;
}
