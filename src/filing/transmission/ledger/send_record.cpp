#include "filing/transmission/ledger/send_record.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "filing/transmission/ledger/installation_identity.h"
#include "filing/transmission/ledger/replaced_database_wait.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <exception>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

std::string SentText() {
    return "This application was sent meanwhile from another window or server. It was not sent "
           "again.";
}

/// Whether the application was closed as sent by a store that committed before this claim's
/// write: its caller read it ready to send earlier. A store after the write waits on the
/// record's row, which the claim holds.
bool SentMeanwhile(TFbTransaction& tra, std::int32_t formID) {
    const std::vector<Variant> row = ExecuteOnce(
        tra,
        "SELECT p.APPSTATUS FROM FORMS f JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO WHERE "
        "f.FORMID = :FORMID",
        {Variant(formID)});
    return !row.empty() && Trim(row[0].AsString()) == "C";
}

/// Raised in the claim's transaction to undo its write.
struct ESentMeanwhile {};

std::string RunningText() {
    return "This application is being sent now from another window or server. It was not sent a "
           "second time.";
}

/// The claim of a record holding the office's receipt: the receipt is stored, nothing is sent,
/// and the user hears which package the office has against the one signed now (`digest`).
TSendRecordVerdict SettleReceived(TLocalDataSet& db, std::int32_t formID,
                                  const std::string& digest) {
    const TRecordSettle settle = SettleByRecord(db, formID, digest);
    switch (settle.Outcome) {
    case TSettleOutcome::Settled:
        return {TSendRecordClaim::Filed, settle.Text};
    case TSettleOutcome::Failed:
        return {TSendRecordClaim::ReceiptElsewhere, settle.Text};
    case TSettleOutcome::NotReceived:
        break;
    }
    // Settled by another claim meanwhile: the application is filed all the same.
    return {TSendRecordClaim::Filed, SettledText(ReadSettledTransmission(db, formID), digest)};
}

/// A record's time as a text tells it.
std::string When(const Variant& time) {
    return time.IsEmptyOrNull() ? std::string("at a time not known")
                                : FormatDateTime("yyyy-mm-dd hh:nn:ss", time.AsDateTime());
}

/// A lease tells only that its server renewed it at `renewed` (the database's clock): it may
/// have been killed since, and then its send is told of once the lease lapses, at `lapses`.
std::string LeaseHeldText(const std::string& server, const Variant& renewed,
                          const Variant& lapses) {
    return "This application is being sent or settled by the server at " + server +
           ", which was running at " + When(renewed) +
           " and may have stopped since. If it has, a Send from " + When(lapses) +
           " on tells what became of its transmission. It was not sent a second time.";
}

/// A record's place as a text tells it.
std::string Where(const Variant& place) {
    return place.IsEmptyOrNull() ? std::string("a place not known") : place.AsString();
}

/// How every text of a record that refuses until it is cleared ends.
constexpr const char* ClearedByTheAdministrator =
    ". It was not sent again. Please ask the administrator to clear the application's send record "
    "once its filing is settled with the office.";

} // namespace

std::string ReceiptLostText(const std::string& sender, const Variant& started,
                            const Variant& lostAt, const Variant& lostIn) {
    return "The office has this filing: it accepted the receipt of the transmission started " +
           When(started) + " by the server at " + sender +
           ", which could be neither stored in the database nor kept on that server's disk; at " +
           When(lostAt) + " it lay in " + Where(lostIn) + ClearedByTheAdministrator;
}

std::string ReceiptStrandedText(const std::string& sender, const Variant& started,
                                const Variant& notedAt, const Variant& strandedIn) {
    return "The office has this filing: it accepted the transmission started " + When(started) +
           " by the server at " + sender + ", whose receipt lies in " + Where(strandedIn) +
           " and is not stored: the database was replaced since by a backup that does not "
           "hold this filing (noted " +
           When(notedAt) + ")" + ClearedByTheAdministrator;
}

std::string ThisSender() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    const std::string identity = ThisInstallation();
    // The column holds 1024; the identity is never cut off.
    return (std::string(host) + ":" + GetDataDir()).substr(0, 1000 - identity.size() - 1) +
           SenderIdentityMark + identity;
}

std::string SenderPlace(const std::string& sender) {
    const std::size_t mark = sender.rfind(SenderIdentityMark);
    if (mark == std::string::npos || !IsInstallationIdentity(sender.substr(mark + 1)))
        return sender;
    return sender.substr(0, mark);
}

TSendRecordVerdict ClaimSendRecord(TLocalDataSet& db, std::int32_t formID,
                                   const std::string& digest, const std::string& user) {
    const std::string sender = ThisSender();
    const std::string token = NewSendRunToken();
    TSendRecordVerdict verdict;
    try {
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            const std::vector<Variant> row =
                ExecuteOnce(tra,
                            std::string("SELECT STATE, SENDER, STARTED, CASE WHEN ") +
                                SendRecordOtherLiveConnection + " THEN 1 ELSE 0 END, CASE WHEN " +
                                SendRecordLiveLeaseSQL() +
                                " THEN 1 ELSE 0 END, SENDERLEASE, RUNTOKEN, LOSTAT, LOSTIN, "
                                "(SELECT l.RENEWED FROM SERVERLEASE l WHERE l.LEASEID = "
                                "SENDRECORD.SENDERLEASE), (SELECT DATEADD(" +
                                std::to_string(ServerLeaseExpiry.count()) +
                                " SECOND TO l.RENEWED) FROM SERVERLEASE l WHERE l.LEASEID = "
                                "SENDRECORD.SENDERLEASE) FROM SENDRECORD WHERE FORMID = :FORMID",
                            {Variant(ThisServerLease()), Variant(formID)});
            const std::vector<Variant> values{Variant(digest),
                                              Variant(sender),
                                              Variant(user),
                                              Variant(formID),
                                              Variant(ThisServerLease()),
                                              Variant(token)};
            // A replaced database sends nothing until the servers that served it matched it.
            const auto restoreWaits = [&] {
                const std::string waiting = RestoreWaitText(tra);
                if (!waiting.empty())
                    verdict = {TSendRecordClaim::Refused, waiting + " It was not sent."};
                return !waiting.empty();
            };
            if (row.empty()) {
                if (restoreWaits())
                    return;
                // Two claims at once: the unique index lets one in.
                ExecuteOnce(
                    tra,
                    "INSERT INTO SENDRECORD (PKGDIGEST, SENDER, SENDERUSER, FORMID, SENDERCONN, "
                    "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (:DIGEST, :SENDER, "
                    ":SENDERUSER, :FORMID, CURRENT_CONNECTION, :LEASE, :TOKEN, CURRENT_TIMESTAMP, "
                    "'transmitting')",
                    values);
                if (SentMeanwhile(tra, formID))
                    throw ESentMeanwhile();
                verdict.Claim = TSendRecordClaim::Claimed;
                return;
            }
            const std::string state = Trim(row[0].AsString());
            const std::string by =
                row[1].IsEmptyOrNull() ? std::string() : SenderPlace(row[1].AsString());
            const std::string run = row[6].IsEmptyOrNull() ? std::string() : row[6].AsString();
            // Another session of this server runs it, its connection gone with a restart of the
            // database.
            const bool ownRunElsewhere = !row[5].IsEmptyOrNull() &&
                                         row[5].AsString() == ThisServerLease() && !run.empty() &&
                                         SendRunOnOtherConnection(db, run);
            // Told while its sender's lease had lapsed (a server cut off from the database for
            // longer than the expiry), and that sender renews it again: it still runs the
            // transmission and writes its outcome.
            if (state == SendRecordTold || state == SendRecordToldPMS) {
                if (ownRunElsewhere) {
                    verdict = {TSendRecordClaim::Refused, RunningText()};
                    return;
                }
                if (row[4].AsInteger() != 0) {
                    verdict = {TSendRecordClaim::Refused, LeaseHeldText(by, row[9], row[10])};
                    return;
                }
            }
            if (state == SendRecordTransmitting) {
                if (row[3].AsInteger() != 0 || ownRunElsewhere) {
                    verdict = {TSendRecordClaim::Refused, RunningText()};
                    return;
                }
                // Its server lives: that server finishes the run, whatever became of the
                // connection that claimed it.
                if (row[4].AsInteger() != 0) {
                    verdict = {TSendRecordClaim::Refused, LeaseHeldText(by, row[9], row[10])};
                    return;
                }
                // Its sender is gone without an outcome, or it is this connection's own whose
                // run ended without one (one send at a time runs on a connection): the send
                // may have reached the office, and its sender's disk may hold the receipt.
                // A lease of another server stays named: should it live again, its run goes on.
                ExecuteOnce(
                    tra,
                    "UPDATE SENDRECORD SET STATE = 'told', SENDERLEASE = NULLIF(SENDERLEASE, "
                    ":LEASE) WHERE FORMID = :FORMID AND STATE = 'transmitting'",
                    {Variant(ThisServerLease()), Variant(formID)});
                TSendMark mark;
                if (!row[2].IsEmptyOrNull())
                    mark.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", row[2].AsDateTime());
                verdict = {TSendRecordClaim::Interrupted, InterruptedSendText(mark, by)};
                return;
            }
            // The office's receipt is in the database: stored below, outside this transaction.
            if (state == SendRecordReceived) {
                verdict.Claim = TSendRecordClaim::Filed;
                return;
            }
            // The office took a transmission of it and its receipt waits on a sender's disk:
            // this server's too, since a receipt kept here for this package was stored before
            // the claim, and any other package would be a second filing.
            if (state == SendRecordReceiptKept) {
                verdict = {TSendRecordClaim::ReceiptElsewhere,
                           "The office has this filing: the receipt of its last transmission is "
                           "kept by the server at " +
                               by +
                               ", which stores it at its next attempt. It was not sent again."};
                return;
            }
            // The office accepted it and nobody holds its receipt: never filed again until an
            // administrator has cleared the record.
            if (state == SendRecordReceiptLost) {
                verdict = {TSendRecordClaim::ReceiptElsewhere,
                           ReceiptLostText(by, row[2], row[7], row[8])};
                return;
            }
            if (state == SendRecordReceiptStranded) {
                verdict = {TSendRecordClaim::ReceiptElsewhere,
                           ReceiptStrandedText(by, row[2], row[7], row[8])};
                return;
            }
            if (restoreWaits())
                return;
            const std::vector<Variant> claim{
                Variant(digest), Variant(sender), Variant(user), Variant(ThisServerLease()),
                Variant(token),  Variant(formID), Variant(state)};
            int rows = 0;
            ExecuteOnce(
                tra,
                "UPDATE SENDRECORD SET PKGDIGEST = :DIGEST, SENDER = :SENDER, SENDERUSER = "
                ":SENDERUSER, SENDERCONN = CURRENT_CONNECTION, SENDERLEASE = :LEASE, RUNTOKEN = "
                ":TOKEN, STARTED = CURRENT_TIMESTAMP, STATE = 'transmitting' WHERE FORMID = "
                ":FORMID AND STATE = :OLDSTATE",
                claim, &rows);
            if (rows == 1 && SentMeanwhile(tra, formID))
                throw ESentMeanwhile();
            verdict = rows == 1 ? TSendRecordVerdict{TSendRecordClaim::Claimed, {}}
                                : TSendRecordVerdict{TSendRecordClaim::Refused, RunningText()};
        });
    } catch (const ESentMeanwhile&) {
        return {TSendRecordClaim::Refused, SentText()};
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The transmission of application " + std::to_string(formID) +
                                   " could not be recorded: " + e.what());
        return {TSendRecordClaim::Refused,
                "The transmission could not be recorded as started (another window or server may "
                "be sending this application now): " +
                    std::string(e.what()) + ". It was not sent."};
    }
    if (verdict.Claim == TSendRecordClaim::Claimed)
        BeginSendRun(db, formID, token);
    if (verdict.Claim == TSendRecordClaim::Filed)
        return SettleReceived(db, formID, digest);
    if (verdict.Claim == TSendRecordClaim::Interrupted)
        DefaultLogger().Log(1, "Application " + std::to_string(formID) +
                                   ": its last sender is gone without an outcome; the user is "
                                   "told and it is not sent now");
    return verdict;
}

bool SendRunTakenOver(TLocalDataSet& db, std::int32_t formID) {
    const std::string token = SendRunToken(db, formID);
    if (token.empty())
        return false;
    bool taken = false;
    try {
        // A read: no durable step.
        OnAnsweringConnection(db, [&](TFbAttachment* attachment) {
            TFbTransaction tra(attachment, TFbTransactionKind::ReadOnly);
            tra.Start();
            const std::vector<Variant> row = ExecuteOnce(
                tra, "SELECT RUNTOKEN FROM SENDRECORD WHERE FORMID = :FORMID", {Variant(formID)});
            tra.Commit();
            taken = row.empty() || row[0].IsEmptyOrNull() || row[0].AsString() != token;
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The record of application " + std::to_string(formID) +
                                   " could not be read before its transmission: " + e.what());
        return false;
    }
    if (!taken)
        return false;
    DefaultLogger().Log(1, "Application " + std::to_string(formID) +
                               ": another claim took its record over before this server's "
                               "transmission began; it is not sent from here");
    // No outcome of this run is written: the record is another run's.
    EndSendRun(db, formID);
    return true;
}

namespace {

/// A record "transmitting" of a sender that is gone becomes `state`; a failure is logged.
void SetGoneTransmissionTo(TLocalDataSet& db, std::int32_t formID, const std::string& state) {
    try {
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            ExecuteOnce(tra,
                        std::string("UPDATE SENDRECORD SET STATE = :STATE, SENDERLEASE = "
                                    "NULLIF(SENDERLEASE, :LEASE) WHERE FORMID = :FORMID AND "
                                    "STATE = 'transmitting' AND NOT ") +
                            SendRecordOtherLiveSenderSQL(),
                        {Variant(state), Variant(ThisServerLease()), Variant(formID)});
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The record of application " + std::to_string(formID) +
                                   " could not be set to " + state + ": " + e.what());
    }
}

} // namespace

void TellSendRecord(TLocalDataSet& db, std::int32_t formID) {
    const TDurableStage stage("tell");
    SetGoneTransmissionTo(db, formID, "told");
}

void TellSendRecordToPMS(TLocalDataSet& db, std::int32_t formID) {
    const TDurableStage stage("tell-pms");
    SetGoneTransmissionTo(db, formID, "told the PMS");
}

namespace {

/// TellFurtherFiling for a person (`toPMS` false) or the PMS, each with a mark of its own: the
/// one told first does not take the other's notice.
std::string TellFurtherFilingOnce(TLocalDataSet& db, std::int32_t formID, bool toPMS) {
    // Constant texts: one of two known columns.
    const std::string told = toPMS ? "FURTHERTOLDPMS" : "FURTHERTOLD";
    std::string text;
    try {
        const TDurableStage stage("further-told");
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            const std::string pending =
                "WHERE FORMID = :FORMID AND FURTHER IS NOT NULL AND " + told + " IS NULL";
            const std::vector<Variant> row =
                ExecuteOnce(tra, "SELECT FURTHER FROM SENDRECORD " + pending, {Variant(formID)});
            if (row.empty())
                return;
            int rows = 0;
            // One notice: another person (or PMS) told at the same time takes it.
            ExecuteOnce(tra, "UPDATE SENDRECORD SET " + told + " = CURRENT_TIMESTAMP " + pending,
                        {Variant(formID)}, &rows);
            if (rows == 1)
                text = row[0].AsString();
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The record of application " + std::to_string(formID) +
                                   " could not be read for a further filing: " + e.what());
        return {};
    }
    if (!text.empty())
        DefaultLogger().Log(1, "Application " + std::to_string(formID) + ": " +
                                   (toPMS ? "the PMS" : "a person") +
                                   " is told that the office holds more than one filing of it");
    return text;
}

} // namespace

std::string TellFurtherFiling(TLocalDataSet& db, std::int32_t formID) {
    return TellFurtherFilingOnce(db, formID, false);
}

std::string TellFurtherFilingToPMS(TLocalDataSet& db, std::int32_t formID) {
    return TellFurtherFilingOnce(db, formID, true);
}

std::string TellPersonAfterPMS(TLocalDataSet& db, std::int32_t formID) {
    TSendMark mark;
    bool told = false;
    try {
        const TDurableStage stage("tell-person");
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            const std::vector<Variant> row =
                ExecuteOnce(tra,
                            "SELECT STARTED FROM SENDRECORD WHERE FORMID = :FORMID AND STATE = "
                            "'told the PMS'",
                            {Variant(formID)});
            if (row.empty())
                return;
            int rows = 0;
            // One notice: a claim or another person's send that came first takes it.
            ExecuteOnce(
                tra,
                "UPDATE SENDRECORD SET STATE = 'told' WHERE FORMID = :FORMID AND STATE = 'told "
                "the PMS'",
                {Variant(formID)}, &rows);
            told = rows == 1;
            if (told && !row[0].IsEmptyOrNull())
                mark.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", row[0].AsDateTime());
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The record of application " + std::to_string(formID) +
                                   " could not be read for the gateway's cut-off send: " +
                                   e.what());
        return {};
    }
    if (!told)
        return {};
    DefaultLogger().Log(1, "Application " + std::to_string(formID) +
                               ": the gateway's transmission was cut off and only the PMS heard "
                               "of it; the user is told and it is not sent now");
    // The queue's start found no receipt in hand, or it would have stored it.
    return InterruptedSendText(mark);
}

} // namespace eqir
