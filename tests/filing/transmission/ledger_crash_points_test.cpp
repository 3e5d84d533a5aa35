// Every durable step of the ledger is a point where the process may die. A transmission runs on
// each road (the server's own send, the gateway queue's, the client component's) in a child
// process that ends at one point in turn, as a kill would; the server then starts again, and a
// second server sends the application twice (its user is told once, then presses Send again).
// After each: every receipt the office served lies somewhere (stored with the application, in
// the send record, or on a server's disk), none stored before is gone or replaced, and every
// place a text names holds a receipt, and a receipt left whole beside its mark (in place or
// written ahead) is stored by the start. The points are those a clean run passes, so a step added
// later is crashed at too; the start's own points, as the starts after those crashes pass them,
// are crashed at once a road each, before the server starts whole.

#include "zaze_fixture.h"

#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/postponed_send.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/server_application.h"
#include "support/child_process.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/receipt_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// Names the file listing the run folders a child works on.
constexpr const char* CrashListVariable = "EQIR_LEDGER_CRASH_RUNS";
/// How the child's transmission ends at its point: no code of the program exits with it.
constexpr int CrashExitCode = 86;
constexpr int CrashFormID = 7;
constexpr const char* CrashRoads[] = {"server", "queue", "client"};
/// Processes side by side: each mostly waits for the disk and the engine's start.
constexpr std::size_t CrashWorkers = 4;

// ---------------------------------------------------------------- small files

std::string CrashRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CrashWrite(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> CrashLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

/// "name=value" lines.
std::map<std::string, std::string> CrashParams(const std::string& file) {
    std::map<std::string, std::string> params;
    for (const std::string& line : CrashLines(CrashRead(file)))
        if (const std::size_t eq = line.find('='); eq != std::string::npos)
            params[line.substr(0, eq)] = line.substr(eq + 1);
    return params;
}

/// Which of the office's receipts (`receipts`: "A", "B" by their bytes) `bytes` is; empty for
/// none.
std::string CrashLabel(const std::map<std::string, std::string>& receipts,
                       const std::string& bytes) {
    for (const auto& [label, receipt] : receipts)
        if (bytes == receipt)
            return label;
    return {};
}

std::map<std::string, std::string> CrashReceipts(const std::string& dir) {
    return {{"A", CrashRead(dir + "/receipt-A.rpt")}, {"B", CrashRead(dir + "/receipt-B.rpt")}};
}

/// The receipts stored with the application, by label, in file order ("?" for any other).
std::vector<std::string> CrashStored(TLocalDataSet& db, const std::string& scratch,
                                     const std::map<std::string, std::string>& receipts) {
    std::vector<std::string> stored;
    fs::create_directories(scratch);
    for (const std::string& row :
         RowTexts(db, "SELECT FILEID, FILENAME FROM DIRECTORY WHERE FORMID = 7 AND FILETYPE = "
                      "1006 ORDER BY FILEID")) {
        const std::size_t bar = row.find('|');
        const int id = std::stoi(row.substr(0, bar));
        const std::string name = row.substr(bar + 1, row.size() - bar - 2);
        if (LowerCase(ExtractFileExt(Trim(name))) != ".rpt")
            continue;
        const std::string target = scratch + "/" + std::to_string(id);
        const std::string label = DBExtractFile(db, target, CrashFormID, id, false)
                                      ? CrashLabel(receipts, CrashRead(target))
                                      : std::string();
        stored.push_back(label.empty() ? "?" : label);
    }
    if (db.InTransaction())
        db.Commit();
    return stored;
}

/// The receipts in the application's send record, by label.
std::vector<std::string> CrashInRecord(TLocalDataSet& db,
                                       const std::map<std::string, std::string>& receipts) {
    std::vector<std::string> labels;
    auto q = db.NewQuery();
    q->SetSQL("SELECT FILENAME, CONTENT FROM SENDRECEIPT WHERE FORMID = 7");
    q->Open();
    for (; !q->Eof(); q->Next())
        if (LowerCase(ExtractFileExt(Trim(q->FieldByName("FILENAME").AsString()))) == ".rpt")
            labels.push_back(CrashLabel(receipts, q->FieldByName("CONTENT").AsString()));
    q->Close();
    if (db.InTransaction())
        db.Commit();
    return labels;
}

std::string CrashJoin(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}

// ---------------------------------------------------------------- the child

/// The points passed so far, counted by name; the one to end the process at.
struct TCrashHook {
    std::mutex Mutex;
    std::map<std::string, int> Counts;
    std::string Target;
    int Fd = -1;
};

TCrashHook& CrashHook() {
    static TCrashHook hook;
    return hook;
}

/// Each point is written down as "<name>#<how often it was passed>"; at the target the process
/// ends as a kill would: nothing after it runs, nothing is flushed or unwound.
void CrashAtPoint(std::string_view point) {
    TCrashHook& hook = CrashHook();
    std::lock_guard lock(hook.Mutex);
    const std::string label =
        std::string(point) + "#" + std::to_string(++hook.Counts[std::string(point)]);
    if (hook.Fd >= 0) {
        const std::string line = label + "\n";
        if (::write(hook.Fd, line.data(), line.size()) < 0)
            ::_exit(CrashExitCode + 1);
    }
    if (label == hook.Target)
        ::_exit(CrashExitCode);
}

using TCrashParams = std::map<std::string, std::string>;

/// The store of the receipt's files with the application, as a send of the server stores them:
/// files, status "C", receipt flag and application number; raises when the database refuses.
void CrashStoreAsItsReceipt(TLocalDataSet& db, const TReceiptFiles& files) {
    for (const auto& file : {files.Rpt, files.Document, files.Pdf})
        if (!DBStoreFile(db, *file, CrashFormID, ReceiptFileKind))
            throw Exception("The file " + *file + " could not be stored");
    std::string number;
    if (!ReadReceiptApplicationNumber(ExtractFileDir(*files.Rpt), number))
        throw Exception("The receipt's document could not be read");
    const Variant now = Variant::FromDateTime(Now());
    if (!db.ExecSQL("UPDATE patappl SET appstatus = 'C' WHERE applseqno = (SELECT applseqno "
                    "FROM forms WHERE formid = :formid)",
                    {{"formid", Variant(CrashFormID)}}) ||
        !db.ExecSQL("UPDATE forms SET receipt = 'R', sentdate = :sentdate, lastsaved = :lastsaved, "
                    "applrecno = :applrecno WHERE formid = :formid",
                    {{"sentdate", now},
                     {"lastsaved", now},
                     {"applrecno", Variant(number)},
                     {"formid", Variant(CrashFormID)}}))
        throw Exception("The application could not be marked as filed");
}

/// The client component's transmission and then the file manager's landing of its receipt
/// through the ledger, as the file manager runs it.
std::string CrashClientSend(TLocalDataSet& db, const TCrashParams& p, const std::string& url,
                            const std::string& folder) {
    const std::string zg1 = folder + "/package.zg1";
    TFilingLedger ledger;
    const TSendRecordVerdict verdict =
        ClaimForComponent(db, CrashFormID, SHA256FileHex(zg1), "user (1)");
    if (verdict.Claim != TSendRecordClaim::Claimed)
        return "not sent: " + verdict.Text;
    Te3_EFIProtocol zaze;
    zaze.SetServerURL(url);
    zaze.SSLCADir = p.at("tls-ca");
    zaze.HeaderFile = folder + "/package.sg1";
    zaze.SetBlobFile(zg1);
    zaze.ReceiptFile = folder + "/package.rpt";
    zaze.SoftwareSecurity = true;
    zaze.SoftwareKeyFileName = p.at("p12");
    zaze.SecurityPassword.Assign(p.at("p12-password"));
    zaze.EnterSecurityPassword = true;
    zaze.SetKeepAlive(true);
    zaze.HTTPVersion = "1.1";
    zaze.Hidden = true;
    zaze.ShowProgress = false;
    zaze.OnZAZEReceipt = [&](TCustomZAZEProtocol& sender, int step, int& code, std::string& msg) {
        CheckReceipt(sender, step, code, msg, p.at("receipt-ca"));
    };
    try {
        zaze.Execute();
    } catch (const std::exception& e) {
        if (!zaze.ReceiptAccepted()) {
            ledger.Outcome(db, CrashFormID, {});
            return std::string("failed: ") + e.what();
        }
    }
    if (!zaze.ReceiptAccepted()) {
        ledger.Outcome(db, CrashFormID, {});
        return "failed: " + zaze.LastMsg;
    }
    const TReceiptFiles files{zaze.ReceiptFile, folder + "/xmit-receipt.xml",
                              folder + "/receipt.pdf", std::nullopt};
    const TReceiptLanding landing =
        ledger.LandReceipt(db, CrashFormID, files, zg1, [&] { CrashStoreAsItsReceipt(db, files); });
    // As the file manager ends the transmission: filed when stored, else kept for the package
    // or lying where it arrived.
    const bool keptOnDisk =
        !landing.Stored && ledger.ReceiptKeptFor(db.DatabasePath, CrashFormID, zg1);
    const bool keptNowhere = !landing.Stored && !landing.InRecord && landing.Keeping.Folder.empty();
    ledger.Outcome(db, CrashFormID,
                   {landing.Stored, true, keptOnDisk, keptNowhere ? *files.Rpt : std::string()});
    if (landing.Stored)
        return "sent";
    if (landing.InRecord)
        return "not stored: " + landing.Error + "; its receipt is in the database";
    return "not stored: " + landing.Error + "; its receipt " +
           (keptNowhere ? "lies in " + *files.Rpt : "is kept in " + landing.Keeping.Folder);
}

/// One send of the application on `road` from the session folder `folder`; what the user reads.
std::string CrashSend(const std::string& road, const TCrashParams& p, const std::string& url,
                      const std::string& folder) {
    TLocalDataSet db(TestLogin());
    db.DatabasePath = p.at("database");
    if (!db.Connect())
        return "no database: " + db.LastConnectError();
    if (road == "client")
        return CrashClientSend(db, p, url, folder);
    const bool server = road == "server";
    TFilingRun run(db, CrashFormID, server ? "server (1)" : "PMS send queue", server);
    TPostponedSendHooks hooks;
    if (!server)
        hooks.Connection = &db;
    run.Attach(hooks);
    std::string error;
    PostponedSendParams(db, folder + "/", p.at("tls-ca"), "en", url, CrashFormID, 2, error, hooks);
    run.End(error);
    if (!run.Settled().empty())
        return "settled: " + run.Settled();
    if (!error.empty() && run.Accepted())
        error += run.WhereTheReceiptIs(folder);
    return error.empty() ? "sent" : error;
}

/// The first send of the run in `dir`, in this process, which ends at the point the run names.
[[noreturn]] void CrashFirstSend(const std::string& dir) {
    const TCrashParams p = CrashParams(dir + "/params");
    TCrashHook& hook = CrashHook();
    hook.Target = p.at("crash");
    hook.Fd = ::open((dir + "/points").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SetDurablePointHook(&CrashAtPoint);
    OverrideProgramPath(p.at("root-A") + "/bin/eqir3-server");
    const std::string text = CrashSend(p.at("road"), p, p.at("office-A"), p.at("session-A"));
    SetDurablePointHook(nullptr);
    CrashWrite(dir + "/first", text);
    ::_exit(0);
}

/// The start of server A as the program makes it (its application, then the ledger's upkeep),
/// in this process, which ends at the start's point the run names.
[[noreturn]] void CrashStart(const std::string& dir) {
    const TCrashParams p = CrashParams(dir + "/params");
    TCrashHook& hook = CrashHook();
    hook.Target = p.at("start-crash");
    hook.Fd = ::open((dir + "/start-crash-points").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    OverrideProgramPath(p.at("root-A") + "/bin/eqir3-server");
    SetDurablePointHook(&CrashAtPoint);
    {
        TServerApplication start;
        const TLedgerUpkeep upkeep(&start.ServerLog);
    }
    SetDurablePointHook(nullptr);
    ::_exit(0);
}

/// Whether the session folder `session` is held against the start's clean-up; a folder gone is
/// not.
bool CrashHeld(const std::string& session) {
    std::error_code ec;
    return fs::is_directory(session, ec) && FolderHeld(session);
}

/// "A" when the first send left office A's receipt whole beside its mark on server A's disk,
/// in place or written ahead (the receipt and the digest of the package sent), or whole in the
/// session folder it arrived in with its write-ahead begun (the folder held), as the start
/// finds it; "A unmarked" when it lies so beside no mark; empty otherwise.
std::string CrashInHandBesideMark(const std::string& dir) {
    const TCrashParams p = CrashParams(dir + "/params");
    const std::string receipt = CrashRead(dir + "/receipt-A.rpt");
    if (CrashHeld(p.at("session-A")) && CrashRead(p.at("session-A") + "/package.rpt") == receipt)
        return "A";
    const std::string digest = SHA256FileHex(p.at("session-A") + "/package.zg1");
    const std::string id = std::to_string(CrashFormID);
    std::error_code ec;
    std::string found;
    for (const auto& key : fs::directory_iterator(p.at("root-A") + "/data/sent-receipts", ec)) {
        for (const std::string& folder : {id + ".sending-receipt", id + ".sending-receipt.new"})
            if (CrashRead((key.path() / folder / "receipt.rpt").string()) == receipt &&
                Trim(CrashRead((key.path() / folder / "package.sha256").string())) == digest) {
                if (fs::exists(key.path() / (id + ".sending")))
                    return "A";
                found = "A unmarked";
            }
    }
    return found;
}

/// The run folders the list file named by `variable` holds.
std::vector<std::string> CrashRunsOf(const char* variable) {
    const char* list = std::getenv(variable);
    return list ? CrashLines(CrashRead(list)) : std::vector<std::string>{};
}

// Run only by the test below, in a process of its own that never opens a database: each run's
// first send in a fresh child of it, a few side by side, each ending at its point.
TEST(LedgerCrashChild, DISABLED_FirstSends) {
    const std::vector<std::string> runs = CrashRunsOf(CrashListVariable);
    ASSERT_FALSE(runs.empty());
    // By pid: the run, and whether it is its start that runs.
    std::map<pid_t, std::pair<std::string, bool>> running;
    const auto reap = [&] {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        ASSERT_TRUE(running.count(pid)) << pid;
        const auto [run, start] = running[pid];
        running.erase(pid);
        const std::string ended =
            WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("signal");
        if (start) {
            CrashWrite(run + "/start-ended", ended);
            return;
        }
        CrashWrite(run + "/ended", ended);
        CrashWrite(run + "/in-hand-at-crash", CrashInHandBesideMark(run));
        // A run that names a point of the start: the start ends there too before it runs whole.
        if (CrashParams(run + "/params").count("start-crash")) {
            const pid_t starting = ::fork();
            ASSERT_GE(starting, 0);
            if (starting == 0)
                CrashStart(run);
            running[starting] = {run, true};
        }
    };
    for (const std::string& run : runs) {
        while (running.size() >= CrashWorkers)
            reap();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            CrashFirstSend(run);
        running[pid] = {run, false};
    }
    while (!running.empty())
        reap();
}

// Run only by the test below, in a process of its own: for each run, its server starts again as
// the program does (its application, then the ledger's upkeep), and the second server sends.
TEST(LedgerCrashChild, DISABLED_After) {
    const std::vector<std::string> runs = CrashRunsOf(CrashListVariable);
    ASSERT_FALSE(runs.empty());
    for (const std::string& dir : runs) {
        const TCrashParams p = CrashParams(dir + "/params");
        const auto receipts = CrashReceipts(dir);
        // Held open throughout, so that the engine opens the database once, not at each
        // connection of the run.
        TLocalDataSet db(TestLogin());
        db.DatabasePath = p.at("database");
        ASSERT_TRUE(db.Connect()) << db.LastConnectError();
        // What the database held of it before the start.
        CrashWrite(dir + "/in-database-before-start",
                   CrashJoin(CrashStored(db, dir + "/extracted-before", receipts)) +
                       CrashJoin(CrashInRecord(db, receipts)));
        OverrideProgramPath(p.at("root-A") + "/bin/eqir3-server");
        {
            // The start's points are written down, for the table of the start's own crashes.
            TCrashHook& hook = CrashHook();
            hook.Counts.clear();
            hook.Target.clear();
            hook.Fd = ::open((dir + "/start-points").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            SetDurablePointHook(&CrashAtPoint);
            {
                TServerApplication start;
                const TLedgerUpkeep upkeep(&start.ServerLog);
            }
            SetDurablePointHook(nullptr);
            ::close(hook.Fd);
            hook.Fd = -1;
        }
        CrashWrite(dir + "/stored-after-start",
                   CrashJoin(CrashStored(db, dir + "/extracted-start", receipts)));
        CrashWrite(dir + "/held-after-start", CrashHeld(p.at("session-A")) ? "held" : "");
        OverrideProgramPath(p.at("root-B") + "/bin/eqir3-server");
        std::string texts;
        for (int press = 0; press < 2; ++press)
            texts += CrashSend(p.at("road"), p, p.at("office-B"), p.at("session-B")) + "\n";
        CrashWrite(dir + "/second", texts);
        OverrideProgramPath("");
        CrashWrite(dir + "/stored-at-end", CrashJoin(CrashStored(db, dir + "/extracted-end", receipts)));
        CrashWrite(dir + "/in-record", CrashJoin(CrashInRecord(db, receipts)));
    }
}

// ---------------------------------------------------------------- the table

class LedgerCrashPointsTest : public ZazeTest {
protected:
    void SetUp() override {
        ZazeTest::SetUp();
        TTestPKI officeCA(dir.File("office-pki"), "Office Root CA");
        officeCA.ExportCADer(dir.File("receipt-ca"));
        TReceiptBuilder receipts(dir.File("made"), officeCA.Issue("signer", "Office Signer", {}));
        receiptA_ = receipts.Receipt(TReceiptBuilder::Documents("xmit-receipt.xml",
                                                                "<doc-number> EP1 </doc-number>"));
        receiptB_ = receipts.Receipt(TReceiptBuilder::Documents("xmit-receipt.xml",
                                                                "<doc-number> EP2 </doc-number>"));
        ASSERT_NE(receiptA_, receiptB_);
        formDatabase_ = MakeTestDatabase(dir, "form.fdb");
        {
            auto db = ConnectTestDatabase(formDatabase_);
            TTestForm form;
            form.FormID = CrashFormID;
            form.RefNo = "REF7";
            form.Status = 'R';
            InsertTestForm(*db, form);
            db->Commit();
        }
        header_ = Bytes(1500, 1);
        blob_ = Bytes(20000, 2);
        std::error_code ec;
        self_ = fs::read_symlink("/proc/self/exe", ec).string();
        ASSERT_FALSE(ec) << ec.message();
    }

    /// One run's folder: its database, both servers' roots with a session folder holding the
    /// package, the offices' receipts and the child's parameters.
    std::string Prepare(const std::string& name, const std::string& road, const std::string& crash,
                        const std::string& startCrash, const TFakeOffice& officeA,
                        const TFakeOffice& officeB) {
        const std::string run = dir.File(name);
        // A copy this process never opens: the child's engine takes it alone.
        const std::string database = dir.File(name + ".fdb");
        fs::copy_file(formDatabase_, database);
        CrashWrite(run + "/receipt-A.rpt", receiptA_);
        CrashWrite(run + "/receipt-B.rpt", receiptB_);
        std::string params = "road=" + road + "\ncrash=" + crash + "\ndatabase=" + database +
                             "\ntls-ca=" + dir.File("cadir") + "\nreceipt-ca=" +
                             dir.File("receipt-ca") + "\np12=" + clientP12 +
                             "\np12-password=" + P12Password + "\n";
        if (!startCrash.empty())
            params += "start-crash=" + startCrash + "\n";
        for (const auto& [server, office] :
             {std::pair<std::string, const TFakeOffice*>{"A", &officeA}, {"B", &officeB}}) {
            const std::string root = run + "/root-" + server;
            fs::create_directories(root + "/log");
            CrashWrite(root + "/config/eqir3-server.conf",
                       "[Location]\nCADir=" + dir.File("receipt-ca") +
                           "\nDataBaseProduction=" + database + "\n[PMS]\nPmsMode=2\n"
                           "PmsSoftCertLoc=" + clientP12 + "\nPmsSoftPwd=" + P12Password + "\n");
            // A session's folder, as the start finds it after a crash.
            const std::string session = root + "/data/temp/0001" + server + "/db";
            CrashWrite(session + "/package.sg1", header_);
            CrashWrite(session + "/package.zg1", blob_);
            CrashWrite(session + "/package.zip", "the package zip");
            params += "root-" + server + "=" + root + "\nsession-" + server + "=" + session +
                      "\noffice-" + server + "=" + office->URL() + "\n";
        }
        CrashWrite(run + "/params", params);
        return run;
    }

    /// Starts the child test `test` on the runs listed in `list`; its pid.
    pid_t StartCrashChild(const std::string& test, const std::string& list) {
        // The child runs its one test whole: no shard of a batch run, no verdict of its own.
        const std::vector<std::string> dropped = {
            std::string(CrashListVariable) + "=", "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=",
            "GTEST_SHARD_STATUS_FILE=", "EQIR_BATCH_RESULTS="};
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (std::none_of(dropped.begin(), dropped.end(), [&](const std::string& name) {
                    return std::string(*e).rfind(name, 0) == 0;
                }))
                environment.push_back(*e);
        environment.push_back(std::string(CrashListVariable) + "=" + list);
        std::vector<char*> env;
        for (std::string& e : environment)
            env.push_back(e.data());
        env.push_back(nullptr);
        TChildSetup setup;
        setup.Environment = env.data();
        setup.KillAtExit = true;
        setup.Open(1, list + ".out", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
        setup.Open(2, list + ".out", O_WRONLY | O_CREAT | O_APPEND);
        return StartChild(
            {self_, "--gtest_also_run_disabled_tests", "--gtest_filter=LedgerCrashChild." + test},
            setup);
    }

    /// The runs' first sends, each ending at its point, then for each its server's start and
    /// the second server's sends; false (with the reason) when a child did not end whole.
    bool RunChildren(const std::vector<std::string>& runs, const std::string& name) {
        CrashWrite(dir.File(name + "-first"), CrashJoin(runs));
        const int first = WaitChildExit(StartCrashChild("DISABLED_FirstSends", dir.File(name + "-first")));
        EXPECT_EQ(first, 0) << CrashRead(dir.File(name + "-first.out"));
        // The starts and second sends side by side, each child on its share of the runs.
        std::vector<pid_t> after;
        for (std::size_t n = 0; n < CrashWorkers && n < runs.size(); ++n) {
            std::vector<std::string> share;
            for (std::size_t at = n; at < runs.size(); at += CrashWorkers)
                share.push_back(runs[at]);
            const std::string list = dir.File(name + "-after-" + std::to_string(n));
            CrashWrite(list, CrashJoin(share));
            after.push_back(StartCrashChild("DISABLED_After", list));
        }
        bool whole = first == 0;
        for (std::size_t n = 0; n < after.size(); ++n) {
            const int code = WaitChildExit(after[n]);
            EXPECT_EQ(code, 0) << CrashRead(dir.File(name + "-after-" + std::to_string(n) + ".out"));
            whole = whole && code == 0;
        }
        return whole;
    }

    /// The invariants after one run; `served` says which office served its receipt.
    void Check(const std::string& run, const std::map<std::string, bool>& served) {
        const auto receipts = CrashReceipts(run);
        const TCrashParams p = CrashParams(run + "/params");
        // As the second server's child read the database once it had sent.
        const std::vector<std::string> stored = CrashLines(CrashRead(run + "/stored-at-end"));
        std::multiset<std::string> places;
        for (const std::string& label : stored)
            places.insert(label);
        for (const std::string& label : CrashLines(CrashRead(run + "/in-record")))
            places.insert(label);
        for (const std::string& root : {p.at("root-A"), p.at("root-B")}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->is_regular_file(ec))
                    if (const std::string label = CrashLabel(receipts, CrashRead(it->path()));
                        !label.empty())
                        places.insert(label);
        }
        // One receipt for each filing the office completed: none lost, wherever the run died.
        for (const auto& [office, yes] : served) {
            if (yes) {
                EXPECT_GT(places.count(office), 0u) << "the receipt of office " << office << " is lost";
            }
        }
        // None stored before is gone or replaced, and none is stored twice.
        std::vector<std::string> before = CrashLines(CrashRead(run + "/stored-after-start"));
        // A receipt whole beside its mark, in place or written ahead, is stored by the start.
        // One beside no mark once the database holds it is the database's to settle.
        const std::string inHand = CrashRead(run + "/in-hand-at-crash");
        const std::vector<std::string> inDatabase =
            CrashLines(CrashRead(run + "/in-database-before-start"));
        if (inHand == "A" ||
            (inHand == "A unmarked" &&
             std::find(inDatabase.begin(), inDatabase.end(), "A") == inDatabase.end())) {
            EXPECT_NE(std::find(before.begin(), before.end(), "A"), before.end())
                << "the start left the receipt in hand unstored";
        }
        // Once the start stored it, the folder it arrived in is held no longer.
        if (std::find(before.begin(), before.end(), "A") != before.end()) {
            EXPECT_EQ(CrashRead(run + "/held-after-start"), "")
                << "the session folder stays held after its receipt was stored";
        }
        std::vector<std::string> after = stored;
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
            << "stored after the start: " << CrashJoin(before) << "at the end: " << CrashJoin(after);
        for (const std::string& label : after)
            EXPECT_TRUE(label != "?" && served.at(label)) << "stored: " << label;
        EXPECT_EQ(std::adjacent_find(after.begin(), after.end()), after.end()) << CrashJoin(after);
        // Every place a text names as a receipt's holds a receipt the office served.
        const std::string texts = CrashRead(run + "/first") + CrashRead(run + "/second");
        static const std::regex path(R"((?:kept in|lies in|is in) (/[^\s;,"]+))");
        for (std::sregex_iterator it(texts.begin(), texts.end(), path), end; it != end; ++it) {
            std::string named = (*it)[1].str();
            while (!named.empty() && named.back() == '.')
                named.pop_back();
            if (named.rfind(dir.Path(), 0) != 0)
                continue;
            bool holds = false;
            std::error_code ec;
            if (fs::is_directory(named, ec)) {
                for (fs::recursive_directory_iterator at(named, ec), end; !ec && at != end;
                     at.increment(ec))
                    holds = holds || (at->is_regular_file(ec) &&
                                      !CrashLabel(receipts, CrashRead(at->path())).empty());
            } else {
                holds = !CrashLabel(receipts, CrashRead(named)).empty();
            }
            EXPECT_TRUE(holds) << named << " named by: " << texts;
        }
    }

    TOfficeOptions OfficeWith(const std::string& receipt) {
        TOfficeOptions options = Options();
        options.Receipt = receipt;
        return options;
    }
    static bool Served(const TFakeOffice& office, const std::string& receipt) {
        for (const auto& [id, session] : office.Sessions())
            if (session.ReceiptServed >= receipt.size())
                return true;
        return false;
    }

    /// One run on `road`, crashed at `crash` (none when empty), with its two offices.
    /// With `startCrash`, the start that follows the first send ends at that point of its own
    /// before the server starts whole.
    struct TRun {
        std::string Road, Crash, StartCrash, Folder;
        std::unique_ptr<TFakeOffice> OfficeA, OfficeB;
    };
    TRun NewRun(const std::string& road, const std::string& name, const std::string& crash,
                const std::string& startCrash = {}) {
        TRun run{road, crash, startCrash, {}, std::make_unique<TFakeOffice>(OfficeWith(receiptA_)),
                 std::make_unique<TFakeOffice>(OfficeWith(receiptB_))};
        run.Folder = Prepare(name, road, crash, startCrash, *run.OfficeA, *run.OfficeB);
        return run;
    }

    /// Runs them all and checks each; the points each passed, in the runs' order.
    std::vector<std::vector<std::string>> RunAndCheck(std::vector<TRun>& runs,
                                                      const std::string& name) {
        std::vector<std::string> folders;
        for (const TRun& run : runs)
            folders.push_back(run.Folder);
        std::vector<std::vector<std::string>> points;
        if (!RunChildren(folders, name))
            return points;
        for (TRun& run : runs) {
            SCOPED_TRACE(run.Road + " crashed at " + (run.Crash.empty() ? "no point" : run.Crash) +
                         (run.StartCrash.empty() ? "" : ", its start at " + run.StartCrash));
            SCOPED_TRACE("first send: " + CrashRead(run.Folder + "/first") +
                         "; second server: " + CrashRead(run.Folder + "/second"));
            EXPECT_EQ(CrashRead(run.Folder + "/ended"),
                      std::to_string(run.Crash.empty() ? 0 : CrashExitCode))
                << "the point was not reached";
            if (!run.StartCrash.empty()) {
                EXPECT_EQ(CrashRead(run.Folder + "/start-ended"), std::to_string(CrashExitCode))
                    << "the start's point was not reached";
            }
            const std::map<std::string, bool> served{{"A", Served(*run.OfficeA, receiptA_)},
                                                     {"B", Served(*run.OfficeB, receiptB_)}};
            Check(run.Folder, served);
            if (run.Crash.empty()) {
                // The clean run files once, and the second server sends nothing.
                EXPECT_TRUE(served.at("A"));
                EXPECT_FALSE(served.at("B"));
                EXPECT_EQ(CrashRead(run.Folder + "/first"), "sent");
            }
            points.push_back(CrashLines(CrashRead(run.Folder + "/points")));
        }
        return points;
    }

    std::string receiptA_, receiptB_, header_, blob_, self_, formDatabase_;
};

/// Each road a test of its own, so that they run side by side.
class LedgerCrashRoadTest : public LedgerCrashPointsTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(LedgerCrashRoadTest, KeepsEveryReceiptWhereverItsProcessDies) {
    const auto started = std::chrono::steady_clock::now();
    const std::string road = GetParam();
    // A clean run first: the points the road passes, and its whole way checked.
    std::vector<TRun> clean;
    clean.push_back(NewRun(road, road + "-clean", ""));
    const std::vector<std::vector<std::string>> passed = RunAndCheck(clean, road + "-clean");
    ASSERT_EQ(passed.size(), 1u);
    const std::vector<std::string>& points = passed.front();
    ASSERT_FALSE(points.empty()) << "no durable point passed";
    // The table covers the claim, the receipt's commit into the record and the outcome on
    // every road, and the write ahead where a mark is kept.
    std::set<std::string> names;
    for (const std::string& point : points)
        names.insert(point.substr(0, point.find('#')));
    for (const char* name : {"claim.commit", "receipt-record.commit", "outcome.commit"})
        EXPECT_EQ(names.count(name), 1u) << name;
    if (road != "queue") {
        EXPECT_EQ(names.count("receipt-ahead.in-place.renamed"), 1u);
    }
    if (road == "client") {
        // The component's road has no mark before its receipt: the folder the receipt arrived in
        // is held, then the mark naming it is written, then the receipt beside it.
        const auto at = [&](const std::string& point) {
            return std::find(points.begin(), points.end(), point) - points.begin();
        };
        EXPECT_LT(at("receipt-ahead.hold.folder-synced#1"), at("send-mark.renamed#1"));
        EXPECT_LT(at("send-mark.folder-synced#1"), at("receipt-ahead.receipt.written#1"));
        EXPECT_LT(at("receipt-ahead.in-place.folder-synced#1"),
                  at("receipt-ahead.release.removed#1"));
        // The copy written ahead goes once the record holds the receipt, before the store.
        EXPECT_LT(at("receipt-record.commit#1"), at("send-mark.drop-receipt.removed#1"));
        EXPECT_LT(at("send-mark.drop-receipt.folder-synced#1"), at("commit#1"));
        EXPECT_LT(at("commit#1"), at("outcome.commit#1"));
    }
    std::vector<TRun> crashed;
    for (const std::string& point : points)
        crashed.push_back(NewRun(road, road + "-" + std::to_string(crashed.size()), point));
    std::cout << "[ crash points ] " << road << ": " << points.size() << " points\n";
    RunAndCheck(crashed, road + "-crashed");
    // The start's own points: each one a start after those crashes passed, crashed at after the
    // first crash of the send that leads the start through it.
    std::vector<TRun> startCrashed;
    std::set<std::string> startPoints;
    for (const TRun& run : crashed)
        for (const std::string& point : CrashLines(CrashRead(run.Folder + "/start-points")))
            if (startPoints.insert(point).second)
                startCrashed.push_back(
                    NewRun(road, road + "-start-" + std::to_string(startCrashed.size()), run.Crash,
                           point));
    if (road != "queue") {
        // A receipt written ahead whole is put in place by the start, and one whose write-ahead
        // was cut off is written from where it arrived; both are crashed at there too.
        EXPECT_EQ(startPoints.count("receipt-ahead.completed.renamed#1"), 1u);
        EXPECT_EQ(startPoints.count("receipt-arrived.in-place.renamed#1"), 1u);
    }
    // The gateway queue's road leaves its start nothing to write.
    if (!startCrashed.empty())
        RunAndCheck(startCrashed, road + "-start-crashed");
    std::cout << "[ crash points ] " << road << ", the start: " << startCrashed.size()
              << " points; " << crashed.size() + startCrashed.size() << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Roads, LedgerCrashRoadTest, ::testing::ValuesIn(CrashRoads),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace eqir::test
