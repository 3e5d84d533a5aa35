/*
 * Tests the executor's handling of a form's stored files: whether a form counts as signed, which
 * stored zip becomes the package, which files a revert keeps, how StoreFormFile replaces a file by
 * name, and how a revert behaves inside the caller's transaction. Each test builds forms and
 * stored files through the ExecutorTest helpers AddForm, Store and Show, loads the selected form
 * through the executor where the method needs it, and calls the method under test. It then reads
 * back the stored files, the form's row, the message boxes in the output and the folders on disk.
 * Most tests are tables of cases, and each case uses a FormID of its own so the rows of earlier
 * cases stay apart.
 */
#include "executor_fixture.h"

#include "filing/executor/form_files.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using FormFilesTest = ExecutorTest;

// The cases say that package data counts as signed when a signatory has a non-blank name, matched
// by file name in any case and with a prefix. They also say a legacy form counts as signed when a
// closing SignEnt tag follows the opening one, even with nothing between them. An opening tag
// alone, a missing element, a non-XML file and package data that is not well formed all count as
// unsigned.
TEST_F(FormFilesTest, IsSignedReadsTheSignatoriesOrTheLegacySignature) {
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        bool isSigned;
    };
    const Case cases[] = {
        {"a signatory's name", "package-data.xml", PackageData("J. Smith"), true},
        {"a blank name", "package-data.xml", PackageData("   "), false},
        {"no signatory", "PACKAGE-DATA.XML", "<package-data><signatories/></package-data>", false},
        {"prefixed package data", "x-Package-Data.xml", PackageData("A"), true},
        {"legacy signature", "form.xml", "<f><SignEnt>abc</SignEnt></f>", true},
        {"legacy closing tag only", "form.xml", "<f><SignEnt></SignEnt>  </f>", true},
        {"legacy signature at the end", "form.xml", "<f><SignEnt>", false},
        {"legacy without signature", "form.xml", "<f><Other>abc</Other></f>", false},
        {"no XML file", "form.pdf", "%PDF", false},
        {"not well formed package data", "package-data.xml", "<package-data><sign", false},
    };
    // An open package in the work folder keeps its own "sign.xml".
    const std::string workSign = JoinPath(user->Options->WorkFolder, "sign.xml");
    // The work folder's own "sign.xml" is planted before any case, so the check after the loop can
    // show that IsSigned never overwrote it.
    ForceDirectories(user->Options->WorkFolder);
    root.Write("own-sign.xml", "<open package/>");
    fs::copy_file(root.File("own-sign.xml"), workSign);
    // Each case increments the ID first, so the ten cases use FormIDs 301 to 310 and no stored
    // file carries over between them.
    int formId = 300;
    for (const Case& c : cases) {
        ++formId;
        AddForm(formId, 'S');
        Store(formId, c.file, 1005, c.content);
        EXPECT_EQ(Executor().IsSigned(*user, formId), c.isSigned) << c.name;
    }
    // FormID 9999 is never added, so this covers a form with no row at all.
    EXPECT_FALSE(Executor().IsSigned(*user, 9999)) << "no form";
    EXPECT_EQ(ReadFileBytes(workSign), "<open package/>");
    // Nothing extracted stays behind.
    std::vector<std::string> left;
    // After every case, no regular file may stay in the session folder, whatever IsSigned
    // extracted there to read it.
    for (const auto& entry : fs::directory_iterator(user->Options->SessionFolder))
        if (entry.is_regular_file())
            left.push_back(entry.path().filename().string());
    // gtest evaluates the streamed message only when the expectation fails, so front() is read
    // only when left holds a name.
    EXPECT_TRUE(left.empty()) << left.front();
}

// The first zip by name wins and its extension matches in any case, so "a.ZIP" beats "b.zip". A
// stored path keeps only its last part, and with no zip the search fails with one warning box and
// an empty PackageBaseName.
TEST_F(FormFilesTest, FindFormZipTakesTheFirstZipByNameInAnyCase) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string zip;
    };
    const Case cases[] = {
        {"name order", {"b.zip", "a.ZIP", "c.zip"}, "a.ZIP"},
        {"a stored path keeps only its name", {"../x.zip"}, "x.zip"},
        {"no zip", {"form.xml", "zip.txt"}, ""},
        {"none stored", {}, ""},
    };
    int formId = 400;
    for (const Case& c : cases) {
        ++formId;
        AddForm(formId, 'S');
        // Each file is stored under a placeholder name and then renamed. The UPDATE picks the n-th
        // stored file by FileID n, so names are set in the order the files were stored.
        int n = 0;
        for (const std::string& name : c.files) {
            Store(formId, "f" + std::to_string(n) + ".bin", 1001);
            Exec("UPDATE Directory SET FileName = :N WHERE FormID = :F AND FileID = :I",
                 {{"N", Variant(name)}, {"F", Variant(formId)}, {"I", Variant(n++)}});
        }
        Show(formId);
        Executor().LoadSelectedForm(*user, 20321);
        // Files of an earlier form in the db folder are gone first.
        root.Write("stale.zip", "PK");
        ForceDirectories(user->Options->DatabaseFolder);
        fs::copy_file(root.File("stale.zip"), JoinPath(user->Options->DatabaseFolder, "0.zip"),
                      fs::copy_options::overwrite_existing);
        const bool found = Executor().FindFormZip(*user);
        EXPECT_EQ(found, !c.zip.empty()) << c.name;
        // For "a.ZIP" the package base name is the database folder joined with "a.ZIP", keeping
        // the stored case.
        EXPECT_EQ(State().PackageBaseName,
                  c.zip.empty() ? "" : JoinPath(user->Options->DatabaseFolder, c.zip))
            << c.name;
        const std::vector<std::string> boxes = Boxes(TakeOutput());
        EXPECT_EQ(boxes, c.zip.empty() ? std::vector<std::string>{
                                             "Warning<|>The specified form cannot be loaded from "
                                             "the database<|>0<|>&OK<|>"}
                                       : std::vector<std::string>{})
            << c.name;
    }
    // The stored name "../x.zip" must not place a file beside the session folder under its last
    // part.
    EXPECT_FALSE(fs::exists(fs::path(user->Options->SessionFolder) / "x.zip"));
}

// A revert to "F" keeps only the zip as kind 1001 and the log as kind 1004, recognised by
// extension in any case whatever kind they were stored under. For form type 3 it also keeps the
// ".zi_" copy while dropping ".xm_". When two stored paths end in the same name, only one file of
// that name stays.
TEST_F(FormFilesTest, RevertWithoutSignedFilesLeavesThePackageFilesWithTheirBytesOnly) {
    struct Stored {
        std::string name;
        int kind;
        std::string bytes;
    };
    struct Case {
        const char* name;
        int formAppl;
        std::vector<Stored> stored;
        std::vector<std::string> after; // "name:kind", in name order
    };
    const Case cases[] = {
        {"zip, log and other files",
         1,
         {{"p.zip", 1001, "PK zip"},
          {"p.log", 1004, "log"},
          {"form.xml", 1003, "<x/>"},
          {"view.pdf", 1002, "%PDF"}},
         {"p.log:1004", "p.zip:1001"}},
        {"the zip under another kind", 1, {{"p.zip", 1003, "PK zip"}}, {"p.zip:1001"}},
        {"the log under another kind",
         1,
         {{"p.zip", 1001, "PK zip"}, {"p.log", 1002, "log"}},
         {"p.log:1004", "p.zip:1001"}},
        {"a log in capitals",
         1,
         {{"p.zip", 1001, "PK zip"}, {"p.LOG", 1004, "LOG"}},
         {"p.LOG:1004", "p.zip:1001"}},
        {"the second zip of a PCT package",
         3,
         {{"p.zip", 1001, "PK zip"},
          {"p.zi_", 1001, "PK copy"},
          {"p.log", 1004, "log"},
          {"p.xm_", 1001, "<h/>"}},
         {"p.log:1004", "p.zi_:1001", "p.zip:1001"}},
        {"a stored path naming the zip again",
         1,
         {{"old/p.zip", 1001, "PK old"}, {"p.zip", 1001, "PK zip"}},
         {"p.zip:1001"}},
    };
    int formId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++formId;
        AddForm(formId, 'S', c.formAppl);
        int n = 0;
        for (const Stored& file : c.stored) {
            Store(formId, "f" + std::to_string(n) + ".bin", file.kind, file.bytes);
            Exec("UPDATE Directory SET FileName = :N WHERE FormID = :F AND FileID = :I",
                 {{"N", Variant(file.name)}, {"F", Variant(formId)}, {"I", Variant(n++)}});
        }
        Show(formId);
        Executor().LoadSelectedForm(*user, 20321);
        Executor().RevertToStatus(*user, "F");
        EXPECT_EQ(StoredFiles(formId), c.after);
        // Only the status letter F and the field after it, 0, are checked; the rest of the row
        // differs between cases.
        EXPECT_EQ(Row(formId).substr(0, 4), "F 0 ");
        // Each file left holds the bytes of a file stored under its name.
        const std::string out = root.File("out" + std::to_string(formId));
        ForceDirectories(out);
        admin->Commit();
        DBExtractAllFiles(*admin, AddPathDelimiter(out), formId);
        // A kept file's bytes must equal those of some stored file with the same base name. For
        // "old/p.zip" beside "p.zip", either "PK old" or "PK zip" passes.
        for (const std::string& left : c.after) {
            const std::string name = left.substr(0, left.find(':'));
            const std::string bytes = ReadFileBytes(JoinPath(out, name));
            bool known = false;
            for (const Stored& file : c.stored)
                known = known || (file.bytes == bytes && StoredFileBaseName(file.name) == name);
            EXPECT_TRUE(known) << name << ": " << bytes;
        }
        EXPECT_TRUE(Boxes(TakeOutput()).empty());
    }
}

// StoreFormFile stores the file under the name from its path and the kind it is given. It replaces
// a stored file of the same name in another case, so "Request.XML" of kind 1003 gives way to
// "request.xml" of kind 1005. Called outside a transaction, it leaves none open.
TEST_F(FormFilesTest, StoreFormFileReplacesTheFileOfItsNameAndKeepsTheCallersWork) {
    AddForm(1, 'S');
    Store(1, "Request.XML", 1003, "old");
    Store(1, "other.pdf", 1005, "pdf");
    const std::string path = root.Write("new/request.xml", "new");
    EXPECT_TRUE(StoreFormFile(*user->Database, path, 1, 1005));
    EXPECT_EQ(StoredFiles(1), (std::vector<std::string>{"other.pdf:1005", "request.xml:1005"}));
    EXPECT_FALSE(user->Database->InTransaction());

    // Inside the caller's transaction: a failed store undoes only its own statements.
    user->Database->StartTransaction();
    ASSERT_TRUE(user->Database->ExecSQL("UPDATE Forms SET Description = 'kept' WHERE FormID = 1"));
    std::string error;
    EXPECT_FALSE(StoreFormFile(*user->Database, root.File("missing/other.pdf"), 1, 1005, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(user->Database->InTransaction());
    user->Database->Commit();
    EXPECT_EQ(StoredFiles(1), (std::vector<std::string>{"other.pdf:1005", "request.xml:1005"}));
    EXPECT_EQ(Value("SELECT Description FROM Forms WHERE FormID = :F", 1), "kept");
}

// Replacement matches the whole file name in any case, never a name that only ends or starts with
// it.
TEST_F(FormFilesTest, StoreFormFileReplacesOnlyTheFileOfThatVeryName) {
    struct Case {
        const char* name;
        std::vector<std::string> before; // stored names, in the order stored
        std::string stored;
        std::vector<std::string> after; // "name:kind" in name order
    };
    const std::vector<Case> cases = {
        {"a longer name that ends with it stays", {"mysig.tif", "sig.tif"}, "sig.tif",
         {"mysig.tif:1003", "sig.tif:1005"}},
        {"one that starts with it stays", {"sig.tif.bak"}, "sig.tif",
         {"sig.tif:1005", "sig.tif.bak:1003"}},
        {"the same name in another case goes", {"mysig.tif", "SIG.TIF"}, "sig.tif",
         {"mysig.tif:1003", "sig.tif:1005"}},
        {"none of its name: only added", {"mysig.tif"}, "sig.tif",
         {"mysig.tif:1003", "sig.tif:1005"}},
    };
    int formId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pre-increment gives the four cases FormIDs 11 to 14.
        AddForm(++formId, 'S');
        for (const std::string& name : c.before)
            Store(formId, name, 1003, "old " + name);
        // Each case writes its new file under a folder named by its FormID, so no case overwrites
        // another case's source.
        const std::string path =
            root.Write("new/" + std::to_string(formId) + "/" + c.stored, "new bytes");
        EXPECT_TRUE(StoreFormFile(*user->Database, path, formId, 1005));
        EXPECT_EQ(StoredFiles(formId), c.after);
    }
}

// The trigger refuses any update that sets the status to S, so the revert fails. It must leave the
// caller's transaction open with the caller's Description change, keep both files, keep the row as
// "R 3 AB", and show exactly one box.
TEST_F(FormFilesTest, RevertInsideTheCallersTransactionUndoesOnlyItself) {
    AddForm(1, 'R');
    Store(1, "p.zip", 1001);
    Store(1, "p.pdf", 1005);
    ASSERT_TRUE(admin->ExecSQL("CREATE EXCEPTION E_TEST_REVERT 'revert refused'"));
    ASSERT_TRUE(admin->ExecSQL("CREATE TRIGGER T_TEST_REVERT FOR PatAppl BEFORE UPDATE AS BEGIN "
                               "IF (new.AppStatus = 'S') THEN EXCEPTION E_TEST_REVERT; END"));
    Show(1);
    Executor().LoadSelectedForm(*user, 20327);
    user->Database->StartTransaction();
    ASSERT_TRUE(user->Database->ExecSQL("UPDATE Forms SET Description = 'kept' WHERE FormID = 1"));
    Executor().RevertToStatus(*user, "S");
    EXPECT_TRUE(user->Database->InTransaction());
    user->Database->Commit();
    EXPECT_EQ(StoredFiles(1), (std::vector<std::string>{"p.pdf:1005", "p.zip:1001"}));
    EXPECT_EQ(Row(1), "R 3 AB 60001 kept");
    EXPECT_EQ(Boxes(TakeOutput()).size(), 1u);
}

// A revert to S of a form of type 3 rebuilds its package data from the stored "w.zip". The stored
// package data must be the zip's own without its signatories. Neither the stale "package-data.xml"
// nor "stale.pdf" from the work folder may reach the stored files.
TEST_F(FormFilesTest, PctRevertReopensFromTheStoredPackageNotWhatTheWorkFolderHeld) {
    AddForm(3, 'R', 3);
    root.Write("pct/src/package-data.xml",
               "<?xml version=\"1.0\"?><package-data><own/><signatories><signatory><name>"
               "J. Smith</name></signatory></signatories></package-data>");
    root.Write("pct/src/claims.pdf", "%PDF claims");
    ASSERT_TRUE(ZipFolder(root.File("pct/w.zip"), root.File("pct/src"), "*.*"));
    Store(3, "w.zip", 1001, ReadFileBytes(root.File("pct/w.zip")));
    Store(3, "w.log", 1004, "log");
    Store(3, "w.sg1", 1005, "signed");
    // What an earlier run of another form left in the work folder.
    const std::string work = user->Options->WorkFolder;
    ForceDirectories(work);
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{
             {"package-data.xml", "<?xml version=\"1.0\"?><package-data><stale/></package-data>"},
             {"stale.pdf", "%PDF stale"}})
        std::ofstream(JoinPath(work, name), std::ios::binary) << content;
    Show(3);
    Executor().LoadSelectedForm(*user, 20327);
    Executor().RevertToStatus(*user, "S");
    EXPECT_EQ(Row(3), "S 0 <null> 60001 about ref3");
    // The package data stored for the reopened form is its own, without signatories.
    const int id = DBFindFile(*admin, 3, "package-data.xml");
    ASSERT_GE(id, 0) << "the package was not reopened";
    const std::string out = root.File("out/package-data.xml");
    ForceDirectories(root.File("out"));
    ASSERT_TRUE(DBExtractFile(*admin, out, 3, id, false));
    const std::string data = ReadFileBytes(out);
    EXPECT_NE(data.find("<own/>"), std::string::npos) << data;
    EXPECT_EQ(data.find("stale"), std::string::npos) << data;
    EXPECT_EQ(data.find("J. Smith"), std::string::npos) << data;
    for (const std::string& file : StoredFiles(3))
        EXPECT_EQ(file.find("stale"), std::string::npos) << file;
}

// With no log stored, the revert keeps only the zip, "p.ZIP", and drops "p.xml" without a box. It
// also removes a file left in the work folder.
TEST_F(FormFilesTest, RevertSkipsAnAbsentLogAndEmptiesTheSessionFolder) {
    AddForm(1, 'S');
    Store(1, "p.ZIP", 1001);
    Store(1, "p.xml", 1003);
    Show(1);
    Executor().LoadSelectedForm(*user, 20321);
    root.Write("left.txt", "x");
    ForceDirectories(user->Options->WorkFolder);
    fs::copy_file(root.File("left.txt"), JoinPath(user->Options->WorkFolder, "left.txt"));
    Executor().RevertToStatus(*user, "F");
    EXPECT_EQ(StoredFiles(1), std::vector<std::string>{"p.ZIP:1001"});
    EXPECT_EQ(Row(1), "F 0 <null> 60001 about ref1");
    EXPECT_FALSE(fs::exists(JoinPath(user->Options->WorkFolder, "left.txt")));
    EXPECT_TRUE(Boxes(TakeOutput()).empty());
}

} // namespace
} // namespace eqir::test
