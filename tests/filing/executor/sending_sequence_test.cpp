/*
 * Drives the executor's send paths against a real test database and a scripted client: the checks
 * of a signed package, the confirmation before sending, the client's own transmission, the
 * server's postponed send, kept receipts, the CD-R save and the certificate choice. SendingTest
 * builds each form's stored package with a test PKI and the openssl command line, and points the
 * shared database aliases at production or demonstration. Most cases add a signed form, load it as
 * a send command would, call one executor step and then read the items the client was sent.
 * TakeOutput drains those items, so each step's output is read on its own. FreeForOthers checks
 * from a second session whether the form's lock was let go.
 */
#include "executor_fixture.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "app/settings/shared_settings.h"
#include "foundation/config.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"
#include "support/crypto/test_pki.h"
#include "support/openssl_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// Message texts are matched as parts of a box's text, so a box may carry more text around them.
const std::string SignFirst = "Please sign the application first.";
const std::string NamesWrong =
    "The names of the import files are not correct. Please check for proper file names.";
const std::string TransmissionActive =
    "A transmission is active, please wait before sending another submission";
const std::string SendingInProgress =
    "Sending is now in progress, this may take a few minutes. Please wait.";

/// What a form's stored package holds.
struct TPackage {
    // With every default the package is complete and validly signed, and the check accepts it;
    // each case changes one field to break one rule.
    std::string Signatory = "J. Smith";
    /// Files of the signed zip besides "package-data.xml".
    std::vector<std::pair<std::string, std::string>> Files = {{"a.pdf", "%PDF a"},
                                                              {"b.xml", "<b/>"}};
    /// The files the package data names.
    std::vector<std::string> Listed = {"a.pdf", "b.xml"};
    // Whether a signed ".zg1" is stored. Without it the check fails but shows no box, and a
    // sign-and-send signs the form first.
    bool Zg1 = true;
    // Adds a ".hsh" file whose content is only the word "digest". In the mass send this file is
    // handed to the client first, and it changes the security level from 0 to 1 and the PIN prompt
    // from 1 to 0.
    bool Hsh = false;
    /// A byte of the signed content changed after signing.
    bool Tampered = false;
    /// A second zip of a form application 3 package.
    bool SecondZip = false;
};

// Fixture whose constructor prepares a signer and a client disk, and whose destructor puts back
// the process-wide database aliases that Production and FreeForOthers change.
class SendingTest : public ExecutorTest {
protected:
    SendingTest() {
        fs::create_directories(root.File("pki"));
        // The certificate's validity starts a day back and runs thirty days, so signing succeeds
        // whatever the hour the test runs.
        pki.MakeKey("signer");
        pki.MakeCertificate("signer", "signer", "/CN=Package Signer", "", DaysFromNow(-1),
                            DaysFromNow(30), false);
        // The client's road is the default; the server-send tests switch ServerSend on themselves.
        user->Options->ServerSend = false;
        client->ClientDisk = root.File("client");
        fs::create_directories(client->ClientDisk);
        // Aliases are shared by every session in the process, so the originals are kept here and
        // put back when the fixture is destroyed.
        savedAliases_ = DatabaseAliases();
    }
    ~SendingTest() override { SetDatabaseAliases(savedAliases_); }

    /// The session's database is the production or the demonstration database.
    void Production(bool production) {
        // Starts from the saved aliases, so the two calls never build on each other. For example,
        // Production(true) sets Production to this session's database path and Demo to
        // "elsewhere".
        TDatabaseAliases aliases = savedAliases_;
        aliases.Production = production ? user->DatabasePath() : "elsewhere";
        aliases.Demo = production ? "elsewhere" : user->DatabasePath();
        SetDatabaseAliases(aliases);
    }

    /// A form in status "R" whose stored files are the package as described.
    void AddSignedForm(int formId, const TPackage& p = {}, int defaultSender = 3) {
        // Status "R" is the ready-to-send state the send paths expect; the server-send test
        // overwrites it to try 'S' and 'C'.
        AddForm(formId, 'R');
        // The sign-and-send cases use 3 for the online route and 4 for CD-R, and 0 for neither;
        // the CD-R tests add their forms with 4.
        user->Options->FindFormItem(1, 1)->DefaultSender = defaultSender;
        // The package data lists Listed rather than Files, so a name in Listed with no matching
        // zip entry gives the NamesWrong box.
        std::string data = "<?xml version=\"1.0\"?><package-data><documents>";
        for (const std::string& name : p.Listed)
            data += "<doc file=\"" + name + "\"/>";
        data += "</documents><signatories><signatory><name>" + p.Signatory +
                "</name></signatory></signatories></package-data>";
        // A folder per form id keeps each case's zip and source files apart when one test adds
        // several forms.
        const std::string folder = "made/" + std::to_string(formId);
        TMiniZip writer;
        const std::string zip = root.File(folder + "/pkg.zip");
        fs::create_directories(root.File(folder + "/src"));
        writer.SetZipFileName(zip);
        // The package data goes into the zip first, ahead of the listed files.
        EXPECT_EQ(writer.AddFile(root.Write(folder + "/src/package-data.xml", data),
                                 "package-data.xml"),
                  0);
        for (const auto& [name, content] : p.Files)
            EXPECT_EQ(writer.AddFile(root.Write(folder + "/src/" + name, content), name), 0);
        writer.SetZipFileName({});
        const std::string zipBytes = ReadFileBytes(zip);
        Store(formId, "pkg.zip", PackageZipKind, zipBytes);
        // The ".sg1" and ".zg1" are both the same CMS signature of the zip, with the zip's bytes
        // embedded.
        Store(formId, "pkg.sg1", SignedFileKind, Sign(zip));
        if (p.Zg1) {
            std::string zg1 = Sign(zip);
            // Flips the low bit of the first byte of the name "b.xml" inside the embedded content.
            // The signature then no longer matches, and a verifying check shows the SignFirst box.
            if (p.Tampered) {
                const std::size_t at = zg1.find("b.xml");
                EXPECT_NE(at, std::string::npos);
                zg1[at] ^= 0x01;
            }
            Store(formId, "pkg.zg1", SignedFileKind, zg1);
        }
        if (p.Hsh)
            Store(formId, "pkg.hsh", SignedFileKind, "digest");
        // A second zip together with its ".xm_" file makes SendApplication ask for signing and
        // free the form, without handing anything to the client.
        if (p.SecondZip) {
            Store(formId, "pkg.zi_", PackageZipKind, zipBytes);
            Store(formId, "pkg.xm_", PackageZipKind, "<x/>");
        }
    }
    /// The DER PKCS#7 of the file, content inside.
    std::string Sign(const std::string& file) {
        // Writes the signature beside the input file. "-nodetach" keeps the content inside the
        // signature, "-noattr" leaves out signed attributes, and the output is in DER.
        const std::string out = file + ".p7";
        RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                    file, "-out", out, "-signer", pki.Pem("signer"), "-inkey", pki.Key("signer")});
        return ReadFileBytes(out);
    }

    /// The form current in the grid and loaded as a send command would load it.
    void Load(int formId) {
        // Shows the form in the grid first, because LoadSelectedForm takes the form that is
        // current there.
        Show(formId);
        Executor().LoadSelectedForm(*user, ExecCode::Send);
    }
    /// The OUTPUT items of every exchange of the client from `from` on, as "name=value".
    std::vector<std::string> HistoryFrom(std::size_t from) {
        // Collects items from exchanges at index `from` onward, so a caller records
        // History().size() before a step and sees only what that step produced.
        std::vector<std::string> items;
        const auto& history = client->History();
        for (std::size_t i = from; i < history.size(); ++i)
            for (const TOutputItem& item : history[i].Output)
                items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// Items whose name starts with the prefix, in order.
    static std::vector<std::string> Named(const std::vector<std::string>& items,
                                          const std::string& prefix) {
        // rfind with position 0 only compares at the start, so it is a starts-with test.
        std::vector<std::string> found;
        for (const std::string& item : items)
            if (item.rfind(prefix, 0) == 0)
                found.push_back(item);
        return found;
    }
    /// True when another session could lock the form now.
    bool FreeForOthers(int formId) {
        // Another session's settings load sets the shared aliases again: keep the test's.
        const TDatabaseAliases aliases = DatabaseAliases();
        // A second session on the same database, as administrator, so IsFormFree reports locks
        // held by this fixture's session.
        TUser probe(&host, std::make_shared<TSessionServices>());
        probe.OpenDatabase(databasePath, TestLogin());
        probe.TVROUser::UserID = AdministratorUserId;
        const bool free = probe.IsFormFree(formId);
        SetDatabaseAliases(aliases);
        return free;
    }

    // Members are built before the constructor body runs, so the PKI gets its folder path before
    // the folder is made; the body creates the folder before MakeKey.
    TTestPki pki{root.File("pki")};

private:
    TDatabaseAliases savedAliases_;
};

// ---------------------------------------------------------------- checks

TEST_F(SendingTest, CheckSignedPackageVerifiesSignatorySizesAndCompleteness) {
    // One row per package variant: the check's result and the part of the one box it shows.
    struct Case {
        const char* Name;
        TPackage Package;
        bool Result;
        // An empty Box means the check must show no box at all.
        std::string Box; ///< a part of the one box shown; empty for none
    };
    TPackage tampered;
    tampered.Tampered = true;
    TPackage unsigned_;
    unsigned_.Signatory = "  ";
    TPackage emptyFile;
    emptyFile.Files = {{"a.pdf", "%PDF a"}, {"b.xml", ""}};
    TPackage missing;
    missing.Listed = {"a.pdf", "b.xml", "c.pdf"};
    TPackage notForSending;
    notForSending.Zg1 = false;
    const std::vector<Case> cases = {
        {"good", {}, true, ""},
        {"tampered", tampered, false, SignFirst},
        {"no signatory", unsigned_, false, SignFirst},
        {"zero-byte file", emptyFile, false,
         "File \"b.xml\" in application \"ref"},
        {"missing file", missing, false, NamesWrong},
        {"not signed for sending", notForSending, false, ""},
    };
    // The first case gets form 501 and the last 506; the code after the loop reloads 502
    // (tampered) and 506 (no ".zg1") by those ids.
    int formId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AddSignedForm(++formId, c.Package);
        Load(formId);
        // FindFormZip has to succeed before CheckSignedPackage, which works on the zip it found.
        ASSERT_TRUE(Executor().FindFormZip(*user));
        EXPECT_EQ(Executor().CheckSignedPackage(*user, true), c.Result);
        const std::vector<std::string> boxes = Boxes(TakeOutput());
        if (c.Box.empty()) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find(c.Box), std::string::npos) << boxes[0];
        // Every failing check's box is a warning.
        EXPECT_EQ(boxes[0].rfind("Warning<|>", 0), 0u) << boxes[0];
    }
    // The empty file's box names the form's reference after the file.
    AddSignedForm(600, emptyFile);
    Load(600);
    Executor().FindFormZip(*user);
    Executor().CheckSignedPackage(*user, true);
    const auto boxes = Boxes(TakeOutput());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("File \"b.xml\" in application \"ref600\" is empty or corrupt. "
                            "Please return this application back to status Draft"),
              std::string::npos)
        << boxes[0];
    // The box offers a single Ok button.
    EXPECT_NE(boxes[0].find("&Ok"), std::string::npos);

    // Without verification only the stored ".zg1" counts: a tampered one too.
    Load(502);
    Executor().FindFormZip(*user);
    EXPECT_TRUE(Executor().CheckSignedPackage(*user, false));
    // Form 506 has no ".zg1", so even the unverified check fails, still with no box.
    Load(506);
    Executor().FindFormZip(*user);
    EXPECT_FALSE(Executor().CheckSignedPackage(*user, false));
    EXPECT_TRUE(Boxes(TakeOutput()).empty());
}

// ---------------------------------------------------------------- confirmation

TEST_F(SendingTest, ConfirmSendShowsTheWarningByDatabaseOptionAndPass) {
    // Expected from the table: the warning shows on a first pass when the database is the
    // demonstration one or the option is on. For example, production with the option off sends at
    // once; no later pass shows it.
    struct Case {
        bool ProductionDb;
        bool Option;
        bool FirstPass;
        bool Warning; ///< else sent at once
    };
    const Case cases[] = {
        {false, true, true, true},   {false, false, true, true},  {false, true, false, false},
        {false, false, false, false}, {true, true, true, true},   {true, false, true, false},
        {true, true, false, false},  {true, false, false, false},
    };
    AddSignedForm(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ProductionDb ? "production" : "demo") + " option " +
                     (c.Option ? "on" : "off") + (c.FirstPass ? " first" : " later"));
        Production(c.ProductionDb);
        user->Options->ShowWarningBeforeSend = c.Option;
        State().FirstPass = c.FirstPass;
        Load(10);
        Executor().ConfirmSend(*user);
        const std::vector<std::string> out = TakeOutput();
        // A shown warning is a modal form that is created, shown with the before-send callback,
        // and freed.
        EXPECT_EQ(Has(out, "Client._CreateFormModal=FMWarn<|>FMFrmWarn"), c.Warning);
        EXPECT_EQ(Has(out, "FMFrmWarn._ShowModal=FMFrmMain_ExecMain_ExitFormWarning_BeforeSend"),
                  c.Warning);
        EXPECT_EQ(Has(out, "FMFrmWarn._Free="), c.Warning);
        // The security items appear only when the send went ahead, so they mark a send without the
        // warning.
        EXPECT_EQ(!Named(out, "ZAZEProtocol.SecurityPinLevel").empty(), !c.Warning);
        // FirstPass stays set only while the warning waits for an answer; once the send starts, it
        // is cleared.
        EXPECT_EQ(State().FirstPass, c.FirstPass && c.Warning);
        // Each case loads form 10 again, so the lock from the last case is let go first.
        user->UnlockForm(10);
    }
}

TEST_F(SendingTest, ConfirmSendRefusesWhileTransmittingAndOffTheSendingRoutes) {
    AddSignedForm(11);
    Production(true);
    user->Options->ShowWarningBeforeSend = false;
    struct Case {
        const char* Route;
        bool Active;
        std::string Box;
    };
    // An active transmission stops a send on the "CORvane" route; "Diskette" or an empty route
    // asks for a save as ready to sign; "cdr" and an idle "CORvane" send.
    const Case cases[] = {
        {"CORvane", true, TransmissionActive},
        {"Diskette", false, "Please save as ready to sign in the form"},
        {"", false, "Please save as ready to sign in the form"},
        {"cdr", false, ""},
        {"CORvane", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Route) + (c.Active ? " active" : ""));
        Load(11);
        State().RouteName = c.Route;
        user->Options->TransmissionActive = c.Active;
        Executor().ConfirmSend(*user);
        const std::vector<std::string> out = TakeOutput();
        const std::vector<std::string> boxes = Boxes(out);
        if (c.Box.empty()) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_FALSE(Named(out, "ZAZEProtocol.").empty()) << "sent";
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].find(c.Box), std::string::npos) << boxes[0];
            EXPECT_TRUE(Named(out, "ZAZEProtocol.").empty());
            // A refused confirmation lets go of the form, so another session can lock it at once.
            EXPECT_TRUE(FreeForOthers(11));
        }
        user->UnlockForm(11);
    }
    // The option object outlives the loop, so the flag is put down before the next test runs.
    user->Options->TransmissionActive = false;
}

// ---------------------------------------------------------------- the client's send

TEST_F(SendingTest, AMassSendHandsTheFilesOverAndStartsTheClientsTransmission) {
    // Form 20 carries the ".hsh" digest and form 21 does not, so the two forms expect different
    // security levels and handed files.
    AddSignedForm(20, {.Hsh = true});
    AddSignedForm(21);
    Production(true);
    user->Options->ShowWarningBeforeSend = false;
    user->Options->ServerProxy = {"proxy.test", "3128", "filer", "proxy-secret"};
    State().ClientTempDir = "";
    // Both forms are in the grid and in the send list. StartMassCommand only prepares the run;
    // each MassCommandEvent below sends the next form.
    Show(20, {20, 21});
    State().SendList = "20,21";
    Executor().StartMassCommand(*user, ExecCode::Send);
    TakeOutput();

    struct Expected {
        int FormID;
        std::string Level;
        std::string EnterPin;
        std::vector<std::string> Handed;
    };
    // Booleans travel as 0 and 1.
    const Expected expected[] = {{20, "1", "0", {"pkg.hsh", "pkg.zg1", "pkg.sg1"}},
                                 {21, "0", "1", {"pkg.zg1", "pkg.sg1"}}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.FormID);
        // A clean client disk, so the existence checks below see only the files handed by this
        // send.
        fs::remove_all(client->ClientDisk);
        fs::create_directories(client->ClientDisk);
        // The last form's transmission ended, as its exit ends it: the flag down, and the hold
        // on the folder its receipt was to arrive in let go.
        user->Options->TransmissionActive = false;
        std::string notLetGo;
        // Without releasing the hold on the receipt folder and putting the flag down, the second
        // form would meet an active transmission and not be sent.
        EXPECT_TRUE(LetGoOfReceiptArrival("receipt-arrival.release",
                                          JoinPath(user->Options->DatabaseFolder, "pkg.rpt"),
                                          notLetGo))
            << notLetGo;
        const std::size_t from = client->History().size();
        client->Send(MassCommandEvent);
        const std::vector<std::string> items = HistoryFrom(from);
        EXPECT_EQ(Named(items, "ZAZEProtocol.Security"),
                  (std::vector<std::string>{"ZAZEProtocol.SecurityPinLevel=" + e.Level,
                                            "ZAZEProtocol.SecurityPasswordLevel=" + e.Level}));
        EXPECT_TRUE(Has(items, "ZAZEProtocol.EnterSecurityPin=" + e.EnterPin));
        EXPECT_TRUE(Has(items, "ZAZEProtocol.SoftwareSecurity=0"));
        std::vector<std::string> handed;
        // The prefix "Client._ReceiveFile=" is 20 characters long, so substr(20) is the item's
        // value. Its second field is the path, reduced to the file name.
        for (const std::string& item : Named(items, "Client._ReceiveFile="))
            handed.push_back(ExtractFileName(SplitArray(item.substr(20))[1]));
        EXPECT_EQ(handed, e.Handed);
        for (const std::string& name : e.Handed)
            EXPECT_TRUE(fs::exists(client->ClientDisk + "/" + name)) << name;
        EXPECT_TRUE(Has(items, "ZAZEProtocol._Execute=0"));
        EXPECT_TRUE(user->Options->TransmissionActive);
        EXPECT_EQ(State().SentFormID, e.FormID);
        EXPECT_EQ(State().SentReference, "ref" + std::to_string(e.FormID));
        EXPECT_EQ(State().PackageName, "pkg");
        EXPECT_EQ(user->Options->ErrorLogPath, JoinPath(user->Options->DatabaseFolder, "pkg.log"));
        EXPECT_EQ(user->Options->DebugLogPath, JoinPath(GetLogDir(), "pkg.log"));
        // The try is counted on the form, its digest cleared; the form stays locked.
        EXPECT_EQ(Row(e.FormID), "R 4 <null> 60001 about ref" + std::to_string(e.FormID));
        // The form stays locked while the transmission runs, and no database transaction is left
        // open.
        EXPECT_FALSE(FreeForOthers(e.FormID));
        EXPECT_FALSE(user->Database->InTransaction());
    }
    // The proxy password went to the session's own client, and its log shows it masked.
    EXPECT_TRUE(Has(HistoryFrom(0), "ZAZEProtocol.TunnelProxyPassword=proxy-secret"));
    const std::string sessionLog = ReadFileBytes(user->GetLogFileName());
    EXPECT_NE(sessionLog.find("ZAZEProtocol.TunnelProxyPassword"), std::string::npos);
    EXPECT_EQ(sessionLog.find("proxy-secret"), std::string::npos);
}

TEST_F(SendingTest, SignAndSendSignsOnlyWhatIsNotSignedForSendingYet) {
    struct Case {
        const char* Name;
        bool Zg1;
        int DefaultSender;
        int SendRoute;
        bool DirectSigning;
    };
    // A form that already has ".zg1" needs no signing; without it the route is 3, and direct
    // signing with a lock on the form happens only for default senders 3 and 4.
    const Case cases[] = {
        {"signed for sending already", true, 3, 0, false},
        {"not online or CD-R", false, 0, 3, false},
        {"online", false, 3, 3, true},
        {"CD-R", false, 4, 3, true},
    };
    int formId = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPackage package;
        package.Zg1 = c.Zg1;
        AddSignedForm(++formId, package, c.DefaultSender);
        // These are reset for each case because the state object carries over from the previous
        // case.
        State().SendRoute = 0;
        State().DirectSigning = false;
        State().LockedFormID = -1;
        Show(formId);
        Executor().LoadSelectedForm(*user, ExecCode::SignAndSend);
        Executor().SignForSending(*user);
        EXPECT_EQ(State().SendRoute, c.SendRoute);
        EXPECT_EQ(State().DirectSigning, c.DirectSigning);
        // The form is locked only when it will be signed directly; otherwise LockedFormID stays
        // -1.
        EXPECT_EQ(State().LockedFormID, c.DirectSigning ? formId : -1);
        TakeOutput();
    }
}

TEST_F(SendingTest, TheTransmissionPropertiesInOrderByProxyChoiceAndHttpVersion) {
    TUserOptions& o = *user->Options;
    o.ServerProxy = {"server-proxy", "8080", "server-user", "server-secret"};
    o.SSLVersion = "TLSv1.2";
    o.UserSSLVersion = "SSLv3";
    o.KeepAlive = true;
    o.ProxyResolveHost = false;
    o.CdrURL = "https://cdr.example/zaze";
    struct Case {
        const char* Name;
        bool DefaultProxy;
        TProxySettings UserProxy;
        std::string Http;
        std::string SentHttp;
        std::vector<std::string> Tunnel;
        std::string Ssl;
    };
    // The server proxy's host, port, user and password, in the order the tunnel items are sent.
    const std::vector<std::string> serverTunnel = {"server-proxy", "8080", "server-user",
                                                   "server-secret"};
    // The default proxy sends the server proxy and SSLVersion, while the user's proxy sends its
    // own fields, even when empty, and UserSSLVersion. HTTP "1.1" and "1.0" pass through
    // unchanged; "2" and "" both go out as "1.0".
    const std::vector<Case> cases = {
        {"default proxy", true, {"u", "1", "uu", "up"}, "1.1", "1.1", serverTunnel, "TLSv1.2"},
        {"the user's proxy", false, {"u", "1", "uu", "up"}, "1.0", "1.0", {"u", "1", "uu", "up"},
         "SSLv3"},
        {"the user's proxy left empty", false, {}, "1.1", "1.1", {"", "", "", ""}, "SSLv3"},
        {"HTTP 2", true, {}, "2", "1.0", serverTunnel, "TLSv1.2"},
        {"HTTP empty", true, {}, "", "1.0", serverTunnel, "TLSv1.2"},
    };
    AddSignedForm(30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(30);
        o.DefaultProxy = c.DefaultProxy;
        o.UserProxy = c.UserProxy;
        o.HTTPVersion = c.Http;
        // A Windows temporary folder, so the file paths below are joined with backslashes.
        State().ClientTempDir = "C:\\Users\\filer\\Temp";
        State().SendRoute = 4; // the address is then the configured one
        // With no package name set, "pkg" is taken from the base name "pkg.zip" and used for the
        // header, blob and receipt file names.
        State().PackageName = "";
        State().PackageBaseName = JoinPath(o.DatabaseFolder, "pkg.zip");
        o.SigningActive = true;
        Executor().TransmitPackage(*user);
        // The exact list and its order are compared, so an added, dropped or reordered property
        // fails the case.
        const std::vector<std::string> expected = {
            "ZAZEProtocol.ServerURL=https://cdr.example/zaze",
            "ZAZEProtocol.HTTPVersion=" + c.SentHttp,
            "ZAZEProtocol.SSLVersion=" + c.Ssl,
            "ZAZEProtocol.KeepAlive=True",
            "ZAZEProtocol.ProxyResolveHost=False",
            "ZAZEProtocol.HeaderFile=C:\\Users\\filer\\Temp\\pkg.sg1",
            "ZAZEProtocol.BlobFile=C:\\Users\\filer\\Temp\\pkg.zg1",
            "ZAZEProtocol.ReceiptFile=C:\\Users\\filer\\Temp\\pkg.rpt",
            "ZAZEProtocol.TunnelProxyServer=" + c.Tunnel[0],
            "ZAZEProtocol.TunnelProxyPort=" + c.Tunnel[1],
            "ZAZEProtocol.TunnelProxyUsercode=" + c.Tunnel[2],
            "ZAZEProtocol.TunnelProxyPassword=" + c.Tunnel[3],
            "ZAZEProtocol.ZAZEProtocolState=0",
            "ZAZEProtocol._Execute=0",
        };
        EXPECT_EQ(TakeOutput(), expected);
        // Starting the transmission ends the signing step and marks a transmission as active.
        EXPECT_FALSE(o.SigningActive);
        EXPECT_TRUE(o.TransmissionActive);
        // The transmission's end, as the component's exit event writes it.
        o.TransmissionActive = false;
        // Closes the sent form's record as failed and puts the flag down, so the next case starts
        // with no transmission running.
        SetSendRecordOutcome(*user->Database, State().SentFormID, SendRecordFailed);
    }
}

TEST_F(SendingTest, APackageFromACdrKeepsItsImportedNameAndIsSentToTheCdrAddress) {
    user->Options->CdrURL = "https://cdr.example/zaze";
    // Kind 3 keeps the package name that was set and ignores the base name, which would otherwise
    // supply it.
    State().TransmissionKind = 3;
    State().SendRoute = 4;
    State().PackageName = "imported";
    State().PackageBaseName = "something-else";
    State().ClientTempDir = "C:\\T";
    Executor().TransmitPackage(*user);
    const std::vector<std::string> out = TakeOutput();
    EXPECT_TRUE(Has(out, "ZAZEProtocol.ServerURL=https://cdr.example/zaze"));
    EXPECT_TRUE(Has(out, "ZAZEProtocol.HeaderFile=C:\\T\\imported.sg1"));
    EXPECT_EQ(State().PackageName, "imported");
    // Other kinds start nothing.
    user->Options->TransmissionActive = false;
    // With kind 0 no properties are sent and the transmission flag stays down.
    State().TransmissionKind = 0;
    Executor().TransmitPackage(*user);
    EXPECT_TRUE(TakeOutput().empty());
    EXPECT_FALSE(user->Options->TransmissionActive);
}

TEST_F(SendingTest, FilesThatDidNotReachTheClientEndTheSendAndFreeTheForm) {
    AddSignedForm(40);
    Load(40);
    // The form is locked as a running send would lock it, so the test can show that the failed
    // hand-over frees it.
    ASSERT_TRUE(user->LockForm(40, ExecCode::Send));
    State().LockedFormID = 40;
    // A ModalResult of "False" answers the file hand-over as failed, and the step ends without any
    // transmission property.
    const std::vector<TOutputItem> out =
        client->Send("SendFormToCorvane_3", {{"ModalResult", "False"}});
    for (const TOutputItem& item : out)
        EXPECT_EQ(item.Name.rfind("ZAZEProtocol.", 0), std::string::npos) << item.Name;
    EXPECT_TRUE(FreeForOthers(40));
    EXPECT_EQ(State().LockedFormID, -1);
    EXPECT_FALSE(user->Options->TransmissionActive);
}

TEST_F(SendingTest, ASecondZipPackageAsksToBeSignedAndIsFreedInsteadOfAskingForCertificates) {
    // No ".zg1" together with a second zip, so the send stops at the request to sign before any
    // certificate step.
    AddSignedForm(50, {.Zg1 = false, .SecondZip = true});
    Load(50);
    user->Options->SigningActive = true;
    Executor().SendApplication(*user);
    const std::vector<std::string> out = TakeOutput();
    const std::vector<std::string> boxes = Boxes(out);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(SignFirst), std::string::npos);
    // No signing items and no handed files: the refusal comes before both.
    EXPECT_TRUE(Named(out, "FMFrmMain.Sign.").empty());
    EXPECT_TRUE(Named(out, "Client._ReceiveFile").empty());
    EXPECT_FALSE(user->Options->SigningActive);
    EXPECT_TRUE(FreeForOthers(50));
    EXPECT_EQ(State().LockedFormID, -1);
    EXPECT_FALSE(user->Database->InTransaction());
}

// ---------------------------------------------------------------- the server's send

TEST_F(SendingTest, TheServersOwnSendIsAskedForAndEndsWithTheFormFree) {
    // Every case takes the server's road, and each first answer only asks the client to call back.
    user->Options->ServerSend = true;
    struct Case {
        char Status;
        std::string Error;
    };
    // Statuses 'S' and 'C' are refused as not ready; 'R' passes the status check and fails next,
    // for lack of a server certificate.
    const Case cases[] = {
        {'S', "The application is not in \"Ready to send\" status"},
        {'C', "The application is not in \"Ready to send\" status"},
        // No certificate configured for the server: refused before any connection.
        {'R', "Soft certificate file not found."},
    };
    int formId = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        AddSignedForm(++formId);
        // AddForm links form N to application 1000 + N, the ApplSeqNo these statements use.
        Exec("UPDATE PatAppl SET AppStatus = :S WHERE ApplSeqNo = :A",
             {{"S", Variant(std::string(1, c.Status))}, {"A", Variant(1000 + formId)}});
        Load(formId);
        Executor().SendApplication(*user);
        const std::vector<std::string> out = TakeOutput();
        // The first answer only shows a waiting message and names the callback; the form stays
        // locked until the callback is answered.
        EXPECT_EQ(out, (std::vector<std::string>{
                           "Client._ShowInfoMessage=Warning<|>" + SendingInProgress,
                           "Client._CallBack=FMFrmMain_ExecMain_PostponedSendParams"}));
        EXPECT_FALSE(FreeForOthers(formId));
        // The step is opened under the callback's name before the client's reply is sent, as after
        // the first answer.
        user->OpenStep("FMFrmMain_ExecMain_PostponedSendParams"); // as its answer named it
        const std::vector<TOutputItem> answer = client->Send("FMFrmMain_ExecMain_PostponedSendParams");
        std::vector<std::string> names;
        for (const TOutputItem& item : answer)
            names.push_back(item.Name);
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], "Client._HideInfoMessage");
        // After the info message is hidden, the second item is the message whose second field
        // holds the error.
        EXPECT_EQ(names[1], "Client._ShowMessage");
        EXPECT_NE(SplitArray(answer[1].Value)[1].find(c.Error), std::string::npos)
            << answer[1].Value;
        EXPECT_TRUE(FreeForOthers(formId));
        EXPECT_EQ(State().LockedFormID, -1);
        // A refused server send leaves the status as it was and stores no file of type 1006, the
        // type the kept-receipt test finds on stored receipt files.
        EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                        "p.ApplSeqNo AND f.FormID = :F",
                        formId),
                  std::string(1, c.Status));
        EXPECT_TRUE(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006",
                          formId) == "0");
    }
}

TEST_F(SendingTest, AKeptReceiptIsStoredInsteadOfSendingAgain) {
    AddSignedForm(70);
    // Kept after the office took this very package (the ".zg1" stored with the form).
    std::string zg1;
    // The seed copy of the form's stored ".zg1" is the package the receipt is kept for, so it
    // matches the package of the send.
    for (const auto& entry : fs::recursive_directory_iterator(root.File("seed")))
        if (entry.path().filename() == "pkg.zg1")
            zg1 = entry.path().string();
    ASSERT_FALSE(zg1.empty());
    TReceiptFiles files;
    files.Rpt = root.Write("kept/pkg.rpt", "receipt as received");
    files.Document = root.Write("kept/xmit-receipt.xml", "<doc-number> EP70 </doc-number>");
    files.Pdf = root.Write("kept/receipt.pdf", "%PDF receipt");
    std::string error;
    // The receipt is kept under the database path and form 70, and is found again by
    // KeptReceiptFolder.
    ASSERT_TRUE(KeepReceipt(files, user->Database->DatabasePath, 70, zg1, error)) << error;
    const std::string kept = KeptReceiptFolder(user->Database->DatabasePath, 70);
    Load(70);
    Executor().SendApplication(*user);
    const std::vector<std::string> out = TakeOutput();
    EXPECT_TRUE(Named(out, "ZAZEProtocol.").empty()) << "nothing filed again";
    EXPECT_TRUE(Named(out, "Client._ReceiveFile").empty());
    const std::vector<std::string> boxes = Boxes(out);
    ASSERT_EQ(boxes.size(), 1u);
    // Kept for the package signed now: filed, and nothing signed since was left out.
    EXPECT_NE(boxes[0].find("Information<|>The office has this filing: the receipt of its "
                            "transmission is stored with the application now. It was not sent "
                            "again."),
              std::string::npos)
        << boxes[0];
    // The kept receipt completes the filing: status 'C', and the record number taken from the
    // document with its spaces trimmed, "EP70".
    EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo "
                    "AND f.FormID = :F",
                    70),
              "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", 70), "EP70");
    const std::vector<std::string> stored = StoredFiles(70);
    for (const char* file : {"pkg.rpt:1006", "xmit-receipt.xml:1006", "receipt.pdf:1006"})
        EXPECT_TRUE(Has(stored, file)) << file;
    // The kept folder is removed once its files are stored with the form, so it is not used a
    // second time.
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(FreeForOthers(70));
}

TEST_F(SendingTest, AReceiptKeptForAnotherPackageOrWithoutItsDatabaseIsNotUsed) {
    TReceiptFiles files;
    files.Rpt = root.Write("kept/pkg.rpt", "receipt as received");
    files.Document = root.Write("kept/xmit-receipt.xml", "<doc-number> OLD </doc-number>");
    files.Pdf = root.Write("kept/receipt.pdf", "%PDF receipt");
    // A ".zg1" other than the form's own, so the receipt kept for form 71 belongs to a different
    // package.
    const std::string otherPackage = root.Write("kept/other.zg1", "a package signed before");
    struct Case {
        const char* Name;
        int FormID;
        std::string Report;
    };
    AddSignedForm(71);
    AddSignedForm(72);
    std::string error;
    ASSERT_TRUE(KeepReceipt(files, user->Database->DatabasePath, 71, otherPackage, error)) << error;
    // Form 72's receipt files are copied into its folder by hand, not through KeepReceipt, so
    // nothing in them names a database.
    for (const auto& [name, file] : {std::pair{"pkg.rpt", files.Rpt}, {"receipt.pdf", files.Pdf}})
        root.Write(fs::relative(GetDataDir() + "sent-receipts/72/" + name, root.Path()).string(),
                   ReadFileBytes(*file));
    const Case cases[] = {
        {"another package", 71,
         "The receipt kept in " + KeptReceiptFolder(user->Database->DatabasePath, 71) +
             " was given for another package; it is not used for application 71"},
        {"no database", 72,
         "The receipt kept in " + GetDataDir() + "sent-receipts/72" +
             " names no database; it is not used for application 72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        user->Options->TransmissionActive = false;
        Load(c.FormID);
        Executor().SendApplication(*user);
        const std::vector<std::string> out = TakeOutput();
        // A receipt that is not used does not stop the send: the package is still handed over,
        // with no box and status still 'R'.
        EXPECT_FALSE(Named(out, "Client._ReceiveFile").empty()) << "the package goes to be filed";
        EXPECT_TRUE(Boxes(out).empty());
        EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                        "p.ApplSeqNo AND f.FormID = :F",
                        c.FormID),
                  "R");
        // Each refusal is logged exactly once, with the folder and the reason.
        EXPECT_EQ(LogLines(c.Report), 1);
        user->UnlockForm(c.FormID);
    }
}

TEST_F(SendingTest, TheClientsSendTakesTheApplicationAsTheDatabaseHasItNow) {
    struct Case {
        const char* Name;
        // Made after Load, so only a send that reads the database again sees it.
        std::string Change;      ///< made by another session after the form was loaded
        bool HoldRow;            ///< another session holds the application's row meanwhile
        std::string Box;         ///< the one message box
        std::string StatusAfter; ///< AppStatus after the send
    };
    const std::string completed = "The office has this filing: the receipt of its transmission "
                                  "is stored with the application now. It was not sent again.";
    // Status 'C' or 'S' refuses the send; a stored receipt completes the filing and sets 'C'; if
    // the row is held, the status stays 'R' with an error.
    const Case cases[] = {
        {"sent meanwhile", "UPDATE PatAppl SET AppStatus = 'C' WHERE ApplSeqNo = :A", false,
         "The application is not in \"Ready to send\" status", "C"},
        {"back to draft", "UPDATE PatAppl SET AppStatus = 'S' WHERE ApplSeqNo = :A", false,
         "The application is not in \"Ready to send\" status", "S"},
        {"its receipt stored",
         "UPDATE Forms SET Receipt = 'R' WHERE ApplSeqNo = :A", false, completed, "C"},
        {"its receipt stored, the status not writable",
         "UPDATE Forms SET Receipt = 'R' WHERE ApplSeqNo = :A", true,
         "The status of the application could not be set to sent", "R"},
    };
    int formId = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AddSignedForm(++formId);
        Load(formId);
        Exec(c.Change, {{"A", Variant(1000 + formId)}});
        if (c.HoldRow) {
            // The administrator's open transaction holds the application's row through the whole
            // send and is rolled back only afterwards.
            admin->StartTransaction();
            ASSERT_TRUE(admin->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = :A",
                                       {{"A", Variant(1000 + formId)}}));
        }
        Executor().SendApplication(*user);
        const std::vector<std::string> out = TakeOutput();
        if (c.HoldRow)
            admin->Rollback();
        EXPECT_TRUE(Named(out, "ZAZEProtocol.").empty()) << "nothing sent";
        EXPECT_TRUE(Named(out, "Client._ReceiveFile").empty());
        const std::vector<std::string> boxes = Boxes(out);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find(c.Box), std::string::npos) << boxes[0];
        // Only the completed case may mention the filing as done.
        if (c.Box != completed) {
            EXPECT_EQ(boxes[0].find(completed), std::string::npos) << boxes[0];
        }
        EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                        "p.ApplSeqNo AND f.FormID = :F",
                        formId),
                  c.StatusAfter);
        // None of these cases counts a try, so Retry keeps the 3 that AddForm left.
        EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = :F", formId), "3")
            << "no try counted";
        EXPECT_TRUE(FreeForOthers(formId));
        EXPECT_EQ(State().LockedFormID, -1);
    }
}

TEST_F(SendingTest, AFormLockedByAnotherSessionIsNotSentOnEitherRoad) {
    for (const bool serverSend : {false, true}) {
        SCOPED_TRACE(serverSend ? "server" : "client");
        // Separate forms for the two roads, since the other session's lock on the first is not let
        // go by this session.
        const int formId = serverSend ? 91 : 92;
        AddSignedForm(formId);
        user->Options->ServerSend = serverSend;
        Load(formId);
        // The lock is taken after Load, so the send's own attempt to lock the form is refused.
        LockByOther(formId);
        Executor().SendApplication(*user);
        const std::vector<std::string> out = TakeOutput();
        EXPECT_TRUE(Named(out, "ZAZEProtocol.").empty());
        EXPECT_TRUE(Named(out, "Client._ReceiveFile").empty());
        // No info message and no callback show that the server's road stops before its first
        // answer too.
        EXPECT_TRUE(Named(out, "Client._ShowInfoMessage").empty());
        EXPECT_TRUE(Named(out, "Client._CallBack").empty());
        EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = :F", formId), "3");
        EXPECT_EQ(LogLines("Form " + std::to_string(formId) + " not sent: its lock was refused"), 1);
        // The other session keeps its lock.
        EXPECT_FALSE(FreeForOthers(formId));
        // Resetting the other session before the next road's form is added.
        other.reset();
    }
}

// The office holds more than one filing of the application: the person's Send tells so and
// stops there on both roads, nothing handed to the client or the server's transmission, the form
// free again; the notice is marked told, so the next Send goes ahead.
TEST_F(SendingTest, ASendToldOfAFurtherFilingStopsThereAndTheNextGoes) {
    const std::string further =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as P.rpt; the receipt of this one is stored beside it as filing2-P.rpt.";
    for (const bool serverSend : {false, true}) {
        SCOPED_TRACE(serverSend ? "server" : "client");
        const int formId = serverSend ? 93 : 94;
        AddSignedForm(formId);
        // A send record whose FURTHER text is set and not yet marked as told.
        Exec("INSERT INTO SENDRECORD (FORMID, STATE, FURTHER) VALUES (:F, 'filed', :T)",
             {{"F", Variant(formId)}, {"T", Variant(further)}});
        user->Options->ServerSend = serverSend;
        Load(formId);
        Executor().SendApplication(*user);
        const std::vector<std::string> out = TakeOutput();
        const std::vector<std::string> boxes = Boxes(out);
        ASSERT_EQ(boxes.size(), 1u);
        // The box begins with the stored text followed by " It was not sent now.", as information
        // rather than a warning.
        EXPECT_EQ(boxes[0].rfind("Information<|>" + further + " It was not sent now.", 0), 0u)
            << boxes[0];
        EXPECT_TRUE(Named(out, "ZAZEProtocol.").empty());
        EXPECT_TRUE(Named(out, "Client._ReceiveFile").empty());
        EXPECT_TRUE(Named(out, "Client._ShowInfoMessage").empty());
        EXPECT_TRUE(Named(out, "Client._CallBack").empty());
        EXPECT_TRUE(FreeForOthers(formId));
        // FURTHERTOLD is set, so the same notice does not stop the next send.
        EXPECT_NE(Value("SELECT FURTHERTOLD FROM SENDRECORD WHERE FORMID = :F", formId), "<null>");

        Load(formId);
        Executor().SendApplication(*user);
        const std::vector<std::string> next = TakeOutput();
        EXPECT_TRUE(Boxes(next).empty()) << next.front();
        // The server's road goes ahead with its callback and the client's road with handed files.
        EXPECT_FALSE(
            (serverSend ? Named(next, "Client._CallBack") : Named(next, "Client._ReceiveFile"))
                .empty())
            << "the next Send goes ahead";
        // Frees the form the second send locked before the next road's form is added.
        State().LockedFormID = -1;
        user->UnlockForm(formId);
    }
}

// ---------------------------------------------------------------- the CD-R route

TEST_F(SendingTest, SavingToACdrCopiesTheSignedFilesWhereTheUserChose) {
    struct Case {
        const char* Name;
        bool Hsh;
        bool Cancel;
        std::vector<std::string> Copied;
        std::string Status;
        std::string Box;
        // The default choice keeps the proposed name in the chosen folder.
        std::string Chosen = "E:\\cdr\\pkg.sg1";
    };
    // Only the files saved count: the digest only when the form has one, and none on cancel or on
    // a name with line breaks. "another name" renames both files to the chosen base name.
    const Case cases[] = {
        {"with digest", true, false, {"pkg.sg1", "pkg.zg1", "pkg.hsh"}, "C",
         "Your Application filing has been completed."},
        {"without digest", false, false, {"pkg.sg1", "pkg.zg1"}, "C",
         "Your Application filing has been completed."},
        {"cancelled", true, true, {}, "R", "Your Application has not been saved"},
        {"a name with line breaks", true, false, {}, "R", "Your Application has not been saved",
         "E:\\cdr\r\nDefaultProxy=0\r\nProxyServer=evil.test\r\n\\pkg.sg1"},
        {"another name", false, false, {"other.sg1", "other.zg1"}, "C",
         "Your Application filing has been completed.", "E:\\cdr\\other.sg1"},
    };
    Production(true);
    user->Options->ShowWarningBeforeSend = false;
    // Form ids restart at 81 within this test.
    int formId = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AddSignedForm(++formId, {.Hsh = c.Hsh}, 4);
        fs::remove_all(client->ClientDisk);
        fs::create_directories(client->ClientDisk + "/E/cdr");
        State().ClientTempDir = "";
        // MassStop and an empty list reset the run that the previous case's save ended.
        State().MassStop = true; // the last case's run ended with its save
        State().MassList.clear();
        user->Options->TransmissionActive = false;
        // Read before the send, because the dialog proposes the remembered folder and the send may
        // change it.
        const std::string initialDir = user->Options->ReadUserValue("WorkDirCDR");
        // The dialog's answer is set before the send, so the client replies at once when the
        // dialog runs.
        client->AnswerDialog("SaveDialogCDR",
                             {{"ModalResult", c.Cancel ? "False" : "True"}, {"Files", c.Chosen}});
        Show(formId);
        State().SendList = std::to_string(formId);
        Executor().StartMassCommand(*user, ExecCode::Send);
        TakeOutput();
        const std::size_t from = client->History().size();
        const std::size_t boxesBefore = client->MessageBoxes().size();
        client->Send(MassCommandEvent);
        const std::vector<std::string> items = HistoryFrom(from);
        // The dialog is set up with these properties in this order before it runs, and its
        // execution names the step the client's answer resumes.
        EXPECT_EQ(Named(items, "SaveDialogCDR."),
                  (std::vector<std::string>{"SaveDialogCDR.DefaultExt=sg1",
                                            "SaveDialogCDR.Filter=sg1 files (*.sg1)|*.sg1",
                                            "SaveDialogCDR.InitialDir=" + initialDir,
                                            "SaveDialogCDR.FileName=pkg.sg1",
                                            "SaveDialogCDR.Options=524294",
                                            "SaveDialogCDR._Execute="
                                            "FMFrmMain_ExecMain_SendFormToCDR_0"}));
        EXPECT_TRUE(Has(items, "Client._Create=Te3_SaveDialog<|>nil<|>SaveDialogCDR"));
        // The CD-R route never starts the protocol's transmission.
        EXPECT_TRUE(Named(items, "ZAZEProtocol._Execute").empty());
        std::vector<std::string> copied;
        for (const auto& entry : fs::directory_iterator(client->ClientDisk + "/E/cdr"))
            copied.push_back(entry.path().filename().string());
        std::sort(copied.begin(), copied.end());
        std::vector<std::string> want = c.Copied;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(copied, want);
        EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                        "p.ApplSeqNo AND f.FormID = :F",
                        formId),
                  c.Status);
        // Exactly one new box per case, whose text closes with the unlock callback that frees the
        // form.
        ASSERT_EQ(client->MessageBoxes().size(), boxesBefore + 1);
        EXPECT_NE(client->MessageBoxes().back().Value.find(c.Box), std::string::npos);
        EXPECT_NE(client->MessageBoxes().back().Value.find("FMFrmMain_UnlockForm"),
                  std::string::npos);
        // The folder remembered is the one chosen, never lines of its own.
        const std::string remembered = user->Options->ReadUserValue("WorkDirCDR");
        EXPECT_EQ(remembered.find_first_of("\r\n"), std::string::npos) << remembered;
        // A refused name leaves the proxy choice on and the server it names unchanged.
        EXPECT_TRUE(user->Options->GetUserFlag("DefaultProxy"));
        EXPECT_NE(user->Options->ReadUserValue("ProxyServer"), "evil.test");
        user->UnlockForm(formId);
    }
}

// A form with default sender 4 takes the CD-R save even with ServerSend on.
TEST_F(SendingTest, AFormOfTheCdrRouteIsSavedToItsFolderAlsoWhenTheServerSends) {
    user->Options->ServerSend = true;
    Production(true);
    user->Options->ShowWarningBeforeSend = false;
    AddSignedForm(95, {}, 4);
    fs::create_directories(client->ClientDisk + "/E/cdr");
    State().ClientTempDir = "";
    State().MassStop = true;
    State().MassList.clear();
    user->Options->TransmissionActive = false;
    client->AnswerDialog("SaveDialogCDR", {{"ModalResult", "True"}, {"Files", "E:\\cdr\\pkg.sg1"}});
    Show(95);
    State().SendList = "95";
    Executor().StartMassCommand(*user, ExecCode::Send);
    TakeOutput();
    const std::size_t from = client->History().size();
    client->Send(MassCommandEvent);
    const std::vector<std::string> items = HistoryFrom(from);
    // No postponed server callback: the form is saved through the dialog and its two signed files
    // are copied.
    EXPECT_TRUE(Named(items, "Client._CallBack=FMFrmMain_ExecMain_PostponedSendParams").empty());
    EXPECT_TRUE(Has(items, "Client._Create=Te3_SaveDialog<|>nil<|>SaveDialogCDR"));
    std::vector<std::string> copied;
    for (const auto& entry : fs::directory_iterator(client->ClientDisk + "/E/cdr"))
        copied.push_back(entry.path().filename().string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"pkg.sg1", "pkg.zg1"}));
    EXPECT_EQ(Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo "
                    "AND f.FormID = :F",
                    95),
              "C");
    user->UnlockForm(95);
}

// ---------------------------------------------------------------- the certificate choice

TEST_F(SendingTest, ChooseCertificateTakesASingleEntryAndShowsTheChooserForMore) {
    // A single entry is taken without a chooser: its leading number, 7, becomes the index and
    // ModalResult is set true.
    State().CertificateList = "7||CN=One||Issuer||x<|>";
    Executor().ChooseCertificate(*user);
    EXPECT_EQ(State().CertificateIndex, 7);
    EXPECT_TRUE(user->GetInputBool("ModalResult"));
    EXPECT_TRUE(Named(TakeOutput(), "Client._CreateFormModal").empty()) << "no chooser";

    // A single entry whose number does not parse still gets chosen, with index 1.
    State().CertificateList = "abc||CN=One<|>";
    Executor().ChooseCertificate(*user);
    EXPECT_EQ(State().CertificateIndex, 1);

    // The index is reset to 0 so the case can show that the chooser leaves it untouched.
    State().CertificateIndex = 0;
    State().CertificateList = "1||CN=A<|>2||CN=B<|>3||CN=C<|>";
    Executor().ChooseCertificate(*user);
    // Three entries open the chooser as a modal form whose end goes to the certificate callback;
    // the choice is made there and not here.
    EXPECT_EQ(TakeOutput(),
              (std::vector<std::string>{"Client._CreateFormModal=FormCertificates",
                                        "FormCertificates._ShowModal="
                                        "FormTUVOFMMain_Corvane_EndFormCert"}));
    EXPECT_EQ(State().CertificateIndex, 0);
}

} // namespace
} // namespace eqir::test
