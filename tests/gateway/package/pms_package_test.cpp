/*
 * Exercises the gateway's package handling through one in-process session on the fixture's test
 * database. It covers reading the form type and language from a package header, clearing and
 * deleting stored drafts and applications, unpacking a stored package within configured limits,
 * replacing the work folder's files, and loading form data to check blocking validations. Each
 * test seeds rows on the fixture's db connection and stores files through Store, then calls the
 * function under test on the session, whose own connection the constructor opens. Zip, NamedZip
 * and DeclareSize build package bytes, and Count and Work read back what a call left in the
 * database and the work folder.
 */
#include "data/db_files.h"
#include "data/local_query.h"
#include "formobjects/application.h"
#include "formobjects/object_factory.h"
#include "foundation/mini_zip.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "multilang/language_table.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace eqir {
namespace {

// A gateway session run in-process on the fixture's database, its request naming one id.
class PmsPackageTest : public test::GatewayFixture {
protected:
    // Form classes are registered and the EP1001 procedure row is inserted before the session is
    // built. After Ask(301), every test starts with a request naming application id 301 unless it
    // asks again.
    PmsPackageTest() {
        RegisterFormClasses();
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        session = std::make_unique<TPMSSOAPServerUser>(*gateway, message);
        session->Database.DatabasePath = demoPath;
        EXPECT_TRUE(session->Database.Connect());
        Ask(301);
    }
    // The session is ended in the destructor body, so it is gone before message and the fixture's
    // gateway and database it was built on are torn down.
    ~PmsPackageTest() override { session.reset(); }

    // Replaces the session's request with a document holding only the id. For example, Ask(301)
    // loads <r><information><application_id>301</application_id></information></r>.
    void Ask(int id) {
        session->Request.Load("<r><information><application_id>" + std::to_string(id) +
                              "</application_id></information></r>");
    }

    // Writes each entry as a file under zips/<name>/ in the temp root and zips that folder with
    // the "*" mask into zips/<name>.zip. It returns the archive's bytes so callers can store them
    // or write them anywhere; entry names are the file names inside the folder.
    std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [entry, content] : entries)
            root.Write("zips/" + name + "/" + entry, content);
        const std::string zip = root.File("zips/" + name + ".zip");
        EXPECT_TRUE(ZipFolder(zip, root.File("zips/" + name), "*"));
        return root.Read("zips/" + name + ".zip");
    }

    // Writes the bytes to stored/<name> and stores that file for the form under the given kind,
    // inside a transaction on the fixture connection. The commit makes the file visible to the
    // session's separate connection, and a failed store is reported with the file name.
    void Store(int formId, const std::string& name, const std::string& bytes, int kind) {
        db->StartTransaction();
        EXPECT_TRUE(DBStoreFile(*db, root.Write("stored/" + name, bytes), formId, kind)) << name;
        db->Commit();
    }

    // Table and column are spliced into the SQL text, so they must be literal identifiers; only
    // the value goes in as the :V parameter.
    int Count(const std::string& table, const std::string& column, int value) {
        auto q = db->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = :V");
        q->ParamByName("V").SetAsInteger(value);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    // The work directory is concatenated directly, so GetWorkDir is expected to end with a
    // separator.
    std::string Work(const std::string& name) { return session->GetWorkDir() + name; }

    Te3SOAPParser message;
    std::unique_ptr<TPMSSOAPServerUser> session;
};

// The form type comes from the formType key of the first application-software element's
// software-message, among ';'-separated key=value pairs. A root not spelled exactly pkgheader,
// malformed XML, or a document declaring entities all yield an empty string instead of an
// exception.
TEST_F(PmsPackageTest, FormTypeOfThePackageHeader) {
    struct Case {
        const char* Name;
        std::string Header;
        std::string FormType;
    };
    const Case cases[] = {
        {"code among other pairs",
         "<pkgheader><application-software><software-message>a=1;formType=PCTRO101;b=2</software-message>"
         "</application-software></pkgheader>",
         "PCTRO101"},
        {"the first software element counts",
         "<pkgheader><application-software><software-message>x=1</software-message></application-software>"
         "<application-software><software-message>formType=EP1001</software-message></application-software></pkgheader>",
         ""},
        {"root in another case", "<PkgHeader><application-software><software-message>formType=EP1001"
                                 "</software-message></application-software></PkgHeader>",
         ""},
        {"no software message", "<pkgheader><application-software/></pkgheader>", ""},
        {"not XML", "<pkgheader", ""},
        {"an entity bomb", "<!DOCTYPE pkgheader [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><pkgheader>"
                           "<application-software><software-message>formType=&b;</software-message>"
                           "</application-software></pkgheader>",
         ""},
    };
    // Each case overwrites pkgheader.xml in the work folder; while that file exists, no zip is
    // consulted.
    for (const Case& c : cases) {
        std::ofstream(Work("pkgheader.xml"), std::ios::binary) << c.Header;
        EXPECT_EQ(GetPackageFormType(*session), c.FormType) << c.Name;
    }
    // Without a header it is taken from the first zip; without either the call fails.
    std::remove(Work("pkgheader.xml").c_str());
    // With neither a header file nor a zip in the work folder, the call raises an Exception with
    // exactly this text instead of returning an empty string.
    try {
        GetPackageFormType(*session);
        ADD_FAILURE() << "no zip must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "zip is not found!");
    }
    // Once b.zip is present, its pkgheader.xml entry supplies QZ1, so the fallback reads the
    // header from inside the zip.
    std::ofstream(Work("b.zip"), std::ios::binary)
        << Zip("b", {{"pkgheader.xml", "<pkgheader><application-software><software-message>formType=QZ1"
                                       "</software-message></application-software></pkgheader>"}});
    EXPECT_EQ(GetPackageFormType(*session), "QZ1");
}

// Clearing nulls the descriptive columns of FORMS and PATAPPL and removes every DIRECTORY and FAT
// row of the form. It keeps APPSTATUS and CRYPTOHEX and sets LASTSAVED, which is what lets
// FindValidatedDraft match the draft again.
TEST_F(PmsPackageTest, ClearingADraftKeepsWhatFindsItAgain) {
    test::InsertTestForm(*db, {.FormID = 301, .RefNo = "D1", .Status = 'V', .Folder = 50003, .Red = 2});
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = 'ABC', RETRY = 3, FILLANG = 'en' WHERE FORMID = 301"));
    Store(301, "package.zip", "zip bytes", 1001);
    Store(301, "form.xml", "<form/>", 1003);
    // The draft's stored files are removed here: kind 1001 for the package and kind 1003 for the
    // form data.
    ClearDraftData(*session, 301);
    auto q = db->NewQuery();
    q->SetSQL("SELECT * FROM FORMS f JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO WHERE f.FORMID = 301");
    q->Open();
    for (const char* column : {"REFNO", "RETRY", "FILLANG", "FOLDERID", "REDVALIDCOUNT", "DESCRIPTION", "ATTACHCOUNT",
                               "PERSNAMLEGAL", "APPSTATUSINT"})
        EXPECT_TRUE(q->FieldByName(column).IsNull()) << column;
    EXPECT_EQ(Trim(q->FieldByName("APPSTATUS").AsString()), "V");
    EXPECT_EQ(q->FieldByName("CRYPTOHEX").AsString(), "ABC");
    EXPECT_FALSE(q->FieldByName("LASTSAVED").IsNull());
    q->Close();
    EXPECT_EQ(Count("DIRECTORY", "FORMID", 301), 0);
    EXPECT_EQ(Count("FAT", "FORMID", 301), 0);
    EXPECT_EQ(FindValidatedDraft(*db, "ABC"), 301);
    // A file stored afterwards starts clean: no clusters of the old files join it.
    Store(301, "new.xml", "<new/>", 1003);
    EXPECT_EQ(Count("FAT", "FORMID", 301), 1);
}

// Drafts sharing a CRYPTOHEX are ranked by LastSavedDay. 313 is the newest but has status F and is
// passed over. 312 and 310 tie at day 45002, and 312 is expected.
TEST_F(PmsPackageTest, TheNewestDraftOfAPackageIsFound) {
    test::InsertTestForm(*db, {.FormID = 311, .RefNo = "old", .Status = 'V', .LastSavedDay = 45000});
    test::InsertTestForm(*db, {.FormID = 312, .RefNo = "new", .Status = 'V', .LastSavedDay = 45002});
    test::InsertTestForm(*db, {.FormID = 310, .RefNo = "tie", .Status = 'V', .LastSavedDay = 45002});
    test::InsertTestForm(*db, {.FormID = 313, .RefNo = "imported", .Status = 'F', .LastSavedDay = 45009});
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = 'D1' WHERE FORMID IN (310, 311, 312, 313)"));
    EXPECT_EQ(FindValidatedDraft(*db, "D1"), 312);
    // A hash that matches no row gives -1.
    EXPECT_EQ(FindValidatedDraft(*db, "D2"), -1);
}

// InsertTestForm gives form 321 application 1321, and 322 is inserted bare with that same
// APPLSEQNO, so application 1321 owns two forms. Form 323 belongs to another application and must
// survive.
TEST_F(PmsPackageTest, DeletingAnApplicationTakesAllItsRowsOrNone) {
    test::InsertTestForm(*db, {.FormID = 321, .RefNo = "A", .Status = 'F'});
    ASSERT_TRUE(db->ExecSQL("INSERT INTO FORMS (FORMID, APPLSEQNO, FORMTYP) VALUES (322, 1321, 1)"));
    test::InsertTestForm(*db, {.FormID = 323, .RefNo = "B", .Status = 'F'});
    Store(321, "a.xml", "<a/>", 1003);
    Store(322, "b.xml", "<b/>", 1003);
    Store(323, "c.xml", "<c/>", 1003);
    // UTYPE 6 users are counted before and after, to show that deleting an application removes no
    // user rows.
    const int users = Count("EUSERS", "UTYPE", 6);
    // Ids 0 and -1 are answered true but delete nothing, as the count of 1321 that follows shows.
    EXPECT_TRUE(DeleteApplForm(*session, 0));
    EXPECT_TRUE(DeleteApplForm(*session, -1));
    EXPECT_EQ(Count("PATAPPL", "APPLSEQNO", 1321), 1);
    // Both forms of application 1321 go, each with its DIRECTORY and FAT rows, while 323 keeps its
    // single FAT row.
    EXPECT_TRUE(DeleteApplForm(*session, 1321));
    for (int form : {321, 322}) {
        EXPECT_EQ(Count("FORMS", "FORMID", form), 0) << form;
        EXPECT_EQ(Count("DIRECTORY", "FORMID", form), 0) << form;
        EXPECT_EQ(Count("FAT", "FORMID", form), 0) << form;
    }
    EXPECT_EQ(Count("PATAPPL", "APPLSEQNO", 1321), 0);
    EXPECT_EQ(Count("FAT", "FORMID", 323), 1);
    EXPECT_EQ(Count("EUSERS", "UTYPE", 6), users);
    // A database failure is logged and answered false, never raised.
    session->Database.Disconnect();
    EXPECT_FALSE(DeleteApplForm(*session, 1323));
    EXPECT_NE(ServerLogText().find("TPMSSOAPServerUser.DeleteApplForm UserID = "), std::string::npos);
    EXPECT_EQ(Count("PATAPPL", "APPLSEQNO", 1323), 1);
}

// The application row is held by another connection: the forms and files go first, then the
// row's delete fails. What was deleted before it comes back, and the session's connection is
// left without an open transaction that a later commit would carry.
TEST_F(PmsPackageTest, ADeleteFailingHalfWayIsRolledBack) {
    test::InsertTestForm(*db, {.FormID = 331, .RefNo = "held", .Status = 'F'});
    test::InsertTestForm(*db, {.FormID = 332, .RefNo = "free", .Status = 'F'});
    Store(331, "a.xml", "<a/>", 1003);
    Store(332, "b.xml", "<b/>", 1003);
    // The fixture connection updates the PATAPPL row in a transaction it keeps open until after
    // the call, so the session's delete of that row conflicts after the form and file deletes have
    // already run.
    db->StartTransaction();
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET REFNO = 'edited' WHERE APPLSEQNO = 1331"));
    EXPECT_FALSE(DeleteApplForm(*session, 1331));
    db->Rollback();
    // If the session were still in a transaction here, the commit of the 1332 delete would also
    // carry the half-done 1331 deletes, and the counts below for 331 would drop to zero.
    EXPECT_FALSE(session->Database.InTransaction());
    // The next delete commits its own work only.
    EXPECT_TRUE(DeleteApplForm(*session, 1332));
    EXPECT_EQ(Count("FORMS", "FORMID", 332), 0);
    EXPECT_EQ(Count("FORMS", "FORMID", 331), 1);
    EXPECT_EQ(Count("FAT", "FORMID", 331), 1);
    EXPECT_EQ(Count("DIRECTORY", "FORMID", 331), 1);
    EXPECT_EQ(Count("PATAPPL", "APPLSEQNO", 1331), 1);
    EXPECT_NE(ServerLogText().find("TPMSSOAPServerUser.DeleteApplForm UserID = "), std::string::npos);
}

// Without a stored package, EPMSException is raised with ErrorCode 24. The inner catch checks the
// code and rethrows, so EXPECT_THROW still sees the exception type.
TEST_F(PmsPackageTest, TheStoredPackageIsUnpackedWithoutOverwriting) {
    test::InsertTestForm(*db, {.FormID = 301, .RefNo = "P", .Status = 'F'});
    EXPECT_THROW(
        {
            try {
                ExtractStoredPackage(*session, 301);
            } catch (const EPMSException& e) {
                EXPECT_EQ(e.ErrorCode, 24);
                throw;
            }
        },
        EPMSException);
    // A separately stored pkgheader.xml (kind 1002) is written first, and the zip's own
    // pkgheader.xml entry does not replace it. package-data.xml exists only in the zip and is
    // unpacked.
    Store(301, "pkgheader.xml", "<stored/>", 1002);
    Store(301, "package.zip", Zip("p", {{"pkgheader.xml", "<zipped/>"}, {"package-data.xml", "<d/>"}}), 1001);
    // The result is the path of package.zip inside the session's work folder.
    const std::string zip = ExtractStoredPackage(*session, 301);
    EXPECT_EQ(zip, Work("package.zip"));
    EXPECT_EQ(test::ReadFileBytes(Work("pkgheader.xml")), "<stored/>");
    EXPECT_EQ(test::ReadFileBytes(Work("package-data.xml")), "<d/>");
}

// Entries under the names they are stored with (folders and any case), made with the zip
// writer, so names that flatten alike can be stored side by side.
std::string NamedZip(test::TempDir& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each entry's content goes to a numbered temp file added under the given entry name, so
    // folders, "..", and names differing only in case go into the archive unchanged. The writer's
    // scope closes the archive before its bytes are read.
    const std::string zip = dir.File("named/" + name + ".zip");
    {
        TMiniZip writer;
        writer.SetZipFileName(zip);
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(writer.AddFile(dir.Write("named/" + name + "-" + std::to_string(i), entries[i].second),
                                     entries[i].first),
                      0);
    }
    return dir.Read("named/" + name + ".zip");
}

// The unpacked size an entry's headers declare, set to `size` in both of them.
void DeclareSize(std::string& zip, std::uint32_t size) {
    // Under the ZIP format, each local header (PK\x03\x04) keeps the uncompressed size at offset
    // 22 and each central header (PK\x01\x02) at offset 24. Every match is overwritten
    // little-endian; for example, 1000 becomes E8 03 00 00. Each search resumes 4 bytes past the
    // previous signature.
    for (const auto& [signature, offset] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}})
        for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
            for (int i = 0; i < 4; ++i)
                zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
}

TEST_F(PmsPackageTest, TheDefaultLimitFitsAFilingPackage) {
    // The defaults are 256 MiB and 10000 entries; the configuration below overrides both.
    EXPECT_EQ(ReadPackageLimits().MaxBytes, std::int64_t{256} * 1024 * 1024);
    EXPECT_EQ(ReadPackageLimits().MaxEntries, 10000);
    WriteConfiguration("MaxPackageMB=40\nMaxPackageEntries=7\n");
    EXPECT_EQ(ReadPackageLimits().MaxBytes, std::int64_t{40} * 1024 * 1024);
    EXPECT_EQ(ReadPackageLimits().MaxEntries, 7);
    // ZipLimitsOf applies the one byte limit both to each entry and to all entries together.
    const TZipLimits zip = ZipLimitsOf(ReadPackageLimits());
    EXPECT_EQ(zip.MaxEntryBytes, std::int64_t{40} * 1024 * 1024);
    EXPECT_EQ(zip.MaxTotalBytes, std::int64_t{40} * 1024 * 1024);
    EXPECT_EQ(zip.MaxEntries, 7);
}

// A stored package is unpacked only when what its directory declares stays within the limit,
// one member or all together, and its names land on names of their own; otherwise nothing of
// it is unpacked. A member holding more than it declares is never written past that.
TEST_F(PmsPackageTest, AStoredPackageIsUnpackedOnlyWithinItsLimits) {
    // The limit becomes 1 MiB, that is 1048576 bytes, for every case below.
    WriteConfiguration("MaxPackageMB=1\n");
    const std::size_t mib = 1024 * 1024;
    // The member really holds 2 MiB, but after DeclareSize both of its headers claim only 1000
    // bytes.
    std::string forged = NamedZip(root, "forged", {{"data.bin", std::string(2 * mib, 'z')}});
    DeclareSize(forged, 1000);
    struct Case {
        const char* Name;
        std::string Zip;
        std::vector<std::string> Unpacked; // empty: refused
    };
    // Case "a" totals mib-4 plus the 4 bytes of <x/>, exactly 1 MiB, and is accepted. Case "c"
    // totals mib/2 plus mib/2+1, one byte over, and is refused. Case "f" shows folders are dropped
    // when names stay distinct.
    const Case cases[] = {
        {"one member of exactly the limit", NamedZip(root, "a", {{"big.bin", std::string(mib - 4, '\0')}, {"x.xml", "<x/>"}}),
         {"big.bin", "x.xml"}},
        {"one member one byte over", NamedZip(root, "b", {{"big.bin", std::string(mib + 1, '\0')}}), {}},
        {"members over it together", NamedZip(root, "c", {{"h1.bin", std::string(mib / 2, '\0')},
                                                          {"h2.bin", std::string(mib / 2 + 1, '\0')}}),
         {}},
        {"a member holding more than it declares", forged, {}},
        {"two names flattening alike", NamedZip(root, "d", {{"one/x.xml", "<first/>"}, {"two/x.xml", "<second/>"}}), {}},
        {"two names alike but for case", NamedZip(root, "e", {{"X.xml", "<first/>"}, {"x.XML", "<second/>"}}), {}},
        {"a name leaving the folder", NamedZip(root, "g", {{"a.xml", "<a/>"}, {"../b.xml", "<b/>"}}), {}},
        {"names of their own in folders", NamedZip(root, "f", {{"one/x.xml", "<x/>"}, {"two/y.xml", "<y/>"}}),
         {"x.xml", "y.xml"}},
    };
    // Every case gets its own form id from 341 upward and an emptied work folder, so nothing an
    // earlier case unpacked shows up in a later listing.
    int formId = 340;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ++formId;
        test::InsertTestForm(*db, {.FormID = formId, .RefNo = "L", .Status = 'F'});
        Store(formId, "package.zip", c.Zip, 1001);
        std::filesystem::remove_all(session->GetWorkDir());
        ForceDirectories(session->GetWorkDir());
        int code = 0;
        try {
            ExtractStoredPackage(*session, formId);
        } catch (const EPMSException& e) {
            code = e.ErrorCode;
        }
        // A refused package must raise code 24, and an accepted one must raise nothing.
        EXPECT_EQ(code, c.Unpacked.empty() ? 24 : 0);
        std::vector<std::string> files;
        // package.zip is left out of the listing, so only unpacked names are compared, sorted to
        // match the expected order.
        for (const auto& entry : std::filesystem::directory_iterator(session->GetWorkDir()))
            if (entry.path().filename() != "package.zip")
                files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.Unpacked);
    }
}

// The lang attribute of a root named exactly pkgheader is looked up regardless of case. A missing,
// empty or unknown code, another root spelling, or malformed XML gives language 1.
TEST_F(PmsPackageTest, LanguageOfThePackageHeader) {
    const struct Case {
        const char* Name;
        std::string Header;
        int Language;
    } cases[] = {
        {"German", "<pkgheader lang=\"de\"/>", LanguageIdByCode("de")},
        {"any case", "<pkgheader lang=\"FR\"/>", LanguageIdByCode("fr")},
        {"no attribute", "<pkgheader/>", 1},
        {"empty", "<pkgheader lang=\"\"/>", 1},
        {"unknown code", "<pkgheader lang=\"xx\"/>", 1},
        {"root in another case", "<PkgHeader lang=\"de\"/>", 1},
        {"not XML", "<pkgheader lang=", 1},
    };
    // Without this guard, the German case would pass trivially if "de" mapped to the default 1.
    ASSERT_NE(LanguageIdByCode("de"), 1);
    for (const Case& c : cases) {
        std::ofstream(Work("pkgheader.xml"), std::ios::binary) << c.Header;
        EXPECT_EQ(GetPackageLanguage(*session), c.Language) << c.Name;
    }
    std::remove(Work("pkgheader.xml").c_str());
    // With the header file removed, the language is read from the pkgheader.xml entry of the zip
    // in the work folder.
    std::ofstream(Work("a.zip"), std::ios::binary) << Zip("lang", {{"pkgheader.xml", "<pkgheader lang=\"de\"/>"}});
    EXPECT_EQ(GetPackageLanguage(*session), LanguageIdByCode("de"));
}

// The work folder is emptied of files except the request's own zip, and subfolders stay. The
// stored package is unpacked without overwriting, and the request's package, found by file name in
// the import folder, supplies package-data.xml and any new entries.
TEST_F(PmsPackageTest, ReplacingTheWorkFilesKeepsOneAndAddsTheImportEntries) {
    test::InsertTestForm(*db, {.FormID = 301, .RefNo = "P", .Status = 'F'});
    Store(301, "package.zip",
          Zip("stored", {{"pkgheader.xml", "<stored-header/>"}, {"package-data.xml", "<stored-data/>"},
                         {"form.xml", "<stored-form/>"}}),
          1001);
    std::ofstream(Work("request.zip"), std::ios::binary) << "the request's package";
    std::ofstream(Work("old.txt"), std::ios::binary) << "old";
    std::ofstream(Work("locked.txt"), std::ios::binary) << "read-only";
    // The read-only file is still removed by the call, as the check below shows.
    std::filesystem::permissions(Work("locked.txt"), std::filesystem::perms::owner_read);
    std::filesystem::create_directories(Work("sub"));
    const std::string import = root.File("import");
    std::filesystem::create_directories(import);
    std::ofstream(import + "/request.zip", std::ios::binary)
        << Zip("request", {{"package-data.xml", "<new-data/>"}, {"form.xml", "<new-form/>"}, {"extra.pdf", "%PDF"}});

    // Only the file name of "/somewhere/request.zip" leads to import/request.zip, as the unpacked
    // extra.pdf shows. The fourth argument names the work file that is kept.
    ReplaceWorkFiles(*session, import, "/somewhere/request.zip", Work("request.zip"));
    EXPECT_EQ(test::ReadFileBytes(Work("request.zip")), "the request's package");
    EXPECT_FALSE(FileExists(Work("old.txt")));
    EXPECT_FALSE(FileExists(Work("locked.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(Work("sub")));
    // Stored files stand; "package-data.xml" comes from the request's package, as do new entries.
    EXPECT_EQ(test::ReadFileBytes(Work("pkgheader.xml")), "<stored-header/>");
    EXPECT_EQ(test::ReadFileBytes(Work("form.xml")), "<stored-form/>");
    EXPECT_EQ(test::ReadFileBytes(Work("package-data.xml")), "<new-data/>");
    EXPECT_EQ(test::ReadFileBytes(Work("extra.pdf")), "%PDF");

    // A package copy that is no zip: the Part's text with the paths.
    std::ofstream(import + "/broken.zip", std::ios::binary) << "not a zip";
    try {
        // A file that is not a zip makes the call raise an Exception whose text begins with "Can't
        // unzip file " and the import path of the package; rfind at position 0 checks that prefix.
        ReplaceWorkFiles(*session, import, "broken.zip", "request.zip");
        ADD_FAILURE() << "a broken package must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Can't unzip file " + import + "/broken.zip/", 0), 0u) << e.what();
    }
}

TEST_F(PmsPackageTest, FormDataTreesAndBlockingValidations) {
    const std::string form =
        "<form name=\"f\"><pages name=\"pages\"><page name=\"G\" content=\"General\"/></pages>"
        "<validations name=\"validations\">%s</validations></form>";
    // Puts the given validation elements in place of the single %s in the template.
    auto formWith = [&](const std::string& validations) {
        std::string text = form;
        return text.replace(text.find("%s"), 2, validations);
    };
    test::InsertTestForm(*db, {.FormID = 301, .RefNo = "T", .Status = 'F'});
    // With no form data stored, no tree is loaded and nothing counts as blocking.
    EXPECT_EQ(LoadFormObjectTree(*session), nullptr);
    EXPECT_FALSE(CheckBlockingValidations(*session, true));
    struct Case {
        const char* Name;
        std::string Validation;
        bool Blocking;
    };
    const Case cases[] = {
        {"red GUI fired", "<validation name=\"r\" pagename=\"G\" level=\"vlRed\" validationid=\"R-1\" "
                          "gui-validation=\"true\" value=\"TRUE\"/>",
         true},
        {"yellow GUI fired", "<validation name=\"y\" pagename=\"G\" level=\"vlYellow\" validationid=\"Y-1\" "
                             "gui-validation=\"true\" value=\"TRUE\"/>",
         false},
        {"red not GUI", "<validation name=\"r\" pagename=\"G\" level=\"vlRed\" validationid=\"R-2\" value=\"1\"/>", false},
        {"red GUI not fired", "<validation name=\"r\" pagename=\"G\" level=\"vlRed\" validationid=\"R-3\" "
                              "gui-validation=\"true\" value=\"false\"/>",
         false},
    };
    for (const Case& c : cases) {
        // FAT and DIRECTORY rows of the form are cleared so that exactly one form data file is
        // stored for each case.
        ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FORMID = 301"));
        ASSERT_TRUE(db->ExecSQL("DELETE FROM DIRECTORY WHERE FORMID = 301"));
        Store(301, "form.xml", formWith(c.Validation), 1003);
        // The response file is removed so that each case reads only what its own check wrote.
        std::remove(session->GetResponseFileName().c_str());
        EXPECT_NE(LoadFormObjectTree(*session), nullptr) << c.Name;
        // Only a vlRed validation with gui-validation true and value TRUE blocks; a blocking
        // result writes error_ID 70 into the response.
        EXPECT_EQ(CheckBlockingValidations(*session, true), c.Blocking) << c.Name;
        const std::string answer = test::ReadFileBytes(session->GetResponseFileName());
        EXPECT_EQ(answer.find("error_ID=\"70\"") != std::string::npos, c.Blocking) << c.Name << answer;
    }
    ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FORMID = 301"));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM DIRECTORY WHERE FORMID = 301"));
    Store(301, "form.xml", formWith(cases[0].Validation), 1003);
    // Called with false, the same red validation still blocks but is answered with error_ID 72.
    EXPECT_TRUE(CheckBlockingValidations(*session, false));
    EXPECT_NE(test::ReadFileBytes(session->GetResponseFileName()).find("error_ID=\"72\""), std::string::npos);
    // Two form data files: none is taken.
    Store(301, "form2.xml", formWith(cases[0].Validation), 1003);
    EXPECT_EQ(LoadFormObjectTree(*session), nullptr);
    EXPECT_FALSE(CheckBlockingValidations(*session, true));
}

} // namespace
} // namespace eqir
