// The digest stamp of a ".wad" package header (SHA-1 of a 256 MiB data file written into the
// header) against sha1sum on the same file in the same run. Prints MB/s (10^6 bytes per
// second), best of three runs, both reading from the page cache.

#include "app/main_window/main_exchange.h"
#include "best_seconds.h"
#include "sha1sum_run.h"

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
    eqir::bench::RunSha1sum(data); // both timings then read from the page cache

    bool stamped = true;
    const double own =
        eqir::bench::BestSeconds([&] { stamped = eqir::StampWadDigest(header, data) && stamped; });
    const double tool = eqir::bench::BestSeconds([&] { eqir::bench::RunSha1sum(data); });
    std::printf(".wad digest stamp of 256 MiB: %.0f MB/s; sha1sum: %.0f MB/s; ratio %.2f%s\n",
                MBps(DataFileSize, own), MBps(DataFileSize, tool), tool / own,
                stamped ? "" : " (NOT STAMPED)");

    std::remove(data.c_str());
    std::remove(header.c_str());
    rmdir(folder);
    return stamped ? 0 : 1;
}
