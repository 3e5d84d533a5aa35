// The signing dialog's tree filled from 1,000 Person rows of one application and from an
// "internal.xml" holding 1,000 signatures, on one core; each against its limit of 30 ms. The
// control's OUTPUT is built as for a client and dropped after each run.

#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "filing/signatories/sign_tree.h"
#include "foundation/config.h"
#include "program_root.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

using namespace eqir;

namespace {

// Rows sets both inputs: FillPersons writes this many Person rows, and InternalXml writes 2 groups
// × Rows/20 persons × 10 signatures, which is 2 × 50 × 10 = 1,000. The check in main compares both
// counts against it.
constexpr int Rows = 1000;
// Matches user.ExecState.FormID, so InitTree reads back the rows FillPersons wrote.
constexpr int FormID = 7;
constexpr double LimitMs = 30;

// All rows go in one transaction and one commit. PersTyp alternates 1 and 2, and NamTyp is 0 on
// every third row; for example, i = 3 gives T = 2 and N = 0.
void FillPersons(TLocalDataSet& db) {
    db.StartTransaction();
    for (int i = 0; i < Rows; ++i)
        db.ExecSQL("INSERT INTO Person (FormID, PersID, PersTyp, NamTyp, NamTitle, NamFirst, Name, "
                   "StateInc) VALUES (:F, :P, :T, :N, 'Dr.', 'Ana', :Name, '')",
                   {{"F", Variant(FormID)},
                    {"P", Variant(i)},
                    {"T", Variant(1 + i % 2)},
                    {"N", Variant(i % 3 == 0 ? 0 : 1)},
                    {"Name", Variant("Person " + std::to_string(i))}});
    db.Commit();
}

// Two groups, each with Rows/20 persons of 10 signatories each. Because of the integer division, a
// Rows that is not a multiple of 20 would give fewer signatures than Rows, and the final check
// would fail.
std::string InternalXml() {
    std::string xml = "<?xml version=\"1.0\"?><internal><localize>1</localize><signatories>";
    for (const char* group : {"Applicants", "Representatives"}) {
        xml += std::string("<group name=\"") + group + "\">";
        for (int p = 0; p < Rows / 20; ++p) {
            xml += "<person name=\"" + std::string(group) + " " + std::to_string(p) +
                   "\" employee_name=\"\">";
            for (int s = 0; s < 10; ++s)
                xml += "<signatory><name>Signer " + std::to_string(s) +
                       "</name><type>1</type><appname>x</appname><signature>/Signer/</signature>"
                       "<place>Lisboa</place><capacity>(Applicant)</capacity><date>20240101"
                       "</date></signatory>";
            xml += "</person>";
        }
        xml += "</group>";
    }
    return xml + "</signatories></internal>";
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-signatories-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    const std::string path = root + "/data/signatories.fdb";
    {
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        FillPersons(*db);
    }
    int rc = 0;
    bench::TBenchHost host;
    {
        TUser user(&host, std::make_shared<TSessionServices>());
        user.IsLoggedIn = true;
        user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
        user.Options->WorkFolder = root + "/work";
        std::filesystem::create_directories(user.Options->WorkFolder);
        user.ExecState.FormID = FormID;
        user.ExecState.FormAppl = 1;
        user.ExecState.FormTyp = 1;
        user.ExecState.FormKey = 101;
        user.ExecState.FormLanguage = "en";
        // The tree is built once and refilled by every run of fill.
        auto tree = std::make_unique<TSignTree>(user, "");
        // Output is cleared after each fill, so the built OUTPUT does not pile up across the timed
        // runs.
        auto fill = [&] {
            tree->InitTree();
            user.Output.Clear();
        };
        // The internal file does not exist yet, so these runs fill the tree from the Person rows.
        // BestSeconds gives seconds, and the factor 1,000 turns them into milliseconds.
        const double rows = bench::BestSeconds(fill, 5) * 1000;
        // Adds up the children of the first two top-level items, one per group.
        const int persons =
            tree->GetCount() ? tree->GetItem(0)->GetCount() + tree->GetItem(1)->GetCount() : 0;
        // Writing InternalFile after the first timing switches the second timing's source to the
        // stored signatures.
        bench::WriteFile(tree->InternalFile, InternalXml());
        const double file = bench::BestSeconds(fill, 5) * 1000;
        int signatures = 0;
        // Walks three levels (group, person, signature) and counts the leaves.
        for (int g = 0; g < tree->GetCount(); ++g)
            for (int p = 0; p < tree->GetItem(g)->GetCount(); ++p)
                signatures += tree->GetItem(g)->GetItem(p)->GetCount();
        std::printf("InitTree from %d Person rows: %.2f ms (%d persons; limit %.0f ms); from %d "
                    "stored signatures: %.2f ms (%d signatures; limit %.0f ms)\n",
                    Rows, rows, persons, LimitMs, Rows, file, signatures, LimitMs);
        // Either count differing from Rows, or either time above LimitMs, makes the exit code 1.
        if (persons != Rows || signatures != Rows || rows > LimitMs || file > LimitMs)
            rc = 1;
    }
    std::filesystem::remove_all(root);
    return rc;
}
