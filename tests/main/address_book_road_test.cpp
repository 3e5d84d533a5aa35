// The address book walked by the scripted GUI engine from Connect, as its user walks it: a
// contact added from the add button's menu, typed and saved, the book exported to a CSV file
// and imported again through the import dialog, which closes. The road ends with what the user
// sees and no name the engine could not place.

#include "main/server_process.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

constexpr const char* Book = "FMFrmAddrBook";
constexpr const char* Dialog = "FMFrmImportA";

/// The names the contact grid's page shows, in its order.
std::vector<std::string> ShownContacts(const TSoapGuiEngine& engine) {
    std::vector<std::string> names;
    if (const TSoapGuiEngine::TGrid* grid = engine.Grid(Book, "ddgAddr"))
        for (const std::vector<std::string>& row : grid->Rows)
            if (row.size() > 1 && !row[1].empty())
                names.push_back(row[1]);
    return names;
}

/// A value the address book window shows now; empty when it holds none.
std::string Shown(const TSoapGuiEngine& engine, const std::string& controlProperty) {
    const TSoapGuiEngine::TForm* form = engine.Form(Book);
    if (!form)
        return {};
    const auto found = form->Values.find(controlProperty);
    return found == form->Values.end() ? std::string() : found->second;
}

/// The program over the seeded database with one contact, Bert Baker, so that a person added
/// gets a row of its own; the administrator's address book opened from the main window.
class AddressBookRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        LayOutShippedTemplates(dir);
        {
            auto db = ConnectTestDatabase(program.Database);
            ASSERT_TRUE(db->ExecSQL("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual) "
                                    "VALUES (GEN_ID(GEN_CONTACT, 1), 2, 'Baker', 'Bert')"));
            db->Commit();
        }
        run.Start();
        ASSERT_GT(run.Pid(), 0);
        client =
            std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        engine = std::make_unique<TSoapGuiEngine>(*client, dir.File("client"));
        ASSERT_TRUE(OpenMainWindow(*engine));
        ASSERT_TRUE(engine->Click("FMFrmMain", "btnAddressBook"));
        ASSERT_EQ(engine->ModalForm(), Book);
    }

    TempDir dir;
    TSoapProgram program = InstallSoapProgram(dir);
    TProgramRun run{dir, program.Exe};
    std::unique_ptr<TSOAPClient> client;
    std::unique_ptr<TSoapGuiEngine> engine;
};

// A person added and saved, exported, deleted and imported again from the exported file: the
// import dialog closes, the book lists the person again with the fields typed beside the
// contact it had, and closing the book leads back to the main window.
TEST_F(AddressBookRoadTest, AContactExportedAndImportedAgainIsListedAndTheDialogCloses) {
    ASSERT_EQ(ShownContacts(*engine), std::vector<std::string>{"Bert Baker"});
    // The add button's menu.
    ASSERT_TRUE(engine->Click(Book, "mniNewPerson"));
    EXPECT_EQ(ShownContacts(*engine), (std::vector<std::string>{"Bert Baker", "Unnamed 1"}));
    engine->Type(Book, "edtFirstName", "Anna");
    engine->Type(Book, "edtLastName", "Miller");
    engine->Type(Book, "edtCity", "Leeds");
    ASSERT_TRUE(engine->Click(Book, "spbSaveAll"));
    ASSERT_EQ(ShownContacts(*engine), (std::vector<std::string>{"Bert Baker", "Anna Miller"}));

    engine->ChosenFile = "C:\\Users\\tester\\book.csv";
    ASSERT_TRUE(engine->Click(Book, "mniABExport"));
    EXPECT_NE(ReadFileBytes(dir.File("client/book.csv")).find("\r\nNatural;Miller;Anna;"),
              std::string::npos);

    // Deleted from the book, the person can only come back from the file.
    ASSERT_TRUE(engine->SelectRow(Book, "ddgAddr", 1));
    ASSERT_TRUE(engine->Click(Book, "spbDelete"));
    ASSERT_EQ(ShownContacts(*engine), std::vector<std::string>{"Bert Baker"});

    ASSERT_TRUE(engine->Click(Book, "mniABImport"));
    ASSERT_EQ(engine->ModalForm(), Dialog);
    // The contact still in the book is asked about; the engine's answer overwrites it.
    ASSERT_TRUE(engine->Click(Dialog, "BtnOk"));
    EXPECT_EQ(engine->ModalForm(), Book) << "the import dialog did not close";
    EXPECT_EQ(engine->Form(Dialog), nullptr);
    EXPECT_EQ(ShownContacts(*engine), (std::vector<std::string>{"Bert Baker", "Anna Miller"}));
    ASSERT_TRUE(engine->SelectRow(Book, "ddgAddr", 1));
    EXPECT_EQ(Shown(*engine, "edtCity.Text"), "Leeds");

    EXPECT_EQ(engine->Boxes,
              (std::vector<std::string>{
                  "Information|Export complete",
                  "Warning|Are you sure you want to delete this record now?",
                  "Warning|An Address Book entry Baker Bert with the same display Name/Type "
                  "appears to exist already. Do you wish to create another entry with the same "
                  "display Name/Type?",
                  "Information|Import complete."}));
    EXPECT_TRUE(engine->CloseByUser(Book));
    EXPECT_EQ(engine->ModalForm(), "FMFrmMain");
    EXPECT_EQ(engine->Problems, std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
