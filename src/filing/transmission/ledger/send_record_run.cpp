/*
 * Holds the state a process keeps for its send runs: one random lease for this server, and a
 * mutex-guarded map from a connection's address and an application to the run's token.
 * BeginSendRun records a token, SendRunToken and SendRunsOf read the map, and EndSendRun removes
 * the entry. The SQL fragments decide whether a record's sender still lives, either through its
 * connection or through a SERVERLEASE row the database's clock shows renewed within
 * ServerLeaseExpiry. The lease functions keep one SERVERLEASE row per lease. OnAnsweringConnection
 * runs a send-record write on the connection's attachment under a statement deadline; when that
 * attachment no longer answers, it repeats the write on fresh connections until SendRunRetryTime,
 * and it never repeats a refusal (ESendRunRefused).
 */
#include "filing/transmission/ledger/send_record_run.h"

#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/server_lease.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/variant.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace eqir {

namespace {

std::string RandomHex() {
    return RandomHex32("a send record's token");
}

/// The runs of this process: (connection, application) → token. A connection is only compared
/// by its address, never reached through it: it may be gone.
struct TRuns {
    std::mutex Lock;
    // Keys compare only addresses, so a connection destroyed without EndSendRun leaves its entry,
    // and a new connection at the same address would find it.
    std::map<std::pair<const TLocalDataSet*, std::int32_t>, std::string> Tokens;
};

TRuns& Runs() {
    static TRuns runs;
    return runs;
}

/// Zero while no test set a bound of its own.
std::atomic<std::chrono::milliseconds::rep> TestStatementBound{0};

/// How long the check that an attachment answers may take: a one-row read answers in
/// milliseconds, so one that does not within this is as good as gone.
constexpr std::chrono::seconds AnswerCheckBound{10};

/// Whether the attachment still answers (false: gone with a database restart or a kill).
bool AttachmentAnswers(TLocalDataSet& db) {
    try {
        // Any failure, the deadline's cancellation included, counts as not answering.
        const TStatementDeadline deadline(db.Attachment(), AnswerCheckBound);
        InOwnTransaction(db.Attachment(), [](TFbTransaction& tra) {
            TFbStatement statement(tra, "SELECT 1 FROM RDB$DATABASE");
            statement.Execute(tra, {});
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

/// One try of `work` on `attachment`, cancelled once the bound has passed.
void TryBounded(TFbAttachment* attachment, const std::function<void(TFbAttachment*)>& work) {
    const TStatementDeadline deadline(attachment, SendRunStatementDeadline());
    try {
        work(attachment);
    } catch (const EDatabaseError& e) {
        // The cancellation is logged only when it came from this deadline; the error is raised
        // again in every case.
        if (e.Code == FbCancelledCode && deadline.Passed())
            DefaultLogger().Log(1, "The database did not finish the send record's write within " +
                                       std::to_string(SendRunStatementDeadline().count()) +
                                       " ms; it was cancelled");
        throw;
    }
}

} // namespace

std::chrono::milliseconds SendRunStatementDeadline() {
    const auto test = TestStatementBound.load();
    // A positive test bound replaces SendRunStatementBound; zero, the start value, keeps it.
    return test > 0 ? std::chrono::milliseconds(test) : SendRunStatementBound;
}

void SetSendRunStatementBoundForTests(std::chrono::milliseconds bound) {
    TestStatementBound = bound.count();
}

const std::string& ThisServerLease() {
    // The lease is made once, on first use, and every database of this process shares it.
    static const std::string lease = RandomHex();
    return lease;
}

std::string NewSendRunToken() {
    return RandomHex();
}

const std::string& SendRecordLiveLeaseSQL() {
    // By the database's clock alone: a server's connections end (a restart, an administrator,
    // a network reset) while it runs on and renews on new ones.
    static const std::string sql =
        "(SENDERLEASE IS NOT NULL AND SENDERLEASE <> :LEASE AND EXISTS (SELECT 1 FROM "
        "SERVERLEASE l WHERE l.LEASEID = SENDRECORD.SENDERLEASE AND l.RENEWED > DATEADD(-" +
        std::to_string(ServerLeaseExpiry.count()) + " SECOND TO CURRENT_TIMESTAMP)))";
    return sql;
}

const std::string& SendRecordOtherLiveSenderSQL() {
    static const std::string sql =
        std::string("(") + SendRecordOtherLiveConnection + " OR " + SendRecordLiveLeaseSQL() + ")";
    return sql;
}

void RenewServerLease(TFbAttachment* attachment, const std::string& sender) {
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        // MATCHING (LEASEID) keeps one row per lease and updates its time and connection. The
        // sender is cut to 1000 characters here, and EndEarlierRunsLeases cuts it the same way, so
        // that the two keys match.
        ExecuteOnce(
            tra,
            "UPDATE OR INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
            "(:LEASE, :SENDER, CURRENT_CONNECTION, CURRENT_TIMESTAMP) MATCHING (LEASEID)",
            {Variant(ThisServerLease()), Variant(sender.substr(0, 1000))});
    });
}

void DropServerLease(TFbAttachment* attachment) {
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        ExecuteOnce(tra, "DELETE FROM SERVERLEASE WHERE LEASEID = :LEASE",
                    {Variant(ThisServerLease())});
    });
}

std::vector<std::string> EndEarlierRunsLeases(TFbAttachment* attachment,
                                              const std::string& sender) {
    std::vector<std::string> ended;
    InOwnTransaction(attachment, [&](TFbTransaction& tra) {
        // The leases of this sender other than this process's own are gathered, returned and
        // deleted; the delete runs only when some were found.
        const std::vector<Variant> key{Variant(ThisServerLease()), Variant(sender.substr(0, 1000))};
        TFbStatement earlier(
            tra, "SELECT LEASEID FROM SERVERLEASE WHERE LEASEID <> :LEASE AND SENDER = :SENDER");
        earlier.Open(tra, key);
        std::vector<Variant> row;
        while (earlier.Fetch(row))
            ended.push_back(row[0].AsString());
        if (!ended.empty())
            ExecuteOnce(tra, "DELETE FROM SERVERLEASE WHERE LEASEID <> :LEASE AND SENDER = :SENDER",
                        key);
    });
    return ended;
}

void BeginSendRun(const TLocalDataSet& db, std::int32_t formID, const std::string& token) {
    std::lock_guard<std::mutex> lock(Runs().Lock);
    // A second BeginSendRun for the same connection and application replaces the earlier token.
    Runs().Tokens[{&db, formID}] = token;
}

std::string SendRunToken(const TLocalDataSet& db, std::int32_t formID) {
    std::lock_guard<std::mutex> lock(Runs().Lock);
    const auto found = Runs().Tokens.find({&db, formID});
    return found == Runs().Tokens.end() ? std::string() : found->second;
}

bool SendRunOnOtherConnection(const TLocalDataSet& db, const std::string& token) {
    std::lock_guard<std::mutex> lock(Runs().Lock);
    // True when the same token is registered under a connection at another address.
    for (const auto& [key, running] : Runs().Tokens)
        if (running == token && key.first != &db)
            return true;
    return false;
}

void EndSendRun(const TLocalDataSet& db, std::int32_t formID) {
    std::lock_guard<std::mutex> lock(Runs().Lock);
    Runs().Tokens.erase({&db, formID});
}

std::vector<std::int32_t> SendRunsOf(const TLocalDataSet& db) {
    std::lock_guard<std::mutex> lock(Runs().Lock);
    std::vector<std::int32_t> forms;
    for (const auto& [key, token] : Runs().Tokens)
        if (key.first == &db)
            forms.push_back(key.second);
    return forms;
}

void OnAnsweringConnection(TLocalDataSet& db, const std::function<void(TFbAttachment*)>& work) {
    try {
        TryBounded(db.Attachment(), work);
        return;
    } catch (const ESendRunRefused&) {
        throw;
    } catch (const std::exception&) {
        // When the original attachment still answers, the failure was the write's own and is
        // raised unchanged; only an attachment that is gone leads to the fresh connections below.
        if (AttachmentAnswers(db))
            throw;
    }
    DefaultLogger().Log(1, "The connection to " + db.DatabasePath +
                               " is gone; the send record is written through a new one");
    // The lease's own connection went the same way: renewed at once, before it could lapse.
    RenewServerLeasesNow();
    // Each try opens a new connection with the caller's login and database path. The loop stops
    // once the next pause would reach the retry time, and then raises the last error.
    const auto until = std::chrono::steady_clock::now() + SendRunRetryTime;
    for (;;) {
        try {
            TLocalDataSet fresh(db.Login());
            fresh.DatabasePath = db.DatabasePath;
            if (!fresh.Connect())
                throw Exception("The database could not be opened: " + fresh.LastConnectError());
            TryBounded(fresh.Attachment(), work);
            return;
        } catch (const ESendRunRefused&) {
            throw;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() + SendRunRetryPause >= until)
                throw;
        }
        std::this_thread::sleep_for(SendRunRetryPause);
    }
}

} // namespace eqir
