// What keeps the server's own send from filing an application twice or losing the office's
// receipt: a second session while the first one transmits, a mark that cannot be written, a
// receipt the database refuses, and the marks a start decides.

#include "office_send_fixture.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace eqir::test {
namespace {

/// What the user is told of an application settled by the receipt of its transmission that
/// started at a time the test does not know.
::testing::AssertionResult SettledBox(const std::string& box) {
    const std::string head =
        "Information: The office has this filing: the receipt of its transmission started at ";
    const std::string tail = " is stored with the application now. It was not sent again.";
    if (box.size() == head.size() + 19 + tail.size() && box.rfind(head, 0) == 0 &&
        box.compare(box.size() - tail.size(), tail.size(), tail) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << box;
}

class SendGuardTest : public OfficeSendTest {
protected:
    /// The text of the last message box, empty without one.
    std::string LastBox() {
        if (client->MessageBoxes().empty())
            return {};
        const std::vector<std::string> box = SplitArray(client->MessageBoxes().back().Value);
        return box.size() < 2 ? std::string() : box[0] + ": " + box[1];
    }
    std::string Database() { return user->Database->DatabasePath; }
    /// The user's Send once more, as a new run after the last one ended: the pre-send warning
    /// shows again, and the send runs from the client's answer to it. Returns the message boxes
    /// it brought.
    std::size_t SendAgain() {
        client->Send(MassCommandEvent); // the last run's end
        const std::size_t before = client->MessageBoxes().size();
        State().FirstPass = true;
        SendFromTheMainWindow();
        return client->MessageBoxes().size() - before;
    }
};

// A second session that sends the server's send callback while the first session's send waits
// for the office's receipt: refused before any handler, the first send's mark and lock stay
// its own, and the office is asked for one filing.
TEST_F(SendGuardTest, AFollowUpOfASessionThatDidNotPressSendFilesNothing) {
    TFakeOffice office(Office());
    office.Hold(TZazeType::Receipt);
    AddSignedForm(office.URL());
    Configure();
    std::unique_ptr<TUser> second = SecondSession();
    TScriptedClient secondClient(*second);
    secondClient.Send("FMFrmMain_mniLegalInfo_OnClick"); // sets its language

    std::thread first([&] { SendFromTheMainWindow(); });
    TReleaseAndJoin join{office, first};
    ASSERT_TRUE(WaitUntil([&] { return office.Holding() == 1; }));

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(secondClient.Send("FMFrmMain_ExecMain_PostponedSendParams"),
                  std::vector<TOutputItem>{});
    // Nor does the executor send for a session whose state names the form but that holds no
    // lock on it.
    second->ExecState.LockedFormID = FormId;
    auto& secondExecutor = static_cast<TExecMain&>(*second->Executor);
    EXPECT_EQ(secondExecutor.PostponedSendParams(*second, second->Options->DatabaseFolder + "/",
                                                 second->Options->CADir, 2, FormId, office.URL(),
                                                 ""),
              "The application was not sent: it is not being sent from this window.");
    // The running send's mark is no crash's: nobody is told of an interruption.
    EXPECT_EQ(InterruptedSendNotice(Database(), FormId).Verdict, TSendMarkVerdict::Running);
    const auto mark = ReadSendMark(Database(), FormId);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->State, TSendMarkState::Transmitting);
    std::string holder;
    EXPECT_FALSE(admin->CheckFormLock(FormId, holder)) << "the first session keeps its lock";
    EXPECT_EQ(office.Holding(), 1);

    office.Release();
    first.join();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(LastBox(), "") << "the first user sees nothing wrong";
    EXPECT_FALSE(ReadSendMark(Database(), FormId));
}

// A transmission whose mark cannot be written (a plain file stands where the mark's folder
// should be) is not started: the office hears nothing and the application stays ready.
TEST_F(SendGuardTest, ASendThatCannotBeMarkedTellsTheOfficeNothing) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    const std::string folder = ExtractFileDir(SendMarkFile(Database(), FormId));
    fs::create_directories(ExtractFileDir(folder));
    std::ofstream(folder) << "not a folder";
    SendFromTheMainWindow();

    EXPECT_EQ(office.Requests().size(), 0u);
    EXPECT_EQ(Status(), "R");
    EXPECT_NE(LastBox().find("The transmission could not be marked as started"),
              std::string::npos)
        << LastBox();
}

// The office's receipt was accepted, then the database refused it and it could not be kept for
// the next send either: it stays beside the mark, and the next send stores it instead of filing
// the application again.
TEST_F(SendGuardTest, AnAcceptedReceiptNeitherStoredNorKeptIsNeverDropped) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    RefuseReceiptRecords();
    const std::string package = JoinPath(user->Options->DatabaseFolder, "pkg.zg1");
    Executor().BeforeReceiptStore = [&] {
        fs::remove(package); // nor can the receipt be kept with its package's digest
        throw Exception("The database refuses the receipt");
    };
    SendFromTheMainWindow();
    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    EXPECT_NE(LastBox().find("The database refuses the receipt"), std::string::npos) << LastBox();
    const auto mark = ReadSendMark(Database(), FormId);
    ASSERT_TRUE(mark) << "the mark stays with the receipt in hand";
    EXPECT_TRUE(ReceiptInHandFor(*mark));

    Executor().BeforeReceiptStore = {};
    EXPECT_EQ(SendAgain(), 1u);

    EXPECT_EQ(Begins(office), 1) << "filed once";
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    EXPECT_TRUE(SettledBox(LastBox()));
}

// A receipt in hand that the database refuses twice: each send says the office has the filing,
// nothing goes to the office, and the receipt stays until the database takes it.
TEST_F(SendGuardTest, AReceiptInHandTheDatabaseRefusesIsNeverReportedMissing) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ASSERT_NO_FATAL_FAILURE(WriteMark(TSendMarkState::Transmitting, [](TSendMark& mark) {
        mark.Retry = 3;
        mark.PackageDigest = "d1";
    }));
    std::string error;
    ASSERT_TRUE(
        KeepMarkedReceipt(Database(), FormId, root.Write("in-hand.rpt", Receipt()), error, "d1"))
        << error;
    // The database refuses every stored file while REFUSING holds a row.
    Exec("CREATE TABLE REFUSING (ON_ SMALLINT)");
    Exec("CREATE EXCEPTION E_DISK_FULL 'The disk is full'");
    admin->Commit();
    Exec("CREATE TRIGGER REFUSE_FILES FOR DIRECTORY ACTIVE BEFORE INSERT AS BEGIN IF (EXISTS "
         "(SELECT 1 FROM REFUSING)) THEN EXCEPTION E_DISK_FULL; END");
    admin->Commit();
    Exec("INSERT INTO REFUSING (ON_) VALUES (1)");
    admin->Commit();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(SendAgain(), 1u);
        EXPECT_EQ(Begins(office), 0) << "the office is not sent the application again";
        EXPECT_EQ(Status(), "R");
        EXPECT_EQ(LastBox().rfind("Warning: The office has this filing: the receipt of its last "
                                  "transmission (started 2026-12-14 14:00:00) is in hand but "
                                  "could not be stored",
                                  0),
                  0u)
            << LastBox();
        EXPECT_NE(LastBox().find("The disk is full"), std::string::npos) << LastBox();
        const auto after = ReadSendMark(Database(), FormId);
        ASSERT_TRUE(after);
        EXPECT_TRUE(ReceiptInHandFor(*after));
    }

    Exec("DELETE FROM REFUSING");
    admin->Commit();
    EXPECT_EQ(SendAgain(), 1u);
    EXPECT_EQ(Begins(office), 0);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    // The mark's package ("d1") is not the one signed now: the user hears what was filed.
    EXPECT_EQ(LastBox(), "Information: The office has the package of this application sent at "
                         "2026-12-14 14:00:00: its receipt is stored with the application now, "
                         "which is filed. The changes signed since were not sent.");
}

/// A TCP listener on loopback that counts the connections made to it and closes each at once.
class TCountingListener {
public:
    TCountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const bool ok = fd_ >= 0 &&
                        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                        ::listen(fd_, 8) == 0 &&
                        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        EXPECT_TRUE(ok);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (int peer; (peer = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                ++accepted_;
                ::close(peer);
            }
        });
    }
    ~TCountingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    unsigned short Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A start decides the marks of its own databases only: a mark naming another database is
// logged and left alone, and the server never attaches to it.
TEST_F(SendGuardTest, AStartOpensOnlyTheDatabasesOfItsConfiguration) {
    AddSignedForm("https://office.invalid/");
    root.Write("config/eqir3-server.conf", "[Location]\nDataBaseProduction=" + Database() + "\n");
    TCountingListener listener;
    TSendMark foreign;
    foreign.DatabasePath =
        "inet://127.0.0.1:" + std::to_string(listener.Port()) + "/" + root.File("other.fdb");
    foreign.FormID = FormId;
    TSendMark own = foreign;
    own.DatabasePath = Database();
    own.Retry = 3;
    std::string error;
    ASSERT_TRUE(WriteSendMark(foreign, error)) << error;
    ASSERT_TRUE(WriteSendMark(own, error)) << error;
    TApplicationLogger log;
    log.SetFileName(root.File("start.log"));

    RecoverInterruptedSends(&log);

    EXPECT_EQ(listener.Accepted(), 0);
    const std::string logged = ReadFileBytes(root.File("start.log"));
    EXPECT_NE(logged.find("Interrupted send: the mark " + SendMarkFile(foreign.DatabasePath, FormId) +
                          " names the database " + foreign.DatabasePath +
                          ", which is none of this server's; it is left alone"),
              std::string::npos)
        << logged;
    const auto left = ReadSendMark(foreign.DatabasePath, FormId);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->State, TSendMarkState::Transmitting);
    // The configured database's mark is decided as before.
    const auto decided = ReadSendMark(Database(), FormId);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->State, TSendMarkState::Interrupted);
}

} // namespace
} // namespace eqir::test
