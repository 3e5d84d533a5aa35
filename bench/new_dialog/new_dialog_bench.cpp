// Figure of the new-application dialog's showing on one core: 40 installed form types and
// 10,000 templates of the chosen form type (groups, procedures, templates and languages).

#include "app/grid/form_list.h"
#include "app/dialogs/form_new.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "data/local_query.h"
#include "program_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// Localize 19 + i / 10 runs from 19 to 22 and FormType 1 + i % 10 from 1 to 10, so each of the 40
// items has its own pair.
constexpr int FormTypes = 40;
// FillTemplates inserts this many templates. Each run checks that TemplateIDs holds Templates + 1
// entries.
constexpr int Templates = 10000;
constexpr int Runs = 20;
// Only the median run is compared with this limit; a slower median makes the exit code 1.
constexpr double LimitMillis = 50.0;

// Each template is a PATAPPL row and a FORMS row sharing id i, with FORMAPPL 19 and FORMTYP 1.
// These match FormList->FormAppl and ExecState.FormTyp set in main.
void FillTemplates(TLocalDataSet& db) {
    db.StartTransaction();
    // Both statements are prepared once and bound again for each of the 10,000 templates.
    TLocalQuery appl(&db), form(&db);
    appl.SetSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO, APPSTATUS, FORMAPPL) VALUES (:ID, :REF, "
                "'T', 19)");
    form.SetSQL("INSERT INTO FORMS (FORMID, APPLSEQNO, UID, FOLDERID, FORMTYP, LASTSAVED) "
                "VALUES (:ID, :ID, 10001, 50000, 1, :SAVED)");
    for (int i = 1; i <= Templates; ++i) {
        appl.ParamByName("ID").SetAsInteger(i);
        appl.ParamByName("REF").SetAsString("TEMPLATE-" + std::to_string(i));
        appl.ExecSQL();
        form.ParamByName("ID").SetAsInteger(i);
        form.ParamByName("SAVED").SetAsDateTime(45000.0);
        form.ExecSQL();
    }
    db.Commit();
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-new-dialog-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/new_dialog.fdb";
    {
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        FillTemplates(*db);
    }
    bench::PinToCore(0);
    bench::TBenchHost host;
    int rc = 0;
    {
        TUser user(&host, nullptr);
        user.IsLoggedIn = true;
        user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
        // The user id is set directly rather than through a login.
        user.TVROUser::UserID = AdministratorUserId;
        for (int i = 0; i < FormTypes; ++i) {
            auto item = std::make_unique<TOptionsItem>();
            item->Localize = 19 + i / 10;
            item->FormType = 1 + i % 10;
            item->TemplateName = "Form type " + std::to_string(i);
            item->TemplateDescription = "Bench form " + std::to_string(i);
            item->LocalizeTitle = "Office " + std::to_string(i % 7);
            item->Languages = "en,de,fr,pt";
            user.Options->FormItems.push_back(std::move(item));
        }
        // The form list is set up in template mode with FormAppl 19, as FillTemplates wrote, and
        // FormID in the middle of the template ids.
        user.FormList = std::make_unique<TDBFormList>(user, 'A');
        user.FormList->TemplateMode = true;
        user.FormList->FormAppl = 19;
        user.FormList->FormID = Templates / 2;
        user.DialogMode = NewDraftMode;

        std::vector<double> runs;
        for (int run = 0; run < Runs; ++run) {
            // FormTyp is set again before every OnCreate, so each run starts from form type 1.
            user.ExecState.FormTyp = 1;
            TFormNew::OnCreate(user);
            user.Output.Clear();
            // Only OnShow is timed; OnCreate, OnDestroy and clearing the output fall outside the
            // clock.
            const auto start = Clock::now();
            TFormNew::OnShow(user);
            runs.push_back(bench::Seconds(start) * 1000.0);
            if (user.ExecState.TemplateIDs.Count() != Templates + 1)
                rc = 1;
            user.Output.Clear();
            TFormNew::OnDestroy(user);
        }
        // After sorting, front is the best run, back the worst, and index 10 of the 20 runs is the
        // median.
        std::sort(runs.begin(), runs.end());
        std::printf("FMFrmNew_OnShow, %d form types, %d templates of the chosen type, one core: "
                    "best %.1f ms, median %.1f ms, worst %.1f ms (limit %.0f ms)\n",
                    FormTypes, Templates, runs.front(), runs[runs.size() / 2], runs.back(),
                    LimitMillis);
        if (runs[runs.size() / 2] > LimitMillis)
            rc = 1;
        // The form list is dropped inside the block, while the user it was built on still exists.
        user.FormList.reset();
    }
    // The program root is removed whatever the result.
    std::filesystem::remove_all(root);
    return rc;
}
