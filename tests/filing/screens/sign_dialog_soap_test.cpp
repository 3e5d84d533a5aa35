// The program itself over SOAP: a GUI engine logs in, asks to sign an application ready to
// sign, and goes through the application signing dialog as a client would: the dialog shows
// the application's signatories, a typed signature is added, the kind is remembered and the
// dialog closes; the signatories are stored with the application and the kind in the user's
// settings, as a second connection reads them.

#include "data/db_files.h"
#include "data/local_query.h"
#include "data/profile_files.h"
#include "foundation/config.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// The value of the answer's first item of that name; "<none>".
std::string Item(const TSOAPReply& reply, const std::string& name) {
    for (const TOutputItem& item : ParseAnswer(reply.Return))
        if (item.Name == name)
            return item.Value;
    return "<none>";
}

/// The value of the answer's last item of that name; "<none>".
std::string LastItem(const TSOAPReply& reply, const std::string& name) {
    std::string value = "<none>";
    for (const TOutputItem& item : ParseAnswer(reply.Return))
        if (item.Name == name)
            value = item.Value;
    return value;
}

TEST(SignDialogOverSoapTest, ATypedSignatureIsStoredWithTheApplicationAndTheKindRemembered) {
    TempDir dir;
    const TSoapProgram program = InstallSoapProgram(dir, "[Signing]\nProdAlpha=1\n");
    const std::string& database = program.Database;
    {
        auto db = ConnectTestDatabase(database);
        InsertTestForm(*db, {1, "ref1", 'S', 50003});
        db->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*db, dir.Write("p.zip", "PK\x03\x04 package"), 1, 1001));
        db->Commit();
        ASSERT_TRUE(db->ExecSQL("INSERT INTO Person (FormID, PersID, PersTyp, NamTyp, NamTitle, "
                                "NamFirst, Name, StateInc) VALUES (1, 1, 1, 1, 'Dr.', 'John', "
                                "'Smith', '')"));
        db->Commit();
    }

    const pid_t pid = StartServer(program.Exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    const int port = WaitSoapPort(dir);
    std::string tree, close, close2, close3;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        OpenMainWindow(client);
        auto send = [&](const std::string& event, const TValues& values) {
            return client.ExecuteEvent(event, EncodeEventValues(values));
        };
        send("FMFrmMain_sgdFileList_OnDLClick", {{"sgdFileList._Row", "0"}});
        // Signing the row loads it as the executor's current form, then runs its steps.
        TSOAPReply reply = send("FMFrmMain_btnForward_OnClick", {{"sgdFileList._Row", "0"}});
        for (int i = 0;
             i < 5 && LastItem(reply, "Client._Callback") == "FMFrmMain_ExecMain_ExecMassCommand";
             ++i)
            reply = send("FMFrmMain_ExecMain_ExecMassCommand", {});

        // The client shows the dialog; its tree selects the first person and reports it.
        reply = send("FMFrmSignApp_OnShow", {});
        tree = Item(reply, "FMFrmSignApp.trvSign._SelectNode");
        send("FMFrmSignApp.trvSign_OnChangeNode", {{"ID", tree}});
        const TValues controls = {{"rbnSmart.Checked", "False"},
                                  {"rbnSoft.Checked", "False"},
                                  {"rbnAlpha.Checked", "True"},
                                  {"rbnFax.Checked", "False"},
                                  {"cbxBottom.Checked", "True"},
                                  {"edtAppName.Text", ""},
                                  {"edtCompany.Text", ""},
                                  {"cbxCompany.Checked", "False"},
                                  {"edtSignName.Text", ""},
                                  {"edtSignPin.Text", ""},
                                  {"edtSignature.Text", "/J. Smith/"},
                                  {"edtSignPlace.Text", "Lisboa"},
                                  {"lblSignFull.Caption", ""},
                                  {"lblSignFile.Caption", ""}};
        TValues click = controls;
        click.emplace_back("Sender", "spbSign");
        send("FMFrmSignApp_spbSign_OnClick", click);
        close = LastItem(send("FMFrmSignApp_OnClose", controls), "Client._Callback");
        close2 = LastItem(send("FMFrmSignApp_OnClose2", {}), "Client._Callback");
        close3 = Item(send("FMFrmSignApp_OnClose3", {}), "Client._HideProgressInfo");
    }
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_NE(port, 0);
    EXPECT_NE(tree, "<none>") << "the tree selects its first person";
    EXPECT_EQ(close, "FMFrmSignApp_OnClose2");
    EXPECT_EQ(close2, "FMFrmSignApp_OnClose3");
    EXPECT_EQ(close3, "");

    auto db = ConnectTestDatabase(database);
    EXPECT_EQ(StoredFilesOf(*db, 1), (std::vector<std::string>{"internal.xml:1005", "p.zip:1001"}));
    const std::string extracted = dir.File("internal.xml");
    const int fileId = DBFindFile(*db, 1, "internal.xml");
    ASSERT_GE(fileId, 0);
    ASSERT_TRUE(DBExtractFile(*db, extracted, 1, fileId, false));
    const std::string saved = ReadFileBytes(extracted);
    EXPECT_NE(saved.find("<signature>/J. Smith/</signature>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<person name=\"Smith, Dr. John\""), std::string::npos) << saved;
    // The user's settings row, whichever user id the login gave the session.
    auto profile = db->NewQuery();
    profile->SetSQL("SELECT uid FROM uprofile WHERE UPPER(upname) = 'DBUSER.INI'");
    profile->Open();
    ASSERT_FALSE(profile->Eof());
    TDBUserIni ini(db.get(), profile->Fields(0).AsInteger());
    EXPECT_EQ(ini.ReadInteger("Common", "SmartAlphaFax", -1), 1) << ini.Text();
}

} // namespace
} // namespace eqir::test
