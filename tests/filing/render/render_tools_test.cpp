/*
 * Tests RunFop and RunXalan, which run an external formatter or XSLT command given as a command
 * prefix, plus RenderTimeLimit and JavaCommandPrefix. The fixture sends the default logger to
 * render.log and writes an application document and its style sheet into pkg. It installs a
 * formatter script under a folder whose name has a blank. Each test writes words to pkg/actions to
 * steer the script, then checks args.txt, cwd.txt, the files left in pkg and the log. The last two
 * tests use the real eqir3-fop and Xalan.
 */
#include "filing/render/render_tools.h"

#include "filing/render/xml_transform.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace eqir {
namespace {

using namespace std::chrono_literals;

// Splits text at each newline without keeping the newline. A trailing newline adds no empty line,
// and empty text gives no lines.
std::vector<std::string> ToolsLines(const std::string& text) {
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

// Whether a process still runs (a zombie has ended and counts as gone).
bool IsRunning(pid_t pid) {
    // /proc/<pid>/stat holds the command name in parentheses, and the name may itself contain ) or
    // blanks. The state letter is therefore read two characters after the last ), so "123 (sleep)
    // Z ..." gives Z. If nothing is read, the process counts as gone.
    const std::string stat = test::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A package folder with a document and its style sheet, and the fake formatter installed in
// a folder whose name has a blank, so that its command prefix needs quotes.
class RenderToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger's file name is saved so TearDown can restore it, and other tests keep logging
        // where they did before.
        savedLog_ = DefaultLogger().FileName();
        DefaultLogger().SetFileName(dir.File("render.log"));
        xml = dir.Write("pkg/application.xml", test::ReadFixture("render/application.xml"));
        xsl = dir.Write("pkg/application-fo.xsl", test::ReadFixture("render/application-fo.xsl"));
        pdf = dir.File("pkg/application-body.pdf");
        const std::string tool =
            dir.Write("bin dir/fake formatter", test::ReadFixture("render/fake-formatter.sh"));
        ::chmod(tool.c_str(), 0755);
        // The prefix holds the quoted tool plus extra words, one of them a quoted name with a
        // blank. args.txt must show fop wrapper.jar as one argument.
        prefix = "\"" + tool + "\" -Xmx64m -jar \"fop wrapper.jar\"";
    }
    void TearDown() override { DefaultLogger().SetFileName(savedLog_); }

    // The words used by these tests are pdf, low, high, dump, pagecount, hang and out. Each test
    // writes them before the run they are meant for.
    void Actions(const std::string& words) { dir.Write("pkg/actions", words); }
    bool InPackage(const std::string& name) const { return FileExists(dir.File("pkg/" + name)); }
    std::string Log() const { return dir.Read("render.log"); }

    test::TempDir dir;
    std::string xml, xsl, pdf, prefix;

private:
    std::string savedLog_;
};

struct ArgvCase {
    const char* Name;
    const char* Parameters;
    // True when -par is expected, which is when Parameters holds anything besides blanks.
    bool WithPar;
};

TEST_F(RenderToolsTest, FormatterArgumentVector) {
    const ArgvCase cases[] = {
        {"no parameters", "", false},
        {"blanks only", "   ", false},
        {"pairs", "a=1,b=2", true},
        {"text passed as given", " original=true ", true},
    };
    for (const auto& c : cases) {
        Actions("pdf");
        ASSERT_TRUE(RunFop(prefix, xml, xsl, pdf, c.Parameters, true)) << c.Name;
        std::vector<std::string> expected{"-Xmx64m", "-jar", "fop wrapper.jar"};
        if (c.WithPar)
            expected.insert(expected.end(), {"-par", c.Parameters});
        // -par appears only for non-blank parameters and keeps their text unchanged, such as "
        // original=true " with its blanks. -psm all and -w with pagecount.xml in the PDF's folder
        // always follow, then -xsl, -xml and -pdf.
        expected.insert(expected.end(), {"-psm", "all", "-w", dir.File("pkg/pagecount.xml"), "-xsl",
                                         xsl, "-xml", xml, "-pdf", pdf});
        EXPECT_EQ(ToolsLines(dir.Read("pkg/args.txt")), expected) << c.Name;
        // The script records its working folder, which must be the PDF's folder.
        EXPECT_EQ(dir.Read("pkg/cwd.txt"), dir.File("pkg") + "\n") << c.Name;
    }
}

struct LogCase {
    const char* Name;
    const char* Actions;
    bool DeleteLogs;
    bool Result;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
};

TEST_F(RenderToolsTest, ResultAndTheFilesLeftBehind) {
    // The script writes its logs under these plain names. In every case none may stay under them,
    // because RunFop either keeps a log under the PDF's name or deletes it.
    const std::vector<std::string> plainLogs{"fop_low.log", "fop_high.log", "cmd_dump.log",
                                             "pagecount.xml"};
    // With DeleteLogs false, the low and dump logs are kept as application-body.pdf_fop_low.log
    // and application-body.pdf_cmd_dump.log. A high log fails the run even when a PDF was written.
    // With DeleteLogs true every log goes, and the high log still fails the run.
    const LogCase cases[] = {
        {"logs kept under the PDF's name",
         "pdf low dump pagecount",
         false,
         true,
         {"application-body.pdf", "application-body.pdf_fop_low.log",
          "application-body.pdf_cmd_dump.log"},
         {"application-body.pdf_fop_high.log"}},
        {"serious problems fail even with a PDF",
         "pdf high low dump",
         false,
         false,
         {"application-body.pdf", "application-body.pdf_fop_high.log",
          "application-body.pdf_fop_low.log", "application-body.pdf_cmd_dump.log"},
         {}},
        {"logs deleted",
         "pdf low high dump pagecount",
         true,
         false,
         {"application-body.pdf"},
         {"application-body.pdf_fop_low.log", "application-body.pdf_fop_high.log",
          "application-body.pdf_cmd_dump.log"}},
        {"no PDF written", "low pagecount", true, false, {}, {"application-body.pdf"}},
        {"an older PDF does not count", "", true, false, {}, {"application-body.pdf"}},
    };
    for (const auto& c : cases) {
        for (const auto& f :
             {"application-body.pdf_fop_low.log", "application-body.pdf_fop_high.log",
              "application-body.pdf_cmd_dump.log"})
            std::remove(dir.File(std::string("pkg/") + f).c_str());
        // An earlier PDF is written before each case. In the last case the script writes nothing,
        // and RunFop fails and removes the earlier file, so only a PDF from this run counts.
        dir.Write("pkg/application-body.pdf", "%PDF of an earlier run");
        Actions(c.Actions);
        EXPECT_EQ(RunFop(prefix, xml, xsl, pdf, "", c.DeleteLogs), c.Result) << c.Name;
        for (const auto& f : c.Present)
            EXPECT_TRUE(InPackage(f)) << c.Name << ": " << f;
        for (const auto& f : c.Absent)
            EXPECT_FALSE(InPackage(f)) << c.Name << ": " << f;
        for (const auto& f : plainLogs)
            EXPECT_FALSE(InPackage(f)) << c.Name << ": " << f;
        if (InPackage("application-body.pdf")) {
            // A PDF that remains must be the script's output, not the earlier one.
            EXPECT_EQ(dir.Read("pkg/application-body.pdf"), "%PDF-1.4 partial") << c.Name;
        }
    }
    // The serious-problems message names the high log by its plain path in the PDF's folder.
    EXPECT_NE(Log().find("RunFop: the formatter reported serious problems in " +
                         dir.File("pkg/fop_high.log")),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("RunFop: the formatter wrote no PDF " + pdf), std::string::npos);
}

struct RefusedCase {
    const char* Name;
    std::string Xml, Xsl, Pdf, Prefix;
    const char* LogText;
};

TEST_F(RenderToolsTest, NothingRunsForMissingInputsRefusedNamesOrNoCommand) {
    const std::string quoted = dir.Write("pkg/app\"lication.xml", "<a/>");
    const std::string control = dir.Write("pkg/app\nlication.xml", "<a/>");
    const std::string single = dir.Write("pkg/app'lication.xml", "<a/>");
    // Names with a double quote, a single quote or a line break are refused before anything
    // starts, as is a prefix of blanks only. A missing args.txt shows the script never ran.
    const RefusedCase cases[] = {
        {"XML file missing", dir.File("pkg/none.xml"), xsl, pdf, prefix,
         "RunFop: input file not found: "},
        {"style sheet missing", xml, dir.File("pkg/none.xsl"), pdf, prefix,
         "RunFop: input file not found: "},
        {"double quote in a name", quoted, xsl, pdf, prefix, "RunFop: file name refused"},
        {"single quote in a name", single, xsl, pdf, prefix, "RunFop: file name refused"},
        {"line break in a name", control, xsl, pdf, prefix, "RunFop: file name refused"},
        {"quote in the PDF name", xml, xsl, dir.File("pkg/a\"b.pdf"), prefix,
         "RunFop: file name refused"},
        {"no command configured", xml, xsl, pdf, "  ", "RunFop: no command configured"},
    };
    Actions("pdf");
    for (const auto& c : cases) {
        EXPECT_FALSE(RunFop(c.Prefix, c.Xml, c.Xsl, c.Pdf, "a=1", true)) << c.Name;
        EXPECT_FALSE(InPackage("args.txt")) << c.Name;
        EXPECT_NE(Log().find(c.LogText), std::string::npos) << c.Name << "\n" << Log();
    }
    // RunXalan likewise refuses a missing input and an output name containing a quote.
    EXPECT_FALSE(RunXalan(dir.File("pkg/none.xml"), xsl, dir.File("pkg/out.xml"), prefix));
    EXPECT_FALSE(RunXalan(xml, xsl, dir.File("pkg/o\"ut.xml"), prefix));
    EXPECT_FALSE(InPackage("args.txt"));

    EXPECT_FALSE(RunFop("/no/such/formatter -x", xml, xsl, pdf, "", true));
    // A prefix naming no program fails to start. The log shows the command line with the -psm all
    // that RunFop adds after the prefix.
    EXPECT_NE(Log().find("Cannot start application /no/such/formatter -x -psm all"),
              std::string::npos)
        << Log();
}

TEST_F(RenderToolsTest, HungFormatterIsKilledWithWhatItStarted) {
    Actions("pdf hang");
    const auto start = std::chrono::steady_clock::now();
    // The script hangs and the time limit is 300 ms. RunFop must fail and return well within the
    // 30 s checked next.
    EXPECT_FALSE(RunFop(prefix, xml, xsl, pdf, "", false, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(InPackage("application-body.pdf")); // the partial PDF is not left
    EXPECT_FALSE(InPackage("pagecount.xml"));
    EXPECT_NE(Log().find("RunFop: killed at the time limit while rendering " + xml),
              std::string::npos)
        << Log();
    // The script writes the pid of the process it started into hanging.pid. That process must also
    // end, so the kill reaches what the script started and not only the script itself.
    const pid_t sleeper = std::atoi(dir.Read("pkg/hanging.pid").c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !IsRunning(sleeper); }));
}

TEST_F(RenderToolsTest, XsltProcessorArgumentsOutputAndTimeLimit) {
    const std::string out = dir.File("pkg/application.html");
    Actions("out");
    EXPECT_TRUE(RunXalan(xml, xsl, out, prefix));
    EXPECT_EQ(ToolsLines(dir.Read("pkg/args.txt")),
              (std::vector<std::string>{"-Xmx64m", "-jar", "fop wrapper.jar", "-in", xml, "-xsl",
                                        xsl, "-out", out}));
    EXPECT_EQ(dir.Read("pkg/application.html"), "<out/>");

    Actions("");
    EXPECT_FALSE(RunXalan(xml, xsl, out, prefix)); // the earlier output was deleted first
    EXPECT_FALSE(InPackage("application.html"));

    Actions("out hang");
    // With out hang the run times out. It fails and leaves no application.html behind.
    EXPECT_FALSE(RunXalan(xml, xsl, out, prefix, 300ms));
    EXPECT_FALSE(InPackage("application.html"));
}

TEST_F(RenderToolsTest, TimeLimitSetting) {
    // With the program path under root/bin, the configuration read below is
    // root/config/eqir3-server.conf. The path is reset to empty at the end.
    OverrideProgramPath(dir.File("root/bin/eqir3-server"));
    EXPECT_EQ(RenderTimeLimit(), 600s); // no configuration file
    const std::pair<const char*, std::chrono::seconds> cases[] = {
        {"5", 5s}, {" 42 ", 42s}, {"0", 600s}, {"-3", 600s}, {"soon", 600s}, {"", 600s}};
    for (const auto& [text, limit] : cases) {
        dir.Write("root/config/eqir3-server.conf",
                  std::string("[General]\nRenderTimeoutSeconds=") + text + "\n");
        EXPECT_EQ(RenderTimeLimit(), limit) << text;
    }
    OverrideProgramPath("");
}

TEST(JavaCommandPrefixTest, FromJavaHomeAndToolParameters) {
    // The java path is the home joined with bin/java, quoted, with a single slash even when the
    // home ends in one, followed by the tool parameters unchanged. Empty parameters give an empty
    // prefix.
    EXPECT_EQ(JavaCommandPrefix("/usr/lib/jvm/java-17", "-jar /opt/fop/fop.jar"),
              "\"/usr/lib/jvm/java-17/bin/java\" -jar /opt/fop/fop.jar");
    EXPECT_EQ(JavaCommandPrefix("/opt/my java/", "-cp x.jar Main"),
              "\"/opt/my java/bin/java\" -cp x.jar Main");
    EXPECT_EQ(JavaCommandPrefix("/usr/lib/jvm/java-17", ""), "");
}

// ---- the real tools: a few runs, Java takes seconds ----

TEST_F(RenderToolsTest, RealFormatterWritesAPdf) {
    // EQIR3_FOP is pasted between two quote literals, and adjacent literals join into one quoted
    // path.
    const std::string tool = "\"" EQIR3_FOP "\"";
    ASSERT_TRUE(RunFop(tool, xml, xsl, pdf, "original=true", false)) << Log();
    EXPECT_EQ(dir.Read("pkg/application-body.pdf").substr(0, 5), "%PDF-");
    // pagecount.xml is not left under its plain name after a real run either.
    EXPECT_FALSE(InPackage("pagecount.xml"));
    EXPECT_FALSE(InPackage("application-body.pdf_fop_high.log"));
    // The parameter reached the style sheet: its text is in the page, as qpdf writes it
    // uncompressed; fop itself was given formatting objects.
    EXPECT_EQ(dir.Read("pkg/application-body.pdf_cmd_dump.log").rfind("fop -fo ", 0), 0u);
    ASSERT_EQ(test::RunProgram({"qpdf", "--qdf", "--object-streams=disable", pdf,
                                dir.File("pkg/plain.pdf")}),
              0);
    EXPECT_NE(dir.Read("pkg/plain.pdf").find("(original: true)"), std::string::npos);

    // A style sheet that gives no valid XSL-FO: fop fails and the run is a failure.
    const std::string broken = dir.Write(
        "pkg/broken-fo.xsl",
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
        "xmlns:fo=\"http://www.w3.org/1999/XSL/Format\"><xsl:template match=\"/\"><fo:root>"
        "<fo:block/></fo:root></xsl:template></xsl:stylesheet>");
    EXPECT_FALSE(RunFop(tool, xml, broken, pdf, "", false));
    // Logs are not deleted in this run, so the high log stays under the PDF's name.
    EXPECT_TRUE(InPackage("application-body.pdf_fop_high.log"));
}

TEST_F(RenderToolsTest, RealXalanAgreesWithTheInProcessTransformation) {
    const std::string text =
        dir.Write("pkg/text.xsl", test::ReadFixture("render/transform/text.xsl"));
    const std::string ours = dir.File("pkg/ours.txt");
    const std::string theirs = dir.File("pkg/theirs.txt");
    // TransformXml is the in-process transformation. RunXalan runs Xalan through java with the
    // system jars, and both outputs must match byte for byte.
    ASSERT_TRUE(TransformXml(xml, text, ours)) << Log();
    const std::string xalan = "java -cp /usr/share/java/xalan2.jar:/usr/share/java/serializer.jar "
                              "org.apache.xalan.xslt.Process";
    ASSERT_TRUE(RunXalan(xml, text, theirs, xalan)) << Log();
    EXPECT_EQ(dir.Read("pkg/theirs.txt"), dir.Read("pkg/ours.txt"));
    // The known phrase shows that both outputs hold the document's text and are not merely equal
    // and empty.
    EXPECT_NE(dir.Read("pkg/ours.txt").find("Device for folding paper"), std::string::npos);
}

} // namespace
} // namespace eqir
