/*
 * Tests the gateway's export and remove actions against a seeded database. The constructor adds
 * three people with different rights and four forms in different states and folders, and stores
 * package, receipt and signature files for forms 201 and 202. Each test posts a request through
 * Call, then checks the answer's error id and the attachment, unzipped twice because the outer zip
 * holds one inner package. It also checks the WASEXPORTED mark and the rows left behind. A remove
 * of a sent form is refused until that form has been exported, a form locked by another session
 * refuses both actions, and the last tests call ExportNameOfReference and ExportZipName directly.
 */
#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/mini_zip.h"
#include "gateway/actions/export_remove_action.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/session/pms_session.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace eqir {
namespace {

// Rights given to anna. The refusal cases show that 20121 alone does not allow remove and that the
// other four alone do not allow export.
const std::vector<int> ExportAndDelete{20121, 20313, 20323, 20329, 20332};

class ExportRemoveTest : public test::GatewayFixture {
protected:
    ExportRemoveTest() {
        // Folder management is off, so no folder has to be linked to a person before its forms can
        // be reached.
        test::SetManagement(*db, false);
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = ExportAndDelete});
        test::InsertGatewayPerson(*db, {.Uid = 70002, .Name = "exporter", .Password = "pw", .Rights = {20121}});
        test::InsertGatewayPerson(*db, {.Uid = 70003, .Name = "deleter", .Password = "pw",
                                        .Rights = {20313, 20323, 20329, 20332}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        // Form 203 sits in folder 50001, which the refusal cases treat as the trash. The other
        // three forms lie in 50003.
        test::InsertTestForm(*db, {.FormID = 201, .RefNo = "AB 123/45", .Status = 'F', .Folder = 50003});
        test::InsertTestForm(*db, {.FormID = 202, .RefNo = "SENT", .Status = 'C', .Folder = 50003});
        test::InsertTestForm(*db, {.FormID = 203, .RefNo = "T", .Status = 'F', .Folder = 50001});
        test::InsertTestForm(*db, {.FormID = 204, .RefNo = "R", .Status = 'R', .Folder = 50003});
        // The export of 201 keeps package-data.xml and pkgheader.xml from this package and drops
        // internal.xml and form_bo.xml.
        Store(201, "package.zip", Zip("p201", {{"package-data.xml", "<data/>"}, {"internal.xml", "<i/>"},
                                               {"form_bo.xml", "<bo/>"}, {"pkgheader.xml", "<pkgheader/>"}}), 1001);
        Store(201, "notes.txt", "a note", 1002);
        // This file reappears in 201's export as receipt.dat with the same bytes.
        Store(201, "run.rpt", "receipt bytes", 1006);
        // 202's export names its single outer entry pkg.zip after this file. 201's outer entry is
        // named from its reference instead.
        Store(202, "pkg.zip", Zip("p202", {{"package-data.xml", "<data/>"}}), 1001);
        Store(202, "pkg.rpt", "the receipt", 1006);
        // signature.xml from this zip is found in the export. pkg.zg1, which is not a zip, comes
        // through whole as wasp.dat.
        Store(202, "pkg.sg1", Zip("sg1", {{"signature.xml", "<sig/>"}}), 1005);
        Store(202, "pkg.zg1", "not a zip", 1005);
        Store(202, "receipt.pdf", "%PDF-1.4", 1006);
        Store(202, "receipt.xml", "<receipt/>", 1006);
        Store(202, "xmit-receipt.xml", "<xmit/>", 1006);
    }

    // Writes each entry into the folder zips/<name>, zips that folder with the pattern "*" and
    // returns the zip's bytes for Store. A distinct name per call keeps the entries of one zip out
    // of another.
    std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        const std::string folder = root.File("zips/" + name);
        for (const auto& [entry, content] : entries)
            root.Write("zips/" + name + "/" + entry, content);
        const std::string zip = root.File("zips/" + name + ".zip");
        EXPECT_TRUE(ZipFolder(zip, folder, "*"));
        return root.Read("zips/" + name + ".zip");
    }

    // Writes the bytes to stored/<name>, then stores that file for the form under the given kind
    // inside a transaction that it commits.
    void Store(int formId, const std::string& name, const std::string& bytes, int kind) {
        db->StartTransaction();
        EXPECT_TRUE(DBStoreFile(*db, root.Write("stored/" + name, bytes), formId, kind)) << name;
        db->Commit();
    }

    // An id of -1 is still sent, as <application_id>-1</application_id>. The refusal cases call
    // that request "without id".
    test::TPMSReply Call(const std::string& action, int id, const std::string& user = "anna",
                         const std::string& pw = "secret") {
        return PostSoap(action, Meta(user, pw, "<" + action + "><application_id>" + std::to_string(id) +
                                                   "</application_id></" + action + ">"));
    }

    // Entry name -> bytes of a zip given as bytes.
    std::map<std::string, std::string> Unzip(const std::string& bytes, const std::string& name) {
        const std::string zip = root.Write("got/" + name + ".zip", bytes);
        // The external unzip must accept the archive, so the answer has to be readable by a tool
        // other than the project's own zip code.
        EXPECT_EQ(test::RunProgram({"unzip", "-tq", zip}), 0) << name;
        const std::string folder = root.File("got/" + name);
        ForceDirectories(folder);
        EXPECT_TRUE(UnzipFiles(zip, folder));
        TStringList names;
        ListZip(zip, names);
        // std::map keeps the entries sorted by name, and the tests compare the names in that
        // order.
        std::map<std::string, std::string> entries;
        for (int i = 0; i < names.Count(); ++i)
            entries[names[i]] = root.Read("got/" + name + "/" + names[i]);
        return entries;
    }

    // The SQL must take a :F parameter and return one row. The first column of that row is
    // returned.
    int Count(const std::string& sql, int formId) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    // Returns an empty string before any export and "1" after one.
    std::string WasExported(int formId) {
        auto q = db->NewQuery();
        q->SetSQL("SELECT WASEXPORTED FROM FORMS WHERE FORMID = :F");
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        return q->Fields(0).AsString();
    }
};

TEST_F(ExportRemoveTest, AnUnsentApplicationIsExportedWithoutItsInternalFiles) {
    const auto reply = Call("export", 201);
    EXPECT_NE(reply.Response.find("<return_value error_ID=\"-1\">Export has been completed successfully</return_value>"),
              std::string::npos)
        << reply.Response;
    EXPECT_NE(reply.Response.find("result=\"success\""), std::string::npos);
    ASSERT_TRUE(reply.HasAttachment);
    const auto outer = Unzip(reply.Attachment, "outer");
    ASSERT_EQ(outer.size(), 1u);
    // The reference "AB 123/45" loses its slash and turns its space into an underscore, giving
    // AB_12345. _0001 is the first free number.
    EXPECT_EQ(outer.begin()->first, "AB_12345_0001.zip");
    const auto inner = Unzip(outer.begin()->second, "inner");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : inner)
        names.push_back(name);
    // The names come in map order. internal.xml and form_bo.xml are missing, and run.rpt appears
    // as receipt.dat.
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "package-data.xml", "pkgheader.xml", "receipt.dat"}));
    EXPECT_EQ(inner.at("receipt.dat"), "receipt bytes");
    EXPECT_EQ(WasExported(201), "1");
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ExportRemoveTest, ASentApplicationIsExportedWithItsReceiptsAndSignatures) {
    const auto reply = Call("export", 202);
    ASSERT_TRUE(reply.HasAttachment) << reply.Response;
    const auto outer = Unzip(reply.Attachment, "outer");
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer.begin()->first, "pkg.zip");
    const auto inner = Unzip(outer.begin()->second, "inner");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : inner)
        names.push_back(name);
    // package-data.xml from pkg.zip is not among these names, while the three receipt files keep
    // their stored names.
    EXPECT_EQ(names, (std::vector<std::string>{"header.dat", "receipt.dat", "receipt.pdf", "receipt.xml",
                                               "signature.xml", "wasp.dat", "xmit-receipt.xml"}));
    EXPECT_EQ(inner.at("receipt.dat"), "the receipt");
    EXPECT_EQ(inner.at("wasp.dat"), "not a zip");
    EXPECT_EQ(WasExported(202), "1");
    // Over MTOM the zip comes as the answer's XOP part.
    const auto mtom = PostMtom("export", Meta("anna", "secret", "<export><application_id>202</application_id></export>"));
    ASSERT_TRUE(mtom.HasAttachment);
    EXPECT_EQ(Unzip(mtom.Attachment, "mtom").begin()->first, "pkg.zip");
}

TEST_F(ExportRemoveTest, RefusalsOfExportAndRemove) {
    struct Case {
        const char* Name;
        std::string Action;
        int Id;
        std::string User, Password;
        std::string Code;
    };
    // Code 17 answers an id that names no form outside the trash, 46 a sent form that was never
    // exported, and 9 a missing right.
    const Case cases[] = {
        {"export without id", "export", -1, "anna", "secret", "17"},
        {"export of an unknown id", "export", 999, "anna", "secret", "17"},
        {"export from the trash", "export", 203, "anna", "secret", "17"},
        {"remove without id", "remove", -1, "anna", "secret", "17"},
        {"remove of a sent application never exported", "remove", 202, "anna", "secret", "46"},
        {"remove from the trash", "remove", 203, "anna", "secret", "17"},
        {"remove without the delete privilege", "remove", 204, "exporter", "pw", "9"},
        {"export without the export privilege", "export", 201, "deleter", "pw", "9"},
    };
    for (const Case& c : cases) {
        const auto reply = Call(c.Action, c.Id, c.User, c.Password);
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        EXPECT_FALSE(reply.HasAttachment) << c.Name;
    }
    // No refused remove deleted a form.
    for (int id : {202, 203, 204})
        EXPECT_EQ(Count("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", id), 1) << id;
    // The deleter's refused export of 201 leaves its mark unset.
    EXPECT_EQ(WasExported(201), "");
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ExportRemoveTest, RemoveDeletesEveryRowOfTheApplicationOnceAllowed) {
    // The order matters: the first remove is refused, the export writes the mark, and only then
    // does the remove succeed.
    EXPECT_EQ(ErrorId(Call("remove", 202)), "46");
    EXPECT_EQ(ErrorId(Call("export", 202)), "-1");
    const auto removed = Call("remove", 202);
    EXPECT_NE(removed.Response.find("error_ID=\"-1\">Removing has been completed successfully<"), std::string::npos)
        << removed.Response;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", 202), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM PATAPPL WHERE APPLSEQNO = :F", 1202), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F", 202), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FAT WHERE FORMID = :F", 202), 0);
    // The other applications keep their rows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FAT WHERE FORMID = :F", 201), 3);
    // Once the form is gone, a second remove finds nothing and answers 17.
    EXPECT_EQ(ErrorId(Call("remove", 202)), "17");
}

TEST_F(ExportRemoveTest, RemoveRefusesAFormAnotherSessionHasOpen) {
    // The second line of the lock text is the user named in the refusal message.
    ASSERT_TRUE(db->LockForm(204, 1, {}, "ws1.example\r\nBea Editor"));
    const auto locked = Call("remove", 204);
    EXPECT_EQ(ErrorId(locked), "37");
    EXPECT_NE(locked.Response.find(">Database error: Form is locked by user Bea Editor</return_value>"), std::string::npos)
        << locked.Response;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", 204), 1);
    ASSERT_TRUE(db->UnlockForm(204));
    // After the unlock the same remove goes through and the form row disappears.
    EXPECT_EQ(ErrorId(Call("remove", 204)), "-1");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F", 204), 0);
}

// An export writes its mark, which frees a sent application for removal: a form held by another
// session is refused as remove refuses it, and the mark is not written.
TEST_F(ExportRemoveTest, ExportRefusesAFormAnotherSessionHasOpen) {
    ASSERT_TRUE(db->LockForm(202, 1, {}, "ws1.example\r\nBea Editor"));
    const auto locked = Call("export", 202);
    EXPECT_EQ(ErrorId(locked), "37");
    EXPECT_NE(locked.Response.find(">Database error: Form is locked by user Bea Editor</return_value>"), std::string::npos)
        << locked.Response;
    EXPECT_FALSE(locked.HasAttachment);
    EXPECT_EQ(WasExported(202), "");
    // Without the mark, the sent form still cannot be removed.
    EXPECT_EQ(ErrorId(Call("remove", 202)), "46");
    // Another application's lock does not matter.
    EXPECT_EQ(ErrorId(Call("export", 201)), "-1");
    ASSERT_TRUE(db->UnlockForm(202));
    const auto exported = Call("export", 202);
    EXPECT_EQ(ErrorId(exported), "-1");
    EXPECT_TRUE(exported.HasAttachment);
    EXPECT_EQ(WasExported(202), "1");
    EXPECT_EQ(LeftInTemp(), 0u);
}

// A stored package that declares more unpacked bytes than the limit is not unpacked for the
// export: the answer is the export's failure and nothing stays behind.
TEST_F(ExportRemoveTest, AStoredPackageOverTheLimitIsNotExported) {
    WriteConfiguration("MaxPackageMB=1\n");
    test::InsertTestForm(*db, {.FormID = 205, .RefNo = "BIG", .Status = 'F', .Folder = 50003});
    // 1024*1024+1 = 1,048,577 zero bytes, one byte over a 1 MB limit and well under 2 MB.
    Store(205, "big.zip", Zip("big", {{"zeros.bin", std::string(1024 * 1024 + 1, '\0')}}), 1001);
    const auto reply = Call("export", 205);
    EXPECT_EQ(ErrorId(reply), "6") << reply.Response;
    EXPECT_FALSE(reply.HasAttachment);
    EXPECT_EQ(WasExported(205), "");
    EXPECT_EQ(LeftInTemp(), 0u);
    // Within the limit the same application exports.
    WriteConfiguration("MaxPackageMB=2\n");
    EXPECT_EQ(ErrorId(Call("export", 205)), "-1");
    EXPECT_EQ(WasExported(205), "1");
}

TEST(ExportNameTest, ReferencesBecomeFileNames) {
    struct Case {
        std::string Reference;
        std::string Name;
    };
    const Case cases[] = {
        {"AB 123/45", "AB_12345"},
        {"a\tb\x01\"*/:<=>?\\`|c", "abc"},
        {"!#$%&'()+,-.;[]^_{}~@", "!#$%&'()+,-.;[]^_{}~@"},
        {"Müller", "Mller"},
        {"", ""},
        {"  ", "__"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExportNameOfReference(c.Reference), c.Name) << c.Reference;
}

// Zip names in an in-process session's work folder.
class ExportZipNameTest : public test::GatewayFixture {
protected:
    // An in-process session connected to the demo database gives ExportZipName a work folder and a
    // database to read references from.
    ExportZipNameTest() {
        session = std::make_unique<TPMSSOAPServerUser>(*gateway, message);
        session->Database.DatabasePath = demoPath;
        EXPECT_TRUE(session->Database.Connect());
    }
    // The session is reset in the destructor body, before message and the base fixture are torn
    // down.
    ~ExportZipNameTest() override { session.reset(); }
    Te3SOAPParser message;
    std::unique_ptr<TPMSSOAPServerUser> session;
};

TEST_F(ExportZipNameTest, TheFirstFreeNameWithinTheLimits) {
    test::InsertTestForm(*db, {.FormID = 401, .RefNo = "AB 123/45"});
    test::InsertTestForm(*db, {.FormID = 402, .RefNo = "\"*/:<>?|"});
    test::InsertTestForm(*db, {.FormID = 403, .RefNo = std::string(64, 'x')}); // the column's longest
    const std::string work = session->GetWorkDir();
    EXPECT_EQ(ExportZipName(*session, 401), work + "AB_12345_0001.zip");
    // An existing file takes _0001, so the next call moves on to _0002.
    std::ofstream(work + "AB_12345_0001.zip") << "taken";
    EXPECT_EQ(ExportZipName(*session, 401), work + "AB_12345_0002.zip");
    // Every character of this reference is dropped, so the name is only the number and the
    // extension.
    EXPECT_EQ(ExportZipName(*session, 402), work + "_0001.zip");
    const std::string longName = ExportZipName(*session, 403);
    EXPECT_LT(longName.size(), 256u);
    EXPECT_EQ(longName.substr(longName.size() - 9), "_0001.zip");
    // The column's longest reference, 64 characters, is kept whole and the name stays under 256
    // characters.
    EXPECT_EQ(longName, work + std::string(64, 'x') + "_0001.zip");
    try {
        ExportZipName(*session, 999);
        ADD_FAILURE() << "an unknown form has no name";
    } catch (const EPMSException& e) {
        // A form id with no form is refused with 17.
        EXPECT_EQ(e.ErrorCode, 17);
    }
    // Creates _0001.zip through _9999.zip, every four-digit number, so form 402 (whose name base
    // is empty) has no free name left and gets 6.
    for (int i = 1; i <= 9999; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "_%04d.zip", i);
        std::ofstream(work + name) << "";
    }
    try {
        ExportZipName(*session, 402);
        ADD_FAILURE() << "all names taken";
    } catch (const EPMSException& e) {
        EXPECT_EQ(e.ErrorCode, 6);
    }
}

} // namespace
} // namespace eqir
