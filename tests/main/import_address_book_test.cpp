// The real server importing address books that a user at the scripted engine picks in the
// address book's import: stopped by SIGTERM in the middle of a long import it ends within its
// usual stop time and keeps nothing of it; files it does not read are refused with their real
// reason and the import dialog closes.

#include "data/local_query.h"
#include "main/server_process.h"
#include "reference/address_book/csv_import.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* Continue = "FMFrmImportA_BtnOk_OnClick";
/// What a stop may take on a loaded test machine (times EQIR_WAIT_SCALE in sanitizer builds):
/// the bound of the stop of many sessions; a service manager gives little more.
constexpr std::chrono::seconds StopBound{8};

/// Writes a file of exactly `bytes` bytes (at least 400): the header "Person Type;Last Name;
/// First Name;City;Notes", then records of distinct names with notes no field takes, the last
/// one's notes longer to fill the size; returns its path.
std::string WriteLongFile(const std::string& path, std::uintmax_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string header = "Person Type;Last Name;First Name;City;Notes\r\n";
    out << header;
    std::uintmax_t written = header.size();
    const auto record = [](int n, std::size_t notesLength) {
        char names[64];
        std::snprintf(names, sizeof names, "Natural;Name%07d;First%07d;City%07d;", n, n, n);
        return names + std::string(notesLength, 'n') + "\r\n";
    };
    const std::size_t length = record(0, 150).size();
    int n = 0;
    for (; written + 2 * length <= bytes; ++n) {
        out << record(n, 150);
        written += length;
    }
    out << record(n, static_cast<std::size_t>(150 + bytes - written - length));
    return path;
}

/// Writes a file of one line of `columns` columns, "Last Name" the first; returns its path.
std::string WriteWideFile(const std::string& path, int columns) {
    std::ofstream out(path, std::ios::binary);
    out << "Last Name";
    for (int c = 1; c < columns; ++c)
        out << ";c" << c;
    out << "\r\n";
    return path;
}

/// The installed server over the seeded test database, with the templates it ships; the
/// administrator's client at the scripted engine, the address book open from the main window.
class ImportAddressBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        LayOutShippedTemplates(dir);
        std::filesystem::create_directories(disk);
    }

    void Start() {
        program.Start();
        client = std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(WaitSoapPort(dir)));
        // Uploading and decoding a file near the size limit takes the server longer than the
        // client's usual wait on a loaded or sanitized run.
        client->SilenceMs = static_cast<int>(120000 * WaitScale());
        engine = std::make_unique<TSoapGuiEngine>(*client, disk);
        ASSERT_TRUE(OpenMainWindow(*engine));
        EXPECT_TRUE(engine->Click("FMFrmMain", "btnAddressBook"));
        ASSERT_EQ(engine->ModalForm(), "FMFrmAddrBook");
    }

    /// A file on the client's disk.
    std::string ClientFile(const std::string& name) const { return disk + "/" + name; }

    /// The user clicks Import and picks the client's file `name` in the file dialog: the
    /// engine uploads it and the server shows the import dialog. True when the dialog was made
    /// and shown.
    bool Import(const std::string& name) {
        engine->ChosenFile = "C:\\data\\" + name;
        const std::size_t before = engine->Sent.size();
        EXPECT_TRUE(engine->Click("FMFrmAddrBook", "mniABImport"));
        const auto made = std::find(engine->Sent.begin() + static_cast<std::ptrdiff_t>(before),
                                    engine->Sent.end(), "FMFrmImportA_OnCreate");
        return std::find(made, engine->Sent.end(), "FMFrmImportA_OnShow") != engine->Sent.end();
    }

    /// SIGTERM to the server: it ends within the stop bound with exit code 0 and leaves no
    /// session's work folder.
    void StopWithinBound() {
        const auto start = std::chrono::steady_clock::now();
        program.Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LE(took, StopBound * WaitScale())
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_NE(ServerLogOf(dir).find(" L0 Server stop "), std::string::npos);
        EXPECT_EQ(SessionWorkFolders(dir), 0);
    }

    /// A number the database holds, read once the server has stopped.
    int Number(const std::string& sql) {
        auto db = ConnectTestDatabase(installed.Database);
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }
    int Contacts() { return Number("SELECT COUNT(*) FROM Contact"); }
    /// Contact keys taken so far: the generator keeps them whatever became of the rows.
    int ContactKeys() { return Number("SELECT GEN_ID(GEN_CONTACT, 0) FROM RDB$DATABASE"); }

    TempDir dir;
    TSoapProgram installed = InstallSoapProgram(dir);
    TProgramRun program{dir, installed.Exe};
    /// The client's disk, where the user's files lie.
    const std::string disk = dir.File("client");
    std::unique_ptr<TSOAPClient> client;
    std::unique_ptr<TSoapGuiEngine> engine;
};

TEST_F(ImportAddressBookTest, AStopDuringALongImportEndsInTimeAndKeepsNothingOfIt) {
    WriteLongFile(ClientFile("book.csv"), MaxImportFileBytes - 4096);
    const int contactsBefore = Contacts();
    const int keysBefore = ContactKeys();
    Start();
    ASSERT_TRUE(Import("book.csv")) << "the import dialog was not made and shown";
    ASSERT_EQ(engine->ModalForm(), "FMFrmImportA");
    ASSERT_EQ(engine->Boxes, Strings{});
    ASSERT_EQ(engine->Problems, Strings{});

    // The user presses OK; the engine answers each of the import's call-backs at once until
    // the server ends.
    std::atomic<int> steps{0};
    engine->OnEvent = [&](const std::string& event) {
        if (event == Continue)
            ++steps;
    };
    std::jthread importer([&] {
        try {
            engine->Click("FMFrmImportA", "BtnOk");
        } catch (const std::exception&) {
            // the server is gone
        }
    });
    // The file is read and some steps of records are stored in the import's transaction.
    EXPECT_TRUE(WaitUntil([&] { return steps >= 4; }, std::chrono::seconds(60)));
    StopWithinBound();
    importer.join();
    // The import never finished: the dialog is still open and no box said it was done.
    EXPECT_EQ(engine->ModalForm(), "FMFrmImportA");
    EXPECT_EQ(engine->Boxes, Strings{});
    for (const std::string& problem : engine->Problems)
        EXPECT_NE(problem.find(" got no answer "), std::string::npos) << problem;

    EXPECT_EQ(Contacts(), contactsBefore);
    // Records were stored before the stop, and their transaction went back.
    EXPECT_GE(ContactKeys() - keysBefore, static_cast<int>(2 * ImportStepLines));
}

// The dialog shows the refusal and closes; the address book is the user's window again.
TEST_F(ImportAddressBookTest, FilesTheImportDoesNotReadAreRefusedWithTheirReason) {
    const struct {
        const char* name;
        std::string file;
        std::string box;
    } cases[] = {
        {"a header of a million columns", WriteWideFile(ClientFile("wide.csv"), 1000000),
         "The source file cannot be imported: its first line has more than 16384 columns."},
        {"one byte over the size limit",
         WriteLongFile(ClientFile("over.csv"), MaxImportFileBytes + 1), ""},
    };
    const int contactsBefore = Contacts();
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->Boxes.clear();
        EXPECT_TRUE(Import(std::filesystem::path(c.file).filename().string()))
            << "the import dialog was not made and shown";
        const std::string size = std::to_string(std::filesystem::file_size(c.file));
        EXPECT_EQ(engine->Boxes,
                  Strings{"Warning|" + (!c.box.empty()
                                            ? c.box
                                            : "The source file is too large to import: " + size +
                                                  " bytes, at most " +
                                                  std::to_string(MaxImportFileBytes) + " bytes.")});
        EXPECT_EQ(engine->ModalForm(), "FMFrmAddrBook");
        EXPECT_EQ(engine->Form("FMFrmImportA"), nullptr);
    }
    EXPECT_EQ(engine->Problems, Strings{});
    StopWithinBound();
    EXPECT_EQ(Contacts(), contactsBefore);
}

} // namespace
} // namespace eqir::test
