/*
 * Applies dated zip update packages from the update folder, first to the production database and
 * then to the demonstration database, one step per client round trip. Start lists the due
 * packages, takes the update lock in production, sets aside packages a stopped server left marked
 * as running, and opens a progress form. Each step ends by asking the client to send NextStepEvent
 * back, which TFormInsUpdate routes to Step. Step dispatches on Importer->Step: extract and check
 * the package, read structure and language files, import maintenance and fee files, then commit or
 * roll back the package's transaction and move to the next package or pass. Settings writes are
 * collected and reported together when the run ends, and the lock is released there.
 */
#include "reference/maintenance/ins_update.h"

#include "app/session/user.h"
#include "app/session/vro_user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/update.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

// The event the client is asked to send back after each step; the constructor of TFormInsUpdate
// registers it to call Step.
constexpr const char* NextStepEvent = "case_InsertUpdate";

// Packages production had taken whole, as an earlier program recorded them in the settings;
// the databases now record what they take themselves.
constexpr const char* AppliedToProduction = "Live Update Production";

/// Size and modification time of a package file: a new file under the same name is another package.
std::string PackageStamp(const std::string& path) {
    // Any failure to read the size or time gives an empty stamp. Extract treats an empty stamp as
    // not applied, and state 28 refuses to record it.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec)
        return {};
    return std::to_string(size) + ":" + std::to_string(written.time_since_epoch().count());
}

/// The language file of a state 2 to 9 and its language id.
struct TLanguageFile {
    const char* File;
    std::uint8_t Language;
};
// Indexed by Step state minus 2: state 2 reads the first entry and state 9 reads the eighth.
constexpr std::array<TLanguageFile, 8> LanguageFiles{{{"detuvo.lng", 3},
                                                      {"frtuvo.lng", 5},
                                                      {"jptuvo.lng", 12},
                                                      {"estuvo.lng", 6},
                                                      {"rutuvo.lng", 4},
                                                      {"chtuvo.lng", 10},
                                                      {"fituvo.lng", 11},
                                                      {"swtuvo.lng", 13}}};

/// Update packages are reference data of a few MiB; anything far larger is no package.
TZipLimits PackageLimits() {
    // Limits are 1000 entries, 256 MiB for one entry and 512 MiB for the whole extraction.
    TZipLimits limits;
    limits.MaxEntries = 1000;
    limits.MaxEntryBytes = 256LL * 1024 * 1024;
    limits.MaxTotalBytes = 512LL * 1024 * 1024;
    return limits;
}

std::string Extension(std::string_view name) {
    // The extension is lowercased and keeps its dot: "A.B.PROD" gives ".prod", and a name without
    // a dot gives an empty string.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : LowerCase(name.substr(dot));
}

/// The bare names of the folder's files, as stored.
std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    // The error_code overloads make an unreadable folder give an empty or partial list instead of
    // throwing; links, folders and other non-regular entries are skipped.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec))
            names.push_back(entry.path().filename().string());
    return names;
}

/// A file of the folder by its name in any case; empty when none.
std::string FindAnyCase(const std::string& folder, std::string_view name) {
    // Returns the first match in directory order, which the filesystem does not define; callers
    // build a path of their own when the result is empty.
    for (const std::string& file : FileNames(folder))
        if (SameText(file, name))
            return JoinPath(folder, file);
    return {};
}

// Each step ends here instead of looping, so every step runs in its own client request and the
// progress form can repaint between steps.
void Callback(TServerUser& session) { session.AddOutput("Client._Callback", Variant(NextStepEvent)); }

} // namespace

std::optional<TDateTime> PackageDate(std::string_view fileName) {
    // Needs at least eight characters, all digits, at the start of the name; anything else is not
    // a package name.
    if (fileName.size() < 8 || !std::all_of(fileName.begin(), fileName.begin() + 8, [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(std::string(fileName.substr(at, length)));
    };
    // The digits are read as four for the year, then two for the month, then two for the day.
    return TryEncodeDate(number(0, 4), number(4, 2), number(6, 2));
}

void DuePackageList(const std::string& folder, TDateTime today, TStringList& packages) {
    // The list is cleared first, so an empty folder or one without due zips leaves it empty.
    packages.Clear();
    std::vector<std::string> due;
    for (const std::string& name : FileNames(folder)) {
        if (!MatchesMask(name, "*.zip"))
            continue;
        // Names without a valid leading date are ignored, and packages dated after today wait in
        // the folder.
        if (const std::optional<TDateTime> date = PackageDate(name); date && *date <= today)
            due.push_back(name);
    }
    // Plain byte-order sort; since names begin with their date, earlier packages are applied
    // first.
    std::sort(due.begin(), due.end());
    for (const std::string& name : due)
        packages.Add(name);
}

namespace {

/// The set-aside folder opened for the moves, made when missing; -1 with the reason when it is
/// not a plain folder of its own (a link would move packages to wherever it points).
int OpenSetAsideFolder(const std::string& aside, std::string& failure) {
    // An existing folder is reused, so repeated runs share one set-aside folder.
    if (::mkdir(aside.c_str(), 0777) != 0 && errno != EEXIST) {
        failure = "the folder " + aside + " cannot be made: " + std::strerror(errno);
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the final component is a symbolic link, so later moves
    // go relative to this descriptor and never through a link.
    const int fd = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::error_code ec;
        // The reason text separates a link, a non-folder and other open errors for the message
        // shown to the user.
        if (std::filesystem::is_symlink(aside, ec))
            failure = aside + " is a link, not a folder";
        else if (error == ENOTDIR)
            failure = aside + " is not a folder";
        else
            failure = aside + " cannot be opened: " + std::strerror(error);
    }
    return fd;
}

/// Renames `from` to `name` in the folder `into` unless that name is taken (-1, EEXIST).
int RenameNoReplace(const std::string& from, int into, const std::string& name) {
    // RENAME_NOREPLACE makes the kernel refuse atomically when the target name exists, so nothing
    // set aside earlier is overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), into, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    // A file system without the flag: the name is looked at first.
    struct stat there {};
    // AT_SYMLINK_NOFOLLOW counts even a dangling link at that name as taken.
    if (::fstatat(into, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(AT_FDCWD, from.c_str(), into, name.c_str());
}

/// Moves `from` into the folder `into` under `package`, or "<package>.<n>" when that is taken;
/// never over a file that is there. The name it got, or empty with the reason.
std::string MoveBeside(const std::string& from, int into, const std::string& package,
                       std::string& failure) {
    // Tries the bare name, then "<package>.1" up to "<package>.999": a thousand names in all. Any
    // error other than EEXIST stops at once.
    std::string name = package;
    for (int n = 1; n <= 1000; ++n) {
        if (RenameNoReplace(from, into, name) == 0)
            return name;
        if (errno != EEXIST) {
            failure = std::string("it cannot be moved: ") + std::strerror(errno);
            return {};
        }
        name = package + "." + std::to_string(n);
    }
    failure = "a thousand packages of its name are set aside already";
    return {};
}

} // namespace

std::vector<TSetAsidePackage> SetAsideInterruptedPackages(const std::string& folder) {
    std::vector<TSetAsidePackage> found;
    const std::string aside = JoinPath(folder, std::string(SetAsideFolderName));
    // The set-aside folder is opened lazily, only when a marked package actually exists, and at
    // most once per call.
    int into = -1;
    std::string folderFailure;
    for (const std::string& mark : FileNames(folder)) {
        // A mark must be longer than the suffix alone, so a file named only by the suffix is not
        // taken for an empty package name.
        if (mark.size() <= RunningMarkSuffix.size() || !EndsStr(RunningMarkSuffix, mark))
            continue;
        const std::string package = mark.substr(0, mark.size() - RunningMarkSuffix.size());
        std::error_code ec;
        // A mark whose package file is gone is stale and is simply removed at the end of the loop.
        if (std::filesystem::is_regular_file(JoinPath(folder, package), ec)) {
            // After one failure to open the folder, the same reason is reported for every later
            // package without trying again.
            if (into < 0 && folderFailure.empty())
                into = OpenSetAsideFolder(aside, folderFailure);
            TSetAsidePackage result{package, {}, folderFailure};
            if (into >= 0) {
                const std::string name =
                    MoveBeside(JoinPath(folder, package), into, package, result.Failure);
                if (!name.empty())
                    result.MovedTo = JoinPath(aside, name);
            }
            found.push_back(result);
            // A package that cannot be moved keeps its mark: it is not tried while it is there.
            if (result.MovedTo.empty())
                continue;
        }
        // Reached for moved packages and stale marks; the error_code keeps a failed removal from
        // throwing.
        std::filesystem::remove(JoinPath(folder, mark), ec);
    }
    if (into >= 0)
        ::close(into);
    // Sorted by package name so the message lists packages in a stable order, whatever order the
    // directory returned them in.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.Package < b.Package; });
    return found;
}

bool PassesFilter(std::string_view fileName, bool demoPass) {
    const std::string ext = Extension(fileName);
    // ".umn" files pass in both passes, ".prod" only in production and ".demo" only in the
    // demonstration pass. For example, "x.prod" passes when demoPass is false and is skipped when
    // it is true.
    return ext == ".umn" || (ext == ".prod" && !demoPass) || (ext == ".demo" && demoPass);
}

void PackageFileList(const std::string& folder, bool demoPass, TStringList& files) {
    std::vector<std::string> chosen;
    for (const std::string& name : FileNames(folder)) {
        // "fmmnt.umn" is always chosen; other maintenance files need "mnt.umn" in the name and
        // must pass the pass filter; "*tuvo.dat" names are fee files.
        const bool mainten = SameText(name, "fmmnt.umn") ||
                             (MatchesMask(name, "*mnt.umn*") && PassesFilter(name, demoPass));
        if (mainten || MatchesMask(name, "*tuvo.dat"))
            chosen.push_back(name);
    }
    // Sorted case-insensitively so the import order does not depend on how the zip cased its
    // names; IndexOf then skips repeated names.
    std::sort(chosen.begin(), chosen.end(), [](const std::string& a, const std::string& b) {
        return LowerCase(a) < LowerCase(b);
    });
    files.Clear();
    for (const std::string& name : chosen)
        if (files.IndexOf(name) < 0)
            files.Add(name);
}

TInsUpdate::TInsUpdate(TUser& session) : Session(session) {}

// Ending the session removes the running mark so the package is not set aside at the next login,
// and releases the update lock if an importer holds it.
TInsUpdate::~TInsUpdate() {
    // A session that ends mid-package has not died over it: the package stays due.
    RemoveRunningMark();
    if (Importer)
        Importer->ReleaseLock();
}

void TInsUpdate::WriteRunningMark() {
    // Any earlier mark goes first, so at most one mark of this run exists at a time.
    RemoveRunningMark();
    // Written before the package's first step; a server that dies over the package leaves it
    // in the page cache of the system, which outlives the process.
    markedPackage_ = CurrentPackage;
    std::ofstream mark(
        JoinPath(Session.Options->UpdateDir, markedPackage_ + std::string(RunningMarkSuffix)),
        std::ios::trunc);
    // Failing to write the mark does not stop the package; it only means a crash is not detected
    // for it.
    if (!(mark << markedPackage_ << "\n"))
        Session.Log(1, "Update package not marked as running: " + markedPackage_,
                    "a server that dies over it tries it again at the next login");
}

void TInsUpdate::RemoveRunningMark() {
    // Without a marked package or options there is nothing to remove; clearing the name afterwards
    // makes a second call do nothing.
    if (markedPackage_.empty() || !Session.Options)
        return;
    std::error_code ec;
    std::filesystem::remove(
        JoinPath(Session.Options->UpdateDir, markedPackage_ + std::string(RunningMarkSuffix)), ec);
    markedPackage_.clear();
}

void TInsUpdate::SetAsideInterrupted() {
    // Collects one paragraph per interrupted package into a single message box, and logs each one
    // as set aside or held back.
    const std::string folder = Session.Options->UpdateDir;
    std::string text;
    for (const TSetAsidePackage& found : SetAsideInterruptedPackages(folder)) {
        text += text.empty() ? "" : "\n\n";
        text += "The server stopped while it was checking or applying the update package " +
                found.Package + ". ";
        if (!found.MovedTo.empty()) {
            Session.Log(1, "Update package set aside: " + found.Package,
                        "it was being checked or applied when the server stopped; moved to " +
                            found.MovedTo);
            text += "The package was set aside in " +
                    JoinPath(folder, std::string(SetAsideFolderName)) + " as " + found.MovedTo +
                    " and is not applied. Move it back into " + folder + " as " + found.Package +
                    " to apply it at the next login.";
        } else {
            Session.Log(1, "Update package held back: " + found.Package,
                        "it was being checked or applied when the server stopped and cannot be "
                        "set aside: " +
                            found.Failure);
            text += "It could not be set aside (" + found.Failure + "), so it keeps its mark " +
                    found.Package + std::string(RunningMarkSuffix) + " in " + folder +
                    " and is not applied. Remove the mark to apply it at the next login.";
        }
    }
    if (!text.empty())
        Session.ShowMessage("FM3Update.Message.SetAside", "Information", TranslateTitle, "", "&OK",
                            "0", text);
}

std::string TInsUpdate::Word(const std::string& key, const std::string& def) {
    // Looks up the session's translation of the key, with def as the fallback text.
    return Session.DictionaryWord(key, def);
}

std::string TInsUpdate::PackageAndReason(const std::string& reason) const {
    // For example, with CurrentPackage "p.zip" in the demonstration pass and reason "x", this
    // gives "p.zip in the demonstration database: x".
    return CurrentPackage + (DemoPass ? " in the demonstration database" : " in production") +
           (reason.empty() ? "" : ": " + reason);
}

void TInsUpdate::WriteConfiguration(const std::string& key,
                                    const std::function<void(TIniFile&)>& write) {
    try {
        // The shared lock keeps concurrent sessions from interleaving writes to one configuration
        // file; the file is opened and written while the lock is held.
        std::lock_guard lock(ConfigWriteLock());
        TIniFile conf(Session.Options->ConfFileName);
        write(conf);
    } catch (const std::exception& e) {
        Session.Log(1, key + " not written into the configuration: " + e.what(), {});
        // Each key is listed once even if it fails more than once; only the last error text is
        // kept.
        if (std::find(keysNotWritten_.begin(), keysNotWritten_.end(), key) == keysNotWritten_.end())
            keysNotWritten_.push_back(key);
        configurationError_ = e.what();
    }
}

void TInsUpdate::ShowConfigurationNotWritten() {
    if (keysNotWritten_.empty())
        return;
    std::string keys;
    for (const std::string& key : keysNotWritten_)
        keys += (keys.empty() ? "" : ", ") + key;
    // Keys are joined with ", " into one message; nothing is shown when every write succeeded.
    Session.ShowMessage(
        "FM3Update.Message.ConfigurationNotWritten", "Information", TranslateTitle, "", "&OK", "0",
        "The update run could not write the configuration " + Session.Options->ConfFileName + " (" +
            configurationError_ + "), so it does not record " + keys +
            ". The packages went into the databases as the server's log says.");
    // Clearing the list and error afterwards means a later run reports only its own failures.
    keysNotWritten_.clear();
    configurationError_.clear();
}

void TInsUpdate::Start(TServerUser&) {
    // Without a database or options the login gets no update run at all.
    if (!Session.Database || !Session.Options)
        return;
    DuePackageList(Session.Options->UpdateDir, Date(), DuePackages);
    const std::vector<std::string> files = FileNames(Session.Options->UpdateDir);
    // Any leftover mark counts, even one whose package is gone, so stale marks are still cleaned
    // up under the lock.
    const bool interrupted = std::any_of(files.begin(), files.end(), [](const std::string& name) {
        return EndsStr(RunningMarkSuffix, name);
    });
    if (DuePackages.Empty() && !interrupted)
        return;
    // The dictionary is made only when the session has none yet, dated today.
    if (!Session.DataDictionary)
        Session.DataDictionary =
            std::make_unique<TFQDataBase>(Date(), Session.Database.get());
    // The importer is rebuilt when it is bound to another connection or dictionary than the
    // session now holds.
    if (!Importer || Importer->Connection != Session.Database.get() ||
        Importer->FQDatabase != Session.DataDictionary.get())
        Importer = std::make_unique<TUpdate>(Session.Database.get(), Session.DataDictionary.get());
    // The lock lives in the production database, whichever database the login chose: runs
    // from both are kept apart by one lock.
    const std::string loggedInto = Session.Database->DatabasePath;
    SwitchDatabase(false);
    // Lock held elsewhere: the run is dropped and the login's database is restored when the switch
    // to production changed the path.
    if (!Importer->AcquireLock()) {
        Session.Log(2, "Update packages not applied", "the update lock is held by another run");
        DuePackages.Clear();
        if (Session.Database->DatabasePath != loggedInto)
            SwitchDatabase(true);
        return;
    }
    CurrentPackage.clear();
    if (interrupted) {
        // Only now, with the lock held, is no run of this server applying them.
        SetAsideInterrupted();
        // The folder is listed again because set-aside packages left it.
        DuePackageList(Session.Options->UpdateDir, Date(), DuePackages);
        // One that could not be moved keeps its mark, and is not tried while it has it.
        for (int i = DuePackages.Count() - 1; i >= 0; --i)
            if (FileExists(JoinPath(Session.Options->UpdateDir,
                                    DuePackages[i] + std::string(RunningMarkSuffix)))) {
                Session.Log(1, "Update package not applied: " + DuePackages[i],
                            "it was being checked or applied when the server stopped and cannot "
                            "be set aside");
                DuePackages.Delete(i);
            }
        // If nothing is left to apply after setting packages aside, the lock is released and the
        // login's database restored, and no form is opened.
        if (DuePackages.Empty()) {
            Importer->ReleaseLock();
            if (Session.Database->DatabasePath != loggedInto)
                SwitchDatabase(true);
            return;
        }
    }
    // Importer->Step is 0 here, so the first Step call extracts the first due package.
    Importer->Step = 0;
    // The work folder is "update" under the configured work folder, or under the session's temp
    // folder when none is configured; Extract empties it for each package.
    WorkFolder = JoinPath(Session.Options->WorkFolder.empty() ? Session.TempDir
                                                              : Session.Options->WorkFolder,
                          "update");
    PackageIndex = 0;
    FailedPackages.clear();
    DemoPass = false;
    // Creates the progress form on the client, hiding its cancel and bottom panels for the run.
    Session.AddOutput("Client._Create",
                      Variant::Array({Variant("TFormGauge"), Variant(""), Variant("FormGauge")}));
    Session.AddOutput("FormGauge.pnlCancel.Visible", Variant(false));
    Session.AddOutput("FormGauge.pnlBottom.Visible", Variant(false));
    Session.AddOutput("FormGauge.lblComments.Caption",
                      Variant(Word("FM3Update.FormGauge.pnlTop.lblComments.Caption",
                                   "Comments identifying changes")));
    Session.AddOutput("FormGauge.gbxProgress.Caption", Variant(""));
    Session.AddOutput("FormGauge._Resize", Variant(0));
    Session.AddOutput("FormGauge.Caption",
                      Variant(Word("FM3Update.FormGauge.Caption.1", "production mode") + " - " +
                              Word("FM3Update.FormGauge.Caption.2", "Maintenance table update")));
    Step(Session);
}

void TInsUpdate::SwitchDatabase(bool demo) {
    SelectDatabase(*Session.Database, demo, *Session.Options);
    // Code tables are found through the dictionary of the database now connected.
    if (Session.DataDictionary) {
        Session.DataDictionary->Clear();
        Session.DataDictionary->LoadDictionary();
    }
}

void TInsUpdate::Step(TServerUser&) {
    if (!Importer)
        return;
    if (PackageIndex >= DuePackages.Count()) {
        EndRun();
        return;
    }
    // A reference, so changing state here changes Importer->Step. This file sets it only to 0, 1,
    // 11, 28 and 29.
    int& state = Importer->Step;
    // After a failed file the rest of the package is not read: it is rolled back whole.
    if (state >= 1 && state <= 11 && Importer->FailedImports != failuresAtStart_)
        state = 28;
    switch (state) {
    case 0:
        Extract();
        break;
    case 1:
        Importer->UpdateStructure(Session, JoinPath(WorkFolder, "structure.umn"),
                                  "Update structure ...  ");
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
        // State 2 reads the first language file and state 9 the eighth; each is read with that
        // file's language id.
        const TLanguageFile& file = LanguageFiles[static_cast<std::size_t>(state - 2)];
        Importer->UpdateDic(Session, JoinPath(WorkFolder, file.File), file.Language);
        break;
    }
    case 10:
        // The file list is built for the current pass, since the filter depends on DemoPass.
        PackageFileList(WorkFolder, DemoPass, PackageFiles);
        state = 11;
        // State 11 runs at once in this same request, with no client round trip.
        Step(Session);
        break;
    case 11:
        NextFile();
        break;
    case 28: {
        // A package is whole only when extraction succeeded and no import failed during it.
        bool whole = PackageOk && Importer->FailedImports == failuresAtStart_;
        // The record goes in with the package, in its transaction: a stop after the commit
        // finds the package recorded and does not apply it again.
        if (whole) {
            try {
                // The package's record goes into the same transaction, so a commit stores the
                // package and its record together or neither.
                const std::string stamp =
                    PackageStamp(JoinPath(Session.Options->UpdateDir, CurrentPackage));
                if (stamp.empty())
                    throw EImportException("the package file cannot be read");
                Importer->RecordPackage(CurrentPackage, stamp);
            } catch (const std::exception& e) {
                Session.Log(1, "Update package not recorded, so not applied: " + CurrentPackage,
                            e.what());
                whole = false;
            }
        }
        // The result of ending the transaction becomes PackageOk, so a failed commit turns a whole
        // package into a failed one.
        PackageOk = Importer->EndPackageTransaction(Session, whole);
        if (PackageOk) {
            // Last Update is written only for a committed package with a date in its name, stored
            // as the integer part of the TDateTime.
            if (const std::optional<TDateTime> date = PackageDate(CurrentPackage))
                WriteConfiguration("[Live Update] Last Update", [&](TIniFile& conf) {
                    conf.WriteInteger("Live Update", "Last Update", static_cast<int>(*date));
                });
        }
        // Callback hands control back to the client; the next request runs EndPackage.
        state = 29;
        Callback(Session);
        break;
    }
    case 29:
        EndPackage();
        break;
    default:
        // States without an action.
        break;
    }
}

void TInsUpdate::Extract() {
    // PackageIndex indexes DuePackages; EndPackage advances it.
    CurrentPackage = DuePackages[PackageIndex];
    Importer->PackageName = PackageAndReason({});
    // The mark is written before any work on the package, so a server that stops during extraction
    // or import leaves it behind.
    WriteRunningMark();
    // Failures are counted from this baseline, so failures in earlier packages do not count
    // against this one.
    failuresAtStart_ = Importer->FailedImports;
    PackageOk = false;
    PackageRefused = false;
    RefusalReason.clear();
    MaintenanceID.clear();
    // The work folder is emptied and made again, so files from the previous package cannot be
    // imported with this one.
    DeleteFolderTree(WorkFolder, true);
    ForceDirectories(WorkFolder);
    const std::string package = JoinPath(Session.Options->UpdateDir, CurrentPackage);
    Session.AddOutput("FormGauge._Show", Variant(""));
    try {
        // A non-zip file, or one whose maintenance id cannot be read, is refused. Refused packages
        // are not counted as failed and are deleted in the demonstration pass.
        if (!IsZipFile(package))
            throw EImportException("not a zip file");
        TUpdate::GetMaintenanceID(package, MaintenanceID);
    } catch (const std::exception& e) {
        PackageRefused = true;
        RefusalReason = e.what();
        Session.Log(1, "Update package skipped: " + PackageAndReason(RefusalReason), {});
    }
    if (!PackageRefused) {
        // Each database records the packages it took; production also heeds the records an
        // earlier program kept in the settings.
        const std::string stamp = PackageStamp(package);
        bool applied = false;
        try {
            // An empty stamp means not applied. The settings record counts only in production and
            // only when its stamp equals the file's stamp, so a new file under an old name is
            // applied again.
            applied = !stamp.empty() &&
                      (Importer->PackageApplied(CurrentPackage, stamp) ||
                       (!DemoPass && TIniFile(Session.Options->ConfFileName)
                                             .ReadString(AppliedToProduction, CurrentPackage,
                                                         "") == stamp));
        } catch (const std::exception& e) {
            Session.Log(1,
                        "Update package not applied, its record cannot be read: " +
                            PackageAndReason(e.what()),
                        {});
            // An unreadable record skips the package with PackageOk false, so EndPackage counts it
            // as failed and keeps it for the next run.
            Importer->Step = 29;
            Callback(Session);
            return;
        }
        if (applied) {
            Session.Log(1,
                        DemoPass ? "Update package already applied to the demo database"
                                 : "Update package already applied to production, left for "
                                   "the demo database",
                        CurrentPackage);
            // PackageOk true with no transaction: EndPackage treats the package as taken, and the
            // demonstration pass deletes it once it is applied there too.
            PackageOk = true;
            Importer->Step = 29;
            Callback(Session);
            return;
        }
    }
    // A package that failed in production is skipped in the demonstration pass with PackageOk
    // false, so both databases stay on the same set of packages.
    if (!PackageRefused && DemoPass && FailedPackages.count(CurrentPackage)) {
        // Both databases get the same packages: one that failed in production waits for the
        // next run in the demo database too.
        Importer->Step = 29;
        Callback(Session);
        return;
    }
    if (!PackageRefused) {
        // Entries land flattened in the work folder; two of one name in any case would
        // overwrite each other, so such a package is refused.
        TStringList names;
        // For example, "a/Data.DAT" and "b\data.dat" both become "data.dat". Such a package is not
        // refused; it fails, is kept and is tried again next run.
        ListZip(package, names);
        std::set<std::string> seen;
        bool duplicate = false;
        for (int i = 0; i < names.Count(); ++i) {
            const std::string base = LowerCase(ExtractFileName(StringReplace(names[i], "\\", "/")));
            if (!base.empty() && !seen.insert(base).second)
                duplicate = true;
        }
        const TZipExtraction extraction =
            duplicate ? TZipExtraction{"duplicate entry names", {}}
                      : ExtractZipBounded(package, WorkFolder, PackageLimits());
        if (extraction.Ok()) {
            PackageOk = true;
            // The transaction is opened only after a successful extraction; a failed extraction
            // goes to 29 without one.
            Importer->StartPackageTransaction();
            const std::string comments = FindAnyCase(WorkFolder, "comments.txt");
            // Falls back to the plain path when the zip has no comments file in any case.
            Importer->ShowComments(Session, comments.empty() ? JoinPath(WorkFolder, "comments.txt")
                                                             : comments);
        } else {
            Session.Log(1, "Update package not extracted: " + PackageAndReason(extraction.Error),
                        {});
        }
    }
    // State 1 starts the structure update; state 29 ends the package without a commit step.
    Importer->Step = PackageOk ? 1 : 29;
    Callback(Session);
}

void TInsUpdate::NextFile() {
    // Once every file is consumed, state 28 commits or rolls back the package.
    if (PackageFiles.Empty()) {
        Importer->Step = 28;
        Callback(Session);
        return;
    }
    const std::string name = PackageFiles[0];
    // Each call consumes the head of the list, so a failed or skipped file is never read twice.
    PackageFiles.Delete(0);
    const std::string file = JoinPath(WorkFolder, name);
    if (PassesFilter(name, DemoPass)) {
        const std::string caption =
            SameText(name.substr(0, 9), "fmmnt.umn")
                ? Word("FM3Update.Message.5", "Updating common maintenance table ...  ")
                : StringReplace(Word("FM3Update.Message.6", "Updating %s maintenance table ...  "),
                                "%s", name.substr(0, name.size() > 7 ? name.size() - 7 : 0));
        Importer->UpdateMainten(Session, file, caption);
    } else if (Extension(name) == ".dat") {
        const std::string caption =
            SameText(name, "pctdtuvo.dat")
                ? Word("FM3Update.Message.8", "Updating Demand PCT Fees ...  ")
                : StringReplace(Word("FM3Update.Message.9", "Updating %s Fees "), "%s",
                                name.substr(0, name.size() > 8 ? name.size() - 8 : 0));
        Importer->ImportFees(Session, file, caption);
    } else {
        // Files of the other pass, such as ".demo" in production, are skipped by running the next
        // step at once.
        Step(Session);
    }
}

void TInsUpdate::EndPackage() {
    RemoveRunningMark();
    Importer->Step = 0;
    // Failures that arrived after state 28 also count against the package.
    PackageOk = PackageOk && Importer->FailedImports == failuresAtStart_;
    if (!PackageOk && !PackageRefused) {
        // The demonstration pass holds back a package that production did not take whole.
        const bool heldBack = DemoPass && FailedPackages.count(CurrentPackage) > 0;
        FailedPackages.insert(CurrentPackage);
        Session.Log(1,
                    "Update package not applied whole, kept for the next run: " +
                        PackageAndReason(heldBack ? "held back, since production did not take "
                                                    "it whole and both databases take the same "
                                                    "packages"
                                                  : ""),
                    {});
    }
    const std::string package = JoinPath(Session.Options->UpdateDir, CurrentPackage);
    // A package leaves the folder after both passes applied it, or when it is no package.
    if (DemoPass && (PackageRefused || (PackageOk && !FailedPackages.count(CurrentPackage)))) {
        std::error_code ec;
        std::filesystem::remove(package, ec);
        // The legacy production record is deleted along with the file; a failure to write it is
        // reported at the end of the run.
        WriteConfiguration(
            "[" + std::string(AppliedToProduction) + "] " + CurrentPackage, [&](TIniFile& conf) {
                if (!conf.ReadString(AppliedToProduction, CurrentPackage, "").empty())
                    conf.DeleteKey(AppliedToProduction, CurrentPackage);
            });
        if (PackageRefused)
            Session.Log(1, "Refused update package deleted: " + PackageAndReason(RefusalReason),
                        {});
    }
    // A configuration that cannot be written does not stop the run: the demonstration
    // database still gets the package.
    if (PackageOk && !MaintenanceID.empty())
        WriteConfiguration("[Maintenance] " + MaintenanceID, [&](TIniFile& conf) {
            conf.WriteString("Maintenance", MaintenanceID, "1");
        });
    Importer->PackageName.clear();
    ++PackageIndex;
    // After the last package of production, the same list runs again against the demonstration
    // database from index 0.
    if (PackageIndex >= DuePackages.Count()) {
        if (!DemoPass) {
            DemoPass = true;
            SwitchDatabase(true);
            Session.AddOutput("FormGauge.Caption",
                              Variant(Word("FM3Update.FormGauge.Caption.3", "demo mode") + " - " +
                                      Word("FM3Update.FormGauge.Caption.4",
                                           "Maintenance table update")));
            PackageIndex = 0;
        } else if (!SameText(Session.Options->GetClientValue("LastAccountBase"), "demo")) {
            SwitchDatabase(false);
        }
    }
    // PackageIndex stays past the end after the demonstration pass, so the next Step ends the run.
    Callback(Session);
}

void TInsUpdate::EndRun() {
    Importer->Step = 0;
    // The closing form is shown only when packages were due; it is shown modal, then freed.
    if (!DuePackages.Empty()) {
        Session.AddOutput("FormGauge.Visible", Variant(false));
        Session.AddOutput("FormGauge.gbxProgress.Visible", Variant(false));
        Session.AddOutput("FormGauge.pnlBottom.Visible", Variant(true));
        Session.AddOutput("FormGauge.gbxProgress.Visible", Variant(true));
        Session.AddOutput("FormGauge._Resize", Variant(0));
        Session.AddOutput("FormGauge._ShowModal", Variant(0));
        Session.AddOutput("FormGauge._Free", Variant(0));
    }
    ShowConfigurationNotWritten();
    DuePackages.Clear();
    // The lock is released only after the list is cleared and any configuration failures are
    // reported.
    Importer->ReleaseLock();
}

// ---------------------------------------------------------------- TFormInsUpdate

TInsUpdate* UpdateDriverOf(TServerUser& session) {
    // Null when the session is not a TUser or its UpdateImport is not a TInsUpdate, and the
    // handlers then do nothing.
    auto* user = dynamic_cast<TUser*>(&session);
    return user ? dynamic_cast<TInsUpdate*>(user->UpdateImport.get()) : nullptr;
}

TFormInsUpdate::TFormInsUpdate() {
    // Each client callback advances the state machine by one step.
    RegisterHandler(NextStepEvent, [](TServerUser& session) {
        if (TInsUpdate* driver = UpdateDriverOf(session))
            driver->Step(session);
    });
    // Each progress and next-table event of the importer is mapped to its member function on
    // TUpdate.
    const std::pair<const char*, void (TUpdate::*)(TServerUser&)> events[] = {
        {"OnProgress_DicLoad", &TUpdate::OnProgress_DicLoad},
        {"OnMaxValue_DicLoad", &TUpdate::OnMaxValue_DicLoad},
        {"OnProgress_DicSave", &TUpdate::OnProgress_DicSave},
        {"OnMaxValue_DicSave", &TUpdate::OnMaxValue_DicSave},
        {"OnProgress_Table", &TUpdate::OnProgress_Table},
        {"OnMaxValue_Table", &TUpdate::OnMaxValue_Table},
        {"case_Mainten", &TUpdate::NextMaintenTable},
        {"ModalResult_FeeImp", &TUpdate::ModalResult_FeeImp},
        {"OnProgress_FeeImp", &TUpdate::OnProgress_FeeImp},
        {"OnMaxValue_FeeImp", &TUpdate::OnMaxValue_FeeImp},
        {"OnProgress_Structure", &TUpdate::OnProgress_Structure},
        {"OnMaxValue_Structure", &TUpdate::OnMaxValue_Structure},
        {"case_Structure", &TUpdate::NextStructureTable},
    };
    for (const auto& [name, operation] : events)
        RegisterHandler(name, [operation = operation](TServerUser& session) {
            TInsUpdate* driver = UpdateDriverOf(session);
            // Events that arrive after the importer is gone are ignored.
            if (driver && driver->Importer)
                (driver->Importer.get()->*operation)(session);
        });
}

} // namespace eqir
