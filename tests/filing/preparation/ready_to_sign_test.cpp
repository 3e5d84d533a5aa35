/*
 * Checks commands 20315 and 20326 on packaged forms through the PackageTest fixture. The
 * constructor points form item (1,1) at a formatter script and at a style sheet folder under root.
 * RenderedPackage builds a package whose internal.xml asks for one PDF. StoredZip extracts what
 * the database holds for a form, so the zip's listing or bytes can be compared. Each test adds a
 * package, shows the form, runs a command, then checks the message boxes, the form's row text and
 * the stored files.
 */
#include "filing/preparation/package_fixture.h"

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// A package that renders one PDF; "fail" (kept as a package file) makes the stand-in
/// formatter fail on the PDFs it lists.
PackageFiles RenderedPackage(const std::string& failing) {
    // internal.xml maps a.xml through fo.xsl to a-view.pdf. The file named fail carries the given
    // text: an empty string lets every PDF render, and "a-view.pdf\n" fails the one PDF. stray.txt
    // is not listed in package-data.xml.
    return {{"pkgheader.xml", ValidHeader},
            {"package-data.xml", "<package-data><application-request file=\"a.xml\"/>"
                                 "<d file=\"a-view.pdf\"/><d file=\"fail\"/></package-data>"},
            {"internal.xml", "<internal><pdf-documents><doc index=\"1\" infile=\"a.xml\" "
                             "xslfile=\"fo.xsl\" outfile=\"a-view.pdf\"/></pdf-documents>"
                             "</internal>"},
            {"a.xml", "<a/>"},
            {"fail", failing},
            {"stray.txt", "not of the package"}};
}

class ReadyToSignTest : public PackageTest {
protected:
    ReadyToSignTest() {
        root.Write("tools/fo/fo.xsl", ReadFixture("render/transform/identity.xsl"));
        const std::string tool =
            root.Write("bin/formatter", ReadFixture("package/order-formatter.sh"));
        ::chmod(tool.c_str(), 0755);
        TOptionsItem& item = *user->Options->FindFormItem(1, 1);
        item.XfoFolder = root.File("tools/fo");
        item.XsltFolder = root.File("tools/xslt");
        item.XalanCommand = "\"" + root.File("bin/no-xalan") + "\"";
        // The formatter command is the quoted path of the script written above. A quoted path
        // still works when it contains blanks.
        item.FopCommand = "\"" + tool + "\"";
    }
    /// The form's stored package zip, extracted.
    std::string StoredZip(int formId) {
        // The folder ends in a slash so the zip name can be appended directly. For example, form 1
        // gives root/stored1/P1.zip, the name StoredFiles reports for the stored package.
        const std::string folder = root.File("stored" + std::to_string(formId)) + "/";
        fs::create_directories(folder);
        EXPECT_TRUE(DBExtractAllFiles(*admin, folder, formId));
        return folder + "P" + std::to_string(formId) + ".zip";
    }
};

TEST_F(ReadyToSignTest, ARecentBuildIsRenderedZippedBackAndStoredBeforeItsStatusChanges) {
    AddPackage(1, 'F', RenderedPackage(""));
    Show(1);
    Executor().ExecCommand(*user, 20315);
    EXPECT_TRUE(Boxes(TakeOutput()).empty());
    // A successful run leaves the row as S 0 <null>. The failure test below expects F 3 AB
    // unchanged, so the row shows the status moved only when rendering and storing worked.
    EXPECT_EQ(Row(1), "S 0 <null> 60001 about ref1");
    // Exactly one stored file remains, P1.zip under 1001, so the rebuilt zip took the place of the
    // original rather than being added beside it.
    EXPECT_EQ(StoredFiles(1), (std::vector<std::string>{"P1.zip:1001"}));
    const std::string listing = ProgramOutput({"unzip", "-l", StoredZip(1)});
    for (const char* name : {"a-view.pdf", "a.xml", "internal.xml", "pkgheader.xml"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    // stray.txt, present in the original package but not listed in its data, must be missing from
    // the rebuilt zip.
    EXPECT_EQ(listing.find("stray.txt"), std::string::npos) << listing;
    // The session's folders are emptied afterwards.
    EXPECT_TRUE(fs::is_empty(user->Options->WorkFolder) || !fs::exists(user->Options->WorkFolder));
}

TEST_F(ReadyToSignTest, AFormatterFailureShowsTheBoxAndLeavesTheFormAsItWas) {
    AddPackage(2, 'F', RenderedPackage("a-view.pdf\n"));
    // The zip bytes are read before the command so the stored zip can be compared byte for byte
    // afterwards.
    const std::string before = ReadFileBytes(zipPath);
    Show(2);
    Executor().ExecCommand(*user, 20315);
    const std::vector<std::string> boxes = Boxes(TakeOutput());
    ASSERT_EQ(boxes.size(), 1u);
    // rfind at 0 makes this a starts-with check on the single box.
    EXPECT_EQ(boxes[0].rfind("Error<|>Error creating of PDF file", 0), 0u) << boxes[0];
    EXPECT_EQ(Row(2), "F 3 AB 60001 about ref2");
    EXPECT_EQ(StoredFiles(2), (std::vector<std::string>{"P2.zip:1001"}));
    // StoredZip extracts the current stored zip, and its bytes must equal those read before the
    // command, so a failed render stores nothing.
    EXPECT_EQ(ReadFileBytes(StoredZip(2)), before);
}

TEST_F(ReadyToSignTest, ReadyToSendPreparesTheFormsOwnPackageInAFreshSession) {
    struct Case {
        const char* name;
        PackageFiles files;
        std::string row;
        std::vector<std::string> boxes;
    };
    // A copy of the sound package whose request.xml declares a DTD and has an unexpected x child,
    // which the expected boxes report as not valid.
    PackageFiles invalid = SoundPackage();
    invalid["request.xml"] = "<!DOCTYPE request SYSTEM \"request.dtd\"><request><x/></request>";
    const std::vector<Case> cases = {
        {"a sound signed package goes to ready to send", SoundPackage(), "R 0 <null> 60001 about ref",
         {}},
        // Signing again on the online route previews the package, which is checked again.
        {"an invalid one goes back to signing", invalid, "S 0 <null> 60001 about ref",
         {"Warning<|>XML file is not valid: request.xml",
          "Warning<|>XML file is not valid: request.xml"}},
    };
    // The sender is set once on form item (1,1), so both cases run with the same option.
    user->Options->FindFormItem(1, 1)->DefaultSender = 3;
    // Ids start at 11 because ++formId is applied before each use, so every case has a fresh form.
    int formId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddPackage(++formId, 'S', c.files);
        Store(formId, "package-data.xml", 1005, PackageData("J. Smith"));
        State().PackageBaseName.clear(); // nothing left from an earlier command
        Show(formId);
        Executor().ExecCommand(*user, 20326);
        // The row text ends with the form id. For example, the first case expects R 0 <null> 60001
        // about ref11.
        EXPECT_EQ(Row(formId), c.row + std::to_string(formId));
        const std::vector<std::string> boxes = Boxes(TakeOutput());
        // ASSERT ends the case when the counts differ, so the loop below never indexes past
        // c.boxes.
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < boxes.size(); ++i)
            EXPECT_EQ(boxes[i].rfind(c.boxes[i], 0), 0u) << boxes[i];
    }
}

// The form type's real formatter command (Debian's FOP behind eqir3-fop): the DTD and entity
// file come from the form type's DTD folder, the style sheet from its formatter folder.
TEST_F(ReadyToSignTest, TheRealFormatterRendersThePackagesPdf) {
    // command -v exits non-zero when fop is not on PATH, which skips the test.
    if (RunProgram({"sh", "-c", "command -v fop"}) != 0)
        GTEST_SKIP() << "fop is not installed";
    for (const char* name : {"application.dtd", "names.ent"})
        root.Write(std::string("dtds/main/") + name,
                   ReadFixture(std::string("render/transform/") + name));
    root.Write("tools/fo/application-fo.xsl", ReadFixture("render/application-fo.xsl"));
    // Swaps the formatter script for the built eqir3-fop program, quoted like the command the
    // constructor set.
    user->Options->FindFormItem(1, 1)->FopCommand = std::string("\"") + EQIR3_FOP + "\"";
    AddPackage(3, 'F',
               {{"pkgheader.xml", ValidHeader},
                {"package-data.xml", "<package-data><application-request "
                                     "file=\"application.xml\"/><d file=\"application.pdf\"/>"
                                     "</package-data>"},
                {"internal.xml", "<internal><pdf-documents><doc index=\"1\" "
                                 "infile=\"application.xml\" xslfile=\"application-fo.xsl\" "
                                 "outfile=\"application.pdf\"/></pdf-documents></internal>"},
                {"application.xml", ReadFixture("render/transform/application.xml")}});
    Show(3);
    Executor().ExecCommand(*user, 20315);
    EXPECT_TRUE(Boxes(TakeOutput()).empty());
    EXPECT_EQ(Row(3), "S 0 <null> 60001 about ref3");
    const std::string zip = StoredZip(3);
    // Only application.pdf is extracted, overwriting any earlier copy because of -o, and qpdf
    // --check must exit with 0 on it.
    ASSERT_EQ(RunProgram({"unzip", "-q", "-o", zip, "application.pdf", "-d", root.File("pdf")}), 0);
    EXPECT_EQ(RunProgram({"qpdf", "--check", root.File("pdf/application.pdf")}), 0);
}

} // namespace
} // namespace eqir::test
