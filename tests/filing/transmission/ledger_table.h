#pragma once
/// The ledger's crash table and its simulation run here: two servers (A and B, each with its own
/// root) on one database of the private Firebird server, a fake office that issues a receipt of
/// its own to each filing, and runs made of lives. A life is one server process from its start
/// (when it starts) to its end, running steps (a send on one road, a person's Send, a start's
/// recovery, ...); every life runs in a process of its own, forked by a child of the test that
/// never opens a database, so that a crash ends that process alone, as a kill would, and the
/// next life starts as the server does after it. Faults are injected at named durable points
/// (foundation/durable_step.h): the process ends there, the data folder is full from there on,
/// the next commit is refused, every connection of that server is ended, or the database is
/// replaced by its backup. After each run the invariants are checked (Check).
///
/// Argument order: the run first, then the life, then the point.

#include "filing/transmission/ledger/ledger_points.h"
#include "support/database/firebird_server.h"
#include "support/filing/fake_office.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// The application every run sends.
inline constexpr int TableFormID = 7;
/// Another application of the database: loaded in the window while a CD-R's package of the one
/// every run sends is sent online.
inline constexpr int TableLoadedFormID = 8;
/// How a life ends at its crash point: no code of the program exits with it.
inline constexpr int TableCrashExit = 86;
/// Receipts the office has to give, one a filing; no run files more often.
inline constexpr std::size_t TableReceipts = 6;

/// What is injected at a point.
enum class TTableFault {
    /// The process ends there as a kill would: nothing after it runs, nothing is flushed.
    Crash,
    /// The data folder is full from there on: every later durable write of the life is refused.
    DiskFull,
    /// The next commit of a write transaction is refused.
    CommitRefused,
    /// Every database connection of the server's process is ended (an administrator ending a
    /// host's connections, a network reset of that server alone).
    ConnectionsEnded,
    /// Every connection to the database is ended and the database replaced by its backup (a new
    /// file made by a restore, of the contents the database had once the run's first server
    /// started: TTableScript::BackupBeforeAnyStart).
    DatabaseReplaced,
    /// The data folder has room again from there on (its administrator made room): what a full
    /// data folder refused before goes through. Not one of the faults injected everywhere.
    RoomMade,
};

/// Every fault, the crash first.
inline constexpr TTableFault TableFaults[] = {TTableFault::Crash, TTableFault::DiskFull,
                                              TTableFault::CommitRefused,
                                              TTableFault::ConnectionsEnded,
                                              TTableFault::DatabaseReplaced};

const char* FaultName(TTableFault fault);
std::optional<TTableFault> FaultNamed(const std::string& name);

/// A fault at the `Point` ("<name>#<how often passed>") of a life.
struct TInjection {
    int Life = 0;
    std::string Point;
    TTableFault Fault = TTableFault::Crash;
};

/// One step of a life and the road whose points it passes.
struct TTableStep {
    TTableStep() = default;
    TTableStep(std::string name, TLedgerRoad road, std::optional<TLedgerRoad> via = std::nullopt)
        : Name(std::move(name)), Road(road), Via(via) {}

    /// "send-server", "send-client", "send-queue", "press", "queue-recover", ...
    std::string Name;
    TLedgerRoad Road = TLedgerRoad::ServerSend;
    /// On a failure road: the send road the step takes to its failure. A point not declared for
    /// the failure road is written down under this one.
    std::optional<TLedgerRoad> Via;
};

/// One server process: its start (the application and the ledger's upkeep) when it starts, its
/// steps, its end.
struct TTableLife {
    char Server = 'A';
    bool Starts = true;
    std::vector<TTableStep> Steps;
    /// Runs beside the life before it, both processes alive at once: that one holds at its first
    /// injection's point once its fault is carried out (a crash ends it there), or after its
    /// steps when it has none, until this one ended.
    bool Beside = false;
};

/// The lives of a run in their order, and the faults injected.
struct TTableScript {
    std::vector<TTableLife> Lives;
    std::vector<TInjection> Injections;
    /// Drawn at random: an injection's point may be passed by no life (another fault took
    /// another way); a crash whose point was not passed ends no life.
    bool MayMiss = false;
    /// What the office does wrong in the run (set on its office when the run is prepared).
    std::vector<TOfficeFault> OfficeFaults;
    /// The application holds its signed package (".zg1") in the database, and so does the backup
    /// that a replaced database is restored from: it was taken after the signing.
    bool Signed = false;
    /// The backup a replaced database is restored from was taken before any server started on
    /// the database (as one taken before this version's servers): it holds no note of what the
    /// database is, nor any server's lease. Otherwise it is taken as a backup of a database in
    /// service is, once the run's first server that starts has started (before that life's
    /// steps), and a restore of it waits for the servers whose leases it holds.
    bool BackupBeforeAnyStart = false;
    /// The room the servers hold for receipts, in KB ("[General] ReceiptReserveKB"); negative for
    /// the default, which always takes the table's receipts.
    int RoomKB = -1;
};

/// A point a life passed, in the order passed.
struct TPassedPoint {
    /// "<name>#<how often passed in the life>".
    std::string Label;
    /// The road of the step that passed it (the start's own for its start and end).
    TLedgerRoad Road = TLedgerRoad::Start;
    /// The name without its count.
    std::string Name() const { return Label.substr(0, Label.rfind('#')); }
};

/// What a person (or the PMS) read at a step, and whether the step transmitted.
struct TTableEvent {
    int Life = 0;
    std::string Step;
    bool Claimed = false;
    std::string Text;
};

/// The world the runs share: the private Firebird server, the PKI, the receipts, the form
/// database and its backup. Made once per test.
class TLedgerTable {
public:
    /// False (with the reason) when the private Firebird server cannot be started.
    bool Open(std::string& why);

    /// A run's folder with its script; its office is started now and lives with the table.
    std::string Prepare(const std::string& name, const TTableScript& script);
    /// Runs the runs (`workers` side by side), each life in a process of its own; false when
    /// the child that runs them did not end whole (the test then failed with its output).
    bool Run(const std::vector<std::string>& runs, std::size_t workers);
    /// Checks the invariants after the run and that each life ended as its script says;
    /// failures are reported with the run's trace.
    void Check(const std::string& run);

    /// The script the run was prepared with.
    TTableScript Script(const std::string& run) const;
    /// The points each life of the run passed.
    std::vector<std::vector<TPassedPoint>> Points(const std::string& run) const;
    std::vector<TTableEvent> Events(const std::string& run) const;
    /// The receipts the office served in the run, by label ("R1" ...).
    std::set<std::string> Served(const std::string& run) const;
    /// The transmissions the office began in the run, served or not.
    int Begun(const std::string& run) const;
    /// The receipts stored with the application at the end of the run, by label.
    std::vector<std::string> FinalStored(const std::string& run) const;
    /// A line naming the run for a failure's trace.
    std::string Describe(const std::string& run) const;
    /// Removes the run's databases and its servers' roots once it is checked (what its lives
    /// passed, its events and its office's requests stay): a table of hundreds of runs does not
    /// fill the disk.
    void ReleaseDisk(const std::string& run) const;

    const TempDir& Dir() const { return dir_; }

private:
    struct TPrepared;
    /// Backs `from` up and restores it as the new database `to`.
    bool Restored(const std::string& from, const std::string& to, std::string& why);
    /// The form database whose application holds its signed package, and its backup restored;
    /// made at the first run that asks for them.
    bool MakeSigned(std::string& why);
    TempDir dir_;
    PrivateFirebirdServer* server_ = nullptr;
    std::vector<std::string> receipts_;
    std::string formDatabase_, restoredDatabase_, self_, header_, blob_;
    std::string signedDatabase_, signedRestored_;
    std::string clientP12_, tlsCA_, receiptCA_;
    std::string officeCert_, officeKey_, clientCA_;
    std::map<std::string, std::unique_ptr<TFakeOffice>> offices_;
};

/// Opens `table` in a test's SetUp: fails the test when the table cannot be made, skips it when
/// no private Firebird server starts here (the test body then does not run).
void OpenTableForTest(TLedgerTable& table);

/// The environment variable naming the file that lists the runs a child of the table runs.
inline constexpr const char* TableRunsVariable = "EQIR_LEDGER_TABLE_RUNS";
/// How many runs that child runs side by side.
inline constexpr const char* TableWorkersVariable = "EQIR_LEDGER_TABLE_WORKERS";

/// The environment variable that, set to "full", has the table fault at every point of every
/// road in both orders and the simulation run its whole seed list (scripts/ledger-table); unset,
/// the table runs the fixed sample CI runs.
inline constexpr const char* TableModeVariable = "EQIR_LEDGER_TABLE";
/// True when the table runs whole.
bool TableFull();
/// The points the table faults at: all of them when it runs whole, else every `stride`-th from
/// `offset` (wrapped) and those of `aimed` among them, in the order passed.
std::vector<std::string> TableSample(const std::vector<std::string>& points, std::size_t stride,
                                     std::size_t offset, const std::vector<std::string>& aimed = {});

/// In the child of the table: runs the runs listed in the file TableRunsVariable names, each
/// life forked in turn. Never opens a database itself.
void RunTableRuns();

} // namespace eqir::test
