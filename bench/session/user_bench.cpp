// Figures of the file manager's session: creation and destruction of a session per second on
// one core, with a first event (settings with 20 installed form types loaded, session folders
// made and removed) and only connected, and the time a broadcast to 1,000 sessions takes to
// return to its sender.

#include "app/session/example_application.h"
#include "app/session/user.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "program_root.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// Count of form-type ini files written and listed in the main configuration; the probe session
// must report exactly this many form items, or the run stops before any timing.
constexpr int FormTypes = 20;
// Sessions created and removed in each of the two timed passes: 600 with a first event and 600
// only connected.
constexpr int Sessions = 600;
// Sessions open at once for the broadcast figure; MaxSessions is set 10 above this, to 1010, so
// all of them fit.
constexpr int Receivers = 1000;
// Number of timed broadcasts; the printed mean is their summed milliseconds divided by this.
constexpr int Broadcasts = 20;

// Builds the ini text of form type n, with its codes derived from n: for n = 3 it gives
// FormCode=QZ1003, FormType210=QZ2003, Localize=4 (1 + 3 % 4) and LocalizeTitle=Group 0.
std::string Plugin(int n) {
    return "[General]\nActivated=1\nProdEnabled=1\nFormCode=QZ" + std::to_string(1000 + n) +
           "\nFormBuild=3.0.1012\nFormType210=QZ" + std::to_string(2000 + n) +
           "\nLocalize=" + std::to_string(1 + n % 4) + "\nFormType=" + std::to_string(n) +
           "\nLocalizeTitle=Group " + std::to_string(n % 3) + "\nTemplateName=Form " +
           std::to_string(n) + "\nTemplateType=T\n[DTDs]\na=/dtd/a.dtd\n";
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-user-bench-");
    // The main configuration points APPL_HOME and CADir into the temporary root; the loop below
    // appends one entry per form file under the applications section.
    std::string conf = "[General]\nLanguages=en,de\n[Location]\nAPPL_HOME=" + root +
                       "\nCADir=" + root + "/ca\n[eQIR Applications]\n";
    for (int n = 1; n <= FormTypes; ++n) {
        const std::string ini = root + "/forms/form" + std::to_string(n) + ".ini";
        bench::WriteFile(ini, Plugin(n));
        conf += "form" + std::to_string(n) + "=" + ini + "\n";
    }
    // Written only after every form entry is appended, so the sessions read the complete list of
    // 20.
    bench::WriteFile(GetConfFileName(), conf);

    bench::PinToCore(0);
    int status = 0;
    {
        TExampleApplication app(nullptr, [] { return true; });
        // Receivers + 10 leaves room above the 1,000 sessions kept open for the broadcast.
        app.MaxSessions = Receivers + 10;
        app.MaxPreLoginSessions = 0; // its sessions never log in
        {
            // An untimed probe session; it fails the run if it is not a TUser or if its options do
            // not hold all 20 form types.
            auto probe = std::dynamic_pointer_cast<TUser>(app.AddUser());
            if (!probe || probe->Options->FormItemCount() != FormTypes) {
                std::printf("expected %d form types\n", FormTypes);
                return 1;
            }
            // The probe is removed, so the timed passes start with no session open.
            app.RemoveUser(*probe);
        }
        // A session that gets an event makes its settings, columns and executor then; one that
        // only connected never does.
        for (const bool used : {true, false}) {
            // Each pass times the whole loop of add and remove; only the first pass sends an event
            // to each session.
            auto start = Clock::now();
            for (int i = 0; i < Sessions; ++i) {
                auto user = app.AddUser();
                if (used)
                    user->IExecuteEvent("", "", "", "Client.OnClientIdle", std::string(EmptyAnswer));
                // Each session is removed right after it is added, so at most one is open at a
                // time.
                app.RemoveUser(*user);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The rate is Sessions / seconds: 600 sessions in 0.300 s print 2000 per second.
            std::printf("TUser creation and destruction%s, one core, %d form types: %.0f per "
                        "second (%d sessions in %.3f s)\n",
                        used ? " with a first event" : " (only connected)", FormTypes,
                        Sessions / seconds, Sessions, seconds);
        }

        // Holding the shared pointers keeps all 1,000 sessions alive through the broadcasts.
        std::vector<std::shared_ptr<TServerUser>> users;
        for (int i = 0; i < Receivers; ++i)
            users.push_back(app.AddUser());
        // The first session sends; the reference dynamic_cast throws std::bad_cast if it is not a
        // TUser.
        auto& sender = dynamic_cast<TUser&>(*users.front());
        double worst = 0, total = 0;
        for (int b = 0; b < Broadcasts; ++b) {
            auto guard = sender.Guard();
            const auto t0 = Clock::now();
            // Only the time until BroadcastEvent returns is measured; delivery to the receivers
            // happens after the loop.
            sender.BroadcastEvent(30, "address book changed");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            worst = std::max(worst, ms);
            total += ms;
        }
        std::printf("Broadcast to %d sessions returns to the sender: mean %.3f ms, worst %.3f ms "
                    "over %d broadcasts\n",
                    Receivers, total / Broadcasts, worst, Broadcasts);
        // Each session, under its own guard, delivers the messages queued by the 20 broadcasts
        // before it is removed.
        for (auto& user : users) {
            auto guard = user->Guard();
            user->DeliverPendingMessages();
            app.RemoveUser(*user);
        }
        // Drops the last references while the application still exists.
        users.clear();
    }
    // The root is removed only after the application's block has ended.
    std::filesystem::remove_all(root);
    return status;
}
