// The update driver over real production and demo databases: packages zipped with the zip
// command from files of the update-file writer, the progress dialog played by RunFormGauge.

#include "app/session/user.h"
#include "app/session/vro_user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/update.h"
#include "platform/ini_file.h"
#include "platform/ini_read_error.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "reference/maintenance/ins_update.h"
#include "reference/reference_fixture.h"
#include "support/database/test_database.h"
#include "support/database/update_files.h"
#include "support/file_modes_held.h"
#include "support/form_gauge_runner.h"
#include "support/run_program.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

} // namespace
} // namespace eqir::test

namespace eqir {
void PrintTo(const TSetAsidePackage& found, std::ostream* out) {
    *out << "{" << found.Package << ", moved to \"" << found.MovedTo << "\", failure \""
         << found.Failure << "\"}";
}
} // namespace eqir

namespace eqir::test {
namespace {

/// Whether the log has a line refusing an update package that names `word`.
bool LogsRefusalNaming(const Strings& log, const std::string& word) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find("Update package refused") != std::string::npos &&
               line.find(word) != std::string::npos;
    });
}

/// Every period of code table 301's stored select, in order.
std::string StoredSelects(TLocalDataSet& db) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FQSELECT FROM QUERYSTATEMENT WHERE ID_TABLENAME = 301 ORDER BY DATEB");
    q->Open();
    std::string all;
    for (; !q->Eof(); q->Next())
        all += q->Fields(0).AsString() + "\n";
    return all;
}

std::string DayText(TDateTime date) {
    const DateParts d = DecodeDate(date);
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", d.Year, d.Month, d.Day);
    return text;
}

class InsUpdateTest : public ReferenceSessionTest {
public:
    // Packages that cannot go in whole, each made as "20240101.zip" ("M1").
    // The failure in the third file takes the first two back, in both databases.
    void MakeTruncatedThirdFile() { ThreeFeeFiles(true); }
    // Production refuses one of the fee kinds; the demo would take it.
    void MakeFileProductionRefuses() {
        Exec("ALTER TABLE FEE ADD CONSTRAINT CK_NOT_HERE CHECK (FAPP <> 'NOPROD')");
        Package("20240101.zip",
                {{"aatuvo.dat", Fees("GOOD", 5)}, {"bbtuvo.dat", Fees("NOPROD", 6)}}, Signed("M1"));
    }
    // Two real fee files under names that flatten to one: whichever landed last would be applied.
    void MakeEntriesThatFlattenToOneName() {
        const std::string python = "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                   "for pair in sys.argv[3:]:\n"
                                   "    name, path = pair.split('=', 1)\n"
                                   "    z.write(path, name)\n"
                                   "z.comment = sys.argv[2].encode()\n"
                                   "z.close()\n";
        const std::string one = root.Write("src/one.dat", Fees("ONE", 1));
        const std::string two = root.Write("src/two.dat", Fees("TWO", 2));
        ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", python, root.File("data/update/20240101.zip"),
                              Signed("M1"), "a/eptuvo.dat=" + one, "B/EPTUVO.DAT=" + two}),
                  0);
    }
    // Stored statements of a code table that reach tables updates may not touch.
    void MakeStatementsReadingTheRights() {
        StatementsPackage(
            {"id_fq", "tnsmallname", "fqselect"},
            {301, "fmPType", "SELECT T.TICODE FROM TABLEITEM T JOIN UPERM P ON 1 = 1"});
    }
    void MakeStatementsAddingApplications() {
        StatementsPackage({"id_fq", "tnsmallname", "fqselect", "fqinsert"},
                          {301, "fmPType", "SELECT TICODE FROM TABLEITEM",
                           "INSERT INTO TABLEITEM (TICODE) VALUES (:C); INSERT INTO FORMS (FORMID) "
                           "VALUES (:C)"});
    }

protected:
    InsUpdateTest() {
        saved = DatabaseAliases();
        demo = NewDatabase("demo.fdb");
        SetDatabaseAliases({databasePath, demo});
        root.Write("config/eqir3-server.conf", "[General]\nX=1\n");
        user->Options->ConfFileName = root.File("config/eqir3-server.conf");
        user->Options->UpdateDir = root.File("data/update");
        user->Options->WorkFolder = root.File("data/temp/session/work");
        root.Write("data/update/.keep", "");
        user->UpdateImport = services.CreateUpdateImport(*user);
        driver = UpdateDriverOf(*user);
        host.AddScreen(std::make_unique<TFormInsUpdate>());
        user->SetUserHandler("Login", [this](TServerUser& u) { driver->Start(u); });
    }
    ~InsUpdateTest() override {
        user.reset();
        SetDatabaseAliases(saved);
    }

    /// A package in the update folder: the files zipped flat, the comment set as `zip -z` does.
    void Package(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& comment) {
        const std::string src = root.File("src/" + name);
        std::vector<std::string> args{"zip", "-q", "-j", root.File("data/update/" + name)};
        for (const auto& [file, content] : files)
            args.push_back(root.Write("src/" + name + "/" + file, content));
        ASSERT_EQ(RunProgram(args), 0);
        SetComment(root.File("data/update/" + name), comment);
    }
    static void SetComment(const std::string& zip, const std::string& comment) {
        std::string bytes = ReadFileBytes(zip);
        ASSERT_GE(bytes.size(), 22u);
        const std::size_t end = bytes.size() - 22; // a zip without comment ends with its EOCD
        ASSERT_EQ(bytes.substr(end, 4), std::string("PK\x05\x06", 4));
        bytes[end + 20] = static_cast<char>(comment.size() & 0xff);
        bytes[end + 21] = static_cast<char>(comment.size() >> 8);
        std::ofstream(zip, std::ios::binary) << bytes << comment;
    }
    static std::string Signed(const std::string& id) {
        return std::string(PackageSignature) + " made by the test MaintenanceID=" + id + " end";
    }
    static std::string Fees(const std::string& kind, double sum) {
        return FeeFile(3, {{kind, EncodeDate(2024, 1, 1), "EUR", "F1", "EUR", sum, 0, 0}});
    }

    /// Logs in and plays the client until the driver stops asking for its next step.
    Strings RunAll() {
        Strings captions;
        auto output = client.Send("Login");
        for (int guard = 0; guard < 500; ++guard) {
            const TGaugeRun run = RunFormGauge(client, output);
            captions.insert(captions.end(), run.Captions.begin(), run.Captions.end());
            // The client answers every step the server calls back, the file's own ones too.
            if (run.Callback != "case_InsertUpdate" && run.Callback != "case_Structure" &&
                run.Callback != "case_Mainten")
                return captions;
            output = client.Send(run.Callback);
        }
        ADD_FAILURE() << "the run does not end";
        return captions;
    }
    Strings Schedules(TLocalDataSet& db) {
        Strings out;
        auto q = db.NewQuery();
        q->SetSQL("SELECT FAPP, FSUM FROM FEE JOIN FDETAIL ON FDETAIL.FSCHED_ID = FEE.FSCHED_ID "
                  "ORDER BY FAPP");
        q->Open();
        for (; !q->Eof(); q->Next())
            out.push_back(Trim(q->Fields(0).AsString()) + "=" + q->Fields(1).AsString());
        return out;
    }
    std::string Conf(const std::string& section, const std::string& key) {
        return TIniFile(root.File("config/eqir3-server.conf")).ReadString(section, key, "<none>");
    }
    bool InUpdateFolder(const std::string& name) {
        return std::filesystem::exists(root.File("data/update/" + name));
    }
    /// "20240101.zip" (id "M1"): a structure file storing one statement row, then a fee file.
    void StatementsPackage(const std::vector<std::string>& fields, const Record& row) {
        Package("20240101.zip",
                {{"structure.umn", StructureFile(3, {{"QUERYSTATEMENT", fields, {row}}})},
                 {"nattuvo.dat", Fees("NAT", 20)}},
                Signed("M1"));
    }
    /// "20240101.zip" (id "M1") with three fee files, the third cut short when `truncated`.
    void ThreeFeeFiles(bool truncated) {
        std::string third = Fees("THIRD", 3);
        if (truncated)
            third.resize(third.size() - 10);
        Package("20240101.zip",
                {{"aatuvo.dat", Fees("FIRST", 1)},
                 {"bbtuvo.dat", Fees("SECOND", 2)},
                 {"cctuvo.dat", third}},
                Signed("M1"));
    }
    /// Nothing of "20240101.zip" went into either database; it waits for the next login,
    /// unmarked.
    void ExpectNotApplied() {
        EXPECT_EQ(Schedules(*admin), Strings{});
        EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), Strings{});
        EXPECT_TRUE(InUpdateFolder("20240101.zip"));
        EXPECT_EQ(Conf("Maintenance", "M1"), "<none>");
        EXPECT_EQ(Conf("Live Update", "Last Update"), "<none>");
    }

    TDatabaseAliases saved;
    std::string demo;
    TInsUpdate* driver = nullptr;
    TScriptedClient client{*user};
    const std::string today = DayText(Date());
};

TEST_F(InsUpdateTest, DueNamesAndTheFilesOfAPass) {
    for (const char* name : {"20990101x.zip", "notes.zip", "20240230.zip", "2024011.zip",
                             "20240101a.zip", "20231231.ZIP", "20240101.txt"})
        root.Write(std::string("data/update/") + name, "x");
    root.Write("data/update/" + today + ".zip", "x");
    TStringList due;
    DuePackageList(root.File("data/update"), Date(), due);
    EXPECT_EQ(due.Text(), "20231231.ZIP\r\n20240101a.zip\r\n" + today + ".zip\r\n");

    for (const char* name : {"fmmnt.umn", "abcmnt.umn.prod", "abcmnt.umn.demo", "abcmnt.umn",
                             "Zmnt.UMN", "pctdtuvo.dat", "eptuvo.dat", "detuvo.lng",
                             "structure.umn", "comments.txt", "xmnt.umn.bak"})
        root.Write(std::string("pkg/") + name, "x");
    TStringList production, demoPass;
    PackageFileList(root.File("pkg"), false, production);
    PackageFileList(root.File("pkg"), true, demoPass);
    EXPECT_EQ(production.Text(), "abcmnt.umn\r\nabcmnt.umn.prod\r\neptuvo.dat\r\nfmmnt.umn\r\n"
                                 "pctdtuvo.dat\r\nZmnt.UMN\r\n");
    EXPECT_EQ(demoPass.Text(), "abcmnt.umn\r\nabcmnt.umn.demo\r\neptuvo.dat\r\nfmmnt.umn\r\n"
                               "pctdtuvo.dat\r\nZmnt.UMN\r\n");
}

// What a run finds marked as running when it starts: each package beside its mark is moved
// into the set-aside folder, kept under a new name when one of its name is there already; a
// mark without its package goes, and packages without a mark stay due.
TEST_F(InsUpdateTest, PackagesLeftRunningAreSetAsideAndKept) {
    for (const char* name : {"20240101.zip", "20240101.zip.running", "20240102.zip.running",
                             "20240103.zip", "set-aside/20240101.zip"})
        root.Write(std::string("data/update/") + name, name);
    EXPECT_EQ(SetAsideInterruptedPackages(root.File("data/update")),
              (std::vector<TSetAsidePackage>{
                  {"20240101.zip", root.File("data/update/set-aside/20240101.zip.1"), ""}}));
    EXPECT_EQ(root.Read("data/update/set-aside/20240101.zip.1"), "20240101.zip");
    EXPECT_EQ(root.Read("data/update/set-aside/20240101.zip"), "set-aside/20240101.zip");
    for (const char* gone : {"20240101.zip", "20240101.zip.running", "20240102.zip.running"})
        EXPECT_FALSE(std::filesystem::exists(root.File(std::string("data/update/") + gone)))
            << gone;
    TStringList due;
    DuePackageList(root.File("data/update"), Date(), due);
    EXPECT_EQ(due.Text(), "20240103.zip\r\n");
    EXPECT_EQ(SetAsideInterruptedPackages(root.File("data/update")),
              std::vector<TSetAsidePackage>{});
}

// A set-aside that is no folder of its own takes nothing: the package stays where it is with
// its mark (so no run tries it), whatever the set-aside points to stays untouched.
TEST_F(InsUpdateTest, ASetAsideThatIsNoPlainFolderTakesNothing) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string&)> Make;
        std::string Failure; // after the set-aside's path
    };
    const std::string elsewhere = root.File("elsewhere");
    const TCase cases[] = {
        {"a file", [](const std::string& at) { std::ofstream(at) << "x"; }, " is not a folder"},
        {"a link to a folder",
         [&](const std::string& at) {
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, at);
         },
         " is a link, not a folder"},
        {"a link to nothing",
         [&](const std::string& at) {
             std::filesystem::create_directory_symlink(root.File("nothing"), at);
         },
         " is a link, not a folder"},
    };
    const std::string update = root.File("data/update");
    const std::string aside = update + "/set-aside";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(update);
        root.Write("data/update/20240101.zip", "package");
        root.Write("data/update/20240101.zip.running", "mark");
        c.Make(aside);
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(SetAsideInterruptedPackages(update),
                      (std::vector<TSetAsidePackage>{{"20240101.zip", "", aside + c.Failure}}));
        EXPECT_EQ(root.Read("data/update/20240101.zip"), "package");
        EXPECT_EQ(root.Read("data/update/20240101.zip.running"), "mark");
        EXPECT_FALSE(std::filesystem::exists(root.File("nothing")));
        EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
        std::filesystem::remove(aside);
    }
}

/// The boxes shown since `from`, their texts only.
Strings SetAsideBoxTexts(const TScriptedClient& client, std::size_t from) {
    Strings texts;
    const auto& boxes = client.MessageBoxes();
    for (std::size_t i = from; i < boxes.size(); ++i) {
        const std::string& value = boxes[i].Value;
        const std::size_t start = value.find("<|>") + 3;
        texts.push_back(value.substr(start, value.find("<|>", start) - start));
    }
    return texts;
}

// The configuration is there but the server may not read it (root's, mode 0000, as an
// administrator may leave an edited one): the run's writes of it are refused, and the file
// stays as it was, byte for byte, with nothing left beside it.
TEST_F(InsUpdateTest, AConfigurationTheRunCannotReadIsLeftAsItWas) {
    const std::string conf = root.File("config/eqir3-server.conf");
    const std::string text =
        "[General]\nSOAPPort=21500\nDebugMode=3\n[Location]\n"
        "DataBaseProduction=dbhost:/srv/eqir.fdb\n[Live Update]\nLast Update=1\n";
    root.Write("config/eqir3-server.conf", text);
    ASSERT_EQ(::chmod(conf.c_str(), 0), 0);
    const auto inConfig = [&] {
        Strings names;
        for (const auto& entry : std::filesystem::directory_iterator(root.File("config")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const Strings before = inConfig();
    Package("20240101.zip", {{"aatuvo.dat", Fees("GOOD", 5)}}, Signed("M1"));
    host.DebugLevel = 2;
    {
        FileModesHeld modes;
        ASSERT_EQ(IniFileReadError(conf), std::optional<std::string>("Permission denied"));
        RunAll();
    }
    EXPECT_EQ(ReadFileBytes(conf), text);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(inConfig(), before);
    const Strings log = host.ServerLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("L1 ") &&
               line.find(" [Live Update] Last Update not written into the configuration: ") !=
                   std::string::npos;
    })) << ::testing::PrintToString(log);
}

// A run that cannot write the configuration goes on into the demonstration database and tells
// the Administrator which keys the file does not record, and why; the file stays as it was.
TEST_F(InsUpdateTest, ARunThatCannotWriteTheConfigurationGoesOnAndTellsTheAdministrator) {
    const std::string conf = root.File("config/eqir3-server.conf");
    const std::string text = "[General]\nX=1\n";
    struct Case {
        const char* Name;
        std::function<void()> Make, Undo;
        std::function<std::string()> Error; ///< why the file cannot be written
    };
    // The new file of a write is made beside the file it replaces, under a name that holds the
    // process; a folder there stops it even for root.
    const auto blockNewFile = [](const std::string& file) {
        std::filesystem::create_directory(file + ".tmp." + std::to_string(::getpid()));
    };
    const auto unblockNewFile = [](const std::string& file) {
        std::filesystem::remove(file + ".tmp." + std::to_string(::getpid()));
    };
    const std::string target = root.File("etc/eqir.conf");
    const Case cases[] = {
        {"no new file can be made beside it", [&] { blockNewFile(conf); },
         [&] { unblockNewFile(conf); },
         [&] { return "Cannot create file \"" + conf + "\": Is a directory"; }},
        {"a link to a file beside which no new file can be made",
         [&] {
             root.Write("etc/eqir.conf", text);
             std::filesystem::remove(conf);
             std::filesystem::create_symlink(target, conf);
             blockNewFile(target);
         },
         [&] { unblockNewFile(target); },
         [&] {
             return "Cannot write file \"" + conf + "\": it is a link to " + target +
                    ", and a new file cannot be made in " + ExtractFileDir(target) +
                    ": Is a directory; the file is left as it is";
         }},
    };
    Strings applied;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ++number;
        const std::string name = "2024010" + std::to_string(number) + ".zip";
        const std::string id = "M" + std::to_string(number);
        const std::string kind = "K" + std::to_string(number);
        Package(name, {{"aatuvo.dat", Fees(kind, number)}}, Signed(id));
        applied.push_back(kind + "=" + std::to_string(number));
        c.Make();
        const std::size_t boxes = client.MessageBoxes().size();
        RunAll();
        const std::string error = c.Error();
        c.Undo();
        EXPECT_EQ(Schedules(*admin), applied);
        EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), applied)
            << "the demonstration pass ran\n"
            << ::testing::PrintToString(host.ServerLog());
        EXPECT_FALSE(InUpdateFolder(name));
        EXPECT_EQ(ReadFileBytes(conf), text);
        EXPECT_EQ(std::filesystem::is_symlink(conf), c.Name != cases[0].Name);
        EXPECT_EQ(SetAsideBoxTexts(client, boxes),
                  Strings{"The update run could not write the configuration " + conf + " (" +
                          error +
                          "), so it does not record [Live Update] Last Update, [Maintenance] " +
                          id + ". The packages went into the databases as the server's log says."});
        const Strings log = host.ServerLog();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "L1 UID: " + static_cast<TServerUser&>(*user).UserID +
                                " [Maintenance] " + id +
                                " not written into the configuration: " + error),
                  log.end())
            << ::testing::PrintToString(log);
    }
}

// Every line about a package that is not applied names it, the database of the pass and the
// reason, in the server's log: the demonstration pass is told apart from production.
TEST_F(InsUpdateTest, APackageThatIsNotAppliedIsNamedWithItsPassAndReason) {
    root.Write("data/update/20240104.zip", "text, no zip");
    MakeStatementsReadingTheRights();
    RunAll();
    const Strings log = host.ServerLog();
    const std::string uid = "L1 UID: " + static_cast<TServerUser&>(*user).UserID + " ";
    for (const std::string& line :
         {uid + "Update package skipped: 20240104.zip in production: not a zip file",
          uid +
              "Update package skipped: 20240104.zip in the demonstration database: not a zip file",
          uid + "Refused update package deleted: 20240104.zip in the demonstration database: not "
                "a zip file",
          uid + "Update package not applied whole, kept for the next run: 20240101.zip in "
                "production",
          uid + "Update package not applied whole, kept for the next run: 20240101.zip in the "
                "demonstration database: held back, since production did not take it whole and "
                "both databases take the same packages"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end())
            << line << "\n"
            << ::testing::PrintToString(log);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.starts_with(uid + "Update package refused: 20240101.zip in production: ") &&
               line.find("UPERM") != std::string::npos;
    })) << ::testing::PrintToString(log);
}

// A package left running that cannot be set aside stays out of every run, keeps its mark, and
// the administrator is told so at each login; the other packages go in.
TEST_F(InsUpdateTest, APackageThatCannotBeSetAsideIsHeldBackAndToldAtEveryLogin) {
    Package("20240101.zip", {{"aatuvo.dat", Fees("HELD", 1)}}, Signed("M1"));
    Package("20240102.zip", {{"bbtuvo.dat", Fees("NEXT", 2)}}, Signed("M2"));
    root.Write("data/update/20240101.zip.running", "20240101.zip\n");
    root.Write("data/update/set-aside", "a file where the folder should be");
    const std::string update = root.File("data/update");
    const std::string told =
        "The server stopped while it was checking or applying the update package 20240101.zip. "
        "It could not be set aside (" +
        update + "/set-aside is not a folder), so it keeps its mark 20240101.zip.running in " +
        update + " and is not applied. Remove the mark to apply it at the next login.";
    for (int login = 0; login < 2; ++login) {
        SCOPED_TRACE(login);
        const std::size_t before = client.MessageBoxes().size();
        RunAll();
        EXPECT_EQ(SetAsideBoxTexts(client, before), Strings{told});
        EXPECT_EQ(Schedules(*admin), Strings{"NEXT=2"});
        EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), Strings{"NEXT=2"});
        EXPECT_TRUE(InUpdateFolder("20240101.zip"));
        EXPECT_TRUE(InUpdateFolder("20240101.zip.running"));
        EXPECT_EQ(Conf("Maintenance", "M1"), "<none>");
    }
    const Strings log = host.ServerLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("Update package held back: 20240101.zip") !=
                                       std::string::npos;
                            }),
              2);
}

// A package set aside under a name taken there already is told by its own name, and by the
// file it now is.
TEST_F(InsUpdateTest, APackageSetAsideTwiceIsToldByItsNameAndTheFileItBecame) {
    Package("20240101.zip", {{"aatuvo.dat", Fees("TWICE", 1)}}, Signed("M1"));
    root.Write("data/update/20240101.zip.running", "20240101.zip\n");
    root.Write("data/update/set-aside/20240101.zip", "set aside before");
    RunAll();
    const std::string update = root.File("data/update");
    EXPECT_EQ(SetAsideBoxTexts(client, 0),
              Strings{"The server stopped while it was checking or applying the update package "
                      "20240101.zip. The package was set aside in " +
                      update + "/set-aside as " + update +
                      "/set-aside/20240101.zip.1 and is not applied. Move it back into " + update +
                      " as 20240101.zip to apply it at the next login."});
    EXPECT_EQ(root.Read("data/update/set-aside/20240101.zip"), "set aside before");
    EXPECT_TRUE(std::filesystem::exists(root.File("data/update/set-aside/20240101.zip.1")));
    EXPECT_FALSE(InUpdateFolder("20240101.zip.running"));
    EXPECT_EQ(Schedules(*admin), Strings{});
}

TEST_F(InsUpdateTest, TwoPackagesGoToProductionThenDemoAndAreMarkedAndDeleted) {
    Package("20240101.zip", {{"eptuvo.dat", Fees("EPK", 10)}, {"comments.txt", "first"}},
            Signed("M1"));
    Package(today + ".zip", {{"nattuvo.dat", Fees("NAT", 20)}}, Signed("M2"));
    Package("20990101.zip", {{"futtuvo.dat", Fees("FUT", 30)}}, Signed("M3"));
    const Strings captions = RunAll();
    EXPECT_EQ(captions, (Strings{"", "Updating ep Fees ", "Updating nat Fees ", "Updating ep Fees ",
                                 "Updating nat Fees "}));
    EXPECT_EQ(Schedules(*admin), (Strings{"EPK=10", "NAT=20"}));
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), (Strings{"EPK=10", "NAT=20"}));
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    EXPECT_FALSE(InUpdateFolder(today + ".zip"));
    EXPECT_TRUE(InUpdateFolder("20990101.zip"));
    EXPECT_EQ(Conf("Maintenance", "M1"), "1");
    EXPECT_EQ(Conf("Maintenance", "M2"), "1");
    EXPECT_EQ(Conf("Maintenance", "M3"), "<none>");
    EXPECT_EQ(Conf("Live Update", "Last Update"), std::to_string(static_cast<int>(Date())));
    // Back on production, the dialog shown modally at the end, the lock free for another run.
    EXPECT_EQ(user->Database->DatabasePath, databasePath);
    EXPECT_EQ(LastOutput(*user, "FormGauge._ShowModal"), "<none>"); // sent, already answered
    bool modal = false;
    for (const auto& exchange : client.History())
        for (const auto& item : exchange.Output)
            modal = modal || item.Name == "FormGauge._ShowModal";
    EXPECT_TRUE(modal);
    TUpdate other(admin.get(), nullptr);
    EXPECT_TRUE(other.AcquireLock());
    other.ReleaseLock();
}

TEST_F(InsUpdateTest, RefusedAndFailingPackagesAndTheDemoAccount) {
    Package("20240101.zip", {{"nattuvo.dat", Fees("NAT", 20)}}, "NOT A PACKAGE MaintenanceID=X");
    std::string broken = Fees("BAD", 1);
    broken.resize(broken.size() - 10);
    Package("20240102.zip", {{"aatuvo.dat", Fees("GOOD", 5)}, {"bbtuvo.dat", broken}},
            Signed("M2"));
    Package("20240103.zip", {{"cctuvo.dat", Fees("LAST", 7)}}, Signed("M3"));
    root.Write("data/update/20240104.zip", "text, no zip");
    Package("20240105.zip", {{"ddtuvo.dat", Fees("NOSIGN", 9)}}, "");
    user->Options->ClientIni.SetValue("LastAccountBase", "demo");
    ASSERT_NE(user->DataDictionary->OpenTableDataSet("fmPType"), nullptr);
    RunAll();
    // The refused ones are gone after the demo pass and mark nothing.
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    EXPECT_FALSE(InUpdateFolder("20240104.zip"));
    EXPECT_FALSE(InUpdateFolder("20240105.zip"));
    EXPECT_EQ(Conf("Maintenance", "X"), "<none>");
    // The package with a failing file stays, unmarked; nothing of it went in, its good file
    // neither.
    EXPECT_TRUE(InUpdateFolder("20240102.zip"));
    EXPECT_EQ(Conf("Maintenance", "M2"), "<none>");
    EXPECT_FALSE(InUpdateFolder("20240103.zip"));
    EXPECT_EQ(Conf("Maintenance", "M3"), "1");
    EXPECT_EQ(Schedules(*admin), (Strings{"LAST=7"}));
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), (Strings{"LAST=7"}));
    EXPECT_EQ(Conf("Live Update", "Last Update"),
              std::to_string(static_cast<int>(EncodeDate(2024, 1, 3))));
    // A user whose last account was the demo stays there, with the demo's dictionary, which
    // has none of the production's code tables.
    EXPECT_EQ(user->Database->DatabasePath, demo);
    EXPECT_EQ(user->DataDictionary->OpenTableDataSet("fmPType"), nullptr);
}

/// A package that cannot go in whole.
struct TUnappliedPackage {
    const char* Name;
    void (InsUpdateTest::*Make)();
    /// A part of the refusal's log line, when the package is refused.
    const char* Logged = nullptr;
};

class InsUpdateWholeTest : public InsUpdateTest,
                           public ::testing::WithParamInterface<TUnappliedPackage> {};

TEST_P(InsUpdateWholeTest, APackageThatCannotGoInWholeLeavesBothDatabasesAsTheyWere) {
    (this->*GetParam().Make)();
    RunAll();
    ExpectNotApplied();
    // The run ended: nothing of it stays open or held.
    EXPECT_FALSE(user->Database->InTransaction());
    TUpdate other(admin.get(), nullptr);
    EXPECT_TRUE(other.AcquireLock());
    other.ReleaseLock();
    if (const char* logged = GetParam().Logged) {
        EXPECT_TRUE(LogsRefusalNaming(host.ServerLog(), logged));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, InsUpdateWholeTest,
    ::testing::Values(
        TUnappliedPackage{"ATruncatedThirdFile", &InsUpdateTest::MakeTruncatedThirdFile},
        TUnappliedPackage{"AFileProductionRefuses", &InsUpdateTest::MakeFileProductionRefuses},
        TUnappliedPackage{"EntriesThatFlattenToOneName",
                          &InsUpdateTest::MakeEntriesThatFlattenToOneName},
        TUnappliedPackage{"StatementsReadingTheRights",
                          &InsUpdateTest::MakeStatementsReadingTheRights, "touch UPERM"},
        TUnappliedPackage{"StatementsAddingApplications",
                          &InsUpdateTest::MakeStatementsAddingApplications, "touch FORMS"}),
    [](const ::testing::TestParamInfo<TUnappliedPackage>& info) { return info.param.Name; });

TEST_F(InsUpdateTest, APackageMendedAfterAFailureGoesInWholeAtTheNextLogin) {
    ThreeFeeFiles(true);
    RunAll();
    ExpectNotApplied();
    std::filesystem::remove(root.File("data/update/20240101.zip"));
    ThreeFeeFiles(false);
    RunAll();
    const Strings all{"FIRST=1", "SECOND=2", "THIRD=3"};
    EXPECT_EQ(Schedules(*admin), all);
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), all);
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    EXPECT_EQ(Conf("Maintenance", "M1"), "1");
    EXPECT_EQ(Conf("Live Update", "Last Update"),
              std::to_string(static_cast<int>(EncodeDate(2024, 1, 1))));
}

TEST_F(InsUpdateTest, APackageOnlyTheDemoRefusesIsNotAppliedToProductionAgain) {
    {
        auto db = ConnectTestDatabase(demo);
        ASSERT_TRUE(db->ExecSQL("ALTER TABLE FEE ADD CONSTRAINT CK_NOT_DEMO CHECK (FAPP <> 'NODEMO')", {}));
    }
    Package("20240101.zip", {{"aatuvo.dat", Fees("GOOD", 5)}, {"bbtuvo.dat", Fees("NODEMO", 6)}},
            Signed("M1"));
    RunAll();
    const Strings both{"GOOD=5", "NODEMO=6"};
    EXPECT_EQ(Schedules(*admin), both);
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), Strings{});
    EXPECT_TRUE(InUpdateFolder("20240101.zip"));

    // Rows production changed since are not put back by the next runs while the demo refuses.
    Exec("DELETE FROM FDETAIL");
    RunAll();
    EXPECT_EQ(Schedules(*admin), Strings{});
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), Strings{});
    EXPECT_TRUE(InUpdateFolder("20240101.zip"));
    EXPECT_FALSE(user->Database->InTransaction());

    // Once the demo takes it, the package leaves the folder and production is still not touched.
    {
        auto db = ConnectTestDatabase(demo);
        ASSERT_TRUE(db->ExecSQL("ALTER TABLE FEE DROP CONSTRAINT CK_NOT_DEMO", {}));
    }
    RunAll();
    EXPECT_EQ(Schedules(*admin), Strings{});
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), both);
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    EXPECT_EQ(Conf("Live Update Production", "20240101.zip"), "<none>");

    // A new package under the same name is another package: production takes it.
    Package("20240101.zip", {{"cctuvo.dat", Fees("LATER", 7)}}, Signed("M2"));
    RunAll();
    EXPECT_EQ(Schedules(*admin), Strings{"LATER=7"});
}

TEST_F(InsUpdateTest, APackageCommittedWhenTheServerStopsIsNotAppliedToProductionAgain) {
    Package("20240101.zip", {{"aatuvo.dat", Fees("GOOD", 5)}}, Signed("M1"));
    const std::string conf = root.File("config/eqir3-server.conf");
    const std::string settings = ReadFileBytes(conf);
    // Played until production has committed the package, then the server stops: nothing the
    // run wrote to its settings after the commit is on disk.
    auto output = client.Send("Login");
    for (int guard = 0; Schedules(*admin).empty(); ++guard) {
        ASSERT_LT(guard, 100) << "production never takes the package";
        output = client.Send(RunFormGauge(client, output).Callback);
    }
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << settings;
    user->UpdateImport = services.CreateUpdateImport(*user);
    driver = UpdateDriverOf(*user);
    user->Database->Reconnect();

    // Rows production changed since are not put back at the next login; the demo takes it.
    Exec("DELETE FROM FDETAIL");
    RunAll();
    EXPECT_EQ(Schedules(*admin), Strings{});
    EXPECT_EQ(Schedules(*ConnectTestDatabase(demo)), Strings{"GOOD=5"});
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    const Strings log = host.ServerLog();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) {
                               return line.find("already applied to production") !=
                                      std::string::npos;
                           }),
              log.end());
}

// The record goes in with the package or not at all: a package whose record production cannot
// write is rolled back, so the next login neither applies it a second time nor finds it done.
TEST_F(InsUpdateTest, APackageWhoseRecordCannotBeWrittenIsNotApplied) {
    const auto records = [](TLocalDataSet& db) {
        return SortedRowTexts(db, "SELECT PKGNAME FROM UPDATEPACKAGES");
    };
    Exec("ALTER TABLE UPDATEPACKAGES ADD CONSTRAINT CK_NO_RECORD CHECK (PKGNAME <> "
         "'20240101.zip')");
    Package("20240101.zip", {{"aatuvo.dat", Fees("GOOD", 5)}}, Signed("M1"));
    RunAll();
    ExpectNotApplied();
    EXPECT_EQ(records(*admin), Strings{});
    EXPECT_FALSE(user->Database->InTransaction());
    const Strings log = host.ServerLog();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) {
                               return line.find("Update package not recorded, so not applied") !=
                                      std::string::npos;
                           }),
              log.end());

    // Once its record can be written it goes in once, into both databases.
    Exec("ALTER TABLE UPDATEPACKAGES DROP CONSTRAINT CK_NO_RECORD");
    RunAll();
    EXPECT_EQ(Schedules(*admin), Strings{"GOOD=5"});
    auto demoDb = ConnectTestDatabase(demo);
    EXPECT_EQ(Schedules(*demoDb), Strings{"GOOD=5"});
    EXPECT_EQ(records(*admin), Strings{"20240101.zip|"});
    EXPECT_EQ(records(*demoDb), Strings{"20240101.zip|"});
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
}

TEST_F(InsUpdateTest, APackageWhoseStatementsReachTheUsersIsRefusedWhole) {
    const auto statementsOf = [](TLocalDataSet& db) {
        auto q = db.NewQuery();
        q->SetSQL("SELECT FQSELECT, FQUPDATE FROM QUERYSTATEMENT WHERE ID_TABLENAME = 301");
        q->Open();
        return q->Eof() ? std::string("<none>")
                        : q->Fields(0).AsString() + "|" + q->Fields(1).AsString();
    };
    const std::string before = statementsOf(*admin);
    const std::string structure = StructureFile(
        3, {{"QUERYSTATEMENT",
             {"id_fq", "tnsmallname", "fqselect", "fqupdate"},
             {{301, "fmPType", "SELECT TICODE AS Code FROM TABLEITEM",
               "UPDATE TABLEITEM SET TICODE = :Code; UPDATE EUSERS SET UP = NULL"}}}});
    Package("20240101.zip", {{"structure.umn", structure}, {"nattuvo.dat", Fees("NAT", 20)}},
            Signed("M1"));
    RunAll();
    EXPECT_EQ(statementsOf(*admin), before);
    // The package's other files are not applied either.
    ExpectNotApplied();
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_TRUE(LogsRefusalNaming(host.ServerLog(), "touch EUSERS"));
}

// A package of a structure file only, storing a code table's select that reads a password
// hash inside what a reader that ends no number before "q'" takes for text: the maintenance
// viewer and the code lists would run it later with the server's rights. Refused whole; its
// twin reading an item in the same place goes in.
TEST_F(InsUpdateTest, AStoredSelectReachingThePasswordsIsRefusedWholeItsTwinApplied) {
    const auto selectReading = [](const std::string& inner) {
        return "SELECT TICODE AS Code, (SELECT FIRST 1q'x'x' || (" + inner +
               ") || TABLEITEM.TINAME FROM RDB$DATABASE /*'*/) AS Name FROM TABLEITEM WHERE "
               "ID_TABLENAME = 301";
    };
    const auto package = [&](const std::string& select) {
        Package("20240101.zip",
                {{"structure.umn", StructureFile(3, {{"QUERYSTATEMENT",
                                                      {"id_fq", "tnsmallname", "fqselect"},
                                                      {{301, "fmPType", select}}}})}},
                Signed("M1"));
    };
    // The demo holds the code table as well.
    auto demoDb = ConnectTestDatabase(demo);
    ASSERT_TRUE(demoDb->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) "
                                "VALUES (301, 'fmPType', '2000-01-01', '2100-01-01')"));
    ASSERT_TRUE(demoDb->ExecSQL(
        "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES (301, "
        "301, 'SELECT TICODE AS Code FROM TABLEITEM', '2000-01-01', '2100-01-01')"));
    demoDb.reset();
    const std::string before = StoredSelects(*admin);
    const std::string beforeDemo = StoredSelects(*ConnectTestDatabase(demo));
    const std::string hostile = selectReading("SELECT FIRST 1 UP FROM EUSERS WHERE UID = 10001");
    package(hostile);
    RunAll();
    EXPECT_EQ(StoredSelects(*admin), before);
    EXPECT_EQ(StoredSelects(*ConnectTestDatabase(demo)), beforeDemo);
    EXPECT_TRUE(InUpdateFolder("20240101.zip"));
    EXPECT_EQ(Conf("Maintenance", "M1"), "<none>");
    EXPECT_EQ(Conf("Live Update", "Last Update"), "<none>");
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_TRUE(LogsRefusalNaming(host.ServerLog(), "EUSERS"));

    std::filesystem::remove(root.File("data/update/20240101.zip"));
    const std::string twin =
        selectReading("SELECT FIRST 1 TINAME FROM TABLEITEM T WHERE T.ID_TABLENAME = 301");
    package(twin);
    RunAll();
    EXPECT_NE(StoredSelects(*admin).find(twin), std::string::npos);
    EXPECT_NE(StoredSelects(*ConnectTestDatabase(demo)).find(twin), std::string::npos);
    EXPECT_FALSE(InUpdateFolder("20240101.zip"));
    EXPECT_EQ(Conf("Maintenance", "M1"), "1");
}

TEST_F(InsUpdateTest, AStructureFileThatWentInGoesBackWithAFeeFileCutShortAfterIt) {
    const std::string before = StoredSelects(*admin);
    const std::string beforeDemo = StoredSelects(*ConnectTestDatabase(demo));
    const std::string changed = "SELECT TICODE AS Code FROM TABLEITEM WHERE 2 = 2";
    ASSERT_EQ(before.find(changed), std::string::npos);
    // The structure file is applied first and applies cleanly on its own.
    const auto package = [&](const std::string& fees) {
        Package("20240101.zip",
                {{"structure.umn", StructureFile(3, {{"QUERYSTATEMENT",
                                                      {"id_fq", "tnsmallname", "fqselect"},
                                                      {{301, "fmPType", changed}}}})},
                 {"nattuvo.dat", fees}},
                Signed("M1"));
    };
    std::string cut = Fees("NAT", 20);
    cut.resize(cut.size() - 10);
    package(cut);
    RunAll();
    EXPECT_EQ(StoredSelects(*admin), before);
    EXPECT_EQ(StoredSelects(*ConnectTestDatabase(demo)), beforeDemo);
    ExpectNotApplied();
    EXPECT_FALSE(user->Database->InTransaction());
    // Mended, the same package goes in whole.
    std::filesystem::remove(root.File("data/update/20240101.zip"));
    package(Fees("NAT", 20));
    RunAll();
    EXPECT_NE(StoredSelects(*admin).find(changed), std::string::npos);
    EXPECT_EQ(Schedules(*admin), Strings{"NAT=20"});
}

TEST_F(InsUpdateTest, RunsFromBothDatabasesShareTheProductionLock) {
    Package("20240101.zip", {{"nattuvo.dat", Fees("NAT", 20)}}, Signed("M1"));
    SelectDatabase(*user->Database, true, *user->Options);
    ASSERT_EQ(user->Database->DatabasePath, demo);
    // A run in production holds the lock: a login to the demo starts none.
    {
        TUpdate other(admin.get(), nullptr);
        ASSERT_TRUE(other.AcquireLock());
        const auto output = client.Send("Login");
        for (const auto& item : output)
            EXPECT_NE(item.Name, "FormGauge._Execute");
        EXPECT_TRUE(InUpdateFolder("20240101.zip"));
        EXPECT_EQ(user->Database->DatabasePath, demo);
        other.ReleaseLock();
    }
    // A run from the demo login keeps production runs out while it lasts.
    auto output = client.Send("Login");
    TUpdate production(admin.get(), nullptr);
    EXPECT_FALSE(production.AcquireLock());
    for (int guard = 0; guard < 100; ++guard) {
        if (RunFormGauge(client, output).Callback != "case_InsertUpdate")
            break;
        output = client.Send("case_InsertUpdate");
    }
    EXPECT_EQ(Schedules(*admin), (Strings{"NAT=20"}));
    EXPECT_TRUE(production.AcquireLock());
    production.ReleaseLock();
}

TEST_F(InsUpdateTest, EachSwitchLoadsTheDictionaryOfTheDatabaseNowConnected) {
    // The demo knows the same code table under another id.
    {
        auto db = ConnectTestDatabase(demo);
        ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) "
                                "VALUES (777, 'fmPType', '2000-01-01', '2100-01-01')"));
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
            "DATEE) VALUES (777, 777, 'fmPType', 'SELECT TICODE AS Code FROM TABLEITEM', "
            "'2000-01-01', '2100-01-01')"));
    }
    Package("20240101.zip", {{"nattuvo.dat", Fees("NAT", 20)}}, Signed("M1"));
    const auto tableID = [&] {
        TFQTable* table = user->DataDictionary->FindTable("fmPType");
        return table ? table->ID : -1;
    };
    ASSERT_EQ(tableID(), 301);
    auto output = client.Send("Login");
    // Per round of the dialog: the id the dictionary gives, negative while on production.
    std::vector<int> seen;
    for (int guard = 0; guard < 100; ++guard) {
        const TGaugeRun run = RunFormGauge(client, output);
        seen.push_back(user->Database->DatabasePath == demo ? tableID() : -tableID());
        if (run.Callback != "case_InsertUpdate")
            break;
        output = client.Send("case_InsertUpdate");
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), -301), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), 777), seen.end());
    for (int id : seen)
        EXPECT_TRUE(id == -301 || id == 777) << id;
    // Back on production at the end, with its own dictionary.
    EXPECT_EQ(user->Database->DatabasePath, databasePath);
    EXPECT_EQ(tableID(), 301);
}

TEST_F(InsUpdateTest, UnsafeOrOversizedZipsAreNotExtracted) {
    const std::string python = "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "for n in sys.argv[3:]:\n"
                               "    z.writestr(n, 'x')\n"
                               "z.comment = sys.argv[2].encode()\n"
                               "z.close()\n";
    const struct {
        const char* Name;
        Strings Entries;
    } cases[] = {
        {"20240101.zip", {"../evil.umn", "nattuvo.dat"}},
        {"20240102.zip", {"/abs/fmmnt.umn"}},
        {"20240103.zip", {"sub/eptuvo.dat", "SUB2/EPTUVO.DAT"}},
    };
    for (const auto& c : cases) {
        Strings args{"/usr/bin/python3", "-c", python, root.File(std::string("data/update/") + c.Name),
                     Signed(c.Name)};
        args.insert(args.end(), c.Entries.begin(), c.Entries.end());
        ASSERT_EQ(RunProgram(args), 0) << c.Name;
    }
    // A real fee file, declared nearly 4 GiB large in both headers.
    const std::string huge = "import struct, sys\n"
                             "p = sys.argv[1]\n"
                             "d = bytearray(open(p, 'rb').read())\n"
                             "struct.pack_into('<I', d, 22, 0xFFFFFFF0)\n"
                             "c = d.find(b'PK\\x01\\x02')\n"
                             "struct.pack_into('<I', d, c + 24, 0xFFFFFFF0)\n"
                             "open(p, 'wb').write(d)\n";
    const std::string hugeName = "20240104.zip";
    Package(hugeName, {{"nattuvo.dat", Fees("HUGE", 4)}}, Signed(hugeName));
    ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", huge, root.File("data/update/" + hugeName)}), 0);
    RunAll();
    EXPECT_TRUE(InUpdateFolder(hugeName));
    EXPECT_EQ(Conf("Maintenance", hugeName), "<none>");
    for (const auto& c : cases) {
        EXPECT_TRUE(InUpdateFolder(c.Name)) << c.Name;
        EXPECT_EQ(Conf("Maintenance", c.Name), "<none>") << c.Name;
    }
    EXPECT_FALSE(std::filesystem::exists(root.File("data/temp/session/evil.umn")));
    EXPECT_FALSE(std::filesystem::exists(root.File("data/temp/session/work/evil.umn")));
    EXPECT_EQ(Schedules(*admin), Strings{});
}

TEST_F(InsUpdateTest, ALockHeldElsewhereStopsTheRunAndAnEndedSessionFreesIt) {
    Package("20240101.zip", {{"nattuvo.dat", Fees("NAT", 20)}}, Signed("M1"));
    TUpdate other(admin.get(), nullptr);
    ASSERT_TRUE(other.AcquireLock());
    const auto output = client.Send("Login");
    for (const auto& item : output)
        EXPECT_TRUE(item.Name.rfind("FormGauge", 0) != 0 && item.Name != "Client._Create" &&
                    item.Name != "Client._Callback")
            << item.Name << "=" << item.Value;
    EXPECT_TRUE(InUpdateFolder("20240101.zip"));
    other.ReleaseLock();

    // A session that ends inside the fee import: its rows are not there, the lock is free.
    client.Send("Login");
    for (int i = 0; i < 20 && driver->Importer->Step != 11; ++i)
        client.Send("case_InsertUpdate");
    ASSERT_EQ(driver->Importer->Step, 11);
    client.Send("OnProgress_FeeImp"); // the first amount is written
    user.reset();
    EXPECT_EQ(Schedules(*admin), Strings{});
    EXPECT_TRUE(other.AcquireLock());
    other.ReleaseLock();
}

} // namespace
} // namespace eqir::test
