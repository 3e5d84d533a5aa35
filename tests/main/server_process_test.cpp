/*
 * Runs the installed server as a child process and checks it only from the outside: its exit
 * codes, its log, its standard output and error, the ports file, its SOAP, web and CORBA
 * listeners, and its database. Each test installs a fresh copy into its own TempDir with a chosen
 * configuration and starts it with switches. It then waits, by polling, for a log line or for a
 * port in the ports file before driving it, because signalling or connecting earlier would race
 * the server's start. Most tests end with SIGTERM and expect exit code 0, and they make their
 * checks after the server has stopped.
 */
#include "data/local_query.h"
#include "foundation/config.h"
#include "platform/ini_file.h"
#include "platform/string_list.h"
#include "server/host/gui_server.h"
#include "server/host/process_host.h"
#include "support/corba_scripted_client.h"
#include "support/program_over_soap.h"
#include "support/build_version.h"
#include "support/database/test_database.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "server_process.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <vector>

namespace eqir {
namespace {

using test::BoundPort;
using test::InstallServer;
using test::PortsFile;

// Passes no errors file, so the server's standard error stays the test program's own.
pid_t Start(const std::string& exe, std::vector<std::string> args) {
    return test::StartServer(exe, std::move(args));
}

// Uses the default bound. It answers -1 both when the server overran that bound and when it ended
// by a signal, as the killed-server test expects after SIGKILL.
int Wait(pid_t pid) {
    return test::WaitServer(pid);
}

// Reads the file again on every call, so a WaitUntil predicate built on it sees lines as the
// server appends them.
std::string LogOf(const test::TempDir& dir) {
    return dir.Read("root/log/eqir3-server.log");
}

// Lines end in a space before the newline, so the text must sit between a space and " \n". For
// example, "L0 Server stop" matches a line ending " L0 Server stop \n" but not one where more
// words follow it.
bool Logged(const test::TempDir& dir, const std::string& text) {
    return LogOf(dir).find(" " + text + " \n") != std::string::npos;
}

// SOAPPort=0 leaves the choice of port to the server, so several servers under test do not clash.
// DebugMode=4 is the setting under which the first test expects the L4 tray icon line.
const char* const kConf = "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\n";

// Each signal gets a fresh folder, so lines[0] and the last line belong to that run alone.
TEST(ServerProcess, ForegroundLogsStartAndStopAroundSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        test::TempDir dir;
        const std::string exe = InstallServer(dir, kConf);
        const pid_t pid = Start(exe, {"/a"});
        // Signalling only after the last start step has been logged makes sure the stop line comes
        // after the start line and not in the middle of the start.
        ASSERT_TRUE(test::WaitUntil(
            [&] { return Logged(dir, "L4 Tray icon shown: E-MURAVELO eqir3-server Server"); }));
        ASSERT_TRUE(test::SignalChild(pid, signal));
        EXPECT_EQ(Wait(pid), 0);
        // The log is split into lines: the first must carry the start line and the last the stop
        // line, whatever lies between them.
        TStringList lines(LogOf(dir));
        ASSERT_GE(lines.Count(), 2);
        EXPECT_NE(lines[0].find(" " + test::ServerStartLine() + " "), std::string::npos);
        EXPECT_NE(lines[lines.Count() - 1].find(" L0 Server stop "), std::string::npos);
    }
}

// "/q" suppresses the tray icon, so the test waits for the start line, since the tray line never
// comes. No "Tray icon" text may appear anywhere in the log.
TEST(ServerProcess, QuietForegroundHasNoTrayIcon) {
    test::TempDir dir;
    const std::string exe = InstallServer(dir, kConf);
    const pid_t pid = Start(exe, {"/A", "/q"});
    ASSERT_TRUE(test::WaitUntil([&] { return Logged(dir, test::ServerStartLine()); }));
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(LogOf(dir).find("Tray icon"), std::string::npos);
}

/// The server log's lines without those of the screens, made or not yet registered.
std::vector<std::string> StartLogLines(const test::TempDir& dir) {
    // Drops the screen and form-registration lines, so the callers compare only the sequence of
    // start and stop steps, not the screen table.
    std::vector<std::string> lines;
    for (const auto& line : TStringList(LogOf(dir)))
        if (line.String.find(" L2 Screen ") == std::string::npos &&
            line.String.find(" L4 Adding form ") == std::string::npos)
            lines.push_back(line.String);
    return lines;
}

// With no switches the server runs in service mode. "ServiceStart end" is awaited because a signal
// before it would cut the sequence that is checked below.
TEST(ServerProcess, ServiceModeLogsItsStartAndStop) {
    test::TempDir dir;
    const std::string exe = InstallServer(dir, kConf);
    const pid_t pid = Start(exe, {});
    ASSERT_TRUE(test::WaitUntil([&] { return Logged(dir, "L0 ServiceStart end"); }));
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    std::vector<std::string> texts;
    for (const auto& line : StartLogLines(dir))
        texts.push_back(line.substr(24));
    // The order is part of the check: start, ServiceStart begin and end, ServiceStop, and then the
    // server stop as the last line.
    EXPECT_EQ(texts, (std::vector<std::string>{test::ServerStartLine() + " ", "L0 ServiceStart begin ",
                                               "L0 ServiceStart end ", "L0 ServiceStop ",
                                               "L0 Server stop "}));
}

// Both instances share one root, so they share the lock, the log and the config.
TEST(ServerProcess, ASecondInstanceEndsAtOnceAndSlashSStopsTheFirst) {
    test::TempDir dir;
    const std::string exe = InstallServer(dir, kConf);
    const pid_t first = Start(exe, {"/A"});
    ASSERT_TRUE(test::WaitUntil([&] { return Logged(dir, test::ServerStartLine()); }));
    const pid_t second = Start(exe, {"/A"});
    EXPECT_EQ(Wait(second), ExitAlreadyRunning);
    EXPECT_TRUE(test::SignalChild(first, 0)); // the first still runs
    // Had the refused second instance logged its own start, the count would be 3.
    EXPECT_EQ(StartLogLines(dir).size(), 2u); // start and tray icon of the first only

    // The stopping instance itself exits 0, and only then is the first one awaited. Lowercase "/s"
    // here and uppercase "/S" below show that the switch is accepted in either case.
    EXPECT_EQ(Wait(Start(exe, {"/s"})), 0);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_TRUE(Logged(dir, "L0 Server stop"));
    // "/S" without a running instance stops nothing and says so by its status.
    EXPECT_EQ(Wait(Start(exe, {"/S"})), ExitNotRunning);
}

// The switches that only answer print and end at once: no lock, no log, no database, no
// listener; an unknown one is refused with the usage instead of starting a service.
TEST(ServerProcess, HelpVersionAndUnknownSwitchesAnswerAndStartNothing) {
    // Filled from the first case's standard output and used as the expected text wherever a case
    // ends in "usage".
    std::string usage;
    const struct Case {
        std::vector<std::string> Args;
        int Exit;
        std::string Out, Errors; ///< "usage": the text --help printed
    } cases[] = {
        {{"--help"}, 0, "usage", ""},
        {{"-h"}, 0, "usage", ""},
        {{"/?"}, 0, "usage", ""},
        {{"--HELP"}, 0, "usage", ""},
        {{"--version"}, 0, "eqir3-server " + test::BuildText() + "\n", ""},
        {{"/X"}, ExitUsage, "", "eqir3-server: unknown switch /X\nusage"},
        {{"/A", "--bogus"}, ExitUsage, "", "eqir3-server: unknown switch --bogus\nusage"},
        {{"-version"}, ExitUsage, "", "eqir3-server: unknown switch -version\nusage"},
        {{"/A", "/Q", "--help"}, 0, "usage", ""},
    };
    // Each case gets its own folder, so the checks on the log and data folders see that run only.
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.Args);
        test::TempDir dir;
        const std::string exe = InstallServer(dir, kConf);
        std::vector<std::string> args = c.Args;
        args.insert(args.begin(), exe);
        test::TChildSetup setup;
        setup.KillAtExit = true;
        // Same setup as StartServer, but both standard output and standard error go to files, so
        // they can be compared in full.
        setup.Open(1, dir.File("out"), O_WRONLY | O_CREAT | O_TRUNC);
        setup.Open(2, dir.File("errors"), O_WRONLY | O_CREAT | O_TRUNC);
        const pid_t pid = test::StartChild(std::move(args), setup);
        EXPECT_EQ(Wait(pid), c.Exit) << what;
        // The first case is "--help", so this takes the real usage text. Putting a case that
        // prints nothing first would leave usage empty.
        if (usage.empty())
            usage = dir.Read("out");
        // Replaces a trailing "usage" marker with the real text. For example, "eqir3-server:
        // unknown switch /X\nusage" becomes that error line followed by the whole usage. "" and
        // the version line stay as they are.
        const auto expected = [&](const std::string& text) {
            return text.ends_with("usage") ? text.substr(0, text.size() - 5) + usage : text;
        };
        EXPECT_EQ(dir.Read("out"), expected(c.Out)) << what;
        EXPECT_EQ(dir.Read("errors"), expected(c.Errors)) << what;
        // Either folder may be missing or empty. A file in either would mean the switch started
        // logging or made a database.
        for (const char* folder : {"root/log", "root/data"})
            EXPECT_TRUE(!std::filesystem::exists(dir.File(folder)) ||
                        std::filesystem::is_empty(dir.File(folder)))
                << what << ": " << folder;
    }
    // The usage names every switch and what it does, one line each.
    ASSERT_TRUE(usage.starts_with("usage: eqir3-server ")) << usage;
    // Each switch must begin a line of its own, indented by two spaces.
    for (const std::string sw : {"/A", "/Q", "/S", "/INSTALL", "/UNINSTALL", "-MLDEBUG", "--check",
                                 "--help", "--version"}) {
        // at is the newline before the switch, so at + 3 is the switch's first character. For
        // "/A", the character after it is at at + 5, and it must be a space or a comma, so that
        // "/S" is not matched by a longer switch that starts with it.
        const std::size_t at = usage.find("\n  " + sw);
        ASSERT_NE(at, std::string::npos) << sw << "\n" << usage;
        const char after = usage[at + 3 + sw.size()];
        EXPECT_TRUE(after == ' ' || after == ',') << sw << "\n" << usage;
        // Finds the first space after the switch, then the first non-space after that, which must
        // come before the line's newline. Thus a description follows on the same line, and a
        // switch alone on its line fails.
        EXPECT_NE(usage.find_first_not_of(' ', usage.find(' ', at + 3)), usage.find('\n', at + 1))
            << sw << ": says what it does";
    }
}

// The config has a stray line, a section header without its closing bracket, a non-numeric
// DebugMode and an odd section. The server must still start and stop with exit code 0.
TEST(ServerProcess, BrokenConfigurationGivesDefaults) {
    test::TempDir dir;
    const std::string exe =
        InstallServer(dir, "garbage\n[General\nDebugMode=abc\nSOAPPort=0\n[[x]]\n");
    const pid_t pid = Start(exe, {"/A"});
    ASSERT_TRUE(test::WaitUntil([&] { return Logged(dir, test::ServerStartLine()); }));
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

using test::BoundPort;
using test::PortsFile;

// The server writes the ports its listeners got to this file once they all run.
const char* const kBoundPorts = "BoundPortsFile=";

TEST(ServerProcess, AnIndependentSoapClientLoadsTheServedWsdlAndConnects) {
    test::TempDir dir;
    // DisableWebServer=0 with WebPort=0 turns the web listener on at a port of the server's
    // choice. BoundPortsFile names the file the test reads the ports from.
    const std::string exe =
        InstallServer(dir, "[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\n"
                           "IPAddress=127.0.0.1\n" +
                               std::string(kBoundPorts) + PortsFile(dir) + "\n");
    // The description files go into the root's config folder, so the web listener has the WSDL the
    // client loads.
    for (const char* file : {"IIeQIR3Service.xml", "eQIR3_WSDL.htm"})
        std::filesystem::copy_file(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + file,
                                   dir.File(std::string("root/config/") + file));
    const pid_t pid = Start(exe, {"/A", "/Q"});
    // The file is written only once all listeners run, so waiting for the web port also means the
    // SOAP port is there.
    ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeyWebPort) != 0; }));
    EXPECT_NE(BoundPort(dir, KeySOAPPort), 0);
    // An outside Python SOAP client loads the served WSDL and connects. Its output is kept and
    // checked only after the server has been stopped.
    const std::string out =
        test::ProgramOutput({"/usr/bin/python3", EQIR_FIXTURES_DIR "/soap/zeep_connect.py",
                             "http://127.0.0.1:" + std::to_string(BoundPort(dir, KeyWebPort)) +
                                 "/wsdl/IIeQIR3Service"});
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_NE(out.find("return=True\n"), std::string::npos) << out;
    // The session id must be 32 uppercase hexadecimal digits on a line of its own.
    EXPECT_TRUE(std::regex_search(out, std::regex("session=[0-9A-F]{32}\n"))) << out;
    // Gone with the listeners.
    EXPECT_FALSE(std::filesystem::exists(PortsFile(dir)));
}

TEST(ServerProcess, TheFileManagerSessionAnswersClientInitOverSoap) {
    test::TempDir dir;
    const std::string exe =
        InstallServer(dir, "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\n" +
                               std::string(kBoundPorts) + PortsFile(dir) + "\n");
    const pid_t pid = Start(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
    // The replies live outside the block, so the client is destroyed, and its connection closed,
    // before the server is signalled.
    test::TSOAPReply connect, init;
    {
        test::TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        connect = client.Connect();
        init = client.ExecuteEvent("Client.OnClientInit",
                                   test::EncodeEventValues({{"IPAddress", "127.0.0.1"}}));
    }
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(connect.Return, "True");
    EXPECT_EQ(init.Status, 200);
    EXPECT_EQ(init.Fault, "");
    // rfind from position 0 checks only whether the answer starts with "{".
    EXPECT_EQ(init.Return.rfind("{", 0), 0u) << init.Return;
    // A screen without a factory would be logged once as not available: the program has
    // every screen of its table.
    const std::string log = LogOf(dir);
    EXPECT_NE(log.find("Server start"), std::string::npos) << log;
    EXPECT_EQ(log.find(") not available"), std::string::npos) << log;
}

// The replies of the login dialogue must be sent in order: each answer's last item names the event
// the client calls next.
TEST(ServerProcess, TheAdministratorStartsUpOverSoapAndIsAskedToShowTheMainWindow) {
    test::TempDir dir;
    const std::string exe =
        InstallServer(dir, "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\n" +
                               std::string(kBoundPorts) + PortsFile(dir) + "\n");
    const pid_t pid = Start(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
    test::TSOAPReply connect, init, step1, step2;
    {
        test::TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        connect = client.Connect();
        // The client init carries the machine's address, a client version and a command line with
        // username=Administrator and mode=production.
        init = client.ExecuteEvent("Client.OnClientInit", test::AdministratorClientInit());
        // Answers the ini-file request that ended init's reply, as OnClientInit_1 named it there.
        step1 = client.ExecuteEvent(
            "OnClientInit_1", test::EncodeEventValues({{"ModalResult", "RetryConnect=3"}}));
        step2 = client.ExecuteEvent("OnClientInit_2", test::EncodeEventValues({}));
    }
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(connect.Return, "True");
    const auto initOut = test::ParseAnswer(init.Return);
    ASSERT_FALSE(initOut.empty()) << init.Return;
    // Output items are a command and its arguments joined by "<|>".
    EXPECT_EQ(initOut.back(), (test::TOutputItem{"Client._GetIniFile",
                                                 R"(C:\QIR\client.ini<|>Common<|><|><|>OnClientInit_1)"}));
    const auto step1Out = test::ParseAnswer(step1.Return);
    ASSERT_FALSE(step1Out.empty()) << step1.Return;
    for (const char* form : {"FMMain<|>FMFrmMain", "FMAccess<|>FMFrmAccess",
                             "FrmIntNotes<|>FormIntNotes", "FrmSplash<|>FormSplash"})
        EXPECT_NE(std::find(step1Out.begin(), step1Out.end(),
                            test::TOutputItem{"Client._CreateFormModal", form}),
                  step1Out.end())
            << form;
    // The callback that ends step 1 is what makes OnClientInit_2 the next call.
    EXPECT_EQ(step1Out.back(), (test::TOutputItem{"Client._Callback", "OnClientInit_2"}));
    const auto step2Out = test::ParseAnswer(step2.Return);
    ASSERT_FALSE(step2Out.empty()) << step2.Return;
    EXPECT_EQ(step2Out.back(), (test::TOutputItem{"FMFrmMain._ShowModal", "ShowAccesForm"}))
        << step2.Return;
    // The login row in the production database the program made at its start.
    auto db = test::ConnectTestDatabase(dir.File("root/data/eVAM.fdb"));
    auto q = db->NewQuery();
    q->SetSQL("SELECT UID, JNTYPE, JNDESCRIPTION FROM JOURNAL");
    q->Open();
    // Exactly one journal row must exist, the login, with the values below.
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Fields(0).AsInteger(), 10001);
    EXPECT_EQ(q->Fields(1).AsInteger(), 0);
    EXPECT_NE(q->Fields(2).AsString().find("(QIR login: Administrator)"), std::string::npos);
    q->Next();
    EXPECT_TRUE(q->Eof());
}

// The sessions of a killed server that logged in through the login screen owe their logout
// rows: the next start writes those, and only those, once.
TEST(ServerProcess, TheLoginsAKilledServerLeftOpenAreClosedAtItsNextStart) {
    test::TempDir dir;
    const test::TSoapProgram program = test::InstallSoapProgram(dir, "", "DebugMode=1\n");
    test::LayOutShippedTemplates(dir);
    // COALESCE gives 0 on an empty journal, so the query below sees only rows written after this
    // point.
    std::string before;
    {
        auto db = test::ConnectTestDatabase(program.Database);
        before = test::FirstValue(*db, "SELECT COALESCE(MAX(JNID), 0) FROM JOURNAL");
    }
    const std::string rows =
        "SELECT UID, JNTYPE, JNDESCRIPTION FROM JOURNAL WHERE JNID > " + before + " ORDER BY JNID";
    const pid_t killed = Start(program.Exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
    test::TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    test::TSoapGuiEngine engine(client, dir.File("client"));
    ASSERT_TRUE(engine.Start());
    ASSERT_EQ(engine.ModalForm(), "FMFrmAccess");
    engine.Type("FMFrmAccess", "edtUsername", "Administrator");
    engine.Type("FMFrmAccess", "edtPassword", "");
    engine.Click("FMFrmAccess", "btnOK");
    ASSERT_EQ(engine.ModalForm(), "FMFrmMain");
    // SIGKILL gives the server no stop, so it cannot write a logout row for the open login.
    ASSERT_TRUE(test::SignalChild(killed, SIGKILL));
    EXPECT_EQ(Wait(killed), -1);
    // A login of another server on the same database, which may still run.
    {
        auto db = test::ConnectTestDatabase(program.Database);
        // One row only at this point: the kill left the login without its logout.
        ASSERT_EQ(test::RowTexts(*db, rows).size(), 1u) << "the login row";
        // A second open login with the same UID and type, made by hand, stands for another server.
        // It must not get a logout row.
        ASSERT_TRUE(db->ExecSQL("INSERT INTO JOURNAL(UID, JNTYPE, JNDESCRIPTION) "
                                "VALUES(10001, 0, 'a session of another server')"));
    }
    // Two restarts: the first must write the logout, and the second must write nothing, which
    // proves that it happens once.
    for (int run = 0; run < 2; ++run) {
        // A normally stopped server removes the file, but the killed one left it behind with its
        // old ports. Without the removal the wait would pass at once on a stale port.
        std::filesystem::remove(PortsFile(dir));
        const pid_t pid = Start(program.Exe, {"/A", "/Q"});
        ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), 0);
    }
    auto db = test::ConnectTestDatabase(program.Database);
    const std::vector<std::string> journal = test::RowTexts(*db, rows);
    // The three rows are the login, the foreign session, and exactly one logout row, in JNID
    // order.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].rfind("10001|0|", 0), 0u) << journal[0];
    EXPECT_NE(journal[0].find("(QIR login: Administrator)"), std::string::npos) << journal[0];
    EXPECT_EQ(journal[1], "10001|0|a session of another server|");
    EXPECT_EQ(journal[2], "10001|1|Logout written at the next start of the server: the session "
                          "ended with the server|");
    EXPECT_NE(LogOf(dir).find(", left open when the server ended, closed by a logout row"),
              std::string::npos);
}

/// The names of the sessions' own log files in the root's log folder, sorted.
std::vector<std::string> SessionLogNames(const test::TempDir& dir) {
    // Only files named "eqir3-server_" plus a suffix count. The main log has no underscore, and
    // the "_ext" log is excluded by name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/log"))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("eqir3-server_") && name != "eqir3-server_ext.log")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Session numbers start at 1 again at every start: a restarted server's first session must not
// append to the file of the run before, whose last write alone decides when it goes.
TEST(ServerProcess, EachStartWritesItsSessionsToFilesOfItsOwn) {
    test::TempDir dir;
    const test::TSoapProgram program = test::InstallSoapProgram(dir, "", "DebugMode=1\n");
    test::LayOutShippedTemplates(dir);
    // Each run logs in once through the login screen and then stops normally.
    for (int run = 0; run < 2; ++run) {
        std::filesystem::remove(PortsFile(dir));
        const pid_t pid = Start(program.Exe, {"/A", "/Q"});
        ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
        {
            test::TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
            EXPECT_TRUE(test::LogInThroughLoginScreen(client, "Administrator", "")) << run;
        }
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), 0);
    }
    const std::vector<std::string> files = SessionLogNames(dir);
    // One file per run. Had the second run appended to the first run's file, there would be one
    // file with two logins.
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    const std::regex name("eqir3-server_[0-9]{17}_[0-9]+\\.log");
    for (const std::string& file : files) {
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        const std::string text = dir.Read("root/log/" + file);
        // The search resumes one character past each match, so every " Logged in " is counted
        // once.
        std::size_t logins = 0;
        for (std::size_t at = text.find(" Logged in "); at != std::string::npos;
             at = text.find(" Logged in ", at + 1))
            ++logins;
        EXPECT_EQ(logins, 1u) << file << ":\n" << text;
    }
}

// While "[PMS] PmsMode" is 0 the gateway's addresses, which the served descriptions name, tell
// an integrator what to set instead of answering 404.
TEST(ServerProcess, TheGatewaysAddressSaysHowToSwitchItOnWhileItIsOff) {
    // No [PMS] section is written, so the gateway stays off while the web listener runs.
    test::TempDir dir;
    const std::string exe =
        InstallServer(dir, "[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\n"
                           "IPAddress=127.0.0.1\n" +
                               std::string(kBoundPorts) + PortsFile(dir) + "\n");
    for (const char* wsdl : {"IIPMSGateway.xml", "MTOMPMS.wsdl"})
        std::filesystem::copy_file(std::string(EQIR_SOURCE_DIR "/resources/wsdl/") + wsdl,
                                   dir.File(std::string("root/config/") + wsdl));
    // The request body the Python client sends.
    const std::string meta = dir.Write("meta.xml", "<PMSRequest/>");
    const pid_t pid = Start(exe, {"/A", "/Q"});
    ASSERT_TRUE(test::WaitUntil([&] { return BoundPort(dir, KeyWebPort) != 0; }));
    const std::string web = "http://127.0.0.1:" + std::to_string(BoundPort(dir, KeyWebPort));
    struct Case {
        const char* Path;
        std::string Description;
    };
    // Each case is a path type and its description URL: the SOAP description under /wsdl and the
    // MTOM one under /mtom with "?wsdl".
    const Case cases[] = {{"soap", web + "/wsdl/IIPMSGateway"},
                          {"mtom", web + "/mtom/IIPMSGateway?wsdl"}};
    std::string outs[2];
    int exits[2] = {};
    // Both clients run while the server is up, and the exit code and the output of each are kept.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        exits[i] = test::RunProgramOutput(
            {"/usr/bin/python3", EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py",
             cases[i].Description, cases[i].Path, "information", meta, "-", dir.File("answer")},
            outs[i]);
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The client must fail and print the fault that says how to switch the gateway on.
        EXPECT_NE(exits[i], 0) << cases[i].Path << "\n" << outs[i];
        EXPECT_NE(
            outs[i].find("zeep.exceptions.Fault: The patent management system gateway is off on "
                         "this server: its administrator switches it on with \"[PMS] PmsMode\" (1: "
                         "smart card, 2: software key) and user management on, in the server "
                         "options"),
            std::string::npos)
            << cases[i].Path << "\n"
            << outs[i];
    }
}

/// Installs and starts a server with CORBA on (a port of its choice) and "IPAddress"
/// 127.0.0.1; its pid, 0 when its CORBA port was not bound in time.
pid_t StartCorbaServer(test::TempDir& dir) {
    // Turns CORBA on at a port of the server's choice, with the ports file written, so the port
    // can be read.
    const std::string exe =
        InstallServer(dir, "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nDisableCORBA=0\n"
                           "CorbaPort=0\n" +
                               std::string(kBoundPorts) + PortsFile(dir) + "\n");
    const pid_t pid = Start(exe, {"/A", "/Q"});
    // On a timeout the server is killed and reaped, and 0 is returned, so the caller's ASSERT_NE
    // stops the test.
    if (!test::WaitUntil([&] { return BoundPort(dir, KeyCorbaPort) != 0; })) {
        test::SignalChild(pid, SIGKILL);
        Wait(pid);
        return 0;
    }
    return pid;
}

TEST(ServerProcess, ACorbaGuiEngineFindsTheFactoryAndGetsASession) {
    test::TempDir dir;
    const pid_t pid = StartCorbaServer(dir);
    ASSERT_NE(pid, 0);
    // The factory reference is written into the log folder and starts with "IOR:".
    EXPECT_EQ(dir.Read("root/log/factory.ior").rfind("IOR:", 0), 0u);
    std::string users;
    {
        test::TCorbaScriptedClient client(
            "corbaloc::127.0.0.1:" + std::to_string(BoundPort(dir, KeyCorbaPort)) +
            "/FGUIEngineFactory");
        // -1 means that no instance was created.
        EXPECT_NE(client.CreateInstance("IDL:GUIEngine:1.0"), -1);
        users = client.GetServerUsersInfo();
    }
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    // The users text starts with a UserID entry, and the one session made is active.
    EXPECT_EQ(users.rfind("UserID=", 0), 0u) << users;
    EXPECT_NE(users.find(",ConnState=Active,USER_INFO_END"), std::string::npos) << users;
}

// The real server: an engine whose broker moves its calls to a second connection (the
// reference names "IPAddress", the factory was reached at another loopback address) and closes
// the idle first one after its scan keeps its session; killed, it loses it within the time the
// README states. A second engine, killed once the first connection is gone, shows when the
// server's look at the connections has passed.
TEST(ServerProcess, ACorbaSessionLivesPastItsBrokersIdleScanAndEndsWithItsKilledEngine) {
    // This test runs the server with CORBA on through StartCorbaServer.
    test::TempDir dir;
    const pid_t pid = StartCorbaServer(dir);
    ASSERT_NE(pid, 0);
    const int port = BoundPort(dir, KeyCorbaPort);
    // Builds the factory address at the server's bound port for the host given.
    const auto at = [&](const char* host) {
        return "corbaloc::" + std::string(host) + ":" + std::to_string(port) + "/FGUIEngineFactory";
    };
    {
        test::TCorbaScriptedClient engine(at("127.0.0.2"),
                                          {"-ORBnativeCharCodeSet", "UTF-8", "-ORBoutConScanPeriod",
                                           "2", "-ORBscanGranularity", "1"});
        const int handle = engine.CreateInstance("IDL:GUIEngine:1.0");
        ASSERT_NE(handle, -1);
        EXPECT_EQ(engine.ReferenceHost(handle), "127.0.0.1");
        test::TCorbaScriptedClient probe(at("127.0.0.1"));
        ASSERT_NE(probe.CreateInstance("IDL:GUIEngine:1.0"), -1);
        // Two sessions now exist: the engine's and the probe's.
        EXPECT_EQ(test::CorbaSessionCount(probe), 2);
        ASSERT_TRUE(test::WaitUntil([&] {
            engine.ExecuteEvent(handle, "Client.OnClientIdle", test::EncodeEventValues({}));
            return !test::CorbaConnectionOpenAt("127.0.0.2", port);
        }));
        // The watcher is made before the probe is killed. The count falling to 1 shows that the
        // server's look at the connections has passed, and that the engine's session survived the
        // closing of its first connection.
        test::TCorbaScriptedClient watcher(at("127.0.0.1"));
        probe.Kill();
        ASSERT_TRUE(test::WaitUntil([&] { return test::CorbaSessionCount(watcher) <= 1; }));
        EXPECT_EQ(test::CorbaSessionCount(watcher), 1);
        EXPECT_NO_THROW(
            engine.ExecuteEvent(handle, "Client.OnClientIdle", test::EncodeEventValues({})));
        engine.Kill();
        // The engine's session must end within two seconds, scaled, of the engine being killed.
        ASSERT_TRUE(test::WaitUntil([&] { return test::CorbaSessionCount(watcher) == 0; },
                                    std::chrono::milliseconds(2000 * test::WaitScale())));
    }
    test::SignalChild(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
}

} // namespace
} // namespace eqir
