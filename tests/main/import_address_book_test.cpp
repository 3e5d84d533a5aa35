// The real server importing address books that a client uploads through the import dialog:
// stopped by SIGTERM in the middle of a long import it ends within its usual stop time and
// keeps nothing of it; files it does not read are refused with their real reason.

#include "data/local_query.h"
#include "foundation/base64.h"
#include "main/server_process.h"
#include "platform/sysutils.h"
#include "reference/address_book/csv_import.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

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

using TOutputs = std::vector<TOutputItem>;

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

bool ImportHas(const TOutputs& output, const std::string& name, const std::string& value) {
    for (const TOutputItem& item : output)
        if (item.Name == name && item.Value == value)
            return true;
    return false;
}

/// The installed server over the seeded test database, the administrator's address book open
/// in its main window.
class ImportAddressBookTest : public ::testing::Test {
protected:
    void Start() {
        program.Start();
        client = std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(WaitSoapPort(dir)));
        // Uploading and decoding a file near the size limit takes the server longer than the
        // client's usual wait on a loaded or sanitized run.
        client->SilenceMs = static_cast<int>(120000 * WaitScale());
        OpenMainWindow(*client);
        Send("FMFrmMain_mniAddressBook_OnClick");
        Send("FMFrmAddrBook_OnCreate");
        Send("FMFrmAddrBook_OnShow");
    }

    TOutputs Send(const std::string& event, const TValues& values = {}) {
        return SendEvent(*client, event, values);
    }

    /// The user picks `file` in the import's file dialog, the client uploads it and the server
    /// shows the import dialog; the answer of the dialog's OnShow.
    TOutputs ShowImportDialog(const std::string& file) {
        Send("FMFrmAddrBook_mniABImport_OnClick");
        const TOutputs chosen = Send("FMFrmAddrBook_mniABImport1_OnClick",
                                     {{"ModalResult", "True"}, {"Files", "C:\\data\\book.csv"}});
        std::string target;
        for (const TOutputItem& item : chosen)
            if (item.Name == "Client._SendFile")
                target = SplitArray(item.Value).at(1);
        EXPECT_NE(target, "");
        EXPECT_EQ(client->SetFile(EncodeStringBase64(ReadFileBytes(file)), "FILE", target).Return,
                  "Ok");
        const TOutputs sent = Send("FMFrmAddrBook_mniABImport2_OnClick", {{"ModalResult", "True"}});
        EXPECT_TRUE(ImportHas(sent, "Client._CreateFormModal", "FMImportA<|>FMFrmImportA"));
        Send("FMFrmImportA_OnCreate");
        return Send("FMFrmImportA_OnShow");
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
    std::unique_ptr<TSOAPClient> client;
};

TEST_F(ImportAddressBookTest, AStopDuringALongImportEndsInTimeAndKeepsNothingOfIt) {
    const std::string file = WriteLongFile(dir.File("book.csv"), MaxImportFileBytes - 4096);
    const int contactsBefore = Contacts();
    const int keysBefore = ContactKeys();
    Start();
    ASSERT_EQ(BoxTexts(ShowImportDialog(file)), std::vector<std::string>{});

    // The client answers each call-back at once, as the engine does, until the server ends.
    const TValues ok{{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}};
    std::atomic<int> steps{0};
    std::atomic<bool> finished{false};
    // Ended by the stop or, when the test fails early, by the thread's own stop request.
    std::jthread importer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            try {
                const TSOAPReply reply = client->ExecuteEvent(Continue, EncodeEventValues(ok));
                const TOutputs answer = ParseAnswer(reply.Return);
                for (const TOutputItem& item : answer)
                    finished = finished || item.Name == "FMFrmImportA._Close";
                if (reply.Status != 200 || !ImportHas(answer, "Client._Callback", Continue))
                    return;
                ++steps;
            } catch (const std::exception&) {
                return; // the server is gone
            }
        }
    });
    // The file is read and some steps of records are stored in the import's transaction.
    ASSERT_TRUE(WaitUntil([&] { return steps >= 4; }, std::chrono::seconds(60)));
    StopWithinBound();
    importer.join();
    EXPECT_FALSE(finished);

    EXPECT_EQ(Contacts(), contactsBefore);
    // Records were stored before the stop, and their transaction went back.
    EXPECT_GE(ContactKeys() - keysBefore, static_cast<int>(2 * ImportStepLines));
}

TEST_F(ImportAddressBookTest, FilesTheImportDoesNotReadAreRefusedWithTheirReason) {
    const struct {
        const char* name;
        std::string file;
        std::string box;
    } cases[] = {
        {"a header of a million columns",
         WriteWideFile(dir.File("wide.csv"), 1000000),
         "The source file cannot be imported: its first line has more than 16384 columns."},
        {"one byte over the size limit",
         WriteLongFile(dir.File("over.csv"), MaxImportFileBytes + 1),
         ""},
    };
    const int contactsBefore = Contacts();
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TOutputs shown = ShowImportDialog(c.file);
        EXPECT_TRUE(ImportHas(shown, "FMFrmImportA._Close", "0"));
        const std::string size = std::to_string(std::filesystem::file_size(c.file));
        EXPECT_EQ(BoxTexts(shown),
                  std::vector<std::string>{
                      !c.box.empty() ? c.box
                                     : "The source file is too large to import: " + size +
                                           " bytes, at most " +
                                           std::to_string(MaxImportFileBytes) + " bytes."});
    }
    StopWithinBound();
    EXPECT_EQ(Contacts(), contactsBefore);
}

} // namespace
} // namespace eqir::test
