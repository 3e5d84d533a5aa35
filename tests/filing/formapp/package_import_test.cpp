/*
 * Tests reading a filing package's header and importing a package folder or zip for a session
 * user. The fixture gives form item 0 a single form type code and form item 2 a form type list,
 * makes every item a plugin template, and creates the work and database folders. Package writes a
 * header, a package-data document naming the request file, and a request carrying the reference
 * REF-9. Each test runs the executor, then checks the state it fills (form key, language,
 * reference, work folder), the client calls it queues and the files left in the work folder.
 */
#include "../executor/executor_fixture.h"
#include "app/settings/options_item.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"

namespace eqir::test {
namespace {

// An empty lang leaves the lang attribute out entirely; the named-header case relies on this and
// expects the language to come out as "en".
std::string Header(const std::string& code, const std::string& lang = "pt") {
    return "<?xml version=\"1.0\"?><pkgheader" + (lang.empty() ? "" : " lang=\"" + lang + "\"") +
           "><application-software><software-message>eqir;formType=" + code +
           ";formVersion=2.1</software-message></application-software></pkgheader>";
}

class PackageImportTest : public ExecutorTest {
protected:
    PackageImportTest() {
        user->Options->GetFormItem(0).FormType210 = "QZ210";
        user->Options->GetFormItem(2).FormTypeList = "PCTRO100;PCTRO101";
        for (auto& item : user->Options->FormItems)
            item->TemplateType = "Plugin";
        work = user->Options->WorkFolder = root.File("work");
        db = user->Options->DatabaseFolder = root.File("db");
        ForceDirectories(work);
        ForceDirectories(db);
    }
    /// Writes a package's files into the folder below the root.
    std::string Package(const std::string& folder, const std::string& headerName,
                        const std::string& header, const std::string& requestName = "req.xml") {
        // root.Write takes a path below the root, so folder names are relative here. req.xml is
        // written whatever requestName says, so a case can point the data document at a missing or
        // outside file while req.xml still exists.
        root.Write(folder + "/" + headerName, header);
        root.Write(folder + "/package-data.xml", "<package-data><application-request file=\"" +
                                                     requestName + "\"/></package-data>");
        root.Write(folder + "/req.xml", "<request><file-reference-id>REF-9</file-reference-id>"
                                        "</request>");
        return root.File(folder);
    }
    std::string work, db;
};

TEST_F(PackageImportTest, HeadersByFormCode) {
    struct Case {
        const char* Name;
        std::string HeaderName, Header, RequestName;
        bool Accepted;
        int FormKey;
        const char* Language;
        const char* Reference;
    };
    // QZ210 matches item 0's code and gives form key 101, and PCTRO100 sits in item 2's list and
    // gives 301. A "../req.xml" request name is still accepted, but the reference stays empty.
    const Case cases[] = {
        {"code of the form type", "pkgheader.xml", Header("QZ210"), "req.xml", true, 101, "pt",
         "REF-9"},
        {"code in the formtype list, a named header", "x-pkgh.xml", Header("PCTRO100", ""),
         "req.xml", true, 301, "en", "REF-9"},
        {"unknown code", "pkgheader.xml", Header("NOPE"), "req.xml", false, 0, "", ""},
        {"no form type at all", "pkgheader.xml",
         "<pkgheader><application-software><software-message>eqir</software-message>"
         "</application-software></pkgheader>",
         "req.xml", false, 0, "", ""},
        {"PCT request without a request name", "pkgheader.xml", Header("PCTRO101"), "", true, 301,
         "pt", "PCT-1"},
        {"request name leaving the folder", "pkgheader.xml", Header("QZ210"), "../req.xml", true,
         101, "pt", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder =
            Package("hdr" + std::to_string(++n), c.HeaderName, c.Header, c.RequestName);
        // Every case folder also gets eqir-requ.xml with reference PCT-1. Only the PCT case
        // without a request name expects PCT-1, which shows the other cases do not fall back to
        // this file.
        root.Write("hdr" + std::to_string(n) + "/eqir-requ.xml",
                   "<request><file-reference-id>PCT-1</file-reference-id></request>");
        // State is reset for each case, so a refused header cannot pass on a form key, language or
        // reference that an earlier case left behind.
        State() = TExecMainState{};
        EXPECT_EQ(Executor().ReadPackageHeader(*user, folder + "/" + c.HeaderName), c.Accepted)
            << c.Name;
        EXPECT_EQ(State().FormKey, c.FormKey) << c.Name;
        EXPECT_EQ(State().Language, c.Language) << c.Name;
        EXPECT_EQ(State().Reference, c.Reference) << c.Name;
    }
    // A header in a folder that does not exist is refused.
    EXPECT_FALSE(Executor().ReadPackageHeader(*user, root.File("none/pkgheader.xml")));
}

TEST_F(PackageImportTest, AZipIsUnpackedIntoTheWorkFolderForTheNewApplicationDialog) {
    const std::string folder = Package("src", "pkgheader.xml", Header("QZ210"));
    TStringList files;
    for (const char* name : {"pkgheader.xml", "package-data.xml", "req.xml"})
        files.Add(folder + "/" + name);
    const std::string zip = JoinPath(db, "pack.zip");
    ASSERT_TRUE(ZipFiles(zip, files));
    // stale.txt is written before the import and expected gone afterwards, so the work folder is
    // emptied before the zip is unpacked into it.
    root.Write("work/stale.txt", "old");
    // The blanks around the zip path must be trimmed for the zip to be found.
    Executor().ImportXmlPackage(*user, "  " + zip + " ");
    const auto items = TakeOutput();
    // The new-application form is created, shown modally and freed, in exactly this order, with
    // nothing else queued.
    EXPECT_EQ(items, (std::vector<std::string>{"Client._CreateFormModal=FMNew<|>FMFrmNew",
                                               "FMFrmNew._ShowModal=", "FMFrmNew._Free="}));
    EXPECT_EQ(user->DialogMode, 3);
    EXPECT_EQ(State().WorkFolder, IncludeTrailingPathDelimiter(work));
    EXPECT_TRUE(FileExists(JoinPath(work, "req.xml")));
    EXPECT_FALSE(FileExists(JoinPath(work, "stale.txt")));
    EXPECT_EQ(State().Reference, "REF-9");
    // A zip other than the pending-request file leaves the pending flag unset.
    EXPECT_FALSE(user->ImportFromPending);
}

TEST_F(PackageImportTest, PathsOutsideTheSessionAndBadPackagesAreRefused) {
    // Every refused path in this test produces only this warning box.
    const std::string invalid =
        "Warning<|>This XML file appears to be invalid. Can not open file.<|>0<|>&OK<|>";
    const std::string outside = Package("outside", "pkgheader.xml", Header("QZ210"));
    // Four paths are tried: a folder outside the session's folders, a path that climbs out of the
    // database folder with "..", an empty path and a blank one. Each is refused and leaves the
    // form key at 0.
    for (const std::string& path :
         {outside + "/", JoinPath(db, "../../outside/"), std::string(""), std::string("   ")}) {
        Executor().ImportXmlPackage(*user, path);
        EXPECT_EQ(Boxes(TakeOutput()), std::vector<std::string>{invalid}) << path;
        EXPECT_EQ(State().FormKey, 0) << path;
    }
    // Inside the work folder, but no installed form type.
    Package("work", "pkgheader.xml", Header("NOPE"));
    // The unknown code NOPE is the only reason left for refusal here, since the folder is the
    // session's own work folder.
    Executor().ImportXmlPackage(*user, IncludeTrailingPathDelimiter(work));
    EXPECT_EQ(Boxes(TakeOutput()), std::vector<std::string>{invalid});
}

TEST_F(PackageImportTest, ASilentClientOpensThePackageInTheFormApplication) {
    // A silent client starts the form application with the package instead of opening the
    // new-application dialog.
    user->Silent = true;
    Package("work", "pkgheader.xml", Header("QZ210"));
    root.Write("work/RECEIPT.PDF", "%PDF");
    root.Write("work/xmit-receipt.xml", "<r/>");
    // The form ID and customer set here never reach the start string, which still carries
    // formid=-1.
    State().FormID = 12;
    State().Customer = "C1";
    Executor().ImportXmlPackage(*user, IncludeTrailingPathDelimiter(work));
    const auto items = TakeOutput();
    std::string started;
    // rfind at position 0 is a prefix test; if several items match, the last one is kept.
    for (const std::string& item : items)
        if (item.rfind("Client._StartGUIEngine=", 0) == 0)
            started = item;
    EXPECT_NE(started.find("folderID=50003||fi=nat||demo=0||mode=-iff||language=pt||"),
              std::string::npos)
        << started;
    EXPECT_NE(started.find("||formid=-1||"), std::string::npos);
    EXPECT_NE(started.find("||accessrights=hi||zipfile=||ifffile=" +
                           IncludeTrailingPathDelimiter(work) + "||"),
              std::string::npos)
        << started;
    EXPECT_EQ(started.find("fmLastSaved"), std::string::npos);
    // The receipt PDF and the transmission receipt are removed from the work folder before the
    // start, while the request file stays.
    EXPECT_FALSE(FileExists(JoinPath(work, "RECEIPT.PDF")));
    EXPECT_FALSE(FileExists(JoinPath(work, "xmit-receipt.xml")));
    EXPECT_TRUE(FileExists(JoinPath(work, "req.xml")));
}

TEST_F(PackageImportTest, ThePendingRequestIsMarked) {
    const std::string folder = Package("src", "pkgheader.xml", Header("QZ210"));
    TStringList files;
    for (const char* name : {"pkgheader.xml", "package-data.xml", "req.xml"})
        files.Add(folder + "/" + name);
    // Zipping straight to the pending-request file name makes the import set ImportFromPending,
    // and it still opens the new-application dialog in mode 3.
    ASSERT_TRUE(ZipFiles(user->Options->PendingRequestFileName(), files));
    Executor().ImportXmlPackage(*user, user->Options->PendingRequestFileName());
    EXPECT_TRUE(user->ImportFromPending);
    EXPECT_EQ(user->DialogMode, 3);
}

} // namespace
} // namespace eqir::test
