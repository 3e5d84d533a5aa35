// Reads a full-mode form document of 50,000 objects (about 5 MB) into a tree and writes it
// back, and runs `xmllint --noout` on the same file. Prints seconds (best of a few runs) and
// the ratio of reading to xmllint; the goals are under 0.5 s each and a ratio of at most 4.

#include "best_seconds.h"
#include "controls/control_descriptors.h"
#include "count_objects.h"
#include "formobjects/collection.h"
#include "formobjects/field.h"
#include "formobjects/object_factory.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// Passed to posix_spawnp, so xmllint runs with this process's environment.
extern char** environ;

namespace {

using namespace eqir;
using bench::CountObjects;
namespace fs = std::filesystem;
// The whole tree built below holds 1 + 50 × (4 + 99 + 99 × 9) = 49,701 objects. Each page has 1
// page object, its collection, item and name field, 99 groups and 891 fields.
constexpr int Pages = 50;
constexpr int GroupsPerPage = 99;
constexpr int FieldsPerGroup = 9;

/// A form as the form-editing applications write it: pages of entities holding fields, and a
/// repeating group with its template on every page.
std::unique_ptr<To3Object> BuildForm() {
    // A plain object as the root, named like the "application" element it is written into.
    auto root = std::make_unique<To3Object>();
    root->SetName("application");
    // Counts fields over all pages, so every field name in the tree is unique, from field0 to
    // field44549.
    int n = 0;
    for (int p = 0; p < Pages; ++p) {
        auto* page = To3Object::CreateWithParent<To3Entity>("page" + std::to_string(p), *root);
        auto* collection = To3Object::CreateWithParent<To3Collection>("applicants", *page);
        auto* item = To3Object::CreateWithParent<To3CollectionItem>("applicant", *collection);
        To3Object::CreateWithParent<To3Field>("name", *item)->SetControlType("Te3_Edit");
        for (int g = 0; g < GroupsPerPage; ++g) {
            auto* group =
                To3Object::CreateWithParent<To3Entity>("group" + std::to_string(g), *page);
            group->SetControlType("Te3_Panel");
            for (int f = 0; f < FieldsPerGroup; ++f) {
                auto* field =
                    To3Object::CreateWithParent<To3Field>("field" + std::to_string(n++), *group);
                // Fields 0, 3 and 6 of each group are combo boxes and the other six are edits.
                field->SetControlType(f % 3 ? "Te3_Edit" : "Te3_CComboBox");
                if (f == 0)
                    field->SetContent("Country & region");
                // The counter has already moved past this field, so the first group's field1 gets
                // "v<2>". Odd fields carry '<' and '>', which writing must escape and reading must
                // undo. Even fields get an empty value.
                field->SetValue(f % 2 ? "v<" + std::to_string(n) + ">" : "");
            }
        }
    }
    return root;
}

// Returns xmllint's exit code. It returns -1 when the spawn fails or the child does not exit
// normally.
int RunXmllint(const std::string& file) {
    const char* args[] = {"xmllint", "--noout", file.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xmllint", nullptr, nullptr, const_cast<char* const*>(args), environ) !=
        0)
        return -1;
    int status = 0;
    // Blocks until xmllint ends, so the timed lambda covers its whole run.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main() {
    RegisterControlClasses();
    RegisterBaseFormObjectClasses();
    const fs::path dir =
        fs::temp_directory_path() / ("form_tree_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "form.xml").string();
    {
        // Built and written once, outside any timing. The built tree is freed at the end of the
        // block.
        std::unique_ptr<To3Object> form = BuildForm();
        TXmlElement root("application");
        form->WriteXml(root, false);
        SaveXmlDocument(root, file);
        std::printf("document: %.2f MB, %d objects (templates not counted)\n",
                    static_cast<double>(fs::file_size(file)) / 1e6, CountObjects(*form));
    }

    // Declared outside the lambda so the last run's tree stays for the count and the writes below.
    std::unique_ptr<To3Object> tree;
    // Times the reader alone and discards the document. Its gap to the next figure is the cost of
    // building the tree.
    const double parse = bench::BestSeconds([&] { ParseXMLFile(file); });
    const double read = bench::BestSeconds([&] {
        std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLFile(file);
        // A fresh tree on every run, so no run reads into a tree an earlier run filled.
        tree = std::make_unique<To3Object>();
        tree->ReadXml(*doc->Root, false);
    });
    std::printf("objects read: %d\n", CountObjects(*tree));
    const std::string back = (dir / "back.xml").string();
    const double write = bench::BestSeconds([&] {
        TXmlElement root("application");
        tree->WriteXml(root, false);
        SaveXmlDocument(root, back);
    });
    // Only the sizes are compared, not the bytes.
    const bool same = fs::file_size(file) == fs::file_size(back);
    const std::string values = (dir / "values.xml").string();
    {
        TXmlElement root("application");
        // Written with the second argument true, which gives the file the printout calls
        // values-only. It is read back below into the tree that already holds the whole form, not
        // into a fresh one.
        tree->WriteXml(root, true);
        SaveXmlDocument(root, values);
    }
    const double readValues = bench::BestSeconds([&] {
        std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLFile(values);
        tree->ReadXml(*doc->Root, true);
    });
    int lintResult = 0;
    // The exit code is kept so the printout shows whether xmllint was missing (-1) or rejected the
    // file.
    const double lint = bench::BestSeconds([&] { lintResult = RunXmllint(file); });

    std::printf("parse only (small XML reader):   %.3f s\n", parse);
    std::printf("read into a tree (parse + build): %.3f s   goal < 0.5 s\n", read);
    std::printf("write back (tree to file):        %.3f s   goal < 0.5 s   same size: %s\n", write,
                same ? "yes" : "no");
    std::printf("values-only file (%.2f MB) read into the tree: %.3f s\n",
                static_cast<double>(fs::file_size(values)) / 1e6, readValues);
    std::printf("xmllint --noout:                  %.3f s   exit %d\n", lint, lintResult);
    // With read 0.4 s and xmllint 0.12 s this is 3.33, inside the goal.
    std::printf("read / xmllint:                   %.2f     goal <= 4\n", read / lint);
    fs::remove_all(dir);
    return 0;
}
