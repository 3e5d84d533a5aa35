#pragma once
/// The update driver: at an administrator's login, every due update package of the update
/// folder is unpacked and its files imported, first into the production database and then
/// into the demo database, one file per round of the client's progress dialog.

#include "app/services/session_services.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "server/session/server_form.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace eqir {

class TUpdate;
class TUser;

/// The date a package's name begins with (YYYYMMDD); none when it is no date.
std::optional<TDateTime> PackageDate(std::string_view fileName);
/// The "*.zip" files of the folder whose date is not after `today`, sorted by name.
void DuePackageList(const std::string& folder, TDateTime today, TStringList& packages);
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
    /// Packages that failed in the production pass; the demo pass keeps their files.
    std::set<std::string> FailedPackages;

private:
    void Extract();
    void NextFile();
    void EndPackage();
    void EndRun();
    /// Switches the connection and reloads the dictionary from the database now connected.
    void SwitchDatabase(bool demo);
    std::string Word(const std::string& key, const std::string& def);
    int failuresAtStart_ = 0;
};

/// "FrmInsUpdate": the progress dialog's events, forwarded to the session's importer.
class TFormInsUpdate : public TServerForm {
public:
    TFormInsUpdate();
};

/// The session's update driver; null outside a file-manager session.
TInsUpdate* UpdateDriverOf(TServerUser& session);

} // namespace eqir
