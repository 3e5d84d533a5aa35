// The real eqir3-server, its sends posted by a zeep client, sending through the fake office and
// killed outright while the office holds its first transmission: after a new start the interrupted send is counted and never
// sent again, and the sends queued behind it go out once each.

#include "gateway/sending/send_fixture.h"

#include "gateway/images/image_fixtures.h"
#include "gateway/sending/pms_send.h"
#include "main/server_process.h"
#include "support/database/firebird_server.h"
#include "support/text_count.h"

#include "platform/sysutils.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace eqir {
namespace {

namespace fs = std::filesystem;

/// Sets the sanitizer's options of the programs started while it lives to skip the leak check.
/// A program that exits while its transmission is held past the stop's grace still has that
/// thread's OpenSSL and thread-local state in use, which a leak scan that does not read
/// thread-local storage reports; only such a run goes without it.
class TNoLeakCheckForChildren {
public:
    TNoLeakCheckForChildren() {
        const char* old = std::getenv("ASAN_OPTIONS");
        if (old)
            saved_ = old;
        had_ = old != nullptr;
        ::setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    ~TNoLeakCheckForChildren() {
        if (had_)
            ::setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    TNoLeakCheckForChildren(const TNoLeakCheckForChildren&) = delete;
    TNoLeakCheckForChildren& operator=(const TNoLeakCheckForChildren&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

class SendProcessTest : public test::SendFixture {
protected:
    SendProcessTest() {
        // The fixture's root is the program's root: its configuration, databases and data.
        fs::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", root.File("bin/eqir3-server"),
                      fs::copy_options::overwrite_existing);
        const std::string conf = root.Read("config/eqir3-server.conf");
        root.Write("config/eqir3-server.conf", "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\n"
                                               "BoundPortsFile=" + test::PortsFile(root) + "\n" + conf);
    }
    ~SendProcessTest() override {
        if (pid > 0) {
            test::SignalChild(pid, SIGKILL);
            test::WaitServer(pid);
        }
    }

    /// Starts the program; its SOAP port.
    int StartProgram() {
        fs::remove(test::PortsFile(root));
        pid = test::StartServer(root.File("bin/eqir3-server"), {"/A", "/Q"});
        int port = 0;
        EXPECT_TRUE(test::WaitUntil(
            [&] { return (port = test::BoundPort(root, KeySOAPPort)) != 0; },
            4 * test::kWaitBound));
        return port;
    }
    void KillProgram(int signal) {
        test::SignalChild(pid, signal);
        const int code = test::WaitServer(pid);
        if (signal == SIGTERM) {
            EXPECT_EQ(code, 0);
        }
        pid = -1;
    }
    std::vector<std::string> Records() {
        std::vector<std::string> names;
        for (const std::string& name : QueueFiles())
            if (name.ends_with(".rec"))
                names.push_back(name);
        return names;
    }
    /// The error id of a send posted by the zeep client.
    std::string SendTo(int port, int formId) { return ErrorId(SendByZeep(port, formId)); }

    /// Starts the program, posts a send of each form and waits until the office holds the first.
    /// Without `leakCheck` that run of the program skips the sanitizer's leak check.
    void StartSendingAndHold(const std::vector<int>& forms, bool leakCheck = true) {
        // The program opens the embedded database itself.
        db.reset();
        int port = 0;
        if (leakCheck) {
            port = StartProgram();
        } else {
            const TNoLeakCheckForChildren noLeakCheck;
            port = StartProgram();
        }
        ASSERT_NE(port, 0);
        for (int form : forms)
            EXPECT_EQ(SendTo(port, form), "-1") << form;
        ASSERT_TRUE(test::WaitUntil([&] { return office->Holding() == 1; }));
    }
    /// Starts the program again, lets it empty its queue, stops it and reopens the database.
    void RestartUntilQueueEmpty() {
        const int port = StartProgram();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(test::WaitUntil([&] { return Records().empty(); }));
        KillProgram(SIGTERM);
        db = test::ConnectTestDatabase(demoPath);
    }
    /// The queue holds no record, and the office ended one transaction (a filing).
    bool QueueEmptyAfterOneFiling() {
        const auto sessions = Sessions();
        return Records().empty() &&
               std::count_if(sessions.begin(), sessions.end(),
                             [](const auto& s) { return s.second.Ended; }) == 1;
    }
    std::string Retries(int form) {
        return Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", form);
    }

    pid_t pid = -1;
};

TEST_F(SendProcessTest, AKilledServerNeverSendsTheInterruptedApplicationAgain) {
    for (int form : {491, 492, 493})
        AddApplication(form, 'R', 1, "");
    office->Hold(TZazeType::Data);
    ASSERT_NO_FATAL_FAILURE(StartSendingAndHold({491, 492, 493}));
    EXPECT_EQ(Records().size(), 3u);
    KillProgram(SIGKILL);
    office->Release();

    ASSERT_NO_FATAL_FAILURE(RestartUntilQueueEmpty());
    EXPECT_EQ(Status(491), "R");
    EXPECT_EQ(Retries(491), "1");
    const std::string debug = StoredBytes(491, "package.tmp");
    EXPECT_NE(debug.find(SendInterruptedText), std::string::npos) << debug;
    for (int form : {492, 493}) {
        EXPECT_EQ(Status(form), "C") << form;
        EXPECT_EQ(Retries(form), "0") << form;
    }
    // One transaction for each application: the interrupted one was not begun again.
    const auto order = TransactionOrder();
    ASSERT_EQ(order.size(), 3u);
    const auto sessions = Sessions();
    EXPECT_FALSE(sessions.at(order[0]).Ended);
    EXPECT_EQ(sessions.at(order[1]).Blob, StoredBytes(492, "package.zg1"));
    EXPECT_EQ(sessions.at(order[2]).Blob, StoredBytes(493, "package.zg1"));
    const std::string log = root.Read("log/eqir3-server.log");
    EXPECT_EQ(log.find(P12Password), std::string::npos);
}

// One crash refuses one send: the start counts the cut-off transmission, the PMS reads in the
// information's transmission log that it may have reached the office, and its next send files.
TEST_F(SendProcessTest, AfterAKillDuringTheDataOnePmsSendFilesTheApplication) {
    AddApplication(494, 'R', 1, "");
    office->Hold(TZazeType::Data);
    ASSERT_NO_FATAL_FAILURE(StartSendingAndHold({494}));
    KillProgram(SIGKILL);
    office->Release();

    const int port = StartProgram();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Records().empty(); }));
    std::string log;
    const std::string information = InformationByZeep(port, 494, log).Response;
    EXPECT_NE(information.find("retries_sending=\"1\""), std::string::npos) << information;
    EXPECT_NE(log.find("it may have reached the office"), std::string::npos) << log;

    EXPECT_EQ(SendTo(port, 494), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return QueueEmptyAfterOneFiling(); }));
    KillProgram(SIGTERM);
    db = test::ConnectTestDatabase(demoPath);
    EXPECT_EQ(Status(494), "C");
    EXPECT_EQ(Retries(494), "1") << "the crash counted once";
    EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 494), "filed");
    const auto order = TransactionOrder();
    ASSERT_EQ(order.size(), 2u) << "the cut-off transmission and the one that filed";
    EXPECT_FALSE(Sessions().at(order[0]).Ended);
    EXPECT_EQ(Sessions().at(order[1]).Blob, StoredBytes(494, "package.zg1"));
}

// The same kill on a database shared through a Firebird server, where the killed run's lease
// would live a minute: started again on its root at once, the server ends that lease, tells the
// PMS once, and the PMS's next send files at once, its refusal never counted.
TEST_F(SendProcessTest, OnASharedDatabaseAKilledServerStartedAgainAtOnceFilesTheNextSend) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    AddApplication(494, 'R', 1, "");
    db.reset();
    const std::string shared = server->Name(demoPath);
    const TDatabaseLogin login = server->Login();
    std::string conf = root.Read("config/eqir3-server.conf");
    const std::string demo = "DataBaseDemo=" + demoPath + "\n";
    ASSERT_NE(conf.find(demo), std::string::npos) << conf;
    conf.replace(conf.find(demo), demo.size(), "DataBaseDemo=" + shared + "\n");
    conf.replace(conf.find("[Database]\n"), 11,
                 "[Database]\nUserName=" + login.UserName + "\nPassword=" + login.Password + "\n");
    root.Write("config/eqir3-server.conf", conf);
    office->Hold(TZazeType::Data);
    int port = StartProgram();
    ASSERT_NE(port, 0);
    EXPECT_EQ(SendTo(port, 494), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return office->Holding() == 1; }));
    KillProgram(SIGKILL);
    office->Release();

    port = StartProgram();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Records().empty(); }));
    std::string log;
    const std::string information = InformationByZeep(port, 494, log).Response;
    EXPECT_NE(information.find("retries_sending=\"1\""), std::string::npos) << information;
    EXPECT_EQ(test::TimesIn(log, "it may have reached the office"), 1u) << log;
    EXPECT_EQ(SendTo(port, 494), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return QueueEmptyAfterOneFiling(); }))
        << "the send after the start did not file";
    KillProgram(SIGTERM);
    db = std::make_unique<TLocalDataSet>(login);
    db->DatabasePath = shared;
    ASSERT_TRUE(db->Connect()) << db->LastConnectError();
    EXPECT_EQ(Status(494), "C");
    EXPECT_EQ(Retries(494), "1") << "the crash counted once, nothing else";
    EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 494), "filed");
    EXPECT_EQ(TransactionOrder().size(), 2u) << "the cut-off transmission and the one that filed";
}

// The server is killed while the office holds its answer to the goodbye, the receipt checked:
// the database has that receipt in the send record, so another server's send of the
// application stores it and files nothing, and the killed server's next start files nothing
// either.
TEST_F(SendProcessTest, AKillAfterTheReceiptsCheckLeavesTheReceiptToTheNextSendOfAnyServer) {
    AddApplication(489, 'R', 1, "");
    office->Hold(TZazeType::End);
    ASSERT_NO_FATAL_FAILURE(StartSendingAndHold({489}));
    KillProgram(SIGKILL);
    office->Release();
    db = test::ConnectTestDatabase(demoPath);
    const auto state = [&] {
        return Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 489);
    };
    const auto receipts = [&] {
        return Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", 489);
    };
    EXPECT_EQ(state(), "received");

    // Another server of the database: its own queue and work folders.
    queue = std::make_unique<TPMSSendQueue>(root.File("other/sendqueue"), root.File("other/send"),
                                            &serverLog);
    SetGatewaySendQueue(queue.get());
    StartQueue();
    EXPECT_EQ(Code(SendRequest(489)), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Status(489), "C");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 489), "EP123");
    EXPECT_EQ(receipts(), "3");
    EXPECT_EQ(state(), "filed");
    queue->Stop(std::chrono::seconds(10));

    db.reset();
    ASSERT_NO_FATAL_FAILURE(RestartUntilQueueEmpty());
    EXPECT_EQ(Status(489), "C");
    EXPECT_EQ(receipts(), "3") << "the receipt stored once";
    EXPECT_EQ(Retries(489), "0");
    EXPECT_EQ(TransactionOrder().size(), 1u) << "the office completed one filing";
}

TEST_F(SendProcessTest, SendsAcceptedBeforeAKillGoOutOnceAfterTheNextStart) {
    for (int form : {495, 496})
        AddApplication(form, 'R', 1, "");
    // The office is away while the sends are taken: the program holds the first application
    // in its transmission until the kill.
    office->Hold(TZazeType::Begin);
    ASSERT_NO_FATAL_FAILURE(StartSendingAndHold({495, 496}));
    KillProgram(SIGKILL);
    office->Release();
    ASSERT_NO_FATAL_FAILURE(RestartUntilQueueEmpty());
    // Begun but nothing filed: counted as interrupted; the other one sent once.
    EXPECT_EQ(Status(495), "R");
    EXPECT_EQ(Retries(495), "1");
    EXPECT_EQ(Status(496), "C");
    int begins = 0;
    for (const auto& request : office->Requests())
        begins += request.Type == "pbeg";
    EXPECT_EQ(begins, 2);
}

TEST_F(SendProcessTest, AStopGivesTheTransmissionItsGraceAndTheNextStartDecidesIt) {
    AddApplication(497, 'R', 1, "");
    std::string conf = root.Read("config/eqir3-server.conf");
    conf.replace(conf.find("[PMS]\n"), 6, "[PMS]\nSendStopSeconds=1\n");
    root.Write("config/eqir3-server.conf", conf);
    office->Hold(TZazeType::Data);
    ASSERT_NO_FATAL_FAILURE(StartSendingAndHold({497}, /*leakCheck=*/false));
    const auto stopped = std::chrono::steady_clock::now();
    KillProgram(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
    const auto left = Records();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(root.Read("data/gateway/sendqueue/" + left[0]).substr(0, 29), "mark=transmitting 0000000000\n");
    office->Release();

    ASSERT_NO_FATAL_FAILURE(RestartUntilQueueEmpty());
    EXPECT_EQ(Status(497), "R");
    EXPECT_EQ(Retries(497), "1");
    EXPECT_EQ(TransactionOrder().size(), 1u);
}

TEST_F(SendProcessTest, AFacsimileSignPostedByZeepIsSentWithItsFacsimile) {
    AddApplication(498, 'S');
    // Validated today by the program's own clock, not the fixture's.
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET LASTSAVED = CURRENT_TIMESTAMP WHERE FORMID = 498"));
    db.reset();
    const int port = StartProgram();
    ASSERT_NE(port, 0);
    const auto signMeta = [](const std::string& file) {
        return Meta(
            "anna", "secret",
            "<sign final_signature=\"yes\"><application_id>498</application_id><signatories>" +
                test::Signatory(test::Capacity(), test::FaxSignature(file)) +
                "</signatories></sign>");
    };
    // A facsimile that is no JPEG is refused and nothing is signed.
    const std::string png = root.Write("zeep/sig.png", "\x89PNG\r\n\x1a\n not a facsimile");
    EXPECT_EQ(ErrorId(PostByZeep(port, "sign", "sign-png", signMeta("sig.png"), png)), "49");
    const std::string jpeg = test::MakeJpeg(32, 24);
    const std::string fax = root.Write("zeep/SIG.JPG", jpeg);
    EXPECT_EQ(ErrorId(PostByZeep(port, "sign", "sign-498", signMeta("SIG.JPG"), fax)), "-1")
        << root.Read("zeep/answer-sign-498.xml");
    EXPECT_EQ(SendTo(port, 498), "-1");
    ASSERT_TRUE(
        test::WaitUntil([&] { return Records().empty() && TransactionOrder().size() == 1; }));
    KillProgram(SIGTERM);
    db = test::ConnectTestDatabase(demoPath);

    EXPECT_EQ(Status(498), "C");
    EXPECT_EQ(StoredBytes(498, "SIG.JPG"), jpeg);
    // The office got the signed package the sign stored, the facsimile inside it.
    const auto sessions = Sessions();
    const auto& filed = sessions.at(TransactionOrder().at(0));
    EXPECT_TRUE(filed.Ended);
    EXPECT_EQ(filed.Header, StoredBytes(498, "package.sg1"));
    EXPECT_EQ(filed.Blob, StoredBytes(498, "package.zg1"));
    const auto names = ZipEntryNames(VerifiedContent(filed.Blob, "filed-zg1"));
    EXPECT_NE(std::find(names.begin(), names.end(), "SIG.JPG"), names.end());
    const std::string log = root.Read("log/eqir3-server.log");
    EXPECT_EQ(log.find(P12Password), std::string::npos);
}

} // namespace
} // namespace eqir
