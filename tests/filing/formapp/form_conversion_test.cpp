/*
 * Tests DoctypeSystemId, which takes the system identifier from a document's DOCTYPE, and
 * ConvertImportedForm, which follows the form code's converter target to a converter file, runs
 * its style sheet over each listed document in the work folder and leaves the sheet in the
 * database folder. The fixture builds a temporary tree with a DTD search folder, a two-document
 * converter and an untouched copy of the documents in orig, so the result can be compared with
 * xsltproc.
 */
#include "filing/formapp/form_conversion.h"

#include "../executor/executor_fixture.h"
#include "app/settings/options_item.h"
#include "platform/paths.h"
#include "support/run_program.h"

namespace eqir::test {
namespace {

// The sheet wraps the children of the root element in a converted element with version 2.
const std::string Style = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="xml" encoding="UTF-8"/>
<xsl:template match="/"><converted version="2"><xsl:copy-of select="*/*"/></converted></xsl:template>
</xsl:stylesheet>
)";

TEST(FormConversionTest, DoctypeSystemIds) {
    struct Case {
        const char* Text;
        const char* Expected;
    };
    // Only a SYSTEM literal, or the second literal after PUBLIC, is returned; a SYSTEM id inside
    // the internal subset, a missing DOCTYPE or an unclosed quote each give an empty result.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"a.dtd\"><a/>", "a.dtd"},
        {"<!DOCTYPE a PUBLIC \"-//X//DTD a//EN\" 'dtd/a-v2.dtd' [<!ENTITY x \"y\">]><a/>",
         "dtd/a-v2.dtd"},
        {"<!DOCTYPE a [<!ENTITY x SYSTEM \"/etc/passwd\">]><a/>", ""},
        {"<a/>", ""},
        {"<!DOCTYPE a SYSTEM \"unbalanced><a/>", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DoctypeSystemId(c.Text), c.Expected) << c.Text;
}

class ConvertImportedFormTest : public ExecutorTest {
protected:
    // ConvertTargets maps form code QZ to converter qz-1-to-2, found as
    // config/convert/qz-1-to-2/qz-1-to-2.xml under ApplHome; title.dtd lies only under
    // dtdtree/a/old, so it is reachable only by searching the DtdList folder.
    ConvertImportedFormTest() {
        user->Options->ApplHome = root.Path();
        work = user->Options->WorkFolder = root.File("work");
        db = user->Options->DatabaseFolder = root.File("db");
        ForceDirectories(work);
        TOptionsItem& item = user->Options->GetFormItem(0);
        item.FormCode = "QZ";
        item.DTDs.Add(root.File("schema/new"));
        root.Write("schema/new/request.dtd", "<!ELEMENT request ANY>");
        State().FormAppl = 1;
        State().FormTyp = 1;
        State().SourceFormTyp = 1;
        State().ConvertTargets.Add("QZ=qz-1-to-2");
        State().DtdList.Add(root.File("dtdtree"));
        root.Write("dtdtree/a/old/title.dtd", "<!ENTITY title \"Converted Title\">");
        root.Write("config/convert/qz-1-to-2/qz-1-to-2.xml",
                   "<converter><xml-documents>"
                   "<doc inputfile=\"request.xml\" xsltfile=\"up.xslt\" outfile=\"request.xml\"/>"
                   "<doc inputfile=\"titled.xml\" xsltfile=\"up.xslt\" outfile=\"titled.xml\"/>"
                   "</xml-documents></converter>");
        root.Write("config/convert/qz-1-to-2/up.xslt", Style);
        root.Write("orig/up.xslt", Style);
        // The same two documents go into work and orig, so the converted work file can be checked
        // against xsltproc run on the untouched copy.
        for (const char* folder : {"work", "orig"}) {
            root.Write(std::string(folder) + "/request.xml",
                       "<?xml version=\"1.0\"?><request><title>A</title><n>1</n></request>");
            root.Write(std::string(folder) + "/titled.xml",
                       "<?xml version=\"1.0\"?><!DOCTYPE t SYSTEM \"title.dtd\">"
                       "<t><title>&title;</title></t>");
        }
    }
    std::string work, db;
};

TEST_F(ConvertImportedFormTest, DocumentsAreConvertedAsXsltprocDoesAndCopiesGo) {
    ASSERT_TRUE(Executor().ConvertImportedForm(*user));
    std::string expected;
    // xsltproc with --nonet gives the reference output that the in-process conversion must match
    // byte for byte.
    ASSERT_EQ(RunProgram({"xsltproc", "--nonet", "-o", root.File("orig/out.xml"),
                          root.File("orig/up.xslt"), root.File("orig/request.xml")}),
              0);
    EXPECT_EQ(root.Read("work/request.xml"), root.Read("orig/out.xml"));
    // The declared DTD was found by its bare name in the search folders.
    EXPECT_NE(root.Read("work/titled.xml").find("<title>Converted Title</title>"),
              std::string::npos)
        << root.Read("work/titled.xml");
    // DTDs used during conversion are not left in the database folder, while the style sheet is
    // copied there.
    EXPECT_FALSE(FileExists(JoinPath(db, "title.dtd")));
    EXPECT_FALSE(FileExists(JoinPath(db, "request.dtd")));
    EXPECT_TRUE(FileExists(JoinPath(db, "up.xslt")));
}

TEST_F(ConvertImportedFormTest, MissingOrHostileConvertersConvertNothing) {
    struct Case {
        const char* Name;
        std::string Target, Converter;
    };
    // Each case points the target at an unknown code, a missing converter, a name climbing out of
    // its folder, a sheet path climbing out, or an output outside the work folder; all must return
    // false.
    const Case cases[] = {
        {"no converter for the target", "XX=qz-1-to-2", ""},
        {"converter file missing", "QZ=absent", ""},
        {"converter name leaving its folder", "QZ=../../etc/passwd", ""},
        {"style sheet leaving the folder", "QZ=bad",
         "<converter><xml-documents><doc inputfile=\"request.xml\" "
         "xsltfile=\"../../config/convert/qz-1-to-2/up.xslt\" outfile=\"request.xml\"/>"
         "</xml-documents></converter>"},
        {"output outside the work folder", "QZ=bad",
         "<converter><xml-documents><doc inputfile=\"request.xml\" xsltfile=\"up.xslt\" "
         "outfile=\"/tmp/evil.xml\"/></xml-documents></converter>"},
    };
    for (const Case& c : cases) {
        // The target list is reset each case, and the "bad" converter is rewritten only when a
        // case supplies its text.
        State().ConvertTargets.Clear();
        State().ConvertTargets.Add(c.Target);
        if (!c.Converter.empty()) {
            root.Write("config/convert/bad/bad.xml", c.Converter);
            root.Write("config/convert/bad/up.xslt", Style);
        }
        EXPECT_FALSE(Executor().ConvertImportedForm(*user)) << c.Name;
        EXPECT_FALSE(FileExists(JoinPath(db, "request.dtd"))) << c.Name;
    }
    // No file appears at the absolute output path named by the last case.
    EXPECT_FALSE(FileExists("/tmp/evil.xml"));
}

} // namespace
} // namespace eqir::test
