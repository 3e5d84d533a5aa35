// The filing package on disk, on one core:
// - BuildPackage in data mode over 20 XML documents of 200 KB against xsltproc running the same
//   20 transformations in the same run (limit 1.2x);
// - PackageFileList plus CleanPackageDir over 2,500 and 5,000 files (limit 30 ms at 5,000,
//   linear);
// - WriteSignaturesToXml on a 10 MB request against `xmllint --output` of that file, in turns
//   (limit 1.3x).
// Parts can be named on the command line: build, clean, sign.

#include "parts.h"
#include "best_seconds.h"
#include "filing/package/eqir3_package.h"
#include "filing/package/package_files.h"
#include "filing/package/signature_elements.h"
#include "program_root.h"
#include "run_quiet.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using namespace eqir;

namespace {

namespace fs = std::filesystem;

// Twenty documents of 200 KB each give BuildPackage and xsltproc 4,000 KB of input per timed pass.
constexpr int Documents = 20;
constexpr std::size_t DocumentBytes = 200 * 1024;

// The identity transform copies every attribute and node unchanged, so both sides do only the
// parse, copy and serialize work and their outputs can be compared in size.
const char* Identity =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
    "</xsl:copy></xsl:template></xsl:stylesheet>";

int Run(std::vector<std::string> args) {
    return eqir::bench::RunQuiet(std::move(args));
}

// Items are appended whole until the size reaches `bytes`, so the result overshoots by less than
// one item plus the closing tag; each item carries its index, so no two items are alike.
std::string Document(std::size_t bytes) {
    std::string xml = "<?xml version=\"1.0\"?><request>";
    for (int i = 0; xml.size() < bytes; ++i)
        xml += "<item n=\"" + std::to_string(i) + "\"><name>Applicant " + std::to_string(i) +
               "</name><text>Lorem ipsum dolor sit amet</text></item>";
    return xml + "</request>";
}

void BuildFigures(const std::string& root) {
    const std::string pkg = root + "/build/pkg";
    bench::WriteFile(root + "/build/xslt/copy.xsl", Identity);
    bench::WriteFile(pkg + "/data-sheet.xsl", Identity);
    std::string index = "<internal><xml-documents>";
    // One document is generated once and written to both trees, so BuildPackage and xsltproc read
    // byte-identical input.
    const std::string doc = Document(DocumentBytes);
    for (int i = 0; i < Documents; ++i) {
        const std::string n = std::to_string(i);
        bench::WriteFile(pkg + "/doc" + n + ".xml", doc);
        bench::WriteFile(root + "/build/plain/doc" + n + ".xml", doc);
        // Each index entry names the input, the stylesheet and the output; copy.xsl is looked up
        // in the folder passed to BuildPackage as its fourth argument, where it was written just
        // above.
        index += "<doc index=\"" + n + "\" infile=\"doc" + n +
                 ".xml\" xslfile=\"copy.xsl\" outfile=\"out" + n + ".xml\"/>";
    }
    bench::WriteFile(pkg + "/data.xml", index + "</xml-documents></internal>");
    bench::WriteFile(root + "/build/plain/copy.xsl", Identity);
    // Only the BuildPackage call is timed; all of its inputs are written beforehand.
    const double ours = bench::BestSeconds([&] {
        TStringList written;
        BuildPackage(pkg + "/internal.xml", pkg + "/data-sheet.xsl", "", root + "/build/xslt", "",
                     "", "", false, &written);
    });
    int outputs = 0;
    for (int i = 0; i < Documents; ++i)
        outputs += fs::exists(pkg + "/out" + std::to_string(i) + ".xml");
    // Each document gets its own xsltproc process, as the index gives BuildPackage one
    // transformation per document, so process start-up is part of this figure.
    const double xsltproc = bench::BestSeconds([&] {
        for (int i = 0; i < Documents; ++i) {
            const std::string n = std::to_string(i);
            Run({"xsltproc", "--nonet", "-o", root + "/build/plain/out" + n + ".xml",
                 root + "/build/plain/copy.xsl", root + "/build/plain/doc" + n + ".xml"});
        }
    });
    // The ratio is ours over xsltproc: 1.10 means BuildPackage took 10% longer, within the 1.20
    // limit.
    std::printf("BuildPackage, %d documents of %zu KB: %.1f ms (%d outputs); xsltproc %.1f ms; "
                "ratio %.2f (limit 1.20)\n",
                Documents, DocumentBytes / 1024, ours * 1000, outputs, xsltproc * 1000,
                ours / xsltproc);
}

/// The floor: removing the stale half of the files one by one, nothing else.
double RemoveOnly(const std::string& folder, int files) {
    // Only the stale half is written, e.g. 2,500 files for 5,000, matching the stale files
    // ListAndClean has to get rid of.
    for (int i = 0; i < files / 2; ++i)
        bench::WriteFile(folder + "/stale" + std::to_string(i) + ".tmp", "x");
    return bench::BestSeconds(
               [&] {
                   for (int i = 0; i < files / 2; ++i)
                       fs::remove(folder + "/stale" + std::to_string(i) + ".tmp");
               },
               1) *
           1000;
}

/// CPU seconds of this thread so far (the kernel's work for it included).
double ThreadCpuSeconds() {
    // CLOCK_THREAD_CPUTIME_ID counts only this thread, so work done by other threads is not
    // included.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both fields start at 1e9 ms so the first run's figures always replace them under std::min.
struct TCleanFigure {
    double Ms = 1e9;    // best wall time
    double CpuMs = 1e9; // best CPU time
};

TCleanFigure ListAndClean(const std::string& folder, int files) {
    // package-data.xml lists only the kept files, files/2 entries, e.g. 2,500 for 5,000 files.
    std::string data = "<?xml version=\"1.0\"?><package-data><documents>";
    for (int i = 0; i < files / 2; ++i)
        data += "<doc file=\"kept" + std::to_string(i) + ".pdf\"/>";
    bench::WriteFile(folder + "/package-data.xml", data + "</documents></package-data>");
    TCleanFigure best;
    for (int run = 0; run < 3; ++run) {
        // Every run rewrites the kept and stale files before timing, so each of the three runs
        // starts from the same folder contents.
        for (int i = 0; i < files / 2; ++i) {
            bench::WriteFile(folder + "/kept" + std::to_string(i) + ".pdf", "%PDF");
            bench::WriteFile(folder + "/stale" + std::to_string(i) + ".tmp", "x");
        }
        // The CPU time is read around the whole BestSeconds call, so it covers everything that
        // call runs, not just one pass.
        const double cpu = ThreadCpuSeconds();
        const double wall = bench::BestSeconds(
            [&] {
                PackageFileList(folder);
                CleanPackageDir(folder, false, false, false, 1);
            },
            1);
        // Wall and CPU minima are taken separately, so the two best figures may come from
        // different runs.
        best.CpuMs = std::min(best.CpuMs, (ThreadCpuSeconds() - cpu) * 1000);
        best.Ms = std::min(best.Ms, wall * 1000);
    }
    return best;
}

void CleanFigures(const std::string& root) {
    // Doubling the file count lets the printed growth show linearity: about 2.0 for 2x files is
    // linear, clearly more is not.
    const TCleanFigure half = ListAndClean(root + "/clean2500", 2500);
    const TCleanFigure full = ListAndClean(root + "/clean5000", 5000);
    // The floor uses its own folder, so it does not disturb the folders ListAndClean filled.
    const double floor = RemoveOnly(root + "/remove5000", 5000);
    std::printf("PackageFileList + CleanPackageDir: 2,500 files %.1f ms, 5,000 files %.1f ms "
                "(limit 30 ms; growth %.2fx for 2x files; CPU %.1f and %.1f ms); removing the "
                "2,500 stale files alone %.1f ms\n",
                half.Ms, full.Ms, full.Ms / half.Ms, half.CpuMs, full.CpuMs, floor);
}

/// CPU seconds of the finished child processes so far.
double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // User and system time are added, seconds and microseconds each, the microseconds divided by
    // 1e6.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct TSpread {
    double Median = 0, Min = 0, Max = 0;
};

// The vector is taken by copy, so sorting does not reorder the caller's figures; the median is the
// element at size/2, the fifth of nine turns.
TSpread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

/// Ours and xmllint in turns (a change of load falls on both), the median of each and the
/// spread; the fresh copy of the request that ours rewrites is made outside the timing.
void SignatureFigures(const std::string& root, int turns) {
    const std::string body = Document(10 * 1024 * 1024);
    // "</request>" is exactly 10 characters, so the cut removes the closing tag and the request
    // ends with an empty signatories element followed by a new closing tag.
    const std::string request = body.substr(0, body.size() - 10) + "<signatories/></request>";
    const std::string file = root + "/sign/request.xml";
    bench::WriteFile(root + "/sign/original.xml", request);
    TSignPersonList persons;
    // A single signer with a typed-text signature is handed to WriteSignaturesToXml.
    auto person = std::make_unique<TSignPerson>();
    person->AppName = person->Name = "Maria";
    person->SignType = SignTypedText;
    person->Signature = "/Maria/";
    person->Date = "20240101";
    persons.emplace_back("Maria", std::move(person));
    std::vector<double> ours, lint, oursCpu, lintCpu, ratios;
    bool written = true;
    for (int turn = 0; turn < turns; ++turn) {
        // overwrite_existing is needed because from the second turn on the rewritten request is
        // still there.
        fs::copy_file(root + "/sign/original.xml", file, fs::copy_options::overwrite_existing);
        const double cpu = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // The call comes before `&& written`, so it still runs in every turn after an earlier
        // failure; the other order would short-circuit it.
        written = WriteSignaturesToXml(file, persons, false) && written;
        ours.push_back(Seconds(start) * 1000);
        oursCpu.push_back((ThreadCpuSeconds() - cpu) * 1000);
        // RUSAGE_CHILDREN counts only children that have ended and been waited for, so the
        // difference covers xmllint as far as Run has reaped it.
        const double childCpu = ChildrenCpuSeconds();
        const auto lintStart = std::chrono::steady_clock::now();
        written = Run({"xmllint", "--nonet", "--output", root + "/sign/lint.xml",
                       root + "/sign/original.xml"}) == 0 &&
                  written;
        lint.push_back(Seconds(lintStart) * 1000);
        lintCpu.push_back((ChildrenCpuSeconds() - childCpu) * 1000);
        // Per-turn ratios show how far one turn strays from the ratio of the medians.
        ratios.push_back(ours.back() / lint.back());
    }
    const TSpread o = SpreadOf(ours), l = SpreadOf(lint), r = SpreadOf(ratios);
    std::printf("WriteSignaturesToXml on %.1f MB, %d turns: median %.1f ms (%.1f-%.1f, CPU %.1f); "
                "xmllint --output median %.1f ms (%.1f-%.1f, CPU %.1f); ratio of medians %.2f "
                "(turns %.2f-%.2f; limit 1.30)%s\n",
                request.size() / 1048576.0, turns, o.Median, o.Min, o.Max, SpreadOf(oursCpu).Median,
                l.Median, l.Min, l.Max, SpreadOf(lintCpu).Median, o.Median / l.Median, r.Min, r.Max,
                written ? "" : " -- a write FAILED");
}

} // namespace

int main(int argc, char** argv) {
    // Parts by name ("build", "clean", "sign"); none named runs all three.
    const auto wanted = [&](std::string_view part) { return eqir::bench::PartWanted(argc, argv, part); };
    const std::string root = bench::MakeProgramRoot("eqir-package-bench-");
    // Pinning comes after the root is made, so only the measured parts run on core 0.
    bench::PinToCore(0);
    if (wanted("build"))
        BuildFigures(root);
    if (wanted("clean"))
        CleanFigures(root);
    // Nine turns give an odd count, so each median is an actual measured turn.
    if (wanted("sign"))
        SignatureFigures(root, 9);
    // Setting KEEP_BENCH_ROOT keeps the inputs and outputs for inspection; otherwise everything
    // under the root is removed.
    if (std::getenv("KEEP_BENCH_ROOT"))
        std::printf("root kept: %s\n", root.c_str());
    else
        fs::remove_all(root);
    return 0;
}
