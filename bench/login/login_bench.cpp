// The client start-up of the administrator with a mode given, in-process: from
// "Client.OnClientInit" to the answer that asks for "FMFrmMain._ShowModal" (both start-up
// callbacks, the database attached, the login journalled). Prints mean and p99 in
// milliseconds on one core, and the share of the database attach (connection and data
// dictionary, timed on its own).

#include "app/session/example_application.h"
#include "app/session/user.h"
#include "data/database_setup.h"
#include "foundation/config.h"
#include "foundation/memory_text_stream.h"
#include "program_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Warmup = 5;
constexpr int Samples = 200;
constexpr double MeanLimitMs = 25;
constexpr double P99LimitMs = 60;

std::string Values(const std::vector<std::pair<std::string, std::string>>& items) {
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

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

double P99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

/// The milliseconds of one start-up of a new session (its end is not timed); negative when the
/// last answer does not ask for the main window.
double StartUp(TExampleApplication& app, const std::string& init, const std::string& step1,
               const std::string& empty) {
    auto user = app.AddUser();
    if (!user)
        return -1;
    const auto start = Clock::now();
    user->IExecuteEvent("", "", "", "Client.OnClientInit", init, "127.0.0.1");
    user->IExecuteEvent("", "", "", "OnClientInit_1", step1, "127.0.0.1");
    const std::string answer = user->IExecuteEvent("", "", "", "OnClientInit_2", empty, "127.0.0.1");
    const double ms = Ms(Clock::now() - start);
    const bool ok = answer.find("FMFrmMain._ShowModal\r\nShowAccesForm") != std::string::npos;
    user->IExecuteEvent("", "", "", "Client.OnClientDone", empty, "127.0.0.1");
    app.RemoveUser(*user);
    return ok ? ms : -1;
}

/// Start-ups and attaches, in milliseconds.
struct TFigures {
    std::vector<double> Startups, Attaches;
};

bool Measure(TExampleApplication& app, const TDatabaseSettings& settings, const std::string& init,
             const std::string& step1, const std::string& empty, TFigures& f) {
    for (int i = 0; i < Warmup + Samples; ++i) {
        const double ms = StartUp(app, init, step1, empty);
        if (ms < 0) {
            std::printf("the start-up did not reach the main window\n");
            return false;
        }
        if (i >= Warmup)
            f.Startups.push_back(ms);
    }
    // The attach on its own: the connection and the data dictionary of one session.
    auto probe = std::dynamic_pointer_cast<TUser>(app.AddUser());
    for (int i = 0; i < Samples; ++i) {
        const auto start = Clock::now();
        probe->OpenDatabase(settings.ProductionPath, settings.Login);
        f.Attaches.push_back(Ms(Clock::now() - start));
        probe->CloseDatabase();
    }
    app.RemoveUser(*probe);
    return true;
}

void Report(const char* what, const TFigures& f) {
    const double mean = Mean(f.Startups), p99 = P99(f.Startups), attach = Mean(f.Attaches);
    std::printf("%s\n  start-up to main window  mean %.2f ms  p99 %.2f ms  (limits %.0f / %.0f ms, "
                "%d samples)\n  database attach          mean %.2f ms  share of the start-up "
                "%.0f%%\n",
                what, mean, p99, MeanLimitMs, P99LimitMs, Samples, attach, 100.0 * attach / mean);
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-login-bench-");
    const std::string database = root + "/data/production.fdb";
    bench::WriteFile(GetConfFileName(), "[General]\nIPAddress=10.0.0.5\n[Location]\n"
                                        "DataBaseProduction=" +
                                            database + "\n");
    const TDatabaseSettings settings = ReadDatabaseSettings();
    if (!CreateDatabaseIfMissing(database, settings.Login, false)) {
        std::printf("cannot make the database %s\n", database.c_str());
        return 1;
    }
    bench::PinToCore(0);

    const std::string init = Values({{"IPAddress", "10.1.1.1"},
                                     {"CommandLine", R"(C:\QIR\client.exe username=Administrator mode=production)"}});
    const std::string step1 = Values({{"ModalResult", "RetryConnect=3\r\nLastAccountName=Administrator"}});
    const std::string empty = Values({});

    TFigures warm, cold;
    {
        TExampleApplication app(nullptr, [] { return true; });
        app.ClientVersions = "*";
        {
            // A running server has other sessions attached, so the database stays open.
            TLocalDataSet other(settings.Login);
            other.DatabasePath = settings.ProductionPath;
            if (!other.Connect() || !Measure(app, settings, init, step1, empty, warm))
                return 1;
        }
        // The first session of an idle server opens the database file itself.
        if (!Measure(app, settings, init, step1, empty, cold))
            return 1;
    }
    Report("database held open by another session (a running server):", warm);
    Report("no other attachment (the first session of an idle server):", cold);
    std::filesystem::remove_all(root);
    return 0;
}
