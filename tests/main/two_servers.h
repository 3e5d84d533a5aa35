#pragma once
/// Two servers, each with its own root, on one database of the private Firebird server, against
/// the fake office: their users, the office's count of filings, and what a test reads of the
/// shared database.

#include "main/server_process.h"
#include "support/database/firebird_server.h"
#include "support/filing/fake_office.h"
#include "support/filing/main_window_road.h"
#include "support/program_over_soap.h"
#include "support/run_program.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

/// The filings the office began.
inline int Begins(const TFakeOffice& office) {
    int begins = 0;
    for (const TOfficeRequest& request : office.Requests())
        begins += request.Type == "pbeg";
    return begins;
}

/// What a Send shows for an application that is no longer ready to send (filed).
inline constexpr const char* NotReadyToSendBox =
    "Warning|The application is not in \"Ready to send\" status";

/// The user of a server: the main window open on the application, sending it when asked.
class TSendingUser {
public:
    TSendingUser(int port, const std::string& clientDisk)
        : client_(static_cast<std::uint16_t>(port)), engine_(client_, clientDisk) {}

    bool Open() { return OpenMainWindow(engine_); }
    /// Selects the application and presses Send; the boxes this showed, in order.
    std::vector<std::string> Send() {
        const std::size_t before = engine_.Boxes.size();
        engine_.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine_.Click("FMFrmMain", "mniWorkSend");
        return {engine_.Boxes.begin() + static_cast<std::ptrdiff_t>(before), engine_.Boxes.end()};
    }
    /// Selects the application and opens it (the main window's Open); the boxes this showed.
    std::vector<std::string> OpenApplication() {
        const std::size_t before = engine_.Boxes.size();
        engine_.SelectRow("FMFrmMain", "sgdFileList", 0);
        engine_.Click("FMFrmMain", "mniOpen");
        return {engine_.Boxes.begin() + static_cast<std::ptrdiff_t>(before), engine_.Boxes.end()};
    }
    const std::vector<std::string>& Problems() const { return engine_.Problems; }

private:
    TSOAPClient client_;
    TSoapGuiEngine engine_;
};

/// How the two servers are installed.
enum class TServersLayout {
    /// Each in its own root.
    OwnRoots,
    /// Each in a mount namespace of its own with its folder mounted at one path (dirP), as two
    /// installations under one host name and path are.
    OnePath,
    /// A's data folder a small file system of its own (SmallDataBytes), which the test can fill
    /// (FillDataOfA), with SmallDataReserveKB of room held for receipts. It lives in a mount
    /// namespace that a process of the test holds, so that it outlives a kill of A and A starts
    /// again on what it left there.
    SmallDataOfA,
};

/// The size of A's data folder with TServersLayout::SmallDataOfA.
inline constexpr const char* SmallDataBytes = "2m";
/// The room A holds there for receipts: the office's receipt of the tests, unpacked by its
/// check and written ahead beside its mark, with room to spare.
inline constexpr int SmallDataReserveKB = 256;

/// What a pair of servers is set up with beyond the usual.
struct TTwoServersOptions {
    /// The office's second filing gets a receipt of its own (application number "EP78").
    bool DistinctReceipts = false;
    /// "[General] SettleRetrySeconds" of both servers; 0 leaves the default.
    int SettleRetrySeconds = 0;
    /// B's data folder gets A's installation identity (and the place it was bound to) once A's
    /// first start made it, before B starts: B is a copy of A made after that start.
    bool CopyIdentityOfA = false;
    /// The room A holds for receipts with TServersLayout::SmallDataOfA, in KB.
    int RoomKBOfA = SmallDataReserveKB;
};

/// Servers A and B of one database on the private Firebird server, with the office holding its
/// answer to the first request of `held`; A's user signs and sends in a thread of its own.
/// Whatever fails: A ends, the held answer goes, A's user is joined, B ends.
class TTwoServers {
public:
    TTwoServers(PrivateFirebirdServer* server, TZazeType held,
                TServersLayout layout = TServersLayout::OwnRoots)
        : TTwoServers(server, held, layout, {}) {}
    TTwoServers(PrivateFirebirdServer* server, TZazeType held, TTwoServersOptions options)
        : TTwoServers(server, held, TServersLayout::OwnRoots, options) {}
    TTwoServers(PrivateFirebirdServer* server, TZazeType held, TServersLayout layout,
                TTwoServersOptions options)
        : road(dirA), office(OfficeOptions(road, options)), layout_(layout) {
        office.Hold(held);
        exeA_ = road.Install(office.URL(), server);
        exeB_ = road.InstallBeside(dirB);
        if (options.SettleRetrySeconds > 0)
            for (const TempDir* dir : {&dirA, &dirB})
                SetGeneral(*dir, "SettleRetrySeconds=" + std::to_string(options.SettleRetrySeconds));
        if (layout_ == TServersLayout::SmallDataOfA) {
            SetGeneral(dirA, "ReceiptReserveKB=" + std::to_string(options.RoomKBOfA));
            HoldSmallDataOfA();
        }
        pidA_ = Start(dirA, exeA_);
        if (options.CopyIdentityOfA) {
            portA_ = pidA_ > 0 ? WaitSoapPort(dirA) : 0;
            std::filesystem::create_directories(dirB.File("root/data"));
            for (const char* file : {"installation.id", "installation.place"}) {
                std::error_code missing;
                std::filesystem::copy_file(dirA.File(std::string("root/data/") + file),
                                           dirB.File(std::string("root/data/") + file),
                                           std::filesystem::copy_options::overwrite_existing,
                                           missing);
            }
        }
        pidB_ = Start(dirB, exeB_);
        if (!options.CopyIdentityOfA)
            portA_ = pidA_ > 0 ? WaitSoapPort(dirA) : 0;
        portB = pidB_ > 0 ? WaitSoapPort(dirB) : 0;
    }
    ~TTwoServers() {
        StopA(SIGKILL);
        office.Release();
        if (userA_.joinable())
            userA_.join();
        StopB();
        if (holder_ > 0) {
            SignalChild(holder_, SIGKILL);
            WaitServer(holder_);
        }
    }
    TTwoServers(const TTwoServers&) = delete;
    TTwoServers& operator=(const TTwoServers&) = delete;

    bool Started() const { return pidA_ > 0 && pidB_ > 0 && portA_ != 0 && portB != 0; }
    int PortA() const { return portA_; }
    /// A's user signs and sends; true once the office holds its answer.
    bool SendOnAUntilHeld() {
        userA_ = road.SignAndSendAside(portA_);
        return WaitUntil([&] { return office.Holding() > 0; });
    }
    /// Stops (SIGSTOP) or continues (SIGCONT) A.
    void SignalA(int signal) {
        if (pidA_ > 0)
            SignalChild(pidA_, signal);
    }
    /// Waits for A's user to be done with its send.
    void JoinUserA() {
        if (userA_.joinable())
            userA_.join();
    }
    /// A's user signs and sends in a thread of its own.
    void SendOnA() { userA_ = road.SignAndSendAside(portA_); }
    /// Makes the receipt's commit into the send record wait (a trigger that loops while a row of
    /// HOLD_COMMIT stands, as a slow database would); COMMIT_HELD gets a row once one waits.
    void HoldReceiptCommits() {
        auto db = road.Connect();
        EXPECT_TRUE(db->ExecSQL("CREATE TABLE HOLD_COMMIT (ID INTEGER)"));
        EXPECT_TRUE(db->ExecSQL("CREATE TABLE COMMIT_HELD (ID INTEGER)"));
        db->Commit();
        EXPECT_TRUE(db->ExecSQL("INSERT INTO HOLD_COMMIT (ID) VALUES (1)"));
        EXPECT_TRUE(db->ExecSQL(
            "CREATE TRIGGER HOLD_RECEIPT FOR SENDRECEIPT ACTIVE BEFORE INSERT AS BEGIN IN "
            "AUTONOMOUS TRANSACTION DO INSERT INTO COMMIT_HELD (ID) VALUES (1); WHILE (EXISTS "
            "(SELECT 1 FROM HOLD_COMMIT)) DO BEGIN END END"));
        db->Commit();
    }
    /// Lets the commits HoldReceiptCommits holds end.
    void ReleaseReceiptCommits() {
        auto db = road.Connect();
        EXPECT_TRUE(db->ExecSQL("DELETE FROM HOLD_COMMIT"));
        db->Commit();
    }
    /// True once a receipt's commit waits.
    bool AReceiptCommitIsHeld() {
        return WaitUntil([&] { return road.Value("SELECT COUNT(*) FROM COMMIT_HELD") != "0"; });
    }
    /// Once A's send waits in the receipt's commit that HoldReceiptCommits holds, A is killed
    /// there (KillA), and the commits held go; true once A's connection is gone too.
    bool KillAInItsReceiptCommit() {
        const auto release = [&] { ReleaseReceiptCommits(); };
        if (!AReceiptCommitIsHeld()) {
            release();
            ADD_FAILURE() << "A's send never reached the receipt's commit";
            return false;
        }
        return KillA(release);
    }
    /// SIGKILL to A, whose connections the database then ends once `afterKill` let go of
    /// whatever held A's statement running.
    bool KillA(const std::function<void()>& afterKill = {}) {
        const std::string conn = road.Value("SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1");
        StopA(SIGKILL);
        if (afterKill)
            afterKill();
        return WaitUntil([&] {
            return road.Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
                              conn) == "0";
        });
    }
    /// Ends every attachment of A's process to the database from outside, as an administrator
    /// or a network reset of A alone does, while A runs on; true once that was done.
    bool EndConnectionsOfA() {
        auto db = road.Connect();
        if (!db->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " +
                         std::to_string(pidA_)))
            return false;
        db->Commit();
        return true;
    }
    /// B again after its stop (RestoreOver stops it): true once it listens on portB.
    bool RestartB() {
        std::filesystem::remove(PortsFile(dirB));
        pidB_ = Start(dirB, exeB_);
        portB = pidB_ > 0 ? WaitSoapPort(dirB) : 0;
        return portB != 0;
    }
    /// Stops A as its service is stopped (SIGTERM), waiting for it to end.
    void StopAOnly() { StopA(SIGTERM); }
    /// Stops B as its service is stopped (SIGTERM), waiting for it to end.
    void StopBOnly() { StopB(); }
    /// Writes `key`=`value` into the [General] section of B's configuration, in place of an
    /// earlier line of that key, as an administrator edits it while B is stopped.
    void SetGeneralOfB(const std::string& key, const std::string& value) {
        const std::string conf = dirB.File("root/config/eqir3-server.conf");
        std::istringstream lines(ReadFileBytes(conf));
        std::string text;
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, key.size() + 1, key + "=") != 0)
                text += line + "\n";
        std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
        SetGeneral(dirB, key + "=" + value);
    }
    /// `user`'s Send is refused as the application is no longer ready to send, and the office
    /// began one filing: nothing was filed again.
    ::testing::AssertionResult SendRefusedAsNotReady(TSendingUser& user) const {
        const std::vector<std::string> boxes = user.Send();
        if (boxes != std::vector<std::string>{NotReadyToSendBox})
            return ::testing::AssertionFailure() << ::testing::PrintToString(boxes);
        if (const int begins = Begins(office); begins != 1)
            return ::testing::AssertionFailure() << "the office began " << begins << " filings";
        return ::testing::AssertionSuccess();
    }
    /// A again after its stop: true once it listens (PortA its new port), its start's work
    /// done.
    bool RestartA() {
        std::filesystem::remove(PortsFile(dirA));
        pidA_ = Start(dirA, exeA_);
        portA_ = pidA_ > 0 ? WaitSoapPort(dirA) : 0;
        return portA_ != 0;
    }
    /// A again after its stop, stopped (SIGSTOP) at once, before its start's work: as a server
    /// that starts at the same time as another, and slower. ContinueA lets it go on.
    void StartAHeld() {
        std::filesystem::remove(PortsFile(dirA));
        pidA_ = Start(dirA, exeA_);
        if (pidA_ > 0)
            SignalChild(pidA_, SIGSTOP);
        portA_ = 0;
    }
    /// A, held by StartAHeld, goes on: true once it listens, its start's work done.
    bool ContinueA() {
        if (pidA_ <= 0)
            return false;
        SignalChild(pidA_, SIGCONT);
        portA_ = WaitSoapPort(dirA);
        return portA_ != 0;
    }
    /// Fills A's data folder (TServersLayout::SmallDataOfA), seen through A's own root, until
    /// its file system refuses another byte; true once it did.
    bool FillDataOfA() const {
        const std::string file = DataOfA("filler");
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out)
            return false;
        const std::string block(4096, 'f');
        bool full = false;
        for (int i = 0; i < 4096 && !full; ++i)
            full = std::fwrite(block.data(), 1, block.size(), out) != block.size() ||
                   std::fflush(out) != 0;
        std::fclose(out);
        return full;
    }
    /// Gives A's data folder its room back (TServersLayout::SmallDataOfA): the filler goes.
    bool EmptyDataOfA() const { return std::filesystem::remove(DataOfA("filler")); }
    /// `below` in A's data folder as A sees it: through the namespace that holds its small file
    /// system with TServersLayout::SmallDataOfA.
    std::string DataOfA(const std::string& below) const {
        const std::string path = dirA.File("root/data/" + below);
        return holder_ > 0 ? "/proc/" + std::to_string(holder_) + "/root" + path : path;
    }
    /// The marks of sends left in A's data folder (not the filed copies of stored receipts).
    int MarksOnA() const { return CountOnA(false, ".sending"); }
    /// Whether the office's receipt lies beside a mark in A's data folder, where A's start
    /// stores it.
    bool ReceiptInHandOnA() const { return CountOnA(false, ".sending-receipt") > 0; }
    /// The copies of stored receipts A filed (each beside the mark it was sent with).
    int FiledCopiesOnA() const { return CountOnA(true, ".sending-receipt"); }
    /// Files named "*<extension>" (marks) or folders holding a "receipt.rpt" (".sending-receipt")
    /// in A's key folders, or only in their filed copies with `filed`.
    int CountOnA(bool filed, const std::string& extension) const {
        int found = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(DataOfA("sent-receipts"), ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::filesystem::path path = it->path();
            const bool inFiled = path.string().find("/filed/") != std::string::npos;
            if (inFiled != filed)
                continue;
            found += extension == ".sending-receipt"
                         ? path.filename() == "receipt.rpt" &&
                               path.parent_path().extension() == extension
                         : path.extension() == extension;
        }
        return found;
    }
    /// The receipt's files stored with the application.
    int ReceiptFilesStored() const {
        const std::vector<std::string> files = road.StoredFiles();
        return static_cast<int>(std::count_if(files.begin(), files.end(), [](const std::string& f) {
            return f.size() > 5 && f.compare(f.size() - 5, 5, ":1006") == 0;
        }));
    }
    std::string Status() const {
        return road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001");
    }
    std::string Record() const {
        return road.Value("SELECT STATE FROM SENDRECORD WHERE FORMID = 1");
    }
    /// The office filed the application once; its receipt is stored with it and the record
    /// says so.
    void ExpectFiledOnce() const {
        EXPECT_EQ(Begins(office), 1) << "not sent again";
        EXPECT_EQ(Status(), "C");
        EXPECT_EQ(Record(), "filed");
        EXPECT_EQ(ReceiptFilesStored(), 3);
    }
    /// gfix on the application's database with the server's login.
    int Gfix(PrivateFirebirdServer* server, std::vector<std::string> args) const {
        args.insert(args.begin(),
                    {"gfix", "-user", "SYSDBA", "-password", server->Login().Password});
        args.push_back(road.database);
        return RunProgram(args);
    }
    /// gbak's backup of the application's database into `file`; true once written.
    bool BackUp(PrivateFirebirdServer* server, const std::string& file) const {
        return RunProgram({"gbak", "-b", "-user", "SYSDBA", "-password",
                           server->Login().Password, road.database, file}) == 0;
    }
    /// The backup `file` restored over the application's database, as an administrator does:
    /// both servers stopped, every connection ended (a full shutdown), then gbak
    /// replaces the file with a new database, which is online once restored. True once
    /// restored.
    bool RestoreOver(PrivateFirebirdServer* server, const std::string& file) {
        // A full shutdown still lets one attachment of the database's owner in: a running
        // server of that login reconnects into it and gbak could never drop the file.
        StopA(SIGTERM);
        StopB();
        if (Gfix(server, {"-shut", "full", "-force", "0"}) != 0) {
            ADD_FAILURE() << "the database was not shut down";
            return false;
        }
        // The server may hold the file a moment after the shutdown: gbak cannot drop it then.
        std::string output;
        const bool restored = WaitUntil([&] {
            return RunProgramOutput({"gbak", "-rep", "-user", "SYSDBA", "-password",
                                     server->Login().Password, file, road.database},
                                    output) == 0;
        });
        EXPECT_TRUE(restored) << output;
        return restored;
    }

    TempDir dirA, dirB;
    /// Where both servers' folders are mounted with TServersLayout::OnePath.
    TempDir dirP;
    TMainWindowRoad road;
    TFakeOffice office;
    int portB = 0;

private:
    /// The server installed in `dir`, in a mount namespace of its own when the layout asks
    /// for one (its private propagation keeps the mounts from the test's); the pid is the
    /// server's, unshare and the shell each exec the next.
    pid_t Start(const TempDir& dir, const std::string& exe) {
        if (layout_ == TServersLayout::OnePath)
            return StartServer("/usr/bin/unshare",
                               {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                "mount --bind \"$0\" \"$1\" && exec \"$1/root/bin/eqir3-server\" "
                                "/A /Q",
                                dir.Path(), dirP.Path()});
        if (layout_ == TServersLayout::SmallDataOfA && &dir == &dirA)
            return holder_ > 0 ? StartServer("/usr/bin/nsenter",
                                             {"--mount=/proc/" + std::to_string(holder_) +
                                                  "/ns/mnt",
                                              "--", exe, "/A", "/Q"})
                               : -1;
        return StartServer(exe, {"/A", "/Q"});
    }
    /// The process whose mount namespace holds A's small data folder, mounted once it returns;
    /// A and its restarts enter that namespace. The data folder goes with the holder.
    void HoldSmallDataOfA() {
        holder_ = StartServer("/usr/bin/unshare",
                              {"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t tmpfs -o size=$1,mode=0755 eqir-data \"$0/root/data\" "
                               "&& exec sleep 100000",
                               dirA.Path(), SmallDataBytes});
        const std::string mounts = "/proc/" + std::to_string(holder_) + "/mounts";
        if (holder_ <= 0 || !WaitUntil([&] {
                return ReadFileBytes(mounts).find(dirA.File("root/data")) != std::string::npos;
            })) {
            ADD_FAILURE() << "A's data folder was never mounted";
            holder_ = -1;
        }
    }
    static TOfficeOptions OfficeOptions(TMainWindowRoad& road, const TTwoServersOptions& options) {
        TOfficeOptions office = road.Office();
        if (options.DistinctReceipts)
            office.LaterReceipts.push_back(road.receipts.Receipt(
                {{"xmit-receipt.xml", "<doc-number>EP78</doc-number>"},
                 {"receipt.pdf", "%PDF receipt of the second filing"}},
                road.receiptPki.Issue("signer-2", "Office Signer", {})));
        return office;
    }
    /// Adds a line to the [General] section of the server's configuration in `dir`.
    static void SetGeneral(const TempDir& dir, const std::string& line) {
        const std::string conf = dir.File("root/config/eqir3-server.conf");
        std::string text = ReadFileBytes(conf);
        const std::size_t at = text.find("[General]\n");
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + 10, line + "\n");
        std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
    }
    void StopB() {
        if (pidB_ <= 0)
            return;
        SignalChild(pidB_, SIGTERM);
        WaitServer(pidB_);
        pidB_ = -1;
    }
    void StopA(int signal) {
        if (pidA_ <= 0)
            return;
        SignalChild(pidA_, signal);
        WaitServer(pidA_);
        pidA_ = -1;
    }
    TServersLayout layout_;
    std::string exeA_, exeB_;
    pid_t pidA_ = -1;
    pid_t pidB_ = -1;
    /// Holds A's small data folder (TServersLayout::SmallDataOfA).
    pid_t holder_ = -1;
    int portA_ = 0;
    std::thread userA_;
};

/// Ages the lease that application 1's record names by the expiry, as a minute without a
/// renewal does: what becomes of the lease of a server that was killed.
inline void LapseRecordsLease(const TMainWindowRoad& road) {
    auto db = road.Connect();
    EXPECT_TRUE(db->ExecSQL("UPDATE SERVERLEASE SET RENEWED = DATEADD(-61 SECOND TO "
                            "CURRENT_TIMESTAMP) WHERE LEASEID = (SELECT SENDERLEASE FROM "
                            "SENDRECORD WHERE FORMID = 1)"));
    db->Commit();
}

/// Whether `boxes` is the one box of a Send refused by the live lease of the server at `place`:
/// it says when that server last renewed it and, 60 seconds later, when the send may be told
/// of, never that the server runs.
inline ::testing::AssertionResult RefusedByLease(const std::vector<std::string>& boxes,
                                                 const std::string& place) {
    if (boxes.size() != 1)
        return ::testing::AssertionFailure() << boxes.size() << " boxes";
    const std::string head = "Warning|This application is being sent or settled by the server at " +
                             place + ", which was running at ";
    const std::string& box = boxes.front();
    static const std::regex rest("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) and may have "
                                 "stopped since\\. If it has, a Send from "
                                 "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) on tells what "
                                 "became of its transmission\\. It was not sent a second time\\.");
    std::smatch times;
    const std::string tail = box.compare(0, head.size(), head) == 0 ? box.substr(head.size()) : "";
    if (!std::regex_match(tail, times, rest))
        return ::testing::AssertionFailure() << box;
    const auto seconds = [](const std::string& text) {
        std::tm tm{};
        ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return ::timegm(&tm);
    };
    if (seconds(times[2].str()) - seconds(times[1].str()) != 60)
        return ::testing::AssertionFailure() << "not the lease's expiry apart: " << box;
    return ::testing::AssertionSuccess();
}

/// No box a user is shown says, as a fact, that no receipt came.
inline void ExpectNoReceiptDenied(const std::vector<std::string>& boxes) {
    for (const std::string& box : boxes)
        EXPECT_EQ(box.find("no receipt"), std::string::npos) << box;
}

} // namespace eqir::test
