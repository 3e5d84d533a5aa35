#pragma once
/// The update driver: at an administrator's login, every due update package of the update
/// folder is unpacked and its files imported, first into the production database and then
/// into the demo database, one file per round of the client's progress dialog.
///
/// A package that was being checked or applied when the server died (a crash of the database
/// engine over it, a kill) is not tried again by itself. The driver alone keeps these states,
/// in the update folder, while it holds the update lock:
///   - due: "<package>" in the update folder;
///   - running: "<package>" and its mark "<package>.running" beside it, written before the
///     package's first step in each pass and removed after its last one (also when the session
///     ends mid-package);
///   - set aside: a mark found at a run's start (no run of this server holds it any more) moves
///     its package into the folder "set-aside" of the update folder, logged and told to the
///     administrator, and the mark goes. Moved back into the update folder, it is due again.
///   - held back: a package that cannot be moved (set-aside is a file or a link, the move
///     fails) keeps its mark and stays out of every run; each run's start tries the move
///     again and tells the administrator once more.

#include "app/services/session_services.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "server/session/server_form.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TIniFile;

class TUpdate;
class TUser;

/// The date a package's name begins with (YYYYMMDD); none when it is no date.
std::optional<TDateTime> PackageDate(std::string_view fileName);
/// The "*.zip" files of the folder whose date is not after `today`, sorted by name.
void DuePackageList(const std::string& folder, TDateTime today, TStringList& packages);
/// The marks of packages a run was checking or applying, and the folder of the update folder
/// that packages left running are moved to.
inline constexpr std::string_view RunningMarkSuffix = ".running";
inline constexpr std::string_view SetAsideFolderName = "set-aside";
/// What became of a package found with its running mark.
struct TSetAsidePackage {
    /// Its name in the update folder.
    std::string Package;
    /// The file it was moved to; empty when it was held back.
    std::string MovedTo;
    /// Why it could not be moved (empty when it was).
    std::string Failure;
    bool operator==(const TSetAsidePackage&) const = default;
};
/// Moves each package of `folder` whose running mark is there into its set-aside folder (a
/// package of that name there already is kept: the newcomer gets a number after its name) and
/// removes the marks of the packages moved and of marks without a package. A set-aside that is
/// not a plain folder (a link, a file) takes nothing. The packages found, sorted by name.
std::vector<TSetAsidePackage> SetAsideInterruptedPackages(const std::string& folder);
/// Whether a code-table file's extension belongs to the pass: ".umn" always, ".prod" in the
/// production pass, ".demo" in the demo pass (any case).
bool PassesFilter(std::string_view fileName, bool demoPass);
/// The code-table and fee files of an unpacked package for a pass, sorted: "fmmnt.umn",
/// "*mnt.umn*" files that pass the filter, "*tuvo.dat" files.
void PackageFileList(const std::string& folder, bool demoPass, TStringList& files);

class TInsUpdate final : public IUpdateImport {
public:
    explicit TInsUpdate(TUser& session);
    /// Releases the update lock, so a session that ends mid-run never blocks later runs.
    ~TInsUpdate() override;

    void Start(TServerUser& session) override;
    void Step(TServerUser& session) override;

    TUser& Session;
    int PackageIndex = 0;
    TStringList DuePackages;
    std::string WorkFolder;
    std::string CurrentPackage;
    std::string MaintenanceID;
    std::unique_ptr<TUpdate> Importer;
    TStringList PackageFiles;
    bool DemoPass = false;
    /// The current package was unpacked and every import of it succeeded so far in this pass.
    bool PackageOk = false;
    /// The current package is no update package (not a zip, wrong signature).
    bool PackageRefused = false;
    /// Why the current package was refused, for the line of its removal.
    std::string RefusalReason;
    /// Packages that failed in the production pass; the demo pass keeps their files.
    std::set<std::string> FailedPackages;

private:
    void Extract();
    void NextFile();
    void EndPackage();
    void EndRun();
    /// Switches the connection and reloads the dictionary from the database now connected.
    void SwitchDatabase(bool demo);
    /// Writes the running mark of CurrentPackage; RemoveRunningMark removes the mark this
    /// driver wrote.
    void WriteRunningMark();
    void RemoveRunningMark();
    /// Sets aside the packages a run left running, logs them and tells the administrator.
    void SetAsideInterrupted();
    std::string Word(const std::string& key, const std::string& def);
    /// "<package> in production" or "... in the demonstration database", and ": <reason>".
    std::string PackageAndReason(const std::string& reason) const;
    /// Writes `key` of the configuration with `write`; one that fails is logged and told to
    /// the Administrator at the run's end, and the run goes on.
    void WriteConfiguration(const std::string& key, const std::function<void(TIniFile&)>& write);
    /// Tells the Administrator which keys the run could not write into the configuration.
    void ShowConfigurationNotWritten();
    int failuresAtStart_ = 0;
    /// The keys this run could not write into the configuration, and the last reason.
    std::vector<std::string> keysNotWritten_;
    std::string configurationError_;
    /// The package whose running mark this driver wrote and has not removed yet.
    std::string markedPackage_;
};

/// "FrmInsUpdate": the progress dialog's events, forwarded to the session's importer.
class TFormInsUpdate : public TServerForm {
public:
    TFormInsUpdate();
};

/// The session's update driver; null outside a file-manager session.
TInsUpdate* UpdateDriverOf(TServerUser& session);

} // namespace eqir
