#pragma once
/// The main window's send of a signed application against the fake office over TLS with the
/// soft client certificate of the configuration: a form in "R" with its signed package, the
/// server's configuration, and the two roads of the send (the server's own, the client's
/// component).

#include "executor_fixture.h"

#include "app/settings/shared_settings.h"
#include "data/fq_database.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/mini_zip.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "support/filing/fake_office.h"
#include "support/net/test_pki.h"
#include "support/openssl_cli.h"
#include "support/receipt_builder.h"
#include "support/simulated_clock.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "data/local_data_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

namespace fs = std::filesystem;

inline constexpr const char* P12Password = "client-secret";
inline constexpr int FormId = 90;

/// The office's own count of filings begun ("pbeg" requests).
inline int Begins(const TFakeOffice& office) {
    int begins = 0;
    for (const TOfficeRequest& request : office.Requests())
        begins += request.Type == "pbeg";
    return begins;
}

/// Lets a held office answer and waits for the sending thread when a test ends, also early.
struct TReleaseAndJoin {
    TFakeOffice& Office;
    std::thread& Thread;
    ~TReleaseAndJoin() {
        Office.Release();
        if (Thread.joinable())
            Thread.join();
    }
};

/// The office's and the receipts' PKI every send test starts from, made once per program: its
/// keys cost more than most of the tests, and no test needs keys of its own.
struct TOfficeSendPkis {
    TempDir Dir;
    TTestPKI Tls{Dir.File("tls-pki")};
    TTestPKI Receipt{Dir.File("receipt-pki"), "Office Receipt CA"};
    std::string FilerKey; ///< the key AddSignedForm certifies for its filer

    TOfficeSendPkis() {
        Tls.Issue("office", "localhost", {"localhost"});
        TCertificateRequest request;
        request.Name = "client";
        request.CommonName = "Filer Client";
        request.Rsa = true;
        Tls.MakePkcs12(Tls.Issue(request), P12Password);
        Receipt.Issue("signer", "Office Signer", {});
        FilerKey = Dir.File("filer-key.pem");
        RunOpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    FilerKey});
    }
    static const TOfficeSendPkis& Made() {
        static const TOfficeSendPkis made;
        return made;
    }
};

class OfficeSendTest : public ExecutorTest {
protected:
    OfficeSendTest() {
        MapTestHostsToLoopback();
        tlsPki.ExportCADer(root.File("tls-ca"));
        officeFiles = tlsPki.Files("office");
        clientP12 = tlsPki.Files("client").Certificate + ".p12";
        receiptPki.ExportCADer(root.File("receipt-ca"));
        receiptSigner = receiptPki.Files("signer");
        savedAliases_ = DatabaseAliases();
    }
    ~OfficeSendTest() override { SetDatabaseAliases(savedAliases_); }

    /// The office's receipt, signed by `by` (the office's receipt signer unless given).
    std::string Receipt(const TCertificateFiles* by = nullptr) {
        return receipts.Receipt({{"xmit-receipt.xml", "<doc-number>EP90</doc-number>"},
                                 {"receipt.pdf", "%PDF receipt"}},
                                by ? *by : receiptSigner);
    }
    std::string SignDer(const std::string& file, const TCertificateFiles& by) {
        const std::string out = file + ".p7";
        RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                    file, "-out", out, "-signer", by.Certificate, "-inkey", by.Key});
        return ReadFileBytes(out);
    }

    /// A form in "R" with its package signed for sending, sent to `url` from this database.
    void AddSignedForm(const std::string& url) {
        AddForm(FormId, 'R');
        TOptionsItem& type = *user->Options->FindFormItem(1, 1);
        type.DefaultSender = 3;
        type.FormCode = "QZ1001";
        Exec("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (301, "
             "'fmFilO', '2000-01-01', '2100-01-01')");
        Exec("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
             "DATEE) VALUES (301, 301, 'Filing options', 'SELECT TICODE AS CODE, TINAME AS "
             "PServer, TIVALUE1 AS DServer FROM TABLEITEM WHERE ID_TABLENAME = 301 ORDER BY "
             "TICODE', '2000-01-01', '2100-01-01')");
        Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) "
             "VALUES (1, 301, 'QZ1001', 'https://production.invalid/', :U)",
             {{"U", Variant(url)}});
        admin->Commit();
        user->DataDictionary = std::make_unique<TFQDataBase>(Date(), user->Database.get());

        TMiniZip writer;
        const std::string zip = root.File("pkg/pkg.zip");
        fs::create_directories(root.File("pkg"));
        writer.SetZipFileName(zip);
        writer.AddFile(root.Write("pkg/src/package-data.xml",
                                  "<?xml version=\"1.0\"?><package-data><documents><doc "
                                  "file=\"a.pdf\"/></documents><signatories><signatory><name>J. "
                                  "Smith</name></signatory></signatories></package-data>"),
                       "package-data.xml");
        writer.AddFile(root.Write("pkg/src/a.pdf", "%PDF application"), "a.pdf");
        writer.SetZipFileName({});
        TCertificateRequest filerRequest;
        filerRequest.Name = "filer";
        filerRequest.CommonName = "Filer";
        filerRequest.Key = TOfficeSendPkis::Made().FilerKey;
        const TCertificateFiles filer = tlsPki.Issue(filerRequest);
        Store(FormId, "pkg.zip", PackageZipKind, ReadFileBytes(zip));
        Store(FormId, "pkg.sg1", SignedFileKind, SignDer(zip, filer));
        Store(FormId, "pkg.zg1", SignedFileKind, SignDer(zip, filer));
    }

    /// The server's configuration: the receipt CA and the soft client certificate.
    void Configure() {
        root.Write("config/eqir3-server.conf", "[Location]\nCADir=" + root.File("receipt-ca") +
                                                   "\n[PMS]\nPmsMode=2\n"
                                                   "PmsSoftCertLoc=" +
                                                   clientP12 + "\nPmsSoftPwd=" + P12Password +
                                                   "\n");
        user->Options->CADir = root.File("tls-ca");
        user->Options->ServerSend = true;
        // The demonstration database: the first send of a run shows the warning.
        TDatabaseAliases aliases = savedAliases_;
        aliases.Production = "elsewhere";
        SetDatabaseAliases(aliases);
    }

    TOfficeOptions Office(const TCertificateFiles* receiptBy = nullptr) {
        TOfficeOptions options;
        options.CertificatePem = officeFiles.Certificate;
        options.KeyPem = officeFiles.Key;
        options.ClientCAPem = tlsPki.CA().Certificate;
        options.Receipt = Receipt(receiptBy);
        return options;
    }

    /// Runs the send command over the form as the main window starts it.
    /// Writes this server's mark of a transmission of the test's form that began at a fixed
    /// time, as a crash in it leaves the mark; `edit` sets what a case needs beyond that.
    void WriteMark(TSendMarkState state = TSendMarkState::Interrupted,
                   const std::function<void(TSendMark&)>& edit = {}) {
        TSendMark mark;
        mark.DatabasePath = user->Database->DatabasePath;
        mark.FormID = FormId;
        mark.Started = "2026-12-14 14:00:00";
        mark.State = state;
        if (edit)
            edit(mark);
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
    }
    void SendFromTheMainWindow() {
        Show(FormId);
        State().SendList = std::to_string(FormId);
        Executor().StartMassCommand(*user, ExecCode::Send);
        TakeOutput();
        client->AnswerDialog("FMFrmWarn", {{"ModalResult", "1"}});
        client->AnswerCallback("FMFrmMain_ExecMain_PostponedSendParams", {});
        client->Send(MassCommandEvent);
    }
    std::vector<std::string> AllOutput() {
        std::vector<std::string> items;
        for (const auto& exchange : client->History())
            for (const TOutputItem& item : exchange.Output)
                items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// The GUI engine's component run as the server set it up over the client's files, its
    /// receipt and exit events sent to the server; `beforeExit` runs before the exit event.
    /// Answers the component's Error.
    int RunClientsComponent(const std::function<void()>& beforeExit = {}) {
        // The GUI engine's component as the server set it up.
        std::map<std::string, std::string> property;
        for (const std::string& item : AllOutput())
            if (item.rfind("ZAZEProtocol.", 0) == 0) {
                const std::size_t eq = item.find('=');
                property[item.substr(13, eq - 13)] = item.substr(eq + 1);
            }
        EXPECT_EQ(property["_Execute"], "0");
        if (property["_Execute"] != "0")
            return -1;
        const auto onDisk = [&](const std::string& clientFile) {
            return client->ClientDisk + "/" + clientFile;
        };
        Te3_EFIProtocol zaze;
        TSimulatedClock clock; // the component's pauses cost no time
        zaze.Clock = &clock;
        zaze.SetServerURL(property["ServerURL"]);
        zaze.HTTPVersion = property["HTTPVersion"];
        zaze.SetKeepAlive(property["KeepAlive"] == "1");
        zaze.SSL = true;
        zaze.SSLCADir = root.File("tls-ca");
        zaze.HeaderFile = onDisk(property["HeaderFile"]);
        zaze.SetBlobFile(onDisk(property["BlobFile"]));
        zaze.ReceiptFile = onDisk(property["ReceiptFile"]);
        zaze.SoftwareSecurity = true;
        zaze.SoftwareKeyFileName = clientP12;
        zaze.SecurityPassword.Assign(P12Password);
        zaze.EnterSecurityPassword = true;
        zaze.Hidden = true;
        zaze.ShowProgress = false;
        zaze.OnZAZEReceipt = [&](TCustomZAZEProtocol&, int step, int& code, std::string& msg) {
            for (const TOutputItem& item : client->Send("FMFrmMain_ZAZEProtocol_OnReceipt",
                                                        {{"Step", std::to_string(step)}})) {
                if (item.Name == "Code")
                    code = std::stoi(item.Value);
                if (item.Name == "Msg")
                    msg = item.Value;
            }
        };
        TValues exitValues;
        zaze.OnZAZEExit = [&](TCustomZAZEProtocol&, int, int error, const std::string& msg,
                              int stateExit, int goodBye) {
            exitValues = {{"Error", std::to_string(error)},
                          {"Msg", msg},
                          {"StateExit", std::to_string(stateExit)},
                          {"GoodBye", std::to_string(goodBye)}};
        };
        zaze.Execute();
        EXPECT_FALSE(exitValues.empty());
        if (beforeExit)
            beforeExit();
        client->Send("FMFrmMain_ZAZEProtocol_OnExit", exitValues);
        return zaze.Error;
    }

    /// The value of the last output item of that name, empty without one.
    std::string Named(const std::string& name) {
        std::string value;
        for (const std::string& item : AllOutput())
            if (item.rfind(name + "=", 0) == 0)
                value = item.substr(name.size() + 1);
        return value;
    }
    /// The client's road: component set up on the client's disk.
    void ClientsRoad() {
        user->Options->ServerSend = false;
        // One CA folder for the office's server certificate and its receipt signer.
        receiptPki.ExportCADer(root.File("tls-ca"), "receipt-root");
        client->ClientDisk = root.File("client");
        fs::create_directories(client->ClientDisk);
        State().ClientTempDir = "";
    }
    /// A second session of the same administrator on the database, with the form selected as
    /// the first session has it; it never pressed Send.
    std::unique_ptr<TUser> SecondSession() {
        auto second =
            std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        second->PrepareParts();
        second->IsLoggedIn = true;
        second->OpenDatabase(databasePath, TestLogin());
        second->TVROUser::UserID = AdministratorUserId;
        second->Options->ServerSend = true;
        second->Options->CADir = user->Options->CADir;
        second->Options->FormItems.push_back(
            std::make_unique<TOptionsItem>(*user->Options->FindFormItem(1, 1)));
        second->ExecState.FormID = FormId;
        second->ExecState.FormAppl = 1;
        second->ExecState.FormTyp = 1;
        return second;
    }
    /// The column of the form's send record.
    std::string Record(const std::string& column) {
        return Value("SELECT " + column + " FROM SendRecord WHERE FormID = :F", FormId);
    }
    /// "<title>: <text>" of the last box the user was shown; empty without one.
    std::string LastBox() {
        if (client->MessageBoxes().empty())
            return {};
        const std::vector<std::string> box = SplitArray(client->MessageBoxes().back().Value);
        return box.size() < 2 ? std::string() : box[0] + ": " + box[1];
    }
    /// The user's Send once more, as a new run after the last one ended.
    void SendAgain() {
        client->Send(MassCommandEvent);
        State().FirstPass = true;
        SendFromTheMainWindow();
    }
    std::string Status() {
        return Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo "
                     "AND f.FormID = :F",
                     FormId);
    }
    /// The main window's send whose receipt neither the send record nor the store takes; the
    /// office filed it once.
    void SendRefusingTheReceipt(TFakeOffice& office) {
        AddSignedForm(office.URL());
        Configure();
        RefuseReceiptRecords();
        Executor().BeforeReceiptStore = [] { throw Exception("The database refuses the receipt"); };
        SendFromTheMainWindow();
        Executor().BeforeReceiptStore = {};
        ASSERT_EQ(Begins(office), 1);
    }
    /// The database refuses the office's receipt also at its check: no receipt row goes into
    /// the send record, as when the database cannot be written at that moment.
    void RefuseReceiptRecords() {
        ASSERT_TRUE(user->Database->ExecSQL("CREATE EXCEPTION E_NO_RECEIPT 'No receipt rows'"));
        ASSERT_TRUE(user->Database->ExecSQL(
            "CREATE TRIGGER REFUSE_RECEIPTS FOR SENDRECEIPT ACTIVE BEFORE INSERT AS BEGIN "
            "EXCEPTION E_NO_RECEIPT; END"));
    }

    TTestPKI tlsPki{TOfficeSendPkis::Made().Tls, root.File("tls-pki")};
    TTestPKI receiptPki{TOfficeSendPkis::Made().Receipt, root.File("receipt-pki")};
    TCertificateFiles officeFiles;
    TCertificateFiles receiptSigner;
    TReceiptBuilder receipts{root.File("receipt")};
    std::string clientP12;

private:
    TDatabaseAliases savedAliases_;
};

} // namespace eqir::test
