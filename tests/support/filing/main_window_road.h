#pragma once
/// The main window's road through the real program, set up for a GUI engine to walk: the
/// program installed with a form type filed online, the office's address in its filing options
/// and application 1 ready to sign; the office's TLS server and receipt signer trusted through
/// one CA folder; the user's part of signing with a soft certificate's file. Tests and the
/// benchmark of that road share it.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/mini_zip.h"
#include "main/server_process.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/filing/fake_office.h"
#include "support/net/test_pki.h"
#include "support/program_over_soap.h"
#include "support/receipt_builder.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace eqir::test {

class TMainWindowRoad {
    // First: the members below are made in its folder.
    const TempDir& dir_;

public:
    static constexpr const char* SignerPassword = "signer-secret";
    static constexpr const char* TlsPassword = "client-secret";
    static constexpr const char* ChosenKeyFile = "C:\\Certificates\\filer.p12";

    explicit TMainWindowRoad(const TempDir& dir) : dir_(dir) {
        namespace fs = std::filesystem;
        tlsPki.ExportCADer(dir.File("ca"));
        receiptPki.ExportCADer(dir.File("ca"), "receipt-root");
        TCertificateRequest client;
        client.Name = "client";
        client.CommonName = "Filer Client";
        client.Rsa = true;
        tlsClientP12 = tlsPki.MakePkcs12(tlsPki.Issue(client), TlsPassword);
        // The signer's key file lies on the client's disk.
        fs::create_directories(dir.File("client"));
        signer = tlsPki.Issue("filer", "Ann Filer", {}, true);
        fs::copy_file(tlsPki.MakePkcs12(signer, SignerPassword), dir.File("client/filer.p12"));
    }

    /// The office's TLS server for "localhost", asking for the client's certificate, with a
    /// receipt of application number "EP77".
    TOfficeOptions Office() {
        const TCertificateFiles server = tlsPki.Issue("office", "localhost", {"localhost"});
        TOfficeOptions options;
        options.CertificatePem = server.Certificate;
        options.KeyPem = server.Key;
        options.ClientCAPem = tlsPki.CA().Certificate;
        options.Receipt = receipts.Receipt({{"xmit-receipt.xml", "<doc-number>EP77</doc-number>"},
                                            {"receipt.pdf", "%PDF receipt"}},
                                           receiptPki.Issue("signer", "Office Signer", {}));
        return options;
    }

    /// Installs the program (its executable answered) with application 1 ready to sign, its
    /// package holding its signatories' index and the document `document`; its database on
    /// `server` when one is given, else embedded.
    std::string Install(const std::string& officeURL, PrivateFirebirdServer* server = nullptr,
                        const std::string& document = "%PDF application") {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.File("root/data"));
        const std::string file = dir_.File("root/data/eVAM.fdb");
        database = server ? server->Name(file) : file;
        login = server ? server->Login() : TestLogin();
        const std::string exe = InstallProgram(dir_);
        fs::copy_file(MakeTestDatabase(dir_, "seed.fdb"), file);

        auto db = Connect();
        InsertTestForm(*db, {1, "ref1", 'S', 50003});
        for (const char* sql :
             {"INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (301, "
              "'fmFilO', '2000-01-01', '2100-01-01')",
              "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
              "DATEE) VALUES (301, 301, 'Filing options', 'SELECT TICODE AS CODE, TINAME AS "
              "PServer, TIVALUE1 AS DServer FROM TABLEITEM WHERE ID_TABLENAME = 301 ORDER BY "
              "TICODE', '2000-01-01', '2100-01-01')"})
            EXPECT_TRUE(db->ExecSQL(sql)) << sql;
        EXPECT_TRUE(
            db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, "
                        "TIVALUE1) VALUES (1, 301, 'QZ1001', :U, 'https://demo.invalid/')",
                        {{"U", Variant(officeURL)}}));
        db->Commit();
        TMiniZip writer;
        const std::string zip = dir_.File("P1.zip");
        writer.SetZipFileName(zip);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"pkgheader.xml",
             "<?xml version=\"1.0\"?><pkgheader><wad-message-digest>none</wad-message-digest>"
             "</pkgheader>"},
            {"package-data.xml", "<?xml version=\"1.0\"?><package-data><documents><doc "
                                 "file=\"a.pdf\"/></documents><signatories/></package-data>"},
            {"internal.xml", "<?xml version=\"1.0\"?><internal><signatories><group "
                             "name=\"Applicants\"><person name=\"Smith, John\"/></group>"
                             "</signatories></internal>"},
            {"a.pdf", document}};
        for (const auto& [name, content] : files)
            EXPECT_EQ(writer.AddFile(dir_.Write("package/" + name, content), name), 0) << name;
        writer.SetZipFileName({});
        db->StartTransaction();
        EXPECT_TRUE(DBStoreFile(*db, zip, 1, 1001));
        db->Commit();
        return exe;
    }

    /// Installs another server of the same database in `dir`'s root (its executable answered),
    /// with this road's settings and certificates; after Install.
    std::string InstallBeside(const TempDir& dir) const { return InstallProgram(dir); }

    std::unique_ptr<TLocalDataSet> Connect() const {
        auto db = std::make_unique<TLocalDataSet>(login);
        db->DatabasePath = database;
        EXPECT_TRUE(db->Connect()) << db->LastConnectError();
        return db;
    }
    /// The first column of the first row of `sql`; "<none>" without a row.
    std::string Value(const std::string& sql) const {
        auto db = Connect();
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : q->Fields(0).AsString();
    }
    /// "name:kind" of the files stored with form 1.
    std::vector<std::string> StoredFiles() const { return StoredFilesOf(*Connect(), 1); }

    /// The user selects application 1, signs it for its signatory with the soft certificate's
    /// file, and sends it.
    static void SignAndSend(TSoapGuiEngine& engine) {
        engine.ChosenFile = ChosenKeyFile;
        engine.OnModal = [](TSoapGuiEngine& e, const std::string& form) {
            if (form != "FMFrmSignApp")
                return;
            e.Set(form, "rbnSmart.Checked", "False");
            e.Set(form, "rbnSoft.Checked", "True");
            e.Click(form, "rbnSoft");
            e.Click(form, "spbSignFile");
            e.Set(form, "edtSignPin.Text", SignerPassword);
            e.Raise(form, "edtSignPin", "OnChange");
            e.Click(form, "spbSign");
        };
        engine.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine.Click("FMFrmMain", "mniWorkSign");
        engine.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine.Click("FMFrmMain", "mniWorkSend");
    }

    /// Makes `office` hold its answer to the first request for the receipt until released, so
    /// that a send can be caught running.
    static void HoldFirstReceipt(TFakeOffice& office) {
        office.Hold(TZazeType::Receipt);
    }

    /// The user's SignAndSend on the program at `port`, in a thread of its own; the program dying
    /// under it ends it.
    std::thread SignAndSendAside(int port) const {
        return std::thread([port, clientDisk = dir_.File("client")] {
            try {
                TSOAPClient client(static_cast<std::uint16_t>(port));
                TSoapGuiEngine engine(client, clientDisk);
                OpenMainWindow(engine);
                SignAndSend(engine);
            } catch (const std::exception&) {
                // The program died under the send.
            }
        });
    }

private:
    /// The program, its settings, its form type and its dialogs' templates in `dir`'s root.
    std::string InstallProgram(const TempDir& dir) const {
        namespace fs = std::filesystem;
        const std::string formType = dir.Write(
            "root/forms/patent.ini", "[General]\nActivated=1\nLocalize=1\nFormType=1\n"
                                     "FormBuild=1.0.1020\nDefault Sender=3\nFormCode=QZ1001\n");
        const std::string exe = InstallServer(
            dir, "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" + PortsFile(dir) +
                     "\nShowWarningBeforeSend=0\n[Location]\nDataBaseProduction=" + database +
                     "\nCADir=" + dir_.File("ca") + "\n[Database]\nPassword=" + login.Password +
                     "\n[PMS]\nPmsSoftCertLoc=" + tlsClientP12 + "\nPmsSoftPwd=" + TlsPassword +
                     "\n[Signing]\nProdSoft=1\n[eQIR Applications]\npatent=" + formType + "\n");
        // The dialogs' templates laid out as the program's installation lays them out.
        fs::create_directories(dir.File("root/config/tfm"));
        for (const auto& entry :
             fs::directory_iterator(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm"))
            fs::copy_file(entry.path(),
                          dir.File("root/config/tfm") + "/" + entry.path().filename().string());
        return exe;
    }

public:
    TTestPKI tlsPki{dir_.File("tls-pki")};
    TTestPKI receiptPki{dir_.File("receipt-pki"), "Office Receipt CA"};
    TReceiptBuilder receipts{dir_.File("receipt")};
    /// The signer's certificate and key, whose PKCS#12 file lies on the client's disk.
    TCertificateFiles signer;
    std::string tlsClientP12;
    std::string database;
    TDatabaseLogin login = TestLogin();
};

} // namespace eqir::test
