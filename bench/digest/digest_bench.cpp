// Throughput of the file digest against sha1sum on the same file in the same run, and of the
// Base64 coder on 64 MiB. Prints MB/s (10^6 bytes per second), best of a few runs.
// Freed memory is kept in the heap so that later runs measure the coder, not the first-touch
// page faults of fresh buffers (very slow on some virtual machines); the first run, on fresh
// memory, is printed beside the best.

#include "foundation/base64.h"
#include "foundation/sha1.h"

#include "sha1sum_run.h"

#include <fcntl.h>
#include <malloc.h>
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

constexpr std::size_t DigestFileSize = 256u << 20;
constexpr std::size_t Base64Size = 64u << 20;
constexpr int Runs = 3;

std::string PatternBytes(std::size_t size) {
    std::string s(size, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

struct Timing {
    double First = 0;
    double Best = 1e30;
};

Timing TimeRuns(const std::function<void()>& run) {
    Timing t;
    for (int i = 0; i < Runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (i == 0)
            t.First = took.count();
        t.Best = std::min(t.Best, took.count());
    }
    return t;
}

double MBps(std::size_t bytes, double seconds) {
    return bytes / seconds / 1e6;
}

} // namespace

int main() {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    char folder[] = "/tmp/eqir-bench-digest-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    std::string path = std::string(folder) + "/data.bin";
    {
        std::string bytes = PatternBytes(DigestFileSize);
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    }
    eqir::bench::RunSha1sum(path); // both timings then read from the page cache

    std::string digest;
    double own = TimeRuns([&] { digest = eqir::SHA1FileHex(path); }).Best;
    double tool = TimeRuns([&] { eqir::bench::RunSha1sum(path); }).Best;
    std::printf("SHA1FileHex 256 MiB: %.0f MB/s; sha1sum: %.0f MB/s; ratio %.2f\n",
                MBps(DigestFileSize, own), MBps(DigestFileSize, tool), tool / own);

    std::string bytes = PatternBytes(Base64Size);
    std::string text;
    Timing enc = TimeRuns([&] { text = eqir::EncodeStringBase64(bytes); });
    std::string back;
    Timing dec = TimeRuns([&] { back = eqir::DecodeStringBase64(text); });
    std::printf("Base64 encode 64 MiB: %.0f MB/s (first run %.0f); decode: %.0f MB/s (first run "
                "%.0f), of decoded bytes%s\n",
                MBps(Base64Size, enc.Best), MBps(Base64Size, enc.First), MBps(Base64Size, dec.Best),
                MBps(Base64Size, dec.First), back == bytes ? "" : " MISMATCH");

    std::remove(path.c_str());
    rmdir(folder);
    return back == bytes ? 0 : 1;
}
