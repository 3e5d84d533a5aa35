#include "application_fixture.h"

#include "foundation/durable_step.h"
#include "platform/exception.h"
#include "support/build_version.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using ServerApplicationTest = ApplicationFixture;

TEST_F(ServerApplicationTest, LogsStartAndStopAtTheConfiguredLevelAndIsTheProcessApplication) {
    EXPECT_EQ(ServerApplication(), nullptr);
    App().Log(4, "level four");
    App().Log(5, "level five");
    EXPECT_EQ(ServerApplication(), app.get());
    EXPECT_EQ(App().GetDebugLevel(), 4);
    EXPECT_EQ(App().GetLogFileName(), root.File("log/eqir3-server.log"));
    app.reset();
    EXPECT_EQ(ServerApplication(), nullptr);
    EXPECT_EQ(ServerLog(),
              (std::vector<std::string>{test::ServerStartLine(), "L4 level four", "L0 Server stop"}));
}

TEST_F(ServerApplicationTest, LogLevelFromDebugMode) {
    const struct {
        const char* conf;
        int level;
    } cases[] = {{"[General]\nDebugMode=3\n", 3},
                 {"[General]\nDebugMode=abc\n", 1},
                 {"[General]\n", 1},
                 {"", 1}};
    for (const auto& c : cases) {
        WriteConf(c.conf);
        TServerApplication application;
        EXPECT_EQ(application.GetDebugLevel(), c.level) << c.conf;
    }
}

TEST_F(ServerApplicationTest, ClearsOnlySessionFoldersOfTheWorkFolderAtStartAndStop) {
    root.Write("data/temp/000AB12/inner/file.txt", "x");
    root.Write("data/temp/keep/file.txt", "x");
    root.Write("data/temp/000file.txt", "a file, not a folder");
    root.Write("outside/precious.txt", "must survive");
    fs::create_directory_symlink(root.File("outside"), root.File("data/temp/000link"));

    App();
    EXPECT_FALSE(fs::exists(root.File("data/temp/000AB12")));
    EXPECT_TRUE(fs::exists(root.File("data/temp/keep/file.txt")));
    EXPECT_TRUE(fs::exists(root.File("data/temp/000file.txt")));
    EXPECT_EQ(root.Read("outside/precious.txt"), "must survive");

    root.Write("data/temp/000CD34/file.txt", "x");
    app.reset();
    EXPECT_FALSE(fs::exists(root.File("data/temp/000CD34")));
    EXPECT_EQ(root.Read("outside/precious.txt"), "must survive");
}

// A session folder where an office's receipt arrived and is not yet kept anywhere else is held:
// the start and the stop leave it whole, the hold as deep as the package folder; once let go it
// is cleared like any other.
TEST_F(ServerApplicationTest, ASessionFolderHoldingAnUnkeptReceiptIsNeverCleared) {
    root.Write("data/temp/000AB12/db/package.rpt", "the office's receipt");
    root.Write("data/temp/000CD34/db/package.rpt", "a receipt kept beside its mark");
    std::string error;
    ASSERT_TRUE(HoldFolderDurably("test.hold", root.File("data/temp/000AB12/db"), error)) << error;
    App();
    EXPECT_EQ(root.Read("data/temp/000AB12/db/package.rpt"), "the office's receipt");
    EXPECT_FALSE(fs::exists(root.File("data/temp/000CD34")));
    app.reset();
    EXPECT_EQ(root.Read("data/temp/000AB12/db/package.rpt"), "the office's receipt");

    ASSERT_TRUE(ReleaseFolderHold("test.release", root.File("data/temp/000AB12/db"), error))
        << error;
    App();
    EXPECT_FALSE(fs::exists(root.File("data/temp/000AB12")));
}

/// What the records name to the clean-ups in the test below, and whether they could be read.
std::vector<std::string> namedByRecords;
bool recordsRead = true;

bool NamedForTheTest(std::vector<std::string>& places) {
    places = namedByRecords;
    return recordsRead;
}

// A session folder whose receipt a record names as its only copy (the file, or the folder it
// lies in) is never cleared by the start, the stop or the session's end; while the records
// cannot be read, no folder with a receipt in it is; one without a receipt, or whose receipt no
// record names, is cleared as before.
TEST_F(ServerApplicationTest, ASessionFolderWhoseReceiptARecordNamesIsNeverCleared) {
    SetReceiptsNamedByRecords(&NamedForTheTest);
    const struct {
        const char* what;
        std::vector<std::string> named;
        bool read;
        bool stays;
    } cases[] = {
        {"the file named", {"data/temp/000AB12/db/package.rpt"}, true, true},
        {"its folder named", {"data/temp/000AB12/db/"}, true, true},
        {"another receipt named", {"data/temp/000EF56/db/package.rpt"}, true, false},
        {"nothing named", {}, true, false},
        {"the records unread", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        namedByRecords.clear();
        for (const std::string& place : c.named)
            namedByRecords.push_back(root.File(place));
        recordsRead = c.read;
        root.Write("data/temp/000AB12/db/package.rpt", "the office's receipt");
        root.Write("data/temp/000CD34/db/package.zg1", "a package, no receipt");
        App();
        EXPECT_EQ(fs::exists(root.File("data/temp/000AB12/db/package.rpt")), c.stays);
        EXPECT_FALSE(fs::exists(root.File("data/temp/000CD34")));
        root.Write("data/temp/000AB12/db/package.rpt", "the office's receipt");
        app.reset();
        EXPECT_EQ(fs::exists(root.File("data/temp/000AB12/db/package.rpt")), c.stays);
        // A session's end, as its folder goes.
        App();
        auto user = App().AddUser();
        ASSERT_TRUE(user);
        const std::string rpt = user->TempDir + "db/package.rpt";
        root.Write(rpt.substr(root.File("").size()), "the office's receipt");
        if (c.stays && c.read)
            namedByRecords = {rpt};
        user->RemoveTempDir();
        EXPECT_EQ(fs::exists(rpt), c.stays);
        App().RemoveUser(*user);
        user.reset();
        app.reset();
        std::error_code ec;
        fs::remove_all(root.File("data/temp"), ec);
    }
    SetReceiptsNamedByRecords(nullptr);
}

TEST_F(ServerApplicationTest, SessionsAreListedInOrderAndFoundById) {
    auto a = App().AddUser();
    auto b = App().AddUser();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->UserID, b->UserID);
    EXPECT_EQ(a->Host(), app.get());
    EXPECT_EQ(App().Users(), (std::vector<std::shared_ptr<TServerUser>>{a, b}));
    EXPECT_EQ(App().FindUser(b->UserID), b);
    EXPECT_EQ(App().FindUser("no such id"), nullptr);

    App().RemoveUser(*a);
    EXPECT_EQ(App().Users(), (std::vector<std::shared_ptr<TServerUser>>{b}));
    EXPECT_EQ(App().FindUser(a->UserID), nullptr);
    // Off the list, the session still lives for the transport that holds it.
    EXPECT_TRUE(fs::exists(a->TempDir));
}

TEST_F(ServerApplicationTest, TheListNeverKeepsNorFreesASessionItsHoldersStillUse) {
    auto held = App().AddUser();
    std::weak_ptr<TServerUser> watch = held;
    auto fromList = App().FindUser(held->UserID);
    held.reset(); // the transport let go, an event still runs with its copy
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(App().Users().size(), 1u);
    const std::string dir = fromList->TempDir;
    fromList.reset();
    // Ended without RemoveUser: gone from the list and freed (its folder removed).
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(App().Users().empty());
    EXPECT_FALSE(fs::exists(dir));
}

class FailingApplication : public TServerApplication {
public:
    std::unique_ptr<TServerUser> CreateUser() override { throw Exception("no room"); }
};

TEST_F(ServerApplicationTest, AFailedSessionCreationIsLoggedAndGivesNull) {
    FailingApplication failing;
    EXPECT_EQ(failing.AddUser(), nullptr);
    EXPECT_TRUE(failing.Users().empty());
    const auto log = DefaultLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "L1 Error in TServerApplication.AddUser : no room");
}

// Records whether AppLock was free while the session was made (it reads settings and makes
// its folder meanwhile).
class WatchingApplication : public TServerApplication {
public:
    std::unique_ptr<TServerUser> CreateUser() override {
        LockWasFree = AppLock.try_lock();
        if (LockWasFree)
            AppLock.unlock();
        return TServerApplication::CreateUser();
    }
    bool LockWasFree = false;
};

TEST_F(ServerApplicationTest, ASessionIsMadeBeforeTheApplicationLockIsTaken) {
    WatchingApplication watching;
    auto user = watching.AddUser();
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(watching.LockWasFree);
    EXPECT_TRUE(fs::is_directory(user->TempDir));
    EXPECT_EQ(watching.Users().size(), 1u);
}

TEST_F(ServerApplicationTest, ScreensAreRegisteredInOrderAndFailuresPassOn) {
    TServerForm* first = App().AddForm("FMFrmMain", [] { return std::make_unique<TServerForm>(); });
    TServerForm* second = App().AddForm("FrmAbout", [] { return std::make_unique<TServerForm>(); });
    EXPECT_EQ(std::vector<TServerForm*>(App().Screens().begin(), App().Screens().end()),
              (std::vector<TServerForm*>{first, second}));
    EXPECT_EQ(App().FindForm("frmabout"), second);
    EXPECT_THROW(
        App().AddForm("Broken",
                      []() -> std::unique_ptr<TServerForm> { throw Exception("bad screen"); }),
        Exception);
    EXPECT_EQ(App().Screens().size(), 2u);
    EXPECT_EQ(DefaultLog().back(), "L1 Error in TServerApplication.AddForm : bad screen");
    EXPECT_EQ(ServerLog().back(), "L4 Adding form Broken");
}

TEST_F(ServerApplicationTest, ConcurrentSessionsComeAndGoWhileOthersWalkTheList) {
    App();
    std::atomic<bool> stop{false};
    std::thread walker([&] {
        while (!stop)
            for (const auto& user : App().Users())
                EXPECT_FALSE(user->UserID.empty());
    });
    std::vector<std::thread> transports;
    for (int t = 0; t < 4; ++t)
        transports.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto user = App().AddUser();
                ASSERT_NE(user, nullptr);
                EXPECT_EQ(App().FindUser(user->UserID), user);
                App().RemoveUser(*user);
            }
        });
    for (auto& t : transports)
        t.join();
    stop = true;
    walker.join();
    EXPECT_TRUE(App().Users().empty());
}

TEST(VersionCompareTest, ComparesPartByPartAsNumbers) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"3.0.10.0", "3.0.9.0", 1}, {"3.0.9.0", "3.0.10.0", -1},
                 {"3.0.1.5", "3.0.1.4", 1},  {"3.0.1.5", "3.0.2.0", -1},
                 {"3.0.1.5", "3.0.1.5", 0},  {"3.0.1", "3.0.1.0", 0},
                 {"3.0.1", "3.0.1.1", -1},   {"3.0.1.1", "3.0.1", 1},
                 {"3.0.1.5", "", 1},         {"", "", 0},
                 {"3.0.b", "3.0.a", 1}};
    for (const auto& c : cases) {
        const int r = CompareVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(PeerAddressTest, LoopbackAndOwnAddresses) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},        {"127.1.2.3", true}, {"::1", true},
                 {"::ffff:127.0.0.1", true}, {"[::1]", true},     {"10.1.2.3", false},
                 {"128.0.0.1", false},       {"", false},         {"not an address", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
    EXPECT_TRUE(IsOwnAddress("127.0.0.1"));
    EXPECT_FALSE(IsOwnAddress("192.0.2.77")); // documentation range, never assigned
}

TEST_F(ServerApplicationTest, SessionBoundsComeFromTheConfigurationWithTheirDefaults) {
    EXPECT_EQ(App().MaxSessions, 1000);
    EXPECT_EQ(App().SessionIdleMinutes, 720);
    EXPECT_EQ(App().PreLoginIdleMinutes, 30);
    EXPECT_EQ(App().PreLoginMaxMinutes, 240);
    EXPECT_EQ(App().SessionLogDays, 30);
    EXPECT_EQ(App().MaxPreLoginSessionsPerAddress, 100); // a tenth of the table
    app.reset();
    WriteConf("[General]\nMaxSessions=5\nSessionIdleMinutes=0\nPreLoginIdleMinutes=7\n");
    EXPECT_EQ(App().MaxSessions, 5);
    EXPECT_EQ(App().SessionIdleMinutes, 0);
    EXPECT_EQ(App().PreLoginIdleMinutes, 7);
    EXPECT_EQ(App().MaxPreLoginSessionsPerAddress, 0); // a table under ten places: no bound
    // The times are minutes with decimals; what is no positive number is no bound.
    const struct {
        const char* value;
        double minutes;
    } times[] = {{"0.05", 0.05}, {"1.5", 1.5}, {" 45 ", 45}, {"0", 0},
                 {"-3", 0},      {"abc", 240}, {"nan", 0},   {"1e99", 1e7}};
    for (const auto& t : times) {
        app.reset();
        WriteConf(std::string("[General]\nPreLoginMaxMinutes=") + t.value + "\n");
        EXPECT_EQ(App().PreLoginMaxMinutes, t.minutes) << t.value;
    }
    const struct {
        const char* conf;
        int perAddress;
    } cases[] = {
        {"MaxSessions=9\n", 0},
        {"MaxSessions=10\n", 1},
        {"MaxSessions=19\n", 1},
        {"MaxSessions=101\n", 10},
        {"MaxSessions=10100\n", 1010},
        {"MaxSessions=0\n", 0},
        {"MaxPreLoginSessionsPerAddress=20\n", 20},
        {"MaxSessions=5\nMaxPreLoginSessionsPerAddress=3\n", 3},
        {"MaxPreLoginSessionsPerAddress=0\n", 0},
    };
    for (const auto& c : cases) {
        app.reset();
        WriteConf(std::string("[General]\n") + c.conf);
        EXPECT_EQ(App().MaxPreLoginSessionsPerAddress, c.perAddress) << c.conf;
    }
}

TEST_F(ServerApplicationTest, OneAddressHoldsNoMoreSessionsWithoutALoginThanItsBound) {
    App().MaxPreLoginSessionsPerAddress = 3;
    std::vector<std::shared_ptr<TServerUser>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(App().AddUser("10.0.0.1"));
    const std::string refused = "The server has reached its limit of 3 sessions without a login "
                                "from the address 10.0.0.1; no new session is made";
    const auto folders = std::distance(fs::directory_iterator(root.File("data/temp")), {});
    const struct {
        const char* peer;
        const char* error; ///< nullptr: made
    } cases[] = {
        {"10.0.0.1", refused.c_str()},
        {"::ffff:10.0.0.1", refused.c_str()}, // the same address written as IPv6
        {"10.0.0.2", nullptr},
        {"", nullptr}, // a transport without a peer address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        try {
            auto user = App().AddUser(c.peer);
            EXPECT_EQ(c.error, nullptr);
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(user->ConnectAddress, std::string(c.peer).empty() ? "" : "10.0.0.2");
            App().RemoveUser(*user);
        } catch (const ESessionLimit& e) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root.File("data/temp")), {}), folders);
    // A session whose user logs in no longer counts; one that ends makes room as well.
    held[0]->IsLoggedIn = true;
    held.push_back(App().AddUser("10.0.0.1"));
    EXPECT_THROW(App().AddUser("10.0.0.1"), ESessionLimit);
    App().RemoveUser(*held[1]);
    EXPECT_NE(App().AddUser("10.0.0.1"), nullptr);
    // Without a bound an address may take every place.
    App().MaxPreLoginSessionsPerAddress = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(App().AddUser("10.0.0.1"), nullptr);
}

TEST_F(ServerApplicationTest, SessionsMadeTogetherFromOneAddressKeepItsBoundExactly) {
    App().MaxPreLoginSessionsPerAddress = 5;
    std::atomic<int> made{0}, refused{0};
    std::vector<std::shared_ptr<TServerUser>> users(16);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < users.size(); ++t)
            threads.emplace_back([&, t] {
                try {
                    users[t] = App().AddUser("192.0.2.9");
                    ++made;
                } catch (const ESessionLimit&) {
                    ++refused;
                }
            });
    }
    EXPECT_EQ(made.load(), 5);
    EXPECT_EQ(refused.load(), 11);
    EXPECT_EQ(App().Users().size(), 5u);
}

// Each session ends at its own time to the second (the check runs when the next one is due),
// with a line saying why and how long it lived.
TEST_F(ServerApplicationTest, EachSessionEndsAtItsOwnTimeWithALineSayingWhy) {
    struct Case {
        const char* name;
        double preLoginIdle, preLoginMax, sessionIdle;
        bool loggedIn;
        int endsAfter; ///< seconds; 0: never
        const char* line;
    };
    const Case cases[] = {
        {"at the login screen", 30, 240, 720, false, 30 * 60,
         "ended without a login, after 30 min at the login screen without a request; it lived "
         "30 min"},
        {"logged in", 30, 240, 720, true, 720 * 60,
         "ended after 12 h without a request; it lived 12 h"},
        {"no time of its own at the login screen: the session's", 0, 0, 45, false, 45 * 60,
         "ended without a login, after 45 min at the login screen without a request; it lived "
         "45 min"},
        {"the bound in all comes first", 30, 20, 720, false, 20 * 60,
         "ended without a login, after 20 min at the login screen; it lived 20 min"},
        {"seconds", 0.5, 240, 720, false, 30,
         "ended without a login, after 30 s at the login screen without a request; it lived 30 s"},
        {"minutes and seconds", 2.25, 240, 720, false, 135,
         "ended without a login, after 2 min 15 s at the login screen without a request; it "
         "lived 2 min 15 s"},
        {"logged in, never", 30, 240, 0, true, 0, nullptr},
        {"at the login screen, never", 0, 0, 0, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App().PreLoginIdleMinutes = c.preLoginIdle;
        App().PreLoginMaxMinutes = c.preLoginMax;
        App().SessionIdleMinutes = c.sessionIdle;
        App().SetClock(clock); // the check is armed for these times
        auto user = App().AddUser("10.0.0.9");
        user->IsLoggedIn = c.loggedIn;
        const std::string id = user->UserID;
        if (c.endsAfter == 0) {
            clock.Advance(std::chrono::hours(24 * 30));
            EXPECT_EQ(App().Users().size(), 1u);
            App().RemoveUser(*user);
            continue;
        }
        clock.Advance(std::chrono::seconds(c.endsAfter - 1));
        EXPECT_EQ(App().Users().size(), 1u) << "alive a second before";
        clock.Advance(std::chrono::seconds(1));
        EXPECT_TRUE(App().Users().empty()) << "ended after " << c.endsAfter << " s";
        const std::string wanted = "L1 Session " + id + " " + c.line;
        const std::vector<std::string> log = ServerLog();
        EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted;
    }
}

TEST_F(ServerApplicationTest, ALoginInTheShortIdleTimeKeepsTheSessionToTheLongOne) {
    WriteConf("[General]\nIPAddress=10.0.0.5\n"); // a server for other machines
    App().SetClock(clock);
    App().ClientVersions = "*"; // the start-up logs the session in
    auto user = App().AddUser("10.0.0.9");
    clock.Advance(std::chrono::minutes(1));
    user->IExecuteEvent("", "", "", "Client.OnClientInit", "{\r\n;\r\n}", "10.0.0.9");
    ASSERT_TRUE(user->IsLoggedIn);
    // The idle time starts with the login.
    clock.Advance(std::chrono::minutes(719));
    EXPECT_EQ(App().Users().size(), 1u);
    clock.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(App().Users().empty());
}

TEST_F(ServerApplicationTest, MaxSessionsRefusesExactlyTheOneTooMany) {
    App().MaxSessions = 3;
    std::vector<std::shared_ptr<TServerUser>> users;
    for (int i = 0; i < 3; ++i) {
        users.push_back(App().AddUser());
        users.back()->IsLoggedIn = true; // sessions with a user: none makes room
    }
    ASSERT_EQ(App().Users().size(), 3u);
    const auto foldersBefore = std::distance(fs::directory_iterator(root.File("data/temp")), {});
    try {
        App().AddUser();
        FAIL() << "a fourth session was made";
    } catch (const ESessionLimit& e) {
        EXPECT_STREQ(e.what(), "The server has reached its limit of 3 sessions; no new session is made");
    }
    EXPECT_EQ(App().Users().size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.File("data/temp")), {}), foldersBefore);
    App().RemoveUser(*users[1]);
    EXPECT_NE(App().AddUser(), nullptr); // room again
    // A session freed without RemoveUser does not hold a place.
    users[0].reset();
    App().RemoveUser(*users[2]);
    users.clear();
    EXPECT_NE(App().AddUser(), nullptr);
    EXPECT_NE(App().AddUser(), nullptr);
}

TEST_F(ServerApplicationTest, SessionsWithoutARequestForTheIdleTimeAreEndedOnce) {
    App().SetClock(clock);
    App().SessionIdleMinutes = 30;
    auto quiet = App().AddUser();
    auto busy = App().AddUser();
    quiet->IsLoggedIn = busy->IsLoggedIn = true; // the idle time of sessions with a user
    std::vector<std::string> ended;
    busy->EndIdle = [&](TServerUser& u, const TSessionEnd&) { ended.push_back("transport " + u.UserID); };
    const std::string quietDir = quiet->TempDir;
    clock.Advance(std::chrono::minutes(29));
    busy->IExecuteEvent("", "", "", "Client.OnClientIdle", "{\r\n;\r\n}", "127.0.0.1");
    clock.Advance(std::chrono::minutes(1)); // quiet: 30 minutes, busy: 1
    EXPECT_EQ(App().Users(), (std::vector<std::shared_ptr<TServerUser>>{busy}));
    EXPECT_TRUE(ended.empty());
    const std::string quietId = quiet->UserID;
    quiet.reset();
    EXPECT_FALSE(fs::exists(quietDir)); // logged out and freed with its folder
    clock.Advance(std::chrono::minutes(29));
    // The transport's way was taken for busy; the application does not end it twice.
    EXPECT_EQ(ended, std::vector<std::string>{"transport " + busy->UserID});
    std::vector<std::string> lines;
    for (const auto& line : ServerLog())
        if (line.find("without a request") != std::string::npos)
            lines.push_back(line);
    // The time without a request and the time the session lived.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "L1 Session " + quietId + " ended after 30 min without a request; it lived 30 min",
                         "L1 Session " + busy->UserID +
                             " ended after 30 min without a request; it lived 59 min"}));
}

// The sessions' own log files go after SessionLogDays (logrotate knows only the server's):
// those older at the start, and those that grow old while the server runs, looked for hourly.
TEST_F(ServerApplicationTest, TheSessionsOwnLogFilesGoWhenTheyAreOlderThanTheirDays) {
    WriteConf("[General]\nSessionLogDays=30\n");
    const auto written = [&](const std::string& name, IClock::SystemTime at) {
        const std::string file = root.Write("log/" + name, "x");
        fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
    };
    const auto days = [](int n) { return std::chrono::hours(24 * n); };
    // At the start, on the machine's clock.
    const IClock::SystemTime now = std::chrono::system_clock::now();
    written("eqir3-server_1.log", now - days(31));
    written("eqir3-server_2.log", now - days(29));
    written("eqir3-server.log.1", now - days(90)); // logrotate's
    App();
    EXPECT_FALSE(fs::exists(root.File("log/eqir3-server_1.log")));
    EXPECT_TRUE(fs::exists(root.File("log/eqir3-server_2.log")));
    EXPECT_TRUE(fs::exists(root.File("log/eqir3-server.log.1")));
    const std::vector<std::string> log = ServerLog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "L1 1 session log file(s) older than 30 days removed"),
              log.end());
    // While it runs.
    App().SetClock(clock);
    written("eqir3-server_4.log", clock.SystemNow() - days(29));
    clock.Advance(days(1) - std::chrono::hours(1));
    EXPECT_TRUE(fs::exists(root.File("log/eqir3-server_4.log")));
    clock.Advance(std::chrono::hours(2)); // 30 days and an hour old now
    EXPECT_FALSE(fs::exists(root.File("log/eqir3-server_4.log")));
    // 0 keeps them.
    written("eqir3-server_3.log", clock.SystemNow() - days(400));
    app.reset();
    WriteConf("[General]\nSessionLogDays=0\n");
    App().SetClock(clock);
    clock.Advance(std::chrono::hours(2));
    EXPECT_TRUE(fs::exists(root.File("log/eqir3-server_3.log")));
}

TEST_F(ServerApplicationTest, NoIdleEndWhenTheIdleTimeIsZero) {
    App().SetClock(clock);
    App().SessionIdleMinutes = 0;
    auto user = App().AddUser();
    user->IsLoggedIn = true;
    clock.Advance(std::chrono::hours(24 * 30));
    EXPECT_EQ(App().Users().size(), 1u);
}

TEST_F(ServerApplicationTest, TheShareOfSessionsWithoutALoginComesFromTheConfiguration) {
    EXPECT_EQ(App().MaxPreLoginSessions, 500); // half of the default table
    const struct {
        const char* conf;
        int share;
    } cases[] = {
        {"MaxSessions=1\n", 0}, // no bound
        {"MaxSessions=2\n", 1},         {"MaxSessions=9\n", 4},
        {"MaxSessions=1001\n", 500},    {"MaxSessions=0\n", 0},
        {"MaxPreLoginSessions=7\n", 7}, {"MaxSessions=10\nMaxPreLoginSessions=10\n", 10},
        {"MaxPreLoginSessions=0\n", 0},
    };
    for (const auto& c : cases) {
        app.reset();
        WriteConf(std::string("[General]\n") + c.conf);
        EXPECT_EQ(App().MaxPreLoginSessions, c.share) << c.conf;
    }
}

// Before a login only what the session runs is a request: the start-up (also one that refuses
// the client) keeps the place at the login screen, an event the filter drops does not. The
// bound in all ends the talking ones too.
TEST_F(ServerApplicationTest, BeforeALoginOnlyTheEventsTheSessionRunsKeepItsPlace) {
    App().SetClock(clock);
    App().ClientVersions = "9.9.9.9"; // the start-up refuses the client's version
    const struct {
        const char* event;
        bool runs;
    } cases[] = {{"Client.OnClientInit", true},
                 {"Client.OnPMSCommand", true}, // refused from this peer, but run
                 {"Client.OnClientIdle", false},
                 {"FMFrmMain_OnShow", false}};
    std::vector<std::shared_ptr<TServerUser>> users;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        users.push_back(App().AddUser("10.0.0.9"));
        users.back()->EndIdle = [&](TServerUser& u, const TSessionEnd&) { App().RemoveUser(u); };
    }
    const auto listed = [&] {
        std::vector<std::string> events;
        for (const auto& user : App().Users())
            for (std::size_t i = 0; i < users.size(); ++i)
                if (users[i] == user)
                    events.push_back(cases[i].event);
        return events;
    };
    // Every 10 minutes for 35 minutes, longer than the 30 without a request.
    for (int minute = 10; minute <= 35; minute += 10) {
        clock.Advance(std::chrono::minutes(10));
        for (std::size_t i = 0; i < users.size(); ++i)
            users[i]->IExecuteEvent("", "", "", cases[i].event,
                                    "{\r\n;\r\nClientVersion\r\n1.0\r\n;\r\n}", "192.0.2.1");
    }
    for (const auto& user : users)
        EXPECT_FALSE(user->IsLoggedIn);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Client.OnClientInit", "Client.OnPMSCommand"}));
    // However they talk, 240 minutes after they began they end.
    for (int minute = 40; minute < 240; minute += 10) {
        clock.Advance(std::chrono::minutes(10));
        for (std::size_t i = 0; i < 2; ++i)
            users[i]->IExecuteEvent("", "", "", cases[i].event, "{\r\n;\r\n}", "192.0.2.1");
    }
    EXPECT_EQ(listed().size(), 2u);
    clock.Advance(std::chrono::minutes(10));
    EXPECT_TRUE(App().Users().empty());
    std::vector<std::string> lines;
    for (const auto& line : ServerLog())
        if (line.find(" ended ") != std::string::npos)
            lines.push_back(line);
    const std::string idle =
        " ended without a login, after 30 min at the login screen without a request; it lived ";
    const std::string all = " ended without a login, after 4 h at the login screen; it lived 4 h";
    EXPECT_EQ(lines, (std::vector<std::string>{"L1 Session " + users[2]->UserID + idle + "30 min",
                                               "L1 Session " + users[3]->UserID + idle + "30 min",
                                               "L1 Session " + users[0]->UserID + all,
                                               "L1 Session " + users[1]->UserID + all}));
}

// Sessions without a login hold at most their share of the table. A new one beyond it takes
// the place of the oldest of the address holding the most when that address holds more than
// the new one's; so a few addresses cannot lock out every new client, and when many addresses
// hold one each, the session open longest makes room.
TEST_F(ServerApplicationTest, SessionsWithoutALoginHoldAtMostTheirShareOfTheTable) {
    App().MaxPreLoginSessions = 4;
    App().MaxPreLoginSessionsPerAddress = 0;
    std::vector<std::string> ended;
    std::map<std::string, std::shared_ptr<TServerUser>> held; // by user id
    const auto add = [&](const char* address) {
        auto user = App().AddUser(address);
        user->EndIdle = [&](TServerUser& u, const TSessionEnd& end) {
            EXPECT_EQ(end.Reason, TSessionEndReason::Displaced);
            ended.push_back(u.UserID);
            App().RemoveUser(u);
        };
        held[user->UserID] = user;
        return user->UserID;
    };
    const std::string a1 = add("10.0.0.1"), a2 = add("10.0.0.1"), a3 = add("10.0.0.1");
    const std::string b1 = add("10.0.0.2");
    const std::string refused =
        "The server has reached its limit of 4 sessions without a login; no new session is made";
    const auto listed = [&] {
        std::vector<std::string> ids;
        for (const auto& user : App().Users())
            ids.push_back(user->UserID);
        return ids;
    };
    // The address holding the most gains nothing by asking again.
    try {
        App().AddUser("10.0.0.1");
        ADD_FAILURE() << "a fifth session was made";
    } catch (const ESessionLimit& e) {
        EXPECT_STREQ(e.what(), refused.c_str());
    }
    // 3 against 1: the oldest of 10.0.0.1 makes room for the second of 10.0.0.2.
    const std::string b2 = add("10.0.0.2");
    EXPECT_EQ(ended, std::vector<std::string>{a1});
    EXPECT_EQ(listed(), (std::vector<std::string>{a2, a3, b1, b2}));
    // 2 against 2: neither takes from the other.
    EXPECT_THROW(App().AddUser("10.0.0.2"), ESessionLimit);
    EXPECT_THROW(App().AddUser("10.0.0.1"), ESessionLimit);
    // A new address takes from the one holding the oldest of the most.
    const std::string c1 = add("10.0.0.3");
    EXPECT_EQ(ended, (std::vector<std::string>{a1, a2}));
    EXPECT_EQ(listed(), (std::vector<std::string>{a3, b1, b2, c1}));
    // A session that logs in leaves the share and is never displaced: room without an end.
    held[b1]->IsLoggedIn = true;
    const std::string d1 = add("10.0.0.4");
    EXPECT_EQ(ended, (std::vector<std::string>{a1, a2}));
    EXPECT_EQ(listed(), (std::vector<std::string>{a3, b1, b2, c1, d1}));
    // One each: the session open longest makes room; then the next open longest.
    const std::string e1 = add("10.0.0.5");
    EXPECT_EQ(ended, (std::vector<std::string>{a1, a2, a3}));
    const std::string f1 = add("10.0.0.6");
    EXPECT_EQ(ended, (std::vector<std::string>{a1, a2, a3, b2}));
    EXPECT_EQ(listed(), (std::vector<std::string>{b1, c1, d1, e1, f1}));
    const auto lines = ServerLog();
    for (const auto& [id, address] : {std::pair{a1, "10.0.0.2"}, std::pair{a2, "10.0.0.3"},
                                      std::pair{a3, "10.0.0.5"}, std::pair{b2, "10.0.0.6"}}) {
        const std::string wanted = "L1 Session " + id +
                                   " ended without a login, to make room for a new session from "
                                   "the address " +
                                   std::string(address) + "; it lived 0 s";
        EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    }
}

TEST_F(ServerApplicationTest, AFullTableMakesRoomOnlyFromSessionsWithoutALogin) {
    App().MaxSessions = 4;
    App().MaxPreLoginSessions = 0;
    App().MaxPreLoginSessionsPerAddress = 0;
    std::vector<std::string> ended;
    std::vector<std::shared_ptr<TServerUser>> users;
    for (const char* address : {"10.0.0.5", "10.0.0.1", "10.0.0.1", "10.0.0.1"}) {
        users.push_back(App().AddUser(address));
        users.back()->EndIdle = [&](TServerUser& u, const TSessionEnd&) {
            ended.push_back(u.UserID);
            App().RemoveUser(u);
        };
    }
    users[0]->IsLoggedIn = true;
    users[1]->IsLoggedIn = true; // the oldest of 10.0.0.1 has a user: it keeps its place
    auto fresh = App().AddUser("10.0.0.2");
    EXPECT_EQ(ended, std::vector<std::string>{users[2]->UserID});
    EXPECT_EQ(App().Users(),
              (std::vector<std::shared_ptr<TServerUser>>{users[0], users[1], users[3], fresh}));
    // 1 and 1 without a login: the one open longest makes room.
    auto third = App().AddUser("10.0.0.3");
    EXPECT_EQ(ended, (std::vector<std::string>{users[2]->UserID, users[3]->UserID}));
    // Every session has a user: none makes room.
    fresh->IsLoggedIn = third->IsLoggedIn = true;
    try {
        App().AddUser("10.0.0.3");
        ADD_FAILURE() << "a fifth session was made";
    } catch (const ESessionLimit& e) {
        EXPECT_STREQ(e.what(),
                     "The server has reached its limit of 4 sessions; no new session is made");
    }
}

} // namespace
} // namespace eqir::test
