// The formatter command on top of "fop": with a stand-in fop found first on PATH, and once with
// Debian's FOP itself.

#include "foundation/processes.h"
#include "platform/paths.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace eqir {
namespace {

// Splits text at each newline and drops the newline. A final newline adds no empty line, so
// "a\nb\n" gives a and b, while "a\n\nb" keeps the empty middle line. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Shows its parameters and the document's text in the formatting objects it makes.
const char* const ParameterSheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:param name=\"a\" select=\"'none'\"/><xsl:param name=\"original\" select=\"'none'\"/>"
    "<xsl:param name=\"x\" select=\"'none'\"/>"
    "<xsl:template match=\"/\"><out a=\"{$a}\" original=\"{$original}\" x=\"{$x}\">"
    "<xsl:value-of select=\".\"/></out></xsl:template></xsl:stylesheet>";

// Runs the built eqir3-fop with pkg as working folder. SetUp writes a fop script into tools and
// puts that folder first on PATH, so eqir3-fop starts the script instead of any installed fop.
// TearDown restores PATH so later tests see the original value.
class Eqir3FopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fop = dir.Write("tools/fop", test::ReadFixture("render/fake-fop.sh"));
        ::chmod(fop.c_str(), 0755);
        // getenv returns null when PATH is unset; the empty string saved then gives an empty PATH
        // on restore.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir.File("tools") + ":" + savedPath_).c_str(), 1);
        xml = dir.Write("pkg/a.xml", "<a><b>text</b></a>");
        xsl = dir.Write("pkg/a.xsl", ParameterSheet);
        pdf = dir.File("pkg/a.pdf");
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    int Run(std::vector<std::string> args) {
        TRunOptions options;
        options.WorkingFolder = dir.File("pkg");
        options.TimeLimit = std::chrono::seconds(60);
        // Each run gets a 60 second limit, so a hanging run ends the test instead of blocking it.
        // Only the exit code is kept.
        return RunAndWaitWithin(EQIR3_FOP, args, options).ExitCode;
    }
    bool InPackage(const std::string& name) const { return FileExists(dir.File("pkg/" + name)); }

    test::TempDir dir;
    std::string xml, xsl, pdf;

private:
    std::string savedPath_;
};

// One row of the options table: what eqir3-fop is given, the mode written for the fop script, and
// what must be found in pkg afterwards.
struct FopCase {
    const char* Name;
    std::vector<std::string> Options; // before -xsl, -xml and -pdf
    const char* Mode;
    int ExitCode;
    const char* FormattingObjects;      // what fop was given, after the XML declaration
    const char* PageCount;              // nullptr: no page-count file
    const char* LowLog;                 // nullptr: none
    const char* HighLog;                // nullptr: none
};

TEST_F(Eqir3FopTest, OptionsLogsAndPageCount) {
    // The second case shows how -par is read. Pairs split at commas, empty pairs are dropped, and
    // the name is trimmed while the value keeps its blanks. Only the first = splits, so x=a=b sets
    // x to a=b. Parameters not given keep the sheet's default none.
    const FopCase cases[] = {
        {"pairs become style sheet parameters",
         {"-par", "a=1,b=2", "-psm", "all", "-w", "pages.xml"},
         "",
         0,
         "<out a=\"1\" original=\"none\" x=\"none\">text</out>",
         "<pagecount>1</pagecount>",
         nullptr,
         nullptr},
        {"blank pairs skipped, values as given",
         {"-par", " original = true ,, x=a=b, ", "-w", "pages.xml"},
         "",
         0,
         "<out a=\"none\" original=\" true \" x=\"a=b\">text</out>",
         "<pagecount>1</pagecount>",
         nullptr,
         nullptr},
        {"warnings go to the low log",
         {"-w", "pages.xml"},
         "warn",
         0,
         "<out a=\"none\" original=\"none\" x=\"none\">text</out>",
         "<pagecount>2</pagecount>",
         "WARNING: font substituted",
         nullptr},
        {"a failing fop writes the high log",
         {"-par", "a=1", "-w", "pages.xml"},
         "fail",
         1,
         "<out a=\"1\" original=\"none\" x=\"none\">text</out>",
         nullptr,
         nullptr,
         "fop ended with exit code 1, no PDF written\nSEVERE"},
        {"no PDF is a failure",
         {},
         "nopdf",
         1,
         "<out a=\"none\" original=\"none\" x=\"none\">text</out>",
         nullptr,
         nullptr,
         "fop ended with exit code 0, no PDF written"},
    };
    for (const auto& c : cases) {
        // Files of the previous case are removed first, so each case's presence checks see only
        // its own run.
        for (const char* f : {"fop_low.log", "fop_high.log", "cmd_dump.log", "pages.xml", "a.pdf",
                              "fo-input.xml"})
            std::remove(dir.File(std::string("pkg/") + f).c_str());
        // pkg/fop-mode tells the fop script how to behave in this run: warn, fail, nopdf or empty.
        dir.Write("pkg/fop-mode", c.Mode);
        std::vector<std::string> args = c.Options;
        // The case's options come first, then -xsl, -xml and -pdf with the SetUp paths.
        args.insert(args.end(), {"-xsl", xsl, "-xml", xml, "-pdf", pdf});
        EXPECT_EQ(Run(args), c.ExitCode) << c.Name;

        // fop is given only the formatting objects file, named as the PDF with .fo added, and the
        // PDF. The -par values do not reach fop because they went into the transformation.
        const std::vector<std::string> fopArgs = {"-fo", pdf + ".fo", "-pdf", pdf};
        EXPECT_EQ(Lines(dir.Read("pkg/fop-args.txt")), fopArgs) << c.Name;
        // cmd_dump.log holds the fop command line as a single line.
        EXPECT_EQ(dir.Read("pkg/cmd_dump.log"), "fop -fo " + pdf + ".fo -pdf " + pdf + "\n")
            << c.Name;
        const std::string fo = dir.Read("pkg/fo-input.xml");
        EXPECT_NE(fo.find(c.FormattingObjects), std::string::npos) << c.Name << "\n" << fo;
        // No DOCTYPE may reach fop in any case, so the formatting objects are written without one.
        EXPECT_EQ(fo.find("DOCTYPE"), std::string::npos) << c.Name;
        // The .fo file is removed after the run, whether fop succeeded or not.
        EXPECT_FALSE(InPackage("a.pdf.fo")) << c.Name;

        // pages.xml exists exactly when the case expects a page count. The fail case asks for one
        // with -w and still gets none.
        EXPECT_EQ(InPackage("pages.xml"), c.PageCount != nullptr) << c.Name;
        if (c.PageCount) {
            EXPECT_NE(dir.Read("pkg/pages.xml").find(c.PageCount), std::string::npos) << c.Name;
        }
        EXPECT_EQ(InPackage("fop_low.log"), c.LowLog != nullptr) << c.Name;
        if (c.LowLog) {
            EXPECT_NE(dir.Read("pkg/fop_low.log").find(c.LowLog), std::string::npos) << c.Name;
        }
        EXPECT_EQ(InPackage("fop_high.log"), c.HighLog != nullptr) << c.Name;
        if (c.HighLog) {
            // fop_high.log must start with the expected text. In the fail case the exit-code line
            // is followed by fop's own SEVERE output.
            EXPECT_EQ(dir.Read("pkg/fop_high.log").rfind(c.HighLog, 0), 0u)
                << c.Name << "\n"
                << dir.Read("pkg/fop_high.log");
        }
        EXPECT_FALSE(InPackage("fop_output.tmp")) << c.Name;
    }
}

TEST_F(Eqir3FopTest, ADocumentIsTransformedWithoutReachingOutsideItsFolder) {
    // outside.txt lies one level above pkg, so an entity that reached ../outside.txt would copy
    // its marker into the formatting objects.
    dir.Write("outside.txt", "OUTSIDE-SECRET");
    // names.ent sits beside a.xml, the one folder from which the first case may read an entity
    // file.
    dir.Write("pkg/names.ent", "<!ENTITY office \"Instituto\">");
    struct Case {
        const char* Name;
        std::string Xml;
        int ExitCode;
        const char* Text; ///< in the formatting objects, or at the start of fop_high.log
    };
    const Case cases[] = {
        {"DTD and entities from the folder",
         "<!DOCTYPE a [<!ENTITY % names SYSTEM \"names.ent\"> %names;]><a>&office;</a>", 0,
         ">Instituto</out>"},
        {"entities outside the folder stay empty",
         "<!DOCTYPE a [<!ENTITY b SYSTEM \"../outside.txt\"><!ENTITY c SYSTEM "
         "\"/etc/passwd\">]><a>[&b;&c;]</a>",
         0, ">[]</out>"},
        {"a document that does not parse", "<a><b></a>", 1, "eqir3-fop: "},
        {"a style sheet that is none", "<a/>", 1, "eqir3-fop: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* f : {"fop_high.log", "fop-args.txt", "fo-input.xml", "a.pdf"})
            std::remove(dir.File(std::string("pkg/") + f).c_str());
        // Each case rewrites a.xml with an XML declaration before its text. The xml and xsl paths
        // from SetUp stay the same.
        dir.Write("pkg/a.xml", "<?xml version=\"1.0\"?>\n" + c.Xml);
        // Only the fourth case swaps the style sheet for <x/>, which is not XSLT, so the
        // transformation fails and fop never runs.
        dir.Write("pkg/a.xsl", std::string(c.Name) == "a style sheet that is none" ? "<x/>"
                                                                                  : ParameterSheet);
        EXPECT_EQ(Run({"-xsl", xsl, "-xml", xml, "-pdf", pdf}), c.ExitCode);
        if (c.ExitCode == 0) {
            const std::string fo = dir.Read("pkg/fo-input.xml");
            EXPECT_NE(fo.find(c.Text), std::string::npos) << fo;
            EXPECT_EQ(fo.find("OUTSIDE-SECRET"), std::string::npos) << fo;
            // Neither the outside marker nor a line of /etc/passwd, which contains root:, may
            // appear. The second case expects both entities to expand to nothing, giving [].
            EXPECT_EQ(fo.find("root:"), std::string::npos) << fo;
        } else {
            // fop never ran; the reason names both files.
            EXPECT_FALSE(InPackage("fop-args.txt"));
            // The log starts with the case's text, then the XML path, " not transformed with " and
            // the style sheet path, for example eqir3-fop: <dir>/pkg/a.xml not transformed with
            // <dir>/pkg/a.xsl.
            EXPECT_EQ(dir.Read("pkg/fop_high.log").rfind(c.Text + xml + " not transformed with " +
                                                         xsl + "\n", 0),
                      0u)
                << dir.Read("pkg/fop_high.log");
            EXPECT_FALSE(InPackage("a.pdf.fo"));
        }
    }
}

TEST_F(Eqir3FopTest, BadOptionsRunNothing) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-zz", "1", "-xsl", "a.xsl", "-xml", "a.xml", "-pdf", "a.pdf"},
         "eqir3-fop: unknown option -zz\n"},
        {{"-xsl", "a.xsl", "-xml", "a.xml"}, "eqir3-fop: -xsl, -xml and -pdf are required\n"},
        {{"-xsl", "a.xsl", "-xml", "a.xml", "-pdf"}, "eqir3-fop: option -pdf without a value\n"},
    };
    for (const auto& [args, text] : cases) {
        std::remove(dir.File("pkg/fop_high.log").c_str());
        // Bad options end with exit code 2 and exactly the message in fop_high.log. fop-args.txt
        // is not written, so fop never started. A trailing -pdf without a value gets its own
        // message, distinct from the missing-option one.
        EXPECT_EQ(Run(args), 2) << text;
        EXPECT_EQ(dir.Read("pkg/fop_high.log"), text);
        EXPECT_FALSE(InPackage("fop-args.txt")) << text;
    }
}

// Run by hand without options, it says how it is called and writes nothing; asked for help,
// likewise, and ends with status 0.
TEST_F(Eqir3FopTest, WithoutOptionsOrAskedForHelpItPrintsItsUsage) {
    const struct Case {
        std::vector<std::string> Args;
        int ExitCode;
    } cases[] = {{{}, 2}, {{"--help"}, 0}, {{"-h"}, 0}};
    for (const Case& c : cases) {
        const std::string what = c.Args.empty() ? "no options" : c.Args.front();
        std::remove(dir.File("said").c_str());
        TRunOptions options;
        options.WorkingFolder = dir.File("pkg");
        options.TimeLimit = std::chrono::seconds(60);
        options.OutputFile = dir.File("said");
        EXPECT_EQ(RunAndWaitWithin(EQIR3_FOP, c.Args, options).ExitCode, c.ExitCode) << what;
        EXPECT_EQ(dir.Read("said"), "usage: eqir3-fop [-par \"name=value,...\"] [-psm all] "
                                    "[-w pagecount.xml] -xsl S -xml X -pdf P\n")
            << what;
        // The usage is not written to fop_high.log.
        EXPECT_FALSE(InPackage("fop_high.log")) << what;
    }
}

// Debian's FOP refuses a document with a DOCTYPE; the fixture has one, with its DTD and an
// entity file beside it. The PDF is checked with qpdf.
TEST(Eqir3FopWithFop, RendersADocumentWithADoctype) {
    if (test::RunProgram({"sh", "-c", "command -v fop"}) != 0)
        GTEST_SKIP() << "fop is not installed";
    test::TempDir dir;
    for (const char* name : {"application.xml", "application.dtd", "names.ent"})
        dir.Write(std::string("pkg/") + name,
                  test::ReadFixture(std::string("render/transform/") + name));
    dir.Write("pkg/application-fo.xsl", test::ReadFixture("render/application-fo.xsl"));
    const std::string pdf = dir.File("pkg/application.pdf");
    TRunOptions options;
    options.WorkingFolder = dir.File("pkg");
    // The real FOP gets 240 seconds, four times the limit used for the script runs.
    options.TimeLimit = std::chrono::seconds(240);
    const int code = RunAndWaitWithin(EQIR3_FOP,
                                      {"-par", "original=true", "-w", "pages.xml", "-xsl",
                                       dir.File("pkg/application-fo.xsl"), "-xml",
                                       dir.File("pkg/application.xml"), "-pdf", pdf},
                                      options)
                         .ExitCode;
    // On failure the high log is printed to show why.
    ASSERT_EQ(code, 0) << dir.Read("pkg/fop_high.log");
    EXPECT_EQ(test::RunProgram({"qpdf", "--check", pdf}), 0);
    EXPECT_EQ(test::ProgramOutput({"qpdf", "--show-npages", pdf}), "3\n"); // title, two applicants
    // The page count written through -w must agree with the three pages qpdf counts.
    EXPECT_NE(dir.Read("pkg/pages.xml").find("<pagecount>3</pagecount>"), std::string::npos);
    // The text as FOP set it, in content streams qpdf writes uncompressed.
    ASSERT_EQ(test::RunProgram({"qpdf", "--qdf", "--object-streams=disable", pdf,
                                dir.File("pkg/plain.pdf")}),
              0);
    const std::string text = dir.Read("pkg/plain.pdf");
    // Each text is looked up in PDF literal string form, in parentheses. The first one shows that
    // original=true reached the style sheet.
    for (const char* shown : {"(original: true)", "(Ana Verde)", "(Rui Costa)", "(Dispositivo de"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    // The formatting objects file is also removed after a real run.
    EXPECT_FALSE(FileExists(pdf + ".fo"));
}

} // namespace
} // namespace eqir
