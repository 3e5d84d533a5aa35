// PDF check figures: IsAnnexFCompliant on a PDF of about 100 MB with 2,000 pages against
// `qpdf --check` on the same file (goal: at most 1.5 times its time), and PdfPageCount over
// 1,000 small PDFs (goal: 1,000 files/s or more on one core). Prints seconds, best of a few
// runs.

#include "best_seconds.h"
#include "formobjects/pdf_checks/pdf_document.h"
#include "pdf_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

// Handed to posix_spawnp, so qpdf gets this process's environment.
extern char** environ;

namespace {

using eqir::bench::BestSeconds;

namespace fs = std::filesystem;
constexpr int BigPages = 2000;
// The loop in BigPdf adds whole 18-byte lines while the total stays within this limit. That gives
// 2,844 lines, or 51,192 bytes per page.
constexpr std::size_t ContentBytes = 50 * 1024; // per page: 2,000 x 50 KiB = 100 MiB
constexpr int SmallFiles = 1000;

// Returns qpdf's exit code. It returns -1 when the spawn fails or qpdf does not exit normally.
int RunQpdfCheck(const std::string& file) {
    const char* args[] = {"qpdf", "--check", file.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null, so qpdf's report neither mixes into the
    // printout nor costs terminal writes. Standard error is left as it is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "qpdf", &actions, nullptr, const_cast<char* const*>(args), environ);
    // The file actions are freed whether or not the spawn succeeded, before the result is checked.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string BigPdf() {
    std::string line = "0 0 m 100 100 l S\n";
    std::string content;
    while (content.size() + line.size() <= ContentBytes)
        content += line;
    // The references below number the objects in the order they are added: the catalog 1, the page
    // tree 2, then each page followed by its content stream.
    eqir::test::TPdfBuilder pdf;
    pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < BigPages; ++i)
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    pdf.Add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(BigPages) + " >>");
    for (int i = 0; i < BigPages; ++i) {
        pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents " +
                std::to_string(4 + 2 * i) +
                " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                "/BaseFont /Helvetica >> >> >> >>");
        // Every page shares the same content, and /Length gives its exact byte count.
        pdf.Add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                "\nendstream");
    }
    return pdf.Build();
}

} // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("pdf_checks_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string big = (dir / "big.pdf").string();
    // The whole file of about 100 MB is built in memory before it is written.
    WriteFile(big, BigPdf());
    std::printf("big file: %d pages, %.1f MB\n", BigPages,
                static_cast<double>(fs::file_size(big)) / 1e6);

    std::string reason;
    bool compliant = false;
    // The result is kept for the printout, so a wrong answer shows beside the time.
    const double annex = BestSeconds([&] { compliant = eqir::IsAnnexFCompliant(big, reason); });
    int checkCode = -1;
    const double check = BestSeconds([&] { checkCode = RunQpdfCheck(big); });
    std::printf("IsAnnexFCompliant: %.3f s (result %s)\n", annex, compliant ? "true" : "false");
    std::printf("qpdf --check:      %.3f s (exit %d)\n", check, checkCode);
    std::printf("ratio:             %.2f (goal <= 1.5)\n", annex / check);

    std::vector<std::string> small;
    for (int i = 0; i < SmallFiles; ++i) {
        small.push_back((dir / ("small" + std::to_string(i) + ".pdf")).string());
        // Every small file holds the same bytes, built from two media boxes.
        WriteFile(small.back(),
                  eqir::test::SimplePdf({"[0 0 595.28 841.89]", "[0 0 612 792]"}).Build());
    }
    long long pages = 0;
    const double counting = BestSeconds([&] {
        // Reset on each run, so the printed count comes from one pass over the files.
        pages = 0;
        for (const auto& file : small)
            pages += eqir::PdfPageCount(file);
    });
    std::printf("PdfPageCount: %d files in %.3f s = %.0f files/s (pages %lld; goal >= 1000)\n",
                SmallFiles, counting, SmallFiles / counting, pages);
    fs::remove_all(dir);
    return 0;
}
