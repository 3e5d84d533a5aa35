// The address book's round trips with the client as the scripted GUI engine plays them: the
// save dialog, the copy of a file to the client's disk and back, and callbacks with a value.

#include "app/session/user.h"
#include "reference/address_book/csv_export.h"
#include "reference/reference_fixture.h"
#include "support/form_gauge_runner.h"
#include "support/scripted_client.h"

#include <filesystem>

namespace eqir::test {
namespace {

class ClientFlowTest : public ReferenceSessionTest {
protected:
    ClientFlowTest() {
        reference->CreateAddressLists();
        user->Options->WorkFolder = root.File("data/temp/session/work");
        root.Write("client/.keep", "");
        client.ClientDisk = root.File("client");
        // The screen's events, routed to the export as the address book window does.
        user->SetUserHandler("FMFrmAddrBook_mniABExport_OnClick",
                             [this](TServerUser&) { ExportStart(*reference->AddrList); });
        user->SetUserHandler("FMFrmAddrBook_mniABExport2_OnClick", [this](TServerUser&) {
            ExportContacts(*reference->AddrList, *reference->RoleList);
        });
        user->SetUserHandler(
            "Done", [this](TServerUser& u) { done.push_back(u.GetInputStr("ModalResult")); });
    }

    TScriptedClient client{*user};
    std::vector<std::string> done;
};

TEST_F(ClientFlowTest, ExportThroughTheSaveDialogOntoTheClientsDisk) {
    AddContact(1, 1, "Acme", "");
    client.AnswerDialog("SaveDialog", {{"ModalResult", "True"}, {"Files", "C:\\out\\book.csv"}});
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    ASSERT_EQ(client.History().back().Event, ExportCopiedEvent);
    EXPECT_EQ(client.History().back().Values, (TValues{{"ModalResult", "True"}}));
    const std::string copied = root.Read("client/book.csv");
    EXPECT_EQ(copied, ExportText(*user, *reference->RoleList, ';'));
    EXPECT_NE(copied.find("Legal;Acme;"), std::string::npos);

    // Cancelled: nothing is written or copied.
    std::filesystem::remove(root.File("client/book.csv"));
    client.AnswerDialog("SaveDialog", {{"ModalResult", "False"}, {"Files", ""}});
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    EXPECT_NE(client.History().back().Event, ExportCopiedEvent);
    EXPECT_FALSE(std::filesystem::exists(root.File("client/book.csv")));
}

TEST_F(ClientFlowTest, AnExportThatCannotWriteItsFileSaysSo) {
    AddContact(1, 1, "Acme", "");
    // A folder where the file should go: the file cannot be written, whoever runs the test.
    std::filesystem::create_directories(user->Options->WorkFolder + "/book.csv");
    client.AnswerDialog("SaveDialog", {{"ModalResult", "True"}, {"Files", "C:\\out\\book.csv"}});
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    ASSERT_EQ(client.MessageBoxes().size(), 1u);
    EXPECT_EQ(client.MessageBoxes()[0].Value,
              "Error<|>The address book could not be exported: the file could not be "
              "written.<|>0<|>&OK<|>");
    for (const auto& exchange : client.History())
        EXPECT_NE(exchange.Event, ExportCopiedEvent);
    EXPECT_FALSE(std::filesystem::exists(root.File("client/book.csv")));
    // Nothing is left beside it.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(user->Options->WorkFolder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"book.csv"});
}

TEST_F(ClientFlowTest, UploadsAndCallbacksWithAValue) {
    root.Write("client/in.csv", "Last Name\r\nA\r\n");
    const std::string server = root.File("data/temp/in.csv");
    user->SetUserHandler("Upload", [&](TServerUser& u) {
        u.AddOutput("Client._SendFile",
                    Variant::Array({Variant("C:\\in\\in.csv"), Variant(server), Variant("Done")}));
    });
    user->SetUserHandler("Missing", [&](TServerUser& u) {
        u.AddOutput("Client._SendFile", Variant::Array({Variant("C:\\in\\none.csv"),
                                                        Variant(server + ".x"), Variant("Done")}));
    });
    user->SetUserHandler(
        "Ask", [](TServerUser& u) { u.AddOutput("Client._Callback", Variant("Done<|>0")); });
    client.Send("Upload");
    client.Send("Missing");
    client.Send("Ask");
    EXPECT_EQ(done, (std::vector<std::string>{"True", "False"}));
    client.FollowValueCallbacks = true;
    client.Send("Ask");
    EXPECT_EQ(done, (std::vector<std::string>{"True", "False", "0"}));
    EXPECT_EQ(root.Read("data/temp/in.csv"), "Last Name\r\nA\r\n");
}

TEST_F(ClientFlowTest, CopiesOnTheClientsDisk) {
    root.Write("client/E/cd/App.WAD", "package");
    root.Write("client/C/Temp/eqir/.keep", "");
    user->SetUserHandler("Copy", [](TServerUser& u) {
        const auto copy = [&u](const char* from, const char* to, const char* next) {
            u.AddOutput("Client._CopyFile",
                        Variant::Array({Variant(from), Variant(to), Variant(next)}));
        };
        copy("E:\\cd\\App.WAD", "C:\\Temp\\eqir\\App.WAD", "Done");
        copy("E:\\cd\\none.WAD", "C:\\Temp\\eqir\\none.WAD", "Done");
        copy("E:\\cd\\App.WAD", "C:\\NoFolder\\App.WAD", "Done");
        copy("E:\\cd\\App.WAD", "E:\\cd\\App.WAD", "Done");
        copy("E:\\cd\\App.WAD", "C:\\Temp\\eqir\\quiet.WAD", "");
    });
    client.Send("Copy");
    EXPECT_EQ(done, (std::vector<std::string>{"True", "False", "False", "False"}));
    EXPECT_EQ(root.Read("client/C/Temp/eqir/App.WAD"), "package");
    EXPECT_EQ(root.Read("client/C/Temp/eqir/quiet.WAD"), "package");
    EXPECT_EQ(root.Read("client/E/cd/App.WAD"), "package");
    EXPECT_FALSE(std::filesystem::exists(root.File("client/C/Temp/eqir/none.WAD")));
    EXPECT_EQ(client.ClientDiskPath("C:\\a\\b.txt"), root.File("client") + "/C/a/b.txt");
}

// A progress dialog of five steps that records how it was closed.
class GaugeFlowTest : public ClientFlowTest {
protected:
    GaugeFlowTest() {
        user->SetUserHandler("GStart", [](TServerUser& u) {
            u.AddOutput("FormGauge.Progress", Variant(0));
            u.AddOutput("FormGauge.MaxValue", Variant(5));
            u.AddOutput("FormGauge.OnProgress", Variant("GStep"));
            u.AddOutput("FormGauge.OnMaxValue", Variant("GEnd"));
            u.AddOutput("FormGauge._Execute", Variant(""));
        });
        user->SetUserHandler("GStep", [this](TServerUser& u) {
            u.AddOutput("FormGauge.Progress", Variant(++progress));
        });
        user->SetUserHandler(
            "GEnd", [this](TServerUser& u) { closedWith.push_back(u.GetInputStr("Cancel")); });
    }
    int progress = 0;
    std::vector<std::string> closedWith;
};

TEST_F(GaugeFlowTest, StopsTheDialogAtTheGivenStep) {
    const TGaugeRun run = RunFormGauge(client, client.Send("GStart"), kGaugeAnyEvents, 3);
    EXPECT_TRUE(run.Stopped);
    EXPECT_EQ(run.Events, (std::vector<std::string>{"GStep", "GStep", "GEnd"}));
    EXPECT_EQ(run.Progress, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(closedWith, (std::vector<std::string>{"1"}));
}

TEST_F(GaugeFlowTest, RunsToTheEndWithoutAStopOrWithOneBeyondIt) {
    for (const int stopAt : {0, 6}) {
        SCOPED_TRACE(stopAt);
        progress = 0;
        closedWith.clear();
        const TGaugeRun run = RunFormGauge(client, client.Send("GStart"), kGaugeAnyEvents, stopAt);
        EXPECT_FALSE(run.Stopped);
        EXPECT_EQ(run.Events.size(), 6u);
        EXPECT_EQ(run.Events.back(), "GEnd");
        EXPECT_EQ(closedWith, (std::vector<std::string>{""}));
    }
}

} // namespace
} // namespace eqir::test
