#pragma once
/// The marks of this server's sends: the server's own send marks its transmission, written and
/// synced before the first byte goes to the office; either send (the server's own and the client
/// component's) writes the office's checked receipt beside a mark before the database hears of
/// it. A mark goes once the outcome or the receipt is in the database, so that a send cut off by
/// a crash is found at the next start (or by the retry in the background) and never repeated
/// silently. The files themselves: send_mark_file.h; the verdicts a road reads: filing_ledger.h.

#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/send_mark_file.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;
class TLocalDataSet;

/// The server's own send of an application as this process runs it: while one lives, the
/// application's mark is the running send's and is never taken for one a crash left.
class TRunningSend {
public:
    TRunningSend(std::string databasePath, std::int32_t formID);
    ~TRunningSend();
    TRunningSend(const TRunningSend&) = delete;
    TRunningSend& operator=(const TRunningSend&) = delete;
    /// False when another send of this application ran already: this one must not go ahead.
    bool Taken() const { return taken_; }

private:
    std::string databasePath_;
    std::int32_t formID_;
    bool taken_ = false;
};
/// Whether this process sends the application now.
bool SendRunning(const std::string& databasePath, std::int32_t formID);

/// A connection of the ledger's own to `databasePath` with the configured login; raises when it
/// cannot be opened.
std::unique_ptr<TLocalDataSet> ConnectLedgerDatabase(const std::string& databasePath);
/// The databases this server serves that exist: one not made yet holds no record.
std::vector<std::string> ServedDatabases();

/// Whether `databasePath` names a database of this server's configuration (ServedDatabaseName
/// of kept_receipts.h).
bool ConfiguredDatabase(const std::string& databasePath);

/// What is known at a start about a marked application.
struct TSendMarkFacts {
    bool Found = false;
    std::string Status;
    int Retry = 0;
    /// An accepted receipt lies beside the mark.
    bool ReceiptInHand = false;
    /// A receipt is kept for the application's marked package (sent-receipts/<key>/<FormID>).
    bool ReceiptKept = false;
    /// The application's receipt is stored in the database.
    bool ReceiptStored = false;
};

/// What a start does with a mark.
enum class TSendMarkDecision {
    /// Settled already: the mark goes.
    Drop,
    /// The receipt in hand is checked and stored, and the mark goes.
    StoreReceipt,
    /// The try is counted as failed and the mark kept as interrupted: the next send tells the
    /// user and does not go ahead.
    Interrupt,
    /// Kept as it is.
    Keep,
};

/// The decision for `mark` given `facts`, with its reason for the log.
TSendMarkDecision DecideSendMark(const TSendMark& mark, const TSendMarkFacts& facts,
                                 std::string& reason);

/// Each folder at (with `withItself`) or below `folder` held for a receipt's arrival before its
/// check (HoldReceiptArrival of send_mark_file.h), as a start or a session's end finds it after
/// a crash cut the transmission off: nothing arrived, the hold is let go; a receipt arrived that
/// passes the check (in a copy of its own), the hold names its digest from now on, and the
/// write-ahead's roads (MarksFromFolderHolds, CompleteReceiptFromArrival) put it beside its
/// mark, where the mark's decision stores it; one that does not pass stays held. One line for
/// the log per hold.
std::vector<std::string> CheckArrivalsHeld(const std::string& folder, bool withItself);

/// Decides every mark left by the last run on a database of this server's configuration: each
/// decision is logged to `log` (the default logger when null) with its application, database and
/// reason. A mark naming any other database is logged and left alone, never opened.
void RecoverInterruptedSends(TApplicationLogger* log);

/// Decides again, as a start does, every mark of this server's databases that holds a receipt
/// in hand or is still undecided, unless this process sends its application now; what the
/// database cannot take yet stays for the next round.
void RetryUnsettledSends(TApplicationLogger* log);

/// Runs RetryUnsettledSends in a thread of its own every `interval`, until it goes: a receipt
/// that could not be stored when it came, nor at the start, lands once the database takes it.
class TUnsettledSendRetry {
public:
    /// Once a minute: a receipt waits at most that long once the database is back, and a
    /// database that stays away costs one failed connection a minute.
    static constexpr std::chrono::seconds DefaultInterval{60};

    explicit TUnsettledSendRetry(TApplicationLogger* log,
                                 std::chrono::milliseconds interval = DefaultInterval);
    ~TUnsettledSendRetry();
    TUnsettledSendRetry(const TUnsettledSendRetry&) = delete;
    TUnsettledSendRetry& operator=(const TUnsettledSendRetry&) = delete;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

/// What the user is told of `mark`'s transmission: it was cut off and may have reached the
/// office. With `sender` (the server a send record names) the text names that server as the
/// one whose disk may hold the office's receipt; without, it is this server's own mark, and
/// neither its disk nor the database holds a receipt of it.
std::string InterruptedSendText(const TSendMark& mark, const std::string& sender = {});

/// What a send of the application `formID` of `databasePath` on this server is refused with
/// while a mark of a database this server does not serve (not `databasePath`'s own) holds the
/// office's receipt beside it: that database may
/// be a served one under a name this server cannot match, so a send could file it twice. Names
/// the mark's database, when its transmission started, where the receipt lies and what the
/// administrator does. Empty when no such mark stands in the way (one without a receipt does
/// not: nothing is known to have been filed). Reads only this server's disk; then a receipt
/// written before that very database was replaced under its name refuses as well
/// (ReplacedDatabaseRefusal, which first stores what matches the application).
std::string UnservedReceiptRefusal(const std::string& databasePath, std::int32_t formID);

/// What every send of the application `formID` of `databasePath` on this server (a person's and
/// the gateway queue's) is refused with while a checked receipt of it lies held where it
/// arrived, not beside its mark (a data folder that had no room for it): the office has the
/// filing, where the receipt lies and that the next start stores it. `mark` is the
/// application's mark as read (for when its transmission started); it is never told here.
/// GoAhead when no receipt lies so.
TSendMarkNotice HeldWhereItArrivedNotice(const std::string& databasePath, std::int32_t formID,
                                         const std::optional<TSendMark>& mark);

/// What the user is told before the application is sent. An interrupted transmission the user
/// has not heard of, or a receipt in hand stored now, stops the send; the mark then records
/// that the user was told. A mark the start left undecided is decided first, as a start would.
/// A receipt beside a mark of a database this server does not serve refuses the send
/// (UnservedReceiptRefusal, verdict ReceiptNotStored).
/// `signedDigest` is the SHA-256 of the package signed now: a settle by a receipt of another
/// package says that the changes signed since were not sent.
TSendMarkNotice InterruptedSendNotice(const std::string& databasePath, std::int32_t formID,
                                      const std::string& signedDigest = {});

} // namespace eqir
