/*
 * Tests how a session handles the client's start-up event and the messages that follow it. The
 * start-up event compares the address the client reports with the local-installation setting and
 * the transport peer. It checks the client version against the server version or an accepted list,
 * then either logs in, answers a refusal message box or, with a verified updater, pushes that
 * updater. Each test writes a configuration, gets the application from App() or Rec(), adds a
 * session and drives it through TScriptedClient, whose Send returns the output items answered.
 * Rounds reset the session and then the application, so the next App() reads the configuration
 * just written.
 */
#include "application_fixture.h"
#include "output_item_print.h"

#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"

#include <filesystem>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// Answered through Client._ShowMessage when the address check refuses a start-up; the tests
// compare the whole "<|>"-separated string.
constexpr const char* kLocalRefusal =
    "Warning<|>It is impossible to connect to the eQIR3 server! Please check your settings."
    "<|>0<|>&Ok<|>";
// Answered when the version check refuses and no verified updater can be pushed instead, so the
// updater tests expect it too.
constexpr const char* kVersionRefusal =
    "Warning<|>It is impossible to connect to the eQIR3 server! Please check client "
    "version.<|>0<|>&Ok<|>";

/// A session that records the messages it receives and the thread state it got them in.
class RecordingUser : public TServerUser {
public:
    using TServerUser::TServerUser;
    // Each delivery is flattened into one "engine|uid|localId|mid|text|type" string. A whole
    // message compares as one value, and an empty engine shows as a leading "|", as in
    // "|1|3|9|refresh|5".
    void ReceiveMessage(const std::string& engine, const std::string& uid, std::int32_t localId,
                        const std::string& mid, const std::string& text,
                        const std::string& type) override {
        Received.push_back(engine + "|" + uid + "|" + std::to_string(localId) + "|" + mid + "|" +
                           text + "|" + type);
    }
    // Deliveries in arrival order; tests clear it between cases and count it after concurrent
    // broadcasts.
    std::vector<std::string> Received;
};

class RecordingApplication : public TServerApplication {
public:
    // Every session created by this application is a RecordingUser, which is what lets the message
    // tests static_cast the sessions AddUser returns.
    std::unique_ptr<TServerUser> CreateUser() override {
        return std::make_unique<RecordingUser>(this);
    }
};

class ClientStartupTest : public ApplicationFixture {
protected:
    // Created on first use and kept apart from the fixture's App(), so a test works with one
    // application or the other.
    RecordingApplication& Rec() {
        if (!rec)
            rec = std::make_unique<RecordingApplication>();
        return *rec;
    }
    // Releases the recording application in the destructor body, before the fixture base is torn
    // down.
    ~ClientStartupTest() override { rec.reset(); }

    std::unique_ptr<RecordingApplication> rec;
};

/// The host name of this thread's own UTS namespace set to "localhost" (which resolves to
/// 127.0.0.1) while the object lives, so that the host name's address is loopback whatever the
/// machine's name; Ready() is false where no namespace may be made (not root).
class TLoopbackHostName {
public:
    // The zeroed buffer and the size minus one keep the old name terminated. The && chain stops at
    // the first failure, so without a private UTS namespace the machine's name is never changed.
    // The 9 is the length of "localhost".
    TLoopbackHostName() {
        char name[256] = {};
        ready_ = ::gethostname(name, sizeof name - 1) == 0 && ::unshare(CLONE_NEWUTS) == 0 &&
                 ::sethostname("localhost", 9) == 0;
        old_ = name;
    }
    // Puts the saved name back inside the private namespace only when the change was made; on
    // failure nothing was touched.
    ~TLoopbackHostName() {
        if (ready_)
            ::sethostname(old_.data(), old_.size());
    }
    bool Ready() const { return ready_; }

private:
    bool ready_ = false;
    std::string old_;
};

TEST_F(ClientStartupTest, LocalInstallationServesOnlyThisMachine) {
    const std::string own = LocalIPv4Address();
    const struct {
        const char* name;
        std::string setting;
        std::string reported;
        std::string peer;
        bool accepted;
    } cases[] = {
        {"own address over loopback", "localhost", own, "127.0.0.1", true},
        {"setting in other letters", "LocalHost", own, "::1", true},
        {"numeric setting", "127.0.0.1", own, "127.0.0.1", true},
        {"reported loopback is not the resolved address", "localhost", "127.0.0.1", "127.0.0.1",
         own == "127.0.0.1"},
        {"reported foreign address", "localhost", "10.20.30.40", "127.0.0.1", false},
        {"own address claimed from another machine", "localhost", own, "10.20.30.40", false},
        {"no transport peer", "localhost", own, "", false},
        {"not a local installation", "10.0.0.5", "10.20.30.40", "10.20.30.40", true},
        {"empty setting", "", "10.20.30.40", "10.20.30.40", true},
    };
    for (const auto& c : cases) {
        // Each round writes its own setting; the application reading it is created anew by App()
        // after the previous round's reset.
        WriteConf("[General]\nIPAddress=" + c.setting + "\n");
        // Any client version is accepted, so only the address check can refuse.
        App().ClientVersions = "*";
        auto user = App().AddUser();
        TScriptedClient client(*user, c.peer);
        const auto out =
            client.Send("Client.OnClientInit", {{"IPAddress", c.reported}, {"Language", "de"}});
        EXPECT_EQ(user->IsLoggedIn, c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            EXPECT_EQ(out, (std::vector<TOutputItem>{{"Client._ShowMessage", kLocalRefusal}}))
                << c.name;
            // The language from the start-up values is stored even though the login is refused.
            EXPECT_EQ(user->Language, 3) << c.name; // German
            // Still not logged in: other events are dropped.
            EXPECT_TRUE(client.Send("Client.OnDictionaryWord", {{"Unilang", "k"}}).empty());
        }
        // The session goes before the application that created it, and the application is dropped
        // so the next round reads its fresh configuration.
        user.reset();
        app.reset();
    }
}

// Without "IPAddress" the links name the host name's address, which is loopback on many
// machines; the installation is still not local, and a remote engine logs in.
TEST_F(ClientStartupTest, AHostNameResolvingToLoopbackMakesNoLocalInstallation) {
    // Needs root: it gives this thread a host name resolving to loopback to show that, without a
    // setting, a loopback host address does not make the installation local.
    const TLoopbackHostName loopback;
    if (!loopback.Ready())
        GTEST_SKIP() << "no UTS namespace of its own for this thread (not root)";
    // Confirms the namespace took effect before any case relies on it.
    ASSERT_EQ(LocalIPv4Address(), "127.0.0.1");
    const struct {
        const char* name;
        std::string conf;
        bool accepted;
    } cases[] = {
        {"no setting", "[General]\nDebugMode=4\n", true},
        {"a configured local installation", "[General]\nIPAddress=localhost\n", false},
    };
    for (const auto& c : cases) {
        WriteConf(c.conf);
        App().ClientVersions = "*";
        auto user = App().AddUser();
        // The peer and reported address are both foreign, so only a local installation can refuse.
        TScriptedClient client(*user, "10.20.30.40");
        const auto out =
            client.Send("Client.OnClientInit", {{"IPAddress", "10.20.30.40"}, {"Language", "de"}});
        EXPECT_EQ(user->IsLoggedIn, c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            EXPECT_EQ(out, (std::vector<TOutputItem>{{"Client._ShowMessage", kLocalRefusal}}))
                << c.name;
        }
        user.reset();
        app.reset();
    }
}

TEST_F(ClientStartupTest, AddressAndVersionAreTakenFromTheFirstStartUp) {
    WriteConf("[General]\nIPAddress=10.0.0.5\n");
    auto user = App().AddUser();
    App().ServerVersion = "3.0.1.5";
    App().ClientVersions = "";
    TScriptedClient client(*user);
    client.Send("Client.OnClientInit", {{"IPAddress", "10.1.1.1"}, {"ClientVersion", "3.0.1.4"}});
    EXPECT_FALSE(user->IsLoggedIn);
    client.Send("Client.OnClientInit", {{"IPAddress", "10.2.2.2"}, {"ClientVersion", "3.0.1.5"}});
    EXPECT_FALSE(user->IsLoggedIn);
    EXPECT_EQ(user->IPAddress, "10.1.1.1");
    EXPECT_EQ(user->ClientVersion, "3.0.1.4");
    // The user information also shows the first reported address.
    EXPECT_NE(user->UserInfoSnapshot().find("IP Address: 10.1.1.1"), std::string::npos);
}

TEST_F(ClientStartupTest, VersionCheck) {
    const struct {
        const char* server;
        const char* accepted;
        const char* client;
        bool loggedIn;
    } cases[] = {
        {"3.0.1.5", "", "3.0.1.4", false},
        {"3.0.1.5", "", "3.0.1.5", true},
        {"3.0.1.5", "", "3.0.2.0", true},
        {"3.0.9.0", "", "3.0.10.0", true},  // newer, though smaller as text
        {"3.0.10.0", "", "3.0.9.0", false}, // older, though greater as text
        {"3.0.1.5", "", "", false},
        {"3.0.1.1", "", "3.0.1", false}, // missing parts are 0: older
        {"3.0.1.1", "", "3.0.1.1", true},
        {"3.0.1", "", "3.0.1.0", true},
        {"3.0.1.5", "*", "1.0", true},
        {"3.0.1.5", " * ", "", true},
        {"3.0.1.5", "3.0.1.4;3.0.1.5", "3.0.1", true}, // a part of the list counts
        {"3.0.1.5", "3.0.1.4;3.0.1.5", "3.0.2", false},
        {"3.0.1.5", "3.0.1.4;3.0.1.5", "", false},
    };
    // A non-loopback setting keeps the address check from refusing, so every outcome comes from
    // the version check.
    WriteConf("[General]\nIPAddress=10.0.0.5\n");
    for (const auto& c : cases) {
        auto user = App().AddUser();
        App().ServerVersion = c.server;
        App().ClientVersions = c.accepted;
        TScriptedClient client(*user);
        const auto out = client.Send("Client.OnClientInit",
                                     {{"ClientVersion", c.client}, {"WinUserName", "anna"}});
        // Labels each failure as "server [accepted] client".
        const std::string name = std::string(c.server) + " [" + c.accepted + "] " + c.client;
        EXPECT_EQ(user->IsLoggedIn, c.loggedIn) << name;
        if (c.loggedIn)
            EXPECT_TRUE(out.empty()) << name;
        else
            EXPECT_EQ(out, (std::vector<TOutputItem>{{"Client._ShowMessage", kVersionRefusal}}))
                << name;
    }
}

// The first App() only reads the default server version. After the reset, a [Versions] entry keyed
// by that version is written, and the next application takes its accepted client versions from
// that entry.
TEST_F(ClientStartupTest, AcceptedVersionsComeFromTheSectionOfTheServerVersion) {
    App();
    const std::string version = App().ServerVersion;
    ASSERT_FALSE(version.empty());
    app.reset();
    WriteConf("[General]\nIPAddress=10.0.0.5\n[Versions]\n" + version + "=2.9.9.9\n");
    EXPECT_EQ(App().ClientVersions, "2.9.9.9");
    auto user = App().AddUser();
    TScriptedClient(*user).Send("Client.OnClientInit", {{"ClientVersion", "2.9.9.9"}});
    EXPECT_TRUE(user->IsLoggedIn);
}

TEST_F(ClientStartupTest, LoginIsLoggedWithTheUserInformation) {
    WriteConf("[General]\nIPAddress=10.0.0.5\n");
    App().ClientVersions = "*";
    auto user = App().AddUser();
    TScriptedClient(*user).Send(
        "Client.OnClientInit",
        {{"IPAddress", "10.1.1.1"}, {"WinUserName", "anna"}, {"WinDomainName", "OFFICE"}});
    ASSERT_TRUE(user->IsLoggedIn);
    const std::string info = user->UserID + "=" + GetConfFileName() +
                             "\r\nIP Address: 10.1.1.1\r\nWindows domain: OFFICE\\anna";
    EXPECT_EQ(user->UserInfoSnapshot(), info);
    // Inside a log entry its lines end with LF alone.
    EXPECT_EQ(ServerLog().back(), "L0 UID = " + user->UserID +
                                      " Logged in \n\nUser Information: \n" +
                                      StringReplace(info, "\r\n", "\n") + "\n");
}

// ---------------------------------------------------------------- the updater

class UpdaterTest : public ClientStartupTest {
protected:
    // Each test gets a second configuration file whose UpdateDir names an empty update folder;
    // Conf points the server at it through FMConfigFile.
    UpdaterTest() {
        root.Write("config/fm.conf", "[Location]\nUpdateDir=" + root.File("update") + "\n");
        fs::create_directories(root.File("update"));
    }
    // Copies a fixture updater to update/tc.exe, overwriting the previous round's file so each
    // case sees only its own fixture.
    void Install(const std::string& fixture) {
        fs::copy_file(std::string(EQIR_FIXTURES_DIR) + "/server/" + fixture,
                      root.File("update/tc.exe"), fs::copy_options::overwrite_existing);
    }
    // The versions text is appended verbatim after [Versions], so callers end each entry with a
    // newline.
    void Conf(const std::string& versions) {
        WriteConf("[General]\nIPAddress=10.0.0.5\n[Location]\nFMConfigFile=" +
                  root.File("config/fm.conf") + "\n[Versions]\n" + versions);
    }
    std::vector<TOutputItem> StartOutdated(std::shared_ptr<TServerUser>& user) {
        App().ServerVersion = "3.0.1.5";
        App().ClientVersions = "";
        user = App().AddUser();
        TScriptedClient client(*user);
        return client.Send("Client.OnClientInit",
                           {{"ClientVersion", "3.0.1.0"}, {"LocalDir", "C:\\eqir\\"}});
    }
};

// A digest matching the installed file lets the session push it. The client receives it into
// LocalDir as update.exe, starts it, and calls back OnClientDone, in that order, without logging
// in.
TEST_F(UpdaterTest, AVerifiedUpdaterIsPushedAndCanBeFetched) {
    Install("updater_marked.exe");
    Conf("UpdaterSHA256=" + SHA256FileHex(root.File("update/tc.exe")) + "\n");
    std::shared_ptr<TServerUser> user;
    const auto out = StartOutdated(user);
    const std::string server = root.File("update/tc.exe");
    EXPECT_EQ(out,
              (std::vector<TOutputItem>{{"Client._ReceiveFile", "C:\\eqir\\update.exe<|>" + server +
                                                                    "<|>ServerUser_OnSendFiles"},
                                        {"Client._StartURL", "C:\\eqir\\update.exe"},
                                        {"Client._Callback", "OnClientDone"}}));
    // Pushing the updater is not a login.
    EXPECT_FALSE(user->IsLoggedIn);
    // The client then fetches it, though it lies outside its session folder.
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("tc.exe", "FILE", server)),
              root.Read("update/tc.exe"));
}

// Each case must fall back to the version refusal: no digest, a digest of 64 'a' that does not
// match, a foreign fixture with its own correct digest, or a marked fixture with its correct
// digest but a different required mark.
TEST_F(UpdaterTest, AnUnverifiedUpdaterIsNeverPushed) {
    const struct {
        const char* name;
        const char* fixture;
        std::string versions;
    } cases[] = {
        {"no digest set", "updater_marked.exe", ""},
        {"another digest", "updater_marked.exe", "UpdaterSHA256=" + std::string(64, 'a') + "\n"},
        {"foreign company", "updater_foreign.exe", "UpdaterSHA256=*\n"},
        {"other marks required", "updater_marked.exe",
         "UpdaterSHA256=*\nUpdaterSoftwareIDMark=SOMETHING-ELSE\n"},
    };
    for (const auto& c : cases) {
        Install(c.fixture);
        std::string versions = c.versions;
        const std::string digest = SHA256FileHex(root.File("update/tc.exe"));
        // The replacement below only yields a valid entry if the digest has the 64 hex characters
        // of SHA-256.
        ASSERT_EQ(digest.size(), 64u);
        // "=*" is a placeholder for the real digest: "UpdaterSHA256=*\n" becomes
        // "UpdaterSHA256=<64 hex>\n", replacing just the character after the '='.
        if (auto star = versions.find("=*"); star != std::string::npos)
            versions.replace(star + 1, 1, digest);
        Conf(versions);
        std::shared_ptr<TServerUser> user;
        EXPECT_EQ(StartOutdated(user),
                  (std::vector<TOutputItem>{{"Client._ShowMessage", kVersionRefusal}}))
            << c.name;
        EXPECT_FALSE(user->IsLoggedIn) << c.name;
        user.reset();
        app.reset();
    }
}

TEST_F(UpdaterTest, AnUpdaterOfAnotherVersionIsNotPushed) {
    Install("updater_marked.exe");
    Conf("UpdaterSHA256=" + SHA256FileHex(root.File("update/tc.exe")) + "\n");
    App().ServerVersion = "3.0.1.6";
    auto user = App().AddUser();
    const auto out =
        TScriptedClient(*user).Send("Client.OnClientInit", {{"ClientVersion", "3.0.1.0"}});
    EXPECT_EQ(out, (std::vector<TOutputItem>{{"Client._ShowMessage", kVersionRefusal}}));
}

// ---------------------------------------------------------------- messages

TEST_F(ClientStartupTest, MessagesBelowTypeFourStayWithTheSender) {
    // The recording application must exist before sessions are added so that they are
    // RecordingUsers.
    Rec();
    auto a = Rec().AddUser(), b = Rec().AddUser();
    a->IsLoggedIn = b->IsLoggedIn = true;
    TScriptedClient ca(*a), cb(*b);
    // Types below four go back to the sender only. An empty type or "2" log nothing, while the
    // non-numeric "abc" is still delivered but adds one error line.
    const struct {
        const char* type;
        std::string expected;
        bool errorLogged;
    } cases[] = {{"", "E|7|12|M1|hello|", false},
                 {"abc", "E|7|12|M1|hello|abc", true},
                 {"2", "E|7|12|M1|hello|2", false}};
    for (const auto& c : cases) {
        // Valid because Rec()'s factory makes every session a RecordingUser.
        auto& ra = static_cast<RecordingUser&>(*a);
        ra.Received.clear();
        // The count before sending lets the check require exactly one new line, not merely some
        // error in the log.
        const std::size_t before = DefaultLog().size();
        ca.Send("Client.OnMessage", {{"NameEngine", "E"},
                                     {"UID", "7"},
                                     {"LocalID", "12"},
                                     {"MID", "M1"},
                                     {"MString", "hello"},
                                     {"MType", c.type}});
        EXPECT_EQ(ra.Received, std::vector<std::string>{c.expected}) << c.type;
        const auto log = DefaultLog();
        // The error counts as logged only if exactly one line was added and it starts with the
        // InternalOnMessage prefix.
        EXPECT_EQ(log.size() == before + 1 &&
                      log.back().rfind("L1 Error in InternalOnMessage : ", 0) == 0,
                  c.errorLogged)
            << c.type;
        if (!c.errorLogged) {
            EXPECT_EQ(log.size(), before) << c.type;
        }
    }
    // The other session's next event would collect any broadcast; it finds none.
    cb.Send("Client.OnClientIdle");
    EXPECT_TRUE(static_cast<RecordingUser&>(*b).Received.empty());
}

// Type five goes to every live session: the sender at once, another session only when its next
// event runs under its own lock, and a removed session never.
TEST_F(ClientStartupTest, BroadcastsReachEveryLiveSessionUnderItsOwnLock) {
    auto a = Rec().AddUser(), b = Rec().AddUser(), gone = Rec().AddUser();
    a->IsLoggedIn = b->IsLoggedIn = true;
    auto& ra = static_cast<RecordingUser&>(*a);
    auto& rb = static_cast<RecordingUser&>(*b);
    // Removed before the broadcast, so it is no longer among the live sessions.
    Rec().RemoveUser(*gone);
    TScriptedClient ca(*a), cb(*b);
    ca.Send("Client.OnMessage",
            {{"UID", "1"}, {"MID", "9"}, {"MString", "refresh"}, {"MType", "5"}, {"LocalID", "3"}});
    EXPECT_EQ(ra.Received, std::vector<std::string>{"|1|3|9|refresh|5"});
    // The other session gets it with its next event, on its own lock.
    EXPECT_TRUE(rb.Received.empty());
    cb.Send("Client.OnClientIdle");
    EXPECT_EQ(rb.Received, std::vector<std::string>{"|1|3|9|refresh|5"});
    EXPECT_TRUE(static_cast<RecordingUser&>(*gone).Received.empty());
    // Even running an event directly on the removed session delivers nothing to it.
    gone->IExecuteEvent("", "", "", "Client.OnClientIdle", "");
    EXPECT_TRUE(static_cast<RecordingUser&>(*gone).Received.empty());
}

// Each thread broadcasts type four 200 times from its own session. Both joins returning shows no
// deadlock. After each session's idle event collects what is pending, each must hold 2 × 200 = 400
// messages: its own and the other's.
TEST_F(ClientStartupTest, ConcurrentBroadcastsBetweenTwoSessionsNeverDeadlockNorRace) {
    auto a = Rec().AddUser(), b = Rec().AddUser();
    a->IsLoggedIn = b->IsLoggedIn = true;
    constexpr int kRounds = 200;
    // The session pointer is taken by value so each thread keeps its session alive while it runs.
    auto broadcast = [](std::shared_ptr<TServerUser> user, const std::string& from) {
        TScriptedClient client(*user);
        for (int i = 0; i < kRounds; ++i)
            client.Send("Client.OnMessage", {{"UID", from}, {"MType", "4"}});
    };
    std::thread ta(broadcast, a, "a"), tb(broadcast, b, "b");
    ta.join();
    tb.join();
    // Pending broadcasts from the other thread arrive only with an event of the receiving session.
    TScriptedClient(*a).Send("Client.OnClientIdle");
    TScriptedClient(*b).Send("Client.OnClientIdle");
    for (const auto& [user, from] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
        const auto& got = static_cast<RecordingUser&>(*user).Received;
        EXPECT_EQ(got.size(), 2u * kRounds) << from;
    }
}

// A "startup" message from another engine answers empty and logs nothing. A "clienterror" message
// is logged at level 3 with its parameters, the password value replaced by eight asterisks
// whatever its length ("top" becomes "********").
TEST_F(ClientStartupTest, ClientErrorsAreLoggedAndOtherEngineMessagesIgnored) {
    auto user = App().AddUser();
    const std::size_t before = ServerLog().size();
    EXPECT_EQ(user->IOnMessage("startup", "a=1"), "");
    EXPECT_EQ(ServerLog().size(), before);
    EXPECT_EQ(user->IOnMessage("clienterror", "Code=5||Password=top"), "");
    EXPECT_EQ(ServerLog().back(), "L3 UID: " + user->UserID +
                                      " OnMessage   clienterror\n\nInput parameters \n"
                                      "Code=5||Password=********");
}

} // namespace
} // namespace eqir::test
