// A root folder laid out as scripts/run lays it out, and the server started from it as an
// operator starts it: what it serves, what it says when it cannot serve, and the systemd unit
// its /INSTALL writes.

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "platform/ini_file.h"
#include "server/host/process_host.h"
#include "server/soap/soap_parser.h"
#include "server_process.h"
#include "support/database/test_database.h"
#include "support/file_mode.h"
#include "support/foreign_peer.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = EQIR_SOURCE_DIR "/scripts/";

/// A root folder laid out by scripts/lay-out-root from this build, once per test program: the
/// script starts a few hundred short processes, seconds of a sanitized run per layout.
const std::string& FreshInstallLayout() {
    static const test::TempDir dir;
    static const std::string root = [] {
        const std::string path = dir.File("root");
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", path, EQIR_BINARY_DIR}, out),
                  0)
            << out;
        return path;
    }();
    return root;
}

/// Makes `root` a copy of FreshInstallLayout(): files, folders and modes.
void CopyLayout(const std::string& root) {
    fs::copy(FreshInstallLayout(), root, fs::copy_options::recursive);
}

/// Lays out `root` (inside the test's folder) as scripts/lay-out-root from this build does and
/// sets the given [General] keys in its configuration; answers the program's path. A new root
/// is a copy of the script's layout, files and modes alike, owned by this process's user as
/// the script's own are (no name in the layout holds its folder); an existing one gets the
/// script's run.
std::string LayOutRoot(const std::string& root,
                       const std::vector<std::pair<std::string, std::string>>& general) {
    if (fs::exists(fs::symlink_status(root))) {
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, out),
                  0)
            << out;
    } else {
        CopyLayout(root);
    }
    TIniFile conf(root + "/config/eqir3-server.conf");
    for (const auto& [key, value] : general)
        conf.WriteString(SectionGeneral, key, value);
    return root + "/bin/eqir3-server";
}

/// A TCP port of every address, held while the object lives.
class THeldPort {
public:
    THeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }
    ~THeldPort() { ::close(fd_); }
    std::string Port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ---------------------------------------------------------------- the web document server

TEST(FreshInstall, TheWebServerServesTheDocumentTypesAndHelpOfTheLayout) {
    test::TempDir dir;
    const std::string exe =
        LayOutRoot(dir.File("my root"), {{"SOAPPort", "0"},
                                         {"WebPort", "0"},
                                         {"IPAddress", "127.0.0.1"},
                                         {KeyBoundPortsFile, test::PortsFile(dir)}});
    // Help pages are the operator's: they go into "webhelp" beside the root folder.
    dir.Write("webhelp/index.htm", "<p>help</p>");
    const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeyWebPort) != 0; }));
    const std::string base = "http://127.0.0.1:" + std::to_string(test::BoundPort(dir, KeyWebPort));
    struct Case {
        std::string Path;
        std::string Body; // empty: 404
    };
    const std::string dtd = "PMS_2_QIR_input_2.dtd";
    const Case cases[] = {
        {"/dtd/" + dtd, dir.Read("my root/config/dtd/" + dtd)},
        {"/DTD/" + dtd, dir.Read("my root/config/dtd/" + dtd)},
        {"/webhelp/index.htm", "<p>help</p>"},
        {"/dtd/../eqir3-server.conf", ""},
        {"/dtd/missing.dtd", ""},
    };
    for (const Case& c : cases) {
        const std::string bodyFile = dir.File("body");
        const std::string status = test::ProgramOutput(
            {"curl", "-s", "--path-as-is", "-o", bodyFile, "-w", "%{http_code}", base + c.Path});
        EXPECT_EQ(status, c.Body.empty() ? "404" : "200") << c.Path;
        if (!c.Body.empty()) {
            EXPECT_EQ(dir.Read("body"), c.Body) << c.Path;
        }
    }
    ASSERT_FALSE(dir.Read("my root/config/dtd/" + dtd).empty());
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(test::WaitServer(pid), 0);
}

// ---------------------------------------------------------------- what scripts/run prints

/// The warning of links that name a loopback address while other machines are served.
std::string LoopbackLinksWarning(const std::string& address) {
    return "Warning: " + address +
           " is a loopback address: GUI engines on other machines cannot use these links, yet the "
           "listeners answer them; set [General] IPAddress to an address of this machine that "
           "they reach, or to 127.0.0.1 to serve this machine alone.\n";
}

TEST(FreshInstall, ShowAddressesNamesTheListenersAndTheFirstLogin) {
    const std::string login =
        "First login: user Administrator with an empty password. A new database starts with user\n"
        "management off, and every login enters as Administrator until it is switched on in the\n"
        "server options; set the Administrator's password before.\n";
    const std::string opening =
        "Other machines are refused until [General] IPAddress names an address of this machine "
        "that they reach.\n";
    const std::string servesOthers =
        "The listeners take every address of this machine and answer other machines too: any "
        "machine that reaches its ports is served ([General] IPAddress=127.0.0.1 serves this "
        "machine alone).\nThe links above name [General] IPAddress or, without it, the host "
        "name's address.\n";
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> General;
        std::string Printed;
    };
    const Case cases[] = {
        {"the layout's configuration with an address",
         {{"IPAddress", "10.1.2.3"}},
         "SOAP for GUI engines: http://10.1.2.3:21000/soap/IIeQIR3Service\n"
         "CORBA: off ([General] DisableCORBA=0 turns it on)\n"
         "Web documents: http://10.1.2.3:21080/wsdl (service descriptions), "
         "http://10.1.2.3:21080/dtd/ (document types)\n" +
             servesOthers},
        {"CORBA on, no web server, a local installation, a port that is no number",
         {{"IPAddress", "localhost"},
          {"DisableCORBA", "0"},
          {"CorbaPort", "11500"},
          {"SOAPPort", "x"},
          {"DisableWebServer", "1"}},
         "SOAP for GUI engines: none; [General] SOAPPort=x is not a port from 1 to 65535 (or 0: "
         "one the system picks), and the server does not start\n"
         "CORBA for GUI engines: corbaloc::localhost:11500/FGUIEngineFactory\n"
         "Web documents: off ([General] DisableWebServer=0 turns them on)\n"
         "The listeners take every address of this machine and answer only this machine's own "
         "clients.\n" +
             opening},
        {"the layout's own configuration: this machine alone",
         {},
         "SOAP for GUI engines: http://127.0.0.1:21000/soap/IIeQIR3Service\n"
         "CORBA: off ([General] DisableCORBA=0 turns it on)\n"
         "Web documents: http://127.0.0.1:21080/wsdl (service descriptions), "
         "http://127.0.0.1:21080/dtd/ (document types)\n"
         "The listeners take every address of this machine and answer only this machine's own "
         "clients.\n" +
             opening},
        {"a loopback address that is no local installation",
         {{"IPAddress", "127.0.1.1"}, {"DisableWebServer", "1"}},
         "SOAP for GUI engines: http://127.0.1.1:21000/soap/IIeQIR3Service\n"
         "CORBA: off ([General] DisableCORBA=0 turns it on)\n"
         "Web documents: off ([General] DisableWebServer=0 turns them on)\n" +
             servesOthers + LoopbackLinksWarning("127.0.1.1")},
        {"a web port past 16 bits",
         {{"IPAddress", "127.0.0.1"}, {"WebPort", "70000"}},
         "SOAP for GUI engines: http://127.0.0.1:21000/soap/IIeQIR3Service\n"
         "CORBA: off ([General] DisableCORBA=0 turns it on)\n"
         "Web documents: none; [General] WebPort=70000 is not a port from 1 to 65535 (or 0: one "
         "the system picks), and the server does not start\n"
         "The listeners take every address of this machine and answer only this machine's own "
         "clients.\n" +
             opening},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        LayOutRoot(dir.File("root"), c.General);
        std::string out;
        EXPECT_EQ(test::RunProgramOutput(
                      {kScripts + "show-addresses", dir.File("root/config/eqir3-server.conf")}, out),
                  0);
        EXPECT_EQ(out, c.Printed + login) << c.Name;
    }
}

// A snippet appended to the layout's configuration repeats a section it has: the address
// lines read it as the server does, as one section whose first entry of a key wins.
TEST(FreshInstall, ShowAddressesReadsASectionWrittenTwiceAsTheServerDoes) {
    test::TempDir dir;
    LayOutRoot(dir.File("root"), {{"SOAPPort", "21500"}});
    const std::string conf = dir.File("root/config/eqir3-server.conf");
    // The address only in the section written again.
    TIniFile(conf).DeleteKey(SectionGeneral, KeyIPAddress);
    std::ofstream(conf, std::ios::app) << "\n[general]\nIPAddress=10.9.8.7\nSOAPPort=21999\n";
    const TIniFile ini(conf);
    ASSERT_EQ(ini.ReadString(SectionGeneral, KeyIPAddress), "10.9.8.7");
    ASSERT_EQ(ini.ReadString(SectionGeneral, KeySOAPPort), "21500");
    std::string out;
    EXPECT_EQ(test::RunProgramOutput({kScripts + "show-addresses", conf}, out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "SOAP for GUI engines: http://10.9.8.7:21500/soap/IIeQIR3Service");
}

// Without "IPAddress" the links name the host name's address: loopback where the host name
// resolves to it (a UTS namespace of its own names the host "localhost" here), 127.0.0.1 as the
// server takes it where the name does not resolve (a network of its own asks no name server).
TEST(FreshInstall, ShowAddressesWarnsOfAHostNameResolvingToLoopback) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes a UTS namespace";
    test::TempDir dir;
    LayOutRoot(dir.File("root"), {{"IPAddress", ""}});
    struct Case {
        const char* Host;
        const char* Namespaces;
    };
    for (const Case& c : {Case{"localhost", "-u"}, Case{"eqir-no-such-host.invalid", "-un"}}) {
        SCOPED_TRACE(c.Host);
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({"unshare", c.Namespaces, "sh", "-c",
                                          "hostname \"$2\" && exec \"$0\" \"$1\"",
                                          kScripts + "show-addresses",
                                          dir.File("root/config/eqir3-server.conf"), c.Host},
                                         out),
                  0);
        EXPECT_NE(out.find("SOAP for GUI engines: http://127.0.0.1:21000/soap/IIeQIR3Service\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("\n" + LoopbackLinksWarning("127.0.0.1")), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------- a first run

/// The first request of a GUI engine, "Connect", as it sends it, on a connection it closes.
std::string EngineConnectRequest() {
    test::TSOAPClient client(0);
    const std::string body = client.RequestBody("Connect", {}, "1");
    return test::PostRequest("/soap/IIeQIR3Service", body,
                             "SOAPAction: \"" + std::string(GUIEngineServiceNamespace) +
                                 "#Connect\"\r\nConnection: close\r\n");
}

/// The return value of an HTTP answer to "Connect"; the answer itself when it is none.
std::string ConnectAnswer(const std::string& answer) {
    const std::size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
        return "<" + answer + ">";
    return test::TSOAPClient::ReadReply(200, answer.substr(body + 4)).Return;
}

// The root a first run lays out serves this machine alone until the administrator opens it: a
// GUI engine of another machine gets no answer from either listener, while one of this machine
// (by loopback or by its own address) logs in. Set to the address the other machine reaches,
// "[General] IPAddress" opens it. Runs for real only in a network namespace of its own (see
// tests/main/CMakeLists.txt).
TEST(FreshInstall, AFirstRunRootRefusesAnEngineOfAnotherMachineForeignPeer) {
    test::TForeignPeer foreign;
    if (!foreign.Ready())
        GTEST_SKIP() << foreign.Why();
    test::TempDir dir;
    const std::string exe = LayOutRoot(
        dir.File("root"),
        {{"SOAPPort", "0"}, {"WebPort", "0"}, {KeyBoundPortsFile, test::PortsFile(dir)}});
    const std::string request = EngineConnectRequest();
    struct Case {
        const char* Name;
        std::string IPAddress; // empty: the layout's own
        bool ForeignServed;
    };
    const Case cases[] = {
        {"the layout's configuration", "", false},
        {"opened to the address the other machine reaches", foreign.LocalAddress(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.IPAddress.empty())
            TIniFile(dir.File("root/config/eqir3-server.conf"))
                .WriteString(SectionGeneral, KeyIPAddress, c.IPAddress);
        const pid_t pid = test::StartServer(exe, {"/A", "/Q"}, dir.File("errors"));
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeyWebPort) != 0; }));
        const auto soap = static_cast<unsigned short>(test::BoundPort(dir, KeySOAPPort));
        const auto web = static_cast<unsigned short>(test::BoundPort(dir, KeyWebPort));

        const std::string foreignAnswer = test::Exchange(foreign.Connect(soap), request);
        const std::string foreignPage =
            test::Exchange(foreign.Connect(web), "GET /wsdl HTTP/1.1\r\nHost: h\r\n"
                                                 "Connection: close\r\n\r\n");
        if (c.ForeignServed) {
            EXPECT_EQ(ConnectAnswer(foreignAnswer), "True");
            EXPECT_EQ(foreignPage.rfind("HTTP/1.1 200", 0), 0u) << foreignPage;
        } else {
            EXPECT_EQ(foreignAnswer, "");
            EXPECT_EQ(foreignPage, "");
        }
        // This machine: by its own address on the pair, and a GUI engine by loopback that logs
        // in and gets the main window.
        EXPECT_EQ(ConnectAnswer(test::Exchange(foreign.ConnectHere(soap), request)), "True");
        test::TSOAPClient client(soap);
        fs::create_directories(dir.File("client"));
        test::TSoapGuiEngine engine(client, dir.File("client"));
        ASSERT_TRUE(engine.Start());
        ASSERT_EQ(engine.ModalForm(), "FMFrmAccess");
        engine.Click("FMFrmAccess", "btnOK");
        EXPECT_EQ(engine.ModalForm(), "FMFrmMain");

        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(test::WaitServer(pid), 0);
        fs::remove(test::PortsFile(dir));
    }
    EXPECT_NE(test::ServerLogOf(dir).find("connection from " + foreign.PeerAddress() +
                                          " refused: not this machine"),
              std::string::npos);
}

// A server that other machines reach while a database of it has user management off lets
// each of them in as Administrator without a password: its start says so, on stderr and in
// its log, until user management is on in every database or it serves this machine alone; so
// does scripts/lay-out-root run again on the root, as an upgrade runs it.
TEST(FreshInstall, AStartOpenToOtherMachinesWithoutUserManagementSaysSo) {
    test::TempDir dir;
    const std::string root = dir.File("root");
    const std::string conf = root + "/config/eqir3-server.conf";
    const std::string exe =
        LayOutRoot(root, {{"SOAPPort", "0"}, {KeyBoundPortsFile, test::PortsFile(dir)}});
    const auto warning = [](const std::string& address, const std::string& databases) {
        return "this server serves other machines ([General] IPAddress " + address +
               ") with user management off in " + databases +
               ": every GUI engine that reaches its ports logs in as Administrator without a "
               "password; give the Administrator a password and switch user management on in the "
               "server options, or set [General] IPAddress=127.0.0.1 to serve this machine alone";
    };
    struct Case {
        const char* Name;
        std::string IPAddress;
        std::vector<std::string> ManagedDatabases; // user management switched on before
        std::string Said;                          // empty: nothing
        bool LayOut = false;                       // scripts/lay-out-root run on it after
    };
    // In order on one root: each case starts from the one before.
    const Case cases[] = {
        {"a first run: this machine alone", "", {}, ""},
        {"opened, both databases as made",
         "192.0.2.10",
         {},
         warning("is 192.0.2.10", "the production and demonstration databases")},
        {"no address: the host name's",
         "-",
         {},
         warning("is not set", "the production and "
                               "demonstration databases"),
         true},
        {"user management on in production",
         "192.0.2.10",
         {"eVAM.fdb"},
         warning("is 192.0.2.10", "the demonstration database")},
        {"user management on in both", "192.0.2.10", {"eVAM_d.fdb"}, "", true},
        {"localhost again", " LocalHost ", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.IPAddress.empty())
            TIniFile(conf).WriteString(SectionGeneral, KeyIPAddress,
                                       c.IPAddress == "-" ? "" : c.IPAddress);
        for (const std::string& database : c.ManagedDatabases) {
            auto db = test::ConnectTestDatabase(root + "/data/" + database);
            ASSERT_TRUE(db->SetUserManagerEnabled(true));
        }
        fs::remove(root + "/log/eqir3-server.log");
        const pid_t pid = test::StartServer(exe, {"/A", "/Q"}, dir.File("errors"));
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(test::WaitServer(pid), 0);
        fs::remove(test::PortsFile(dir));
        const std::string errors = dir.Read("errors");
        const std::string log = test::ServerLogOf(dir);
        if (c.Said.empty()) {
            EXPECT_EQ(errors.find("user management"), std::string::npos) << errors;
            EXPECT_EQ(log.find("user management"), std::string::npos) << log;
        } else {
            EXPECT_NE(errors.find("eqir3-server: " + c.Said + "\n"), std::string::npos) << errors;
            EXPECT_NE(log.find(c.Said), std::string::npos) << log;
        }
        if (!c.LayOut)
            continue;
        std::string said;
        EXPECT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, said),
                  0);
        const std::size_t at = said.find(c.Said.empty() ? std::string("user management")
                                                        : "lay-out-root: " + c.Said + "\n");
        EXPECT_EQ(at == std::string::npos, c.Said.empty()) << said;
    }
}

// ---------------------------------------------------------------- listeners that cannot start

TEST(FreshInstall, AServerWithoutAListenerForGuiEnginesSaysSoAndEndsWithAFailure) {
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        bool Corba; // CORBA on (port 0): a listener remains
    };
    const Case cases[] = {
        {"foreground", {"/A", "/Q"}, false},
        {"service", {}, false},
        {"foreground with CORBA", {"/A", "/Q"}, true},
        {"service with CORBA", {}, true},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const THeldPort taken;
        std::vector<std::pair<std::string, std::string>> general = {
            {"SOAPPort", taken.Port()},
            {"IPAddress", "127.0.0.1"},
            {KeyBoundPortsFile, test::PortsFile(dir)}};
        if (c.Corba)
            general.insert(general.end(), {{"DisableCORBA", "0"}, {"CorbaPort", "0"}});
        const std::string exe = LayOutRoot(dir.File("root"), general);
        const pid_t pid = test::StartServer(exe, c.Args, dir.File("errors"));
        if (c.Corba) {
            ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeyCorbaPort) != 0; }))
                << c.Name;
            test::SignalChild(pid, SIGTERM);
            EXPECT_EQ(test::WaitServer(pid), 0) << c.Name;
        } else {
            EXPECT_EQ(test::WaitServer(pid), ExitFailure) << c.Name;
        }
        const std::string errors = dir.Read("errors");
        EXPECT_NE(errors.find("eqir3-server: SOAP listener not started on port " + taken.Port()),
                  std::string::npos)
            << c.Name << ": " << errors;
        EXPECT_EQ(errors.find("no listener for GUI engines runs") != std::string::npos, !c.Corba)
            << c.Name << ": " << errors;
        // The log keeps its own line for the port, with the system's reason.
        EXPECT_NE(test::ServerLogOf(dir).find(" L1 SOAP listener not started on port " +
                                              taken.Port() + ": Cannot listen on 0.0.0.0:" +
                                              taken.Port() + ": bind: Address already in use"),
                  std::string::npos)
            << c.Name << ": " << test::ServerLogOf(dir);
    }
}

TEST(FreshInstall, ASecondStartOnOneRootSaysThatOneRunsAlready) {
    test::TempDir dir;
    const std::string exe = LayOutRoot(
        dir.File("root"),
        {{"SOAPPort", "0"}, {"IPAddress", "127.0.0.1"}, {KeyBoundPortsFile, test::PortsFile(dir)}});
    const pid_t first = test::StartServer(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/A", "/Q"}, std::vector<std::string>{}}) {
        const pid_t second = test::StartServer(exe, args, dir.File("errors"));
        EXPECT_EQ(test::WaitServer(second), ExitAlreadyRunning);
        EXPECT_EQ(dir.Read("errors"), "eqir3-server: another instance runs on the root folder " +
                                          dir.File("root") + " (pid " + std::to_string(first) +
                                          ")\n");
    }
    EXPECT_TRUE(test::SignalChild(first, 0)); // untouched
    test::SignalChild(first, SIGTERM);
    EXPECT_EQ(test::WaitServer(first), 0);
}

TEST(FreshInstall, ABrokerOnATakenPortIsToldAndSoapServesOnInBothModes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/A", "/Q"}, std::vector<std::string>{}}) {
        const std::string mode = args.empty() ? "service" : "foreground";
        test::TempDir dir;
        const THeldPort taken;
        const std::string exe =
            LayOutRoot(dir.File("root"), {{"SOAPPort", "0"},
                                          {"DisableCORBA", "0"},
                                          {"CorbaPort", taken.Port()},
                                          {"IPAddress", "127.0.0.1"},
                                          {KeyBoundPortsFile, test::PortsFile(dir)}});
        const pid_t pid = test::StartServer(exe, args, dir.File("errors"));
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }))
            << mode << ": " << dir.Read("errors");
        test::TSOAPClient client(static_cast<std::uint16_t>(test::BoundPort(dir, KeySOAPPort)));
        EXPECT_EQ(client.Connect().Return, "True") << mode;
        const std::string told = "CORBA listener not started on port " + taken.Port() +
                                 ": INITIALIZE (Address already in use)";
        // The broker says its own words before (omniORB's lines).
        EXPECT_NE(dir.Read("errors").find("eqir3-server: " + told + "\n"), std::string::npos)
            << mode << ": " << dir.Read("errors");
        EXPECT_NE(test::ServerLogOf(dir).find(" L1 " + told + " "), std::string::npos) << mode;
        EXPECT_EQ(test::BoundPort(dir, KeyCorbaPort), 0) << mode;
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(test::WaitServer(pid), 0) << mode;
    }
}

TEST(FreshInstall, SighupStopsTheServerAsSigtermDoes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/A", "/Q"}, std::vector<std::string>{}}) {
        test::TempDir dir;
        const std::string exe =
            LayOutRoot(dir.File("root"), {{"SOAPPort", "0"},
                                          {"IPAddress", "127.0.0.1"},
                                          {KeyBoundPortsFile, test::PortsFile(dir)}});
        const pid_t pid = test::StartServer(exe, args);
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
        ASSERT_TRUE(test::SignalChild(pid, SIGHUP));
        EXPECT_EQ(test::WaitServer(pid), 0) << args.size();
        // Its orderly stop ran: the stop logged and the ports file taken away.
        EXPECT_NE(test::ServerLogOf(dir).find(" L0 Server stop "), std::string::npos)
            << args.size();
        EXPECT_FALSE(fs::exists(test::PortsFile(dir))) << args.size();
    }
}

// ---------------------------------------------------------------- a running root

/// "/S" of `exe`: its exit code, standard output and standard error.
struct TStopRun {
    int Code = -1;
    std::string Out, Errors;
};
TStopRun RunStop(const test::TempDir& dir, const std::string& exe) {
    test::TChildSetup setup;
    setup.Open(1, dir.File("stop.out"), O_WRONLY | O_CREAT | O_TRUNC);
    setup.Open(2, dir.File("stop.err"), O_WRONLY | O_CREAT | O_TRUNC);
    TStopRun run;
    run.Code = test::WaitServer(test::StartChild({exe, "/S"}, setup));
    run.Out = dir.Read("stop.out");
    run.Errors = dir.Read("stop.err");
    return run;
}

/// Every path below `folder` whose name holds `part`.
std::vector<std::string> NamesHolding(const std::string& folder, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(part) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

TEST(FreshInstall, AProgramReplacedUnderTheServerChangesNothingForItAndSlashSStopsIt) {
    struct Case {
        const char* Name;
        bool Layout; // scripts/lay-out-root again, else a copy as an upgrade makes it
    };
    for (const Case& c : {Case{"scripts/lay-out-root again", true}, Case{"a copy", false}}) {
        test::TempDir dir;
        const std::string root = dir.File("root");
        // The gateway is served only while its own configuration says so, read per request.
        const std::string exe = LayOutRoot(root, {{"SOAPPort", "0"},
                                                  {"IPAddress", "127.0.0.1"},
                                                  {KeyBoundPortsFile, test::PortsFile(dir)}});
        TIniFile(root + "/config/eqir3-server.conf").WriteString("PMS", "PmsMode", "1");
        const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
        const auto port = static_cast<std::uint16_t>(test::BoundPort(dir, KeySOAPPort));

        if (c.Layout) {
            std::string said;
            EXPECT_EQ(
                test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, said),
                0);
            EXPECT_NE(said.find(root + "\n"), std::string::npos) << said;
            EXPECT_NE(said.find("lay-out-root: the server of " + root + " runs (pid " +
                                std::to_string(pid) +
                                ") and goes on with the program it started with; the new program "
                                "runs from its next start ('" +
                                exe + "' /S stops it)\n"),
                      std::string::npos)
                << said;
        } else {
            fs::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe + ".new");
            fs::rename(exe + ".new", exe);
        }
        // A new session after the replacement: the server's own configuration, logs and data.
        test::TSOAPClient client(port);
        EXPECT_EQ(client.Connect().Return, "True") << c.Name;
        test::TSOAPClient gateway(port, "/soap/IIPMSGateway");
        EXPECT_NE(gateway.Connect().Status, 404) << c.Name;
        EXPECT_EQ(NamesHolding(root, "(deleted)"), std::vector<std::string>{}) << c.Name;

        // The new program stops the running one and says so.
        const TStopRun stop = RunStop(dir, exe);
        EXPECT_EQ(stop.Code, 0) << c.Name << ": " << stop.Errors;
        EXPECT_EQ(stop.Out, "eqir3-server: stopped the instance on the root folder " + root +
                                " (pid " + std::to_string(pid) + ")\n")
            << c.Name;
        EXPECT_EQ(stop.Errors, "") << c.Name;
        EXPECT_EQ(test::WaitServer(pid), 0) << c.Name;
    }
}

TEST(FreshInstall, SlashSSaysThatNothingRunsOrWhyItStoppedNothing) {
    test::TempDir dir;
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(root, {});
    TStopRun stop = RunStop(dir, exe);
    EXPECT_EQ(stop.Code, ExitNotRunning);
    EXPECT_EQ(stop.Out, "");
    EXPECT_EQ(stop.Errors, "eqir3-server: no instance runs on the root folder " + root + "\n");

    // The root's lock held by another program (this test): it is not signalled.
    const std::string lockFile = root + "/data/E-MURAVELO eqir3-server Server Mutex.lock";
    {
        TInstanceLock held(lockFile, 0);
        ASSERT_TRUE(held.Held());
        stop = RunStop(dir, exe);
        EXPECT_EQ(stop.Code, ExitFailure);
        EXPECT_EQ(stop.Out, "");
        EXPECT_EQ(stop.Errors, "eqir3-server: the instance on the root folder " + root +
                                   " was not stopped: the holder of " + lockFile + " (pid " +
                                   std::to_string(::getpid()) +
                                   ") is not an instance of this program\n");
    }
}

// ---------------------------------------------------------------- the systemd unit

/// systemd's own escape of a path, as a unit's instance.
std::string EscapedBySystemd(const std::string& path) {
    std::string out = test::ProgramOutput({"systemd-escape", "--path", path});
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(FreshInstall, UnitNamesEscapeTheRootFolderAsSystemdDoes) {
    for (const char* path : {"/srv/eqir", "/srv/eqir/", "/opt/e-qir 3//run-root", "/a/./.b/c",
                             "/.hidden/x", "/r\xc3\xbc" "ck/x:y_z", "/"})
        EXPECT_EQ(SystemdEscape(path, true), EscapedBySystemd(path)) << path;
}

/// A stand-in for systemctl that notes each call and whether the named unit's file exists then.
std::string FakeSystemctl(const test::TempDir& dir) {
    const std::string script = dir.Write(
        "systemctl", "#!/bin/sh\nstate=\nif [ $# -ge 3 ]; then\n  state=' absent'\n  [ -e '" +
                         dir.File("units") + "/'\"$3\" ] && state=' present'\nfi\n"
                         "printf '%s\\n' \"$*$state\" >>'" + dir.File("systemctl.log") + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

/// A name of a user who is not root, whom a test running as root gives a root folder to.
std::string ServiceUser() {
    if (::geteuid() != 0)
        return ::getpwuid(::geteuid())->pw_name;
    return "daemon";
}

/// Gives the folders the service writes, data/ and log/ of the root folder `name`, to the
/// service user, who may also pass through the test's folder to reach them and read the
/// configuration. The root folder and bin/ stay root's, and so does config/ here, sticky and
/// writable by all: the service user writes there, the configuration stays root's alone, and
/// its unit and logrotate folders are then taken.
void GiveToServiceUser(const test::TempDir& dir, const std::string& name) {
    fs::permissions(dir.Path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    const std::string conf = dir.File(name + "/config/eqir3-server.conf");
    if (fs::exists(conf))
        fs::permissions(conf, fs::perms::others_read, fs::perm_options::add);
    if (::geteuid() == 0 && fs::exists(dir.File(name + "/config")))
        fs::permissions(dir.File(name + "/config"), fs::perms::all | fs::perms::sticky_bit);
    for (const char* folder : {"data", "log"}) {
        const std::string path = dir.File(name + "/" + folder);
        fs::create_directories(path);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), ::getpwnam("daemon")->pw_uid, static_cast<gid_t>(-1)),
                      0);
        }
    }
}

/// A server laid out under "root" and given to the service user; its unit and logrotate rule
/// go to units/, and systemctl is a stand-in.
std::string InstallGivenToServiceUser(const test::TempDir& dir) {
    fs::create_directories(dir.File("units"));
    const std::string exe = test::InstallServer(
        dir, "[General]\nSystemdUnitDir=" + dir.File("units") + "\nLogrotateDir=" +
                 dir.File("units") + "\nSystemctl=" + FakeSystemctl(dir) + "\n");
    GiveToServiceUser(dir, "root");
    return exe;
}

TEST(FreshInstall, InstallWritesAUnitPerRootThatSystemdAcceptsAndUninstallStopsItFirst) {
    test::TempDir dir;
    fs::create_directories(dir.File("units"));
    fs::create_directories(dir.File("logrotate.d"));
    const std::vector<std::pair<std::string, std::string>> general = {
        {"SystemdUnitDir", dir.File("units")},
        {"LogrotateDir", dir.File("logrotate.d")},
        {"Systemctl", FakeSystemctl(dir)}};
    std::vector<std::string> units;
    for (const char* name : {"my root", "other root"}) {
        const std::string root = dir.File(name);
        const std::string exe = LayOutRoot(root, general);
        TIniFile(root + "/config/eqir3-server.conf")
            .WriteString(SectionLocation, KeyDataBaseProduction, "dbhost:/srv/db/eqir.fdb");
        GiveToServiceUser(dir, name);
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
        const std::string unitName =
            "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root) + ".service";
        units.push_back(unitName);
        EXPECT_EQ(out, "eqir3-server: installed the unit " + unitName + ", running as " +
                           ServiceUser() + "\n");
        const std::string unitFile = dir.File("units/" + unitName);
        EXPECT_EQ(dir.Read("units/" + unitName),
                  "# Written by /INSTALL; removed by /UNINSTALL.\n"
                  "[Unit]\n"
                  "Description=E-MURAVELO eqir3-server Server\n"
                  "Wants=firebird3.0.service\n"
                  "After=network.target firebird3.0.service\n"
                  "StartLimitIntervalSec=300\n"
                  "StartLimitBurst=5\n"
                  "\n"
                  "[Service]\n"
                  "Type=simple\n"
                  "User=" + ServiceUser() + "\n"
                  "ExecStart=\"" + exe + "\"\n"
                  "Restart=on-failure\n"
                  "RestartSec=10\n"
                  "RestartPreventExitStatus=3\n"
                  "KillSignal=SIGTERM\n"
                  "TimeoutStopSec=60\n"
                  "LimitNOFILE=65536\n"
                  "NoNewPrivileges=yes\n"
                  "ProtectSystem=strict\n"
                  "ReadWritePaths=\"" + root + "/config\" \"" + root + "/data\" \"" + root +
                  "/log\"\n"
                  "ProtectHome=read-only\n"
                  "PrivateTmp=yes\n"
                  "ProtectKernelTunables=yes\n"
                  "ProtectKernelModules=yes\n"
                  "ProtectKernelLogs=yes\n"
                  "ProtectControlGroups=yes\n"
                  "ProtectHostname=yes\n"
                  "ProtectProc=invisible\n"
                  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
                  "RestrictNamespaces=yes\n"
                  "RestrictRealtime=yes\n"
                  "RestrictSUIDSGID=yes\n"
                  "LockPersonality=yes\n"
                  "CapabilityBoundingSet=\n"
                  "SystemCallArchitectures=native\n"
                  "SystemCallFilter=@system-service\n"
                  "SystemCallErrorNumber=EPERM\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
        // systemd's own checker: it needs no running systemd and says nothing on a sound unit.
        std::string verdict;
        EXPECT_EQ(test::RunProgramOutput({"systemd-analyze", "verify", unitFile}, verdict), 0)
            << verdict;
        EXPECT_EQ(verdict, "") << name;
        // logrotate accepts the rule beside it (debug mode: nothing is rotated).
        const std::string rule = "logrotate.d/" + unitName.substr(0, unitName.size() - 8);
        EXPECT_NE(dir.Read(rule).find("\"" + root + "/log/*[!0-9].log\" {\n    su " + ServiceUser() + " "),
                  std::string::npos)
            << dir.Read(rule);
        EXPECT_EQ(test::RunProgramOutput({"/usr/sbin/logrotate", "-d", dir.File(rule)}, verdict), 0)
            << verdict;
    }
    EXPECT_NE(units[0], units[1]);

    std::string out;
    EXPECT_EQ(test::RunProgramOutput({dir.File("my root/bin/eqir3-server"), "/UNINSTALL"}, out), 0)
        << out;
    EXPECT_EQ(out, "eqir3-server: removed the unit " + units[0] + "\n");
    EXPECT_EQ(dir.Read("systemctl.log"), "daemon-reload\ndaemon-reload\ndisable --now " +
                                             units[0] + " present\ndaemon-reload\n");
    EXPECT_FALSE(fs::exists(dir.File("units/" + units[0])));
    EXPECT_TRUE(fs::exists(dir.File("units/" + units[1])));
}

TEST(FreshInstall, AConfiguredServiceNameHeadsTheUnitAndItsLogrotateRule) {
    test::TempDir dir;
    const std::string exe = test::InstallServer(
        dir, "[General]\nSystemdUnitDir=" + dir.File("units") +
                 "\nLogrotateDir=" + dir.File("logrotate.d") + "\nSystemctl=" + FakeSystemctl(dir) +
                 "\nServiceName=eqir-test\n[Location]\nDataBaseProduction=dbhost:/srv/db/eqir.fdb\n");
    GiveToServiceUser(dir, "root");
    fs::create_directories(dir.File("units"));
    fs::create_directories(dir.File("logrotate.d"));
    EXPECT_EQ(test::RunProgram({exe, "/INSTALL"}), 0);
    const std::string name = "eqir-test@" + EscapedBySystemd(dir.File("root"));
    const std::string unit = dir.Read("units/" + name + ".service");
    EXPECT_NE(unit.find("ExecStart=\"" + exe + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=simple\n"), std::string::npos);
    EXPECT_NE(unit.find("KillSignal=SIGTERM\n"), std::string::npos);
    EXPECT_NE(unit.find("After=network.target firebird3.0.service\n"), std::string::npos);
    const std::string rule = dir.Read("logrotate.d/" + name);
    EXPECT_NE(rule.find("\n\"" + dir.File("root/log/") + "*[!0-9].log\" {\n"), std::string::npos) << rule;
    EXPECT_EQ(test::RunProgram({"/usr/sbin/logrotate", "-d", dir.File("logrotate.d/" + name)}), 0);
    EXPECT_EQ(test::RunProgram({exe, "/uninstall"}), 0);
    EXPECT_FALSE(fs::exists(dir.File("units/" + name + ".service")));
    EXPECT_FALSE(fs::exists(dir.File("logrotate.d/" + name)));
}

TEST(FreshInstall, InstallWithoutLogrotateWritesTheUnitAlone) {
    test::TempDir dir;
    const std::string exe = test::InstallServer(
        dir, "[General]\nSystemdUnitDir=" + dir.File("units") + "\nLogrotateDir=" +
                 dir.File("no-logrotate.d") + "\nSystemctl=" + FakeSystemctl(dir) +
                 "\nServiceName=eqir-test\n");
    GiveToServiceUser(dir, "root");
    fs::create_directories(dir.File("units"));
    EXPECT_EQ(test::RunProgram({exe, "/INSTALL"}), 0);
    const std::string unit = "units/eqir-test@" + EscapedBySystemd(dir.File("root")) + ".service";
    EXPECT_TRUE(fs::exists(dir.File(unit)));
    EXPECT_FALSE(fs::exists(dir.File("no-logrotate.d")));
    EXPECT_EQ(test::RunProgram({exe, "/UNINSTALL"}), 0);
    EXPECT_FALSE(fs::exists(dir.File(unit)));
}

// The unit lets the service write config/, data/ and log/ alone, and systemd starts no unit one
// of whose writable folders is missing.
TEST(FreshInstall, InstallRefusesARootWithoutAFolderTheServiceWrites) {
    test::TempDir dir;
    const std::string exe = InstallGivenToServiceUser(dir);
    const std::string log = dir.File("root/log");
    fs::remove_all(log);
    std::string out;
    EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), ExitFailure);
    EXPECT_EQ(out, "eqir3-server: the folder " + log + " is missing, and the service writes only " +
                       "config/, data/ and log/ of its root folder; make it (mkdir '" + log +
                       "'; chown " + ServiceUser() + ": '" + log + "') and install again\n");
    EXPECT_TRUE(fs::is_empty(dir.File("units")));
    EXPECT_FALSE(fs::exists(dir.File("systemctl.log")));
}

void Chown(const std::string& path, uid_t uid);

// The service runs as the owner of data/: one who cannot read the configuration would serve on
// built-in settings, one who cannot write config/ would lose the server options it saves, one
// who cannot write log/ or data/ would not run at all.
TEST(FreshInstall, InstallRefusesARootThatTheServiceUserCannotRun) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a root folder to another user";
    struct Case {
        const char* Name;
        bool GiveLog;
        mode_t ConfMode;
        bool GiveConfig;
        std::vector<std::string> Cannot; // what the service user cannot do, in order
    };
    const std::string user = ServiceUser();
    const auto readConf = [&](const std::string& conf) {
        return "read the configuration " + conf + " (chown " + user + ": '" + conf +
               "', or chmod a+r '" + conf + "' when root keeps it)";
    };
    const auto write = [&](const std::string& folder) {
        return "write " + folder + " (chown -R " + user + ": '" + folder + "')";
    };
    const Case cases[] = {
        {"only data/ given", false, 0644, true, {"log"}},
        {"the configuration root's, mode 0600", true, 0600, true, {"conf"}},
        {"both", false, 0600, true, {"conf", "log"}},
        {"config/ root's alone", true, 0644, false, {"config"}},
        {"config/ and log/ root's alone", false, 0644, false, {"config", "log"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string exe = InstallGivenToServiceUser(dir);
        const std::string conf = dir.File("root/config/eqir3-server.conf");
        const std::string log = dir.File("root/log");
        const std::string config = dir.File("root/config");
        if (!c.GiveLog)
            Chown(log, 0);
        if (!c.GiveConfig) {
            ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
        }
        ASSERT_EQ(::chmod(conf.c_str(), c.ConfMode), 0);
        std::string said = "eqir3-server: the service runs as " + user + ", who cannot ";
        for (std::size_t i = 0; i < c.Cannot.size(); ++i)
            said += (i == 0 ? "" : " and cannot ") +
                    (c.Cannot[i] == "conf" ? readConf(conf)
                                           : write(c.Cannot[i] == "log" ? log : config));
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), ExitFailure) << c.Name;
        EXPECT_EQ(out, said + "; change that and install again\n") << c.Name;
        EXPECT_TRUE(fs::is_empty(dir.File("units"))) << c.Name;
        EXPECT_FALSE(fs::exists(dir.File("systemctl.log"))) << c.Name;
    }
}

// A root folder the service user cannot reach (a clone under /root, 0700 on Debian) fails every
// check as that user: the refusal names the first folder on the way that it cannot pass and
// what lets it pass, not what it would then still lack.
TEST(FreshInstall, InstallUnderAFolderTheServiceUserCannotPassNamesThatFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a root folder to another user";
    struct Case {
        const char* Name;
        const char* Closed; // below the test's folder, made root's alone
        const char* Root;   // the root folder, below the test's folder
    };
    const Case cases[] = {
        {"a folder two above", "home", "home/clone/root"},
        {"the folder above", "clone", "clone/root"},
        {"the root folder itself", "root", "root"},
    };
    const std::string user = ServiceUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        fs::create_directories(dir.File("units"));
        const std::string root = dir.File(c.Root);
        fs::create_directories(fs::path(root).parent_path());
        const std::string exe = LayOutRoot(root, {{"SystemdUnitDir", dir.File("units")},
                                                  {"LogrotateDir", dir.File("units")},
                                                  {"Systemctl", FakeSystemctl(dir)}});
        GiveToServiceUser(dir, c.Root);
        const std::string closed = dir.File(c.Closed);
        ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), ExitFailure);
        EXPECT_EQ(out, "eqir3-server: the service runs as " + user + ", who cannot pass " +
                           (closed == root ? "the root folder " + root
                                           : "the folder " + closed +
                                                 " on the way to the root folder " + root) +
                           "; let it pass (chmod o+x '" + closed +
                           "', which lets every user pass it, or setfacl -m u:" + user + ":x '" +
                           closed + "', of the package acl, for " + user +
                           " alone) or lay out the root folder where " + user +
                           " can reach it, such as under /srv, and install again\n");
        EXPECT_TRUE(fs::is_empty(dir.File("units")));
        EXPECT_FALSE(fs::exists(dir.File("systemctl.log")));
        // The fix it names lets the install through.
        ASSERT_EQ(::chmod(closed.c_str(), 0701), 0);
        EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
    }
}

// A configuration the server cannot read stops it, in both modes, with the file's path and the
// reason on stderr and in the log; it neither serves on built-in settings nor writes the file.
TEST(FreshInstall, AConfigurationTheServerCannotReadStopsItsStartAndStaysAsItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a root folder to another user";
    struct Case {
        const char* Name;
        bool Link;
        std::vector<std::string> Args;
        const char* Reason;
    };
    const Case cases[] = {
        {"root's, mode 0600, foreground", false, {"/A", "/Q"}, "Permission denied"},
        {"root's, mode 0600, service mode", false, {}, "Permission denied"},
        {"a link that leads nowhere, foreground", true, {"/A", "/Q"}, "a link that leads to nothing"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string text = "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nDebugMode=3\n"
                                 "[Live Update]\nLast Update=45000\n";
        const std::string exe = test::InstallServer(dir, text);
        GiveToServiceUser(dir, "root");
        const uid_t daemon = ::getpwnam("daemon")->pw_uid;
        // config/ is the service's, as the layout has it: a write could replace the file.
        Chown(dir.File("root/config"), daemon);
        const std::string conf = dir.File("root/config/eqir3-server.conf");
        std::string target = conf;
        if (c.Link) {
            target = dir.File("root/config/elsewhere.conf");
            fs::rename(conf, target);
            fs::create_symlink(dir.File("root/config/gone.conf"), conf);
        } else {
            ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
        }
        std::vector<std::string> args = {"--reuid=daemon", "--regid=daemon", "--clear-groups", exe};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const pid_t pid = test::StartServer("/usr/bin/setpriv", args, dir.File("errors"));
        EXPECT_EQ(test::WaitServer(pid), ExitFailure) << c.Name;
        const std::string said = "cannot read the configuration " + conf + ": " + c.Reason +
                                 "; nothing starts on built-in settings in its place";
        EXPECT_EQ(dir.Read("errors"), "eqir3-server: " + said + "\n") << c.Name;
        EXPECT_NE(dir.Read("root/log/eqir3-server_ext.log").find(said), std::string::npos) << c.Name;
        EXPECT_EQ(dir.Read(c.Link ? "root/config/elsewhere.conf" : "root/config/eqir3-server.conf"),
                  text)
            << c.Name;
        EXPECT_EQ(fs::is_symlink(conf), c.Link) << c.Name;
        EXPECT_FALSE(fs::exists(dir.File("root/data/eVAM.fdb"))) << c.Name << ": served on defaults";
    }
}

// Session logs are the server's to remove after SessionLogDays: the installed logrotate rule
// rotates the server's own logs and leaves them alone, and copies an earlier rule made go too.
TEST(FreshInstall, NoFileHoldsASessionsTextPastItsDaysUnderTheInstalledRule) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root runs logrotate as the service's user";
    test::TempDir dir;
    fs::create_directories(dir.File("units"));
    fs::create_directories(dir.File("logrotate.d"));
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(root, {{"SystemdUnitDir", dir.File("units")},
                                              {"LogrotateDir", dir.File("logrotate.d")},
                                              {"Systemctl", FakeSystemctl(dir)},
                                              {"SOAPPort", "0"},
                                              {"IPAddress", "127.0.0.1"},
                                              {KeyBoundPortsFile, test::PortsFile(dir)}});
    GiveToServiceUser(dir, "root");
    std::string out;
    ASSERT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
    const std::string rule =
        dir.File("logrotate.d/DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root));
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    const std::vector<std::pair<std::string, std::string>> logs = {
        {"eqir3-server_1.log", "UID = 1 Logged in, session one\n"},
        {"eqir3-server_2.log", "UID = 2 Logged in, session two\n"},
        {"eqir3-server_3.log.1", "UID = 3 Logged in, a copy an earlier rule made\n"},
        {"eqir3-server.log", "the server's own lines\n"},
    };
    for (const auto& [name, text] : logs)
        Chown(dir.Write("root/log/" + name, text), daemon);
    ASSERT_EQ(test::RunProgramOutput({"/usr/sbin/logrotate", "-f", "-s", dir.File("logrotate.state"), rule},
                                     out),
              0)
        << out;
    EXPECT_TRUE(fs::exists(root + "/log/eqir3-server.log.1")) << "the server's log is rotated";
    // Forty days on; the root folder then root's alone, so that root runs the server.
    const auto aged = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        Chown(entry.path().string(), 0);
        if (entry.is_regular_file() && entry.path().parent_path() == fs::path(root + "/log"))
            fs::last_write_time(entry.path(), aged);
    }
    fs::permissions(root + "/config",
                    fs::perms::sticky_bit | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(test::WaitServer(pid), 0);
    for (const auto& entry : fs::directory_iterator(root + "/log")) {
        const std::string held = dir.Read("root/log/" + entry.path().filename().string());
        EXPECT_EQ(held.find("Logged in, "), std::string::npos) << entry.path();
    }
}

/// The value of `key=` in a unit's text, as a number; -1 when it has none.
long UnitNumber(const std::string& unit, const std::string& key) {
    const auto at = unit.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::stol(unit.substr(at + key.size() + 2));
}

// systemd's own review of the unit's sandbox, and a start limit that ends the restarts of a
// server that cannot start (its ports taken) before its interval is over.
TEST(FreshInstall, TheUnitRatesAsSafeBySystemdAndItsRestartsStop) {
    test::TempDir dir;
    fs::create_directories(dir.File("units"));
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(root, {{"SystemdUnitDir", dir.File("units")},
                                              {"LogrotateDir", dir.File("units")},
                                              {"Systemctl", FakeSystemctl(dir)}});
    GiveToServiceUser(dir, "root");
    std::string out;
    ASSERT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
    const std::string name =
        "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root) + ".service";
    const std::string unitFile = dir.File("units/" + name);
    std::string verdict;
    EXPECT_EQ(test::RunProgramOutput({"systemd-analyze", "security", "--offline=true",
                                      "--threshold=50", "--no-pager", unitFile},
                                     verdict),
              0)
        << verdict;
    const std::string overall = "Overall exposure level for " + name + ": ";
    const auto at = verdict.find(overall);
    ASSERT_NE(at, std::string::npos) << verdict;
    EXPECT_LE(std::stod(verdict.substr(at + overall.size())), 5.0) << verdict;

    const std::string unit = dir.Read("units/" + name);
    const long interval = UnitNumber(unit, "StartLimitIntervalSec");
    const long burst = UnitNumber(unit, "StartLimitBurst");
    const long restartSec = UnitNumber(unit, "RestartSec");
    EXPECT_GT(burst, 0) << unit;
    EXPECT_GT(restartSec, 0) << unit;
    EXPECT_GT(interval, burst * restartSec) << unit;
}

// ---------------------------------------------------------------- install as root, safely

/// A systemctl that notes the uid it runs as and its arguments in `log`.
std::string UidNotingSystemctl(const std::string& path, const std::string& log) {
    std::ofstream(path) << "#!/bin/sh\nprintf '%s %s\\n' \"$(id -u)\" \"$*\" >>'" + log + "'\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

/// Runs `exe arg` in a mount namespace of its own, where /etc/systemd/system, /etc/logrotate.d
/// and /bin/systemctl are the test's "etc-units", "etc-logrotate" and a systemctl noting its
/// uid and arguments in "root-systemctl.log": the built-in places, the machine's untouched.
/// Answers the exit code and what was printed.
int RunWithOwnSystemPlaces(const test::TempDir& dir, const std::string& exe, const std::string& arg,
                           std::string& out) {
    fs::create_directories(dir.File("etc-units"));
    fs::create_directories(dir.File("etc-logrotate"));
    UidNotingSystemctl(dir.File("root-systemctl"), dir.File("root-systemctl.log"));
    return test::RunProgramOutput(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" /etc/systemd/system && mount --bind \"$2\" /etc/logrotate.d && "
         "mount --bind \"$3\" /bin/systemctl && exec \"$4\" \"$5\"",
         "sh", dir.File("etc-units"), dir.File("etc-logrotate"), dir.File("root-systemctl"), exe,
         arg},
        out);
}

void Chown(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

/// Skips a test of what root may be led to do where the test does not run as root.
#define EQIR_NEEDS_ROOT()                                                                          \
    if (::geteuid() != 0)                                                                          \
    GTEST_SKIP() << "only root's install is at stake, and only root makes a mount namespace"

// The service user owns config/ (the program writes its configuration there), data/ and log/,
// and names its own systemctl and folders with links in them; root's install runs none of it
// and writes only its unit and rule, where root's defaults put them.
TEST(FreshInstall, RootsInstallIsNotLedByTheServiceUsersConfiguration) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    const std::string svc = dir.File("svc");
    fs::create_directories(svc + "/rotate");
    fs::create_directories(dir.File("root-only"));
    const std::string victim = dir.Write("victim", "root's own\n");
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(
        root, {{"Systemctl", UidNotingSystemctl(svc + "/systemctl", dir.File("svc-systemctl.log"))},
               {"SystemdUnitDir", svc + "/units"},
               {"LogrotateDir", svc + "/rotate"}});
    const std::string unitName = "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root);
    fs::create_directory_symlink(dir.File("root-only"), svc + "/units");
    fs::create_symlink(victim, svc + "/rotate/" + unitName);
    GiveToServiceUser(dir, "root");
    for (const std::string& path :
         {svc, svc + "/rotate", svc + "/systemctl", svc + "/units", svc + "/rotate/" + unitName,
          root + "/config", root + "/config/eqir3-server.conf"})
        Chown(path, daemon);
    const std::string conf = root + "/config/eqir3-server.conf";

    std::string out;
    EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, "/INSTALL", out), 0) << out;
    EXPECT_EQ(out, "eqir3-server: [General] Systemctl, SystemdUnitDir and LogrotateDir are not "
                   "taken from " +
                       conf + ", which another user can change (" + conf +
                       " belongs to daemon); using /bin/systemctl, /etc/systemd/system and "
                       "/etc/logrotate.d\n"
                       "eqir3-server: installed the unit " +
                       unitName + ".service, running as daemon\n");
    EXPECT_FALSE(fs::exists(dir.File("svc-systemctl.log"))) << dir.Read("svc-systemctl.log");
    EXPECT_EQ(dir.Read("root-systemctl.log"), "0 daemon-reload\n");
    EXPECT_EQ(dir.Read("victim"), "root's own\n");
    EXPECT_TRUE(fs::is_empty(dir.File("root-only")));
    EXPECT_TRUE(fs::is_symlink(svc + "/rotate/" + unitName));
    const std::string unit = dir.Read("etc-units/" + unitName + ".service");
    EXPECT_NE(unit.find("\nUser=daemon\nExecStart=\"" + exe + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(dir.Read("etc-logrotate/" + unitName).find("\"" + root + "/log/*[!0-9].log\" {\n"),
              std::string::npos);

    EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, "/UNINSTALL", out), 0) << out;
    EXPECT_FALSE(fs::exists(dir.File("svc-systemctl.log")));
    EXPECT_EQ(dir.Read("root-systemctl.log"),
              "0 daemon-reload\n0 disable --now " + unitName + ".service\n0 daemon-reload\n");
    EXPECT_TRUE(fs::is_empty(dir.File("etc-units")));
    EXPECT_TRUE(fs::is_empty(dir.File("etc-logrotate")));
    EXPECT_EQ(dir.Read("victim"), "root's own\n");
    EXPECT_TRUE(fs::is_symlink(svc + "/rotate/" + unitName));
}

// Links where the unit and the rule go are replaced, never written through.
TEST(FreshInstall, InstallReplacesLinksAtTheNamesOfItsFiles) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(root, {});
    GiveToServiceUser(dir, "root");
    const std::string unitName = "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root);
    const std::string victim = dir.Write("victim", "root's own\n");
    fs::create_directories(dir.File("etc-units"));
    fs::create_directories(dir.File("etc-logrotate"));
    fs::create_symlink(victim, dir.File("etc-units/" + unitName + ".service"));
    fs::create_symlink(victim, dir.File("etc-logrotate/" + unitName));
    std::string out;
    EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, "/INSTALL", out), 0) << out;
    EXPECT_EQ(dir.Read("victim"), "root's own\n");
    for (const std::string& file :
         {"etc-units/" + unitName + ".service", "etc-logrotate/" + unitName}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.File(file)))) << file;
        EXPECT_EQ(fs::status(dir.File(file)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read)
            << file;
        EXPECT_EQ(dir.Read(file).rfind("# Written by /INSTALL", 0), 0u) << file;
    }
    std::vector<std::string> left; // no temporary file stays behind
    for (const auto& entry : fs::directory_iterator(dir.File("etc-units")))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{unitName + ".service"});
}

// Root runs the program for the install: a layout in which another user can replace it is
// refused, with the fix, before anything is run or written.
TEST(FreshInstall, InstallRefusesALayoutThatLetsAnotherUserReplaceTheProgram) {
    EQIR_NEEDS_ROOT();
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    struct Case {
        const char* Name;
        std::function<void(const std::string& root)> Layout;
        std::string Why; // after the root folder's path
    };
    const Case cases[] = {
        {"the root folder given to the service user whole",
         [&](const std::string& root) { Chown(root, daemon); }, " belongs to daemon"},
        {"bin/ of the service user", [&](const std::string& root) { Chown(root + "/bin", daemon); },
         "/bin belongs to daemon"},
        {"the program of the service user",
         [&](const std::string& root) { Chown(root + "/bin/eqir3-server", daemon); },
         "/bin/eqir3-server belongs to daemon"},
        {"bin/ writable by its group",
         [&](const std::string& root) {
             fs::permissions(root + "/bin", fs::perms::group_write, fs::perm_options::add);
         },
         "/bin may be written by its group"},
        {"the program writable by every user",
         [&](const std::string& root) {
             fs::permissions(root + "/bin/eqir3-server", fs::perms::others_write,
                             fs::perm_options::add);
         },
         "/bin/eqir3-server may be written by every user"},
    };
    for (const Case& c : cases) {
        for (const char* arg : {"/INSTALL", "/UNINSTALL"}) {
            test::TempDir dir;
            const std::string root = dir.File("root");
            const std::string exe = LayOutRoot(root, {});
            GiveToServiceUser(dir, "root");
            c.Layout(root);
            std::string out;
            EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, arg, out), ExitFailure) << c.Name;
            EXPECT_EQ(out, "eqir3-server: another user can replace the program " + exe + " (" +
                               root + c.Why +
                               "); give the root folder, bin/ and its programs to root, writable "
                               "by root alone (chown root: '" +
                               root + "' '" + root + "/bin' '" + root + "/bin/'*; chmod go-w '" +
                               root + "' '" + root + "/bin' '" + root +
                               "/bin/'*), keep config/, data/ and log/ the service user's, "
                               "and try again\n")
                << c.Name << " " << arg;
            EXPECT_FALSE(fs::exists(dir.File("root-systemctl.log"))) << c.Name << " " << arg;
            EXPECT_TRUE(fs::is_empty(dir.File("etc-units"))) << c.Name << " " << arg;
            EXPECT_TRUE(fs::is_empty(dir.File("etc-logrotate"))) << c.Name << " " << arg;
        }
    }
}

TEST(FreshInstall, InstallRefusesADataFolderOfRoot) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(root, {});
    std::string out;
    EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, "/INSTALL", out), ExitFailure);
    EXPECT_EQ(out, "eqir3-server: the data folder " + root +
                       "/data belongs to root, and the service runs as the owner of its data "
                       "folder; give config/, data/ and log/ to the user it should run as "
                       "(chown -R <user>: '" +
                       root + "/config' '" + root + "/data' '" + root +
                       "/log') and install again\n");
    EXPECT_TRUE(fs::is_empty(dir.File("etc-units")));
    EXPECT_FALSE(fs::exists(dir.File("root-systemctl.log")));
}

// The root folder decides whom the service runs as: a configuration another user can change
// may not name another one.
TEST(FreshInstall, RootsInstallTakesNoRootFolderFromTheServiceUsersConfiguration) {
    EQIR_NEEDS_ROOT();
    for (const char* arg : {"/INSTALL", "/UNINSTALL"}) {
        test::TempDir dir;
        const std::string root = dir.File("root");
        const std::string exe = LayOutRoot(root, {});
        GiveToServiceUser(dir, "root");
        // Another user's folder: the service would run as that user.
        fs::create_directories(dir.File("elsewhere/data"));
        Chown(dir.File("elsewhere/data"), ::getpwnam("nobody")->pw_uid);
        const std::string conf = root + "/config/eqir3-server.conf";
        TIniFile(conf).WriteString(SectionLocation, KeyApplHome, dir.File("elsewhere"));
        Chown(conf, ::getpwnam("daemon")->pw_uid);
        std::string out;
        EXPECT_EQ(RunWithOwnSystemPlaces(dir, exe, arg, out), ExitFailure) << arg;
        EXPECT_EQ(out, "eqir3-server: [Location] APPL_HOME in " + conf + " names the root folder " +
                           dir.File("elsewhere") + ", and another user can change that file (" +
                           conf + " belongs to daemon); remove APPL_HOME (the root folder is the "
                           "one above bin/) and try again\n")
            << arg;
        EXPECT_TRUE(fs::is_empty(dir.File("etc-units"))) << arg;
        EXPECT_FALSE(fs::exists(dir.File("root-systemctl.log"))) << arg;
    }
}

// ---------------------------------------------------------------- root on a service's root folder

/// A root folder as the README lays one out for the service: scripts/lay-out-root's, with
/// config/ (and the configuration), data/ and log/ given to the service user, daemon.
std::string LayOutServiceRoot(const test::TempDir& dir, const std::string& root,
                              const std::vector<std::pair<std::string, std::string>>& general) {
    const std::string exe = LayOutRoot(root, general);
    GiveToServiceUser(dir, "root");
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    for (const char* folder : {"config", "data", "log"})
        for (const auto& entry : fs::recursive_directory_iterator(root + "/" + folder))
            Chown(entry.path().string(), daemon);
    for (const char* folder : {"config", "data", "log"})
        Chown(root + "/" + folder, daemon);
    return exe;
}

/// A link of the service user at `name` to `target`.
void UsersLink(const std::string& target, const std::string& name) {
    fs::create_symlink(target, name);
    Chown(name, ::getpwnam("daemon")->pw_uid);
}

/// Names of the entries of `folder`, sorted.
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What root runs on a service's root folder reads the configuration, which the service user
// writes, as data: its text and its folders lead root to write nothing, through links at the
// log's names or into a log folder the configuration names.
TEST(FreshInstall, RootsSwitchesWriteNothingWhereTheServiceUsersFilesLead) {
    EQIR_NEEDS_ROOT();
    struct Case {
        const char* Name;
        bool LogDir; // [Location] LogDir names a folder of root's
    };
    for (const Case& c :
         {Case{"links at the log's names", false}, Case{"a log folder of root's", true}}) {
        for (const char* arg : {"/S", "/INSTALL", "/UNINSTALL"}) {
            SCOPED_TRACE(std::string(c.Name) + " " + arg);
            test::TempDir dir;
            const std::string victim = dir.Write("victim", "root's own\n");
            fs::create_directories(dir.File("root-only"));
            const std::string root = dir.File("root");
            const std::string exe = LayOutServiceRoot(dir, root, {});
            const std::string conf = root + "/config/eqir3-server.conf";
            // A digest the program does not know is logged, with the user's shell text in it.
            TIniFile(conf).WriteString("Signing", "Pkcs7Digest", "x\";id>F;\"y");
            if (c.LogDir)
                TIniFile(conf).WriteString(SectionLocation, KeyLogDir, dir.File("root-only") + "/");
            for (const char* log : {"eqir3-server.log", "eqir3-server_ext.log"})
                UsersLink(victim, root + "/log/" + log);

            std::string out;
            const int code = RunWithOwnSystemPlaces(dir, exe, arg, out);
            const std::string unitName = "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root);
            if (std::string(arg) == "/S") {
                EXPECT_EQ(code, ExitNotRunning);
                EXPECT_EQ(out, "eqir3-server: no instance runs on the root folder " + root + "\n");
            } else {
                EXPECT_EQ(code, 0) << out;
                EXPECT_EQ(out, std::string(arg) == "/INSTALL"
                                   ? "eqir3-server: installed the unit " + unitName +
                                         ".service, running as daemon\n"
                                   : "eqir3-server: removed the unit " + unitName + ".service\n");
            }
            EXPECT_EQ(dir.Read("victim"), "root's own\n");
            EXPECT_EQ(EntriesOf(dir.File("root-only")), std::vector<std::string>{});
            EXPECT_EQ(EntriesOf(root + "/log"),
                      (std::vector<std::string>{"eqir3-server.log", "eqir3-server_ext.log"}));
        }
    }
}

// The server that root starts on a service's root folder would open, as root, what the service
// user put there (links at its log's names, a configuration naming where it writes): it ends at
// once and names the user and what to run instead.
TEST(FreshInstall, RootDoesNotRunTheServerOfARootFolderAnotherUserCanChange) {
    EQIR_NEEDS_ROOT();
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        bool ServiceRoot; // else a root's layout with a data folder every user may write
    };
    const Case cases[] = {
        {"foreground on a service's root", {"/A", "/Q"}, true},
        {"service mode on a service's root", {"/Q"}, true},
        {"foreground on a data folder every user may write", {"/A", "/Q"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        const std::string victim = dir.Write("victim", "root's own\n");
        const std::string root = dir.File("root");
        const std::vector<std::pair<std::string, std::string>> general = {
            {"SOAPPort", "0"},
            {"IPAddress", "127.0.0.1"},
            {KeyBoundPortsFile, test::PortsFile(dir)}};
        std::string exe;
        if (c.ServiceRoot) {
            exe = LayOutServiceRoot(dir, root, general);
            for (const char* log : {"eqir3-server.log", "eqir3-server_ext.log"})
                UsersLink(victim, root + "/log/" + log);
        } else {
            exe = LayOutRoot(root, general);
            ::chmod((root + "/data").c_str(), 0777);
        }
        const pid_t pid = test::StartServer(exe, c.Args, dir.File("errors"));
        EXPECT_EQ(test::WaitServer(pid), ExitFailure);
        const std::string because =
            ": root does not run the server of a root folder that another user can change, since "
            "it would act on what that user writes; ";
        EXPECT_EQ(dir.Read("errors"),
                  c.ServiceRoot
                      ? "eqir3-server: " + root + "/data belongs to daemon" + because +
                            "run it as daemon (runuser -u daemon -- '" + exe +
                            "' /A) or as the service that /INSTALL writes (systemctl start "
                            "'DUZEVIZAD_eqir3-server_Service@" +
                            EscapedBySystemd(root) + ".service')\n"
                      : "eqir3-server: " + root + "/data may be written by every user" + because +
                            "make its folders root's alone (chmod go-w), or give config/, data/ "
                            "and log/ to the user it should run as (chown -R <user>: '" +
                            root + "/config' '" + root + "/data' '" + root +
                            "/log') and run it as that user\n");
        EXPECT_EQ(dir.Read("victim"), "root's own\n");
        EXPECT_EQ(EntriesOf(root + "/data"), std::vector<std::string>{"temp"});
        EXPECT_FALSE(fs::exists(test::PortsFile(dir)));
    }
}

// "/S" of a user who may not stop the running server says so, and whose server it is.
TEST(FreshInstall, SlashSOfAnotherUserSaysWhoseServerRuns) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const std::string root = dir.File("root");
    const std::string exe = LayOutRoot(
        root,
        {{"SOAPPort", "0"}, {"IPAddress", "127.0.0.1"}, {KeyBoundPortsFile, test::PortsFile(dir)}});
    fs::permissions(dir.Path(), fs::perms::others_exec, fs::perm_options::add);
    const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; }));
    // Its lock readable by every user, who may then see which process holds it.
    ::chmod((root + "/data").c_str(), 0755);
    std::string out;
    EXPECT_EQ(
        test::RunProgramOutput(
            {"setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups", exe, "/S"}, out),
        ExitFailure);
    const std::string lockFile = root + "/data/E-MURAVELO eqir3-server Server Mutex.lock";
    EXPECT_EQ(out, "eqir3-server: the instance on the root folder " + root +
                       " was not stopped: the holder of " + lockFile + " (pid " +
                       std::to_string(pid) +
                       ") runs as root, whose processes this user may not stop; stop it as root\n");
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(test::WaitServer(pid), 0);
}

// scripts/lay-out-root, run by root on a service's root folder to bring it up to date, writes
// nothing through the service user's links: one at a folder it fills stops it before anything
// changed, one at a file's name that leads nowhere is replaced, and what it writes into the
// service user's folders belongs to that user.
TEST(FreshInstall, LayOutRootWritesNothingThroughTheServiceUsersLinks) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const std::string root = dir.File("root");
    LayOutServiceRoot(dir, root, {});
    const std::string config = root + "/config";
    fs::create_directories(dir.File("root-only/tfm"));
    fs::create_directories(dir.File("root-only/dtd"));
    fs::remove_all(config + "/tfm");
    fs::remove_all(config + "/dtd");
    UsersLink(dir.File("root-only/tfm"), config + "/tfm");
    UsersLink(dir.File("root-only/dtd"), config + "/dtd");
    struct stat before {};
    ASSERT_EQ(::stat((root + "/bin/eqir3-server").c_str(), &before), 0);

    std::string out;
    EXPECT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, out), 1);
    EXPECT_EQ(out, "lay-out-root: " + config +
                       "/tfm is a link, and nothing is written through "
                       "one; put a folder there (rm '" +
                       config +
                       "/tfm'; the layout makes it) and "
                       "run again; nothing was changed\n");
    struct stat after {};
    ASSERT_EQ(::stat((root + "/bin/eqir3-server").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the running layout's program stays";
    EXPECT_EQ(EntriesOf(dir.File("root-only")), (std::vector<std::string>{"dtd", "tfm"}));
    EXPECT_EQ(EntriesOf(dir.File("root-only/tfm")), std::vector<std::string>{});
    EXPECT_EQ(EntriesOf(dir.File("root-only/dtd")), std::vector<std::string>{});

    // The folders back, and a link that leads nowhere at a file's name: it is replaced, and the
    // files are the user's.
    fs::remove(config + "/tfm");
    fs::remove(config + "/dtd");
    const std::string wsdl = EntriesOf(EQIR_SOURCE_DIR "/resources/wsdl").front();
    fs::remove(config + "/" + wsdl);
    UsersLink(dir.File("root-only/" + wsdl), config + "/" + wsdl);
    EXPECT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, out), 0)
        << out;
    EXPECT_EQ(out, "lay-out-root: replacing the link " + config + "/" + wsdl +
                       ", which leads nowhere, with the default file\n" + root + "\n");
    EXPECT_EQ(EntriesOf(dir.File("root-only")), (std::vector<std::string>{"dtd", "tfm"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config + "/" + wsdl)));
    EXPECT_EQ(dir.Read("root/config/" + wsdl),
              test::ReadFileBytes(EQIR_SOURCE_DIR "/resources/wsdl/" + wsdl));
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    for (const std::string& path :
         {config + "/" + wsdl, config + "/tfm", config + "/dtd", config + "/tfm/FMCert.tfm"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, daemon) << path;
    }
}

// ---------------------------------------------------------------- an upgrade of a root folder

/// The names in `folder` of the earlier versions of `name` that an upgrade kept beside it.
std::vector<std::string> KeptBeside(const std::string& folder, const std::string& name) {
    std::vector<std::string> kept;
    for (const std::string& entry : EntriesOf(folder))
        if (entry.rfind(name + ".", 0) == 0)
            kept.push_back(entry);
    return kept;
}

using test::ModeOf;

/// Runs scripts/lay-out-root on `root` with a `date` that prints `stamp` first on the path;
/// answers the exit code and what it printed.
int LayOutAt(const test::TempDir& dir, const std::string& root, const std::string& stamp,
             std::string& out) {
    const std::string date = dir.Write("bin/date", "#!/bin/sh\necho '" + stamp + "'\n");
    fs::permissions(date, fs::perms::owner_all);
    return test::RunProgramOutput({"env", "PATH=" + dir.File("bin") + ":" + std::getenv("PATH"),
                                   kScripts + "lay-out-root", root, EQIR_BINARY_DIR},
                                  out);
}

// An upgrade brings the build's versions of the files the project ships under config/ (a
// screen's mended template, say): one that differs is kept beside it under the run's date and
// both are named; a file with the build's bytes, the administrator's own files and the
// configuration stay as they are. A second upgrade within the same second loses no earlier
// version either.
TEST(FreshInstall, LayOutRootAgainBringsTheShippedFilesAndKeepsEarlierOnesBeside) {
    test::TempDir dir;
    const std::string root = dir.File("root");
    LayOutRoot(root, {{"SOAPPort", "21500"}});
    const std::string conf = dir.Read("root/config/eqir3-server.conf");
    const std::string own = "object FMOwn: TForm\nend\n";
    dir.Write("root/config/tfm/FMOwn.tfm", own);
    struct Case {
        std::string File;    // below the root folder
        std::string Shipped; // below the source tree
        std::string Earlier; // empty: the build's own bytes
    };
    // In the order of the layout: service descriptions, templates, document types.
    const Case cases[] = {
        {"config/IIeQIR3Service.xml", "resources/wsdl/IIeQIR3Service.xml", "<definitions/>\n"},
        {"config/tfm/FMCert.tfm", "deploy/tfm/FMCert.tfm", ""},
        {"config/tfm/FMFees.tfm", "deploy/tfm/FMFees.tfm", "object FMFees: TForm\nend\n"},
        {"config/dtd/PMS_Sign_xml.dtd", "resources/dtd/PMS_Sign_xml.dtd", "<!ELEMENT x EMPTY>\n"},
    };
    for (const Case& c : cases)
        if (!c.Earlier.empty()) {
            dir.Write("root/" + c.File, c.Earlier);
            ASSERT_EQ(::chmod(dir.File("root/" + c.File).c_str(), 0640), 0);
        }

    std::string out;
    ASSERT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, out), 0)
        << out;
    std::istringstream lines(out);
    std::string line;
    std::string stamp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string path = root + "/" + c.File;
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::string name = path.substr(folder.size() + 1);
        EXPECT_EQ(dir.Read("root/" + c.File), test::ReadFileBytes(EQIR_SOURCE_DIR "/" + c.Shipped));
        EXPECT_EQ(ModeOf(path), 0644u);
        const std::vector<std::string> kept = KeptBeside(folder, name);
        if (c.Earlier.empty()) {
            EXPECT_EQ(kept, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::ReadFileBytes(folder + "/" + kept[0]), c.Earlier);
        EXPECT_EQ(ModeOf(folder + "/" + kept[0]), 0640u);
        const std::string date = kept[0].substr(name.size() + 1);
        EXPECT_TRUE(std::regex_match(date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}")))
            << date;
        if (stamp.empty())
            stamp = date;
        EXPECT_EQ(date, stamp) << "one date for the run";
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "lay-out-root: replaced " + path +
                            " with this build's version; the one before is kept as " + folder +
                            "/" + kept[0]);
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, root);
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_EQ(dir.Read("root/config/eqir3-server.conf"), conf);
    EXPECT_EQ(dir.Read("root/config/tfm/FMOwn.tfm"), own);
    EXPECT_EQ(KeptBeside(root + "/config/tfm", "FMOwn.tfm"), std::vector<std::string>{});

    // Two more upgrades over two more earlier templates in one second: each kept. The second
    // finds a server running, which reads the new templates already.
    const std::string tfm = root + "/config/tfm";
    const std::string earlier[] = {"object FMFees: TForm\n  Caption = 'a'\nend\n",
                                   "object FMFees: TForm\n  Caption = 'b'\nend\n"};
    for (const std::string& text : earlier) {
        dir.Write("root/config/tfm/FMFees.tfm", text);
        std::optional<TInstanceLock> running;
        if (&text == &earlier[1])
            running.emplace(root + "/data/E-MURAVELO eqir3-server Server Mutex.lock", 0);
        ASSERT_EQ(LayOutAt(dir, root, "2020-01-02_030405", out), 0) << out;
    }
    const std::string fixed = tfm + "/FMFees.tfm.2020-01-02_030405";
    EXPECT_EQ(out, "lay-out-root: replaced " + tfm + "/FMFees.tfm with this build's version; " +
                       "the one before is kept as " + fixed + "-1\n" +
                       "lay-out-root: the server of " + root + " runs (pid " +
                       std::to_string(::getpid()) +
                       ") and goes on with the program it started with; the new program runs "
                       "from its next start ('" +
                       root +
                       "/bin/eqir3-server' /S stops it)\n"
                       "lay-out-root: the running server already reads the files replaced under "
                       "config/, with the program it started with: stop it and start it again\n" +
                       root + "\n");
    EXPECT_EQ(test::ReadFileBytes(fixed), earlier[0]);
    EXPECT_EQ(test::ReadFileBytes(fixed + "-1"), earlier[1]);
    EXPECT_EQ(KeptBeside(tfm, "FMFees.tfm").size(), 3u);
    EXPECT_EQ(dir.Read("root/config/tfm/FMFees.tfm"),
              test::ReadFileBytes(EQIR_SOURCE_DIR "/deploy/tfm/FMFees.tfm"));
}

// Root brings a service's root folder up to date as the service user: the new files and the
// kept ones are that user's, and a link of that user at a shipped name is kept as the link,
// never followed to what root alone may read.
TEST(FreshInstall, LayOutRootBringsTheShippedFilesOfAServiceAsItsUser) {
    EQIR_NEEDS_ROOT();
    test::TempDir dir;
    const std::string root = dir.File("root");
    LayOutServiceRoot(dir, root, {});
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    const std::string secret = dir.Write("root-only/secret", "root's alone\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string tfm = root + "/config/tfm";
    dir.Write("root/config/tfm/FMFees.tfm", "object FMFees: TForm\nend\n");
    fs::remove(tfm + "/FMCert.tfm");
    UsersLink(secret, tfm + "/FMCert.tfm");

    std::string out;
    ASSERT_EQ(LayOutAt(dir, root, "2020-01-02_030405", out), 0) << out;
    EXPECT_EQ(out, "lay-out-root: replaced " + tfm + "/FMCert.tfm with this build's version; " +
                       "the one before is kept as " + tfm + "/FMCert.tfm.2020-01-02_030405\n" +
                       "lay-out-root: replaced " + tfm + "/FMFees.tfm with this build's version; " +
                       "the one before is kept as " + tfm + "/FMFees.tfm.2020-01-02_030405\n" +
                       root + "\n");
    for (const char* name : {"FMCert.tfm", "FMFees.tfm"}) {
        SCOPED_TRACE(name);
        const std::string path = tfm + "/" + name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(test::ReadFileBytes(path),
                  test::ReadFileBytes(EQIR_SOURCE_DIR "/deploy/tfm/" + std::string(name)));
        for (const std::string& file : {path, path + ".2020-01-02_030405"}) {
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_uid, daemon) << file;
        }
    }
    EXPECT_EQ(fs::read_symlink(tfm + "/FMCert.tfm.2020-01-02_030405"), secret);
    EXPECT_EQ(test::ReadFileBytes(tfm + "/FMFees.tfm.2020-01-02_030405"),
              "object FMFees: TForm\nend\n");
    EXPECT_EQ(dir.Read("root-only/secret"), "root's alone\n");
    EXPECT_EQ(ModeOf(secret), 0600u);
}

// ---------------------------------------------------------------- root folders of any name

/// Every entry below `folder` by its relative path: its type, mode, owner and, for a file, its
/// size and a hash of its bytes.
std::map<std::string, std::string> LayoutEntries(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
        std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                           std::to_string(info.st_gid);
        if (S_ISREG(info.st_mode)) {
            const std::string bytes = test::ReadFileBytes(entry.path().string());
            what += " " + std::to_string(bytes.size()) + " " +
                    std::to_string(std::hash<std::string>{}(bytes));
        }
        entries[fs::relative(entry.path(), folder).string()] = what;
    }
    return entries;
}

// The roots of the other tests are copies of one layout: the script lays out a root whose path
// holds every character their names hold (shell words, globs, quotes, a tab) as a copy has it.
TEST(FreshInstall, LayOutRootLaysOutARootOfAnyNameAsTheOtherTestsCopyIt) {
    test::TempDir dir;
    const std::string name = "r$x %% $$ *[1]? ${HOME} ' \\ \" \t end";
    const std::string root = dir.File(name);
    std::string out;
    ASSERT_EQ(test::RunProgramOutput({kScripts + "lay-out-root", root, EQIR_BINARY_DIR}, out), 0)
        << out;
    EXPECT_EQ(out, root + "\n");
    CopyLayout(dir.File("copy"));
    EXPECT_EQ(LayoutEntries(root), LayoutEntries(dir.File("copy")));
    EXPECT_EQ(EntriesOf(dir.Path()), (std::vector<std::string>{"copy", name}));
}

TEST(FreshInstall, UnitsOfRootPathsWithSpecialCharactersVerify) {
    struct Case {
        const char* Root;
        const char* Sibling; // a root whose logs a glob of this one's path would take too
        bool Rule;           // logrotate can name the log folder
    };
    const Case cases[] = {
        {"r$x", "", true},    {"r$$x", "", true},       {"r%ix", "", true},
        {"r %% x", "", true}, {"r*[1]?", "rz1a", true}, {"r${HOME}x", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Root);
        test::TempDir dir;
        fs::create_directories(dir.File("units"));
        fs::create_directories(dir.File("logrotate.d"));
        const std::string root = dir.File(c.Root);
        const std::string exe = LayOutRoot(root, {{"SystemdUnitDir", dir.File("units")},
                                                  {"LogrotateDir", dir.File("logrotate.d")},
                                                  {"Systemctl", FakeSystemctl(dir)}});
        GiveToServiceUser(dir, c.Root);
        dir.Write(std::string(c.Root) + "/log/eqir3-server.log", "a line\n");
        if (*c.Sibling)
            dir.Write(std::string(c.Sibling) + "/log/eqir3-server.log", "a line\n");
        std::string out;
        ASSERT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
        const std::string name = "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(root);
        EXPECT_EQ(out, std::string(c.Rule ? ""
                                          : "eqir3-server: no logrotate rule written: "
                                            "logrotate cannot name the log folder " +
                                                root + "/log/, whose path holds \"{\" or \"}\"\n") +
                           "eqir3-server: installed the unit " + name + ".service, running as " +
                           ServiceUser() + "\n");
        const std::string unit = dir.Read("units/" + name + ".service");
        std::string program;
        for (char ch : exe)
            program += ch == '%' ? std::string("%%") : std::string(1, ch);
        EXPECT_NE(unit.find("\nExecStart=\"" + program + "\"\n"), std::string::npos) << unit;
        std::string verdict;
        EXPECT_EQ(
            test::RunProgramOutput(
                {"systemd-analyze", "verify", dir.File("units/" + name + ".service")}, verdict),
            0);
        EXPECT_EQ(verdict, "");
        if (!c.Rule) {
            EXPECT_FALSE(fs::exists(dir.File("logrotate.d/" + name)));
            continue;
        }
        // logrotate takes this root's log, and only it.
        EXPECT_EQ(test::RunProgramOutput(
                      {"/usr/sbin/logrotate", "-d", dir.File("logrotate.d/" + name)}, verdict),
                  0)
            << verdict;
        EXPECT_NE(verdict.find("considering log " + root + "/log/eqir3-server.log\n"),
                  std::string::npos)
            << verdict;
        EXPECT_EQ(verdict.find("considering log " + dir.File(c.Sibling[0] ? c.Sibling : "-") + "/"),
                  std::string::npos)
            << verdict;
    }
}

TEST(FreshInstall, InstallRefusesARootPathThatSystemdCannotName) {
    for (const char* name : {"r'x", "r\\x", "r\"x", "r\tx"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        fs::create_directories(dir.File("units"));
        const std::string root = dir.File(name);
        const std::string exe = LayOutRoot(root, {{"SystemdUnitDir", dir.File("units")},
                                                  {"LogrotateDir", dir.File("units")},
                                                  {"Systemctl", FakeSystemctl(dir)}});
        GiveToServiceUser(dir, name);
        std::string out;
        EXPECT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), ExitFailure);
        EXPECT_EQ(out, "eqir3-server: the path of the root folder or of the program holds a "
                       "quote, a backslash or a control character, which systemd does not take "
                       "in a unit's command: " +
                           exe + "\n");
        EXPECT_TRUE(fs::is_empty(dir.File("units")));
        EXPECT_FALSE(fs::exists(dir.File("systemctl.log")));
    }
}

// Nothing in the layout names its own folder: a root moved elsewhere installs as itself.
TEST(FreshInstall, AMovedRootInstallsItself) {
    test::TempDir dir;
    fs::create_directories(dir.File("units"));
    LayOutRoot(dir.File("old root"), {{"SystemdUnitDir", dir.File("units")},
                                      {"LogrotateDir", dir.File("units")},
                                      {"Systemctl", FakeSystemctl(dir)}});
    fs::rename(dir.File("old root"), dir.File("new root"));
    GiveToServiceUser(dir, "new root");
    const std::string exe = dir.File("new root/bin/eqir3-server");
    std::string out;
    ASSERT_EQ(test::RunProgramOutput({exe, "/INSTALL"}, out), 0) << out;
    const std::string name =
        "DUZEVIZAD_eqir3-server_Service@" + EscapedBySystemd(dir.File("new root"));
    EXPECT_NE(dir.Read("units/" + name + ".service").find("\nExecStart=\"" + exe + "\"\n"),
              std::string::npos);
    EXPECT_NE(dir.Read("units/" + name).find("\"" + dir.File("new root") + "/log/*[!0-9].log\""),
              std::string::npos);
}

} // namespace
} // namespace eqir
