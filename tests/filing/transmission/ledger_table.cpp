#include "ledger_table.h"

#include "data/db_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/postponed_send.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "gateway/sending/pms_send.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/file_transfer.h"
#include "server/session/server_application.h"
#include "support/child_process.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/net/test_pki.h"
#include "support/receipt_builder.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <regex>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace eqir::test {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- small files

/// The file's bytes; empty for a folder or no file.
std::string ReadAll(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find(by, at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    parts.push_back(text.substr(at));
    return parts;
}

std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}

/// "name=value" lines; a name given more often keeps its values in order.
using TParams = std::multimap<std::string, std::string>;

TParams ReadParams(const std::string& run) {
    TParams params;
    for (const std::string& line : Lines(ReadAll(run + "/params")))
        if (const std::size_t eq = line.find('='); eq != std::string::npos)
            params.emplace(line.substr(0, eq), line.substr(eq + 1));
    return params;
}

std::string Param(const TParams& params, const std::string& name) {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

std::string LifeFolder(const std::string& run, int life) {
    return run + "/life-" + std::to_string(life);
}

std::string RoadCode(TLedgerRoad road) {
    return std::string(LedgerRoadName(road));
}

TLedgerRoad RoadOf(const std::string& name) {
    for (const TLedgerRoad road : LedgerRoads())
        if (LedgerRoadName(road) == name)
            return road;
    return TLedgerRoad::Start;
}

// ---------------------------------------------------------------- scripts in the params

std::string LifeText(const TTableLife& life) {
    std::string steps;
    for (const TTableStep& step : life.Steps)
        steps += (steps.empty() ? "" : ",") + step.Name + ":" + RoadCode(step.Road) +
                 (step.Via ? "@" + RoadCode(*step.Via) : std::string());
    return std::string(1, life.Server) + "|" + (life.Starts ? "1" : "0") + "|" + steps +
           (life.Beside ? "|beside" : "");
}

TTableLife LifeOf(const std::string& text) {
    const std::vector<std::string> parts = Split(text, '|');
    TTableLife life;
    life.Server = parts.at(0).at(0);
    life.Starts = parts.at(1) == "1";
    if (!parts.at(2).empty())
        for (const std::string& step : Split(parts.at(2), ',')) {
            const std::size_t colon = step.find(':'), at = step.find('@');
            TTableStep each{step.substr(0, colon), RoadOf(step.substr(colon + 1, at - colon - 1))};
            if (at != std::string::npos)
                each.Via = RoadOf(step.substr(at + 1));
            life.Steps.push_back(each);
        }
    life.Beside = parts.size() > 3 && parts[3] == "beside";
    return life;
}

TTableScript ScriptOf(const TParams& params) {
    TTableScript script;
    const auto [lives, livesEnd] = params.equal_range("life");
    for (auto it = lives; it != livesEnd; ++it)
        script.Lives.push_back(LifeOf(it->second));
    script.MayMiss = Param(params, "may-miss") == "1";
    script.Signed = Param(params, "signed") == "1";
    script.BackupBeforeAnyStart = Param(params, "backup-before-any-start") == "1";
    const auto [faults, faultsEnd] = params.equal_range("office-fault");
    for (auto it = faults; it != faultsEnd; ++it) {
        const std::vector<std::string> parts = Split(it->second, '|');
        TOfficeFault fault;
        fault.Step = static_cast<TZazeType>(std::stoi(parts.at(0)));
        fault.At = std::stoi(parts.at(1));
        fault.Count = std::stoi(parts.at(2));
        fault.Kind = static_cast<TOfficeFaultKind>(std::stoi(parts.at(3)));
        fault.Code = static_cast<std::uint16_t>(std::stoi(parts.at(4)));
        script.OfficeFaults.push_back(fault);
    }
    const auto [injections, injectionsEnd] = params.equal_range("inject");
    for (auto it = injections; it != injectionsEnd; ++it) {
        const std::vector<std::string> parts = Split(it->second, '|');
        script.Injections.push_back(
            {std::stoi(parts.at(0)), parts.at(1), FaultNamed(parts.at(2)).value()});
    }
    return script;
}

// ---------------------------------------------------------------- what is where

/// Which receipt (`receipts` by label) `bytes` is; empty for none.
std::string LabelOf(const std::map<std::string, std::string>& receipts, const std::string& bytes) {
    for (const auto& [label, receipt] : receipts)
        if (bytes == receipt)
            return label;
    return {};
}

std::map<std::string, std::string> ReceiptsOf(const TParams& params) {
    std::map<std::string, std::string> receipts;
    for (std::size_t n = 1; n <= TableReceipts; ++n) {
        const std::string label = "R" + std::to_string(n);
        receipts[label] = ReadAll(Param(params, "receipts") + "/" + label + ".rpt");
    }
    return receipts;
}

/// The receipts stored with the application, by label, in file order ("?" for any other).
std::vector<std::string> StoredReceipts(TLocalDataSet& db, const std::string& scratch,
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
        const std::string label = DBExtractFile(db, target, TableFormID, id, false)
                                      ? LabelOf(receipts, ReadAll(target))
                                      : std::string();
        stored.push_back(label.empty() ? "?" : label);
    }
    if (db.InTransaction())
        db.Commit();
    return stored;
}

/// The labels `each` gives the rows `sql` reads, in a transaction of their own.
template <class F>
std::vector<std::string> LabelsOfRows(TLocalDataSet& db, const char* sql, F&& each) {
    std::vector<std::string> labels;
    auto q = db.NewQuery();
    q->SetSQL(sql);
    q->Open();
    for (; !q->Eof(); q->Next())
        each(*q, labels);
    q->Close();
    if (db.InTransaction())
        db.Commit();
    return labels;
}

/// The receipts in the application's send record, by label.
std::vector<std::string> RecordReceipts(TLocalDataSet& db,
                                        const std::map<std::string, std::string>& receipts) {
    return LabelsOfRows(
        db, "SELECT FILENAME, CONTENT FROM SENDRECEIPT WHERE FORMID = 7",
        [&](auto& q, std::vector<std::string>& labels) {
            if (LowerCase(ExtractFileExt(Trim(q.FieldByName("FILENAME").AsString()))) == ".rpt")
                labels.push_back(LabelOf(receipts, q.FieldByName("CONTENT").AsString()));
        });
}

/// The receipts (by label) where the application's send record says its receipt lies stranded
/// (the database replaced by a backup that does not hold the package sent then).
std::vector<std::string> StrandedReceipts(TLocalDataSet& db,
                                          const std::map<std::string, std::string>& receipts);

/// The receipts (by label) lying on a server's disk where its start or its next send takes
/// them: beside a mark (in place or written ahead), kept for a package, in a session folder
/// held for it, or filed with its mark under a key folder other than the database's now
/// (`currentKey`), which a start reads once the database was replaced. A receipt's folder with
/// no mark beside it is found by nobody.
std::set<std::string> FindableOnDisk(const std::string& root,
                                     const std::map<std::string, std::string>& receipts,
                                     const std::string& currentKey) {
    std::set<std::string> found;
    std::error_code ec;
    const std::string id = std::to_string(TableFormID);
    for (const auto& key : fs::directory_iterator(root + "/data/sent-receipts", ec)) {
        std::error_code probe;
        if (key.path().filename() != currentKey)
            for (const auto& copy :
                 fs::directory_iterator(FiledReceiptsFolder(key.path().string()), probe)) {
                std::error_code inner;
                if (FiledCopyFormID(copy.path().filename().string()) != TableFormID ||
                    !fs::exists(copy.path() / SendMarkFileName(TableFormID), inner))
                    continue;
                if (const std::string label = LabelOf(
                        receipts,
                        ReadAll(
                            (copy.path() / (id + ".sending-receipt") / "receipt.rpt").string()));
                    !label.empty())
                    found.insert(label);
            }
        const bool marked = fs::exists(key.path() / SendMarkFileName(TableFormID), probe);
        for (const std::string& folder :
             {id + ".sending-receipt", id + ".sending-receipt.new", id}) {
            if (folder != id && !marked)
                continue;
            const fs::path place = key.path() / folder;
            std::error_code inner;
            for (const auto& file : fs::directory_iterator(place, inner))
                if (const std::string label = LabelOf(receipts, ReadAll(file.path().string()));
                    !label.empty())
                    found.insert(label);
        }
    }
    for (fs::recursive_directory_iterator it(root + "/data/temp", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code inner;
        if (!it->is_directory(inner) || !FolderHeld(it->path().string()))
            continue;
        for (const auto& file : fs::directory_iterator(it->path(), inner))
            if (const std::string label = LabelOf(receipts, ReadAll(file.path().string()));
                !label.empty())
                found.insert(label);
    }
    return found;
}

/// "R<n>" of each receipt whole beside a mark on the server's disk (in place or written ahead,
/// with the digest of the package its mark names), or whole in a held folder it arrived in:
/// what the server's start stores.
std::set<std::string> InHandBesideMark(const std::string& root,
                                       const std::map<std::string, std::string>& receipts) {
    std::set<std::string> found;
    std::error_code ec;
    const std::string id = std::to_string(TableFormID);
    for (const auto& key : fs::directory_iterator(root + "/data/sent-receipts", ec)) {
        const std::optional<TSendMark> mark =
            ReadSendMarkFile((key.path() / (id + ".sending")).string());
        if (!mark)
            continue;
        for (const std::string& folder : {id + ".sending-receipt", id + ".sending-receipt.new"}) {
            const std::string label =
                LabelOf(receipts, ReadAll((key.path() / folder / "receipt.rpt").string()));
            if (!label.empty() && Trim(ReadAll((key.path() / folder / "package.sha256").string())) ==
                                      mark->PackageDigest)
                found.insert(label);
        }
    }
    for (fs::recursive_directory_iterator it(root + "/data/temp", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code inner;
        if (!it->is_directory(inner))
            continue;
        TSendMark held;
        if (!TSendMark::Parse(FolderHoldNote(it->path().string()), held) || held.Arrived.empty())
            continue;
        if (const std::string label = LabelOf(receipts, ReadAll(held.Arrived));
            !label.empty() && SHA256FileHex(held.Arrived) == held.ReceiptDigest)
            found.insert(label);
    }
    return found;
}

/// The places `text` names as where a receipt is.
std::vector<std::string> NamedPlaces(const std::string& text) {
    static const std::regex named(R"((?:kept in|lies in|is in) (/[^\s;,"]+))");
    std::vector<std::string> places;
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
        std::string place = (*it)[1].str();
        while (!place.empty() && place.back() == '.')
            place.pop_back();
        places.push_back(place);
    }
    return places;
}

/// The receipts (by label) in `place`, a file or a folder with everything below it.
std::set<std::string> ReceiptsIn(const std::string& place,
                                 const std::map<std::string, std::string>& receipts) {
    std::set<std::string> found;
    std::error_code ec;
    if (!fs::is_directory(place, ec)) {
        if (const std::string label = LabelOf(receipts, ReadAll(place)); !label.empty())
            found.insert(label);
        return found;
    }
    for (fs::recursive_directory_iterator at(place, ec), end; !ec && at != end; at.increment(ec))
        if (at->is_regular_file(ec))
            if (const std::string label = LabelOf(receipts, ReadAll(at->path().string()));
                !label.empty())
                found.insert(label);
    return found;
}

std::vector<std::string> StrandedReceipts(TLocalDataSet& db,
                                          const std::map<std::string, std::string>& receipts) {
    return LabelsOfRows(
        db, "SELECT LOSTIN FROM SENDRECORD WHERE FORMID = 7 AND STATE = 'receipt stranded'",
        [&](auto& q, std::vector<std::string>& labels) {
            const std::string named = q.Fields(0).AsString();
            for (const std::string& label :
                 ReceiptsIn(named.substr(0, named.find(" on the server at ")), receipts))
                labels.push_back(label);
        });
}

// ---------------------------------------------------------------- a life

struct TLifeHook {
    std::mutex Mutex;
    std::map<std::string, int> Counts;
    std::vector<TInjection> Injections;
    std::string Run;
    int Fd = -1;
    /// With a life beside this one (TTableLife::Beside): told once this life holds, and
    /// closed by the runner once that life ended.
    int HeldFd = -1;
    int ReleaseFd = -1;
};

TLifeHook& LifeHook() {
    static TLifeHook hook;
    return hook;
}

/// Once only: tells the runner that this life holds, and waits until the life beside it ended.
void HoldForBeside() {
    TLifeHook& hook = LifeHook();
    int held = -1, release = -1;
    {
        std::lock_guard lock(hook.Mutex);
        std::swap(held, hook.HeldFd);
        std::swap(release, hook.ReleaseFd);
    }
    if (held < 0)
        return;
    const char byte = 'h';
    if (::write(held, &byte, 1) != 1)
        ::_exit(TableCrashExit + 2);
    ::close(held);
    char end = 0;
    // The runner closes its end once the life beside this one ended.
    while (::read(release, &end, 1) < 0 && errno == EINTR) {
    }
    ::close(release);
}

/// Set while a fault of the table is carried out: what it does passes no point of the life.
thread_local bool carryingOutFault = false;
/// The road of the step this thread runs: the life's own thread runs the steps; any other (the
/// upkeep's lease and retries) passes its points on the start's road.
thread_local TLedgerRoad stepRoad = TLedgerRoad::Start;
/// The send road a step of a failure road takes to its failure.
thread_local std::optional<TLedgerRoad> stepVia;

/// The road a point passed now is written down under.
TLedgerRoad RoadOfPoint(std::string_view point) {
    if (stepVia && !HasRoad(LedgerPointRoads(point), stepRoad))
        return *stepVia;
    return stepRoad;
}

/// isql as the database's administrator, with the statements of `sql`, on the run's database
/// (or the one named `database`); its exit code.
int AsAdministrator(const std::string& run, const std::string& sql,
                    const std::string& database = {}) {
    const TParams p = ReadParams(run);
    const std::string script = run + "/admin-" + std::to_string(::getpid()) + ".sql";
    WriteAll(script, sql + "\nCOMMIT;\n");
    return RunProgram({"isql-fb", "-q", "-user", Param(p, "user"), "-password",
                       Param(p, "password"), "-i", script,
                       database.empty() ? Param(p, "database") : database},
                      run + "/admin.out", true);
}

void CarryOut(const std::string& run, TTableFault fault) {
    switch (fault) {
    case TTableFault::Crash:
        ::_exit(TableCrashExit);
    case TTableFault::DiskFull:
        SetDurableWritesRefused(true);
        return;
    case TTableFault::RoomMade:
        SetDurableWritesRefused(false);
        return;
    case TTableFault::CommitRefused:
        RefuseNextCommit();
        return;
    case TTableFault::ConnectionsEnded:
        AsAdministrator(run, "DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " +
                                 std::to_string(::getpid()) + ";");
        return;
    case TTableFault::DatabaseReplaced: {
        AsAdministrator(run,
                        "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION;");
        const TParams p = ReadParams(run);
        std::error_code ec;
        fs::rename(Param(p, "restored-file"), Param(p, "database-file"), ec);
        if (ec)
            Append(run + "/trouble", std::string("the backup was not put in place: ") +
                                         ec.message() + "\n");
        return;
    }
    }
}

/// A full data folder has room again once the room held for receipts is given up (to a
/// receipt the room cannot take): the receipt written there fits, nothing after it. A receipt
/// written into the room itself needs none: its blocks are taken, and its write does not ask.
void RoomOfTheReserve(std::string_view point) {
    static std::atomic<bool> freed{false};
    if (point == "receipt-reserve.release.folder-synced" && DurableWritesRefused()) {
        freed = true;
        SetDurableWritesRefused(false);
    } else if (point == "receipt-refused.folder-synced" && freed.exchange(false)) {
        SetDurableWritesRefused(true);
    }
}

/// Each point is written down with its road and how often it was passed; at an injection's
/// point its fault is carried out.
void AtLifePoint(std::string_view point) {
    if (carryingOutFault)
        return;
    RoomOfTheReserve(point);
    TLifeHook& hook = LifeHook();
    std::vector<TTableFault> due;
    {
        std::lock_guard lock(hook.Mutex);
        const std::string label =
            std::string(point) + "#" + std::to_string(++hook.Counts[std::string(point)]);
        const std::string line = RoadCode(RoadOfPoint(point)) + "\t" + label + "\n";
        if (hook.Fd >= 0 && ::write(hook.Fd, line.data(), line.size()) < 0)
            ::_exit(TableCrashExit + 1);
        for (const TInjection& injection : hook.Injections)
            if (injection.Point == label)
                due.push_back(injection.Fault);
    }
    carryingOutFault = true;
    for (const TTableFault fault : due)
        CarryOut(hook.Run, fault);
    carryingOutFault = false;
    if (!due.empty())
        HoldForBeside();
}

/// The server's session folder for one send, with the package in it. `asSession`: named as
/// the server names a session's folder, which its start and its stop clean up.
std::string SessionFolder(const TParams& p, char server, int life, std::size_t step,
                          const std::string& below = "temp", bool asSession = false) {
    const std::string folder = Param(p, std::string("root-") + server) + "/data/" + below + "/" +
                               (asSession ? "000" : "") + std::to_string(life) + "-" +
                               std::to_string(step) + server + "/db";
    fs::create_directories(folder);
    for (const char* name : {"package.sg1", "package.zg1", "package.zip"})
        fs::copy_file(Param(p, "package") + "/" + name, folder + "/" + name,
                      fs::copy_options::overwrite_existing);
    return folder;
}

/// What one step of a life did.
struct TStepDone {
    bool Claimed = false;
    std::string Text;
};

/// The store of the receipt's files with the application, as the file manager stores the
/// component's: files, status "C", receipt flag and application number; raises when the
/// database refuses.
void StoreAsItsReceipt(TLocalDataSet& db, const TReceiptFiles& files) {
    for (const auto& file : {files.Rpt, files.Document, files.Pdf})
        if (!DBStoreFile(db, *file, TableFormID, ReceiptFileKind))
            throw Exception("The file " + *file + " could not be stored");
    std::string number;
    if (!ReadReceiptApplicationNumber(ExtractFileDir(*files.Rpt), number))
        throw Exception("The receipt's document could not be read");
    const Variant now = Variant::FromDateTime(Now());
    if (!db.ExecSQL("UPDATE patappl SET appstatus = 'C' WHERE applseqno = (SELECT applseqno "
                    "FROM forms WHERE formid = :formid)",
                    {{"formid", Variant(TableFormID)}}) ||
        !db.ExecSQL("UPDATE forms SET receipt = 'R', sentdate = :sentdate, lastsaved = :lastsaved, "
                    "applrecno = :applrecno WHERE formid = :formid",
                    {{"sentdate", now},
                     {"lastsaved", now},
                     {"applrecno", Variant(number)},
                     {"formid", Variant(TableFormID)}}))
        throw Exception("The application could not be marked as filed");
}

TStepDone TransmitAndLand(TLocalDataSet& db, const TParams& p, const std::string& folder);

/// The client component's transmission and the file manager's landing of its receipt through
/// the ledger, as the file manager runs it. Once claimed, a step that raises may have filed.
TStepDone ClientSend(TLocalDataSet& db, const TParams& p, const std::string& folder) {
    const std::string zg1 = folder + "/package.zg1";
    const std::string arrival = folder + "/package.rpt";
    const TSendRecordVerdict verdict =
        ClaimForComponent(db, TableFormID, SHA256FileHex(zg1), "user (1)", arrival);
    if (verdict.Claim != TSendRecordClaim::Claimed)
        return {false, "not sent: " + verdict.Text};
    try {
        return TransmitAndLand(db, p, folder);
    } catch (const std::exception& e) {
        return {true, std::string("raised: ") + e.what()};
    }
}

/// ClientSend's transmission once claimed.
TStepDone TransmitAndLand(TLocalDataSet& db, const TParams& p, const std::string& folder) {
    const std::string zg1 = folder + "/package.zg1";
    const std::string arrival = folder + "/package.rpt";
    TFilingLedger ledger;
    Te3_EFIProtocol zaze;
    zaze.SetServerURL(Param(p, "office"));
    zaze.SSLCADir = Param(p, "tls-ca");
    zaze.HeaderFile = folder + "/package.sg1";
    zaze.SetBlobFile(zg1);
    zaze.ReceiptFile = arrival;
    zaze.SoftwareSecurity = true;
    zaze.SoftwareKeyFileName = Param(p, "p12");
    zaze.SecurityPassword.Assign(Param(p, "p12-password"));
    zaze.EnterSecurityPassword = true;
    zaze.SetKeepAlive(true);
    zaze.HTTPVersion = "1.1";
    zaze.Hidden = true;
    zaze.ShowProgress = false;
    zaze.OnZAZEReceipt = [&](TCustomZAZEProtocol& sender, int step, int& code, std::string& msg) {
        // The component writes its receipt where the client's upload lands; one the data folder
        // refused comes as that upload does.
        if (step == 0 && !sender.ReceiptOnDisk()) {
            try {
                WriteUploadedReceipt(arrival, sender.ReceiptBytes());
            } catch (const std::exception& e) {
                code = -1;
                msg = e.what();
                return;
            }
        }
        CheckReceipt(sender, step, code, msg, Param(p, "receipt-ca"));
    };
    std::string failure;
    try {
        zaze.Execute();
        failure = zaze.LastMsg;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!zaze.ReceiptAccepted()) {
        ledger.Outcome(db, TableFormID, {false, false, false, {}, arrival});
        return {true, "failed: " + failure};
    }
    const TReceiptFiles files{zaze.ReceiptFile, folder + "/xmit-receipt.xml",
                              folder + "/receipt.pdf", std::nullopt};
    const TReceiptLanding landing = ledger.LandReceipt(db, TableFormID, files, zg1,
                                                       [&] { StoreAsItsReceipt(db, files); });
    // As the file manager ends the transmission: filed when stored, else kept for the package
    // or lying where it arrived.
    const bool keptOnDisk =
        !landing.Stored && ledger.ReceiptKeptFor(db.DatabasePath, TableFormID, zg1);
    const bool keptNowhere = !landing.Stored && !landing.InRecord && landing.Keeping.Folder.empty();
    ledger.Outcome(db, TableFormID,
                   {landing.Stored, true, keptOnDisk, keptNowhere ? *files.Rpt : std::string(),
                    arrival});
    if (landing.Stored)
        return {true, landing.Store.Text.empty() ? "sent" : "sent: " + landing.Store.Text};
    if (landing.InRecord)
        return {true, "not stored: " + landing.Error + "; its receipt is in the database"};
    return {true, "not stored: " + landing.Error + "; its receipt " +
                      (keptNowhere ? "lies in " + *files.Rpt
                                   : "is kept in " + landing.Keeping.Folder)};
}

/// Copies the package's files (header, signed package, its zip) from `from` into `to`.
void CopyPackage(const std::string& from, const std::string& to) {
    for (const char* name : {"package.sg1", "package.zg1", "package.zip"})
        fs::copy_file(from + "/" + name, to + "/" + name, fs::copy_options::overwrite_existing);
}

/// The save for offline filing on a CD-R, judged by the application's send record as the main
/// window's save is; the package saved lies in the run's "cdr" folder.
TStepDone SaveForOfflineFiling(TLocalDataSet& db, const std::string& run,
                               const std::string& folder) {
    const std::string zg1 = folder + "/package.zg1";
    TFilingLedger ledger;
    const TOfflineSaveCheck check = ledger.SettleForOfflineSave(db, TableFormID, SHA256FileHex(zg1));
    if (check.Verdict == TOfflineSaveVerdict::Settled)
        return {false, "settled: " + check.Text};
    if (check.Verdict == TOfflineSaveVerdict::Refused)
        return {false, "not saved: " + check.Text};
    fs::create_directories(run + "/cdr");
    CopyPackage(folder, run + "/cdr");
    return {false, "saved for offline filing"};
}

/// What the application loaded in the window while a CD-R's package of another one is sent
/// online holds of that send: its receipt files and its send record (none of either). Read on a
/// connection of its own: the send's may have been ended.
std::string LoadedFormHolds(const TParams& p) {
    TLocalDataSet db(TDatabaseLogin{Param(p, "user"), Param(p, "password")});
    db.DatabasePath = Param(p, "database");
    if (!db.Connect())
        return "; the loaded application could not be read: " + db.LastConnectError();
    const auto count = [&](const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(db, sql);
        std::string value = rows.empty() ? "?" : rows.front();
        if (!value.empty() && value.back() == '|')
            value.pop_back();
        return value;
    };
    const std::string id = std::to_string(TableLoadedFormID);
    const std::string files =
        count("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = " + id + " AND FILETYPE = 1006");
    const std::string records = count("SELECT COUNT(*) FROM SENDRECORD WHERE FORMID = " + id);
    if (db.InTransaction())
        db.Commit();
    return "; the loaded application holds " + files + " receipt files, " + records +
           " send records";
}

/// The server's own send from `folder` (the main window's deferred send, or with `queue` the
/// gateway queue's, which keeps its own mark).
TStepDone ServerSend(TLocalDataSet& db, const TParams& p, const std::string& folder, bool queue) {
    TFilingRun run(db, TableFormID, queue ? "PMS send queue" : "server (1)", !queue);
    TPostponedSendHooks hooks;
    if (queue)
        hooks.Connection = &db;
    run.Attach(hooks);
    std::string error;
    PostponedSendParams(db, folder + "/", Param(p, "tls-ca"), "en", Param(p, "office"),
                        TableFormID, 2, error, hooks);
    run.End(error);
    if (!run.Settled().empty())
        return {false, "settled: " + run.Settled()};
    if (!error.empty() && run.Accepted())
        error += run.WhereTheReceiptIs(folder);
    if (error.empty())
        return {run.Claimed(),
                run.FurtherFiling().empty() ? "sent" : "sent: " + run.FurtherFiling()};
    return {run.Claimed(), error};
}

// ---------------------------------------------------------------- a session ended under its run

/// The connection of a session whose transmission a step left without an outcome, open until
/// the step that ends that session (the life's own thread runs both).
std::unique_ptr<TLocalDataSet>& SessionLeftOpen() {
    static std::unique_ptr<TLocalDataSet> session;
    return session;
}

/// The session's database, connected and left open for its end; null (with the reason in
/// `why`) when it cannot be reached.
TLocalDataSet* OpenSessionConnection(const TParams& p, std::string& why) {
    auto& session = SessionLeftOpen();
    session =
        std::make_unique<TLocalDataSet>(TDatabaseLogin{Param(p, "user"), Param(p, "password")});
    session->DatabasePath = Param(p, "database");
    if (session->Connect())
        return session.get();
    why = "no database: " + session->LastConnectError();
    session.reset();
    return nullptr;
}

/// Where a session ends under its transmission: nothing of the run after it runs.
struct TSessionEndedUnderTheRun {};

/// The server's own send whose session ends under it after its hold on the receipt's arrival
/// and before its first byte to the office: the run is left without its outcome, its claim, mark
/// and hold standing, as a session's thread stopped there leaves them.
TStepDone SendCutBeforeItsFirstByte(const TParams& p, const std::string& folder) {
    std::string error;
    TLocalDataSet* session = OpenSessionConnection(p, error);
    if (!session)
        return {false, error};
    TFilingRun run(*session, TableFormID, "server (1)", true);
    TPostponedSendHooks hooks;
    run.Attach(hooks);
    const auto beforeTransmit = hooks.BeforeTransmit;
    hooks.BeforeTransmit = [&](int retry, const std::string& packageFile) {
        beforeTransmit(retry, packageFile);
        throw TSessionEndedUnderTheRun{};
    };
    try {
        PostponedSendParams(*session, folder + "/", Param(p, "tls-ca"), "en", Param(p, "office"),
                            TableFormID, 2, error, hooks);
    } catch (const TSessionEndedUnderTheRun&) {
        return {run.Claimed(), "the session ended before the first byte"};
    }
    run.End(error);
    return {run.Claimed(), error.empty() ? "sent" : error};
}

/// The client component's claim, after which its session ends before the component transmits
/// or reports (the GUI engine gone): the run is left without its outcome.
TStepDone ClaimThenGone(const TParams& p, const std::string& folder) {
    std::string error;
    TLocalDataSet* session = OpenSessionConnection(p, error);
    if (!session)
        return {false, error};
    const TSendRecordVerdict verdict = ClaimForComponent(
        *session, TableFormID, SHA256FileHex(folder + "/package.zg1"), "user (1)");
    if (verdict.Claim != TSendRecordClaim::Claimed)
        return {false, "not sent: " + verdict.Text};
    return {true, "the session ended before the component transmitted"};
}

/// A person's Send in the main window: told of the last transmission first, then sent.
TStepDone Press(TLocalDataSet& db, const TParams& p, const std::string& folder) {
    const TSendMarkNotice notice =
        NoticeBeforeSending(db, TableFormID, SHA256FileHex(folder + "/package.zg1"));
    if (notice.Verdict != TSendMarkVerdict::GoAhead)
        return {false, "told: " + notice.Text};
    return ServerSend(db, p, folder, false);
}

/// The gateway queue's send of a record as its transmitter runs it under the form's lock: its
/// settle first, whose refusal is what the queue fails the record with (and writes into the
/// transmission log the PMS reads), then the send when nothing stands in the way.
TStepDone QueueSettledSend(TLocalDataSet& db, const TParams& p, const std::string& folder) {
    const TSendMarkNotice notice = SettleBeforeQueueSend(db, TableFormID, folder);
    if (notice.Verdict == TSendMarkVerdict::Filed)
        return {false, "settled: " + notice.Text};
    if (notice.Verdict != TSendMarkVerdict::GoAhead)
        return {false, "failed: " + notice.Text};
    return ServerSend(db, p, folder, true);
}

/// The gateway queue's start deciding its record of the send that life 0 began, when that life
/// was cut off before its end (the queue's own mark then says "transmitting").
TStepDone QueueRecover(const std::string& run, const TParams& p) {
    if (FileExists(LifeFolder(run, 0) + "/finished"))
        return {false, "nothing to recover"};
    TPMSSendRecord record;
    record.Id = "0000000000000001";
    record.FormId = TableFormID;
    record.DatabasePath = Param(p, "database");
    record.Language = "en";
    record.State = SendRecordTransmitting;
    const std::string folder = Param(p, "root-A") + "/data/gateway/0-0A/db/";
    try {
        RecoverSendRecord(record, folder);
        return {false, "recovered"};
    } catch (const std::exception& e) {
        return {false, std::string("held: ") + e.what()};
    }
}

/// The administrator's statements that have the database take receipts again.
constexpr const char* AdmitReceiptsSQL =
    "SET TERM ^ ;\n"
    "EXECUTE BLOCK AS BEGIN\n"
    "IF (EXISTS(SELECT 1 FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = "
    "'TABLE_REFUSE_RECORD')) THEN EXECUTE STATEMENT 'DROP TRIGGER "
    "TABLE_REFUSE_RECORD';\n"
    "IF (EXISTS(SELECT 1 FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = "
    "'TABLE_REFUSE_STORE')) THEN EXECUTE STATEMENT 'DROP TRIGGER "
    "TABLE_REFUSE_STORE';\n"
    "IF (EXISTS(SELECT 1 FROM RDB$EXCEPTIONS WHERE RDB$EXCEPTION_NAME = "
    "'TABLE_REFUSED')) THEN EXECUTE STATEMENT 'DROP EXCEPTION TABLE_REFUSED';\n"
    "END^\n"
    "SET TERM ; ^";

/// The database's administrator has it refuse every office receipt (the record's and the
/// application's), as a database out of room or a failing disk refuses it, or lifts that.
TStepDone AdministerReceipts(const std::string& run, bool refuse) {
    const std::string sql =
        refuse ? "CREATE EXCEPTION TABLE_REFUSED 'the database refuses the receipt';\n"
                 "SET TERM ^ ;\n"
                 "CREATE TRIGGER TABLE_REFUSE_RECORD FOR SENDRECEIPT BEFORE INSERT AS BEGIN "
                 "EXCEPTION TABLE_REFUSED; END^\n"
                 "CREATE TRIGGER TABLE_REFUSE_STORE FOR FORMS BEFORE UPDATE AS BEGIN IF "
                 "(NEW.RECEIPT = 'R' AND OLD.RECEIPT IS DISTINCT FROM 'R') THEN EXCEPTION "
                 "TABLE_REFUSED; END^\n"
                 "SET TERM ; ^"
               // A database replaced by its backup since holds none of them.
               : AdmitReceiptsSQL;
    if (AsAdministrator(run, sql) != 0) {
        Append(run + "/trouble", std::string("the administrator's statements failed: ") +
                                     ReadAll(run + "/admin.out") + "\n");
        return {false, "the administrator's statements failed"};
    }
    return {false, refuse ? "receipts refused" : "receipts taken"};
}

/// A life whose first step is "copied-place" starts on a data folder copied from another place
/// (a cloned machine): the place its identity was bound to is another's.
/// The identity the copy was made with is kept in the run's "copied-identity-<server>", for the
/// invariant on the identity a start ends with (CheckCopiedIdentities).
void CopyPlaceBeforeStart(const std::string& run, const TParams& p, const TTableLife& life) {
    if (life.Steps.empty() || life.Steps.front().Name != "copied-place")
        return;
    const std::string data = Param(p, std::string("root-") + life.Server) + "/data/";
    WriteAll(run + "/copied-identity-" + life.Server, ReadAll(data + "installation.id"));
    WriteAll(data + "installation.place", "another machine's place\n");
}

/// A server started on a copied data folder never ends, whatever became of its start, with the
/// copied identity bound to its own place: a start cut off while it takes a new identity leaves
/// the new identity under the old place, or the old identity under it, never the old one here.
/// A server whose last life ended whole is named by a new identity bound here.
void CheckCopiedIdentities(const std::string& run, const TParams& p, const TTableScript& script) {
    for (const char server : {'A', 'B'}) {
        const std::string copied = ReadAll(run + "/copied-identity-" + server);
        if (copied.empty())
            continue;
        const std::string data = Param(p, std::string("root-") + server) + "/data";
        const std::string identity = ReadAll(data + "/installation.id");
        const bool here = ReadAll(data + "/installation.place") == InstallationPlace(data) + "\n";
        EXPECT_FALSE(here && identity == copied)
            << "server " << server << " keeps the copied identity " << copied
            << " bound to its own place";
        int lastLife = -1;
        for (std::size_t n = 0; n < script.Lives.size(); ++n)
            if (script.Lives[n].Server == server)
                lastLife = static_cast<int>(n);
        if (lastLife >= 0 && ReadAll(LifeFolder(run, lastLife) + "/ended") == "0") {
            EXPECT_TRUE(here) << "server " << server << "'s identity is not bound to its place";
            EXPECT_NE(identity, copied) << "server " << server << " ended whole as the copy";
        }
    }
}

/// What the server kept for the database moved under the key of the database's name, as a
/// server left it while the database could not say what it is: the next call that asks for the
/// database's folder moves it under the identity's key.
TStepDone UnderTheNameKey(const TParams& p, char server) {
    static const char* const digits = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : SHA1OfString(Param(p, "database"))) {
        key += digits[byte >> 4];
        key += digits[byte & 0x0F];
    }
    const fs::path folder = Param(p, std::string("root-") + server) + "/data/sent-receipts";
    std::error_code ec;
    std::vector<fs::path> keys;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename() != key)
            keys.push_back(entry.path());
    if (keys.size() != 1)
        return {false, "not one key folder to move: " + std::to_string(keys.size())};
    fs::rename(keys.front(), folder / key, ec);
    return {false, ec ? "not moved: " + ec.message() : "under the name's key"};
}

/// The name the run's Firebird server knows the database file `file` by.
std::string ServedName(const TParams& p, const std::string& file) {
    const std::string name = Param(p, "database");
    return name.substr(0, name.rfind(':') + 1) + file;
}

/// Backs the run's database up now and restores the backup as the new file `file`; what gbak
/// said when it could not, else empty.
std::string RestoredNow(const TParams& p, const std::string& file) {
    const std::string backup = file + ".fbk";
    std::string output;
    if (RunProgramOutput({"gbak", "-b", "-user", Param(p, "user"), "-password",
                          Param(p, "password"), Param(p, "database"), backup},
                         output) != 0 ||
        RunProgramOutput({"gbak", "-c", "-user", Param(p, "user"), "-password",
                          Param(p, "password"), backup, ServedName(p, file)},
                         output) != 0)
        return output.empty() ? std::string("gbak failed") : output;
    std::error_code ec;
    fs::remove(backup, ec);
    return {};
}

/// Whether a database of the run may be replaced by its backup.
bool ReplacesDatabase(const TTableScript& script) {
    return std::any_of(script.Injections.begin(), script.Injections.end(),
                       [](const TInjection& injection) {
                           return injection.Fault == TTableFault::DatabaseReplaced;
                       }) ||
           std::any_of(script.Lives.begin(), script.Lives.end(), [](const TTableLife& life) {
               return std::any_of(life.Steps.begin(), life.Steps.end(), [](const TTableStep& step) {
                   return step.Name == "replace-database";
               });
           });
}

/// In the run's first life that starts, once started: the backup a replaced database is restored
/// from taken now, as one of a database in service holds what its servers wrote at their start
/// (its note of what it is, their leases). A start cut off before leaves the backup taken before
/// any start.
void BackUpInService(const std::string& run, const TParams& p, const TTableScript& script,
                     int life) {
    if (script.BackupBeforeAnyStart || !ReplacesDatabase(script))
        return;
    const auto first = std::find_if(script.Lives.begin(), script.Lives.end(),
                                    [](const TTableLife& each) { return each.Starts; });
    if (first == script.Lives.end() || first - script.Lives.begin() != life)
        return;
    const std::string restored = Param(p, "restored-file");
    const std::string fresh = restored + ".in-service";
    if (const std::string trouble = RestoredNow(p, fresh); !trouble.empty()) {
        Append(run + "/trouble", "the backup in service was not taken: " + trouble + "\n");
        return;
    }
    // The receipts refused stand for a fault of the file in service, which a restore leaves.
    if (AsAdministrator(run, AdmitReceiptsSQL, ServedName(p, fresh)) != 0)
        Append(run + "/trouble", "the backup in service still refuses receipts: " +
                                     ReadAll(run + "/admin.out") + "\n");
    std::error_code ec;
    fs::rename(fresh, restored, ec);
    if (ec)
        Append(run + "/trouble",
               "the backup in service was not put in place: " + ec.message() + "\n");
}

TStepDone RunStep(const std::string& run, const TParams& p, const TTableStep& step, char server,
                  int life, std::size_t index, TApplicationLogger& log) {
    if (step.Name == "copied-place")
        return {false, "started on a copied data folder"};
    if (step.Name == "queue-recover")
        return QueueRecover(run, p);
    if (step.Name == "retry") {
        RetryUnsettledSends(&log);
        return {false, "retried"};
    }
    if (step.Name == "replace-database") {
        carryingOutFault = true;
        CarryOut(run, TTableFault::DatabaseReplaced);
        carryingOutFault = false;
        return {false, "database replaced by its backup"};
    }
    if (step.Name == "move-database") {
        // Restored from a backup taken now: all it held, in a file made anew, as a move to
        // another disk or a restore after a damaged file leaves it.
        const std::string file = Param(p, "database-file");
        const std::string moved = file + ".moved";
        if (const std::string trouble = RestoredNow(p, moved); !trouble.empty())
            return {false, "the database could not be moved: " + trouble};
        AsAdministrator(
            run, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION;");
        std::error_code ec;
        fs::rename(moved, file, ec);
        if (ec)
            return {false, "the database could not be moved: " + ec.message()};
        return {false, "database moved"};
    }
    if (step.Name == "free-room") {
        // The administrator makes room in the data folder.
        SetDurableWritesRefused(false);
        return {false, "room made"};
    }
    if (step.Name == "session-end") {
        // As the session of the life's first send ends: what its folder holds is kept beside the
        // marks before the folder goes.
        TFilingLedger ledger;
        ledger.KeepReceiptsHeldIn(
            ExtractFileDir(SessionFolder(p, server, life, 0, "temp", true)));
        // Then, as its database closes, a run it left without an outcome ends as a crash would.
        if (auto& session = SessionLeftOpen()) {
            ledger.EndSession(*session);
            session.reset();
        }
        return {false, "session ended"};
    }
    if (step.Name == "send-cut")
        return SendCutBeforeItsFirstByte(p, SessionFolder(p, server, life, index, "temp", true));
    if (step.Name == "claim-gone")
        return ClaimThenGone(p, SessionFolder(p, server, life, index, "temp", true));
    if (step.Name == "name-key")
        return UnderTheNameKey(p, server);
    if (step.Name == "key-move")
        return {false, "moved to " + KeptDatabaseFolder(Param(p, "database"))};
    if (step.Name == "refuse-receipts" || step.Name == "admit-receipts")
        return AdministerReceipts(run, step.Name == "refuse-receipts");
    if (step.Name == "lapse-leases") {
        // Every lease older than its expiry, as when its server is gone for longer.
        if (AsAdministrator(run, "UPDATE SERVERLEASE SET RENEWED = DATEADD(-120 SECOND TO "
                                 "RENEWED);") != 0) {
            Append(run + "/trouble", "the leases could not be aged: " +
                                         ReadAll(run + "/admin.out") + "\n");
            return {false, "the administrator's statements failed"};
        }
        return {false, "leases lapsed"};
    }
    TLocalDataSet db(TDatabaseLogin{Param(p, "user"), Param(p, "password")});
    db.DatabasePath = Param(p, "database");
    if (!db.Connect())
        return {false, "no database: " + db.LastConnectError()};
    if (step.Name == "send-queue")
        return ServerSend(db, p, SessionFolder(p, server, life, index, "gateway"), true);
    if (step.Name == "send-queue-settled")
        return QueueSettledSend(db, p, SessionFolder(p, server, life, index, "gateway"));
    if (step.Name == "lapse") {
        // What a minute without a renewal does to the lease the record names, as the
        // administrator's clock sees it: no point of the life.
        carryingOutFault = true;
        const bool aged = db.ExecSQL(
            "UPDATE SERVERLEASE SET RENEWED = DATEADD(-61 SECOND TO CURRENT_TIMESTAMP) WHERE "
            "LEASEID = (SELECT SENDERLEASE FROM SENDRECORD WHERE FORMID = :FORMID)",
            {{"FORMID", Variant(TableFormID)}});
        db.Commit();
        carryingOutFault = false;
        return {false, aged ? "lapsed" : "not lapsed"};
    }
    if (step.Name == "open")
        return {false, "opened: " + TellFurtherFiling(db, TableFormID)};
    // A failure road's send leaves its folder to the clean-ups a session's folder meets.
    const std::string folder = SessionFolder(p, server, life, index, "temp", step.Via.has_value());
    if (step.Name == "send-server")
        return ServerSend(db, p, folder, false);
    if (step.Name == "send-client")
        return ClientSend(db, p, folder);
    if (step.Name == "press")
        return Press(db, p, folder);
    if (step.Name == "save-cdr")
        return SaveForOfflineFiling(db, run, folder);
    if (step.Name == "send-cdr") {
        // The package saved on the CD-R sent online by the client component while another
        // application is loaded: the package's header names the application it is of, and
        // everything of the send is that one's.
        if (!FileExists(run + "/cdr/package.zg1"))
            return {false, "no package on the CD-R"};
        CopyPackage(run + "/cdr", folder);
        TStepDone done = ClientSend(db, p, folder);
        done.Text += LoadedFormHolds(p);
        return done;
    }
    return {false, "no such step: " + step.Name};
}

/// The name of the key folder of the database `db` is connected to, as the servers name it by
/// what the database says it is (its file and when that file was made): the folder whose filed
/// copies no start reads.
std::string DatabaseKeyName(TLocalDataSet& db) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT MON$DATABASE_NAME, CAST(MON$CREATION_DATE AS VARCHAR(32)) FROM MON$DATABASE");
    q->Open();
    const std::string identity =
        q->Eof() ? std::string()
                 : Trim(q->Fields(0).AsString()) + "|" + Trim(q->Fields(1).AsString());
    q->Close();
    if (db.InTransaction())
        db.Rollback();
    return fs::path(DatabaseFolderOfIdentity(identity)).filename().string();
}

/// What the database holds of the application now, into `<name>-stored` and `<name>-record`.
void Snapshot(const std::string& run, int life, const std::string& name) {
    const TParams p = ReadParams(run);
    const auto receipts = ReceiptsOf(p);
    const std::string folder = LifeFolder(run, life);
    try {
        TLocalDataSet db(TDatabaseLogin{Param(p, "user"), Param(p, "password")});
        db.DatabasePath = Param(p, "database");
        if (!db.Connect()) {
            WriteAll(folder + "/" + name + "-unread", db.LastConnectError());
            return;
        }
        WriteAll(folder + "/" + name + "-stored",
                 Join(StoredReceipts(db, folder + "/" + name + "-extracted", receipts)));
        WriteAll(folder + "/" + name + "-record", Join(RecordReceipts(db, receipts)));
        WriteAll(folder + "/" + name + "-stranded", Join(StrandedReceipts(db, receipts)));
        if (name == "final")
            WriteAll(folder + "/final-key", DatabaseKeyName(db));
    } catch (const std::exception& e) {
        WriteAll(folder + "/" + name + "-unread", e.what());
    }
}

/// One life, in this process, which ends at its crash point or after its last step.
[[noreturn]] void RunLife(const std::string& run, int index) {
    const TParams p = ReadParams(run);
    const TTableScript script = ScriptOf(p);
    const TTableLife& life = script.Lives.at(static_cast<std::size_t>(index));
    const std::string folder = LifeFolder(run, index);
    fs::create_directories(folder);
    Snapshot(run, index, "before");
    TLifeHook& hook = LifeHook();
    hook.Run = run;
    for (const TInjection& injection : script.Injections)
        if (injection.Life == index)
            hook.Injections.push_back(injection);
    hook.Fd = ::open((folder + "/points").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    OverrideProgramPath(Param(p, std::string("root-") + life.Server) + "/bin/eqir3-server");
    SetDurablePointHook(&AtLifePoint);
    // As the program wires it before its application is made.
    SetReceiptsNamedByRecords(&ReceiptsNamedAsLost);
    SetRefusedReceiptWriter(&WriteRefusedReceipt);
    CopyPlaceBeforeStart(run, p, life);
    {
        std::unique_ptr<TServerApplication> application;
        std::unique_ptr<TLedgerUpkeep> upkeep;
        TApplicationLogger ownLog;
        TApplicationLogger* log = &ownLog;
        if (life.Starts) {
            stepRoad = TLedgerRoad::Start;
            application = std::make_unique<TServerApplication>();
            log = &application->ServerLog;
            upkeep = std::make_unique<TLedgerUpkeep>(log);
            BackUpInService(run, p, script, index);
        }
        for (std::size_t n = 0; n < life.Steps.size(); ++n) {
            stepRoad = life.Steps[n].Road;
            stepVia = life.Steps[n].Via;
            TStepDone done;
            try {
                done = RunStep(run, p, life.Steps[n], life.Server, index, n, *log);
            } catch (const std::exception& e) {
                done.Text = std::string("raised: ") + e.what();
            }
            std::string text = done.Text;
            std::replace(text.begin(), text.end(), '\n', ' ');
            // What the places the text names held when it was given: a later step may take the
            // receipt from there to where it belongs.
            for (const std::string& place : NamedPlaces(text)) {
                std::string labels;
                for (const std::string& label : ReceiptsIn(place, ReceiptsOf(p)))
                    labels += " " + label;
                Append(run + "/named", place + "\t" + labels + "\n");
            }
            Append(run + "/events", std::to_string(index) + "\t" + life.Steps[n].Name + "\t" +
                                        (done.Claimed ? "1" : "0") + "\t" + text + "\n");
        }
        stepRoad = TLedgerRoad::Start;
        if (hook.Injections.empty())
            HoldForBeside();
        stepVia.reset();
        upkeep.reset();
        application.reset();
    }
    SetDurablePointHook(nullptr);
    SetDurableWritesRefused(false);
    WriteAll(folder + "/finished", "1");
    Snapshot(run, index, "after");
    ::_exit(0);
}

} // namespace

const char* FaultName(TTableFault fault) {
    switch (fault) {
    case TTableFault::Crash:
        return "crash";
    case TTableFault::DiskFull:
        return "disk-full";
    case TTableFault::CommitRefused:
        return "commit-refused";
    case TTableFault::ConnectionsEnded:
        return "connections-ended";
    case TTableFault::DatabaseReplaced:
        return "database-replaced";
    case TTableFault::RoomMade:
        return "room-made";
    }
    return "?";
}

std::optional<TTableFault> FaultNamed(const std::string& name) {
    for (const TTableFault fault : TableFaults)
        if (name == FaultName(fault))
            return fault;
    if (name == FaultName(TTableFault::RoomMade))
        return TTableFault::RoomMade;
    return std::nullopt;
}

// ---------------------------------------------------------------- the child of the table

void RunTableRuns() {
    const char* list = std::getenv(TableRunsVariable);
    ASSERT_NE(list, nullptr);
    const std::vector<std::string> runs = Lines(ReadAll(list));
    const char* workersText = std::getenv(TableWorkersVariable);
    const std::size_t workers =
        std::max<std::size_t>(1, workersText ? std::strtoul(workersText, nullptr, 10) : 1);
    // By pid: the run and its life.
    std::map<pid_t, std::pair<std::size_t, int>> running;
    std::vector<std::size_t> lives(runs.size());
    for (std::size_t n = 0; n < runs.size(); ++n)
        lives[n] = ScriptOf(ReadParams(runs[n])).Lives.size();
    // Per run: the next life to start and the lives running now.
    std::vector<std::size_t> nextLife(runs.size(), 0);
    std::vector<int> livesRunning(runs.size(), 0);
    // The runner's end of each hold (run, life) that a life beside it lets go; no life keeps
    // one, or a hold would outlive the life that lets it go.
    std::map<std::pair<std::size_t, int>, int> releases;
    std::function<void(std::size_t, int)> start = [&](std::size_t n, int life) {
        const TParams p = ReadParams(runs[n]);
        const TTableScript script = ScriptOf(p);
        const std::size_t at = static_cast<std::size_t>(life);
        const bool holds = at + 1 < script.Lives.size() && script.Lives[at + 1].Beside;
        int held[2] = {-1, -1}, release[2] = {-1, -1};
        if (holds && (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0))
            FAIL() << "no pipe for a hold";
        const char server = script.Lives.at(static_cast<std::size_t>(life)).Server;
        const std::string root = Param(p, std::string("root-") + server);
        WriteAll(LifeFolder(runs[n], life) + "/in-hand-before",
                 [&] {
                     std::string text;
                     for (const std::string& label : InHandBesideMark(root, ReceiptsOf(p)))
                         text += label + "\n";
                     return text;
                 }());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (const auto& [hold, fd] : releases)
                ::close(fd);
            if (holds) {
                ::close(held[0]);
                ::close(release[1]);
                LifeHook().HeldFd = held[1];
                LifeHook().ReleaseFd = release[0];
            }
            RunLife(runs[n], life);
        }
        running[pid] = {n, life};
        ++livesRunning[n];
        nextLife[n] = at + 1;
        if (!holds)
            return;
        ::close(held[1]);
        ::close(release[0]);
        releases[{n, life}] = release[1];
        // The life beside starts once this one holds, or ended (a crash at its point).
        pollfd ready{held[0], POLLIN, 0};
        if (::poll(&ready, 1, 600000) <= 0)
            Append(runs[n] + "/trouble", "life " + std::to_string(life) + " never held\n");
        ::close(held[0]);
        start(n, life + 1);
    };
    // After a run's last life, what the database holds then, read by a process of its own.
    const auto finish = [&](std::size_t n) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (const auto& [hold, fd] : releases)
                ::close(fd);
            Snapshot(runs[n], static_cast<int>(lives[n]) - 1, "final");
            ::_exit(0);
        }
        running[pid] = {n, -1};
    };
    std::size_t next = 0;
    while (next < runs.size() || !running.empty()) {
        while (running.size() < workers && next < runs.size()) {
            if (lives[next] > 0)
                start(next, 0);
            ++next;
        }
        if (running.empty())
            continue;
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        ASSERT_TRUE(running.count(pid)) << pid;
        const auto [n, life] = running[pid];
        running.erase(pid);
        if (life < 0)
            continue;
        WriteAll(LifeFolder(runs[n], life) + "/ended",
                 WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status)));
        // The life that held for this one goes on.
        if (const auto hold = releases.find({n, life - 1}); hold != releases.end()) {
            ::close(hold->second);
            releases.erase(hold);
        }
        if (--livesRunning[n] > 0)
            continue;
        if (nextLife[n] < lives[n])
            start(n, static_cast<int>(nextLife[n]));
        else
            finish(n);
    }
}

// ---------------------------------------------------------------- the table

bool TableFull() {
    const char* mode = std::getenv(TableModeVariable);
    return mode && std::string_view(mode) == "full";
}

std::vector<std::string> TableSample(const std::vector<std::string>& points, std::size_t stride,
                                     std::size_t offset, const std::vector<std::string>& aimed) {
    if (TableFull() || stride <= 1)
        return points;
    // A road of few points still has one in the sample.
    const std::size_t step = std::min(stride, std::max<std::size_t>(points.size(), 1));
    std::vector<std::string> sample;
    for (std::size_t n = 0; n < points.size(); ++n)
        if (n % step == offset % step ||
            std::find(aimed.begin(), aimed.end(), points[n]) != aimed.end())
            sample.push_back(points[n]);
    return sample;
}

void OpenTableForTest(TLedgerTable& table) {
    std::string why;
    if (table.Open(why))
        return;
    if (why.find("did not start") == std::string::npos && !why.empty())
        FAIL() << why;
    GTEST_SKIP() << why;
}

bool TLedgerTable::Open(std::string& why) {
    server_ = SharedFirebirdServer(&why);
    if (!server_)
        return false;
    MapTestHostsToLoopback();
    std::error_code ec;
    self_ = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        why = "the test program's own path: " + ec.message();
        return false;
    }
    // The office's TLS, the client's certificate, the receipts' signer.
    TTestPKI pki(dir_.File("pki"));
    pki.ExportCADer(dir_.File("cadir"));
    tlsCA_ = dir_.File("cadir");
    const TCertificateFiles officeFiles = pki.Issue("office", "localhost", {"localhost"});
    officeCert_ = officeFiles.Certificate;
    officeKey_ = officeFiles.Key;
    clientCA_ = pki.CA().Certificate;
    TCertificateRequest request;
    request.Name = "client";
    request.CommonName = "Filer Client";
    request.Rsa = true;
    clientP12_ = pki.MakePkcs12(pki.Issue(request), "client-secret");
    TTestPKI officeCA(dir_.File("office-pki"), "Office Root CA");
    officeCA.ExportCADer(dir_.File("receipt-ca"));
    receiptCA_ = dir_.File("receipt-ca");
    TReceiptBuilder builder(dir_.File("made"), officeCA.Issue("signer", "Office Signer", {}));
    // Each receipt larger than the smallest room a server can hold for receipts (1 KB), so that
    // a run with that room meets a receipt it cannot take.
    std::string noise;
    for (std::uint32_t x = 7; noise.size() < 2400; x = x * 1103515245u + 12345u)
        noise += "0123456789abcdef"[(x >> 16) & 0xF];
    for (std::size_t n = 1; n <= TableReceipts; ++n) {
        receipts_.push_back(builder.Receipt(TReceiptBuilder::Documents(
            "xmit-receipt.xml",
            "<doc-number> EP" + std::to_string(n) + " </doc-number><!-- " + noise + " -->")));
        WriteAll(dir_.File("receipts/R" + std::to_string(n) + ".rpt"), receipts_.back());
    }
    WriteAll(dir_.File("package/package.sg1"), std::string(1500, '\1'));
    WriteAll(dir_.File("package/package.zg1"), [] {
        std::string bytes(20000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 131 + 14) & 0xFF);
        return bytes;
    }());
    WriteAll(dir_.File("package/package.zip"), "the package zip");
    // The application ready to send, and its backup restored as a new database.
    formDatabase_ = MakeTestDatabase(dir_, "form.fdb");
    {
        TLocalDataSet db(server_->Login());
        db.DatabasePath = server_->Name(formDatabase_);
        if (!db.Connect()) {
            why = "the form database: " + db.LastConnectError();
            return false;
        }
        TTestForm form;
        form.FormID = TableFormID;
        form.RefNo = "REF7";
        form.Status = 'R';
        InsertTestForm(db, form);
        // Another application, loaded in the window while a CD-R's package is sent online.
        TTestForm loaded;
        loaded.FormID = TableLoadedFormID;
        loaded.RefNo = "REF8";
        loaded.Status = 'R';
        InsertTestForm(db, loaded);
        db.Commit();
        db.Disconnect();
    }
    restoredDatabase_ = dir_.File("form-restored.fdb");
    return Restored(formDatabase_, restoredDatabase_, why);
}

bool TLedgerTable::Restored(const std::string& from, const std::string& to, std::string& why) {
    const std::string backup = to + ".fbk";
    std::string output;
    if (RunProgramOutput({"gbak", "-b", "-user", "SYSDBA", "-password", server_->Login().Password,
                          server_->Name(from), backup},
                         output) != 0 ||
        RunProgramOutput({"gbak", "-c", "-user", "SYSDBA", "-password", server_->Login().Password,
                          backup, server_->Name(to)},
                         output) != 0) {
        why = "the backup of " + from + ": " + output;
        return false;
    }
    return true;
}

bool TLedgerTable::MakeSigned(std::string& why) {
    if (!signedDatabase_.empty())
        return true;
    const std::string database = dir_.File("signed.fdb");
    fs::copy_file(formDatabase_, database);
    {
        TLocalDataSet db(server_->Login());
        db.DatabasePath = server_->Name(database);
        if (!db.Connect()) {
            why = "the signed database: " + db.LastConnectError();
            return false;
        }
        // As the executor stores a signed package with its application.
        constexpr int SignedPackageKind = 1005;
        db.StartTransaction();
        if (!DBStoreFile(db, dir_.File("package/package.zg1"), TableFormID, SignedPackageKind)) {
            why = "the signed package could not be stored";
            return false;
        }
        db.Commit();
        db.Disconnect();
    }
    const std::string restored = dir_.File("signed-restored.fdb");
    if (!Restored(database, restored, why))
        return false;
    signedDatabase_ = database;
    signedRestored_ = restored;
    return true;
}

std::string TLedgerTable::Prepare(const std::string& name, const TTableScript& script) {
    const std::string run = dir_.File(name);
    fs::create_directories(run);
    const std::string database = run + "/app.fdb";
    const std::string restored = run + "/app-restored.fdb";
    std::string why;
    if (script.Signed && !MakeSigned(why))
        ADD_FAILURE() << why;
    fs::copy_file(script.Signed ? signedDatabase_ : formDatabase_, database);
    fs::copy_file(script.Signed ? signedRestored_ : restoredDatabase_, restored);
    TOfficeOptions options;
    options.CertificatePem = officeCert_;
    options.KeyPem = officeKey_;
    options.ClientCAPem = clientCA_;
    options.Receipt = receipts_.at(0);
    options.LaterReceipts.assign(receipts_.begin() + 1, receipts_.end());
    auto& office = offices_[run] = std::make_unique<TFakeOffice>(options);
    for (const TOfficeFault& fault : script.OfficeFaults)
        office->AddFault(fault);
    const TDatabaseLogin login = server_->Login();
    std::string params = "database=" + server_->Name(database) + "\ndatabase-file=" + database +
                         "\nrestored-file=" + restored + "\nuser=" + login.UserName +
                         "\npassword=" + login.Password + "\ntls-ca=" + tlsCA_ +
                         "\nreceipt-ca=" + receiptCA_ + "\np12=" + clientP12_ +
                         "\np12-password=client-secret\noffice=" + office->URL() +
                         "\nreceipts=" + dir_.File("receipts") +
                         "\npackage=" + dir_.File("package") + "\n";
    for (const char server : {'A', 'B'}) {
        const std::string root = run + "/root-" + std::string(1, server);
        fs::create_directories(root + "/log");
        fs::create_directories(root + "/data/temp");
        WriteAll(root + "/config/eqir3-server.conf",
                 "[Location]\nCADir=" + receiptCA_ + "\nDataBaseProduction=" +
                     server_->Name(database) + "\n[Database]\nUserName=" + login.UserName +
                     "\nPassword=" + login.Password +
                     "\n[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + clientP12_ +
                     "\nPmsSoftPwd=client-secret\n" +
                     (script.RoomKB >= 0
                          ? "[General]\nReceiptReserveKB=" + std::to_string(script.RoomKB) + "\n"
                          : std::string()));
        params += "root-" + std::string(1, server) + "=" + root + "\n";
    }
    for (const TTableLife& life : script.Lives)
        params += "life=" + LifeText(life) + "\n";
    for (const TInjection& injection : script.Injections)
        params += "inject=" + std::to_string(injection.Life) + "|" + injection.Point + "|" +
                  FaultName(injection.Fault) + "\n";
    if (script.MayMiss)
        params += "may-miss=1\n";
    if (script.Signed)
        params += "signed=1\n";
    if (script.BackupBeforeAnyStart)
        params += "backup-before-any-start=1\n";
    for (const TOfficeFault& fault : script.OfficeFaults)
        params += "office-fault=" + std::to_string(static_cast<int>(fault.Step)) + "|" +
                  std::to_string(fault.At) + "|" + std::to_string(fault.Count) + "|" +
                  std::to_string(static_cast<int>(fault.Kind)) + "|" + std::to_string(fault.Code) +
                  "\n";
    WriteAll(run + "/params", params);
    return run;
}

bool TLedgerTable::Run(const std::vector<std::string>& runs, std::size_t workers) {
    if (runs.empty())
        return true;
    static int batches = 0;
    const std::string list = dir_.File("runs-" + std::to_string(++batches));
    WriteAll(list, Join(runs));
    // The child runs its one test whole: no shard of a batch run, no verdict of its own.
    const std::vector<std::string> dropped = {
        std::string(TableRunsVariable) + "=", std::string(TableWorkersVariable) + "=",
        "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
        "EQIR_BATCH_RESULTS="};
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::none_of(dropped.begin(), dropped.end(), [&](const std::string& name) {
                return std::string(*e).rfind(name, 0) == 0;
            }))
            environment.push_back(*e);
    environment.push_back(std::string(TableRunsVariable) + "=" + list);
    environment.push_back(std::string(TableWorkersVariable) + "=" + std::to_string(workers));
    std::vector<char*> env;
    for (std::string& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    TChildSetup setup;
    setup.Environment = env.data();
    setup.KillAtExit = true;
    setup.Open(1, list + ".out", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    setup.Open(2, list + ".out", O_WRONLY | O_CREAT | O_APPEND);
    const int code = WaitChildExit(StartChild(
        {self_, "--gtest_also_run_disabled_tests", "--gtest_filter=LedgerTableChild.DISABLED_Runs"},
        setup));
    EXPECT_EQ(code, 0) << ReadAll(list + ".out");
    return code == 0;
}

TTableScript TLedgerTable::Script(const std::string& run) const {
    return ScriptOf(ReadParams(run));
}

std::vector<std::vector<TPassedPoint>> TLedgerTable::Points(const std::string& run) const {
    std::vector<std::vector<TPassedPoint>> points;
    const TTableScript script = ScriptOf(ReadParams(run));
    for (std::size_t life = 0; life < script.Lives.size(); ++life) {
        points.emplace_back();
        for (const std::string& line :
             Lines(ReadAll(LifeFolder(run, static_cast<int>(life)) + "/points"))) {
            const std::size_t tab = line.find('\t');
            points.back().push_back({line.substr(tab + 1), RoadOf(line.substr(0, tab))});
        }
    }
    return points;
}

std::vector<TTableEvent> TLedgerTable::Events(const std::string& run) const {
    std::vector<TTableEvent> events;
    for (const std::string& line : Lines(ReadAll(run + "/events"))) {
        const std::vector<std::string> parts = Split(line, '\t');
        if (parts.size() >= 4)
            events.push_back({std::stoi(parts[0]), parts[1], parts[2] == "1", parts[3]});
    }
    return events;
}

std::set<std::string> TLedgerTable::Served(const std::string& run) const {
    std::set<std::string> served;
    const auto office = offices_.find(run);
    if (office == offices_.end())
        return served;
    for (const auto& [id, session] : office->second->Sessions()) {
        const std::size_t n = static_cast<std::size_t>(std::max(session.Serial, 1));
        if (n <= receipts_.size() && session.ReceiptServed >= receipts_[n - 1].size())
            served.insert("R" + std::to_string(n));
    }
    return served;
}

int TLedgerTable::Begun(const std::string& run) const {
    const auto office = offices_.find(run);
    if (office == offices_.end())
        return 0;
    const std::vector<TOfficeRequest> requests = office->second->Requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [](const TOfficeRequest& r) { return r.Type == "pbeg"; }));
}

std::vector<std::string> TLedgerTable::FinalStored(const std::string& run) const {
    const std::size_t lives = ScriptOf(ReadParams(run)).Lives.size();
    return Lines(ReadAll(LifeFolder(run, static_cast<int>(lives) - 1) + "/final-stored"));
}

void TLedgerTable::ReleaseDisk(const std::string& run) const {
    std::error_code ec;
    for (const char* each : {"app.fdb", "app-restored.fdb", "root-A", "root-B"})
        fs::remove_all(run + "/" + each, ec);
}

std::string TLedgerTable::Describe(const std::string& run) const {
    const TParams p = ReadParams(run);
    std::string text = fs::path(run).filename().string() + ":";
    const TTableScript script = ScriptOf(p);
    for (std::size_t n = 0; n < script.Lives.size(); ++n)
        text += " [" + LifeText(script.Lives[n]) + " ended " +
                ReadAll(LifeFolder(run, static_cast<int>(n)) + "/ended") + "]";
    for (const TInjection& injection : script.Injections)
        text += " " + std::string(FaultName(injection.Fault)) + " in life " +
                std::to_string(injection.Life) + " at " + injection.Point;
    for (const TTableEvent& event : Events(run))
        text += "\n  life " + std::to_string(event.Life) + " " + event.Step +
                (event.Claimed ? " (sent)" : "") + ": " + event.Text;
    return text;
}

void TLedgerTable::Check(const std::string& run) {
    SCOPED_TRACE(Describe(run));
    const TParams p = ReadParams(run);
    const TTableScript script = ScriptOf(p);
    const auto receipts = ReceiptsOf(p);
    const std::set<std::string> served = Served(run);
    if (const std::string trouble = ReadAll(run + "/trouble"); !trouble.empty())
        ADD_FAILURE() << trouble;
    // Each life ended as its script says: at its crash point, or whole.
    for (std::size_t n = 0; n < script.Lives.size(); ++n) {
        const int life = static_cast<int>(n);
        std::set<std::string> passed;
        for (const std::string& line : Lines(ReadAll(LifeFolder(run, life) + "/points")))
            passed.insert(line.substr(line.find('\t') + 1));
        bool crashes = false;
        for (const TInjection& injection : script.Injections)
            crashes = crashes || (injection.Life == life && injection.Fault == TTableFault::Crash &&
                                  (!script.MayMiss || passed.count(injection.Point)));
        EXPECT_EQ(ReadAll(LifeFolder(run, life) + "/ended"),
                  std::to_string(crashes ? TableCrashExit : 0))
            << "life " << n << (crashes ? ": its crash point was not reached" : "");
        for (const TInjection& injection : script.Injections)
            if (injection.Life == life && !script.MayMiss) {
                EXPECT_EQ(passed.count(injection.Point), 1u)
                    << FaultName(injection.Fault) << " at " << injection.Point
                    << ": the point was not reached in life " << n;
            }
        EXPECT_EQ(ReadAll(LifeFolder(run, life) + "/after-unread") +
                      ReadAll(LifeFolder(run, life) + "/before-unread"),
                  "")
            << "the database could not be read around life " << n;
    }
    // What the database held after each life that ended whole: none stored is ever gone or
    // replaced, none is stored twice, none stored but a receipt the office served. A life
    // beside the one before it starts and ends while that one holds.
    std::vector<std::pair<std::size_t, const char*>> snapshots;
    for (std::size_t n = 0; n < script.Lives.size(); ++n) {
        if (n + 1 < script.Lives.size() && script.Lives[n + 1].Beside) {
            snapshots.insert(snapshots.end(),
                             {{n, "before"}, {n + 1, "before"}, {n + 1, "after"}, {n, "after"}});
            ++n;
        } else {
            snapshots.insert(snapshots.end(), {{n, "before"}, {n, "after"}});
        }
    }
    // A database replaced by its backup holds what the backup held: a life that replaced it
    // starts the count anew.
    const auto replacedIn = [&](std::size_t n) {
        return std::any_of(script.Injections.begin(), script.Injections.end(),
                           [&](const TInjection& injection) {
                               return injection.Life == static_cast<int>(n) &&
                                      injection.Fault == TTableFault::DatabaseReplaced;
                           }) ||
               std::any_of(script.Lives[n].Steps.begin(), script.Lives[n].Steps.end(),
                           [](const TTableStep& step) { return step.Name == "replace-database"; });
    };
    std::multiset<std::string> before;
    for (const auto& [n, when] : snapshots) {
        const std::string folder = LifeFolder(run, static_cast<int>(n));
        if (!FileExists(folder + "/" + when + "-stored"))
            continue;
        if (std::string_view(when) == "after" && replacedIn(n))
            before.clear();
        std::vector<std::string> now = Lines(ReadAll(folder + "/" + when + "-stored"));
        std::sort(now.begin(), now.end());
        const std::multiset<std::string> stored(now.begin(), now.end());
        EXPECT_TRUE(std::includes(stored.begin(), stored.end(), before.begin(), before.end()))
            << "life " << n << " " << when << ": stored " << Join(now)
            << "once stored: " << Join({before.begin(), before.end()});
        EXPECT_EQ(std::adjacent_find(now.begin(), now.end()), now.end())
            << "stored twice: " << Join(now);
        for (const std::string& label : now)
            EXPECT_TRUE(served.count(label)) << "stored, never served: " << label;
        before = stored;
    }
    // A receipt whole beside its mark when a server starts is stored by that start, unless the
    // database holds it already or the data folder was full in that life (the receipt then
    // stays where it lies, held, until the data folder has room: checked below as findable), or
    // the database was replaced by a backup that cannot take it and its record says where it
    // lies.
    for (std::size_t n = 0; n < script.Lives.size(); ++n) {
        const std::string folder = LifeFolder(run, static_cast<int>(n));
        if (!script.Lives[n].Starts || ReadAll(folder + "/ended") != "0")
            continue;
        const std::string points = ReadAll(folder + "/points");
        if (std::any_of(script.Injections.begin(), script.Injections.end(),
                        [&](const TInjection& injection) {
                            return injection.Life == static_cast<int>(n) &&
                                   injection.Fault == TTableFault::DiskFull &&
                                   points.find("\t" + injection.Point + "\n") != std::string::npos;
                        }))
            continue;
        const std::vector<std::string> inDatabase = Lines(ReadAll(folder + "/before-stored") +
                                                          ReadAll(folder + "/before-record"));
        const std::vector<std::string> after =
            Lines(ReadAll(folder + "/after-stored") + ReadAll(folder + "/after-stranded"));
        for (const std::string& label : Lines(ReadAll(folder + "/in-hand-before")))
            if (std::find(inDatabase.begin(), inDatabase.end(), label) == inDatabase.end()) {
                EXPECT_NE(std::find(after.begin(), after.end(), label), after.end())
                    << "the start of life " << n << " left the receipt " << label
                    << " in hand unstored";
            }
    }
    // Every receipt the office served is stored, in the record, or on a server's disk where its
    // start or its next send takes it.
    std::set<std::string> places;
    const std::string last = LifeFolder(run, static_cast<int>(script.Lives.size()) - 1);
    EXPECT_EQ(ReadAll(last + "/final-unread"), "") << "the database could not be read at the end";
    for (const std::string& label : Lines(ReadAll(last + "/final-stored") +
                                          ReadAll(last + "/final-record")))
        places.insert(label);
    for (const char server : {'A', 'B'})
        for (const std::string& label : FindableOnDisk(Param(p, std::string("root-") + server),
                                                       receipts, ReadAll(last + "/final-key")))
            places.insert(label);
    for (const std::string& label : served)
        EXPECT_TRUE(places.count(label)) << "the office's receipt " << label << " is lost";
    // Every place a text names as a receipt's holds one the office served, or held one when
    // named that is stored, in the record or findable now.
    std::map<std::string, std::set<std::string>> heldWhenNamed;
    for (const std::string& line : Lines(ReadAll(run + "/named"))) {
        const std::vector<std::string> parts = Split(line, '\t');
        if (parts.size() == 2)
            for (const std::string& label : Split(parts[1], ' '))
                if (!label.empty())
                    heldWhenNamed[parts[0]].insert(label);
    }
    const std::vector<TTableEvent> events = Events(run);
    for (const TTableEvent& event : events)
        for (const std::string& place : NamedPlaces(event.Text)) {
            bool holds = !ReceiptsIn(place, receipts).empty();
            for (const std::string& label : heldWhenNamed[place])
                holds = holds || places.count(label);
            EXPECT_TRUE(holds) << place << " named by: " << event.Text;
        }
    // No second filing without a person told first that the last transmission may have
    // reached the office.
    if (served.size() >= 2) {
        std::size_t lastSent = 0;
        for (std::size_t n = 0; n < events.size(); ++n)
            if (events[n].Claimed)
                lastSent = n;
        // A life that crashed in a step may have filed there, after what it told before.
        for (std::size_t life = 0; life < script.Lives.size(); ++life)
            if (ReadAll(LifeFolder(run, static_cast<int>(life)) + "/ended") ==
                std::to_string(TableCrashExit))
                lastSent = std::max<std::size_t>(
                    lastSent, static_cast<std::size_t>(std::count_if(
                                  events.begin(), events.end(), [&](const TTableEvent& event) {
                                      return event.Life <= static_cast<int>(life);
                                  })));
        bool told = false;
        for (std::size_t n = 0; n < lastSent; ++n)
            told = told || events[n].Text.find("may have reached the office") != std::string::npos;
        EXPECT_TRUE(told) << "the office holds " << served.size()
                          << " filings, and nobody was told before the last one";
    }
    // The identity each server ends with.
    CheckCopiedIdentities(run, p, script);
}

// Run only by TLedgerTable::Run, in a process of its own that never opens a database.
TEST(LedgerTableChild, DISABLED_Runs) {
    RunTableRuns();
}

} // namespace eqir::test
