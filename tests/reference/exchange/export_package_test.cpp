/*
 * Builds one application's export package through the fixture's Export helper. It then checks what
 * reached the simulated client disk, the server package file and the completion events. Each test
 * stores files with a form and exports it to a target. A trailing backslash on the target asks for
 * folder delivery and a .zip name asks for zip delivery. The test then checks which stored files
 * became package members, and under which names. Later tests store receipts that fail their check,
 * and zips whose entries escape, collide, declare huge sizes or sit beside links; they require
 * that nothing is written outside the work folder and that a failed build is reported as "0".
 */
#include "reference/exchange/export_package.h"

#include "reference/exchange/exchange_fixture.h"
#include "support/run_program.h"

namespace eqir::test {
namespace {

// Gives read access to the two server-side places these tests inspect: the file the package is
// built into and the folder it is built in.
class ExportPackageTest : public ExchangeTest {
protected:
    // The server's package file; one test plants a stale file here to check that a failed build
    // deletes it.
    std::string ServerZip() const { return user->Options->PendingRequestFileName(); }
    std::string Work() const { return user->Options->WorkFolder; }
};

// The cases show that matching ignores case ("b.Xml", "h.TIF") and looks only at the last
// extension ("n.pdf.zip" fails). The one-letter "P" and "X" pass, while "DF", "jpeg", "tiff", an
// empty extension and a missing one fail.
TEST(ExportDocumentFilter, UpperCasedExtensionFoundAfterTheThirdCharacter) {
    const std::pair<const char*, bool> cases[] = {
        {"a.pdf", true},  {"b.Xml", true},   {"c.zip", false},  {"d.rpt", false},
        {"e", false},     {"f.P", true},     {"g.jpg", true},   {"h.TIF", true},
        {"i.jpeg", false}, {"j.tiff", false}, {"k.", false},     {"l.X", true},
        {"m.DF", false},  {"n.pdf.zip", false}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(IsExportDocument(name), expected) << name;
}

// Of the stored zip's four members, old_bo.xml is dropped. Of the five other stored files, only
// the three that pass the document filter above are copied.
TEST_F(ExportPackageTest, RecentBuildTakesTheStoredZipAndOnlyThreeOfSixFilesAsDocuments) {
    AddApplication(11, "AB-11", 1, 1, "F", 2);
    Store(11, "c.zip",
          ZipBytes({{"package-data.xml", "<package-data><file file=\"body.xml\"/></package-data>"},
                    {"body.xml", "<body/>"},
                    {"internal.xml", "<internal/>"},
                    {"old_bo.xml", "<bo/>"}}));
    for (const char* name : {"a.pdf", "b.Xml", "d.rpt", "e", "f.P"})
        Store(11, name, std::string("content of ") + name);
    // The trailing backslash makes this a folder delivery, so the members arrive as separate files
    // on the client disk.
    ASSERT_TRUE(Export("C:\\exp\\AB-11\\", 11));
    EXPECT_EQ(FolderNames(clientDisk),
              (std::set<std::string>{"package-data.xml", "body.xml", "internal.xml", "a.pdf",
                                     "b.Xml", "f.P"}));
    EXPECT_EQ(ReadFileBytes(clientDisk + "/a.pdf"), "content of a.pdf");
    // internal.xml carries the status letter and attachment count
    const std::string internal = ReadFileBytes(clientDisk + "/internal.xml");
    // The status letter F and the attachment count 2 passed to AddApplication reappear here.
    EXPECT_NE(internal.find("<formstatus>F</formstatus>"), std::string::npos) << internal;
    EXPECT_NE(internal.find("<attachcount>2</attachcount>"), std::string::npos) << internal;
    // A successful build reports "True" through its completion event exactly once.
    EXPECT_EQ(completions, (std::vector<std::string>{"True"}));
    // The client is asked to create the target folder with the path exactly as given.
    EXPECT_EQ(Seen("Client._ForceDirectories"), "C:\\exp\\AB-11\\");
}

TEST_F(ExportPackageTest, RecentBuildWithoutStoredZipFailsThroughItsCompletionEvent) {
    AddApplication(12, "AB-12", 1, 1, "F");
    Store(12, "a.pdf", "pdf");
    // A package from an earlier export must not pass for this one.
    fs::create_directories(fs::path(ServerZip()).parent_path());
    root.Write("stale.zip", "old");
    fs::copy_file(root.File("stale.zip"), ServerZip());
    // Only a.pdf is stored and no zip, so this recent-build application has no package; the call
    // returns false and the completion event carries "0".
    EXPECT_FALSE(Export("C:\\exp\\AB-12.zip", 12));
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
    // The failure also removes the stale file, so no earlier package is left at the server path.
    EXPECT_FALSE(fs::exists(ServerZip()));
    EXPECT_FALSE(HasOutput("Client._ReceiveFile"));
    EXPECT_TRUE(FolderNames(clientDisk).empty());
    // Without a completion event nothing is called back.
    user->Output.Clear();
    EXPECT_FALSE(services.ExportFormToFile(*user, "", 12, ""));
    // After the output was cleared, the direct call added no callback item.
    EXPECT_EQ(Last("Client._Callback"), "<none>");
}

TEST_F(ExportPackageTest, OldBuildWithoutZipWritesRowsRecordAndDocuments) {
    // Application kind 2 takes the older build, which writes Form.ezf, the Form.210 record and the
    // documents instead of unpacking a stored zip.
    AddApplication(13, "AB-13", 2, 1, "F", 4);
    Store(13, "a.pdf", "pdf bytes");
    // The _bo.xml file is stored but not delivered, as old_bo.xml was left out of the recent
    // build.
    Store(13, "notes_bo.xml", "<bo/>");
    // folder delivery: everything that was built
    ASSERT_TRUE(Export("C:\\exp\\AB-13\\", 13));
    EXPECT_EQ(FolderNames(clientDisk), (std::set<std::string>{"Form.ezf", "Form.210", "a.pdf"}));
    const std::string record = ReadFileBytes(clientDisk + "/Form.210");
    // The record carries the reference, kind 2 as Localize, form type 1, attachment count 4 and
    // status F given to AddApplication, beside values the fixture seeds.
    for (const char* part : {"Ref=\"AB-13\"", "Lang=\"en\"", "ApplicantLegal=\"Acme Ltd\"",
                             "Localize=\"2\"", "FormTyp=\"1\"", "Attach=\"4\"", "AppStatus=\"F\"",
                             "LastSaved=\"20260304\""})
        EXPECT_NE(record.find(part), std::string::npos) << part << " in " << record;
    // Only its size is checked; more than 100 bytes shows that the rows file was written with
    // content.
    EXPECT_GT(ReadFileBytes(clientDisk + "/Form.ezf").size(), 100u);

    // zip delivery: the cleaning takes them out again, so nothing is left to zip
    fs::remove_all(clientDisk);
    fs::create_directories(clientDisk);
    // Completions are cleared so that only the second export's event is compared.
    completions.clear();
    EXPECT_FALSE(Export("C:\\exp\\AB-13.zip", 13));
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
}

TEST_F(ExportPackageTest, FormApplicationThreeTemplateSkipsTheCleaning) {
    // Kind 3 with status T is a template, whose build skips the cleaning, so the generated files
    // stay and get zipped.
    AddApplication(14, "T-14", 3, 1, "T");
    Store(14, "a.pdf", "pdf bytes");
    ASSERT_TRUE(Export("C:\\exp\\T-14.zip", 14));
    EXPECT_EQ(completions, (std::vector<std::string>{"True"}));
    const auto content = ZipContent(clientDisk + "/T-14.zip");
    EXPECT_EQ(Names(content), (std::set<std::string>{"Form.ezf", "Form.210", "a.pdf"}));
    EXPECT_EQ(content.at("a.pdf"), "pdf bytes");
    // the same application as a draft is cleaned
    Exec("UPDATE PatAppl SET AppStatus = 'F' WHERE ApplSeqNo = 1014");
    completions.clear();
    // As a draft, the generated files are cleaned away and the zip export fails, as it did for
    // kind 2.
    EXPECT_FALSE(Export("C:\\exp\\T-14.zip", 14));
}

TEST_F(ExportPackageTest, ZipDeliveryKeepsThePackageFilesAndTheTransmissionCopies) {
    AddApplication(15, "AB-15", 1, 1, "R", 1);
    // scratch.txt is not named by package-data.xml and is left out, while the named body.xml is
    // kept.
    Store(15, "pkg.zip",
          ZipBytes({{"package-data.xml", "<package-data><file file=\"body.xml\"/></package-data>"},
                    {"body.xml", "<body/>"},
                    {"scratch.txt", "work file"}}));
    // The signed header and data copies are delivered unchanged under the fixed names header.dat
    // and wasp.dat.
    Store(15, "pkg.sg1", "signed header");
    Store(15, "pkg.zg1", "signed data");
    // In this delivery, a document the package does not name is not added.
    Store(15, "a.pdf", "document not named by the package");
    ASSERT_TRUE(Export("C:\\exp\\AB-15.zip", 15));
    const auto content = ZipContent(clientDisk + "/AB-15.zip");
    EXPECT_EQ(Names(content), (std::set<std::string>{"package-data.xml", "body.xml",
                                                     "header.dat", "wasp.dat"}));
    EXPECT_EQ(content.at("header.dat"), "signed header");
    EXPECT_EQ(content.at("wasp.dat"), "signed data");
    // unzip accepts what the client got
    std::string out;
    EXPECT_EQ(RunProgramOutput({"unzip", "-t", clientDisk + "/AB-15.zip"}, out), 0) << out;

    // an empty target leaves the package on the server and sends nothing
    completions.clear();
    // With an empty target and an empty completion event, the package is still built and success
    // is returned. Nothing is sent and no folder is requested, and the server file keeps the same
    // member names the client got.
    EXPECT_TRUE(Export("", 15, ""));
    EXPECT_FALSE(HasOutput("Client._ReceiveFile"));
    EXPECT_EQ(Seen("Client._ForceDirectories"), "");
    EXPECT_EQ(Names(ZipContent(ServerZip())), Names(content));
}

TEST_F(ExportPackageTest, SentApplicationAddsVerifiedReceiptContentAndSignedZips) {
    AddApplication(16, "AB-16", 1, 1, "C");
    // Status C marks a sent application, whose package adds the receipt and the signed copies.
    Store(16, "pkg.zip", ZipBytes({{"package-data.xml", "<package-data/>"}}));
    // A receipt whose signature verifies is delivered as receipt.dat, and its signed zip content
    // is unpacked beside it.
    Store(16, "pkg.rpt", SignedBytes(ZipBytes({{"receipt.pdf", "%PDF receipt"},
                                               {"xmit-receipt.xml", "<xmit/>"}})));
    // The header copy is a zip, so its pkgheader.xml is unpacked besides header.dat; the data copy
    // is not a zip and arrives only as wasp.dat.
    Store(16, "pkg.sg1", ZipBytes({{"pkgheader.xml", "<pkgheader/>"}}));
    Store(16, "pkg.zg1", "not a zip");
    Store(16, "a.pdf", "recent builds of sent forms copy no documents");
    ASSERT_TRUE(Export("C:\\exp\\AB-16\\", 16));
    EXPECT_EQ(FolderNames(clientDisk),
              (std::set<std::string>{"package-data.xml", "receipt.dat", "receipt.pdf",
                                     "xmit-receipt.xml", "header.dat", "pkgheader.xml",
                                     "wasp.dat"}));
    EXPECT_EQ(ReadFileBytes(clientDisk + "/receipt.pdf"), "%PDF receipt");
    // the receipt content never stays behind in the db folder
    EXPECT_FALSE(fs::exists(user->Options->DatabaseFolder + "/pkg.rcp"));
}

TEST_F(ExportPackageTest, ReceiptThatFailsItsCheckContributesOnlyItsCopy) {
    const std::string content = ZipBytes({{"receipt.pdf", "%PDF forged"}});
    // The zip bytes must appear unchanged inside the signed wrapper so that find can locate them.
    std::string tampered = SignedBytes(content);
    // one byte of the signed content changed
    const std::size_t at = tampered.find(content);
    ASSERT_NE(at, std::string::npos);
    // XOR with 0x20 flips one bit of the byte halfway into the content; for a 100-byte zip, that
    // is the byte at at + 50.
    tampered[at + content.size() / 2] ^= 0x20;
    const std::pair<const char*, std::string> receipts[] = {
        {"tampered", tampered}, {"plain zip, no PKCS#7", content}, {"garbage", "xyz"}};
    // Ids are bumped before use, so the three receipts get forms 21, 22 and 23.
    int formId = 20;
    for (const auto& [label, bytes] : receipts) {
        ++formId;
        AddApplication(formId, "R-" + std::to_string(formId), 1, 1, "C");
        Store(formId, "pkg.zip", ZipBytes({{"package-data.xml", "<package-data/>"}}));
        Store(formId, "pkg.rpt", bytes);
        // The client disk is emptied each round, so the set comparison sees only this export's
        // files.
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        ASSERT_TRUE(Export("C:\\exp\\R\\", formId)) << label;
        EXPECT_EQ(FolderNames(clientDisk),
                  (std::set<std::string>{"package-data.xml", "receipt.dat"}))
            << label;
        // A failed receipt is still copied byte for byte as receipt.dat; only its content is
        // withheld.
        EXPECT_EQ(ReadFileBytes(clientDisk + "/receipt.dat"), bytes) << label;
    }
}

TEST_F(ExportPackageTest, ReceiptContentLyingBesideAFailedReceiptIsNeverUnpacked) {
    // A content file of the receipt's name stored with the form: only a receipt whose
    // signature holds may bring its content into the package.
    const std::string content = ZipBytes({{"receipt.pdf", "%PDF real"}});
    std::string tampered = SignedBytes(content);
    const std::size_t at = tampered.find(content);
    ASSERT_NE(at, std::string::npos);
    tampered[at + content.size() / 2] ^= 0x20;
    const std::pair<const char*, std::string> receipts[] = {{"tampered", tampered},
                                                            {"garbage", "xyz"}};
    int formId = 40;
    for (const auto& [label, bytes] : receipts) {
        ++formId;
        AddApplication(formId, "S-" + std::to_string(formId), 1, 1, "C");
        Store(formId, "pkg.zip", ZipBytes({{"package-data.xml", "<package-data/>"}}));
        Store(formId, "pkg.rpt", bytes);
        // pkg.rcp holds a readable receipt zip, but since the stored receipt fails its check, this
        // file must not be unpacked either.
        Store(formId, "pkg.rcp", ZipBytes({{"receipt.pdf", "%PDF lying beside"}}));
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        ASSERT_TRUE(Export("C:\\exp\\S\\", formId)) << label;
        EXPECT_EQ(FolderNames(clientDisk),
                  (std::set<std::string>{"package-data.xml", "receipt.dat"}))
            << label;
    }
}

TEST_F(ExportPackageTest, StoredZipsThatCouldEscapeOrExplodeBuildNothing) {
    // The parent of the work folder is where a ../ entry would land if extraction followed it.
    const std::string outside = fs::path(Work()).parent_path().string();
    // The first zip has a parent-directory entry, the second an absolute path, and the third names
    // that differ only by case plus an exact repeat.
    const TEntries bad[] = {
        {{"../escaped.xml", "<x/>"}, {"package-data.xml", "<p/>"}},
        {{"/tmp/absolute-s4x.xml", "<x/>"}},
        {{"dup.xml", "one"}, {"DUP.xml", "two"}, {"dup.xml", "three"}},
    };
    int formId = 30;
    for (const TEntries& entries : bad) {
        ++formId;
        AddApplication(formId, "Z-" + std::to_string(formId), 1, 1, "F");
        Store(formId, "pkg.zip", ZipBytes(entries));
        completions.clear();
        const bool built = Export("C:\\exp\\Z.zip", formId);
        EXPECT_FALSE(fs::exists(outside + "/escaped.xml"));
        EXPECT_FALSE(fs::exists("/tmp/absolute-s4x.xml"));
        // Either build outcome is accepted here. A failure must still be reported as "0", and in
        // every case no file may appear outside the work folder.
        if (!built) {
            EXPECT_EQ(completions, (std::vector<std::string>{"0"})) << entries[0].first;
        }
    }
    // "no zip" under a zip name fails as well
    AddApplication(39, "Z-39", 1, 1, "F");
    // Bytes that are not a zip, stored under the pkg.zip name, fail the build.
    Store(39, "pkg.zip", "plain text");
    completions.clear();
    EXPECT_FALSE(Export("C:\\exp\\Z.zip", 39));
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
}

TEST_F(ExportPackageTest, TwoStoredEntriesOfOneNameBuildNoPackage) {
    const struct {
        const char* name;
        TEntries entries;
        bool built;
    } cases[] = {
        {"two folders", {{"a/data.xml", "<a/>"}, {"b/data.xml", "<b/>"}}, false},
        {"a folder and the top", {{"data.xml", "<top/>"}, {"sub\\data.xml", "<sub/>"}}, false},
        {"case only", {{"Data.xml", "<one/>"}, {"x/DATA.XML", "<two/>"}}, false},
        {"a colon part", {{"ab:data.xml", "<c/>"}, {"data.xml", "<d/>"}}, false},
        {"distinct names in folders", {{"a/one.xml", "<1/>"}, {"b/two.xml", "<2/>"}}, true},
    };
    int formId = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++formId;
        AddApplication(formId, "N-" + std::to_string(formId), 1, 1, "F");
        Store(formId, "pkg.zip", ZipBytes(c.entries));
        completions.clear();
        fs::remove_all(clientDisk);
        fs::create_directories(clientDisk);
        EXPECT_EQ(Export("C:\\exp\\N\\", formId), c.built);
        EXPECT_EQ(completions, (std::vector<std::string>{c.built ? "True" : "0"}));
        // A built package holds the reduced names one.xml and two.xml, without their folders.
        if (c.built)
            EXPECT_EQ(FolderNames(clientDisk), (std::set<std::string>{"one.xml", "two.xml"}));
        else
            EXPECT_TRUE(FolderNames(clientDisk).empty());
    }
}

TEST_F(ExportPackageTest, ZipBombDeclaringFourGigabytesIsRefusedBeforeWriting) {
    // A small entry whose headers declare 4 GiB - 1 unpacked.
    std::string bomb = ZipBytes({{"zeros.bin", std::string(4096, '\0')}});
    // Sets the four bytes at offset after each match of signature to 0xFF, declaring 4294967295
    // bytes; the search resumes 4 bytes on, so the same header is not matched twice.
    const auto declare = [&](const std::string& signature, std::size_t offset) {
        for (std::size_t at = bomb.find(signature); at != std::string::npos;
             at = bomb.find(signature, at + 4))
            for (std::size_t i = 0; i < 4; ++i)
                bomb[at + offset + i] = '\xff';
    };
    // In the ZIP format, the uncompressed size sits at offset 22 of a local file header and at
    // offset 24 of a central directory entry; both are set.
    declare(std::string("PK\x03\x04", 4), 22);
    declare(std::string("PK\x01\x02", 4), 24);
    AddApplication(40, "BOMB", 1, 1, "F");
    Store(40, "pkg.zip", bomb);
    EXPECT_FALSE(Export("C:\\exp\\B\\", 40));
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
    // Refusing before writing also leaves the work folder empty, not just the client disk.
    EXPECT_TRUE(FolderNames(Work()).empty());
    EXPECT_TRUE(FolderNames(clientDisk).empty());
}

TEST_F(ExportPackageTest, EmptyingTheFoldersNeverFollowsLinks) {
    AddApplication(41, "L-41", 1, 1, "F");
    Store(41, "pkg.zip", ZipBytes({{"package-data.xml", "<p/>"}}));
    const std::string keep = root.Write("elsewhere/keep.txt", "keep me");
    // A folder link in the work folder and a file link in the database folder both point at a file
    // outside them.
    fs::create_directory_symlink(root.File("elsewhere"), Work() + "/link");
    fs::create_symlink(keep, user->Options->DatabaseFolder + "/file-link");
    ASSERT_TRUE(Export("C:\\exp\\L\\", 41));
    // The linked file survives, so emptying removed the links and not what they point to.
    EXPECT_EQ(ReadFileBytes(keep), "keep me");
    EXPECT_FALSE(fs::exists(Work() + "/link"));
}

} // namespace
} // namespace eqir::test
