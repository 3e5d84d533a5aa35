/*
 * Tests the PDF inspection functions: Annex F compliance with its exact rejection reasons, page
 * counting, font listing, encryption and signature checks, header parsing, and the
 * points-to-millimetre conversion. Most files are built in memory with SimplePdf or TPdfBuilder
 * and written to a TempDir. Cases that need cross-reference streams, object streams, linearization
 * or encryption run the qpdf program on a plain file. Reasons are compared as exact strings, and a
 * starting value of "before" checks that a call leaves the reason untouched.
 */
#include "formobjects/pdf_checks/pdf_document.h"

#include "pdf_builder.h"
#include "platform/exception.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::SimplePdf;
using test::TempDir;
using test::TPdfBuilder;

// A4 in points. PointsToTenthsMm turns these into 2100 x 2970.
const char* const A4 = "[0 0 595.28 841.89]";
// The reason texts must match IsAnnexFCompliant's output character for character.
const std::string VersionReason = "The PDF file you tried to attach does not comply with Annex F "
                                  "standard. It must be Adobe PDF version 1.1 or higher.";
const std::string PageCountReason = "Unknown number of pages in PDF file. File is rejected.";
const std::string FormatReason = "The PDF file you tried to attach does not comply with Annex F "
                                 "standard. PDF pages format does not comply with format A4.";
const std::string FileSpecReason = "The PDF file you tried to attach does not comply with Annex F "
                                   "standard. It appears to contain embedded OLE objects.";
const std::string FontReason = "The PDF file you tried to attach does not comply with Annex F "
                               "standard. Some fonts used in it have not been embedded.";

/// Runs the qpdf program on `in` with the options, writing `out`; answers `out`.
std::string Qpdf(const std::string& in, const std::string& out, std::vector<std::string> options) {
    // The argument order is program, options, input, then output.
    std::vector<std::string> args = {"qpdf"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    args.push_back(out);
    const int code = test::RunProgram(args);
    EXPECT_TRUE(code == 0 || code == 3) << "qpdf failed with " << code; // 3: warnings only
    return out;
}

// A case the checker passes must leave Reason as "before". A non-PDF also leaves it unchanged.
struct AnnexCase {
    const char* Name;
    std::string File;
    bool Compliant;
    std::string Reason; ///< "before" when the reason must stay as it was
};

TEST(PdfAnnexF, RulesInOrderWithTheirReasons) {
    auto version = [](const char* v) {
        TPdfBuilder pdf = SimplePdf({A4});
        pdf.Version = v;
        return pdf.Build();
    };
    const std::string fontRes = "<< /Font << /F1 4 0 R >> >>";
    const AnnexCase cases[] = {
        {"A4 version 1.4", SimplePdf({A4}).Build(), true, "before"},
        {"version 1.0", version("1.0"), false, VersionReason},
        {"version 1.7", version("1.7"), true, "before"},
        {"version 1.1", version("1.1"), true, "before"},
        {"not a PDF", "%PDX-1.4\nwhatever\n", false, "before"},
        {"Letter", SimplePdf({"[0 0 612 792]"}).Build(), true, "before"},
        {"842 x 1191", SimplePdf({"[0 0 842 1191]"}).Build(), false, FormatReason},
        {"landscape A4", SimplePdf({"[0 0 841.89 595.28]"}).Build(), true, "before"},
        {"A4 not at the origin", SimplePdf({"[100 100 695.28 941.89]"}).Build(), true, "before"},
        {"A4 with negative corner", SimplePdf({"[-297.64 -420.945 297.64 420.945]"}).Build(), true,
         "before"},
        {"width 2270", SimplePdf({"[0 0 643.46 800]"}).Build(), true, "before"},
        {"width 2271", SimplePdf({"[0 0 643.8 800]"}).Build(), false, FormatReason},
        {"height 3120", SimplePdf({"[0 0 500 884.4]"}).Build(), true, "before"},
        {"height 3121", SimplePdf({"[0 0 500 884.6]"}).Build(), false, FormatReason},
        {"second page too large", SimplePdf({A4, "[0 0 842 1191]"}).Build(), false, FormatReason},
        {"box on the page tree", SimplePdf({A4}, "", {}).Build(), true, "before"},
        {"file spec", SimplePdf({A4}, "", {"<< /Type /FileSpec /F (a.doc) >>"}).Build(), false,
         FileSpecReason},
        {"file spec without blank", SimplePdf({A4}, "", {"<</Type/FileSpec/F(a.doc)>>"}).Build(),
         false, FileSpecReason},
        {"file spec in lower case", SimplePdf({A4}, "", {"<< /Type /Filespec >>"}).Build(), false,
         FileSpecReason},
        {"file spec nested in an annotation",
         SimplePdf({A4}, "", {"<< /Type /Annot /FS << /Type /Filespec /F (x) >> >>"}).Build(),
         false, FileSpecReason},
        {"Helvetica-Bold not embedded",
         SimplePdf({A4}, fontRes, {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"})
             .Build(),
         true, "before"},
        {"Arial not embedded",
         SimplePdf({A4}, fontRes,
                   {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontDescriptor 5 0 R >>",
                    "<< /Type /FontDescriptor /FontName /Arial /Flags 32 >>"})
             .Build(),
         false, FontReason},
        {"Arial embedded",
         SimplePdf({A4}, fontRes,
                   {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontDescriptor 5 0 R >>",
                    "<< /Type /FontDescriptor /FontName /Arial /FontFile2 6 0 R >>",
                    "<< /Length 0 >>\nstream\n\nendstream"})
             .Build(),
         true, "before"},
        {"Type0 with embedded descendant",
         SimplePdf(
             {A4}, fontRes,
             {"<< /Type /Font /Subtype /Type0 /BaseFont /MSGothic /DescendantFonts [5 0 R] >>",
              "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MSGothic "
              "/FontDescriptor 6 0 R >>",
              "<< /Type /FontDescriptor /FontName /MSGothic /FontFile2 7 0 R >>",
              "<< /Length 0 >>\nstream\n\nendstream"})
             .Build(),
         true, "before"},
        {"Type0 with unembedded descendant",
         SimplePdf(
             {A4}, fontRes,
             {"<< /Type /Font /Subtype /Type0 /BaseFont /MSGothic /DescendantFonts [5 0 R] >>",
              "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MSGothic "
              "/FontDescriptor 6 0 R >>",
              "<< /Type /FontDescriptor /FontName /MSGothic >>"})
             .Build(),
         false, FontReason},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.Write("case.pdf", c.File);
        // The reason is reset on each pass, so a stale reason from an earlier case cannot mask one
        // that passes.
        std::string reason = "before";
        EXPECT_EQ(IsAnnexFCompliant(file, reason), c.Compliant);
        EXPECT_EQ(reason, c.Reason);
    }
}

// The file fails both the format rule and the file-spec rule but gets FormatReason, so checking
// stops at the first rule that fails.
TEST(PdfAnnexF, FormatIsCheckedBeforeFileSpecAndFonts) {
    TempDir dir;
    const std::string file =
        dir.Write("a.pdf", SimplePdf({"[0 0 842 1191]"}, "", {"<< /Type /FileSpec >>"}).Build());
    std::string reason;
    EXPECT_FALSE(IsAnnexFCompliant(file, reason));
    EXPECT_EQ(reason, FormatReason);
}

// Fonts are listed in object order, and the descriptor object 6, which is not a font, is left out.
// An inline descriptor with FontFile3 counts as embedded and adds the "Embeded; " prefix. The
// Type1 font without a descriptor still lets AllFontsEmbedded answer true.
TEST(PdfFonts, EntriesNameEmbeddingFontAndSubtype) {
    TempDir dir;
    const std::string file = dir.Write(
        "f.pdf", SimplePdf({A4}, "<< /Font << /F1 4 0 R /F2 5 0 R >> >>",
                           {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
                            "<< /Type /Font /Subtype /TrueType /BaseFont /Arial "
                            "/FontDescriptor << /Type /FontDescriptor /FontFile3 6 0 R >> >>",
                            "<< /Type /FontDescriptor /FontName /Unused >>"})
                     .Build());
    TPDFDocument document(file);
    const auto fonts = document.GetFonts();
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0].Number, 4);
    EXPECT_EQ(fonts[0].Text, "Helvetica-Bold; Type1");
    EXPECT_EQ(fonts[1].Number, 5);
    EXPECT_EQ(fonts[1].Text, "Embeded; Arial; TrueType");
    EXPECT_TRUE(document.AllFontsEmbedded());
}

// The update rewrites page tree object 2 with a single kid. Reading through the newest
// cross-reference section gives 1, not the base file's 2.
TEST(PdfPageCount, LaterUpdateWins) {
    TempDir dir;
    const std::string base = SimplePdf({A4, A4}).Build();
    const std::string updated =
        test::AppendUpdate(base, {{2, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"}});
    EXPECT_EQ(PdfPageCount(dir.Write("base.pdf", base)), 2);
    EXPECT_EQ(PdfPageCount(dir.Write("updated.pdf", updated)), 1);
}

// The count comes from walking /Kids, and the declared /Count is ignored whether it is too large
// or too small. In the nested case, node 3 holds two pages and 5 is one page, so the count is 3. A
// kid list that loops back, directly or through another node, gives -1 and PageCountReason. Reason
// starts empty here, and "" marks a pass.
TEST(PdfPageCount, TheWalkedPageTreeStandsOverTheDeclaredCount) {
    auto tree = [](const std::string& root, const std::vector<std::string>& nodes) {
        TPdfBuilder pdf;
        pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
        pdf.Add(root);
        for (const auto& node : nodes)
            pdf.Add(node);
        return pdf.Build();
    };
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] >>";
    struct Case {
        const char* Name;
        std::string File;
        int Pages;
        std::string Reason; ///< of the Annex F test; "" when it passes
    };
    const Case cases[] = {
        {"count as walked", tree("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", {page, page}),
         2, ""},
        {"count too large", tree("<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>", {page}), 1,
         ""},
        {"count too small",
         tree("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 1 >>", {page, page, page}), 3,
         ""},
        {"nested nodes",
         tree("<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 9 >>",
              {"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 2 >>",
               "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 595.28 841.89] >>", page,
               "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 595.28 841.89] >>"}),
         3, ""},
        {"root lists itself",
         tree("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2147483647 >>", {page}), -1,
         PageCountReason},
        {"two nodes list each other",
         tree("<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>",
              {"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 2 0 R] /Count 2147483646 >>", page}),
         -1, PageCountReason},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.Write("tree.pdf", c.File);
        EXPECT_EQ(PdfPageCount(file), c.Pages);
        std::string reason;
        EXPECT_EQ(IsAnnexFCompliant(file, reason), c.Reason.empty());
        EXPECT_EQ(reason, c.Reason);
    }
}

TEST(PdfPageCount, StreamCrossReferenceAndLinearizedFilesAreRead) {
    TempDir dir;
    const std::string plain = dir.Write("plain.pdf", SimplePdf({A4, A4, A4}).Build());
    const std::string streams = Qpdf(plain, dir.File("streams.pdf"), {"--object-streams=generate"});
    const std::string linearized = Qpdf(plain, dir.File("linear.pdf"), {"--linearize"});
    // Asserting /XRef proves that qpdf really wrote a cross-reference stream, so the counts below
    // exercise that reader.
    ASSERT_NE(test::ReadFileBytes(streams).find("/XRef"), std::string::npos);
    EXPECT_EQ(PdfPageCount(streams), 3);
    EXPECT_EQ(PdfPageCount(linearized), 3);
    std::string reason;
    EXPECT_TRUE(IsAnnexFCompliant(streams, reason)) << reason;
    EXPECT_TRUE(IsAnnexFCompliant(linearized, reason)) << reason;
}

TEST(PdfPageCount, DamagedCrossReferenceGivesMinusOne) {
    TempDir dir;
    std::string file = SimplePdf({A4}).Build();
    // The +10 skips "startxref\n", and the offset through the end of that line is replaced by 17,
    // which falls inside the header where no table exists.
    const auto pos = file.rfind("startxref\n") + 10;
    file.replace(pos, file.find('\n', pos) - pos, "17"); // points into the header
    const std::string path = dir.Write("damaged.pdf", file);
    EXPECT_EQ(PdfPageCount(path), -1);
    std::string reason;
    EXPECT_FALSE(IsAnnexFCompliant(path, reason));
    EXPECT_EQ(reason, PageCountReason);
}

// An unquoted name counts pages only for a .pdf extension in either case, and a .tif gives -1. A
// quoted .tif gives 1. A comma-separated quoted list gives one per name, 3 and 2 here, even though
// those files do not exist. A missing .pdf or an empty name gives -1.
TEST(PdfPageCount, NamesAndQuotedLists) {
    TempDir dir;
    const std::string pdf = dir.Write("two.pdf", SimplePdf({A4, A4}).Build());
    const std::string upper = dir.Write("TWO.PDF", SimplePdf({A4, A4}).Build());
    const std::string tif = dir.Write("two.tif", SimplePdf({A4, A4}).Build());
    struct Case {
        std::string Name;
        int Count;
    };
    const Case cases[] = {
        {pdf, 2},
        {upper, 2},
        {tif, -1},
        {"\"" + pdf + "\"", 2},
        {"\"" + tif + "\"", 1},
        {"\"a.pdf\",\"b.pdf\",\"c.tif\"", 3},
        {"\"a.tif\",\"b.tif\"", 2},
        {dir.File("missing.pdf"), -1},
        {"\"" + dir.File("missing.pdf") + "\"", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PdfPageCount(c.Name), c.Count) << c.Name;
}

// Encryption is seen behind both a classic table and a stream table. With a user password, the
// page count is -1. With an empty user password, the single page is still counted. A missing file
// or a non-PDF answers false rather than throwing.
TEST(PdfEncryption, BothCrossReferenceKindsAreSeen) {
    TempDir dir;
    const std::string plain = dir.Write("plain.pdf", SimplePdf({A4}).Build());
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        bool Encrypted;
        int Pages;
    };
    const Case cases[] = {
        {"plain", {"--object-streams=disable"}, false, 1},
        {"password, classic table", {"--encrypt", "user", "owner", "256", "--"}, true, -1},
        {"password, stream table",
         {"--object-streams=generate", "--encrypt", "user", "owner", "256", "--"},
         true,
         -1},
        {"empty user password", {"--encrypt", "", "owner", "256", "--"}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = Qpdf(plain, dir.File("enc.pdf"), c.Options);
        EXPECT_EQ(IsPDFFileEncrypted(file), c.Encrypted);
        EXPECT_EQ(PdfPageCount(file), c.Pages);
    }
    EXPECT_FALSE(IsPDFFileEncrypted(dir.File("missing.pdf")));
    EXPECT_FALSE(IsPDFFileEncrypted(dir.Write("x.pdf", "%PDX")));
}

TEST(PdfSignature, SignatureFieldsAreFoundAlsoInObjectStreams) {
    TempDir dir;
    TPdfBuilder withField =
        SimplePdf({A4}, "", {"<< /FT /Sig /T (Signature1) /V << /Type /Sig /Filter /X >> >>"});
    // The catalog is replaced so that its AcroForm lists the signature field, object 4.
    withField.Objects[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>";
    const std::string signedPdf = dir.Write("signed.pdf", withField.Build());
    const std::string unsignedPdf =
        dir.Write("unsigned.pdf", SimplePdf({A4}, "", {"<< /FT /Btn /T (Box) >>"}).Build());
    const std::string packed =
        Qpdf(signedPdf, dir.File("packed.pdf"), {"--object-streams=generate"});
    // After packing, "/Sig" is not in the raw bytes, so a true result for packed needs the object
    // streams to be read, not a text search.
    ASSERT_EQ(test::ReadFileBytes(packed).find("/Sig"), std::string::npos); // only compressed
    EXPECT_TRUE(IsPDFFileSigned(signedPdf));
    EXPECT_FALSE(IsPDFFileSigned(unsignedPdf));
    EXPECT_TRUE(IsPDFFileSigned(packed));
    // A non-PDF that contains the text "/FT /Sig" is not signed. A missing file throws
    // EInOutError, unlike IsPDFFileEncrypted.
    EXPECT_FALSE(IsPDFFileSigned(dir.Write("x.pdf", "%PDX-1.4 /FT /Sig")));
    EXPECT_THROW(IsPDFFileSigned(dir.File("missing.pdf")), EInOutError);
}

// IsPDF needs the "%PDF-" prefix. The version text runs to the end of the line, so "\r\n" is
// stripped. VersionOK accepts 1.1 to 1.9 and rejects 1.0, 2.0 and non-numeric text. The version is
// still read after a wrong prefix, and a header too short for the prefix gives an empty version.
TEST(PdfDocument, HeaderAndVersion) {
    struct Case {
        std::string Header;
        bool IsPDF;
        std::string Version;
        bool VersionOK;
    };
    const Case cases[] = {
        {"%PDF-1.4\n", true, "1.4", true},   {"%PDF-1.0\n", true, "1.0", false},
        {"%PDF-1.9\r\n", true, "1.9", true}, {"%PDF-2.0\n", true, "2.0", false},
        {"%PDF-x\n", true, "x", false},      {"%PDX-1.4\n", false, "1.4", true},
        {"%PD", false, "", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        TPDFDocument document(dir.Write("h.pdf", c.Header));
        EXPECT_EQ(document.IsPDF(), c.IsPDF) << c.Header;
        EXPECT_EQ(document.Version(), c.Version) << c.Header;
        EXPECT_EQ(document.VersionOK(), c.VersionOK) << c.Header;
    }
}

// The conversion is points x 254 / 72, rounded to whole tenths. For example, 72 pt is one inch,
// which is 254.
TEST(PdfDocument, PointsToTenthsOfMillimetres) {
    EXPECT_EQ(PointsToTenthsMm(595.28), 2100);
    EXPECT_EQ(PointsToTenthsMm(841.89), 2970);
    EXPECT_EQ(PointsToTenthsMm(612), 2159);
    EXPECT_EQ(PointsToTenthsMm(792), 2794);
    EXPECT_EQ(PointsToTenthsMm(72), 254);
}

// These files only have to produce consistent answers without crashing: a failed compliance check
// must give a reason, the page count must be -1 or more, the file must not read as encrypted, and
// the signature check must not throw.
TEST(PdfDocument, HostileFilesGiveAnswersWithoutCrashing) {
    const std::string good = SimplePdf({A4, A4}).Build();
    std::string hugeSection = good;
    // The +5 lands just after "xref\n", so a subsection claiming 999999999 entries is put in front
    // of the real one.
    hugeSection.replace(hugeSection.find("xref\n0 ") + 5, 1, "0 999999999\n0");
    std::string pastEnd = good;
    // Ten characters before the first " 00000 n" is that entry's offset, which is replaced by one
    // far past the end of the file.
    pastEnd.replace(pastEnd.find(" 00000 n") - 10, 10, "0999999999");
    std::string hugeNumber = good;
    // The catalog's /Pages reference now names an object number at the int maximum.
    hugeNumber.replace(hugeNumber.find("/Pages 2 0 R"), 12, "/Pages 2147483647 0 R");
    // The stream claims 9999 bytes of compressed data but holds three bytes of plain text.
    const std::string brokenStream =
        SimplePdf({A4}, "", {"<< /Length 9999 /Filter /FlateDecode >>\nstream\nxyz\nendstream"})
            .Build();
    struct Case {
        const char* Name;
        std::string File;
    };
    const Case cases[] = {
        {"truncated in half", good.substr(0, good.size() / 2)},
        {"trailer cut off", good.substr(0, good.rfind("startxref"))},
        {"header only", "%PDF-1.4\n"},
        {"huge subsection", hugeSection},
        {"offset past the end", pastEnd},
        {"huge object number", hugeNumber},
        {"broken stream", brokenStream},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.Write("bad.pdf", c.File);
        std::string reason;
        const bool compliant = IsAnnexFCompliant(file, reason);
        EXPECT_TRUE(compliant || !reason.empty());
        EXPECT_GE(PdfPageCount(file), -1);
        EXPECT_FALSE(IsPDFFileEncrypted(file));
        EXPECT_NO_THROW(IsPDFFileSigned(file));
    }
}

} // namespace
} // namespace eqir
