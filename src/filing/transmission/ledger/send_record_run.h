#pragma once
/// Which transmissions of the send records (SENDRECORD) this process runs, and the sign of life
/// it shows to the other servers of the database.
///
/// A claim names this server's lease (a SERVERLEASE row the server renews, server_lease.h) and
/// a random token of its run in the record. Another server takes a "transmitting" record over
/// only once the lease is gone, not when one connection is: a database restart ends every
/// connection while the sender still runs. The token lets the sender finish its own run on a
/// fresh connection after such a restart (the receipt's commit, the outcome); no other run can
/// write with it. A database no lease is kept in (an embedded one) decides by the claiming
/// connection alone.
///
/// Argument order: the connection first, then the application (FormID).

#include "platform/exception.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TFbAttachment;
class TLocalDataSet;

/// How often a server renews its lease. Short beside the expiry, so that a few missed
/// renewals (a slow or restarting database) do not let it go.
inline constexpr std::chrono::seconds ServerLeaseRenewal{5};
/// A lease not renewed for this long is gone. Long enough for a database restart and a
/// reconnect, short enough that the users of a crashed server are told within a minute.
inline constexpr std::chrono::seconds ServerLeaseExpiry{60};

/// This process's lease id: random, made at first use, 32 hex digits.
const std::string& ThisServerLease();

/// A new random run token, 32 hex digits.
std::string NewSendRunToken();

/// SQL condition on a SENDRECORD row whose sender's server holds a live lease other than
/// this one's (:LEASE): renewed within ServerLeaseExpiry by the database's clock. Nothing else
/// ends a lease but its server's clean stop and the start of the same installation on the same
/// root (EndEarlierRunsLeases): not the end of its connections (the server renews on new ones),
/// nor another lease under the same installation's identity elsewhere (a copy of it).
const std::string& SendRecordLiveLeaseSQL();
/// SQL condition on a SENDRECORD row whose sender lives and is not this connection: its
/// connection lives (SendRecordOtherLiveConnection) or its server's lease does; binds :LEASE.
const std::string& SendRecordOtherLiveSenderSQL();

/// Renews this server's lease as `sender` in the database of `attachment`, in a transaction of
/// its own; raises what the database raises.
void RenewServerLease(TFbAttachment* attachment, const std::string& sender);
/// Ends this server's lease there (a clean stop); raises what the database raises.
void DropServerLease(TFbAttachment* attachment);
/// Ends, in the database of `attachment`, the leases other than this one's that name `sender`
/// (this server's host, root and installation's identity): earlier runs of this server on its
/// root, which are gone, since this process holds the root's instance lock. Their records are
/// then any claim's to tell at once. Returns the leases ended; raises what the database raises.
std::vector<std::string> EndEarlierRunsLeases(TFbAttachment* attachment, const std::string& sender);

/// `db`'s claim of `formID` started run `token`.
void BeginSendRun(const TLocalDataSet& db, std::int32_t formID, const std::string& token);
/// The token of the run `db` claimed for `formID`; empty when it runs none.
std::string SendRunToken(const TLocalDataSet& db, std::int32_t formID);
/// Whether `token` is a run of this process claimed on a connection other than `db`.
bool SendRunOnOtherConnection(const TLocalDataSet& db, const std::string& token);
/// The run `db` claimed for `formID` has ended.
void EndSendRun(const TLocalDataSet& db, std::int32_t formID);
/// The applications of the runs `db` claimed and has not ended.
std::vector<std::int32_t> SendRunsOf(const TLocalDataSet& db);

/// How long the receipt's commit and the outcome try again on fresh connections once the
/// claiming one is gone: a database restart takes seconds; the office waits for the goodbye.
inline constexpr std::chrono::seconds SendRunRetryTime{30};
/// The pause between two tries on a fresh connection.
inline constexpr std::chrono::milliseconds SendRunRetryPause{500};

/// How long one try of the receipt's commit, the outcome or the settle's store may run on a
/// connection before it is cancelled (a hung server, a trigger or a lock that never ends): a
/// 30 MB receipt took 40 s under load. A cancelled try is a failed one: the receipt stays where
/// it was written ahead and is stored later.
inline constexpr std::chrono::seconds SendRunStatementBound{120};
/// The bound in force: SendRunStatementBound unless a test set another.
std::chrono::milliseconds SendRunStatementDeadline();
/// Test seam: the bound in force from now on; zero gives SendRunStatementBound back.
void SetSendRunStatementBoundForTests(std::chrono::milliseconds bound);

/// Raised by a write of a run that the record shows is not (or no longer) that run's: final,
/// never tried again.
class ESendRunRefused : public Exception {
public:
    using Exception::Exception;
};

/// Runs `work` on `db`'s attachment. When it raises and that attachment no longer answers (a
/// database restart or a kill ended it), runs it again on fresh connections with `db`'s login
/// to its database, until it returns or SendRunRetryTime has passed; then raises the last
/// failure. A failure on an attachment that still answers, and ESendRunRefused, are raised at
/// once. Each try is cancelled once SendRunStatementDeadline() has passed.
void OnAnsweringConnection(TLocalDataSet& db, const std::function<void(TFbAttachment*)>& work);

} // namespace eqir
