// Figures of the address book's CSV reader on one core: a file of 100,000 contacts with 27
// fields, quoted values and line breaks inside values, in CP1252, read and cut into fields,
// beside python3's csv.reader (delimiter ";", newline="") on the same file in the same run.

#include "best_seconds.h"
#include "platform/encoding.h"
#include "program_root.h"
#include "reference/address_book/csv_text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The process environment, passed on to python3 by posix_spawnp.
extern char** environ;

using namespace eqir;

namespace {

constexpr int Contacts = 100000;
constexpr int Fields = 27;

// Builds a header of 27 names and then one record per contact, each ending in CR LF. Field 3 is
// quoted and holds the separator, field 10 is quoted with a bare LF inside, and field 25 joins
// three parts with '|'. Record 0 starts "Natural" and record 1 starts "Legal".
std::string MakeFile() {
    std::string text = "Person Type";
    for (int f = 1; f < Fields; ++f)
        text += ";Field " + std::to_string(f);
    text += "\r\n";
    for (int c = 0; c < Contacts; ++c) {
        text += c % 2 ? "Legal" : "Natural";
        for (int f = 1; f < Fields; ++f) {
            text += ';';
            if (f == 3)
                text += "\"M\xFCller; " + std::to_string(c) + "\"";
            else if (f == 10)
                text += "\"Street " + std::to_string(c) + "\nFlat " + std::to_string(f) + "\"";
            else if (f == 25)
                text += "EP route|Applicant|R" + std::to_string(c);
            else
                text += "value" + std::to_string(f);
        }
        text += "\r\n";
    }
    return text;
}

/// Seconds python3's csv.reader takes over the file, best of a few runs; negative when it
/// cannot run.
double PythonSeconds(const std::string& path) {
    // The script reads the file as cp1252 with newline='' five times, counts the rows and prints
    // its best time.
    const std::string script =
        "import csv,sys,time\n"
        "best=1e9\n"
        "for _ in range(5):\n"
        "    t=time.perf_counter()\n"
        "    with open(sys.argv[1],newline='',encoding='cp1252') as f:\n"
        "        n=sum(1 for _ in csv.reader(f,delimiter=';'))\n"
        "    best=min(best,time.perf_counter()-t)\n"
        "print(best)\n";
    const std::string out = path + ".python";
    std::vector<std::string> args{"python3", "-c", script, path};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout (descriptor 1) goes to a side file, created or truncated with mode 0600,
    // from which the time is read back.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails, the result is -1. If python3 runs but prints no number, the read below
    // fails and `seconds` stays -1.
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    double seconds = -1;
    in >> seconds;
    return seconds;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-address-csv-bench-");
    const std::string path = root + "/contacts.csv";
    const std::string file = MakeFile();
    std::ofstream(path, std::ios::binary) << file;
    bench::PinToCore(0);
    // The legacy code page is set before any parsing, so the reader decodes the file as
    // Windows-1252.
    SetLegacyCodePage("WINDOWS-1252");
    std::size_t records = 0, fields = 0;
    const double ours = bench::BestSeconds(
        [&] {
            std::ifstream in(path, std::ios::binary);
            // Each run reads the whole file into memory, so the file read is part of the timed
            // work.
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            const TCsvText csv = TCsvText::Parse(bytes);
            records = csv.Lines.size();
            fields = 0;
            for (const std::string& line : csv.Lines)
                for (std::string_view field : CsvFields(line, csv.Separator))
                    fields += CsvDequote(field).size() > 0;
        },
        5);
    const double python = PythonSeconds(path);
    std::printf("address CSV, %d contacts x %d fields, %.1f MB, CP1252, one core\n", Contacts,
                Fields, static_cast<double>(file.size()) / 1e6);
    std::printf("reader (decode, records, every field cut and dequoted): %.3f s, %.0f rows/s "
                "(%zu records, %zu non-empty fields)\n",
                ours, static_cast<double>(records) / ours, records, fields);
    if (python > 0)
        std::printf("python3 csv.reader: %.3f s, %.0f rows/s; ours x%.2f\n", python,
                    (Contacts + 1) / python, python / ours);
    else
        std::printf("python3 csv.reader: not run\n");
    std::filesystem::remove_all(root);
    return 0;
}
