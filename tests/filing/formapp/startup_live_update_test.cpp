/*
 * Tests the startup command-line arguments for export and import, and the start of the live-update
 * program. StartupCommandsTest adds form 5 and two forms, 6 and 7, that share the reference
 * "shared" but differ in form application. It reads back what SelectFormsByReference returns, and
 * what the export list holds, as "name:id" pairs. LiveUpdateTest puts a shell script where the
 * live-update program should be; the script records its marker and arguments in argv.txt, which
 * Argv waits for and consumes. Each run is judged by the arguments the program got, the boxes
 * shown, and the day stamped in the configuration file and options.
 */
#include "filing/formapp/live_update.h"

#include "../executor/executor_fixture.h"
#include "app/settings/options_item.h"
#include "foundation/local_host.h"
#include "platform/datetime.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "support/wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

namespace eqir::test {
namespace {

class StartupCommandsTest : public ExecutorTest {
protected:
    StartupCommandsTest() {
        AddForm(5, 'F');
        // Forms 6 and 7 carry form applications 1 and 2, which the filter cases use to tell them
        // apart.
        for (const auto& [id, appl] : {std::pair{6, 1}, std::pair{7, 2}})
            InsertTestForm(
                *admin, {id, "shared", 'F', ExecFolder, AdministratorUserId, appl, 1, 45000 + id});
        admin->Commit();
    }
    // The form ID sits in each item's object as a std::int32_t; std::any_cast throws if another
    // type is stored there.
    std::string Selected(const std::string& reference, int formAppl, const std::string& formID) {
        TStringList list;
        Executor().SelectFormsByReference(*user, reference, list, formAppl, formID);
        std::string ids;
        for (int i = 0; i < list.Count(); ++i)
            ids += (ids.empty() ? "" : ",") + list[i] + ":" +
                   std::to_string(std::any_cast<std::int32_t>(list.Objects(i)));
        return ids;
    }
    // Gives the same "name:id" form as Selected, but for the user's export list.
    std::vector<std::string> ExportList() {
        std::vector<std::string> names;
        const TStringList& list = user->ExportConstants->ExportList;
        for (int i = 0; i < list.Count(); ++i)
            names.push_back(list[i] + ":" +
                            std::to_string(std::any_cast<std::int32_t>(list.Objects(i))));
        return names;
    }
};

TEST_F(StartupCommandsTest, FormsByReferenceTakeOnlyAWholeDecimalFormID) {
    struct Case {
        const char* FormID;
        int FormAppl;
        const char* Expected;
    };
    // Only a whole decimal form ID filters, and blanks around it are allowed. Trailing text, a
    // sign or a number too long for any integer are ignored, so both forms come back. Form 5
    // exists but has another reference, so "5" selects nothing.
    const Case cases[] = {
        {"", 0, "shared:6,shared:7"},
        {"", 2, "shared:7"},
        {"6", 0, "shared:6"},
        {" 7 ", 0, "shared:7"},
        {"6 OR 1=1", 0, "shared:6,shared:7"},
        {"-6", 0, "shared:6,shared:7"},
        {"123456789012345678901234567890", 0, "shared:6,shared:7"},
        {"5", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Selected("shared", c.FormAppl, c.FormID), c.Expected) << c.FormID;
    // Quotes in the reference are matched as literal text, so no form has that reference.
    EXPECT_EQ(Selected("shared' OR 'a'='a", 0, ""), "");
}

TEST_F(StartupCommandsTest, ExportArgumentsFillTheExportListAndCallTheExport) {
    // Two installed types answer to the code: the last one's procedure counts.
    user->Options->GetFormItem(0).FormType210 = "QZ210";
    user->Options->GetFormItem(1).FormTypeList = "XX1;QZ210";
    // The quoted filename keeps its blank. The entry's name is the file's base name without
    // extension, and the export folder is the file's folder with a trailing backslash.
    State().SetCommandLine("-export \"filename=C:\\out dir\\Pack.ZIP\" userreference=shared "
                           "formtype=QZ210");
    Executor().RunStartupCommands(*user);
    EXPECT_EQ(ExportList(), std::vector<std::string>{"Pack:7"});
    EXPECT_EQ(user->Options->ExportFolder, "C:\\out dir\\");
    EXPECT_FALSE(user->ExportConstants->ToFolders);
    EXPECT_TRUE(Has(TakeOutput(), "Client._Callback=FormExportsXml_spbOk_OnClick4"));

    // Without a formtype both forms are exported, to folders. The first entry gets a _001 suffix
    // and the last keeps the bare name, and a trailing backslash is added to the folder.
    State().SetCommandLine("-export foldername=D:\\exp userreference=shared");
    Executor().RunStartupCommands(*user);
    EXPECT_EQ(ExportList(), (std::vector<std::string>{"shared_001:6", "shared:7"}));
    EXPECT_EQ(user->Options->ExportFolder, "D:\\exp\\");
    EXPECT_TRUE(user->ExportConstants->ToFolders);

    // With a filename, the base name "one" replaces the reference in the entry names, and the same
    // suffix rule applies.
    State().SetCommandLine("-export filename=C:\\x\\one.zip userreference=shared");
    Executor().RunStartupCommands(*user);
    EXPECT_EQ(ExportList(), (std::vector<std::string>{"one_001:6", "one:7"}));
}

TEST_F(StartupCommandsTest, ImportArgumentsRunTheMainWindowsImport) {
    Grant({20122, 20121});
    State().SetCommandLine("-xml foldername=C:\\in");
    Executor().RunStartupCommands(*user);
    // A folder argument asks the client for the folder's file list and names the main window's
    // folder-import handler as the callback.
    EXPECT_TRUE(Has(TakeOutput(), "Client._GetFileList=C:\\in\\*<|>47<|>"
                                  "FMFrmMain_mniImportXmlFolder3_OnClick"));
    // A file argument sends that file to the client; only the start of the call is checked.
    State().SetCommandLine("-xml filename=C:\\in\\pack.zip");
    Executor().RunStartupCommands(*user);
    const auto items = TakeOutput();
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const std::string& item) {
        return item.rfind("Client._SendFile=C:\\in\\pack.zip<|>", 0) == 0;
    }));
    // Both at once run both.
    State().SetCommandLine("-xml foldername=C:\\in -export foldername=D:\\exp userreference=ref5");
    Executor().RunStartupCommands(*user);
    const auto both = TakeOutput();
    EXPECT_TRUE(Has(both, "Client._Callback=FormExportsXml_spbOk_OnClick4"));
    // The export, run together with the import, lists form 5 for reference ref5.
    EXPECT_EQ(ExportList(), std::vector<std::string>{"ref5:5"});
}

class LiveUpdateTest : public ExecutorTest {
protected:
    LiveUpdateTest() {
        folder = root.File("lu");
        ForceDirectories(folder);
        // The folder starts writable only by its owner, which the replacement cases rely on as
        // their normal state.
        chmod(folder.c_str(), 0755);
        program = folder + "/" + LiveUpdateProgram;
        Script(program, "old");
        user->Options->MainDir = folder;
        user->Options->Language = "de";
        user->Options->ConfFileName = root.File("config/eqir3-server.conf");
        // LastUpdate starts at 0, so the tests can see it set to today.
        user->Options->LastUpdate = 0;
    }
    /// A program that writes its marker and arguments into argv.txt.
    void Script(const std::string& path, const std::string& marker, mode_t mode = 0755) {
        // path must lie below the root: cutting off the root and one separator gives the relative
        // path root.Write takes. The script writes to argv.tmp and then renames it, so argv.txt
        // only ever appears complete.
        root.Write(path.substr(root.Path().size() + 1),
                   "#!/bin/sh\necho \"" + marker + " $*\" > \"" + folder + "/argv.tmp\"\nmv \"" +
                       folder + "/argv.tmp\" \"" + folder + "/argv.txt\"\n");
        // The mode defaults to 0755; the group-writable case passes 0775.
        chmod(path.c_str(), mode);
    }
    std::string Argv() {
        const std::string file = folder + "/argv.txt";
        // The program may still be running when the call returns, so the file is polled for. "<not
        // started>" comes back if it never appears.
        if (!WaitUntil([&] { return FileExists(file); }))
            return "<not started>";
        const std::string text = ReadFileBytes(file);
        // The file is deleted so that the next run's file is waited for afresh, and only its first
        // line is returned.
        unlink(file.c_str());
        return text.substr(0, text.find('\n'));
    }
    int StampedDay() {
        // Returns -1 when the section or key is missing, so an unstamped file can never equal
        // today.
        return TIniFile(user->Options->ConfFileName).ReadInteger("Live Update", "Last Update", -1);
    }
    std::string folder, program;
};

TEST_F(LiveUpdateTest, EachClientKindStartsItsVariant) {
    // A client on localhost gets the program started with the language only. Any other address
    // also gets "check quiet".
    user->ClientAddress = "localhost";
    Executor().RunLiveUpdate(*user);
    EXPECT_EQ(Argv(), "old DefLanguage=de");
    user->ClientAddress = "192.0.2.10";
    Executor().RunLiveUpdate(*user);
    EXPECT_EQ(Argv(), "old check quiet DefLanguage=de");
    EXPECT_TRUE(Boxes(TakeOutput()).empty());
    // A language that is no two-letter code is not passed on.
    user->Options->Language = "de quiet";
    root.Write("lu/server.xml", "<server/>");
    Executor().RunLiveUpdate(*user);
    EXPECT_EQ(Argv(), "old check quiet DefLanguage=en");
    EXPECT_EQ(Boxes(TakeOutput()),
              std::vector<std::string>{"Warning<|>Please inform the system administrator that an "
                                       "update is avaliable for download and installation<|>0<|>"
                                       "&OK<|>"});
    const std::string own = GetLocalHostAddress();
    // The client at the server's own address is sent a URL to the quoted program path instead;
    // this is only checked when that address can be found.
    if (!own.empty()) {
        user->ClientAddress = own;
        Executor().RunLiveUpdate(*user);
        EXPECT_TRUE(Has(TakeOutput(), "Client._StartURL=\"" + program + "\""));
    }
    // The day is stamped both in the configuration file and in the options.
    EXPECT_EQ(StampedDay(), static_cast<int>(Date()));
    EXPECT_EQ(user->Options->LastUpdate, static_cast<int>(Date()));
}

TEST_F(LiveUpdateTest, WithoutTheRightNothingStartsButTheDayIsStamped) {
    // Without any right, one box is shown and the script never runs, yet the day is still stamped.
    Grant({});
    user->ClientAddress = "localhost";
    Executor().RunLiveUpdate(*user);
    EXPECT_EQ(Boxes(TakeOutput()).size(), 1u);
    EXPECT_FALSE(FileExists(folder + "/argv.txt"));
    EXPECT_EQ(StampedDay(), static_cast<int>(Date()));
}

TEST_F(LiveUpdateTest, AMissingProgramShowsWhatCouldNotStart) {
    unlink(program.c_str());
    user->ClientAddress = "192.0.2.10";
    Executor().RunLiveUpdate(*user);
    // The error names the program together with the full argument text it would have been given.
    EXPECT_EQ(Boxes(TakeOutput()),
              std::vector<std::string>{"Error<|>Cannot start application " + program +
                                       " check quiet DefLanguage=de<|>0<|>&OK<|>"});
    EXPECT_EQ(StampedDay(), static_cast<int>(Date()));
}

TEST_F(LiveUpdateTest, ADownloadedProgramReplacesTheOldOneOnlyWhenSafe) {
    user->ClientAddress = "localhost";
    struct Case {
        const char* Name;
        std::function<void()> Prepare;
        const char* Runs;
    };
    // The downloaded program is expected beside the old one, under the same name with a trailing
    // underscore.
    const std::string copy = program + "_";
    const std::string elsewhere = root.File("elsewhere.sh");
    // A group-writable copy, a symbolic link to a file elsewhere, and a folder writable by others
    // each leave the old program running and the copy in place. A 0755 copy in a 0755 folder
    // replaces the old program, so "new" runs and the copy is gone.
    const Case cases[] = {
        {"group-writable copy", [&] { Script(copy, "new", 0775); }, "old"},
        {"link",
         [&] {
             root.Write("elsewhere.sh", "#!/bin/sh\n");
             chmod(elsewhere.c_str(), 0755);
             symlink(elsewhere.c_str(), copy.c_str());
         },
         "old"},
        {"folder writable by others",
         [&] {
             Script(copy, "new");
             chmod(folder.c_str(), 0777);
         },
         "old"},
        {"sound copy", [&] { Script(copy, "new"); }, "new"},
    };
    for (const Case& c : cases) {
        // Each case starts with no copy and an owner-only folder, undoing whatever the previous
        // case prepared.
        unlink(copy.c_str());
        chmod(folder.c_str(), 0755);
        c.Prepare();
        Executor().RunLiveUpdate(*user);
        EXPECT_EQ(Argv(), std::string(c.Runs) + " DefLanguage=de") << c.Name;
        EXPECT_EQ(FileExists(copy), std::string(c.Runs) == "old") << c.Name;
    }
    const auto log = DefaultLog();
    // Each of the three refused cases logs one "not installed" line.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("not installed") != std::string::npos;
                            }),
              3);
}

} // namespace
} // namespace eqir::test
