// Figures of the administration window on one core, embedded, driven in process as the GUI
// engine drives it: the opening (window, five frames, each grid's set-up and first page) with
// its answer bytes at 1,000, 10,000 and 100,000 persons; Save All with one changed person;
// the add-members dialog listing 10,000 persons; a group row click in the Folders frame with
// 1,000 linked folders; a search over the five lists. isql-fb running the opening's main
// statements (lists' counts and first pages, the privilege and folder trees, the folder
// summary) 20 times in one script, its connect-only run subtracted, anchors the opening.

#include "admin/admin_services.h"
#include "admin/screens/admin_screens.h"
#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/base_user_data_list.h"
#include "admin/screens/form_admin.h"
#include "admin_bench_session.h"
#include "app/main_window/main_form.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "best_seconds.h"

#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace eqir;

namespace {

constexpr int FirstPerson = 100000;
constexpr int FirstGroup = 300000;   // 1,000 groups
constexpr int FirstProfile = 310000; // 200 profiles
constexpr int FirstFolder = 320000;  // 5,000 folders; the first 1,000 linked to the first group
constexpr int PageRows = 40;

/// The application object of the benchmark: the program's screens, nothing logged.
class TWindowHost : public TSessionHost {
public:
    explicit TWindowHost(const TSessionServices& services) {
        screens_.push_back(std::make_unique<TFormMain>());
        for (const auto& [name, factory] : services.Screens)
            screens_.push_back(factory());
        for (const auto& s : screens_)
            pointers_.push_back(s.get());
    }
    void Log(int, std::string_view) override {}
    int GetDebugLevel() const override { return 1; }
    std::span<TServerForm* const> Screens() const override { return pointers_; }
    // Every client is marked logged in at start-up.
    void ClientInit(TServerUser& user) override { user.IsLoggedIn = true; }
    void ClientMessage(TServerUser&) override {}
    bool IsTrustedPeer(std::string_view) const override { return true; }
    const TSessionDictionaries* Dictionaries() const override { return nullptr; }

private:
    std::vector<std::unique_ptr<TServerForm>> screens_;
    std::vector<TServerForm*> pointers_;
};

// Persons fromPerson to toPerson-1 are always added. Groups, profiles, folders and links are added
// only when rest is true, which is on the first seed.
void Seed(TLocalDataSet& db, int fromPerson, int toPerson, bool rest) {
    db.StartTransaction();
    {
        bench::TRowSeeder s(db);
        auto add = [&s](int uid, int type, int parent) { s.Add(uid, type, parent); };
        auto join = [&s](int c, int p) { s.Join(c, p); };
        for (int i = fromPerson; i < toPerson; ++i)
            add(FirstPerson + i, KindPerson, 0);
        if (rest) {
            for (int g = 0; g < 1000; ++g)
                add(FirstGroup + g, KindGroup, 0);
            for (int p = 0; p < 200; ++p) {
                add(FirstProfile + p, KindProfile, 0);
                // Unlike the principals bench, each profile is joined with one group, 300000 + p,
                // and then 20111 is joined with it.
                join(FirstProfile + p, FirstGroup + p);
                join(20111, FirstProfile + p);
            }
            // A folder f from 100 up hangs under FirstFolder + f % 100, for example f = 250 under
            // 320050.
            for (int f = 0; f < 5000; ++f)
                add(FirstFolder + f, KindFolder, f < 100 ? 0 : FirstFolder + f % 100);
            for (int f = 0; f < 1000; ++f)
                join(FirstFolder + f, FirstGroup);
        }
    }
    db.Commit();
}

/// One session of the administrator with the program's services.
struct TWindowSession {
    // Logs in, opens the database with the given credentials, takes the administrator's user id,
    // and turns on the user management and folder manager options. It also registers the
    // dictionary text for "LibAdmin.Const.1".
    TWindowSession(TWindowHost& host, std::shared_ptr<TSessionServices> services,
                   const std::string& path)
        : User(&host, std::move(services)) {
        User.IsLoggedIn = true;
        User.OpenDatabase(path, {"SYSDBA", "bench"});
        User.TVROUser::UserID = AdministratorUserId;
        User.Options->UserManagement = true;
        User.Options->FolderManager = true;
        User.DictionaryWord("LibAdmin.Const.1", "User Administration");
    }
    /// Sends one event with its values; returns the answer's bytes.
    std::size_t Send(const std::string& event,
                     const std::vector<std::pair<std::string, std::string>>& values = {}) {
        // Input and output are cleared first so that no value or answer from the previous event
        // carries over.
        User.Input.Clear();
        User.Output.Clear();
        for (const auto& [name, value] : values)
            User.SetInput(name, Variant(value));
        User.DispatchEvent(event);
        // The answer's size is the length of the stored output list's text. Output is cleared
        // again afterwards, so a later Send measures only its own answer.
        const std::size_t bytes = User.StoreOutputList()->Lines.Text().size();
        User.Output.Clear();
        return bytes;
    }
    TUser User;
};

/// The opening as the client runs it; returns its answer bytes.
std::size_t Open(TWindowSession& s) {
    // This is the sequence the client runs: menu click, form creation and show, then each
    // AdminGrids list's grid set-up and first 40 rows. The four frames' Init2 follows, then a
    // click on row 0 of the groups-folders grid. The result is the sum of all answer bytes.
    std::size_t bytes = s.Send("FMFrmMain_mniAdministration_OnClick");
    bytes += s.Send("FormAdmin_OnCreate");
    bytes += s.Send("FormAdmin_OnShow");
    for (const auto& [list, grid] : AdminGrids) {
        bytes += s.Send(std::string("DLS_") + list + "_OnInitGrid", {{"Table", grid}});
        bytes += s.Send(std::string("DLS_") + list + "_OnGetData",
                        {{"BeginRow", "0"}, {"Count", std::to_string(PageRows)}, {"Col", "3"}});
    }
    for (const char* frame : {"FrameUsers", "FrameGroups", "FrameProfiles", "FrameMapping"})
        bytes += s.Send(std::string(frame) + "_Init2");
    bytes += s.Send("FrameFolders_sgdGroupsFolders_OnDLClick", {{"sgdGroupsFolders._Row", "0"}});
    return bytes;
}

// The administration form is closed, then the second menu item is clicked.
void Close(TWindowSession& s) {
    s.Send("FormAdmin_OnClose");
    s.Send("FMFrmMain_mniAdministration2_OnClick");
}

// Returns the first row whose uid matches, or -1 if none does.
std::int32_t RowOf(TBaseUserDataList& list, std::int32_t uid) {
    for (std::int32_t row = 0; row < list.RowCount(); ++row)
        if (list.MoveToRow(row) == uid)
            return row;
    return -1;
}

double Ms(double seconds) {
    return seconds * 1000;
}

/// The opening's main statements run by isql-fb, per run.
double IsqlOpeningSeconds(const std::string& dir, const std::string& db) {
    const std::string head = bench::IsqlConnect(db);
    std::ofstream(dir + "/connect.sql") << head;
    std::ofstream run(dir + "/opening.sql");
    run << head << "OUTPUT /dev/null;\n";
    // The connect-only time is subtracted once, then the result is divided over the 20 runs.
    constexpr int Runs = 20;
    for (int i = 0; i < Runs; ++i) {
        run << "SELECT COUNT(*) FROM eusers WHERE utype = 4;\n"
            << "SELECT FIRST " << PageRows
            << " * FROM eusers WHERE utype = 4 ORDER BY ufirstname, ulastname;\n";
        // Groups for three frames, then profiles.
        for (const int kind : {20, 20, 20, 21})
            run << "SELECT COUNT(*) FROM eusers WHERE utype = " << kind << ";\n"
                << "SELECT FIRST " << PageRows << " * FROM eusers WHERE utype = " << kind
                << " ORDER BY uname;\n";
        // These three statements are sent as literal text, the same in each run.
        run << "SELECT u.* FROM eusers u WHERE u.utype = 22 ORDER BY u.uidparent, u.uname;\n"
            << "SELECT UID, UIDParent, UName FROM EUsers WHERE (UType = 6) AND (UID>50010 OR "
               "UID<50000) ORDER BY UIDPARENT, UName;\n"
            << "SELECT e.UID, e.UIDParent, e.UName FROM EUsers e JOIN (SELECT p.UID FROM UPerm p "
               "WHERE p.UID_OBJ = 209 AND p.UID_OWNER = 50015 UNION SELECT ui.UID FROM uinherit "
               "ui JOIN u_p_groups_parent(30000) folders ON folders.id_parent = ui.uidp UNION "
               "SELECT ui.UID FROM uinherit ui WHERE ui.uidp = 30000) ids ON ids.UID = e.UID "
               "WHERE e.UType = 6 AND (e.UID > 50010 OR e.UID < 50000) ORDER BY e.UIDParent, "
               "e.UName;\n";
    }
    run.close();
    const double connect = bench::IsqlSeconds(dir + "/connect.sql");
    return (bench::IsqlSeconds(dir + "/opening.sql") - connect) / Runs;
}

} // namespace

int main() {
    // Both registrations must come before the host, whose constructor makes one screen from each
    // factory in services.Screens.
    auto services = std::make_shared<TSessionServices>();
    RegisterAdminServices(*services);
    RegisterAdministrationServices(*services);
    TWindowHost host(*services);
    bench::TAdminBenchDatabase database("eqir-admin-window-bench",
                                        [](TLocalDataSet& db) { Seed(db, 0, 1000, true); });
    if (!database.Ready)
        return 1;
    int seeded = 1000;
    double lastOpening = 0;
    // Larger counts seed only the difference, on a connection of their own. That connection is
    // closed when the if block ends, before the session opens.
    for (const int persons : {1000, 10000, 100000}) {
        if (persons > seeded) {
            auto db = bench::OpenBenchDatabase(database.Path);
            Seed(*db, seeded, persons, false);
            seeded = persons;
        }
        // Each count gets a fresh session, opened after its seeding.
        TWindowSession s(host, services, database.Path);
        std::size_t bytes = 0;
        // Every run opens and closes, so the figure includes closing. bytes keeps the answer size
        // from the last run.
        const double opening = bench::BestSeconds(
            [&] {
                bytes = Open(s);
                Close(s);
            },
            3);
        std::printf("opening at %d persons: %.2f ms (with closing), %zu answer bytes\n",
                    persons + 1, Ms(opening), bytes);
        lastOpening = opening;
        // The remaining figures are taken only at 10,000 persons.
        if (persons != 10000)
            continue;
        // The window is opened again outside the timed runs so the administration's lists exist
        // for RowOf.
        Open(s);
        auto& admin = static_cast<TAdmin&>(*s.User.Admin);
        const std::string row = std::to_string(RowOf(*admin.Users, FirstPerson + 5));
        // round is incremented on each run, giving names Changed1, Changed2, Changed3, so every
        // Save All has a real change.
        int round = 0;
        const double save = bench::BestSeconds(
            [&] {
                s.Send("FrameUsers_edtUsersFirstName_OnExit",
                       {{"sgdUsers._Row", row},
                        {"edtUsersFirstName.Text", "Changed" + std::to_string(++round)}});
                s.Send("FormAdmin_btnSaveAll_OnClick");
                for (const char* frame :
                     {"FrameProfiles", "FrameGroups", "FrameUsers", "FrameMapping", "FrameFolders"})
                    s.Send(std::string(frame) + "_ReloadData");
            },
            3);
        std::printf("Save All with one changed person, its five reloads and LocateAll: %.2f ms\n",
                    Ms(save));
        s.Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "1"}});
        // The groups row is looked up after the switch to look bar button 1.
        const std::string groupRow = std::to_string(RowOf(*admin.Groups, FirstGroup + 999));
        const double dialog = bench::BestSeconds(
            [&] {
                s.Send("FrameGroups_mniGroupsAddUsers1_OnClick", {{"sgdGroups._Row", groupRow}});
                bytes = s.Send("FormAddObjectDialog_OnCreate");
                // A ModalResult of 2 closes the dialog without adding anyone, so every run lists
                // the same persons.
                s.Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "2"}});
            },
            3);
        std::printf("add-members dialog listing %d persons: %.2f ms, %zu answer bytes\n",
                    persons + 1, Ms(dialog), bytes);
        s.Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "4"}});
        // Group 300000's row is looked up after the switch to button 4; it has the 1,000 linked
        // folders.
        const std::string folderRow = std::to_string(RowOf(*admin.FolderGroups, FirstGroup));
        const double click = bench::BestSeconds(
            [&] {
                s.Send("FrameFolders_sgdGroupsFolders_OnDLClick",
                       {{"sgdGroupsFolders._Row", folderRow}});
            },
            3);
        std::printf("Folders frame row click, a group with 1,000 folders: %.2f ms\n", Ms(click));
        const double search = bench::BestSeconds(
            [&] {
                s.Send("FormAdmin_btnFind_OnClick", {{"edtFind.Text", "row1234"}});
            },
            3);
        std::printf("search over the five lists: %.2f ms\n", Ms(search));
        // Clearing the search text restores the full lists before closing.
        s.Send("FormAdmin_btnFind_OnClick", {{"edtFind.Text", ""}});
        Close(s);
    }
    // isql-fb opens the file itself: every connection of ours has ended.
    const double isql = IsqlOpeningSeconds(database.Folder, database.Path);
    std::printf("isql-fb, the opening's statements at 100,001 persons: %.2f ms per run\n",
                Ms(isql));
    // lastOpening holds the 100,000-person opening.
    std::printf("ours / isql-fb at 100,001 persons: %.2f\n", isql > 0 ? lastOpening / isql : 0.0);
    ShutdownDatabaseEngine();
    // The exit status is always 0; no figure here is checked.
    return 0;
}
