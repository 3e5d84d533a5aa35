// The main window's road through the program itself over SOAP, walked as a GUI engine walks
// it: the application is selected and signed, its PDFs previewed, the signing dialog made from
// the template the program ships, the soft certificate and its file chosen, the signature
// made by the client's component with that key, and the signed package sent by the server to
// the office over TLS; the office's receipt is stored and the application is filed ("C"). A
// program killed in the middle of that send never files the application a second time.

#include "foundation/mini_zip.h"
#include "main/server_process.h"
#include "platform/sysutils.h"
#include "support/database/firebird_server.h"
#include "support/filing/fake_office.h"
#include "support/filing/main_window_road.h"
#include "support/openssl_cli.h"
#include "support/program_over_soap.h"
#include "support/raw_http_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

/// A template's lines without the values a delivery translates, class names as delivered.
std::vector<std::string> Untranslated(std::vector<std::string> lines) {
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i - 1] == "ClassName")
            lines[i] = UpperCase(lines[i]);
        else if (lines[i - 1] == "Caption" || lines[i - 1] == "Hint")
            lines[i] = "<text>";
    return lines;
}

std::vector<std::string> ShippedTemplate(const std::string& name) {
    std::ifstream in(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/" + name + ".tfm");
    std::ostringstream text;
    text << in.rdbuf();
    return Untranslated(Lines(text.str()));
}

class MainWindowRoadTest : public ::testing::Test {
protected:
    TempDir dir;
    TMainWindowRoad road{dir};
};

TEST_F(MainWindowRoadTest, SignedThroughTheShippedDialogAndFiledWithTheOffice) {
    TFakeOffice office(road.Office());
    const std::string exe = road.Install(office.URL());
    const pid_t pid = StartServer(exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    const int port = WaitSoapPort(dir);
    std::vector<std::string> sent, problems, boxes, seen;
    std::string delivered;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        TSoapGuiEngine engine(client, dir.File("client"));
        EXPECT_TRUE(OpenMainWindow(engine));
        const TSoapGuiEngine::TGrid* grid = engine.Grid("FMFrmMain", "sgdFileList");
        EXPECT_EQ(grid ? grid->Rows.size() : 0u, 1u) << "the application is not in the grid";
        TMainWindowRoad::SignAndSend(engine);
        sent = engine.Sent;
        problems = engine.Problems;
        boxes = engine.Boxes;
        seen = engine.Seen;
        const auto found = engine.Templates.find("FMSignApp");
        delivered = found == engine.Templates.end() ? std::string() : found->second;
    }
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_NE(port, 0);

    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(boxes, std::vector<std::string>{});
    // The dialog is the shipped one.
    EXPECT_EQ(Untranslated(Lines(delivered)), ShippedTemplate("FMSignApp"));
    // Every step came from the server's answers or the user's part; in this order.
    const std::vector<std::string> steps = {"FMFrmMain_ExecMain_ExitViewPDFList",
                                           "FMFrmMain_UnlockForm",
                                           "FMFrmSignApp_OnCreate",
                                           "FMFrmSignApp_OnShow",
                                           "FMFrmSignApp.trvSign_OnChangeNode",
                                           "FMFrmSignApp_rbnSoft_OnClick",
                                           "FMFrmSignApp_spbSignFile_OnClick",
                                           "FMFrmSignApp_spbSignFile2_OnClick",
                                           "FMFrmSignApp_edtSignPin_OnChange",
                                           "FMFrmSignApp_spbSign_OnClick",
                                           "FMFrmMain_Sign_OnCertificateList",
                                           "FMFrmMain_Sign_OnCheckPin",
                                           "FMFrmSignApp_OnClose",
                                           "FMFrmSignApp_OnClose2",
                                           "FMFrmMain_Sign_OnSign",
                                           "FMFrmMain_Sign_OnSign",
                                           "FMFrmMain_ExecMain_ExitFormSignApp",
                                           // Freed, though closed, by the rest of the answer
                                           // that showed it.
                                           "FMFrmSignApp_OnDestroy",
                                           "FMFrmMain_ExecMain_PostponedSendParams"};
    auto at = sent.begin();
    for (const std::string& step : steps) {
        at = std::find(at, sent.end(), step);
        EXPECT_NE(at, sent.end()) << step << " not sent in order";
        if (at == sent.end())
            break;
    }
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "C");
    EXPECT_EQ(road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
    const std::vector<std::string> stored = road.StoredFiles();
    for (const char* file : {"P1.sg1:1005", "P1.zg1:1005", "P1.rpt:1006", "receipt.pdf:1006"})
        EXPECT_NE(std::find(stored.begin(), stored.end(), file), stored.end()) << file;

    // What the office got is the data zip signed with the chosen key, naming the signatory.
    const auto sessions = office.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string blob = dir.Write("office.zg1", sessions.begin()->second.Blob);
    std::string log;
    ASSERT_EQ(RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", blob,
                                "-CAfile", road.tlsPki.CA().Certificate, "-purpose", "any", "-out",
                                dir.File("office.zip")},
                               log),
              0)
        << log;
    const std::string unpacked = dir.File("office");
    ASSERT_TRUE(UnzipFiles(dir.File("office.zip"), unpacked + "/"));
    std::ifstream data(unpacked + "/package-data.xml");
    std::ostringstream text;
    text << data.rdbuf();
    EXPECT_NE(text.str().find("Smith"), std::string::npos) << text.str();
}

// The office holds its answer to the first request for the receipt while the program is killed
// outright; started again on its root, the program settles the cut-off send (logged), and the
// user's next send of the application tells the user instead of filing it a second time. The
// send right after it goes: the killed run's lease ended at the start, nothing waits for it to
// lapse.
TEST_F(MainWindowRoadTest, AProgramKilledWhileSendingNeverFilesTheApplicationTwice) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TFakeOffice office(road.Office());
    TMainWindowRoad::HoldFirstReceipt(office);
    const std::string exe = road.Install(office.URL(), server);
    pid_t pid = StartServer(exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    int port = WaitSoapPort(dir);
    if (port == 0) {
        test::SignalChild(pid, SIGKILL);
        WaitServer(pid);
        FAIL() << "the program did not listen";
    }
    std::thread user = road.SignAndSendAside(port);
    const bool held = WaitUntil([&] { return office.Holding() > 0; });
    test::SignalChild(pid, SIGKILL);
    WaitServer(pid);
    office.Release();
    user.join();
    ASSERT_TRUE(held) << "the send never reached the receipt";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "R");

    fs::remove(PortsFile(dir));
    pid = StartServer(exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    port = WaitSoapPort(dir);
    std::vector<std::string> boxes, again, problems;
    std::string statusAfterTold, retryAfterTold;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        TSoapGuiEngine engine(client, dir.File("client"));
        EXPECT_TRUE(OpenMainWindow(engine));
        engine.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine.Click("FMFrmMain", "mniWorkSend");
        boxes = engine.Boxes;
        statusAfterTold = road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001");
        retryAfterTold = road.Value("SELECT Retry FROM Forms WHERE FormID = 1");
        // At once: well within the minute the killed run's lease would have lived.
        engine.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine.Click("FMFrmMain", "mniWorkSend");
        again = {engine.Boxes.begin() + static_cast<std::ptrdiff_t>(boxes.size()),
                 engine.Boxes.end()};
        problems = engine.Problems;
    }
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_NE(port, 0);

    // The first send after the start tells the user and files nothing.
    ASSERT_LE(boxes.size(), 1u);
    EXPECT_NE(boxes.empty() ? std::string::npos
                            : boxes.front().find("was interrupted and may have reached the office"),
              std::string::npos)
        << "no box, or another one";
    EXPECT_EQ(problems, std::vector<std::string>{});
    const std::string log = dir.Read("root/log/eqir3-server.log");
    EXPECT_NE(log.find("Interrupted send: application 1 in " + road.database +
                       ": interrupted, the transmission started "),
              std::string::npos)
        << log;
    EXPECT_EQ(statusAfterTold, "R");
    EXPECT_EQ(retryAfterTold, "1") << "the interrupted try is counted";
    for (const std::string& box : again) {
        EXPECT_EQ(box.find("being sent or settled"), std::string::npos) << box;
        EXPECT_EQ(box.find("interrupted"), std::string::npos) << box;
    }
    // The office saw the filing cut off and the one sent after the user was told, which filed.
    std::size_t begins = 0;
    for (const auto& request : office.Requests())
        begins += request.Type == "pbeg";
    EXPECT_EQ(begins, 2u);
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "C");
    EXPECT_EQ(road.Value("SELECT STATE FROM SENDRECORD WHERE FormID = 1"), "filed");
}

// A server that takes longer than the client waits leaves the engine without an answer: that
// is its own problem, never a cut answer that fails to parse.
TEST(SoapGuiEngineTest, AnEventWithoutAnAnswerIsAProblemOfItsOwn) {
    TempDir dir;
    BusyLoopbackPort silent; // takes the connection, never answers
    TSOAPClient client(silent.Port());
    client.SilenceMs = 50;
    TSoapGuiEngine engine(client, dir.File("client"));
    ASSERT_NO_THROW(engine.Send("FMFrmMain_mniWorkSign_OnClick", {{"sgdFileList._Row", "0"}}));
    EXPECT_EQ(engine.Problems,
              std::vector<std::string>{"FMFrmMain_mniWorkSign_OnClick got no answer (HTTP status 0)"});
}

// The engine's signing component reads the key file in its own process: it reports the names
// as the openssl tool prints them, and a wrong password or a missing file as an error.
TEST(SoapGuiEngineTest, TheComponentListsTheKeyFileAsOpensslReadsIt) {
    TempDir dir;
    TMainWindowRoad road(dir);
    const std::string keyFile = dir.File("client/filer.p12");
    const std::string pem = dir.File("cert.pem");
    std::string out;
    ASSERT_EQ(RunOpenSslOutput({"pkcs12", "-in", keyFile, "-passin",
                                std::string("pass:") + TMainWindowRoad::SignerPassword, "-nokeys",
                                "-clcerts", "-out", pem},
                               out),
              0);
    std::string subject, issuer;
    ASSERT_EQ(RunOpenSslOutput({"x509", "-in", pem, "-noout", "-subject", "-nameopt", "compat"},
                               subject),
              0);
    ASSERT_EQ(RunOpenSslOutput({"x509", "-in", pem, "-noout", "-issuer", "-nameopt", "compat"},
                               issuer),
              0);
    const auto value = [](const std::string& line) { return Trim(line.substr(line.find('=') + 1)); };
    ASSERT_FALSE(value(subject).empty());
    ASSERT_NE(value(subject), value(issuer));

    const struct {
        const char* Name;
        std::string File, Password, List, Error;
    } cases[] = {
        {"the right password", keyFile, TMainWindowRoad::SignerPassword,
         "1\r\n192\r\n" + value(subject) + "\r\n" + value(issuer) + "\r\n", ""},
        {"a wrong password", keyFile, "wrong", "", "the key file did not open"},
        {"no password", keyFile, "", "", "the key file did not open"},
        {"no such file", dir.File("client/none.p12"), TMainWindowRoad::SignerPassword, "",
         "the key file did not open"},
        {"a file that is no key file", pem, TMainWindowRoad::SignerPassword, "",
         "the key file did not open"},
        {"a folder", dir.File("client"), TMainWindowRoad::SignerPassword, "",
         "the key file did not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        EXPECT_EQ(KeyFileCertificateList(c.File, c.Password, error), c.List);
        EXPECT_EQ(error, c.Error);
    }
}

} // namespace
} // namespace eqir::test
