// Loads a full-mode application form of about 50,000 objects (500 documents whose PDF files lie
// in the work folder, 200 fees) with LoadFromXmlFile, and resolves 100,000 object paths of mixed
// forms with FindObjectByPath. Prints the file size, the objects and the seconds (best of a few
// runs after one warm-up, so the PDF files are in the page cache); the goals are under 0.6 s for
// the load and under 1 s for the paths, on one core.

#include "best_seconds.h"
#include "controls/control_descriptors.h"
#include "count_objects.h"
#include "formobjects/application.h"
#include "formobjects/document.h"
#include "formobjects/fee.h"
#include "formobjects/field.h"
#include "formobjects/object_factory.h"
#include "formobjects/page.h"
#include "formobjects/xml_element.h"
#include "pdf_builder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace eqir;
using bench::CountObjects;
namespace fs = std::filesystem;
constexpr int Pages = 50;
constexpr int GroupsPerPage = 95;
constexpr int FieldsPerGroup = 9;
constexpr int DocumentsPerPage = 10;
constexpr int Fees = 200;
constexpr int PathCalls = 100000;
constexpr int WholeTreeCalls = 200;

/// Pages of groups of fields, documents on every page and a fee sheet.
void BuildForm(To3Application& app, const std::string& workDir) {
    const std::string pdf = test::SimplePdf({"[0 0 595 842]", "[0 0 595 842]"}).Build();
    auto* pages = To3Object::CreateWithParent<To3Pages>("pages", app);
    int documents = 0;
    for (int p = 0; p < Pages; ++p) {
        auto* page = To3Object::CreateWithParent<To3Page>("page" + std::to_string(p), *pages);
        for (int g = 0; g < GroupsPerPage; ++g) {
            auto* group =
                To3Object::CreateWithParent<To3Entity>("group" + std::to_string(g), *page);
            group->SetControlType("Te3_Panel");
            for (int f = 0; f < FieldsPerGroup; ++f) {
                auto* field =
                    To3Object::CreateWithParent<To3Field>("field" + std::to_string(f), *group);
                field->SetControlType("Te3_Edit");
            }
        }
        auto* panel = To3Object::CreateWithParent<To3DocumentPanel>("docs", *page);
        for (int d = 0; d < DocumentsPerPage; ++d, ++documents) {
            const std::string name = "doc" + std::to_string(documents) + ".pdf";
            std::ofstream(workDir + name, std::ios::binary) << pdf;
            auto* document = To3Object::CreateWithParent<To3Document>("document", *panel);
            document->SetDocumentCode("CODE" + std::to_string(documents));
            document->SetFileName(name);
        }
    }
    auto* sheet = To3Object::CreateWithParent<To3Fees>("fees", app);
    auto feeTemplate = std::make_unique<To3FeeTemplate>();
    feeTemplate->SetName("fee");
    To3Object* templ = sheet->Attach(std::move(feeTemplate));
    for (int f = 0; f < Fees; ++f) {
        auto* fee = static_cast<To3Fee*>(templ->Clone(sheet, nullptr));
        fee->SetCode("FEE_" + std::to_string(f));
        fee->SetChecked(true);
        fee->SetQuantity(1 + f % 3);
        fee->SetFeeSchedule(100 + f);
    }
}

} // namespace

int main() {
    RegisterControlClasses();
    RegisterFormObjectClasses();
    const fs::path dir =
        fs::temp_directory_path() / ("eqir_application_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string workDir = dir.string() + "/work/";
    const std::string emptyDir = dir.string() + "/empty/";
    fs::create_directories(workDir);
    fs::create_directories(emptyDir);
    const std::string file = dir.string() + "/form.xml";
    {
        To3Application app;
        app.SetWorkDir(workDir);
        BuildForm(app, workDir);
        TXmlElement root("application");
        app.WriteXml(root, false);
        SaveXmlDocument(root, file);
    }

    int objects = 0;
    const double load = bench::BestSeconds([&] {
        To3Application app;
        app.SetWorkDir(workDir);
        std::string errorText;
        app.LoadFromXmlFile(file, false, errorText);
        if (!errorText.empty())
            std::fprintf(stderr, "load error: %s\n", errorText.c_str());
        objects = CountObjects(app);
    });

    const double loadWithoutFiles = bench::BestSeconds([&] {
        To3Application app;
        app.SetWorkDir(emptyDir);
        std::string errorText;
        app.LoadFromXmlFile(file, false, errorText);
    });

    To3Application app;
    app.SetWorkDir(workDir);
    std::string errorText;
    app.LoadFromXmlFile(file, false, errorText);
    To3Application other; // paths from a start outside the tree fall back to this one
    other.SetCurrentApplication(&app);
    To3Object* page = app.FindByName("page7", false);
    // The forms validation messages use, from the root or from a page, resolving near it.
    const std::vector<std::pair<To3Object*, std::string>> paths = {
        {&app, "pages.page49.group94.field8"},
        {page, "group3.field5"},
        {&app, "pages[12].group7"},
        {page, "group7.field2{id=3}"},
        {page, "DocumentCodes(CODE75)"},
        {&app, "fees(FEE_199)"},
        {&app, "fees(150)"},
        {&app, "pages.page3..group2[4]"},
        {&other, "pages.page1.group1.field1"},
        {page, "group1.nosuch"},
    };
    long found = 0;
    const double resolve = bench::BestSeconds([&] {
        found = 0;
        for (int i = 0; i < PathCalls; ++i) {
            const auto& [start, path] = paths[static_cast<std::size_t>(i) % paths.size()];
            found += other.FindObjectByPath(start, path, false) != nullptr;
        }
    });
    // Paths that make the whole tree be searched: a name nowhere in it, the last document by
    // code from the root, and an item search that falls back to the root.
    const std::vector<std::pair<To3Object*, std::string>> wholeTree = {
        {&app, "pages.nosuch"},
        {&app, "DocumentCodes(CODE499)"},
        {&app, "pages[12].group7{id=3}"},
    };
    std::vector<double> wholeTreeSeconds;
    for (const auto& [start, path] : wholeTree)
        wholeTreeSeconds.push_back(bench::BestSeconds([&, start = start, path = path] {
                                       for (int i = 0; i < WholeTreeCalls; ++i)
                                           other.FindObjectByPath(start, path, false);
                                   }) /
                                   WholeTreeCalls);

    std::printf("form file: %.2f MB, %d objects\n",
                static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0), objects);
    std::printf("LoadFromXmlFile (500 documents with PDF probes, %d fees): %.3f s (goal < 0.6)\n",
                Fees, load);
    std::printf("LoadFromXmlFile, the same form without its PDF files: %.3f s\n", loadWithoutFiles);
    std::printf("%d FindObjectByPath calls (%ld found): %.3f s (goal < 1)\n", PathCalls, found,
                resolve);
    for (std::size_t i = 0; i < wholeTree.size(); ++i)
        std::printf("  whole-tree path %s: %.1f us per call\n", wholeTree[i].second.c_str(),
                    wholeTreeSeconds[i] * 1e6);
    fs::remove_all(dir);
    return 0;
}
