/*
 * Checks TransformXml against a package folder copied from fixtures. Its output must match the
 * xsltproc program byte for byte. Style sheet and document references must resolve only inside the
 * XML file's folder. Each failing case must return false, leave no output or temporary file and
 * log a line. SetUp sends the default logger to a file in the temporary folder so each test can
 * read what the transform logged, and TearDown restores the earlier log name. Cases inside one
 * test reuse the same output names, so each case overwrites what the one before it left.
 */
#include "filing/render/xml_transform.h"

#include "foundation/logger.h"
#include "platform/paths.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace eqir {
namespace {

// Copied into pkg/ under the same relative names, so parts/common.xsl stays one folder below the
// sheets that include it; the relative include and document() cases depend on this layout.
const char* const PackageFiles[] = {"application.xml", "application.dtd",  "names.ent",
                                    "plain.xml",       "fees.xml",         "identity.xsl",
                                    "base.xsl",        "parts/common.xsl", "summary.xsl",
                                    "fees-report.xsl", "text.xsl"};

// A package folder holding the documents, the DTD with its entity file and the style
// sheets, as the package builder lays them out.
class TransformXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the redirect so TearDown can put it back once the test ends.
        savedLog_ = DefaultLogger().FileName();
        DefaultLogger().SetFileName(dir.File("transform.log"));
        for (const char* name : PackageFiles)
            dir.Write(std::string("pkg/") + name,
                      test::ReadFixture(std::string("render/transform/") + name));
    }
    // Restores the log name even after a failed test, so later tests log where they did before.
    void TearDown() override { DefaultLogger().SetFileName(savedLog_); }

    std::string Pkg(const std::string& name) const { return dir.File("pkg/" + name); }
    // Reads the whole log at call time, so a check made after a loop sees the lines of every case.
    std::string Log() const { return dir.Read("transform.log"); }
    // Names in the package folder that an interrupted write would leave.
    bool LeftTempFiles() const {
        // Only the top level of pkg is scanned, not parts/; a name counts when it holds ".tmp"
        // anywhere in it.
        for (const auto& entry : std::filesystem::directory_iterator(dir.File("pkg")))
            if (entry.path().filename().string().find(".tmp") != std::string::npos)
                return true;
        return false;
    }

    test::TempDir dir;

private:
    std::string savedLog_;
};

struct SameAsXsltprocCase {
    const char* Name;
    const char* Xml;
    const char* StyleSheet;
};

TEST_F(TransformXmlTest, SameBytesAsXsltproc) {
    const SameAsXsltprocCase cases[] = {
        {"identity of a plain document", "plain.xml", "identity.xsl"},
        {"DTD entities from a file and default attributes", "application.xml", "identity.xsl"},
        {"relative import and include, other encoding", "application.xml", "summary.xsl"},
        {"document() of a sibling, html output", "application.xml", "fees-report.xsl"},
        {"text output", "plain.xml", "text.xsl"},
    };
    for (const auto& c : cases) {
        const std::string ours = Pkg("ours.out");
        const std::string theirs = Pkg("theirs.out");
        // The sheet and the document share a folder here, so relative names resolve the same in
        // both runs; ASSERT stops the test at the first failing case and prints its name with the
        // log.
        ASSERT_TRUE(TransformXml(Pkg(c.Xml), Pkg(c.StyleSheet), ours)) << c.Name << "\n" << Log();
        // --nonet keeps the reference run off the network; the reference takes the style sheet
        // first and the document second, the reverse of TransformXml.
        ASSERT_EQ(
            test::RunProgram({"xsltproc", "--nonet", "-o", theirs, Pkg(c.StyleSheet), Pkg(c.Xml)}),
            0)
            << c.Name;
        EXPECT_EQ(dir.Read("pkg/ours.out"), dir.Read("pkg/theirs.out")) << c.Name;
        // Guards against both runs writing nothing and so comparing equal.
        EXPECT_FALSE(dir.Read("pkg/ours.out").empty()) << c.Name;
    }
    // The entity file and the DTD's defaults really were used.
    TransformXml(Pkg("application.xml"), Pkg("summary.xsl"), Pkg("summary.out"));
    const std::string summary = dir.Read("pkg/summary.out");
    EXPECT_NE(summary.find("<office>Instituto Nacional da Propriedade Industrial</office>"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("<stamp lang=\"pt\">PT-2026-0042</stamp>"), std::string::npos);
    EXPECT_NE(summary.find("<person from=\"ES\">Rui Costa</person>"), std::string::npos);
}

// outer.xsl sits in forms/, where neither parts/common.xsl nor fees.xml exists, so both the
// include and document('fees.xml') resolve only when taken relative to application.xml's folder.
TEST_F(TransformXmlTest, ReferencesResolveAgainstTheXmlFilesFolder) {
    // The style sheet lives elsewhere; what it includes is taken from the package folder.
    const std::string outer = dir.Write(
        "forms/outer.xsl",
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:include href=\"parts/common.xsl\"/><xsl:output method=\"text\"/>"
        "<xsl:template match=\"/\"><xsl:call-template name=\"stamp\"/>"
        "<xsl:value-of select=\"count(document('fees.xml')//fee)\"/></xsl:template>"
        "</xsl:stylesheet>");
    ASSERT_TRUE(TransformXml(Pkg("application.xml"), outer, Pkg("out.txt"))) << Log();
    // With text output the included template's result and the fee count are written side by side
    // with nothing between them, so one string checks both references.
    EXPECT_EQ(dir.Read("pkg/out.txt"), "PT-2026-00423");
}

struct HostileCase {
    const char* Name;
    std::string Body;     // what the style sheet's template does
    // Empty by default, so most cases add nothing before the template.
    std::string Top = {}; // top-level elements
};

TEST_F(TransformXmlTest, HostileStyleSheetsAreRefused) {
    // Both outside files sit one level above pkg and hold a marker string; finding that marker in
    // the log would show their content was read.
    dir.Write("outside.xml", "<secret>OUTSIDE-SECRET</secret>");
    dir.Write("outside.xsl",
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:template name=\"x\">OUTSIDE-SECRET</xsl:template></xsl:stylesheet>");
    // Checked after every case: a path inside pkg, where the relative exsl:document href would
    // land, and an absolute path outside the package.
    const std::string written = Pkg("written.txt");
    const std::string writtenOutside = dir.File("written-outside.txt");
    const HostileCase cases[] = {
        {"writes a file beside the document",
         "<exsl:document href=\"written.txt\" method=\"text\">x</exsl:document>"},
        {"writes a file elsewhere",
         "<exsl:document href=\"" + writtenOutside + "\" method=\"text\">x</exsl:document>"},
        {"reads /etc/passwd", "<xsl:copy-of select=\"document('/etc/passwd')\"/>"},
        {"reads a file above the folder", "<xsl:copy-of select=\"document('../outside.xml')\"/>"},
        {"reads a file URL outside",
         "<xsl:copy-of select=\"document('file://" + dir.File("outside.xml") + "')\"/>"},
        {"reads over the network",
         "<xsl:copy-of select=\"document('http://127.0.0.1:9/x.xml')\"/>"},
        {"includes a style sheet above the folder", "<xsl:call-template name=\"x\"/>",
         "<xsl:include href=\"../outside.xsl\"/>"},
        {"imports over the network", "<xsl:call-template name=\"x\"/>",
         "<xsl:import href=\"http://127.0.0.1:9/x.xsl\"/>"},
    };
    for (const auto& c : cases) {
        // The same hostile.xsl is rewritten for each case; declaring exsl as an extension element
        // prefix makes exsl:document an instruction that writes a file rather than a literal
        // result element.
        const std::string sheet = dir.Write(
            "pkg/hostile.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
            "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">" +
                c.Top + "<xsl:template match=\"/\"><r>" + c.Body +
                "</r></xsl:template></xsl:stylesheet>");
        // Refused means false, no out.xml and no file written by any route: beside the document,
        // in the working folder, at the absolute path, or as a leftover temporary file.
        EXPECT_FALSE(TransformXml(Pkg("plain.xml"), sheet, Pkg("out.xml"))) << c.Name;
        EXPECT_FALSE(FileExists(Pkg("out.xml"))) << c.Name;
        EXPECT_FALSE(FileExists(written)) << c.Name;
        EXPECT_FALSE(FileExists("written.txt")) << c.Name; // relative to the working folder
        EXPECT_FALSE(FileExists(writtenOutside)) << c.Name;
        EXPECT_FALSE(LeftTempFiles()) << c.Name;
    }
    // Checked once after the loop; every case used the same document and sheet paths, so the line
    // may come from any of them.
    EXPECT_NE(Log().find("TransformXml: " + Pkg("plain.xml") + " with " + Pkg("hostile.xsl") +
                         " not transformed: "),
              std::string::npos)
        << Log();
    // Error text must not echo what a forbidden read returned.
    EXPECT_EQ(Log().find("OUTSIDE-SECRET"), std::string::npos);
}

TEST_F(TransformXmlTest, EntitiesOfTheDocumentDoNotReachOutside) {
    dir.Write("outside.txt", "OUTSIDE-SECRET");
    // The internal DTD declares two external entities, one above pkg and one absolute; the
    // transform must still succeed while neither file's content reaches the output.
    const std::string doc = dir.Write(
        "pkg/xxe.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a SYSTEM \"../outside.txt\">"
                       "<!ENTITY b SYSTEM \"/etc/passwd\">]>\n<r>&a;&b;</r>");
    ASSERT_TRUE(TransformXml(doc, Pkg("identity.xsl"), Pkg("out.xml"))) << Log();
    const std::string out = dir.Read("pkg/out.xml");
    EXPECT_EQ(out.find("OUTSIDE-SECRET"), std::string::npos) << out;
    // On usual Unix systems /etc/passwd begins with a root: entry, so its absence shows the second
    // entity was not read.
    EXPECT_EQ(out.find("root:"), std::string::npos) << out;
}

TEST_F(TransformXmlTest, BadInputGivesFalseAndNoOutput) {
    // Five failures follow: a document that does not parse, a sheet that does not parse, a sheet
    // that stops with xsl:message terminate after writing <r/>, and a missing document or sheet.
    dir.Write("pkg/broken.xml", "<application><title>unclosed</application>");
    dir.Write("pkg/broken.xsl",
              "<xsl:stylesheet version=\"1.0\" "
              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template>");
    dir.Write("pkg/stops.xsl",
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:template match=\"/\"><r/><xsl:message terminate=\"yes\">stop</xsl:message>"
              "</xsl:template></xsl:stylesheet>");
    const std::pair<std::string, std::string> cases[] = {
        {"broken.xml", "identity.xsl"},  {"plain.xml", "broken.xsl"},  {"plain.xml", "stops.xsl"},
        {"missing.xml", "identity.xsl"}, {"plain.xml", "missing.xsl"},
    };
    for (const auto& [xml, xsl] : cases) {
        EXPECT_FALSE(TransformXml(Pkg(xml), Pkg(xsl), Pkg("out.xml"))) << xml << " " << xsl;
        // This also covers stops.xsl, whose partial result must not survive the terminate.
        EXPECT_FALSE(FileExists(Pkg("out.xml"))) << xml << " " << xsl;
        EXPECT_FALSE(LeftTempFiles());
    }
    EXPECT_NE(Log().find(Pkg("broken.xml") + " does not parse"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("missing.xsl"), std::string::npos); // no style sheet: nothing happens
    // A double quote in the output name is refused before any transform, and the log says so.
    EXPECT_FALSE(TransformXml(Pkg("plain.xml"), Pkg("identity.xsl"), Pkg("o\"ut.xml")));
    EXPECT_NE(Log().find("TransformXml: file name refused"), std::string::npos);
}

TEST_F(TransformXmlTest, OutputIsReplacedWhole) {
    // A longer existing file shows that the result replaces it rather than writing over its start;
    // a leftover tail of 'o' bytes would break the equality below.
    dir.Write("pkg/out.txt", std::string(100000, 'o'));
    ASSERT_TRUE(TransformXml(Pkg("plain.xml"), Pkg("text.xsl"), Pkg("out.txt")));
    // The text method writes characters without escaping, so < and > appear as themselves.
    EXPECT_EQ(dir.Read("pkg/out.txt"), "PT-2026-0043: Caneta <reutilizável>\n- Maria Sol\n");
    EXPECT_FALSE(LeftTempFiles());
}

} // namespace
} // namespace eqir
