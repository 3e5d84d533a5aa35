// The formatter command on top of "fop", with a stand-in fop found first on PATH.

#include "foundation/processes.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace eqir {
namespace {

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

class Eqir3FopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fop = dir.Write("tools/fop", test::ReadFixture("render/fake-fop.sh"));
        ::chmod(fop.c_str(), 0755);
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir.File("tools") + ":" + savedPath_).c_str(), 1);
        xml = dir.Write("pkg/a.xml", "<a/>");
        xsl = dir.Write("pkg/a.xsl", "<x/>");
        pdf = dir.File("pkg/a.pdf");
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    int Run(std::vector<std::string> args) {
        TRunOptions options;
        options.WorkingFolder = dir.File("pkg");
        options.TimeLimit = std::chrono::seconds(60);
        return RunAndWaitWithin(EQIR3_FOP, args, options).ExitCode;
    }
    bool InPackage(const std::string& name) const { return FileExists(dir.File("pkg/" + name)); }

    test::TempDir dir;
    std::string xml, xsl, pdf;

private:
    std::string savedPath_;
};

struct FopCase {
    const char* Name;
    std::vector<std::string> Options; // before -xsl, -xml and -pdf
    const char* Mode;
    int ExitCode;
    std::vector<std::string> FopParams; // the -param part of fop's arguments
    const char* PageCount;              // nullptr: no page-count file
    const char* LowLog;                 // nullptr: none
    const char* HighLog;                // nullptr: none
};

TEST_F(Eqir3FopTest, OptionsLogsAndPageCount) {
    const FopCase cases[] = {
        {"pairs become fop parameters",
         {"-par", "a=1,b=2", "-psm", "all", "-w", "pages.xml"},
         "",
         0,
         {"-param", "a", "1", "-param", "b", "2"},
         "<pagecount>1</pagecount>",
         nullptr,
         nullptr},
        {"blank pairs skipped, values as given",
         {"-par", " original = true ,, x=a=b, ", "-w", "pages.xml"},
         "",
         0,
         {"-param", "original", " true ", "-param", "x", "a=b"},
         "<pagecount>1</pagecount>",
         nullptr,
         nullptr},
        {"warnings go to the low log",
         {"-w", "pages.xml"},
         "warn",
         0,
         {},
         "<pagecount>2</pagecount>",
         "WARNING: font substituted",
         nullptr},
        {"a failing fop writes the high log",
         {"-par", "a=1", "-w", "pages.xml"},
         "fail",
         1,
         {"-param", "a", "1"},
         nullptr,
         nullptr,
         "fop ended with exit code 1, no PDF written\nSEVERE"},
        {"no PDF is a failure",
         {},
         "nopdf",
         1,
         {},
         nullptr,
         nullptr,
         "fop ended with exit code 0, no PDF written"},
    };
    for (const auto& c : cases) {
        for (const char* f : {"fop_low.log", "fop_high.log", "cmd_dump.log", "pages.xml", "a.pdf"})
            std::remove(dir.File(std::string("pkg/") + f).c_str());
        dir.Write("pkg/fop-mode", c.Mode);
        std::vector<std::string> args = c.Options;
        args.insert(args.end(), {"-xsl", xsl, "-xml", xml, "-pdf", pdf});
        EXPECT_EQ(Run(args), c.ExitCode) << c.Name;

        std::vector<std::string> fopArgs = c.FopParams;
        fopArgs.insert(fopArgs.end(), {"-xml", xml, "-xsl", xsl, "-pdf", pdf});
        EXPECT_EQ(Lines(dir.Read("pkg/fop-args.txt")), fopArgs) << c.Name;
        std::string dump = "fop";
        for (const auto& a : fopArgs)
            dump += " " + a;
        EXPECT_EQ(dir.Read("pkg/cmd_dump.log"), dump + "\n") << c.Name;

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
            EXPECT_EQ(dir.Read("pkg/fop_high.log").rfind(c.HighLog, 0), 0u)
                << c.Name << "\n"
                << dir.Read("pkg/fop_high.log");
        }
        EXPECT_FALSE(InPackage("fop_output.tmp")) << c.Name;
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
        EXPECT_EQ(Run(args), 2) << text;
        EXPECT_EQ(dir.Read("pkg/fop_high.log"), text);
        EXPECT_FALSE(InPackage("fop-args.txt")) << text;
    }
}

} // namespace
} // namespace eqir
