/*
 * Tests how a logged-in session reads and writes its INPUT values, and how it writes to its own
 * log and to the server log. It also checks that each session gets a number, a log file and a work
 * folder under the test root. INPUT is filled the way an event fills it, by parsing encoded values
 * from a memory stream, and the session-log entries that each read adds are collected to check
 * what it logged. Further cases cover path checks against the work folder and the client-init
 * event that logs a session in.
 */
#include "session_fixture.h"

#include "platform/paths.h"
#include "platform/sysutils.h"

#include <filesystem>

namespace eqir::test {
namespace {

class SessionInputTest : public SessionFixture {
protected:
    SessionInputTest() { user = NewLoggedInSession(); }

    /// Loads INPUT as an event would and returns the session-log entries the call added.
    template <class F>
    auto WithInput(const TValues& values, F&& read) {
        TMemoryTextStream s;
        s.Lines.SetText(EncodeEventValues(values));
        // Cleared first so that values left by an earlier call in the same test do not remain.
        user->Input.Clear();
        user->ParsingStream(s);
        // Counted after parsing, so only the entries written by the read itself are returned.
        const std::size_t before = SessionLogOf(*user).size();
        auto result = read(*user);
        auto log = SessionLogOf(*user);
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
        return std::make_pair(result, log);
    }

    std::string Entry(const std::string& text) const {
        // A level 1 entry as the session log holds it, with the space and line break the log
        // appends.
        return "L1 UID: " + user->UserID + " " + text + " \n";
    }

    std::unique_ptr<TServerUser> user;
};

TEST_F(SessionInputTest, GetInputBoolIsTrueForOneAndTrueInAnyCase) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"1", true},   {"yes", false},
                 {"0", false},   {"", false},    {" 1", false},  {"-1", false}};
    for (const auto& c : cases) {
        // The value is stored as "Flag" and asked for as "flag", so names match without regard to
        // case. Only "1" and "true" in any case count as true, and " 1" is not trimmed.
        auto [b, log] = WithInput({{"Flag", c.value}}, [](TServerUser& u) { return u.GetInputBool("flag"); });
        EXPECT_EQ(b, c.expected) << c.value;
        EXPECT_TRUE(log.empty()) << c.value;
    }
    auto [missing, log] = WithInput({}, [](TServerUser& u) { return u.GetInputBool("Nope"); });
    EXPECT_FALSE(missing);
    // A missing name gives false and logs this exact text.
    EXPECT_EQ(log, std::vector<std::string>{Entry("Could not found INPUT parameter \"Nope\"")});
}

TEST_F(SessionInputTest, GetInputIntConvertsOrLogsAndGivesZero) {
    const struct {
        const char* value;
        std::int32_t expected;
        bool logged;
    } cases[] = {{"12", 12, false}, {" -3 ", -3, false}, {"$10", 16, false},
                 {"abc", 0, true},  {"", 0, true},       {"99999999999", 0, true}};
    // "$10" reads as hex, giving 16, and " -3 " is trimmed. Empty text, letters and a value past
    // the 32-bit range each give 0 and one log entry.
    for (const auto& c : cases) {
        auto [i, log] = WithInput({{"N", c.value}}, [](TServerUser& u) { return u.GetInputInt("N"); });
        EXPECT_EQ(i, c.expected) << c.value;
        EXPECT_EQ(log, c.logged ? std::vector<std::string>{Entry(
                                      "Could not convert INPUT parameter \"N\" into integer")}
                                : std::vector<std::string>{})
            << c.value;
    }
}

TEST_F(SessionInputTest, AValueThatIsNoTextIsLoggedAsNoBoolean) {
    auto [b, log] = WithInput({}, [](TServerUser& u) {
        // An array value cannot be read as a boolean, so the read logs a conversion error instead
        // of the missing-name text.
        u.SetInput("ARR", Variant::Array({1}));
        return u.GetInputBool("arr");
    });
    EXPECT_FALSE(b);
    EXPECT_EQ(log, std::vector<std::string>{
                       Entry("Could not convert INPUT parameter \"arr\" into boolean")});
}

TEST_F(SessionInputTest, SetInputReplacesTheFirstItemOrAppends) {
    WithInput({{"A", "1"}, {"A", "2"}}, [](TServerUser& u) {
        // Of the two A items only the first is replaced, with the name matched without regard to
        // case. B is new and is appended, which leaves three items.
        u.SetInput("a", "x");
        u.SetInput("B", 5);
        return 0;
    });
    ASSERT_EQ(user->Input.Count(), 3);
    EXPECT_EQ(user->GetInputStr("A"), "x");
    EXPECT_EQ(user->Input.Objects(1).Value, Variant("2"));
    EXPECT_EQ(user->GetInputInt("b"), 5);
}

TEST_F(SessionInputTest, LogWritesTextAndDetailByTheirRules) {
    const struct {
        const char* text;
        const char* detail;
        const char* sessionEntry; // after "UID: n "
        bool toServer;
    } cases[] = {
        {"Event", "Values", "Event\nValues", true},
        {"Event", "  ", "Event", true},
        {"", "Values", "Values", false},
        {" ", "Values", "Values", false},
        {"", "", "", false},
    };
    // Text and detail are joined by a line break in the session log. A blank detail is dropped.
    // Blank text sends nothing to the server log and leaves only the detail in the session entry.
    for (const auto& c : cases) {
        const std::size_t serverBefore = host.ServerLog().size();
        const std::size_t before = SessionLogOf(*user).size();
        user->Log(1, c.text, c.detail);
        const auto log = SessionLogOf(*user);
        ASSERT_EQ(log.size(), before + 1) << c.text << "|" << c.detail;
        EXPECT_EQ(log.back(), "L1 UID: " + user->UserID + " " + c.sessionEntry + " \n");
        const auto server = host.ServerLog();
        ASSERT_EQ(server.size(), serverBefore + (c.toServer ? 1 : 0));
        if (c.toServer) {
            EXPECT_EQ(server.back(), "L1 UID: " + user->UserID + " " + c.text);
        }
    }
    // At level 2, with the host's debug level unchanged, nothing is written, so the last entry is
    // still an earlier one.
    user->Log(2, "too detailed", "");
    EXPECT_EQ(SessionLogOf(*user).back().find("too detailed"), std::string::npos);
}

TEST_F(SessionInputTest, SecretsNeverReachTheEventLogsButReachTheHandler) {
    // Raised before the session is made, so that its log holds the input and output lists.
    host.DebugLevel = 3;
    auto logged = NewLoggedInSession();
    logged->SetUserHandler("Login", [](TServerUser& u) {
        u.AddOutput("edtPassword.Text", u.GetInputStr("Password"));
        u.AddOutput("lblUser.Caption", u.GetInputStr("User"));
    });
    TScriptedClient client(*logged);
    const auto out = client.Send("Login", {{"User", "anna"}, {"Password", "hunter2"}, {"NewPIN", "4711"}});
    EXPECT_EQ(out[0].Value, "hunter2");
    const std::string log = ReadFile(logged->GetLogFileName());
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("4711"), std::string::npos);
    // Password and NewPIN are masked in the logged input, and so is the edtPassword.Text output,
    // while the handler still read the real password.
    EXPECT_NE(log.find("Password\n********\n;\nNewPIN\n********\n"), std::string::npos);
    EXPECT_NE(log.find("edtPassword.Text\n********\n;\nlblUser.Caption\nanna\n"),
              std::string::npos);
}

TEST_F(SessionInputTest, EachSessionHasItsNumberLogFileAndWorkFolder) {
    auto second = NewSession();
    // Sessions are numbered one after another in the order they are made.
    EXPECT_EQ(std::stoll(second->UserID), std::stoll(user->UserID) + 1);
    EXPECT_EQ(second->GetLogFileName(),
              root.Path() + "/log/eqir3-server_" + RunLogMark() + "_" + second->UserID + ".log");
    const std::string temp = second->TempDir;
    // An rfind at position 0 tests that the folder name starts with data/temp/000 under the root.
    EXPECT_EQ(temp.rfind(root.Path() + "/data/temp/000", 0), 0u);
    EXPECT_EQ(temp.back(), '/');
    EXPECT_TRUE(DirectoryExists(temp));
    EXPECT_NE(temp, user->TempDir);
    // Destroying the session removes its work folder.
    second.reset();
    EXPECT_FALSE(DirectoryExists(temp));
}

TEST_F(SessionInputTest, AConfiguredLogFolderWithoutItsSlashStillHoldsTheSessionLog) {
    // The configured LogDir has no trailing slash, yet the session log still goes inside that
    // folder. The config is written before the session is made.
    root.Write("config/eqir3-server.conf", "[Location]\nLogDir=" + root.Path() + "/sessions\n");
    auto session = NewSession();
    EXPECT_EQ(session->GetLogFileName(),
              root.Path() + "/sessions/eqir3-server_" + RunLogMark() + "_" + session->UserID +
                  ".log");
}

TEST_F(SessionInputTest, CanAccessPathOnlyInsideTheWorkFolder) {
    root.Write("outside.txt", "x");
    // A link inside the work folder that points at the root, so a path through it leads out of the
    // folder.
    std::filesystem::create_symlink(root.Path(), user->TempDir + "link");
    const std::string inside = user->TempDir + "a.txt";
    const struct {
        std::string path;
        bool expected;
    } cases[] = {
        {inside, true},
        {user->TempDir, true},
        {StringReplace(inside, "/", "\\"), true},
        {user->TempDir + "../outside.txt", false},
        {root.File("outside.txt"), false},
        {user->TempDir + "link/outside.txt", false},
        {ExcludeTrailingPathDelimiter(user->TempDir) + "x/a.txt", false},
    };
    // Backslashes are taken as separators. A path is refused when ".." climbs out of the folder,
    // when it lies elsewhere under the root, when it goes through the link, or when it only shares
    // the folder's name as a prefix.
    for (const auto& c : cases)
        EXPECT_EQ(user->CanAccessPath(c.path), c.expected) << c.path;
}

TEST_F(SessionInputTest, LoggedInTakesTheUserNamesAndWritesTheLoginText) {
    auto session = NewSession();
    session->IPAddress = "10.0.0.5";
    // The client-init event logs the session in and stores the Windows user and domain.
    TScriptedClient(*session).Send("Client.OnClientInit",
                                   {{"WinUserName", "anna"}, {"WinDomainName", "LAB"}});
    EXPECT_TRUE(session->IsLoggedIn);
    const std::string info = session->UserID + "=" + GetConfFileName() +
                             "\r\nIP Address: 10.0.0.5\r\nWindows domain: LAB\\anna";
    EXPECT_EQ(session->GetUserInfo(), info);
    EXPECT_EQ(host.ServerLog().back(), "L0 UID = " + session->UserID +
                                           " Logged in \r\n\r\nUser Information: \r\n" + info +
                                           "\r\n");
}

} // namespace
} // namespace eqir::test
