// Filling the main window's folder tree from 5,000 folders on one core: the administrator (all
// folders) and a user who sees the folders he owns or that are linked to his groups while the
// folder manager is on. The figure is the fastest of five fills, OUTPUT items included.

#include "../data/bench_database.h"
#include "app/session/example_application.h"
#include "app/grid/folder_tree.h"
#include "app/session/user.h"
#include "best_seconds.h"
#include "program_root.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

using namespace eqir;

namespace {

constexpr int Folders = 5000;
constexpr int TopLevel = 500;
constexpr int FirstFolder = 70001;
constexpr int Member = 61001;
constexpr int Group = 61100;

/// Folders: the first TopLevel at the top or under Templates, each further one below an
/// earlier folder; every second one owned by the member, every fifth linked to his group.
bool FillFolders(TLocalDataSet& db) {
    db.StartTransaction();
    TLocalQuery folder(&db), owner(&db), link(&db);
    folder.SetSQL("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) "
                  "VALUES (:UID, :PARENT, :NAME, 'Folder', 6)");
    owner.SetSQL("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (:UID, 209, :OWNER)");
    link.SetSQL("INSERT INTO UInherit (UID, UIDP) VALUES (:UID, :GROUP)");
    for (int i = 0; i < Folders; ++i) {
        const int id = FirstFolder + i;
        int parent = i % 10 == 0 ? TemplatesFolderId : 0;
        if (i >= TopLevel)
            parent = FirstFolder + (i * 7919) % i;
        folder.ParamByName("UID").SetAsInteger(id);
        folder.ParamByName("PARENT").SetAsInteger(parent);
        folder.ParamByName("NAME").SetAsString("Folder " + std::to_string(i));
        folder.ExecSQL();
        owner.ParamByName("UID").SetAsInteger(id);
        owner.ParamByName("OWNER").SetAsInteger(i % 2 ? Member : AdministratorUserId);
        owner.ExecSQL();
        if (i % 5 == 0) {
            link.ParamByName("UID").SetAsInteger(id);
            link.ParamByName("GROUP").SetAsInteger(Group);
            link.ExecSQL();
        }
    }
    db.Commit();
    return db.ExecSQL("INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61001, 'member', "
                      "4, 0)") &&
           db.ExecSQL("INSERT INTO EUsers (UID, UName, UType, UIDParent) VALUES (61100, 'group', "
                      "20, 0)") &&
           db.ExecSQL("INSERT INTO UInherit (UID, UIDP) VALUES (61001, 61100)");
}

int CountNodes(const Te3_TreeNodeServer& node) {
    int n = node.GetCount();
    for (int i = 0; i < node.GetCount(); ++i)
        n += CountNodes(*node.GetItem(i));
    return n;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-folder-tree-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/folders.fdb";
    int status = 0;
    {
        auto seed = bench::OpenBenchDatabase(path);
        if (!seed || !FillFolders(*seed)) {
            std::printf("cannot fill the folders\n");
            return 1;
        }
        seed->SetFolderManagerEnabled(true);

        bench::PinToCore(0);
        TExampleApplication app(nullptr, [] { return true; });
        for (const int uid : {AdministratorUserId, Member}) {
            auto user = std::dynamic_pointer_cast<TUser>(app.AddUser());
            user->IsLoggedIn = true;
            user->Database = bench::OpenBenchDatabase(path);
            user->TVROUser::UserID = uid;
            user->FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(*user, "trvFolders");
            const double best = bench::BestSeconds(
                [&] {
                    user->Output.Clear();
                    user->FolderTree->Reload();
                },
                5);
            const int nodes = CountNodes(*user->FolderTree);
            std::printf("InitTree, %d folders, %s: %.2f ms (%d nodes, %d OUTPUT items)\n", Folders,
                        uid == Member ? "member, folder manager on" : "administrator", best * 1000,
                        nodes, user->Output.Count());
            if (uid == AdministratorUserId && nodes < Folders)
                status = 1;
            user->FolderTree.reset();
            app.RemoveUser(*user);
        }
    }
    std::filesystem::remove_all(root);
    return status;
}
