/*
 * Tests ShowPackagePdfs, which sends the client one Client._ViewPDFExt call listing a package
 * folder's documents. Show clears the session output, runs the call for a form key and a
 * first-preview value, and checks that exactly one call was queued with the exit event second. It
 * returns the list text. Entries are separated by CRLF: the package's own files appear as plain
 * paths and the documents as "display>|<path>|<name>|<1" entries.
 */
#include "filing/package/package_pdfs.h"

#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {
namespace {

// The data names internal.xml besides the request and two PDFs, and lists b.pdf before a.pdf.
const char* Data = "<package-data><application-request file=\"request.xml\"/>"
                   "<d file=\"internal.xml\"/><d file=\"b.pdf\"/><d file=\"a.pdf\"/></package-data>";

// a.pdf has an applicant name, b.pdf has none, and one entry names a path that climbs out of the
// folder.
const char* Internal =
    "<internal><additional-info><documents-info>"
    "<document code=\"1\" vro-file-name=\"a.pdf\" applicant-file-name=\"My drawing.pdf\"/>"
    "<document code=\"2\" vro-file-name=\"b.pdf\"/>"
    "<document code=\"3\" vro-file-name=\"../x.pdf\" applicant-file-name=\"x\"/>"
    "</documents-info></additional-info></internal>";

class PackagePdfsTest : public ::testing::Test {
protected:
    PackagePdfsTest() : session(&host) {
        dir.Write("package-data.xml", Data);
        dir.Write("internal.xml", Internal);
        dir.Write("receipt.pdf", "%PDF");
    }
    /// [list text, exit event] of the one "Client._ViewPDFExt".
    std::string Show(int formKey, const std::string& firstPreview) {
        session.Output.Clear();
        ShowPackagePdfs(session, formKey, dir.Path(), firstPreview, "Exit_Event");
        EXPECT_EQ(session.Output.Count(), 1);
        // The call's value is an array of the list text and the exit event.
        const Variant& value = session.Output.Objects(0).Value;
        EXPECT_EQ(session.Output.Names(0), "Client._ViewPDFExt");
        EXPECT_EQ(value.AsArray().at(1).AsString(), "Exit_Event");
        return value.AsArray().at(0).AsString();
    }
    std::string P(const std::string& name) { return dir.File(name); }

    TempDir dir;
    TScriptedHost host;
    TServerUser session;
};

TEST_F(PackagePdfsTest, ListWithTheApplicantsNames) {
    // Sorted as text: the full paths before the named entries.
    EXPECT_EQ(Show(101, "yes"),
              P("package-data.xml") + "\r\n" + P("pkgheader.xml") + "\r\n" + P("receipt.pdf") +
                  "\r\n" + P("request.xml") + "\r\na.pdf>|<" + P("a.pdf") +
                  ">|<My drawing.pdf>|<1\r\nb.pdf>|<" + P("b.pdf") +
                  ">|<b.pdf>|<1\r\n||FirstPreview>|<yes");
}

// The receipts of the office's further filings of the application are shown beside its own.
TEST_F(PackagePdfsTest, TheReceiptsOfFurtherFilingsAreListedBesideItsOwn) {
    dir.Write("filing2-receipt.pdf", "%PDF");
    dir.Write("filing2-xmit-receipt.xml", "<doc-number>EP78</doc-number>");
    dir.Write("filing3-receipt.pdf", "%PDF");
    dir.Write("filing2.pdf", "%PDF");
    const std::string text = Show(101, "");
    // The receipt and transmission receipt of each further filing appear as plain paths;
    // filing2.pdf is not a receipt and is left out.
    for (const char* name : {"filing2-receipt.pdf", "filing2-xmit-receipt.xml", "filing3-receipt.pdf"})
        EXPECT_NE(text.find(P(name) + "\r\n"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find("filing2.pdf"), std::string::npos) << text;
    EXPECT_NE(text.find(P("receipt.pdf") + "\r\n"), std::string::npos) << text;
}

TEST_F(PackagePdfsTest, FormApplicationThreeAddsItsDocuments) {
    dir.Write("ValidLog.PDF", "%PDF");
    dir.Write("eqir-poat2.pdf", "%PDF");
    dir.Write("eqir-poat1.pdf", "%PDF");
    // Key 301 adds ValidLog.PDF and the poat PDFs in name order. An empty first preview adds no
    // FirstPreview entry.
    const std::string text = Show(301, "");
    EXPECT_NE(text.find(P("ValidLog.PDF") + "\r\n"), std::string::npos);
    EXPECT_NE(text.find(P("eqir-poat1.pdf") + "\r\n" + P("eqir-poat2.pdf") + "\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Micro.PDF"), std::string::npos);
    EXPECT_EQ(text.find("FirstPreview"), std::string::npos);
    // Key 101 does not add the form application 3 documents.
    EXPECT_EQ(Show(101, "").find("ValidLog"), std::string::npos);
}

TEST_F(PackagePdfsTest, CheckListDescriptionsOfTheDomesticRequest) {
    // Each check-list item's text becomes the display and its applicant-filename the name. A blank
    // name falls back to the file name, and so does blank text. The item without an eqir-filename
    // is skipped.
    dir.Write("uk-domestic-request.xml",
              "<request><check-list><item eqir-filename=\"b.pdf\" applicant-filename=\" \">"
              "Description B</item><item eqir-filename=\"request.xml\" "
              "applicant-filename=\"req\"> </item><item applicant-filename=\"none\">x</item>"
              "</check-list></request>");
    dir.Write("package-data.xml", "<package-data><d file=\"b.pdf\"/><d file=\"request.xml\"/>"
                                  "</package-data>");
    // An empty internal.xml means the names can only come from the check-list.
    dir.Write("internal.xml", "<internal/>");
    const std::string text = Show(1901, "");
    EXPECT_EQ(text, P("package-data.xml") + "\r\n" + P("pkgheader.xml") + "\r\n" +
                        P("receipt.pdf") + "\r\nDescription B>|<" + P("b.pdf") +
                        ">|<b.pdf>|<1\r\nrequest.xml>|<" + P("request.xml") + ">|<req>|<1\r\n");
    // Another form key of the same application leaves the names.
    EXPECT_EQ(Show(1903, "").find("Description B"), std::string::npos);
}

} // namespace
} // namespace eqir::test
