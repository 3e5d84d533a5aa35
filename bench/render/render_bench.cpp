// In-process XSLT of a 20 MB package document against xsltproc on the same files in the same
// run. Prints both times (best of a few runs) and their ratio.

#include "best_seconds.h"
#include "filing/render/xml_transform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

// `environ` is declared here for posix_spawnp, so xsltproc runs with this process's own
// environment, PATH included.
extern char** environ;

namespace {

using eqir::bench::BestSeconds;

// 20 shifted left by 20 bits is 20,971,520 bytes. WriteDocument stops adding claims once its count
// reaches this, so the file ends slightly above it.
constexpr std::size_t DocumentSize = 20u << 20;

// For each claim the stylesheet upper-cases @kind with translate and collapses the text's spaces
// with normalize-space. Only when ref children exist does it add a refs count.
const char* const StyleSheet = R"xsl(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="yes" encoding="UTF-8"/>
  <xsl:template match="/package">
    <summary count="{count(claim)}">
      <xsl:apply-templates select="claim"/>
    </summary>
  </xsl:template>
  <xsl:template match="claim">
    <item n="{@n}" kind="{translate(@kind, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')}">
      <xsl:value-of select="normalize-space(text)"/>
      <xsl:if test="ref"><refs><xsl:value-of select="count(ref)"/></refs></xsl:if>
    </item>
  </xsl:template>
</xsl:stylesheet>
)xsl";

// Only claim bytes count toward DocumentSize; the XML declaration and the package tags are not
// counted.
void WriteDocument(const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>\n";
    std::size_t written = 0;
    for (int n = 1; written < DocumentSize; ++n) {
        // Example: n=3 gives kind "independent" because 3 % 3 == 0, and text "claim 2" because
        // 3/2+1 = 2; n=1 and n=2 are "dependent". The run of spaces and the "&amp;" give
        // normalize-space and entity handling work to do.
        std::string claim = "  <claim n=\"" + std::to_string(n) + "\" kind=\"" +
                            (n % 3 ? "dependent" : "independent") +
                            "\">\n    <text>A device according to claim " +
                            std::to_string(n / 2 + 1) +
                            ", wherein the folding member   is made of a resilient material and "
                            "the hinge &amp; the frame are joined.</text>\n";
        // Every fourth claim gets two refs to the two claims before it, e.g. claim 4 refers to 3
        // and 2, so the stylesheet's xsl:if branch is taken on a quarter of the items.
        if (n % 4 == 0)
            claim += "    <ref to=\"" + std::to_string(n - 1) + "\"/>\n    <ref to=\"" +
                     std::to_string(n - 2) + "\"/>\n";
        claim += "  </claim>\n";
        out << claim;
        written += claim.size();
    }
    out << "</package>\n";
}

void RunXsltproc(const std::string& out, const std::string& xsl, const std::string& xml) {
    // argv needs char*, so the program name and flag live in local strings whose data() is
    // writable, while the paths are cast from c_str.
    std::string prog = "xsltproc", o = "-o";
    char* argv[] = {prog.data(),
                    o.data(),
                    const_cast<char*>(out.c_str()),
                    const_cast<char*>(xsl.c_str()),
                    const_cast<char*>(xml.c_str()),
                    nullptr};
    pid_t pid = 0;
    // Only a failed spawn ends the benchmark here. xsltproc's own exit status is not read, so a
    // failed transform shows up only in main's byte comparison.
    if (posix_spawnp(&pid, "xsltproc", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start xsltproc\n");
        std::exit(1);
    }
    int status = 0;
    // Waiting for the child makes each timed call cover the whole xsltproc run, process start
    // included.
    waitpid(pid, &status, 0);
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main() {
    // mkdtemp replaces the XXXXXX in place, so the array must be writable and holds the folder's
    // name afterwards.
    char folder[] = "/tmp/eqir-bench-render-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string dir = folder;
    const std::string xml = dir + "/package.xml", xsl = dir + "/summary.xsl";
    WriteDocument(xml);
    std::ofstream(xsl) << StyleSheet;
    const std::string ours = dir + "/ours.xml", theirs = dir + "/theirs.xml";

    bool ok = true;
    // TransformXml is evaluated before `&& ok`, so it runs on every repetition even after a
    // failure, and one failure leaves ok false.
    const double own = BestSeconds([&] { ok = eqir::TransformXml(xml, xsl, ours) && ok; });
    const double tool = BestSeconds([&] { RunXsltproc(theirs, xsl, xml); });
    // Compares the files left by the last run of each tool. A ratio below 1 means the in-process
    // transform was faster.
    const bool same = Bytes(ours) == Bytes(theirs);
    std::printf("TransformXml of a %.1f MB document: %.3f s; xsltproc: %.3f s; ratio %.2f%s\n",
                std::filesystem::file_size(xml) / 1e6, own, tool, own / tool,
                same ? " (same output)" : " (OUTPUT DIFFERS)");
    std::filesystem::remove_all(dir);
    // Non-zero when any transform failed or the outputs differ.
    return ok && same ? 0 : 1;
}
