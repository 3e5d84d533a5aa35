// The server's own send once the office's receipt passed its check: the office has the filing,
// and what the database and this server's disk could take of the receipt decides what the
// record says and what the user hears, at this send and at the next.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// An empty folder nothing can be written into nor removed, not even by root, while it lives.
class TImmutableFolder {
public:
    explicit TImmutableFolder(const std::string& path) : path_(path) {
        fs::create_directories(path_);
        made_ = SetFlag(true);
    }
    ~TImmutableFolder() {
        if (made_)
            SetFlag(false);
    }
    TImmutableFolder(const TImmutableFolder&) = delete;
    TImmutableFolder& operator=(const TImmutableFolder&) = delete;
    bool Made() const { return made_; }

private:
    bool SetFlag(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::string path_;
    bool made_ = false;
};

class ServerReceiptTest : public OfficeSendTest {
protected:
    /// This server's configuration names the test's database as its production database.
    void ServeTheDatabase() {
        root.Write("config/eqir3-server.conf",
                   "[Location]\nCADir=" + root.File("receipt-ca") +
                       "\nDataBaseProduction=" + user->Database->DatabasePath + "\n");
    }
    /// The configuration Configure() wrote serves the test's database as well, as the program's
    /// own does: its marks are kept under what the database is from the first send on.
    void ConfigureServingTheDatabase() {
        Configure();
        const std::string conf = root.File("config/eqir3-server.conf");
        std::string text = ReadFileBytes(conf);
        text.insert(text.find("[Location]\n") + 11,
                    "DataBaseProduction=" + user->Database->DatabasePath + "\n");
        root.Write("config/eqir3-server.conf", text);
    }
    /// A send from the main window while the database refuses the receipt and so do both folders
    /// on the disk that could keep it (beside the mark, the kept receipts); `meanwhile` runs
    /// before the disk takes it again. False when this file system cannot refuse root a folder.
    bool SendWhileDatabaseAndDiskRefuse(const std::function<void()>& meanwhile) {
        const std::string database = user->Database->DatabasePath;
        const TImmutableFolder besideRefused(SendMarkReceiptFolder(database, FormId));
        const TImmutableFolder keptRefused(KeptReceiptFolder(database, FormId));
        if (!besideRefused.Made() || !keptRefused.Made())
            return false;
        Executor().BeforeReceiptStore = [] { throw Exception("The database refuses the receipt"); };
        SendFromTheMainWindow();
        Executor().BeforeReceiptStore = {};
        meanwhile();
        return true;
    }
    /// A send whose receipt neither the record nor the application took: it lies beside the
    /// mark, and the record says so.
    void SendWhoseReceiptIsOnlyInHand(TFakeOffice& office) {
        SendRefusingTheReceipt(office);
        const auto mark = ReadSendMark(user->Database->DatabasePath, FormId);
        ASSERT_TRUE(mark && ReceiptInHandFor(*mark));
    }
};

// A send stored with its receipt sets the form's receipt flag, as a settle of the record does.
TEST_F(ServerReceiptTest, AStoredReceiptSetsTheFormsReceiptFlag) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendFromTheMainWindow();
    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
    EXPECT_FALSE(ReadSendMark(user->Database->DatabasePath, FormId)) << "the mark went";
}

// The record, the store with the application, the folder beside the mark and the kept
// receipts' folder all refuse the receipt: the record is not said to keep it, the user hears
// that the office has the filing and where its receipt lies, and the next send files nothing
// and says what is true, never that no receipt came. Both folders are made unremovable: the
// write ahead clears whatever stale entry lies where its folder goes, so a mere file there
// refuses nothing.
TEST_F(ServerReceiptTest, AReceiptRefusedByDatabaseAndDiskIsNeitherRecordedKeptNorSentAgain) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    RefuseReceiptRecords();
    const std::string database = user->Database->DatabasePath;
    const TImmutableFolder beside(SendMarkReceiptFolder(database, FormId));
    const TImmutableFolder kept(KeptReceiptFolder(database, FormId));
    if (!beside.Made() || !kept.Made())
        GTEST_SKIP() << "this file system cannot refuse root a folder";
    Executor().BeforeReceiptStore = [] { throw Exception("The database refuses the receipt"); };
    SendFromTheMainWindow();
    Executor().BeforeReceiptStore = {};

    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Record("State"), "receipt lost") << "nothing is kept, and every server hears so";
    EXPECT_EQ(Value("SELECT COUNT(*) FROM SendReceipt WHERE FormID = :F", FormId), "0");
    const std::string box = LastBox();
    EXPECT_NE(box.find("The office has this filing, but its receipt could be neither stored in "
                       "the database nor kept on this server's disk; it lies in "),
              std::string::npos)
        << box;
    const auto mark = ReadSendMark(database, FormId);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->State, TSendMarkState::Accepted);

    for (int again = 0; again < 2; ++again) {
        SendAgain();
        EXPECT_EQ(Begins(office), 1) << "filed again";
        EXPECT_EQ(Status(), "R");
        EXPECT_EQ(LastBox().rfind("Warning: The office has this filing: it accepted the receipt "
                                  "of its last transmission (started ",
                                  0),
                  0u)
            << LastBox();
        EXPECT_EQ(LastBox().find("neither in the database nor"), std::string::npos) << LastBox();
    }
}

// The data folder refuses the receipt's file too: the receipt is checked from a copy in the
// system's temp folder, which is then the only place holding it. The user and the record name
// that folder, not the package's, which holds nothing.
TEST_F(ServerReceiptTest, AReceiptTheDataFolderRefusedIsNamedWhereItLies) {
    const TOfficeOptions options = Office();
    TFakeOffice office(options);
    AddSignedForm(office.URL());
    Configure();
    RefuseReceiptRecords();
    const std::string database = user->Database->DatabasePath;
    const std::string packageFolder = ExcludeTrailingPathDelimiter(user->Options->DatabaseFolder);
    const TImmutableFolder arrival(JoinPath(packageFolder, "pkg.rpt"));
    const TImmutableFolder beside(SendMarkReceiptFolder(database, FormId));
    const TImmutableFolder kept(KeptReceiptFolder(database, FormId));
    if (!arrival.Made() || !beside.Made() || !kept.Made())
        GTEST_SKIP() << "this file system cannot refuse root a folder";
    Executor().BeforeReceiptStore = [] { throw Exception("The database refuses the receipt"); };
    SendFromTheMainWindow();
    Executor().BeforeReceiptStore = {};

    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Record("State"), "receipt lost");
    const std::string box = LastBox();
    const std::string lead = "nor kept on this server's disk; it lies in ";
    const std::size_t at = box.find(lead);
    ASSERT_NE(at, std::string::npos) << box;
    const std::size_t from = at + lead.size();
    const std::string named = box.substr(from, box.find(". The application", from) - from);
    EXPECT_NE(named.rfind(packageFolder, 0), 0u) << box;
    EXPECT_TRUE(ReadFileBytes(JoinPath(named, "pkg.rpt")) == options.Receipt)
        << "the office's receipt is not in " << named;
    EXPECT_EQ(Record("LostIn").rfind(named + " on the server at ", 0), 0u) << Record("LostIn");
    std::error_code ignored;
    fs::remove_all(named, ignored);
}

// The office's receipt that neither the record, the store, the folder beside the mark nor the
// kept receipts' folder took: its only copy lies in the session's work folder, held. The user
// and the record are told so; the session's end writes it beside its mark once the disk takes
// it, lets the folder go, and the background retry stores it. The record names this server by
// its host and path alone.
TEST_F(ServerReceiptTest, ASessionsEndWritesTheReceiptItHeldBesideItsMark) {
    const TOfficeOptions options = Office();
    TFakeOffice office(options);
    AddSignedForm(office.URL());
    ConfigureServingTheDatabase();
    RefuseReceiptRecords();
    const std::string database = user->Database->DatabasePath;
    const std::string beside = SendMarkReceiptFolder(database, FormId);
    const std::string packageFolder = ExcludeTrailingPathDelimiter(user->Options->DatabaseFolder);
    const std::string sessionFolder = ExcludeTrailingPathDelimiter(user->TempDir);
    if (!SendWhileDatabaseAndDiskRefuse([] {}))
        GTEST_SKIP() << "this file system cannot refuse root a folder";
    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Record("State"), "receipt lost");
    EXPECT_NE(LastBox().find("; it lies in " + packageFolder +
                             "/, held there when this session "
                             "ends until it is written to " +
                             beside +
                             ", from where it is stored once the database takes it. The "
                             "application is not sent again."),
              std::string::npos)
        << LastBox();
    const std::string lostIn = Record("LostIn");
    EXPECT_EQ(lostIn.rfind(packageFolder + " on the server at ", 0), 0u) << lostIn;
    EXPECT_EQ(lostIn.find('|'), std::string::npos) << "no raw identity: " << lostIn;
    EXPECT_NE(lostIn.find(":" + GetDataDir() + ", held there at the sending session's end"),
              std::string::npos)
        << lostIn;
    ASSERT_TRUE(ReadFileBytes(JoinPath(packageFolder, "pkg.rpt")) == options.Receipt);

    client.reset();
    user.reset();
    EXPECT_TRUE(ReadFileBytes(JoinPath(beside, "receipt.rpt")) == options.Receipt)
        << "the receipt is not beside its mark";
    EXPECT_FALSE(fs::exists(sessionFolder)) << "the folder is let go once the receipt is written";

    TApplicationLogger log;
    log.SetFileName(root.File("server.log"));
    RetryUnsettledSends(&log);
    EXPECT_EQ(Status(), "C") << ReadFileBytes(root.File("server.log"));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "3");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_FALSE(ReadSendMark(database, FormId));
    EXPECT_EQ(Begins(office), 1);
}

// The same receipt when the disk still refuses it at the session's end: the folder that holds it
// stays, with the receipt; its mark still says the office accepted it, so no send and no start
// takes the application for an interrupted one. The first start once the disk takes it stores
// the receipt.
TEST_F(ServerReceiptTest, ASessionsEndKeepsTheFolderOfAReceiptItCannotWriteElsewhere) {
    const TOfficeOptions options = Office();
    TFakeOffice office(options);
    AddSignedForm(office.URL());
    ConfigureServingTheDatabase();
    RefuseReceiptRecords();
    const std::string database = user->Database->DatabasePath;
    const std::string packageFolder = ExcludeTrailingPathDelimiter(user->Options->DatabaseFolder);
    TApplicationLogger log;
    log.SetFileName(root.File("server.log"));
    const bool refused = SendWhileDatabaseAndDiskRefuse([&] {
        ASSERT_EQ(Begins(office), 1);
        client.reset();
        user.reset();
        EXPECT_TRUE(ReadFileBytes(JoinPath(packageFolder, "pkg.rpt")) == options.Receipt)
            << "the session's end removed the receipt's only copy";
        const auto mark = ReadSendMark(database, FormId);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->State, TSendMarkState::Accepted);

        RecoverInterruptedSends(&log);
        const auto started = ReadSendMark(database, FormId);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->State, TSendMarkState::Accepted) << ReadFileBytes(root.File("server.log"));
        EXPECT_EQ(Status(), "R");
    });
    if (!refused)
        GTEST_SKIP() << "this file system cannot refuse root a folder";
    if (HasFatalFailure())
        return;
    RecoverInterruptedSends(&log);
    EXPECT_EQ(Status(), "C") << ReadFileBytes(root.File("server.log"));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "3");
    EXPECT_FALSE(ReadSendMark(database, FormId));
    EXPECT_EQ(Begins(office), 1);
}

// A receipt in hand that the database refused at the send and at the start lands once the
// database takes it, without a start or a send.
TEST_F(ServerReceiptTest, AReceiptInHandLandsInTheBackgroundOnceTheDatabaseTakesIt) {
    TFakeOffice office(Office());
    SendWhoseReceiptIsOnlyInHand(office);
    ServeTheDatabase();
    Exec("CREATE EXCEPTION E_NOT_SENT 'Status C is refused'");
    Exec("CREATE TRIGGER REFUSE_SENT FOR PATAPPL ACTIVE BEFORE UPDATE AS BEGIN IF (NEW.APPSTATUS = "
         "'C') THEN EXCEPTION E_NOT_SENT; END");
    admin->Commit();
    TApplicationLogger log;
    log.SetFileName(root.File("server.log"));
    // Refused once at the start, then again in the background.
    const auto refusals = [&] {
        const std::string logged = ReadFileBytes(root.File("server.log"));
        int count = 0;
        for (std::size_t at = logged.find("but it is not stored"); at != std::string::npos;
             at = logged.find("but it is not stored", at + 1))
            ++count;
        return count;
    };
    RecoverInterruptedSends(&log);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(refusals(), 1);

    const TUnsettledSendRetry retry(&log, std::chrono::milliseconds(50));
    ASSERT_TRUE(WaitUntil([&] { return refusals() >= 2; }))
        << ReadFileBytes(root.File("server.log"));
    EXPECT_EQ(Status(), "R");
    Exec("DROP TRIGGER REFUSE_SENT");
    admin->Commit();
    EXPECT_TRUE(WaitUntil([&] { return Status() == "C"; })) << "the receipt never landed";
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
    EXPECT_TRUE(WaitUntil([&] { return !ReadSendMark(user->Database->DatabasePath, FormId); }));
}

// A mark written under the key of the database's name, before marks were kept under what the
// database is, is still found by this server's sends and decided at its start.
TEST_F(ServerReceiptTest, AMarkKeptUnderTheDatabasesNameIsFoundAndDecided) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ServeTheDatabase();
    const std::string database = user->Database->DatabasePath;
    const std::string byName = [&] {
        std::string hex;
        for (const unsigned char byte : SHA1OfString(database)) {
            static const char* const digits = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 0x0F];
        }
        return GetDataDir() + "sent-receipts/" + hex;
    }();
    ASSERT_NE(ExtractFileDir(SendMarkFile(database, FormId)), byName)
        << "marks are kept under the database's identity";
    TSendMark mark;
    mark.DatabasePath = database;
    mark.FormID = FormId;
    mark.Started = "2026-12-14 14:00:00";
    mark.Retry = 1000; // no failure counted since
    fs::create_directories(byName);
    std::ofstream(byName + "/" + std::to_string(FormId) + ".sending") << mark.Text();

    TApplicationLogger log;
    log.SetFileName(root.File("start.log"));
    RecoverInterruptedSends(&log);
    const auto decided = ReadSendMark(database, FormId);
    ASSERT_TRUE(decided) << ReadFileBytes(root.File("start.log"));
    EXPECT_EQ(decided->State, TSendMarkState::Interrupted);
    EXPECT_FALSE(fs::exists(byName + "/" + std::to_string(FormId) + ".sending"));

    SendAgain();
    EXPECT_EQ(Begins(office), 0) << "sent before the user was told";
    EXPECT_NE(LastBox().find("was interrupted and may have reached the office"), std::string::npos)
        << LastBox();
}

// Names of one database spelled another way on this machine are this server's; names of another
// file, port or host are not.
using ServedDatabaseNameTest = ProgramRootTest;

TEST_F(ServedDatabaseNameTest, TheSameFileOnThisMachineUnderAnyLoopbackName) {
    root.Write("config/eqir3-server.conf",
               "[Location]\nDataBaseProduction=127.0.0.1/3051:/srv/eVAM.fdb\n"
               "DataBaseDemo=/srv/eVAM_d.fdb\n");
    struct Case {
        const char* Name;
        const char* Served;
    };
    const Case cases[] = {
        {"127.0.0.1/3051:/srv/eVAM.fdb", "127.0.0.1/3051:/srv/eVAM.fdb"},
        {"localhost/3051:/srv/eVAM.fdb", "127.0.0.1/3051:/srv/eVAM.fdb"},
        {"LOCALHOST/3051:/srv/eVAM.fdb", "127.0.0.1/3051:/srv/eVAM.fdb"},
        {"inet://localhost:3051//srv/eVAM.fdb", "127.0.0.1/3051:/srv/eVAM.fdb"},
        {"/srv/eVAM_d.fdb", "/srv/eVAM_d.fdb"},
        {"localhost:/srv/eVAM.fdb", ""},          // another port
        {"localhost/3051:/srv/other.fdb", ""},    // another file
        {"filer.example/3051:/srv/eVAM.fdb", ""}, // another host, never compared by name
        {"localhost/3051:/srv/eVAM_d.fdb", ""},   // an embedded name is not a server's
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServedDatabaseName(c.Name), c.Served) << c.Name;
}

} // namespace
} // namespace eqir::test
