// The validation pane over a form of 40 pages with 200 fired rules each: time of the pane's
// Update (every rule evaluated again) and of one 50-row page of the pane's grid at many
// offsets. Prints mean and worst in milliseconds, run on one core.

#include "app/panes/validation_grid.h"
#include "app/panes/validation_pane.h"
#include "bench_host.h"
#include "controls/control_descriptors.h"
#include "formobjects/application.h"
#include "formobjects/object_factory.h"
#include "program_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 40 pages times 200 rules gives 8000 rules in the form.
constexpr int Pages = 40;
constexpr int RulesPerPage = 200;
constexpr int UpdateSamples = 300;
constexpr int CellSamples = 2000;
constexpr int PageRows = 50;

// Writes one page element per page, then one validation per rule that names its page through
// pagename. Levels cycle by r % 3: rule 0 red, rule 1 yellow, rule 2 green. Every rule has value
// TRUE and a message naming its rule and page.
std::string FormXml() {
    static const char* const levels[] = {"vlRed", "vlYellow", "vlGreen"};
    std::string xml = "<form name=\"f\"><pages name=\"pages\">";
    for (int p = 0; p < Pages; ++p)
        xml += "<page name=\"Page" + std::to_string(p) + "\" content=\"Page " + std::to_string(p) +
               "\"/>";
    xml += "</pages><validations name=\"validations\">";
    for (int p = 0; p < Pages; ++p) {
        for (int r = 0; r < RulesPerPage; ++r)
            xml += "<validation name=\"v" + std::to_string(p) + "_" + std::to_string(r) +
                   "\" pagename=\"Page" + std::to_string(p) + "\" level=\"" + levels[r % 3] +
                   "\" message=\"Rule " + std::to_string(r) + " of page " + std::to_string(p) +
                   " has fired\" value=\"TRUE\"/>";
    }
    return xml + "</validations></form>";
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Prints the mean and the worst sample; the limit is printed beside them and not checked.
void Report(const char* what, const std::vector<double>& samples, double limit) {
    double sum = 0;
    for (double s : samples)
        sum += s;
    const double worst = *std::max_element(samples.begin(), samples.end());
    std::printf("%-34s mean %.4f ms  worst %.4f ms  (limit %.1f ms, %zu samples)\n", what,
                sum / static_cast<double>(samples.size()), worst, limit, samples.size());
}

} // namespace

int main() {
    using namespace eqir;
    const std::string root = bench::MakeProgramRoot("eqir-valid-bench-");
    bench::PinToCore(0);
    RegisterControlClasses();
    RegisterFormObjectClasses();
    {
        bench::TBenchHost host;
        TServerUser user(&host);
        To3Application app;
        const std::string file = root + "/form.xml";
        bench::WriteFile(file, FormXml());
        std::string errorText;
        // errorText is not read; the row count printed below shows what the pane actually holds.
        app.LoadFromXmlFile(file, false, errorText);

        TFormValidManager pane(user, nullptr);
        // The pane is set to show all pages before it gets the application.
        pane.SetAllPages(true);
        pane.SetApplication(&app);
        std::printf("rows in the pane: %d\n", pane.Model->RowCount());

        std::vector<double> updates;
        for (int i = 0; i < UpdateSamples; ++i) {
            // Clearing before each sample keeps output written by earlier samples from piling up.
            user.Output.Clear();
            const auto start = Clock::now();
            pane.Update();
            updates.push_back(Ms(Clock::now() - start));
        }
        Report("Update (40 pages x 200 rules)", updates, 2.0);

        std::vector<double> cells;
        const int rows = pane.Model->RowCount();
        for (int i = 0; i < CellSamples; ++i) {
            user.Output.Clear();
            // Taking the stride modulo rows - PageRows keeps each 50-row page inside the pane.
            // Were rows 8000, i = 1 gives 7919 mod 7950 = 7919, a page ending at row 7968.
            const int first =
                static_cast<int>((static_cast<long long>(i) * 7919) % (rows - PageRows));
            const auto start = Clock::now();
            pane.DataList->GetData(first, PageRows, 6);
            cells.push_back(Ms(Clock::now() - start));
        }
        Report("one 50-row cell page", cells, 0.2);
        user.Output.Clear();
    }
    // The block has closed by now, so pane, app, user and host are gone before the root folder is
    // removed.
    std::filesystem::remove_all(root);
    return 0;
}
