// Figures of the settings screens on one core, in-process through the session's event entry:
// - Options Show + Reset with 20 form types, 200 designated states and 50 runtime variables;
// - Options SaveChanges (one rewrite of the main file and of each of the 20 form-type files),
//   beside python3's configparser reading and writing the same 21 files;
// - preferences Reset + Save;
// - a password change, beside `openssl kdf` deriving one PBKDF2-SHA256 key of 100,000
//   iterations (its process start, timed with `openssl version`, subtracted).

#include "admin/admin_services.h"
#include "admin/settings/change_password.h"
#include "app/session/example_application.h"
#include "app/session/user.h"
#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "foundation/config.h"
#include "foundation/memory_text_stream.h"
#include "program_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Passed to posix_spawnp, so each child process gets this process's environment.
extern char** environ;

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FormTypes = 20;
constexpr int States = 200;
constexpr int RuntimeVariables = 50;
constexpr int Runs = 40;
constexpr int PasswordRuns = 10;
// These aims are only printed; the exit status depends on the password change alone.
constexpr double ShowResetLimitMs = 15;
constexpr double SaveLimitMs = 25;
constexpr double PreferencesLimitMs = 10;
// Printed aim for the password change time divided by one openssl key derivation.
constexpr double PasswordLimitRatio = 1.1;

using TItems = std::vector<std::pair<std::string, std::string>>;

// Writes a list into a text stream: it opens with ";" and then writes name, value and ";" for each
// item. An empty item list still yields the opening ";".
std::string Values(const TItems& items) {
    TMemoryTextStream s;
    s.WriteListBegin();
    s.WriteString(";");
    for (const auto& [name, value] : items) {
        s.WriteString(name);
        s.WriteString(value);
        s.WriteString(";");
    }
    s.WriteListEnd();
    return s.Lines.Text();
}

// Converts a clock duration into fractional milliseconds.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Mean milliseconds of `runs` calls.
template <class F> double MeanMs(int runs, F&& work) {
    // A single clock span covers all the runs, so any per-call setup inside work is counted too:
    // 40 runs over 200 ms give 5 ms. runs must be above zero.
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        work(i);
    return Ms(Clock::now() - start) / runs;
}

/// Runs a program without a shell, its output discarded; false when it fails.
bool Run(const std::vector<std::string>& arguments) {
    // Only stdout goes to /dev/null; stderr still reaches the terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A copy, because argv needs non-const char pointers; the copy owns the text until the spawn
    // returns.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; a nonzero rc means the child never started and
    // nothing is waited for.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // True only for a normal exit with code 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ini text of form type n: n = 5 gives Localize=2, LocalizeTitle=Group 2 and FormCode=QZ1005.
std::string Plugin(int n) {
    return "[General]\nActivated=1\nLocalize=" + std::to_string(1 + n % 4) +
           "\nFormType=" + std::to_string(n) + "\nLocalizeTitle=Group " + std::to_string(n % 3) +
           "\nTemplateName=Form " + std::to_string(n) + "\nFormCode=QZ" + std::to_string(1000 + n) +
           "\nDefault Sender=3\nMask Sender=24\nCDREnabled=1\nCDRDir=c:\\cdr\n";
}

// Adds a states table with ID 302, a query over it and 200 items with IDs 1000 to 1199 and codes
// S0 to S199. If the connection fails, it returns silently and no states exist.
void AddStates(const std::string& database, const TDatabaseLogin& login) {
    TLocalDataSet db(login);
    db.DatabasePath = database;
    if (!db.Connect())
        return;
    // The ID 302 ties the table name, the query and the items together.
    db.ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (302, "
               "'vroDesStates', '2000-01-01', '2100-01-01')");
    db.ExecSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
               "DATEE) VALUES (302, 302, 'States', 'SELECT TICODE AS code, TINAME AS name FROM "
               "TABLEITEM WHERE ID_TABLENAME = 302 ORDER BY ID_TABLEITEM', '2000-01-01', "
               "'2100-01-01')");
    for (int i = 0; i < States; ++i)
        db.ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES "
                   "(:ID, 302, :CODE, :NAME)",
                   {{"ID", Variant(1000 + i)},
                    {"CODE", Variant("S" + std::to_string(i))},
                    {"NAME", Variant("State " + std::to_string(i))}});
}

// Values for one save round. State i is checked when (i + round) % 3 == 0: round 0 checks states
// 0, 3, 6…, round 1 checks 2, 5, 8…. The days field cycles through 1 to 9, so consecutive rounds
// never send the same values.
TItems OptionsSave(int round) {
    std::string checked;
    for (int i = 0; i < States; ++i)
        checked += (i ? "\r\n" : "") + std::string((i + round) % 3 == 0 ? "1" : "0");
    return {{"chkUserManager.Checked", "False"}, {"chkFolderManager.Checked", "False"},
            {"edtLiveServer.Text", "proxy"},     {"edtLivePort.Text", "3128"},
            {"edtLiveUser.Text", "u"},           {"edtLivePassword.Text", "*******"},
            {"edtPmsPort.Text", "80x"},          {"edtPmsTerm.Text", "2"},
            {"chkOnlineUpdate.Checked", "True"}, {"edtDays.Text", std::to_string(1 + round % 9)},
            {"csbStates.CheckedItems", checked}};
}

// Under python3 -c, sys.argv[1] is the round count and the rest are the files. Each file is read
// case-preserving (optionxform = str), given General/Touched=1 and written to name + ".py", so the
// originals stay as they are. The script prints the mean milliseconds per round.
const char* const PythonRewrite = R"(
import configparser, sys, time
files = sys.argv[2:]
runs = int(sys.argv[1])
start = time.perf_counter()
for _ in range(runs):
    for name in files:
        c = configparser.RawConfigParser(strict=False, interpolation=None)
        c.optionxform = str
        c.read(name)
        if not c.has_section('General'):
            c.add_section('General')
        c.set('General', 'Touched', '1')
        with open(name + '.py', 'w') as f:
            c.write(f)
print((time.perf_counter() - start) * 1000 / runs)
)";

/// The milliseconds of python3's read-and-write of the files, one round.
double PythonMs(const std::vector<std::string>& files) {
    // The arguments are python3, -c, the script, the round count and then the 21 file paths.
    std::vector<std::string> args = {"python3", "-c", PythonRewrite, std::to_string(Runs)};
    args.insert(args.end(), files.begin(), files.end());
    // A pipe carries the child's stdout, which holds the single printed figure.
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end, and the child closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // Reads until EOF; this comes only once every copy of the write end is closed, which is why
    // the parent closes its own copy above. Nothing is read when the spawn failed.
    while (rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0)
        waitpid(pid, &status, 0);
    // -1 means no figure: the spawn failed or python printed nothing. The ratio line then prints
    // 0.
    return text.empty() ? -1 : std::stod(text);
}

} // namespace

/// Logs in, runs the figures and prints them; the application is gone when it returns, so
/// the root folder can go.
int Measure(const std::vector<std::string>& files) {
    // The admin services are registered before the application is built with them.
    auto services = std::make_shared<TSessionServices>();
    RegisterAdminServices(*services);
    TExampleApplication app(services, [] { return true; });
    app.ClientVersions = "*";
    auto session = app.AddUser();
    auto* user = dynamic_cast<TUser*>(session.get());
    // Each event opens a step on the session first and then runs with its values from 127.0.0.1.
    const auto send = [&](const std::string& event, const TItems& items = {}) {
        user->OpenStep(event);
        return session->IExecuteEvent("", "", "", event, Values(items), "127.0.0.1");
    };
    // The three login events run in order; afterwards the session must be the administrator with
    // 20 form types, or the figures are not taken.
    send("Client.OnClientInit",
         {{"IPAddress", "10.1.1.1"},
          {"CommandLine", R"(C:\QIR\client.exe username=Administrator mode=production)"}});
    send("OnClientInit_1", {{"ModalResult", ""}});
    send("OnClientInit_2");
    if (user->TVROUser::UserID != AdministratorUID || user->Options->FormItemCount() != FormTypes) {
        std::printf("the session did not log in with %d form types\n", FormTypes);
        return 1;
    }

    // The dialog is created once, outside the timing.
    send("FMFrmOptions_OnCreate");
    // Every timed run shows, resets, clears the session's Output and closes, so the clearing
    // counts in the mean.
    const double showReset = MeanMs(Runs, [&](int) {
        send("FMFrmOptions_OnShow");
        send("FMFrmOptions_spbReset_OnClick");
        user->Output.Clear();
        send("FMFrmOptions_OnClose");
    });
    // Shown once more and left open through the 40 saves and the python run.
    send("FMFrmOptions_OnShow");
    // Run i sends OptionsSave(i), so each save writes values that differ from the previous save.
    const double save =
        MeanMs(Runs, [&](int i) { send("FMFrmOptions_SaveChanges", OptionsSave(i)); });
    // Python reads and rewrites the 21 files as the last save left them.
    const double python = PythonMs(files);
    send("FMFrmOptions_OnClose");
    send("FMFrmOptions_OnDestroy");

    send("FMFrmUserPref_OnShow");
    const TItems preferences = {
        {"chkUseDefaultProxy.Checked", "True"}, {"cmbSSLVersion.Text", "TLSv1"},
        {"edtImport.Text", R"(C:\in)"},         {"rbnDemo.Checked", "False"},
        {"rbnSmart.Checked", "True"},           {"cmbStartupLang.ItemIndex", "0"}};
    // Each run resets and then saves the same six preference values.
    const double prefs = MeanMs(Runs, [&](int) {
        send("FMFrmUserPref_spbReset_OnClick");
        send("FMFrmUserPref_spbSave_OnClick", preferences);
    });

    // The change proves the old password and derives the new one: two keys per change.
    std::string current;
    // The first change starts from the empty password, and the new one doubles as its
    // confirmation. current moves on only when the change succeeds, so after a failure the later
    // changes send a stale old password.
    const double change = MeanMs(PasswordRuns, [&](int i) {
        const std::string next = "pw-" + std::to_string(i);
        if (ChangeOwnPassword(*user, current, next, next) == TPasswordChange::Changed)
            current = next;
    });
    // True only when the last change, to pw-9 for 10 runs, succeeded.
    const bool changed = current == "pw-" + std::to_string(PasswordRuns - 1);
    // The mean cost of starting openssl, which is subtracted from the kdf figure.
    const double start = MeanMs(PasswordRuns, [](int) { Run({"openssl", "version"}); });
    const double kdf = MeanMs(PasswordRuns, [](int) {
        Run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
             "pass:secret", "-kdfopt", "salt:0123456789abcdef", "-kdfopt", "iter:100000",
             "PBKDF2"});
    });
    // With kdf at 45 ms and start at 5 ms, one derivation counts as 40 ms.
    const double derive = kdf - start;

    std::printf("Options Show + Reset (%d form types, %d states, %d runtime variables)  %.2f ms "
                "(aim %.0f ms)\n",
                FormTypes, States, RuntimeVariables, showReset, ShowResetLimitMs);
    std::printf("Options SaveChanges (1 + %d files)  %.2f ms (aim %.0f ms); python3 configparser "
                "read+write of the same files %.2f ms; ratio %.2f\n",
                FormTypes, save, SaveLimitMs, python, python > 0 ? save / python : 0.0);
    std::printf("Preferences Reset + Save  %.2f ms (aim %.0f ms)\n", prefs, PreferencesLimitMs);
    std::printf("Password change  %.2f ms%s; openssl kdf PBKDF2 100000  %.2f ms (process start "
                "%.2f ms subtracted); ratio %.2f (aim %.1f)\n",
                change, changed ? "" : " (NOT CHANGED)", derive, start,
                derive > 0 ? change / derive : 0.0, PasswordLimitRatio);
    // A failed password chain fails the run; the time aims do not.
    return changed ? 0 : 1;
}

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-settings-bench-");
    const std::string database = root + "/data/production.fdb";
    // The main configuration comes first, and each form file is appended below: 21 files for the
    // python comparison.
    std::vector<std::string> files = {GetConfFileName()};
    std::string conf = "[General]\nIPAddress=10.0.0.5\n[Location]\nDataBaseProduction=" + database +
                       "\n[Runtime Variables]\n";
    // Var0 to Var49, with values alternating 0 and 1.
    for (int i = 0; i < RuntimeVariables; ++i)
        conf += "Var" + std::to_string(i) + "=" + std::to_string(i % 2) + "\n";
    conf += "[eQIR Applications]\n";
    for (int i = 1; i <= FormTypes; ++i) {
        const std::string ini = root + "/forms/ft" + std::to_string(i) + ".ini";
        bench::WriteFile(ini, Plugin(i));
        conf += "ft" + std::to_string(i) + "=" + ini + "\n";
        files.push_back(ini);
    }
    // Written before ReadDatabaseSettings, which reads the database login from it.
    bench::WriteFile(GetConfFileName(), conf);
    const TDatabaseSettings settings = ReadDatabaseSettings();
    if (!CreateDatabaseIfMissing(database, settings.Login, false)) {
        std::printf("cannot make the database %s\n", database.c_str());
        return 1;
    }
    // The states go in after the database exists, so the Options screen lists 200 of them.
    AddStates(database, settings.Login);
    bench::PinToCore(0);
    // Measure's application is destroyed by the time it returns, so the root can be removed next.
    const int status = Measure(files);
    std::filesystem::remove_all(root);
    return status;
}
