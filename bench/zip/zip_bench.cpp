// ZipFolder of a 100 MiB folder of mixed files against `zip -9 -r`, and UnzipAll of the
// result against `unzip`, on the same data in the same run. Prints seconds (best of a few
// runs) and the ratio to the reference tool; the goal is a ratio of at most 1.25.

#include "foundation/mini_zip.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
// The number of timed runs per measurement; Best keeps the fastest.
constexpr int Runs = 3;

// Xorshift generator with a fixed seed. MakeFolder passes one instance through every generator, so
// reordering the calls changes the bytes of all later files.
struct Rng {
    std::uint64_t x = 88172645463325252ull;
    std::uint64_t Next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Text such as forms and notes hold: words from a small vocabulary, numbers, line breaks.
std::string TextBytes(Rng& rng, std::size_t size) {
    static const char* words[] = {"application", "applicant", "<field>", "</field>", "patent",
                                  "inventor", "fee", "2024-03-05", "claim", "description",
                                  "representative", "address", "priority", "the", "of", "and"};
    std::string s;
    s.reserve(size + 32);
    while (s.size() < size) {
        const auto r = rng.Next();
        s += words[r % 16];
        s += (r >> 8) % 11 == 0 ? "\r\n" : " ";
        if ((r >> 16) % 7 == 0) s += std::to_string((r >> 24) % 100000) + " ";
    }
    s.resize(size);
    return s;
}

std::string RandomBytes(Rng& rng, std::size_t size) {
    std::string s(size, '\0');
    // Fills only whole 8-byte steps. The sizes used here (2 MiB) are multiples of 8, so every byte
    // gets random data.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = rng.Next();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

/// Image-like data: runs and small deltas, partly compressible.
std::string ImageBytes(Rng& rng, std::size_t size) {
    std::string s(size, '\0');
    unsigned char v = 128;
    for (std::size_t i = 0; i < size; ++i) {
        const auto r = rng.Next();
        // In about one byte of five, the value moves by -4 to +4, because (r >> 8) % 9 gives 0 to
        // 8. The cast wraps it modulo 256: for example, v = 2 with a step of -4 gives 254.
        if (r % 5 == 0) v = static_cast<unsigned char>(v + (r >> 8) % 9 - 4);
        s[i] = static_cast<char>(v);
    }
    return s;
}

/// About 100 MiB: 42 MiB text, 30 MiB random (already compressed data), 25 MiB image-like,
/// and 600 small files.
std::uint64_t MakeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    Rng rng;
    std::uint64_t total = 0;
    auto add = [&](const std::string& name, const std::string& bytes) {
        WriteFile(folder / name, bytes);
        total += bytes.size();
    };
    // 170 × 256 KiB is 42.5 MiB of text, 15 × 2 MiB is 30 MiB of random data, and 25 × 1 MiB is 25
    // MiB of image-like data.
    for (int i = 0; i < 170; ++i) add("form" + std::to_string(i) + ".xml", TextBytes(rng, 256 << 10));
    for (int i = 0; i < 15; ++i) add("attachment" + std::to_string(i) + ".pdf", RandomBytes(rng, 2 << 20));
    for (int i = 0; i < 25; ++i) add("scan" + std::to_string(i) + ".tif", ImageBytes(rng, 1 << 20));
    // Each note is 1024 to 8191 bytes long. The size is drawn before TextBytes runs, so it uses
    // the next generator value.
    for (int i = 0; i < 600; ++i)
        add("note" + std::to_string(i) + ".txt", TextBytes(rng, 1024 + (rng.Next() % 7168)));
    return total;
}

// Spawns args[0] from PATH with its standard output sent to /dev/null. Returns the exit status, or
// -1 if the spawn fails or the child does not exit normally.
int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn failed there is no child, so the wait is skipped.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs prepare before each timed run, so setup stays out of the measured time. Returns -1 as soon
// as prepare or run returns false, and otherwise the fewest seconds over Runs runs. The 1e30 start
// is always replaced by the first run.
double Best(const std::function<bool()>& prepare, const std::function<bool()>& run) {
    double best = 1e30;
    for (int i = 0; i < Runs; ++i) {
        if (!prepare()) return -1;
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void Report(const char* what, double ours, double reference, const char* tool) {
    // A negative time from Best marks a run that failed.
    if (ours < 0 || reference < 0) {
        std::printf("%-10s FAILED to run\n", what);
        return;
    }
    // For example, 2.50 s against 2.00 s gives a ratio of 1.25, which still counts as ok.
    const double ratio = ours / reference;
    std::printf("%-10s %7.2f s   %-12s %7.2f s   ratio %.2f  %s\n", what, ours, tool, reference, ratio,
                ratio <= 1.25 ? "ok" : "SLOWER THAN 1.25x");
}

} // namespace

int main(int argc, char** argv) {
    // The optional first argument picks the work folder. It is wiped before use and removed at the
    // end.
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "eqir-zip-bench";
    fs::remove_all(work);
    const fs::path data = work / "data";
    const std::uint64_t total = MakeFolder(data);
    // The listing counts 170 + 15 + 25 + 600 = 810 files.
    std::printf("data: %zu files, %.1f MiB\n",
                static_cast<std::size_t>(std::distance(fs::directory_iterator(data), fs::directory_iterator())),
                static_cast<double>(total) / (1 << 20));

    const std::string ours = (work / "ours.zip").string();
    const std::string theirs = (work / "zip.zip").string();
    // fs::remove of a file that is not there returns false without throwing. The lambda still
    // returns true, so this prepare step never stops Best.
    auto removeFile = [](const std::string& f) {
        fs::remove(f);
        return true;
    };
    const double zipOurs = Best([&] { return removeFile(ours); },
                                [&] { return eqir::ZipFolder(ours, data.string(), "*"); });
    const double zipTool = Best([&] { return removeFile(theirs); },
                                [&] { return Run({"zip", "-q", "-9", "-r", "-j", theirs, data.string()}) == 0; });
    std::printf("archives: ours %.1f MiB, zip %.1f MiB\n", static_cast<double>(fs::file_size(ours)) / (1 << 20),
                static_cast<double>(fs::file_size(theirs)) / (1 << 20));

    const fs::path outOurs = work / "out_ours";
    const fs::path outTool = work / "out_unzip";
    // Each extraction starts into an empty folder that already exists.
    auto clear = [](const fs::path& p) {
        fs::remove_all(p);
        fs::create_directories(p);
        return true;
    };
    const double unzipOurs = Best([&] { return clear(outOurs); },
                                  [&] { return eqir::UnzipFiles(ours, outOurs.string()); });
    // unzip reads our archive, not zip's, so both extractors decompress the same bytes. -o
    // overwrites without asking.
    const double unzipTool = Best([&] { return clear(outTool); },
                                  [&] { return Run({"unzip", "-q", "-o", ours, "-d", outTool.string()}) == 0; });

    Report("ZipFolder", zipOurs, zipTool, "zip -9 -r");
    Report("UnzipAll", unzipOurs, unzipTool, "unzip");
    // Deletes the data, both archives and both outputs.
    fs::remove_all(work);
    return 0;
}
