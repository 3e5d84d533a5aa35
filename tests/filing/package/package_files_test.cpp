/*
 * Tests the helpers that read and tidy a package folder. They cover the file list that the
 * package-data document names, the completeness check and its bare-name rule, cleaning a folder
 * down to the files the flags keep, and finding a header by name or mask. They also cover writing
 * the plugin export record and the form status. Each test builds files in a fresh temporary folder
 * and checks the names returned or the files left.
 */
#include "filing/package/package_files.h"

#include "filing/package/plugin_data.h"
#include "foundation/xml_manager.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const TStringList& list) {
    return list.ToVector();
}

// Sorted, because std::filesystem gives no order for directory entries.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The data holds an empty file name, a name that differs from another only in case, and an image
// nested inside a doc.
const char* PackageData =
    "<?xml version=\"1.0\"?><package-data><application-request file=\"request.xml\"/>"
    "<documents><doc file=\"a.pdf\"/><doc file=\"\"/><doc file=\"A.PDF\"/>"
    "<doc><image file=\"fig1.tif\"/></doc></documents></package-data>";

TEST(PackageFilesTest, TheDataDocumentNamesThePackagesFiles) {
    TempDir dir;
    dir.Write("package-data.xml", PackageData);
    // The request comes first and each document once: the empty name is skipped and A.PDF is
    // dropped as a case-only duplicate of a.pdf. The nested image follows, then the two fixed
    // names.
    EXPECT_EQ(Names(PackageFileList(dir.Path())),
              (std::vector<std::string>{"request.xml", "a.pdf", "fig1.tif", "pkgheader.xml",
                                        "package-data.xml"}));
    // Only a prefixed data document: its names, but not the two fixed ones.
    TempDir prefixed;
    prefixed.Write("EP1-pkda.xml", PackageData);
    EXPECT_EQ(Names(PackageFileList(prefixed.Path())),
              (std::vector<std::string>{"request.xml", "a.pdf", "fig1.tif"}));
    TempDir none;
    // A folder without any data document gives an empty list.
    EXPECT_TRUE(PackageFileList(none.Path()).Empty());
    TempDir broken;
    // A data document that does not parse names nothing, but the two fixed names are still added.
    broken.Write("package-data.xml", "<package-data><doc file=\"x.pdf\"");
    EXPECT_EQ(Names(PackageFileList(broken.Path())),
              (std::vector<std::string>{"pkgheader.xml", "package-data.xml"}));
}

TEST(PackageFilesTest, CompleteOnlyWithEveryFileAndOnlyBareNames) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> present;
        bool complete;
    };
    // Presence is compared ignoring case. Any name with a path part makes the package incomplete,
    // whether or not such a file exists.
    const Case cases[] = {
        {"all there", "<p><d file=\"a.pdf\"/></p>", {"a.pdf"}, true},
        {"any case", "<p><d file=\"a.pdf\"/></p>", {"A.PDF"}, true},
        {"one missing", "<p><d file=\"a.pdf\"/><d file=\"b.xml\"/></p>", {"a.pdf"}, false},
        {"a path", "<p><d file=\"../../etc/passwd\"/></p>", {}, false},
        {"an absolute path", "<p><d file=\"/var/x\"/></p>", {}, false},
        {"a sub-folder", "<p><d file=\"a/b\"/></p>", {}, false},
        {"a backslash", "<p><d file=\"a\\b\"/></p>", {}, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.Write("package-data.xml", c.data);
        for (const std::string& name : c.present)
            dir.Write(name, "x");
        // "pkgheader.xml" is made later and never required.
        EXPECT_EQ(CheckPackageComplete(dir.Path()), c.complete) << c.name;
        // The check creates nothing from the last part of a path name.
        EXPECT_FALSE(fs::exists(dir.File("passwd"))) << c.name;
    }
}

TEST(PackageFilesTest, OnlyOneFileComponentIsABareName) {
    const struct {
        std::string name;
        bool bare;
    } cases[] = {
        {"a.pdf", true},       {"..a", true},       {"a..b", true},     {".hidden", true},
        {"", false},           {".", false},        {"..", false},      {"../x", false},
        {"..\\x", false},     {"a\\b", false},    {"\\x", false},    {"x\\", false},
        {"a/b", false},        {"/x", false},       {"x/", false},      {"a\tb", false},
        {"a\nb", false},      {std::string("a\0b", 3), false},
    };
    // Leading or inner dots are fine unless the name is only "." or "..". Either separator
    // anywhere, a tab, a newline or an embedded NUL rejects the name, and so does an empty name.
    for (const auto& c : cases)
        EXPECT_EQ(IsBarePackageName(c.name), c.bare) << "\"" << c.name << "\"";
}

TEST(PackageFilesTest, ANameWithABackslashIsNeverTakenEvenWhenSuchAFileExists) {
    // On this system a backslash is an ordinary character of a file name, so the file is there;
    // on the client's it leaves the folder.
    TempDir dir;
    dir.Write("package-data.xml", "<p><d file=\"..\\x\"/></p>");
    dir.Write("..\\x", "x");
    ASSERT_TRUE(fs::exists(dir.File("..\\x")));
    // The file named "..\x" really exists here, yet the package still counts as incomplete.
    EXPECT_FALSE(CheckPackageComplete(dir.Path()));
}

TEST(PackageFilesTest, CleaningKeepsTheSetTheFlagsAsk) {
    const std::vector<std::string> files = {
        "package-data.xml", "request.xml",   "a.pdf",         "internal.xml", "x_bo.xml",
        "eqir3-server1.bin", "data.xml",     "fop_low.log",   "wasp.dat",     "receipt.pdf",
        "application-body.pdf", "eqir-poat1.pdf", "fig.TIF", "ValidLog.PDF", "stray.txt",
        "pkgheader.xml", "filing2-receipt.pdf", "filing2-xmit-receipt.xml", "filing2.pdf"};
    struct Case {
        const char* name;
        bool keepWork, forExport, keepTransmission;
        int formAppl;
        std::vector<std::string> left;
    };
    // The receipts of further filings stay with the application's own.
    const std::vector<std::string> base = {"a.pdf",
                                           "application-body.pdf",
                                           "filing2-receipt.pdf",
                                           "filing2-xmit-receipt.xml",
                                           "package-data.xml",
                                           "pkgheader.xml",
                                           "receipt.pdf",
                                           "request.xml"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), base.begin(), base.end());
        std::sort(more.begin(), more.end());
        return more;
    };
    // The base files remain in every case; stray.txt and filing2.pdf never do. The executor keeps
    // the server .bin, internal.xml and the _bo file. Export keeps wasp.dat, adding work files
    // keeps data.xml and the log too, and form application 3 keeps ValidLog.PDF, the poat PDF and
    // the TIF.
    const Case cases[] = {
        {"executor", false, false, false, 1,
         with({"eqir3-server1.bin", "internal.xml", "x_bo.xml"})},
        {"export", false, true, true, 1, with({"wasp.dat"})},
        {"export with work files", true, true, true, 1,
         with({"data.xml", "eqir3-server1.bin", "fop_low.log", "internal.xml", "wasp.dat",
               "x_bo.xml"})},
        {"form application 3", false, true, false, 3,
         with({"ValidLog.PDF", "eqir-poat1.pdf", "fig.TIF"})},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // package-data.xml names request.xml and a.pdf, which is why both are in the kept base.
        for (const std::string& name : files)
            dir.Write(name, name == "package-data.xml"
                                ? "<p><r file=\"request.xml\"/><d file=\"a.pdf\"/></p>"
                                : "x");
        // Each case uses a fresh folder, because cleaning deletes files.
        CleanPackageDir(dir.Path(), c.keepWork, c.forExport, c.keepTransmission, c.formAppl);
        EXPECT_EQ(FilesIn(dir.Path()), c.left) << c.name;
    }
}

TEST(PackageFilesTest, FindPackageFileTakesTheNameElseTheFirstMatchByName) {
    TempDir dir;
    dir.Write("b-pkgh.xml", "");
    dir.Write("A-PKGH.XML", "");
    // With only mask matches, the first in name order is taken: "A-PKGH.XML" comes before
    // "b-pkgh.xml".
    EXPECT_EQ(FindPackageFile(dir.Path(), PackageHeaderName, PackageHeaderMask),
              dir.File("A-PKGH.XML"));
    dir.Write("PkgHeader.xml", "");
    // PkgHeader.xml counts as the header name and wins over both mask matches.
    EXPECT_EQ(FindPackageFile(dir.Path(), PackageHeaderName, PackageHeaderMask),
              dir.File("PkgHeader.xml"));
    TempDir empty;
    // A folder with no match gives an empty string.
    EXPECT_EQ(FindPackageFile(empty.Path(), PackageHeaderName, PackageHeaderMask), "");
}

TEST(PluginDataTest, TheExportRecordAndTheStatusMarks) {
    TempDir dir;
    TPlugin210Data data;
    data.Ref = "R&1";
    data.Lang = "pt";
    data.ApplicantLegal = "Acme <Ltd>";
    data.Localize = 19;
    data.FormTyp = 2;
    data.Attach = 3;
    data.AppStatus = 'R';
    data.LastSaved = "06.05.2024 10:11:12";
    // The attributes are written in a fixed order, with &, < and > escaped. Numbers are written as
    // decimal text and the status as a single letter.
    WritePluginData(dir.File("Form.210"), data);
    EXPECT_EQ(dir.Read("Form.210"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plugin-data><form-data Ref=\"R&amp;1\" "
              "Lang=\"pt\" ApplicantLegal=\"Acme &lt;Ltd&gt;\" Localize=\"19\" FormTyp=\"2\" "
              "Attach=\"3\" AppStatus=\"R\" LastSaved=\"06.05.2024 10:11:12\"/></plugin-data>\n");

    dir.Write("internal.xml", "<internal><formstatus>F</formstatus></internal>");
    // The formstatus text is replaced, and an attachcount element is written that the document did
    // not have before.
    SetFormStatusInXml(dir.File("internal.xml"), 'C', 12);
    EXPECT_EQ(ReadXmlTagText(dir.File("internal.xml"), "formstatus"), "C");
    EXPECT_EQ(ReadXmlTagText(dir.File("internal.xml"), "attachcount"), "12");
}

} // namespace
} // namespace eqir::test
