// The address book's import of a CSV file just under the 64 MB limit, through the real program
// given as argument, driven by the scripted GUI engine from Connect as a user drives it: the
// administrator's main window from the command line, the address book, the import's file
// dialog, the upload, then the import dialog's OK with the engine answering every call-back at
// once until the dialog closes. Prints the time from the dialog's showing to its close, the
// records and the program's peak resident memory during the import (its peak is reset when the
// dialog is shown, after the upload).
//
//   bench_address_import PROGRAM

#include "support/child_process.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace eqir;
using namespace eqir::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uintmax_t FileBytes = (std::uintmax_t{64} << 20) - 4096;
constexpr const char* Book = "FMFrmAddrBook";
constexpr const char* Dialog = "FMFrmImportA";
/// The dialog's OK, which the import also asks back for each of its steps.
constexpr const char* Continue = "FMFrmImportA_BtnOk_OnClick";
constexpr const char* DialogClosed = "FMFrmAddrBook_mniABImport3_OnClick";

/// Records of 27 mapped fields, as an export of a full address book writes them.
std::uintmax_t WriteBook(const std::string& path, int& records) {
    std::ofstream out(path, std::ios::binary);
    std::string line =
        "Person Type;First Name;Last Name;Middle Name;Title;Country;Region;Address1;Address2;"
        "District;Street;City;Postal Code;Last Name (National);First Name (National);Address "
        "(National);Street (National);City (National);State of Nationality;State of Residence;"
        "Corporate body Country of incorporation;Corporate body State of incorporation;"
        "Telephone;Facsimile;E-mail;Role;Category\r\n";
    std::uintmax_t written = 0;
    records = -1;
    for (int n = 0; written + line.size() <= FileBytes; ++n) {
        out << line;
        written += line.size();
        ++records;
        const std::string id = std::to_string(n);
        line = "Natural;First" + id + ";Name" + id + ";M;Dr.;GB;LND;\"PO Box " + id + "\";Tower " +
               id + ";Hyde;\"Street " + id + "\";Leeds;LS1 " + id + ";;;;;;GB;GB;;;+44 1 " + id +
               ";+44 2 " + id + ";person" + id + "@example.org;;Inventors\r\n";
    }
    return written;
}

std::string Status(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            const std::string value = line.substr(key.size() + 1);
            return value.substr(std::min(value.size(), value.find_first_not_of(" \t")));
        }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_address_import PROGRAM\n");
        return 2;
    }
    TempDir dir;
    // The program makes its database at its start, as a first installation does.
    const std::string exe = InstallSoapProgramOn(dir, dir.File("root/data/eVAM.fdb"));
    std::filesystem::copy_file(argv[1], exe, std::filesystem::copy_options::overwrite_existing);
    LayOutShippedTemplates(dir);
    int records = 0;
    // The folder that stands for the client's disk.
    std::filesystem::create_directories(dir.File("client"));
    const std::uintmax_t bytes = WriteBook(dir.File("client/book.csv"), records);

    const pid_t pid = StartServer(exe, {"/A", "/Q"});
    if (pid <= 0) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const int port = WaitSoapPort(dir);
    int rc = 1;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        // The upload and an import that runs in one event answer only at their end.
        client.SilenceMs = 3600 * 1000;
        TSoapGuiEngine engine(client, dir.File("client"));
        std::string before;
        Clock::time_point shown{}, closed{};
        int continues = 0;
        engine.OnEvent = [&](const std::string& event) {
            if (event == "FMFrmImportA_OnShow") {
                before = Status(pid, "VmRSS");
                std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
                shown = Clock::now();
            } else if (event == Continue) {
                ++continues;
            } else if (event == DialogClosed) {
                closed = Clock::now();
            }
        };
        const bool opened = OpenMainWindow(engine) && engine.Click("FMFrmMain", "btnAddressBook") &&
                            engine.ModalForm() == Book;
        engine.ChosenFile = "C:\\data\\book.csv";
        if (opened && engine.Click(Book, "mniABImport") && engine.ModalForm() == Dialog) {
            engine.Click(Dialog, "BtnOk");
            const bool clean =
                engine.ModalForm() == Book && !engine.Form(Dialog) &&
                closed != Clock::time_point{} && engine.Problems.empty() &&
                engine.Boxes == std::vector<std::string>{"Information|Import complete."};
            const double seconds = std::chrono::duration<double>(closed - shown).count();
            std::printf("address book import, %.1f MB, %d records x 27 fields\n",
                        static_cast<double>(bytes) / 1e6, records);
            // The user's OK is the first of the dialog's OK events; the rest are call-backs.
            std::printf("dialog shown to closed: %.2f s, %d call-backs, %.0f records/s%s\n",
                        seconds, continues - 1, records / seconds,
                        clean ? "" : " (NOT CLOSED CLEANLY)");
            std::printf("program resident before %s, peak during the import %s\n", before.c_str(),
                        Status(pid, "VmHWM").c_str());
            rc = clean ? 0 : 1;
        } else {
            std::fprintf(stderr, "the import dialog was not shown\n");
        }
        for (const std::string& problem : engine.Problems)
            std::fprintf(stderr, "the engine could not: %s\n", problem.c_str());
        for (const std::string& box : engine.Boxes)
            std::fprintf(stderr, "box: %s\n", box.c_str());
    } else {
        std::fprintf(stderr, "the program did not listen\n");
    }
    SignalChild(pid, SIGTERM);
    WaitServer(pid);
    return rc;
}
