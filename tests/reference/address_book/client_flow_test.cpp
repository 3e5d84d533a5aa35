// The address book's round trips with the client as the scripted GUI engine plays them: the
// save dialog, the copy of a file to the client's disk and back, and callbacks with a value.

#include "app/session/user.h"
#include "reference/address_book/csv_export.h"
#include "reference/reference_fixture.h"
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

} // namespace
} // namespace eqir::test
