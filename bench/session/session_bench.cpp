// Events per second through one session on one thread: parse a 20-item values text, dispatch
// to a screen handler that writes 10 OUTPUT items, serialise the answer. Best of a few runs,
// by wall clock and by the thread's CPU time (the figure that holds on a shared machine).

#include "bench_host.h"

#include "foundation/config.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace eqir;

// 200,000 events per run over 3 runs. The best wall rate and the best CPU rate are kept separately
// and may come from different runs.
constexpr int kEvents = 200000;
constexpr int kRuns = 3;

// CPU seconds of the calling thread only, so time the machine gives to other work is left out.
double ThreadSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Braces and ";" separators, then for each field a name line, a value line and ";", all
// CRLF-ended. Example: field 3 is "Field3" with "value of field 3", which the handler reads.
std::string ValuesText() {
    std::string text = "{\r\n;\r\n";
    for (int i = 0; i < 20; ++i)
        text += "Field" + std::to_string(i) + "\r\nvalue of field " + std::to_string(i) + "\r\n;\r\n";
    return text + "}\r\n";
}

} // namespace

int main() {
    char pattern[] = "/tmp/eqir-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    // The program path is pointed into the temporary folder before the host is constructed, and
    // reset to empty at the end of main.
    OverrideProgramPath(root + "/bin/eqir3-server");

    bench::TBenchHost host;
    // Ten outputs per event: Field3's value into four texts, booleans true, false, true, and
    // integers 0, 1000, 2000.
    host.Screen.RegisterHandler("FMFrmMain_btnOk_OnClick", [](TServerUser& u) {
        const std::string name = u.GetInputStr("Field3");
        for (int i = 0; i < 4; ++i)
            u.AddOutput("edt" + std::to_string(i) + ".Text", name);
        for (int i = 0; i < 3; ++i)
            u.AddOutput("chk" + std::to_string(i) + ".Checked", i % 2 == 0);
        for (int i = 0; i < 3; ++i)
            u.AddOutput("lbl" + std::to_string(i) + ".Tag", i * 1000);
    });
    double best = 0, bestCpu = 0;
    {
        TServerUser user(&host);
        // Marked logged in directly, so no login step is timed.
        user.IsLoggedIn = true;
        const std::string values = ValuesText();
        std::size_t bytes = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = ThreadSeconds();
            for (int i = 0; i < kEvents; ++i)
                bytes += user.IExecuteEvent("", "", "", "FMFrmMain_btnOk_OnClick", values).size();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            const double rate = kEvents / took.count();
            const double cpuRate = kEvents / (ThreadSeconds() - cpuStart);
            std::printf("run %d: %.0f events/s wall, %.0f events per CPU second\n", run + 1, rate,
                        cpuRate);
            // Higher rates are better, so the best is the maximum.
            best = std::max(best, rate);
            bestCpu = std::max(bestCpu, cpuRate);
        }
        std::printf("answer bytes total: %zu\n", bytes);
    }
    std::printf("session events: %.0f events/s wall, %.0f events per CPU second (best of %d runs "
                "of %d)\n",
                best, bestCpu, kRuns, kEvents);
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    OverrideProgramPath({});
    return 0;
}
