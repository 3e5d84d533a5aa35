// The running server tried as a hostile GUI engine would: forged follow-up events, password
// guessing over many sessions, over-long login names, links in served folders, session ends.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/run_program.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using TOutputs = std::vector<TOutputItem>;

const char* const RightsText = "You do not have appropriate rights to perform this operation";

bool Has(const TOutputs& output, const std::string& name) {
    return std::any_of(output.begin(), output.end(),
                       [&](const TOutputItem& item) { return item.Name == name; });
}

/// Both logs of the server: its own and the default one.
std::string Logs(const TempDir& dir) {
    return ServerLogOf(dir) + dir.Read("root/log/eqir3-server_ext.log");
}

/// The size of the largest file below a folder but `except` (files vanishing meanwhile are
/// skipped).
std::uintmax_t LargestFileUnder(const std::string& folder, const std::string& except) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sizeError;
        const std::uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        if (!sizeError && it->path() != except)
            largest = std::max(largest, size);
    }
    return largest;
}

/// A package as a client picks it, zipped by zip(1): its header (form type "EP1001") and a
/// "_bo.xml" member of `memberBytes` zero bytes, read from a sparse file removed afterwards.
std::string MakePackage(const TempDir& where, const std::string& name,
                        std::uintmax_t memberBytes) {
    where.Write("pkgheader.xml",
                "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software>"
                "<software-message>formType=EP1001;formVersion=1.0</software-message>"
                "</application-software></pkgheader>");
    EXPECT_EQ(RunProgram({"sh", "-c",
                          "cd '" + where.Path() + "' && truncate -s " +
                              std::to_string(memberBytes) + " x_bo.xml && zip -q -1 " + name +
                              " pkgheader.xml x_bo.xml && rm x_bo.xml"}),
              0);
    return where.File(name);
}

/// The server installed over a database of its schema with user management on: the
/// administrator ("admin-pw") holds every right, "bob" ("bob-pw") none, "anna" ("anna-pw").
class HostileClientTest : public ::testing::Test {
protected:
    void Start() { program.Start(); }
    void Stop() { program.Stop(); }

    /// A new SOAP session through the client start-up, on the login screen (or logged in by
    /// the command line); the start-up's last answer in `startup`.
    std::unique_ptr<TSOAPClient> Session(const std::string& commandLine = "client.exe",
                                         TOutputs* startup = nullptr) {
        return StartedSession(dir, commandLine, startup);
    }
    /// A session logged in through the login screen as the engine drives it from Connect, its
    /// main window shown; the test goes on by hand.
    std::unique_ptr<TSOAPClient> LoggedIn(const std::string& name, const std::string& password) {
        auto client = NewClient();
        EXPECT_TRUE(LogInThroughLoginScreen(*client, name, password, "tester")) << name;
        return client;
    }
    std::unique_ptr<TSOAPClient> NewClient() {
        return std::make_unique<TSOAPClient>(
            static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    }
    static TOutputs Login(TSOAPClient& client, const std::string& name,
                          const std::string& password) {
        return LoginAs(client, name, password);
    }
    static TOutputs Send(TSOAPClient& client, const std::string& event,
                         const TValues& values = {}) {
        return SendEvent(client, event, values);
    }
    /// One form type installed the way a real installation lists it: its ini file named in
    /// the configuration's list of applications.
    void InstallFormType() {
        const std::string ini = dir.Write(
            "root/forms/patent.ini", "[General]\nActivated=1\nLocalize=1\nFormType=1\n"
                                     "FormType210=EP1001\nFormBuild=1.0.1020\n");
        const std::string conf = "root/config/eqir3-server.conf";
        dir.Write(conf, dir.Read(conf) + "[eQIR Applications]\npatent=" + ini + "\n");
    }
    std::string Disabled(const std::string& name) {
        auto db = ConnectTestDatabase(database);
        auto q = db->NewQuery();
        q->SetSQL("SELECT UDISABLED FROM EUSERS WHERE UNAME = :N");
        q->ParamByName("N").SetAsString(name);
        q->Open();
        return q->Eof() ? "<none>" : Trim(q->Fields(0).AsString());
    }

    TempDir dir;
    std::string database = MakeUserManagedDatabase(dir, {"bob", "anna"});
    TProgramRun program{dir, InstallDebugProgram(dir, database)};
};

TEST_F(HostileClientTest, AForgedFollowUpGetsTheRightsBoxAndTransfersNothing) {
    Start();
    const TValues package = {{"ModalResult", "True"}, {"Files", "C:\\pkgs\\pkg1.zip"}};
    {
        auto bob = LoggedIn("bob", "bob-pw");
        EXPECT_EQ(BoxTexts(Send(*bob, "FMFrmMain_mniImportXmlFile_OnClick")),
                  std::vector<std::string>{RightsText});
        const struct {
            const char* event;
            TValues values;
        } forged[] = {
            {"FMFrmMain_mniImportXmlFile2_OnClick", package},
            {"FMFrmMain_mniImportXmlFile3_OnClick", {{"ModalResult", "True"}}},
            {"FMFrmMain_mniImportXmlFolder2_OnClick",
             {{"ModalResult", "True"}, {"Directory", "C:\\pkgs"}}},
            {"FMFrmMain_mniImportXmlFolder3_OnClick", package},
            {"FMFrmMain_mniExportXmlFile2_OnClick", package},
            {"FMFrmMain_mniExportXmlFolder2_OnClick",
             {{"ModalResult", "True"}, {"Directory", "C:\\out"}}},
        };
        for (const auto& f : forged) {
            const TOutputs output = Send(*bob, f.event, f.values);
            EXPECT_EQ(BoxTexts(output), std::vector<std::string>{RightsText}) << f.event;
            EXPECT_FALSE(Has(output, "Client._SendFile")) << f.event;
            EXPECT_FALSE(Has(output, "Client._GetFileList")) << f.event;
        }
    }
    // With the right: forged before the dialog, nothing; as the dialog's answer, the upload.
    auto admin = LoggedIn("Administrator", "admin-pw");
    EXPECT_EQ(Send(*admin, "FMFrmMain_mniImportXmlFile2_OnClick", package), TOutputs{});
    const TOutputs dialog = Send(*admin, "FMFrmMain_mniImportXmlFile_OnClick");
    EXPECT_TRUE(Has(dialog, "OpenDialogXMLImport._Execute"));
    EXPECT_TRUE(Has(Send(*admin, "FMFrmMain_mniImportXmlFile2_OnClick", package),
                    "Client._SendFile"));
    EXPECT_EQ(Send(*admin, "FMFrmMain_mniImportXmlFile2_OnClick", package), TOutputs{});
}

TEST_F(HostileClientTest, FiftyWrongPasswordsInFiftySessionsPauseTheNameForEverySession) {
    Start();
    const std::string blocked = "User name anna is blocked, please contact your administrator";
    for (int i = 1; i <= 50; ++i) {
        auto client = Session();
        const std::vector<std::string> boxes =
            BoxTexts(Login(*client, "anna", "guess-" + std::to_string(i)));
        // The first three are checked (each session saw one failure); then the name pauses.
        EXPECT_EQ(boxes, std::vector<std::string>{i <= 3 ? "Wrong password, 2 attempt(s) still "
                                                           "allowed"
                                                         : blocked})
            << i;
    }
    // The right password from a new session meets the pause too; another name does not.
    EXPECT_EQ(BoxTexts(Login(*Session(), "ANNA", "anna-pw")),
              std::vector<std::string>{
                  "User name ANNA is blocked, please contact your administrator"});
    EXPECT_EQ(BoxTexts(Login(*Session(), "anna", "anna-pw")), std::vector<std::string>{blocked});
    EXPECT_TRUE(BoxTexts(Login(*Session(), "bob", "bob-pw")).empty());
    // A command-line login meets the same pause: the login screen shows.
    TOutputs startup;
    Session("client.exe username=anna password=anna-pw mode=production", &startup);
    ASSERT_FALSE(startup.empty());
    EXPECT_EQ(startup.back(), (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
    Stop();
    EXPECT_EQ(Disabled("anna"), "0") << "the pause writes nothing to the person's row";
}

TEST_F(HostileClientTest, OverLongLoginNamesAreUnknownUsersNeverADatabaseError) {
    Start();
    for (std::size_t length : {129u, 10000u}) {
        SCOPED_TRACE(length);
        auto client = Session();
        EXPECT_EQ(BoxTexts(Login(*client, std::string(length, 'n'), "x")),
                  std::vector<std::string>{"Unknown user name or password"});
        TOutputs startup;
        Session("client.exe username=" + std::string(length, 'n') + " password=x mode=production",
                &startup);
        ASSERT_FALSE(startup.empty());
        EXPECT_EQ(startup.back(), (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
    }
    Stop();
    EXPECT_EQ(Logs(dir).find("too long"), std::string::npos) << Logs(dir);
}

TEST_F(HostileClientTest, LinksInServedFoldersNeverHandOutTheConfiguration) {
    const std::string conf = dir.File("root/config/eqir3-server.conf");
    dir.Write("root/config/images/Logo.png", "png bytes");
    dir.Write("root/config/img/.keep", "");
    dir.Write("root/config/tfm/.keep", "");
    fs::create_symlink(conf, dir.File("root/config/images/conf.png"));
    fs::create_symlink("../eqir3-server.conf", dir.File("root/config/img/conf.gif"));
    fs::create_symlink(conf, dir.File("root/config/tfm/conf.tfm"));
    Start();
    const std::string secret = dir.Read("root/config/eqir3-server.conf");
    auto client = Session();
    const struct {
        const char* name;
        const char* type;
        bool served;
    } cases[] = {
        {"conf", "IMAGE", false}, {"conf", "JIMAGE", false}, {"conf", "FORM", false},
        {"Logo", "IMAGE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        const TSOAPReply reply = client->GetFile(c.name, c.type, "");
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Return.find(secret), std::string::npos);
        EXPECT_EQ(DecodeStringBase64(reply.Return).find(secret), std::string::npos);
        EXPECT_EQ(reply.Return != "snil" && !reply.Return.empty(), c.served) << reply.Return;
    }
}

TEST_F(HostileClientTest, ASessionEndRemovesItsFolderOnceWithoutAnErrorLine) {
    Start();
    const std::string temp = dir.File("root/data/temp");
    const auto folders = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp))
            ++n;
        return n;
    };
    const std::size_t before = folders();
    for (int i = 0; i < 3; ++i) {
        auto client = LoggedIn("bob", "bob-pw");
        EXPECT_EQ(folders(), before + 1);
        Send(*client, "Client.OnDestroy");
        ASSERT_TRUE(WaitUntil([&] { return folders() == before; }));
    }
    Stop();
    EXPECT_EQ(Logs(dir).find("Cannot delete"), std::string::npos) << Logs(dir);
}

// A 1 GiB member of a package the server did not write, stored with a form or imported by a
// client, is refused before it is written: the panes log why, the import says the file is
// invalid; nothing big lands in the server's folders and the session goes on to import a small
// package of the same shape.
TEST_F(HostileClientTest, AGigabyteMemberOfAStoredOrImportedPackageIsNeverUnpacked) {
    constexpr std::uintmax_t Gigabyte = 1073741824;
    constexpr std::uintmax_t Big = 64 * 1024 * 1024; // the panes' bound
    TempDir source;
    const std::string huge = MakePackage(source, "huge.zip", Gigabyte);
    const std::string small = MakePackage(source, "small.zip", 1000);
    ASSERT_LT(fs::file_size(huge), 16u * 1024 * 1024);
    InstallFormType();
    {
        auto db = ConnectTestDatabase(database);
        InsertTestForm(*db, {1, "huge-1", 'F', 50003});
        db->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*db, huge, 1, 1006));
        db->Commit();
    }
    Start();
    // The client's disk holds the packages the user picks.
    auto client = NewClient();
    TSoapGuiEngine engine(*client, source.Path());
    ASSERT_TRUE(LogInThroughLoginScreen(engine, "Administrator", "admin-pw", "tester"));
    // The grid's current form is the one with the package: the panes read its "_bo.xml".
    ASSERT_TRUE(engine.SelectNode("FMFrmMain", "trvFolders", "50002"));
    const TSoapGuiEngine::TGrid* grid = engine.Grid("FMFrmMain", "sgdFileList");
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->Rows.size(), 1u);
    EXPECT_NE(std::find(grid->Rows[0].begin(), grid->Rows[0].end(), "huge-1"), grid->Rows[0].end());
    EXPECT_TRUE(engine.SelectRow("FMFrmMain", "sgdFileList", 0));
    const std::string paneRefusal = "Stored package not unpacked: the entry \"x_bo.xml\" of ";
    EXPECT_TRUE(WaitUntil([&] { return Logs(dir).find(paneRefusal) != std::string::npos; }))
        << Logs(dir);
    EXPECT_NE(Logs(dir).find(" unpacks to 1073741824 bytes, more than 67108864"),
              std::string::npos)
        << Logs(dir);
    EXPECT_LT(LargestFileUnder(dir.File("root"), program.Exe()), Big);

    const struct {
        const char* name;
        std::string package;
        bool opened;
    } imports[] = {{"huge", huge, false}, {"small", small, true}};
    for (const auto& c : imports) {
        SCOPED_TRACE(c.name);
        // The user picks the package in the file dialog; the engine uploads it from its disk.
        engine.ChosenFile = "C:\\pkgs\\" + fs::path(c.package).filename().string();
        const std::size_t seen = engine.Seen.size(), boxes = engine.Boxes.size();
        ASSERT_TRUE(engine.Click("FMFrmMain", "mniImportXmlFile"));
        const auto since = [](const std::vector<std::string>& all, std::size_t mark) {
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark),
                                            all.end());
        };
        const std::vector<std::string> step = since(engine.Seen, seen);
        for (const std::string asked : {"OpenDialogXMLImport._Execute=", "Client._SendFile="})
            EXPECT_TRUE(std::any_of(step.begin(), step.end(), [&](const std::string& item) {
                return item.starts_with(asked);
            })) << asked;
        EXPECT_EQ(engine.ModalForm() == "FMFrmNew", c.opened) << engine.ModalForm();
        EXPECT_EQ(since(engine.Boxes, boxes),
                  c.opened
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{
                            "Warning|This XML file appears to be invalid. Can not open file."});
        EXPECT_LT(LargestFileUnder(dir.File("root"), program.Exe()), Big);
    }
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    const std::string logs = Logs(dir);
    std::size_t unpackRefusals = 0;
    for (auto at = logs.find("Package not unpacked"); at != std::string::npos;
         at = logs.find("Package not unpacked", at + 1))
        ++unpackRefusals;
    EXPECT_EQ(unpackRefusals, 1u) << logs;
}

} // namespace
} // namespace eqir::test
