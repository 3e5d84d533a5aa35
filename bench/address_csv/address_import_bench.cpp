// The address book's import of a CSV file just under the 64 MB limit, through the real program
// given as argument, driven over SOAP as the GUI engine drives it: from the dialog's showing to
// its close, with the client answering every call-back at once. Prints the time, the records
// and the program's peak resident memory during the import (its peak is reset when the dialog
// is created). The file lands in the session's work folder as an upload would leave it.
//
//   bench_address_import PROGRAM

#include "foundation/config.h"
#include "platform/ini_file.h"
#include "program_root.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace eqir;
using namespace eqir::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uintmax_t FileBytes = (std::uintmax_t{64} << 20) - 4096;
constexpr const char* Continue = "FMFrmImportA_BtnOk_OnClick";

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
        line = "Natural;First" + id + ";Name" + id + ";M;Dr.;GB;LND;\"PO Box " + id +
               "\";Tower " + id + ";Hyde;\"Street " + id + "\";Leeds;LS1 " + id +
               ";;;;;;GB;GB;;;+44 1 " + id + ";+44 2 " + id + ";person" + id +
               "@example.org;;Inventors\r\n";
    }
    return written;
}

std::string Status(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(key.size() + 1);
    return "?";
}

bool Has(const std::vector<TOutputItem>& answer, const std::string& name,
         const std::string& value) {
    for (const TOutputItem& item : answer)
        if (item.Name == name && item.Value == value)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_address_import PROGRAM\n");
        return 2;
    }
    const std::string root = bench::MakeProgramRoot("eqir-address-import-bench-");
    const std::string exe = root + "/bin/eqir3-server";
    std::filesystem::copy_file(argv[1], exe, std::filesystem::copy_options::overwrite_existing);
    const std::string ports = root + "/ports.ini";
    bench::WriteFile(root + "/config/eqir3-server.conf",
                     "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" + ports +
                         "\n[Location]\nDataBaseProduction=" + root + "/data/eVAM.fdb\n");
    int records = 0;
    const std::uintmax_t bytes = WriteBook(root + "/book.csv", records);

    std::vector<std::string> args{exe, "/A", "/Q"};
    std::vector<char*> argvServer;
    for (auto& a : args)
        argvServer.push_back(a.data());
    argvServer.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argvServer.data(), environ) != 0)
        return 1;
    int port = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port = TIniFile(ports).ReadInteger(SectionBoundPorts, KeySOAPPort, 0);
    }
    int rc = 1;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        // An import that runs in one event answers only at its end.
        client.SilenceMs = 3600 * 1000;
        const auto send = [&](const std::string& event, const TValues& values = {}) {
            return ParseAnswer(client.ExecuteEvent(event, EncodeEventValues(values)).Return);
        };
        client.Connect();
        send("Client.OnClientInit",
             {{"IPAddress", "127.0.0.1"},
              {"ClientVersion", "99.0.0.0"},
              {"CommandLine", R"(C:\QIR\client.exe username=Administrator mode=production)"}});
        send("OnClientInit_1", {{"ModalResult", "RetryConnect=3"}});
        send("OnClientInit_2");
        send("FMFrmMain_OnCreate");
        send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
        send("FMFrmMain_mniAddressBook_OnClick");
        send("FMFrmAddrBook_OnCreate");
        send("FMFrmAddrBook_OnShow");
        send("FMFrmAddrBook_mniABImport_OnClick");
        std::string target;
        for (const TOutputItem& item :
             send("FMFrmAddrBook_mniABImport1_OnClick",
                  {{"ModalResult", "True"}, {"Files", "C:\\data\\book.csv"}}))
            if (item.Name == "Client._SendFile")
                target = SplitArray(item.Value).at(1);
        if (!target.empty()) {
            std::filesystem::create_directories(std::filesystem::path(target).parent_path());
            std::filesystem::copy_file(root + "/book.csv", target);
            send("FMFrmAddrBook_mniABImport2_OnClick", {{"ModalResult", "True"}});
            send("FMFrmImportA_OnCreate");
            const std::string before = Status(pid, "VmRSS");
            std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
            const auto start = Clock::now();
            std::vector<TOutputItem> answer = send("FMFrmImportA_OnShow");
            int events = 0;
            const TValues ok{{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}};
            for (answer = send(Continue, ok); Has(answer, "Client._Callback", Continue);
                 answer = send(Continue, ok))
                ++events;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            bool closed = false, box = false;
            for (const TOutputItem& item : answer) {
                closed = closed || item.Name == "FormImportA._Close";
                box = box || item.Name == "Client._ShowMessage";
            }
            std::printf("address book import, %.1f MB, %d records x 27 fields\n",
                        static_cast<double>(bytes) / 1e6, records);
            std::printf("dialog shown to closed: %.2f s, %d call-backs, %.0f records/s%s\n",
                        seconds, events, records / seconds,
                        closed && !box ? "" : " (NOT CLOSED CLEANLY)");
            std::printf("program resident before %s, peak during the import %s\n",
                        before.c_str() + before.find_first_not_of(" \t"),
                        Status(pid, "VmHWM").c_str() +
                            Status(pid, "VmHWM").find_first_not_of(" \t"));
            rc = closed && !box ? 0 : 1;
        } else {
            std::fprintf(stderr, "the import did not ask for the file\n");
        }
    } else {
        std::fprintf(stderr, "the program did not listen\n");
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
    return rc;
}
