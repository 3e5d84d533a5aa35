/*
 * Tests BuildPackage, which renders the XML and PDF documents that an index document lists into a
 * package folder, and PaddedIndex, which sets the PDF order. The fixture fills a package folder,
 * an XSL folder, an FO folder and a schema folder, and installs a formatter script from the
 * fixtures; the tests read its calls back from order.txt. Each test checks which outputs were
 * produced, which failed, and which temporary copies are left.
 */
#include "filing/package/eqir3_package.h"

#include "platform/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// The identity style sheet copies every node and attribute, so each transformation's output equals
// its input.
const char* Identity =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
    "</xsl:copy></xsl:template></xsl:stylesheet>";

// The PDF indexes 10, 2, 1000 and 999 are out of numeric order. One param is all blanks, and one
// input path climbs out of the folder.
const char* Index =
    "<internal><xml-documents>"
    "<doc index=\"1\" infile=\"data.xml\" xslfile=\"copy.xsl\" outfile=\"request.xml\" "
    "signatory=\"true\"/>"
    "<doc index=\"2\" infile=\"a.xml\" xslfile=\"copy.xsl\" outfile=\"a-upper.xml\" "
    "parser=\"XALAN\"/>"
    "<doc index=\"3\" infile=\"a.xml\" xslfile=\"copy.xsl\" outfile=\"a-xalan.xml\" "
    "parser=\"xalan\"/>"
    "</xml-documents><pdf-documents>"
    "<doc index=\"10\" infile=\"a.xml\" xslfile=\"fo.xsl\" outfile=\"ten.pdf\" param=\"p=1\"/>"
    "<doc index=\"2\" infile=\"a.xml\" xslfile=\"fo.xsl\" outfile=\"two.pdf\" param=\"   \"/>"
    "<doc index=\"1000\" infile=\"a.xml\" xslfile=\"fo.xsl\" outfile=\"thousand.pdf\" "
    "signatory=\"TRUE\"/>"
    "<doc index=\"999\" infile=\"a.xml\" xslfile=\"fo.xsl\" outfile=\"nine.pdf\"/>"
    "<doc index=\"3\" infile=\"../../etc/passwd\" xslfile=\"fo.xsl\" outfile=\"bad.pdf\"/>"
    "</pdf-documents></internal>";

class BuildPackageTest : public ::testing::Test {
protected:
    BuildPackageTest() {
        pkg = dir.File("pkg");
        dir.Write("pkg/a.xml", "<a/>");
        dir.Write("pkg/request.xml", "<request><signatories/></request>");
        dir.Write("tools/xslt/copy.xsl", Identity);
        dir.Write("tools/fo/fo.xsl", Identity);
        dir.Write("schema/x.dtd", "<!ELEMENT a EMPTY>");
        // The formatter must be executable; its path, like the Xalan path below, is passed in
        // quotes.
        const std::string tool = dir.Write("bin/formatter", ReadFixture("package/order-formatter.sh"));
        ::chmod(tool.c_str(), 0755);
        fop = "\"" + tool + "\"";
    }
    TStringList Build(const std::string& dataSheet, bool preview, TStringList& outputs) {
        // The schema folder is passed with a trailing newline. No program exists at bin/no-xalan,
        // so any document sent to the xalan parser fails.
        return BuildPackage(JoinPath(pkg, "internal.xml"), dataSheet, dir.File("schema") + "\n",
                            dir.File("tools/xslt"), dir.File("tools/fo"),
                            "\"" + dir.File("bin/no-xalan") + "\"", fop, preview, &outputs);
    }
    // Outputs are shown relative to the package folder; anything else is marked "outside" so that
    // a stray path would show up.
    std::vector<std::string> Bare(const TStringList& list) {
        std::vector<std::string> names;
        for (const auto& item : list)
            names.push_back(item.String.rfind(pkg + "/", 0) == 0 ? item.String.substr(pkg.size() + 1)
                                                                 : "outside: " + item.String);
        return names;
    }

    TempDir dir;
    std::string pkg, fop;
};

TEST_F(BuildPackageTest, DataModeRendersEveryDocumentInPaddedIndexOrder) {
    dir.Write("pkg/data.xml", Index);
    dir.Write("pkg/data-sheet.xsl", Identity);
    // The fail file lists ten.pdf, and the expectations count ten.pdf as failed and never written.
    dir.Write("pkg/fail", "ten.pdf\n");
    TStringList outputs;
    // The PDFs run in padded-index order compared as text ("002", "010", "1000", "999"), and
    // preview marks each one original=false. A param follows the name after one blank and ends
    // with a comma, so a three-blank param gives four blanks before the comma.
    const TStringList failed = Build(JoinPath(pkg, "data-sheet.xsl"), true, outputs);
    // A blank "param" is a parameter text of its own, not an empty one.
    EXPECT_EQ(dir.Read("pkg/order.txt"),
              "two.pdf    ,original=false\nten.pdf p=1,original=false\n"
              "thousand.pdf original=false\nnine.pdf original=false\n");
    EXPECT_EQ(Bare(outputs), (std::vector<std::string>{"two.pdf", "thousand.pdf", "nine.pdf"}));
    // "XALAN" in capitals is not taken as the xalan parser, so a-upper.xml is produced. Lowercase
    // "xalan" goes to the missing program and fails.
    EXPECT_EQ(Bare(failed), (std::vector<std::string>{"a-xalan.xml", "ten.pdf"}));
    EXPECT_FALSE(fs::exists(dir.File("pkg/ten.pdf")));
    EXPECT_TRUE(fs::exists(dir.File("pkg/a-upper.xml")));
    // The index came from the data document; the copies are gone again.
    EXPECT_TRUE(fs::exists(dir.File("pkg/internal.xml")));
    for (const char* copy : {"copy.xsl", "fo.xsl", "x.dtd"})
        EXPECT_FALSE(fs::exists(dir.File(std::string("pkg/") + copy))) << copy;
    // The document whose input path leaves the folder is neither rendered nor reported as failed.
    EXPECT_FALSE(fs::exists(dir.File("pkg/bad.pdf")));
}

TEST_F(BuildPackageTest, OutsideDataModeOnlySignedDocumentsAndTheSignaturesOfTheDataOutput) {
    // Inserts a signatories block in place of the 11-character closing tag and then closes the
    // document again.
    dir.Write("pkg/internal.xml",
              std::string(Index).replace(std::string(Index).find("</internal>"), 11,
                                         "<signatories><group name=\"A\"><person name=\"P\">"
                                         "<signatory><name>Ann</name><type>1</type>"
                                         "<appname>Acme</appname><signature>/Ann/</signature>"
                                         "</signatory></person></group></signatories></internal>"));
    TStringList outputs;
    // With no data sheet and no preview, the existing internal.xml is the index. Only documents
    // whose signatory flag is true, in any case, are built, as originals, and the signature text
    // is written into request.xml.
    const TStringList failed = Build("", false, outputs);
    EXPECT_EQ(dir.Read("pkg/order.txt"), "thousand.pdf original=true\n");
    EXPECT_EQ(Bare(outputs), (std::vector<std::string>{"request.xml", "thousand.pdf"}));
    EXPECT_TRUE(failed.Empty());
    EXPECT_NE(dir.Read("pkg/request.xml").find("<text-string>/Ann/</text-string>"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir.File("pkg/a-upper.xml")));
}

// Neither data.xml nor internal.xml exists, so no formatter call is made.
TEST_F(BuildPackageTest, AMissingIndexRendersNothing) {
    TStringList outputs;
    EXPECT_TRUE(Build("", true, outputs).Empty());
    EXPECT_TRUE(outputs.Empty());
    EXPECT_FALSE(fs::exists(dir.File("pkg/order.txt")));
}

TEST(PaddedIndexTest, ThreeCharactersComparedAsText) {
    // Pads on the left with zeros to three characters and leaves longer text as it is, so as text
    // "1000" sorts before "999".
    EXPECT_EQ(PaddedIndex("2"), "002");
    EXPECT_EQ(PaddedIndex(""), "000");
    EXPECT_EQ(PaddedIndex("-1"), "0-1");
    EXPECT_EQ(PaddedIndex("1000"), "1000");
    EXPECT_LT(PaddedIndex("1000"), PaddedIndex("999"));
}

} // namespace
} // namespace eqir::test
