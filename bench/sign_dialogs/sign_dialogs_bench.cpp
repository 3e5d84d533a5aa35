// The application signing dialog on one core, its events sent in-process as a client sends
// them, over an "internal.xml" of 500 persons and 2,000 signatures: OnShow against 30 ms and
// against three times "xmllint --noout" of the same file in the same run; the kind switch, the
// sign-button rule and an added signature against 0.5 ms at the 99th percentile; then 50
// sessions with the dialog open, their events interleaved on 8 threads, against 2 ms at the
// 99th percentile.

#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "best_seconds.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "filing/screens/sign_app_form.h"
#include "filing/signatories/sign_tree.h"
#include "foundation/config.h"
#include "program_root.h"
#include "server/session/session_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

using namespace eqir;

namespace {

// Split into two groups of 250 persons with 4 signatures each, so 2,000 signatures are expected.
constexpr int Persons = 500;
constexpr int SignaturesPerPerson = 4;
// The limits below set the exit status to 1 when a figure exceeds them.
constexpr double ShowLimitMs = 30;
constexpr double ShowToXmllint = 3;
constexpr double EventLimitMs = 0.5;
constexpr int Sessions = 50;
constexpr int Threads = 8;
// 8 threads of 4,000 events give 32,000 samples for the shared figure.
constexpr int EventsPerThread = 4000;
constexpr double SharedLimitMs = 2;

using TValues = std::vector<std::pair<std::string, std::string>>;

/// The application object: the signing dialog as its one screen.
class TDialogHost : public TSessionHost {
public:
    void Log(int, std::string_view) override {}
    int GetDebugLevel() const override { return 1; }
    // A one-element span over pointer_, a member that points at form_; the span needs a stored
    // pointer with a lasting address, not a temporary.
    std::span<TServerForm* const> Screens() const override { return {&pointer_, 1}; }
    // Every session that initialises is marked as logged in.
    void ClientInit(TServerUser& user) override { user.IsLoggedIn = true; }
    void ClientMessage(TServerUser&) override {}
    bool IsTrustedPeer(std::string_view) const override { return false; }
    const TSessionDictionaries* Dictionaries() const override { return nullptr; }

private:
    TFormSignApp form_;
    // Declared after form_, so it is initialised from an address that already exists.
    TServerForm* const pointer_ = &form_;
};

// Hand-builds the CRLF value text: {{"ID", "5"}} gives "{\r\n;\r\nID\r\n5\r\n;\r\n}\r\n", and an
// empty list gives just braces around ";".
std::string Values(const TValues& values) {
    std::string text = "{\r\n;\r\n";
    for (const auto& [name, value] : values)
        text += name + "\r\n" + value + "\r\n;\r\n";
    return text + "}\r\n";
}

// Each group gets Persons / 2 persons, and every fifth one (p % 5 == 0) is marked legal. Each
// person has 4 signatories with types 1, 2, 3, 1 (1 + s % 3).
std::string InternalXml() {
    std::string xml = "<?xml version=\"1.0\"?><internal><localize>1</localize><signatories>";
    for (const char* group : {"Applicants", "Representatives"}) {
        xml += std::string("<group name=\"") + group + "\">";
        for (int p = 0; p < Persons / 2; ++p) {
            xml += "<person name=\"" + std::string(group) + " " + std::to_string(p) +
                   "\" employee_name=\"Company " + std::to_string(p) + "\"" +
                   (p % 5 == 0 ? " legal=\"1\"" : "") + ">";
            for (int s = 0; s < SignaturesPerPerson; ++s)
                xml += "<signatory><name>Signer " + std::to_string(s) + "</name><type>" +
                       std::to_string(1 + s % 3) +
                       "</type><appname>x</appname><company></company><bcompany></bcompany>"
                       "<blegal></blegal><signature>/Signer/</signature><place>Lisboa</place>"
                       "<file>fax.tif</file><capacity>(Applicant)</capacity><date>20240101"
                       "</date></signatory>";
            xml += "</person>";
        }
        xml += "</group>";
    }
    return xml + "</signatories></internal>";
}

void RunXmllint(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xmllint", option = "--noout";
    char* argv[] = {program.data(), option.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xmllint", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start xmllint\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The exit status is not checked; only the elapsed time matters.
    waitpid(pid, &status, 0);
}

/// One session with its work folder holding the file.
std::unique_ptr<TUser> MakeSession(TDialogHost& host, const std::string& root, int n,
                                   const std::string& xml,
                                   const std::shared_ptr<TSessionServices>& services) {
    // Each session gets its own work folder root/workN holding its own copy of internal.xml.
    auto user = std::make_unique<TUser>(&host, services);
    user->IsLoggedIn = true;
    user->Options->WorkFolder = root + "/work" + std::to_string(n);
    bench::WriteFile(user->Options->WorkFolder + "/internal.xml", xml);
    user->ExecState.FormID = 7;
    user->ExecState.FormAppl = 1;
    user->ExecState.FormKey = 101;
    user->ExecState.FormLanguage = "en";
    return user;
}

// Returns the wall-clock milliseconds of one event, including building nothing but the call
// itself.
double Send(TUser& user, const std::string& event, const std::string& values) {
    const auto start = std::chrono::steady_clock::now();
    user.IExecuteEvent("", "", "", event, values, "127.0.0.1");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double Percentile(std::vector<double> samples, double share) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1));
    return samples[index];
}

/// The selected node of the session's dialog: its first applicant.
void SelectFirstPerson(TUser& user) {
    // The tree exists only after OnShow has filled it. The static_cast assumes the executor is a
    // TExecMain, and the Id of group 0's first person selects that person.
    auto& tree = *static_cast<TExecMain&>(*user.Executor).SignTree;
    Send(user, "FMFrmSignApp.trvSign_OnChangeNode",
         Values({{"ID", std::to_string(tree.GetItem(0)->GetItem(0)->Id)}}));
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-sign-dialogs-bench-");
    // The configuration holds only APPL_HOME, which points into the temporary root.
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    int rc = 0;
    {
        auto services = std::make_shared<TSessionServices>();
        RegisterFilingServices(*services);
        TDialogHost host;
        const std::string xml = InternalXml();
        auto user = MakeSession(host, root, 0, xml, services);
        const std::string file = user->Options->WorkFolder + "/internal.xml";

        // BestSeconds' result in seconds is scaled to milliseconds.
        const double show =
            bench::BestSeconds([&] { Send(*user, "FMFrmSignApp_OnShow", Values({})); }, 5) * 1000;
        const double xmllint = bench::BestSeconds([&] { RunXmllint(file); }, 5) * 1000;
        // After OnShow, the signatures are summed over groups, then persons, then their children.
        auto& tree = *static_cast<TExecMain&>(*user->Executor).SignTree;
        int signatures = 0;
        for (int g = 0; g < tree.GetCount(); ++g)
            for (int p = 0; p < tree.GetItem(g)->GetCount(); ++p)
                signatures += tree.GetItem(g)->GetItem(p)->GetCount();
        std::printf("OnShow over %d persons and %d signatures: %.2f ms (limit %.0f ms); "
                    "xmllint --noout: %.2f ms; ratio %.2f (limit %.0f)\n",
                    Persons, signatures, show, ShowLimitMs, xmllint, show / xmllint, ShowToXmllint);
        // Fails on any of three conditions: OnShow over 30 ms, over three times xmllint, or a
        // count other than 2,000.
        if (show > ShowLimitMs || show > ShowToXmllint * xmllint ||
            signatures != Persons * SignaturesPerPerson)
            rc = 1;

        // Selected once before the timed events, so they act on the first applicant.
        SelectFirstPerson(*user);
        const std::string rule = Values({{"pnlSign22.Visible", "False"},
                                         {"edtSignName.Text", "Ann"},
                                         {"rbnAlpha.Checked", "True"},
                                         {"edtSignature.Text", "/Ann/"},
                                         {"edtAppName.Enabled", "False"},
                                         {"edtCompany.Visible", "True"},
                                         {"edtCompany.Text", "Acme"}});
        const std::string sign = Values({{"Sender", "spbSign"},
                                         {"rbnSmart.Checked", "False"},
                                         {"rbnSoft.Checked", "False"},
                                         {"rbnAlpha.Checked", "True"},
                                         {"rbnFax.Checked", "False"},
                                         {"edtSignName.Text", "Ann"},
                                         {"edtSignature.Text", "/Ann/"},
                                         {"lblSignFull.Caption", ""}});
        struct Measured {
            const char* name;
            std::string event;
            std::string values;
        };
        const Measured measured[] = {
            {"kind switch", "FMFrmSignApp_rbnSoft_OnClick", Values({})},
            {"sign-button rule", "FMFrmSignApp_edtSignName_OnChange", rule},
            {"added signature", "FMFrmSignApp_spbSign_OnClick", sign},
        };
        for (const Measured& m : measured) {
            std::vector<double> samples;
            for (int i = 0; i < 1000; ++i) {
                // The person is reselected before each click, outside the timed Send, so every
                // added signature lands below the first person.
                if (m.event == "FMFrmSignApp_spbSign_OnClick")
                    SelectFirstPerson(*user);
                samples.push_back(Send(*user, m.event, m.values));
            }
            const double p99 = Percentile(samples, 0.99);
            std::printf("%s: p50 %.3f ms, p99 %.3f ms (limit %.1f ms)\n", m.name,
                        Percentile(samples, 0.5), p99, EventLimitMs);
            if (p99 > EventLimitMs)
                rc = 1;
        }
        // Counts what the 1,000 clicks added; if each click added one signature, it prints 1000.
        std::printf("signatures added below the first person: %d\n",
                    tree.GetItem(0)->GetItem(0)->GetCount() - SignaturesPerPerson);

        // Many sessions, each with its dialog open, their events interleaved.
        std::vector<std::unique_ptr<TUser>> sessions;
        // Sessions 1 to 50 use work1 to work50. Each is shown and has its first person selected
        // before any timing.
        for (int n = 0; n < Sessions; ++n) {
            sessions.push_back(MakeSession(host, root, n + 1, xml, services));
            Send(*sessions.back(), "FMFrmSignApp_OnShow", Values({}));
            SelectFirstPerson(*sessions.back());
        }
        const std::string events[] = {
            "FMFrmSignApp_rbnSmart_OnClick", "FMFrmSignApp_rbnSoft_OnClick",
            "FMFrmSignApp_edtSignName_OnChange", "FMFrmSignApp_edtSignature_OnEnter"};
        // Each thread appends only to its own vector, so the samples need no lock; they are merged
        // after the joins.
        std::vector<std::vector<double>> perThread(Threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < EventsPerThread; ++i) {
                    // Thread t starts at session 7t, and its index advances by one per event;
                    // threads still meet on the same session whenever 7t + i matches modulo 50.
                    TUser& session = *sessions[static_cast<std::size_t>((t * 7 + i) % Sessions)];
                    const std::string& event = events[static_cast<std::size_t>(i % 4)];
                    // Only the name-change event (i % 4 == 2) carries the rule values; the others
                    // send an empty list.
                    perThread[static_cast<std::size_t>(t)].push_back(
                        Send(session, event, i % 4 == 2 ? rule : Values({})));
                }
            });
        for (std::thread& worker : workers)
            worker.join();
        std::vector<double> all;
        for (const auto& samples : perThread)
            all.insert(all.end(), samples.begin(), samples.end());
        // The 99th percentile across all 32,000 samples from every thread.
        const double p99 = Percentile(all, 0.99);
        std::printf("%d sessions, %d threads, %zu events: p50 %.3f ms, p99 %.3f ms (limit %.0f "
                    "ms)\n",
                    Sessions, Threads, all.size(), Percentile(all, 0.5), p99, SharedLimitMs);
        if (p99 > SharedLimitMs)
            rc = 1;
        // Sessions and the first user are released explicitly while the host and services are
        // still in scope.
        sessions.clear();
        user.reset();
    }
    // The root is removed once no session holds its work folder.
    std::filesystem::remove_all(root);
    return rc;
}
