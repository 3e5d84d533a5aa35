// ExtractZipBounded of one 100 MB member against `unzip -p` of the same member, on the same
// archive in the same run. Prints seconds (best of a few runs) and the ratio; the goal is a
// ratio of at most 1.1.

#include "best_seconds.h"
#include "foundation/mini_zip.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The process environment, passed unchanged to each spawned tool.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts args[0], looked up on PATH, with its standard output opened onto output (created or
// truncated, mode 0644). Returns the child's exit status, or -1 when the spawn fails, the wait
// fails, or the child does not exit normally.
int Run(std::vector<std::string> args, const char* output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv points into the strings of args, which is held by value and so lives until the spawn is
    // done; the trailing nullptr ends the list as posix_spawnp needs.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The && chain skips waitpid when the spawn failed.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                            : -1;
}

/// Text such as forms and documents hold, compressing about as well.
std::string Content(std::size_t size) {
    static const char* words[] = {"application", "applicant", "<field>", "</field>", "patent",
                                  "inventor", "fee", "2024-03-05", "claim", "description"};
    // Fixed seed of an xorshift generator, so every run writes the same content.
    std::uint64_t x = 88172645463325252ull;
    std::string s;
    s.reserve(size + 32);
    while (s.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // x % 10 picks one of the ten words, and (x >> 8) % 100000 adds a number of one to five
        // digits. About one token in nine ends with CR LF.
        s += words[x % 10];
        s += std::to_string((x >> 8) % 100000);
        s += (x >> 32) % 9 == 0 ? "\r\n" : " ";
    }
    // The last token can run past size, so the text is cut to exactly size bytes. The reserve of
    // size + 32 covers that overshoot.
    s.resize(size);
    return s;
}

} // namespace

int main() {
    // The pid in the name keeps runs that happen at the same time from sharing a folder.
    const fs::path root = fs::temp_directory_path() / ("eqir-bench-unzip-" + std::to_string(getpid()));
    fs::create_directories(root / "src");
    std::ofstream(root / "src/member.txt", std::ios::binary) << Content(100'000'000);
    const std::string zip = (root / "big.zip").string();
    // -j stores the member without its folder path. If zip fails, the benchmark stops with exit
    // code 1.
    if (Run({"zip", "-q", "-j", "-6", zip, (root / "src/member.txt").string()}, "/dev/null") != 0) {
        std::fprintf(stderr, "zip failed\n");
        return 1;
    }
    // Each timed run first removes the out folder, so extraction always starts from nothing, with
    // default limits.
    const double ours = eqir::bench::BestSeconds([&] {
        fs::remove_all(root / "out");
        if (!eqir::ExtractZipBounded(zip, (root / "out").string(), eqir::TZipLimits{}).Ok())
            std::fprintf(stderr, "extraction failed\n");
    }, 5);
    // unzip -p writes the member to standard output, here /dev/null, so this reference creates no
    // files.
    const double unzip = eqir::bench::BestSeconds([&] { Run({"unzip", "-p", zip}, "/dev/null"); }, 5);
    std::printf("100 MB member: ExtractZipBounded %.3f s, unzip -p %.3f s, ratio %.2f\n", ours,
                unzip, ours / unzip);
    // Removes the source file, the archive and the extracted output.
    fs::remove_all(root);
    return 0;
}
