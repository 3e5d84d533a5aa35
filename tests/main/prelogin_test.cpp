// The running server as clients that never log in would use it: every event of every screen
// sent from the login screen, a thousand Connects from one address, fifty password guesses
// arriving together, a login screen left alone, two hundred start-ups that never log in, five
// hundred and twenty addresses that keep reconnecting, megabyte values at a debug level; and
// the end of a logged-in session by its idle time.

#include "app/services/session_services.h"
#include "app/session/example_application.h"
#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "platform/ini_file.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server/session/handler_registry.h"
#include "server/session/server_form.h"
#include "main/program_services.h"
#include "server_process.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

using TOutputs = std::vector<TOutputItem>;

/// The login screen's own events: the only screen events a session without a user runs.
const std::set<std::string, TextLess> LoginScreenEvents = {
    "FMFrmAccess_OnShow", "FMFrmAccess_OnKeyDown", "FMFrmAccess_btnOK_OnClick",
    "FMFrmAccess_rbnDemo_OnChange"};

/// Every event the screens of the program register, made from the same libraries and
/// services as the program makes them.
std::set<std::string, TextLess> ScreenEvents() {
    const std::shared_ptr<TSessionServices> program = ProgramServices();
    const TSessionServices& services = *program;
    std::set<std::string, TextLess> events;
    for (const TScreenRow& row : ScreenTable) {
        const TScreenFactory* make =
            row.Service ? services.FindScreen(row.FormName) : OwnScreenFactory(row.FormName);
        if (!make)
            continue;
        const std::unique_ptr<TServerForm> screen = (*make)();
        for (const std::string& name : screen->Handlers.Names())
            events.insert(name);
    }
    return events;
}

/// Every row of every table of the database, as text.
std::string DatabaseText(const std::string& database) {
    auto db = ConnectTestDatabase(database);
    std::vector<std::string> tables;
    {
        auto q = db->NewQuery();
        q->SetSQL("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE "
                  "COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL "
                  "ORDER BY RDB$RELATION_NAME");
        q->Open();
        for (; !q->Eof(); q->Next())
            tables.push_back(q->Fields(0).AsString());
    }
    std::string text;
    for (const std::string& table : tables) {
        text += table + "\n";
        // Names from the database's own catalogue.
        for (const std::string& row : SortedRowTexts(*db, "SELECT * FROM " + table))
            text += row + "\n";
    }
    return text;
}

/// The server over a database of its schema with user management on: the administrator
/// ("admin-pw") and "anna" ("anna-pw").
class PreLoginTest : public ::testing::Test {
protected:
    void Start() { program.Start(); }
    void Stop() { program.Stop(); }
    /// A key of the configuration's section "General", for the next start.
    void SetGeneral(const std::string& key, const std::string& value) {
        TIniFile(dir.File("root/config/eqir3-server.conf")).WriteString("General", key, value);
    }
    /// The files of the log folder, by name.
    std::set<std::string> LogFiles() const {
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/log")))
            files.insert(entry.path().filename().string());
        return files;
    }
    /// Bytes of every file of the log folder.
    std::uintmax_t LogBytes() const {
        std::uintmax_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/log")))
            bytes += entry.is_regular_file() ? entry.file_size() : 0;
        return bytes;
    }
    /// The server log's entries holding `text`.
    std::size_t ServerLogHolds(const std::string& text) const {
        const std::string log = ServerLogOf(dir);
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    std::unique_ptr<TSOAPClient> Client(const std::string& from = {}) {
        auto client =
            std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        client->SourceAddress = from;
        return client;
    }
    /// A session through the client start-up as a GUI engine takes it: the screens that
    /// "OnClientInit_1" makes are set up as they are made, before "OnClientInit_2". The last
    /// step's answer in `last`, the set-up's answers in `setUp`.
    std::unique_ptr<TSOAPClient> StartedAsEngine(const std::string& commandLine,
                                                 const std::string& from = {},
                                                 TOutputs* last = nullptr,
                                                 TOutputs* setUp = nullptr) {
        auto client = Client(from);
        EXPECT_EQ(client->Connect().Return, "True");
        Send(*client, "Client.OnClientInit",
             {{"IPAddress", LocalIPv4Address()},
              {"ClientVersion", "99.0.0.0"},
              {"WinUserName", "tester"},
              {"CommandLine", commandLine}});
        const TOutputs made = Send(*client, "OnClientInit_1", {{"ModalResult", ""}});
        const TOutputs set = RaiseSetUpEvents(*client, made);
        const TOutputs end = Send(*client, "OnClientInit_2");
        if (last)
            *last = end;
        if (setUp)
            *setUp = set;
        return client;
    }
    /// A session through the client start-up, on the login screen.
    std::unique_ptr<TSOAPClient> OnLoginScreen(const std::string& from = {}) {
        TOutputs last;
        auto client = StartedAsEngine("client.exe", from, &last);
        EXPECT_EQ(last.empty() ? TOutputItem{} : last.back(),
                  (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
        return client;
    }
    /// The one session folder of the running server; empty when there is not exactly one.
    std::string OnlySessionFolder() const {
        std::vector<std::string> folders;
        for (const auto& entry : std::filesystem::directory_iterator(dir.File("root/data/temp")))
            if (entry.path().filename().string().starts_with("000"))
                folders.push_back(entry.path().string());
        return folders.size() == 1 ? folders.front() : std::string();
    }
    static TOutputs Login(TSOAPClient& client, const std::string& name,
                          const std::string& password) {
        return LoginAs(client, name, password);
    }
    static TOutputs Send(TSOAPClient& client, const std::string& event,
                         const TValues& values = {}) {
        return SendEvent(client, event, values);
    }

    TempDir dir;
    std::string database = MakeUserManagedDatabase(dir, {"anna"});
    // Its demonstration database is made at its start, as a new installation's is: the log
    // folder these tests watch is the one that start leaves.
    TProgramRun program{dir, InstallServer(dir, DebugProgramConf(dir, database))};
};

TEST_F(PreLoginTest, EveryScreenEventFromASessionThatNeverLoggedInDoesNothingAndSendsNothing) {
    const std::set<std::string, TextLess> screens = ScreenEvents();
    for (const std::string& event : LoginScreenEvents)
        ASSERT_EQ(screens.count(event), 1u) << event;
    std::vector<std::string> events;
    for (const std::string& event : screens)
        if (LoginScreenEvents.count(event) == 0)
            events.push_back(event);
    ASSERT_GT(events.size(), 300u);
    // The session's own follow-ups, a message to every session and the grids the address
    // book and the main window would register.
    // The set-up events of the start-up's screens ran when the engine made them: none runs
    // again.
    for (const char* event :
         {"ShowMainForm", "ShowAccesForm", "ExportXmlToFileComplete", "ServerUser_OnSendFiles",
          "Client.OnMessage", "DLS_AddrDataList_OnGetData", "DLS_FormGridList_OnGetData",
          "DLS_FormGridList_OnInitGrid", "DLS_DataListValid_OnInitGrid",
          "DLS_FormIntNotesDataList_OnInitGrid", "DLS_BuildAboutList_OnInitGrid"})
        events.push_back(event);

    // What the server's own start writes is no event's doing.
    Start();
    Stop();
    const std::string before = DatabaseText(database);
    Start();
    auto client = OnLoginScreen();
    // Twice: an event of the first round must not have opened anything for the second.
    std::vector<std::string> answered;
    for (int round = 0; round < 2; ++round)
        for (const std::string& event : events) {
            const TSOAPReply reply = client->ExecuteEvent(
                event, EncodeEventValues({{"ModalResult", "True"},
                                          {"MType", "5"},
                                          {"MString", "hello"},
                                          {"ID", "50002"},
                                          {"Row", "0"}}));
            if (reply.Status != 200 || !reply.Fault.empty() || !ParseAnswer(reply.Return).empty())
                answered.push_back(event);
        }
    EXPECT_EQ(answered, std::vector<std::string>{});
    // The login screen still answers, and a wrong password is still only a wrong password.
    EXPECT_FALSE(Send(*client, "FMFrmAccess_OnShow").empty());
    EXPECT_EQ(BoxTexts(Login(*client, "anna", "wrong")),
              std::vector<std::string>{"Wrong password, 2 attempt(s) still allowed"});
    Stop();
    EXPECT_EQ(DatabaseText(database), before);

    // Logged in, a session is served: the main window answers.
    Start();
    client = OnLoginScreen();
    EXPECT_TRUE(BoxTexts(Login(*client, "anna", "anna-pw")).empty());
    EXPECT_FALSE(Send(*client, "FMFrmMain_OnCreate").empty());
}

TEST_F(PreLoginTest, TheStartUpsScreensAreSetUpOnceAsTheEngineMakesThemAndNothingElseRuns) {
    Start();
    TOutputs setUp;
    auto client = StartedAsEngine("client.exe", {}, nullptr, &setUp);
    // The main window's set-up made its grid and components, the side panes their lists.
    EXPECT_EQ(ValuesNamed(setUp, "FMFrmMain._KeyFilter").size(), 1u);
    EXPECT_EQ(ValuesNamed(setUp, "DataListValid.ColCount"), std::vector<std::string>{"6"});
    EXPECT_EQ(ValuesNamed(setUp, "FormIntNotes.clcnIntNotes.DrawGrid.Name"),
              std::vector<std::string>{"clcnIntNotesDrawGrid"});
    const struct {
        const char* event;
        bool answers;
    } cases[] = {
        {"FMFrmMain_OnCreate", false}, // a second time
        {"DLS_DataListValid_OnInitGrid", false},
        {"FMFrmAddrBook_OnCreate", false}, // a form the session did not make
        {"FormAdmin_OnCreate", false},
        {"DLS_FormGridList_OnInitGrid", false}, // bound only by the main window's show
        {"DLS_FormGridList_OnGetData", false},
        {"FMFrmMain_OnShow", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!Send(*client, c.event, {{"Table", "sgdFileList"}}).empty(), c.answers)
            << c.event;
}

TEST_F(PreLoginTest, ClientOnPMSCommandLogsNoSessionInFromAnyAddress) {
    Start();
    std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2"};
    // The machine's own address is trusted as loopback is.
    if (const std::string own = LocalIPv4Address(); !own.empty() && !own.starts_with("127."))
        addresses.push_back(own);
    for (const std::string& from : addresses) {
        SCOPED_TRACE(from);
        auto client = OnLoginScreen(from);
        EXPECT_TRUE(Send(*client, "Client.OnPMSCommand").empty());
        // Nothing of the address book, the main window or the administration opens.
        for (const char* event :
             {"FMFrmAddrBook_OnCreate", "FMFrmAddrBook_OnShow", "DLS_AddrDataList_OnInitGrid",
              "DLS_AddrDataList_OnGetData", "FMFrmMain_OnShow", "FormAdmin_OnCreate"})
            EXPECT_TRUE(Send(*client, event, {{"Table", "ddgAddr"}, {"Count", "5"}}).empty())
                << event;
    }
}

TEST_F(PreLoginTest, SetFileStoresNothingBeforeTheLogin) {
    Start();
    auto client = OnLoginScreen();
    const std::string folder = OnlySessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::string data = EncodeStringBase64("name;first\r\n");
    const std::string before = folder + "/before.csv";
    EXPECT_EQ(client->SetFile(data, "FILE", before).Return, "snil");
    EXPECT_EQ(client->SetFile(data, "PARTSTART", folder + "/parts.csv").Return, "snil");
    EXPECT_FALSE(std::filesystem::exists(before));
    EXPECT_FALSE(std::filesystem::exists(folder + "/parts.csv"));
    // The logged-in user's uploads are stored.
    ASSERT_TRUE(BoxTexts(Login(*client, "anna", "anna-pw")).empty());
    EXPECT_EQ(client->SetFile(data, "FILE", folder + "/after.csv").Return, "Ok");
    EXPECT_TRUE(std::filesystem::exists(folder + "/after.csv"));
}

TEST_F(PreLoginTest, AThousandConnectsFromOneAddressLeaveRoomForAnotherAddress) {
    Start();
    constexpr int Connects = 1000;
    constexpr int PerAddress = 100; // the default: a tenth of the 1,000 places
    int made = 0;
    for (int i = 0; i < Connects; ++i) {
        auto client = Client();
        const TSOAPReply reply = client->Connect();
        if (reply.Return == "True" && !reply.SessionId.empty())
            ++made;
    }
    EXPECT_EQ(made, PerAddress);
    // Another address connects, starts its client and logs in.
    auto other = OnLoginScreen("127.0.0.2");
    EXPECT_TRUE(BoxTexts(Login(*other, "anna", "anna-pw")).empty());
    EXPECT_FALSE(Send(*other, "FMFrmMain_OnCreate").empty());
    // The first address is still refused: its sessions wait for their idle time.
    EXPECT_NE(Client()->Connect().Return, "True");
}

// Ten addresses keep opening sessions that never log in, while a client of another address
// starts, logs in and opens its main screen.
TEST_F(PreLoginTest, ANewClientLogsInWhileTenAddressesFlood) {
    Start();
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<bool> done{false};
    std::atomic<int> flooded{0}; // addresses that have asked for their bound, 100 places
    std::vector<std::jthread> flood;
    // However the test ends, the flood stops before its threads are joined.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop(
        &done, [](std::atomic<bool>* d) { *d = true; });
    for (int a = 1; a <= 10; ++a)
        flood.emplace_back([&, a] {
            const std::string from = "127.0.1." + std::to_string(a);
            // A server that stopped answering fails the test; it must not end the test program.
            try {
                for (int i = 0; i < 100 || !done; ++i) {
                    Client(from)->Connect();
                    flooded += i == 99 ? 1 : 0;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << from << ": " << e.what();
            }
        });
    ASSERT_TRUE(WaitUntil([&] { return flooded.load() == 10; }));
    auto other = OnLoginScreen("127.0.2.1");
    EXPECT_TRUE(BoxTexts(Login(*other, "anna", "anna-pw")).empty());
    EXPECT_FALSE(Send(*other, "FMFrmMain_OnCreate").empty());
}

// A login screen left alone ends at its configured time (here a few seconds); the person's OK
// is then told that the server ended the session, why, and to connect again, which works.
TEST_F(PreLoginTest, ASilentLoginScreenEndsAtItsTimeAndItsOKIsToldWhy) {
    // Six seconds, stretched with the other bounds in slow builds: on a loaded machine one step
    // of the way to the login screen can take seconds, and must not end the session itself.
    const int tenths = test::WaitScale();
    SetGeneral("PreLoginIdleMinutes", std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));
    Start();
    auto client = Client();
    TSoapGuiEngine engine(*client, "");
    ASSERT_TRUE(StartToLoginScreen(engine));
    ASSERT_TRUE(WaitUntil([&] { return ServerLogHolds(" ended without a login, after ") == 1; },
                          std::chrono::seconds(60)));
    EXPECT_FALSE(LogInAtLoginScreen(engine, "anna", "anna-pw"));
    ASSERT_FALSE(engine.Problems.empty());
    const std::string told = engine.Problems.back();
    const std::string start = "FMFrmAccess_btnOK_OnClick answered the fault SOAP session not found: "
                              "the server ended this session without a login, after ";
    const std::string end = " at the login screen without a request; the client must connect again";
    EXPECT_TRUE(told.starts_with(start) && told.ends_with(end)) << told;
    auto again = Client();
    EXPECT_TRUE(LogInThroughLoginScreen(*again, "anna", "anna-pw"));
}

// A logged-in session ended by its idle time (here a few seconds) is logged out: its logout
// row in JOURNAL and its "Logged out" line, once; the stop after it writes neither again.
TEST_F(PreLoginTest, ALoggedInSessionEndedByItsIdleTimeLeavesItsLogoutRowAndLine) {
    SetGeneral("SessionIdleMinutes", "0.1"); // six seconds
    Start();
    auto client = Client();
    ASSERT_TRUE(LogInThroughLoginScreen(*client, "anna", "anna-pw"));
    ASSERT_TRUE(WaitUntil([&] { return ServerLogHolds(" without a request; it lived ") == 1; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(WaitUntil([&] { return ServerLogHolds(" Logged out") == 1; }));
    Stop();
    EXPECT_EQ(ServerLogHolds(" Logged out"), 1u);
    auto db = ConnectTestDatabase(database);
    EXPECT_EQ(SortedRowTexts(*db, "SELECT UID, JNTYPE FROM JOURNAL"),
              (std::vector<std::string>{"20001|0|", "20001|1|"}));
}

// Two hundred clients start and stay at the login screen: the log folder gets no file. The
// one that logs in gets its own, which begins with its login.
TEST_F(PreLoginTest, TwoHundredStartUpsWithoutALoginLeaveNoFileInTheLogFolder) {
    Start();
    const std::set<std::string> before = LogFiles();
    std::vector<std::unique_ptr<TSOAPClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(Client("127.0.0." + std::to_string(1 + i % 4)));
        TSoapGuiEngine engine(*clients.back(), "");
        ASSERT_TRUE(StartToLoginScreen(engine)) << i;
    }
    EXPECT_EQ(LogFiles(), before);
    auto user = Client("127.0.0.5");
    ASSERT_TRUE(LogInThroughLoginScreen(*user, "anna", "anna-pw"));
    std::vector<std::string> added;
    for (const std::string& file : LogFiles())
        if (!before.count(file))
            added.push_back(file);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added[0].starts_with("eqir3-server_")) << added[0];
    const std::string own = dir.Read("root/log/" + added[0]);
    const std::string first = own.substr(0, own.find('\n'));
    EXPECT_NE(first.find(" L1 UID = "), std::string::npos) << own;
    EXPECT_NE(first.find(" Logged in "), std::string::npos) << own;
}

// Five hundred and twenty addresses hold one session without a login each, more than the
// share, and connect again whenever theirs has ended: a newcomer still gets a session, logs in
// and reaches the main window.
TEST_F(PreLoginTest, ANewcomerGetsASessionWhile520AddressesHoldOneEachAndReconnect) {
    Start();
    constexpr int Addresses = 520;
    std::vector<std::unique_ptr<TSOAPClient>> flood;
    for (int i = 0; i < Addresses; ++i) {
        flood.push_back(Client("127.0." + std::to_string(10 + i / 200) + "." +
                               std::to_string(1 + i % 200)));
        EXPECT_EQ(flood.back()->Connect().Return, "True") << i;
    }
    std::atomic<bool> done{false};
    std::atomic<int> reconnected{0}, rounds{0};
    std::vector<std::jthread> threads;
    // However the test ends, the flood stops before its threads are joined.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop(
        &done, [](std::atomic<bool>* d) { *d = true; });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (; !done; ++rounds)
                for (int i = t; i < Addresses && !done; i += 4) {
                    TSOAPClient& client = *flood[static_cast<std::size_t>(i)];
                    if (client.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}")
                            .Fault.starts_with("SOAP session not found")) {
                        client.Connect();
                        ++reconnected;
                    }
                }
        });
    // Each flood thread has gone round its addresses twice, connecting again where it ended.
    ASSERT_TRUE(WaitUntil([&] { return rounds.load() >= 8; }));
    EXPECT_GT(reconnected.load(), 0);
    auto newcomer = Client("127.0.9.1");
    TSoapGuiEngine engine(*newcomer, "");
    EXPECT_TRUE(StartToLoginScreen(engine)) << testing::PrintToString(engine.Problems);
    EXPECT_TRUE(LogInAtLoginScreen(engine, "anna", "anna-pw"));
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
}

// At the debug levels that dump events and envelopes, one request without a login with a
// megabyte where a name or value goes costs the logs a bounded entry, not megabytes.
TEST_F(PreLoginTest, OneAnonymousRequestAtADebugLevelAddsNoMegabytesToTheLogs) {
    const std::string huge(1 << 20, 'n');
    // Such a body passes the listener before a login only under a raised bound.
    SetGeneral("HttpMaxBodyBeforeLoginKB", "4096");
    for (const char* level : {"3", "5"}) {
        SCOPED_TRACE(std::string("DebugMode ") + level);
        SetGeneral("DebugMode", level);
        Start();
        auto connected = Client();
        ASSERT_EQ(connected->Connect().Return, "True");
        auto screen = OnLoginScreen();
        const struct {
            const char* name;
            std::function<void()> send;
        } cases[] = {
            {"an event name", [&] { connected->ExecuteEvent(huge, "{\r\n;\r\n}"); }},
            {"a value", [&] { connected->ExecuteEvent("Client.OnClientIdle",
                                                      EncodeEventValues({{"Text", huge}})); }},
            {"a user name", [&] { Login(*screen, huge, "x"); }},
            {"a gateway command",
             [&] { screen->ExecuteEvent("Client.OnPMSCommand", EncodeEventValues({{"Command", huge}})); }},
        };
        for (const auto& c : cases) {
            const std::uintmax_t bytes = LogBytes();
            c.send();
            EXPECT_LT(LogBytes() - bytes, 512u * 1024) << c.name;
        }
        Stop();
    }
}

TEST_F(PreLoginTest, FiftyGuessesArrivingTogetherComparePasswordsNoMoreThanThreeTimes) {
    Start();
    constexpr int Guessers = 50;
    std::vector<std::unique_ptr<TSOAPClient>> clients;
    for (int i = 0; i < Guessers; ++i)
        clients.push_back(OnLoginScreen());
    std::latch ready(Guessers);
    std::vector<std::vector<std::string>> boxes(Guessers);
    std::vector<std::thread> threads;
    for (int i = 0; i < Guessers; ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            boxes[static_cast<std::size_t>(i)] =
                BoxTexts(Login(*clients[static_cast<std::size_t>(i)], "anna",
                            "guess-" + std::to_string(i)));
        });
    for (std::thread& t : threads)
        t.join();
    int compared = 0, blocked = 0;
    for (const std::vector<std::string>& b : boxes) {
        ASSERT_EQ(b.size(), 1u);
        if (b[0] == "Wrong password, 2 attempt(s) still allowed")
            ++compared;
        else if (b[0] == "User name anna is blocked, please contact your administrator")
            ++blocked;
    }
    EXPECT_GE(compared, 1);
    EXPECT_LE(compared, 3);
    EXPECT_EQ(compared + blocked, Guessers);
}

} // namespace
} // namespace eqir::test
