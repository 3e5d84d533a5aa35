/*
 * Exercises the validate request end to end. Accepted packages reach the form application as a -vd
 * run and leave an emptied draft. Refused packages must answer a given error id and text, change
 * no row counts and leave nothing in the temporary folder. ValidateTest adds helpers that build
 * TIFF bytes, append files named in the package data and shift the simulated clock. Further tests
 * cover the unpacked-size caps, zero-filled members declaring large sizes, the expiry of old
 * drafts, two identical packages at once, and requests without a package or rights.
 */
#include "data/local_query.h"
#include "formobjects/pdf_checks/pdf_builder.h"
#include "foundation/xml_simple.h"
#include "gateway/images/image_fixtures.h"
#include "gateway/intake/intake_fixture.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

namespace eqir {
namespace {

using test::TPackageEntries;

class ValidateTest : public test::IntakeFixture {
protected:
    using test::IntakeFixture::Validate;

    /// A G4 TIFF page as bytes.
    std::string Tiff(const test::TiffPage& page) {
        // Numbered paths, so each TIFF is written to its own file before its bytes are read back.
        const std::string path = root.File("images/t" + std::to_string(++images_) + ".tif");
        ForceDirectories(root.File("images"));
        EXPECT_TRUE(test::WriteTiff(path, page));
        return test::ReadFileBytes(path);
    }

    /// The good entries with more files, each named by the package data.
    TPackageEntries With(const TPackageEntries& more) {
        TPackageEntries entries = GoodEntries();
        std::string names;
        for (const auto& [name, bytes] : more) {
            entries.push_back({name, bytes});
            // Backslashes become slashes before the folder part is dropped, so "docs\\x.pdf" and
            // "../x.pdf" are both referenced as x.pdf, XML escaped.
            names += "<attachment file=\"" + XMLEscape(ExtractFileName(StringReplace(name, "\\", "/"))) + "\"/>";
        }
        // The references go into the package data (entry 1) just before </documents>, so every
        // added file is named; the added entries come last in the list.
        entries[1].second = StringReplace(entries[1].second, "</documents>", names + "</documents>");
        return entries;
    }

    /// Sets the simulated clock to a local date and time.
    void SetLocalTime(TDateTime when) {
        // Shifts the clock by the gap between the wanted local time and the present one, converted
        // from days to milliseconds: half a day ahead gives 0.5 × 86,400,000 = 43,200,000 ms.
        const auto now = clock.SystemNow();
        const double days = when - LocalDateTime(now);
        clock.SetSystemTime(now + std::chrono::milliseconds(std::llround(days * 86400000.0)));
    }

    int images_ = 0;
};

TEST_F(ValidateTest, TheAnswerIsTheFormApplicationsDocumentAndTheDraftIsEmptied) {
    // The scripted form application answers with this document, which must come back unchanged.
    actor.SetScript({.Response = "<QIR_2_PMS_response result=\"success\"><validation_info/></QIR_2_PMS_response>"});
    const std::string package = Package(GoodEntries());
    const auto reply = Validate(package);
    EXPECT_EQ(reply.Response, "<QIR_2_PMS_response result=\"success\"><validation_info/></QIR_2_PMS_response>");
    EXPECT_EQ(reply.Method, "validateResponse");
    EXPECT_FALSE(reply.HasAttachment);
    EXPECT_EQ(actor.Error(), "");
    const auto items = actor.Items();
    // The actor recorded the call's items: a -vd run for folder 50003 with an empty form status,
    // reading the uploaded zip as pkg.zip.
    EXPECT_EQ(items.at("mode"), "-vd");
    EXPECT_EQ(items.at("form_status"), "");
    EXPECT_EQ(items.at("folderid"), "50003");
    EXPECT_EQ(ExtractFileName(items.at("ifffile")), "pkg.zip");

    // Found by its digest, emptied: no stored files, the columns an import fills again cleared.
    const auto drafts = DraftsOf(package);
    ASSERT_EQ(drafts, actor.Drafts());
    const int draft = drafts[0];
    EXPECT_EQ(Stored(draft), std::vector<std::string>{});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM FAT WHERE FORMID = :F", draft), "0");
    EXPECT_EQ(Column("SELECT FOLDERID FROM FORMS WHERE FORMID = :F", draft), "<null>");
    EXPECT_EQ(Column("SELECT GREENVALIDCOUNT FROM FORMS WHERE FORMID = :F", draft), "<null>");
    // The application row behind the emptied draft keeps status V.
    EXPECT_EQ(Column("SELECT APPSTATUS FROM PATAPPL P JOIN FORMS F ON F.APPLSEQNO = P.APPLSEQNO "
                     "WHERE F.FORMID = :F", draft),
              "V");
    EXPECT_EQ(LeftInTemp(), 0u);

    // Over MTOM the answer always carries a zip, an empty one here.
    const auto mtom = Validate(package, false, true);
    EXPECT_EQ(mtom.Response, "<QIR_2_PMS_response result=\"success\"><validation_info/></QIR_2_PMS_response>");
    EXPECT_TRUE(mtom.HasAttachment);
    EXPECT_EQ(mtom.Attachment, "");
    // A second, non-preview validate of the same package adds a second draft instead of replacing
    // the first.
    EXPECT_EQ(DraftsOf(package).size(), 2u);
}

TEST_F(ValidateTest, PackagesTheFileSetAllows) {
    const std::string pctHeader = StringReplace(test::TestPackageHeader, "formType=EP1001", "formType=PCTRO101");
    TPackageEntries referenced = GoodEntries();
    // notes.txt is allowed because the package data names it in a file attribute of any element,
    // here <note>.
    referenced[1].second = StringReplace(referenced[1].second, "</documents>",
                                         "<note file=\"notes.txt\"/></documents>");
    referenced.push_back({"notes.txt", "a note"});
    TPackageEntries anyCase = GoodEntries();
    // The package data names A.PDF while the entry is a.pdf, so references must match regardless
    // of case.
    anyCase[1].second = StringReplace(anyCase[1].second, "file=\"a.pdf\"", "file=\"A.PDF\"");
    TPackageEntries pct = GoodEntries({}, "PCTRO101");
    // Image and print files PCTRO101 allows; the scan.tiff and photo.JPEG contents state that
    // those extensions get no image check, so their text bytes pass.
    for (const auto& extra : TPackageEntries{{"fax.tif", Tiff({})},
                                             {"x.jpg", test::MakeJpeg(8, 8)},
                                             {"scan.tiff", "no image check for this extension"},
                                             {"photo.JPEG", "nor for this one"},
                                             {"eqir-poat1.pdf", Pdf("poa")},
                                             {"ValidLog.PDF", Pdf("log")},
                                             {"application-body.pdf", Pdf("body")}})
        pct.push_back(extra);
    TPackageEntries nested = GoodEntries();
    // The fifth entry, a.pdf, is moved into a folder and must still be accepted once names are
    // flattened.
    nested[4].first = "docs/a.pdf";
    // Past the size the checks read in memory, an entry is checked from its file.
    const std::string pastMemory(1100 * 1024, ' ');
    TPackageEntries largeDocument =
        With({{"other.xml", "<other><x file=\"b.pdf\"/>" + pastMemory + "</other>"}, {"big.tif", Tiff({}) + pastMemory}});
    largeDocument.push_back({"b.pdf", Pdf("b")});
    // Documents are held in memory up to a total; the one past it is read from its file.
    TPackageEntries manyDocuments;
    {
        TPackageEntries documents;
        // Seventeen documents of 1000 KiB each, about 17 MB in all. Only the last names b.pdf, so
        // accepting b.pdf shows that the document read from its file was still searched.
        for (int i = 0; i < 17; ++i)
            documents.push_back({"d" + std::to_string(i) + ".xml",
                                 "<d>" + std::string(1000 * 1024, ' ') + (i == 16 ? "<x file=\"b.pdf\"/>" : "") + "</d>"});
        manyDocuments = With(documents);
        manyDocuments.push_back({"b.pdf", Pdf("b")});
    }
    struct Case {
        const char* Name;
        TPackageEntries Entries;
    };
    const Case cases[] = {
        {"a file a \"file\" attribute names", referenced},
        {"a name referenced in another case", anyCase},
        {"the form type's own attachments and print files", pct},
        {"a file in a folder, flattened", nested},
        {"a name of 64 characters", With({{std::string(59, 'n') + "1.pdf", Pdf()}})},
        {"a document and a page too large to be read in memory", largeDocument},
        {"more documents than are held in memory together", manyDocuments},
    };
    // Registers a second application, code PCT, for PCTRO101 on the fake SOAP application's port,
    // giving the PCTRO101 case an application; Configure(2) applies it.
    moreApplications = "PCT=" + root.Write("config/forms/pct.ini",
                                           "[General]\nActivated=1\nFormCode=PCT\nFormType210=PCTRO101\nLocalize=1\n"
                                           "FormType=2\nIPAddress=127.0.0.1\nSOAPPort=" + std::to_string(app.Port()) +
                                               "\n") +
                       "\n";
    Configure(2);
    int runs = 0;
    for (const Case& c : cases) {
        // Each package is built with its own label: ok0, ok1 and so on.
        const auto reply = Validate(Package(c.Entries, "ok" + std::to_string(runs)));
        EXPECT_EQ(ErrorId(reply), "") << c.Name << "\n" << reply.Response;
        // Each accepted case adds exactly one -vd run, so the count equals the number of cases
        // seen so far.
        EXPECT_EQ(actor.Runs("-vd"), ++runs) << c.Name;
        EXPECT_EQ(actor.Error(), "") << c.Name;
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ValidateTest, PackageRefusalsLeaveNothingBehind) {
    // Three levels of tenfold entities: &c; expands to 10 × 10 × 10 = 1,000 characters, yet
    // package data carrying it must still be refused as invalid.
    const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">"
                             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                             "<package-data><x file=\"a.pdf\">&c;</x></package-data>";
    TPackageEntries noData = GoodEntries();
    // Erasing entry 1 drops package-data.xml; erasing entry 0 below drops pkgheader.xml.
    noData.erase(noData.begin() + 1);
    TPackageEntries noHeader = GoodEntries();
    noHeader.erase(noHeader.begin());
    TPackageEntries extra = GoodEntries();
    extra.push_back({"notes.txt", "not named anywhere"});
    TPackageEntries broken = GoodEntries();
    // The document element is never closed, so the package data is not well formed.
    broken[1].second = "<package-data><documents><document file=\"a.pdf\"></documents>";
    TPackageEntries entityBomb = GoodEntries();
    entityBomb[1].second = bomb;
    // Another unreadable document is skipped: the file only it names is then unexpected.
    TPackageEntries skipped = With({{"other.xml", "<other><x file=\"b.pdf\"/>"}, {"c.pdf", Pdf("c")}});
    skipped.push_back({"b.pdf", Pdf("b")});
    TPackageEntries skippedBomb = With({{"other.xml", StringReplace(bomb, "a.pdf", "b.pdf")}});
    skippedBomb.push_back({"b.pdf", Pdf("b")});
    TPackageEntries pctOnly = GoodEntries();
    // Files only PCTRO101 allows, sent with the default form type.
    pctOnly.push_back({"ValidLog.PDF", Pdf("log")});
    pctOnly.push_back({"fax.tif", Tiff({})});
    TPackageEntries duplicate = GoodEntries();
    // docs/A.pdf becomes A.pdf once its folder goes, clashing with a.pdf regardless of case.
    duplicate.push_back({"docs/A.pdf", Pdf("again")});
    TPackageEntries bigEntries = GoodEntries();
    // 20,000 empty entries on top of the good ones, refused with the general error 1.
    for (int i = 0; i < 20000; ++i)
        bigEntries.push_back({"e" + std::to_string(i) + ".txt", ""});
    // A PDF whose cross-reference table holds "broken" and whose startxref points far past the end
    // of the file.
    const std::string damagedPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\nxref\n0 9\nbroken\n"
                                   "trailer << /Size 9 /Root 1 0 R >>\nstartxref\n999999\n%%EOF\n";
    // Sixty n's plus "1.pdf" make 65 characters, one past the 64 the accepting test allows.
    const std::string name64(60, 'n');
    struct Case {
        const char* Name;
        TPackageEntries Entries;
        std::string Code;
        std::string Text;
    };
    const Case cases[] = {
        {"an unexpected file", extra, "58", "Non-standard and non-referenced files found in the package: notes.txt"},
        {"no package data", noData, "45", "File package-data.xml was not found"},
        {"no header", noHeader, "45", "File pkgheader.xml was not found"},
        {"package data not well formed", broken, "66", "XML file package-data.xml is not valid"},
        {"an entity bomb in the package data", entityBomb, "66", "XML file package-data.xml is not valid"},
        {"a file only an unreadable document names", skipped, "58",
         "Non-standard and non-referenced files found in the package: b.pdf"},
        {"a file only an entity bomb names", skippedBomb, "58",
         "Non-standard and non-referenced files found in the package: b.pdf"},
        {"print files of another form type", pctOnly, "58",
         "Non-standard and non-referenced files found in the package: fax.tif, ValidLog.PDF"},
        {"a name beginning with a dot", With({{".hidden", "x"}}), "67", "File name .hidden is invalid."},
        {"a name of 65 characters", With({{name64 + "1.pdf", Pdf()}}), "69",
         "File name " + name64 + "1.pdf is too long."},
        {"a text named .zip", With({{"a.zip", "just text"}}), "68", "a.zip file is not ZIP file."},
        {"a LZW TIFF", With({{"scan.tif", Tiff({.compression = 5})}}), "51",
         "File scan.tif is not AnnexF compliant. "},
        {"a TIFF without resolution", With({{"scan.tif", Tiff({.xResolution = std::nullopt, .yResolution = std::nullopt})}}),
         "51", "File scan.tif is not AnnexF compliant. "},
        {"a JPEG that is none", With({{"photo.jpg", "not a jpeg"}}), "51", "File photo.jpg is not AnnexF compliant. "},
        {"a LZW TIFF too large to be read in memory",
         With({{"scan.tif", Tiff({.compression = 5}) + std::string(1100 * 1024, '\0')}}), "51",
         "File scan.tif is not AnnexF compliant. "},
        {"a JPEG that is none, too large to be read in memory", With({{"photo.jpg", std::string(1100 * 1024, 'j')}}),
         "51", "File photo.jpg is not AnnexF compliant. "},
        {"a PDF with a broken cross-reference table", With({{"bad.pdf", damagedPdf}}), "51", ""},
        {"a PDF of version 1.0", With({{"old.pdf", StringReplace(Pdf(), "%PDF-1.4", "%PDF-1.0")}}), "51", ""},
        {"an A3 page", With({{"a3.pdf", test::SimplePdf({"[0 0 841.89 1190.55]"}).Build()}}), "51", ""},
        {"an entry leaving its folder", With({{"../x.pdf", Pdf()}}), "67", "File name ../x.pdf is invalid."},
        {"an entry leaving its folder, Windows style", With({{"..\\x.pdf", Pdf()}}), "67",
         "File name ..\\x.pdf is invalid."},
        {"an absolute entry", With({{"/x.pdf", Pdf()}}), "67", "File name /x.pdf is invalid."},
        {"a name repeated once folders are dropped", duplicate, "67", "File name docs/A.pdf is invalid."},
        {"more entries than allowed", bigEntries, "1", "Validate operation failed"},
    };
    // Row counts are taken once; no case may change them.
    const std::vector<int> before = RowCounts();
    int index = 0;
    for (const Case& c : cases) {
        const auto reply = Validate(Package(c.Entries, "bad" + std::to_string(index++)));
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        // With no expected text the case is a PDF one. The reply must start with the AnnexF line
        // for the last entry, which With adds last, and then carry the check's own reason after
        // it.
        if (!c.Text.empty()) {
            EXPECT_EQ(ReturnText(reply), c.Text) << c.Name;
        } else {
            // rfind from position 0 returning 0 means the text starts with that prefix.
            EXPECT_EQ(ReturnText(reply).rfind("File " + std::string(c.Entries.back().first) + " is not AnnexF compliant. ", 0), 0u)
                << c.Name << ": " << ReturnText(reply);
            EXPECT_GT(ReturnText(reply).size(), ("File " + c.Entries.back().first + " is not AnnexF compliant. ").size())
                << c.Name << ": the check's reason";
        }
        EXPECT_EQ(RowCounts(), before) << c.Name;
    }
    // No case reached the form application.
    EXPECT_EQ(actor.Runs("-vd"), 0);
    EXPECT_EQ(LeftInTemp(), 0u);
    // At least one case was logged as failing to unzip.
    EXPECT_NE(ServerLogText().find("Can't unzip "), std::string::npos);
}

TEST_F(ValidateTest, AnythingButAZipAndAPackageOverTheCapsEndAs1) {
    // A cap of 1 MB on the unpacked package, so the 3 MiB text entry below goes past it.
    Configure(2, "MaxPackageMB=1\n");
    TPackageEntries large = With({{"big.txt", std::string(3 * 1024 * 1024, '0')}});
    // A named text entry (its bytes are checked by no rule) damaged inside the archive.
    std::string text;
    // 200 printable characters from '!' in steps of 37 modulo 90: i = 0 gives '!', i = 1 gives
    // 'F'.
    for (int i = 0; i < 200; ++i)
        text += static_cast<char>('!' + (i * 37) % 90);
    std::string damaged = Package(With({{"notes.txt", text}}), "damaged");
    // The first "notes.txt" in the archive bytes is taken as the name in the entry's local header.
    const auto name = damaged.find("notes.txt");
    ASSERT_NE(name, std::string::npos);
    // In a ZIP local header the two bytes before the name hold the extra-field length, little
    // endian. Skipping the 9 characters of the name and that field reaches the entry's data, and
    // the byte 20 into it is flipped.
    const std::size_t extra = static_cast<unsigned char>(damaged[name - 2]) | static_cast<unsigned char>(damaged[name - 1]) << 8;
    damaged[name + 9 + extra + 20] ^= 0x55;
    struct Case {
        const char* Name;
        std::string Bytes;
    };
    const Case cases[] = {
        {"a text file", "this is no zip"},
        {"an empty file", ""},
        {"a zip that unpacks past the cap", Package(large, "large")},
        {"a named entry whose bytes are damaged", damaged},
    };
    const std::vector<int> before = RowCounts();
    for (const Case& c : cases) {
        // The bytes are sent exactly as given, without being built into a package.
        const auto reply = Validate(c.Bytes);
        EXPECT_EQ(ErrorId(reply), "1") << c.Name << "\n" << reply.Response;
        EXPECT_EQ(ReturnText(reply), "Validate operation failed") << c.Name;
        EXPECT_EQ(RowCounts(), before) << c.Name;
    }
    EXPECT_EQ(actor.Runs("-vd"), 0);
    const std::string log = ServerLogText();
    // The log shows the request was received and that unzipping failed.
    EXPECT_NE(log.find("TPMSSOAPServerUser.ValidatePackage UserID = "), std::string::npos) << log;
    EXPECT_NE(log.find("Can't unzip "), std::string::npos) << log;
    EXPECT_EQ(LeftInTemp(), 0u);
}

// Adds an entry of `size` zero bytes to a zip, deflated as it is written: a small upload that
// declares a large member, as an attacker sends it.
void AddZeros(const std::string& zip, const std::string& name, std::int64_t size) {
    // Opens the existing zip to add a member to it, failing the test if it cannot.
    zipFile z = zipOpen64(zip.c_str(), APPEND_STATUS_ADDINZIP);
    ASSERT_NE(z, nullptr);
    zip_fileinfo info{};
    // Deflated at compression level 1 with the zip64 flag set; runs of zeros compress so far that
    // 256 MiB fits in the small upload checked later.
    ASSERT_EQ(zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1),
              ZIP_OK);
    const std::string block(1 << 20, '\0');
    // Writes 1 MiB blocks, the last one shortened: 256 MiB + 1 byte makes 256 full blocks and a
    // one-byte block.
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size()))
        ASSERT_EQ(zipWriteInFileInZip(z, block.data(),
                                      static_cast<unsigned>(std::min<std::int64_t>(left, block.size()))),
                  ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// Without a configured cap a package may unpack to 256 MB: a member of zeros one byte past it,
// in an upload of a few hundred KB, is refused from the archive's directory.
TEST_F(ValidateTest, TheDefaultCapRefusesAFewHundredKilobytesOfZerosDeclaringMore) {
    // The scripted success answer is expected only for the small package at the end.
    actor.SetScript({.Response = "<QIR_2_PMS_response result=\"success\"><validation_info/></QIR_2_PMS_response>"});
    // With names zeros.txt in the package data; popping the empty entry keeps that reference, so
    // the member AddZeros appends is expected.
    TPackageEntries entries = With({{"zeros.txt", ""}});
    entries.pop_back();
    const std::string zip = root.Write("zeros/pkg.zip", Package(entries, "zeros"));
    // 256 MiB and one byte, one past the default cap.
    AddZeros(zip, "zeros.txt", std::int64_t{256} * 1024 * 1024 + 1);
    const std::string upload = root.Read("zeros/pkg.zip");
    // The upload stays under 2 MiB even though its directory declares more than 256 MiB.
    ASSERT_LT(upload.size(), 2u * 1024 * 1024);
    const std::vector<int> before = RowCounts();
    const auto reply = Validate(upload);
    EXPECT_EQ(ErrorId(reply), "1") << reply.Response;
    EXPECT_EQ(RowCounts(), before);
    EXPECT_EQ(actor.Runs("-vd"), 0);
    EXPECT_EQ(LeftInTemp(), 0u);
    // The same package with a member within the cap is validated.
    const std::string small = root.Write("small/pkg.zip", Package(entries, "small"));
    // 1 MiB of zeros, well within the default cap.
    AddZeros(small, "zeros.txt", 1024 * 1024);
    EXPECT_EQ(Validate(root.Read("small/pkg.zip")).Response,
              "<QIR_2_PMS_response result=\"success\"><validation_info/></QIR_2_PMS_response>");
    EXPECT_EQ(actor.Runs("-vd"), 1);
}

TEST_F(ValidateTest, ExpiredDraftsGoWithAllTheirRowsAfterTheTerm) {
    // Saved on the 1st at 15:00 with the term 2: kept through the 3rd, gone on the 4th.
    const TDateTime saved = EncodeDate(2024, 3, 1) + EncodeTime(15, 0, 0, 0);
    // Inserts a form with the given status, a 40-character digest or a null CRYPTOHEX, the saved
    // time, and one stored file, 1001 old.zip.
    auto addDraft = [&](int formId, char status, bool digest) {
        test::InsertTestForm(*db, {.FormID = formId, .RefNo = "", .Status = status, .Folder = 50003});
        ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = :C, LASTSAVED = :L WHERE FORMID = :F",
                                {{"C", digest ? Variant(std::string(40, 'A')) : Variant::Null()},
                                 {"L", Variant::FromDateTime(saved)},
                                 {"F", Variant(formId)}}));
        Store(formId, "old.zip", "old bytes", 1001);
    };
    addDraft(401, 'V', true);
    addDraft(402, 'S', true);  // an application, not a draft
    addDraft(403, 'V', false); // no digest: not the gateway's
    const std::string package = Package(GoodEntries());
    struct Case {
        TDateTime Now;
        bool Kept;
    };
    // The cutoff goes by date, not by 48 hours. At 23:59:59 on the 3rd the draft is nearly 57
    // hours old and still kept, while at 00:00:01 on the 4th it is removed.
    const Case cases[] = {
        {EncodeDate(2024, 3, 3) + EncodeTime(0, 0, 1, 0), true},
        {EncodeDate(2024, 3, 3) + EncodeTime(23, 59, 59, 0), true},
        {EncodeDate(2024, 3, 4) + EncodeTime(0, 0, 1, 0), false},
    };
    for (const Case& c : cases) {
        SetLocalTime(c.Now);
        // Each accepted validate is followed at once by the check on draft 401.
        ASSERT_EQ(ErrorId(Validate(package)), "") << DateTimeToStr(c.Now);
        // Four counts joined together: the application row (401 + 1000 = 1401), the form, its
        // directory and FAT rows. The result is "1111" while the draft is kept and "0000" once it
        // is gone.
        const std::string rows = Column("SELECT COUNT(*) FROM PATAPPL WHERE APPLSEQNO = :F + 1000", 401) +
                                 Column("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", 401) +
                                 Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F", 401) +
                                 Column("SELECT COUNT(*) FROM FAT WHERE FORMID = :F", 401);
        EXPECT_EQ(rows, c.Kept ? "1111" : "0000") << DateTimeToStr(c.Now);
    }
    // The status S form and the one without a digest keep their row and stored file through every
    // case.
    for (int kept : {402, 403}) {
        EXPECT_EQ(Column("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", kept), "1") << kept;
        EXPECT_EQ(Stored(kept), std::vector<std::string>{"1001 old.zip"}) << kept;
    }
}

TEST_F(ValidateTest, TwoIdenticalPackagesAtOnceGet71ThenTheSameIsAcceptedAgain) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    // The fake SOAP application blocks inside Client.OnPMSCommand until the test releases it,
    // holding the first validate in progress. The 30 s wait bounds the test if something goes
    // wrong, and other calls only reach the actor.
    app.OnCall = [&](const test::TFakeFormCall& call) {
        actor.OnCall(call.Method, call.Params);
        if (call.Param("EventName") != "Client.OnPMSCommand")
            return;
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    };
    const std::string package = Package(GoodEntries());
    // The first request runs on its own thread, while the main thread waits until that request is
    // inside the form application.
    auto first = std::async(std::launch::async, [&] { return Validate(package); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
    }
    // The identical package sent meanwhile is refused with 71 and never reaches the form
    // application.
    const auto second = Validate(package);
    EXPECT_EQ(ErrorId(second), "71") << second.Response;
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Once released, the first request succeeds and the same package is accepted again, giving two
    // -vd runs in all.
    EXPECT_EQ(ErrorId(first.get()), "");
    EXPECT_EQ(ErrorId(Validate(package)), "");
    EXPECT_EQ(actor.Runs("-vd"), 2);
}

TEST_F(ValidateTest, RequestsWithoutAPackageOrRightsAreRefused) {
    // A validate request with no zip answers 1 and logs that the zip is missing.
    EXPECT_EQ(ErrorId(PostSoap("validate", Meta("anna", "secret", "<validate/>"))), "1");
    EXPECT_NE(ServerLogText().find("zip is not found!"), std::string::npos);
    // User viewer with password pw is refused with 9.
    EXPECT_EQ(ErrorId(Validate(Package(GoodEntries()), false, false, "viewer", "pw")), "9");
    EXPECT_EQ(actor.Runs("-vd"), 0);
    EXPECT_EQ(LeftInTemp(), 0u);
}

} // namespace
} // namespace eqir
