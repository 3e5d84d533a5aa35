// Figures of files stored in the database, against an embedded database: a 256 MiB file
// through DBStoreFile and DBExtractFile (throughput and resident memory growth), and
// ExportFormPackage of a form holding 100 MiB against DBExtractAllFiles of the same files.

#include "bench_database.h"
#include "data/database_setup.h"
#include "data/db_files.h"
#include "data/form_housekeeping.h"
#include "data/local_data_set.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t BigFile = 256 * MiB;
constexpr int FormFiles = 10;
// Ten files of this size make up the 100 MiB named in the form figures.
constexpr std::int64_t FormFileSize = 10 * MiB;

/// A /proc/self/status figure in KiB.
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

/// Starts a new peak of the resident set.
void ResetPeak() {
    // On Linux, writing 5 here resets VmHWM to the current resident size, so a later VmHWM read
    // reports the peak reached since this call.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes size bytes in 1 MiB blocks of linear congruential output started from seed, so files with
// different seeds differ; the last write is cut to the bytes still due.
void WriteFile(const std::string& path, std::int64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::string block(static_cast<std::size_t>(MiB), '\0');
    unsigned x = seed;
    for (std::int64_t done = 0; done < size; done += MiB) {
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            // The upper bits of the state are taken, as the low bits of this generator repeat with
            // short periods.
            c = static_cast<char>(x >> 16);
        }
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::int64_t>(MiB, size - done)));
    }
}

struct TFigure {
    double seconds;
    long peakGrowthKiB;
};

// The peak is reset before the baseline is read and the clock started, so growth covers only what
// body adds: a baseline of 50,000 KiB and a peak of 54,096 KiB give 4,096 KiB.
template <typename Body> TFigure Measure(Body body) {
    ResetPeak();
    const long before = StatusKiB("VmRSS:");
    const auto start = Clock::now();
    body();
    const double seconds = bench::Seconds(start);
    return {seconds, StatusKiB("VmHWM:") - before};
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/eqir-db-files-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir + "/out");
    std::filesystem::create_directories(dir + "/all");
    const std::string path = dir + "/bench.fdb";
    int rc = 0;
    {
        const auto opened = bench::OpenBenchDatabase(path);
        if (!opened)
            return 1;
        TLocalDataSet& db = *opened;
        // KiB figures are multiplied by 1024 before they are divided by this, so it is taken in
        // bytes: 4,096 KiB over a chunk of 1,048,576 bytes prints 4.00 clusters.
        const double cluster = DBChunkSize();
        const std::string big = dir + "/big.bin";
        WriteFile(big, BigFile, 1);
        // A first round fills the engine's page cache, so the figures show the routines.
        for (int round = 0; round < 2; ++round) {
            // The store is timed inside the transaction and the commit outside it, so the
            // extraction that follows reads committed rows.
            db.StartTransaction();
            const TFigure store = Measure([&] {
                if (!DBStoreFile(db, big, 1, 1001))
                    rc = 1;
            });
            db.Commit();
            const TFigure extract = Measure([&] {
                if (!DBExtractFile(db, dir + "/out", 1, round, true))
                    rc = 1;
            });
            // Decimal megabytes: 268,435,456 bytes in 2.0 s prints 134.2 MB/s.
            std::printf("round %d: DBStoreFile 256 MiB: %.1f MB/s, peak RSS growth %.2f clusters\n",
                        round + 1, BigFile / 1e6 / store.seconds,
                        store.peakGrowthKiB * 1024.0 / cluster);
            std::printf(
                "round %d: DBExtractFile 256 MiB: %.1f MB/s, peak RSS growth %.2f clusters\n",
                round + 1, BigFile / 1e6 / extract.seconds,
                extract.peakGrowthKiB * 1024.0 / cluster);
        }

        db.StartTransaction();
        db.ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo) VALUES (1, 'BENCH')");
        db.ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, FolderID) VALUES (2, 1, 50004)");
        for (int i = 0; i < FormFiles; ++i) {
            const std::string file = dir + "/part" + std::to_string(i) + ".bin";
            WriteFile(file, FormFileSize, 100 + i);
            if (!DBStoreFile(db, file, 2, 1001))
                rc = 1;
        }
        db.Commit();
        // Each twice, alternating, so neither profits alone from a warm cache.
        TFigure all{}, package{};
        for (int round = 0; round < 2; ++round) {
            all = Measure([&] {
                // The result is compared with the count of files stored for form 2.
                if (DBExtractAllFiles(db, dir + "/all", 2) != FormFiles)
                    rc = 1;
            });
            package = Measure([&] {
                if (!ExportFormPackage(db, dir + "/Form.ezf", 2))
                    rc = 1;
            });
            // The ratio is export time over extraction time, e.g. 1.2 s against 0.8 s prints
            // 1.50x; only the export's memory growth is printed.
            std::printf("round %d: DBExtractAllFiles 100 MiB: %.2f s, ExportFormPackage 100 MiB: "
                        "%.2f s (%.2fx), export peak RSS growth %.2f clusters\n",
                        round + 1, all.seconds, package.seconds, package.seconds / all.seconds,
                        package.peakGrowthKiB * 1024.0 / cluster);
        }
    }
    // The engine is shut down after the data set's block has ended and before the database file is
    // deleted.
    ShutdownDatabaseEngine();
    std::filesystem::remove_all(dir);
    return rc;
}
