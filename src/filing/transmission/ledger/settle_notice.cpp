/*
 * Decides what happens to an application whose send record may show the office already has it, and
 * words what the user is told. ReadSettledTransmission reads the package digest and start time
 * from SENDRECORD; SettledText and FurtherSettledText turn them into messages and mention unsent
 * signed changes when the digests differ. SettleByRecord stores a received receipt through
 * SettleReceivedRecord and picks the matching text. CheckOfflineSave reads the record and, in the
 * same transaction, marks a "transmitting" record whose sender is gone as "told"; it then maps the
 * record's state to a verdict on the offline save.
 */
#include "filing/transmission/ledger/settle_notice.h"

#include "filing/transmission/ledger/replaced_database_wait.h"

#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace eqir {

TSettledTransmission ReadSettledTransmission(TLocalDataSet& db, std::int32_t formID) {
    TSettledTransmission settled;
    // A read failure is only logged: the fields stay empty, so the texts give no start time and no
    // digest comparison.
    try {
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            std::vector<Variant> row;
            TFbStatement statement(
                tra, "SELECT PKGDIGEST, STARTED FROM SENDRECORD WHERE FORMID = :FORMID");
            statement.Execute(tra, {Variant(formID)}, &row);
            // No record leaves both fields empty.
            if (row.empty())
                return;
            if (!row[0].IsEmptyOrNull())
                settled.PackageDigest = row[0].AsString();
            if (!row[1].IsEmptyOrNull())
                settled.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", row[1].AsDateTime());
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The send record of application " + std::to_string(formID) +
                                   " could not be read after its settle: " + e.what());
    }
    return settled;
}

namespace {

/// Whether the package signed now is known to differ from the one the office has.
bool SettledPackageSignedSince(const TSettledTransmission& settled,
                               const std::string& signedDigest) {
    // Digests "a…" and "b…" give true; an empty digest on either side counts as unknown, never as
    // different.
    return !settled.PackageDigest.empty() && !signedDigest.empty() &&
           settled.PackageDigest != signedDigest;
}

} // namespace

std::string SettledText(const TSettledTransmission& settled, const std::string& signedDigest) {
    // Without a start time the texts carry no " at …" or " started at …" clause.
    const std::string started = settled.Started.empty() ? std::string() : " at " + settled.Started;
    if (SettledPackageSignedSince(settled, signedDigest))
        return "The office has the package of this application sent" + started +
               ": its receipt is stored with the application now, which is filed. The changes "
               "signed since were not sent.";
    return "The office has this filing: the receipt of its transmission" +
           (started.empty() ? std::string() : " started" + started) +
           " is stored with the application now. It was not sent again.";
}

std::string FurtherSettledText(const std::string& furtherFiling,
                               const TSettledTransmission& settled,
                               const std::string& signedDigest) {
    return furtherFiling + " It was not sent again." +
           (SettledPackageSignedSince(settled, signedDigest)
                ? " The changes signed since were not sent."
                : "");
}

std::string PackageDigestIn(const std::string& folder) {
    const auto package = FirstFileWithExtension(folder, ".zg1");
    // No .zg1 file gives an empty digest, which SettledPackageSignedSince treats as unknown.
    return package ? SHA256FileHex(*package) : std::string();
}

TRecordSettle SettleByRecord(TLocalDataSet& db, std::int32_t formID,
                             const std::string& signedDigest) {
    std::string error;
    TRecordSettle settle;
    // NotReceived leaves Text empty; a non-empty FurtherFiling selects FurtherSettledText over
    // SettledText.
    settle.Outcome = SettleReceivedRecord(db, formID, error, &settle.FurtherFiling);
    if (settle.Outcome == TSettleOutcome::Settled && !settle.FurtherFiling.empty())
        settle.Text = FurtherSettledText(settle.FurtherFiling, ReadSettledTransmission(db, formID),
                                         signedDigest);
    else if (settle.Outcome == TSettleOutcome::Settled)
        settle.Text = SettledText(ReadSettledTransmission(db, formID), signedDigest);
    else if (settle.Outcome == TSettleOutcome::Failed)
        settle.Text = ReceivedNotStoredText(WithoutFullStop(error));
    return settle;
}

TOfflineSaveCheck CheckOfflineSave(TLocalDataSet& db, std::int32_t formID,
                                   const std::string& signedDigest) {
    constexpr const char* NotSaved = " It was not saved for offline filing.";
    // That database may be this one under a name this server cannot match: a save now could
    // file the application twice, as a send could.
    if (const std::string refusal = UnservedReceiptRefusal(db.DatabasePath, formID);
        !refusal.empty())
        return {TOfflineSaveVerdict::Refused, refusal + NotSaved};
    std::vector<Variant> row;
    bool liveSender = false;
    // A replaced database saves nothing for offline filing either until it waits for nobody.
    std::string waiting;
    try {
        const TDurableStage stage("offline-save");
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            waiting = RestoreWaitText(tra);
            // Columns: 0 STATE, 1 SENDER, 2 STARTED, 3 another live sender, 4 SENDERLEASE, 5
            // RUNTOKEN, 6 LOSTAT, 7 LOSTIN, 8 a live lease; :LEASE is one named parameter shared
            // by both conditions.
            TFbStatement statement(tra, std::string("SELECT STATE, SENDER, STARTED, CASE WHEN ") +
                                            SendRecordOtherLiveSenderSQL() +
                                            " THEN 1 ELSE 0 END, SENDERLEASE, RUNTOKEN, "
                                            "LOSTAT, LOSTIN, CASE WHEN " +
                                            SendRecordLiveLeaseSQL() +
                                            " THEN 1 ELSE 0 END FROM SENDRECORD WHERE FORMID = "
                                            ":FORMID");
            statement.Execute(tra, {Variant(ThisServerLease()), Variant(formID)}, &row);
            if (row.empty())
                return;
            const std::string state = Trim(row[0].AsString());
            // Another session of this server runs it, its connection gone with a restart of the
            // database.
            const bool ownRunElsewhere =
                !row[4].IsEmptyOrNull() && row[4].AsString() == ThisServerLease() &&
                !row[5].IsEmptyOrNull() && SendRunOnOtherConnection(db, row[5].AsString());
            // Told while its sender's lease had lapsed, and renewed again since: that sender
            // still runs it, as a claim finds.
            if (state == SendRecordTold || state == SendRecordToldPMS)
                liveSender = row[8].AsInteger() != 0 || ownRunElsewhere;
            // For every state other than "transmitting", liveSender is set only for the told
            // states.
            if (state != SendRecordTransmitting)
                return;
            // A "transmitting" record is live when another sender lives or this server runs it on
            // another connection.
            liveSender = row[3].AsInteger() != 0 || ownRunElsewhere;
            if (liveSender)
                return;
            // Its sender is gone without an outcome: the user is told now, once, as a claim
            // tells, and the next save goes ahead. A sender that came alive meanwhile is not.
            TFbStatement tell(tra, std::string("UPDATE SENDRECORD SET STATE = 'told', "
                                               "SENDERLEASE = NULLIF(SENDERLEASE, :LEASE) WHERE "
                                               "FORMID = :FORMID AND STATE = 'transmitting' AND "
                                               "NOT ") +
                                       SendRecordOtherLiveSenderSQL());
            // The WHERE clause checks the state and the liveness again, so a record changed since
            // the read is left as it is.
            tell.Execute(tra, {Variant(ThisServerLease()), Variant(formID)});
            // Any count but one, for example zero when a sender came alive in between, counts as a
            // live sender.
            liveSender = tell.RowsAffected() != 1;
        });
    } catch (const std::exception& e) {
        // A failed read refuses the save rather than risk filing twice.
        DefaultLogger().Log(1, "The send record of application " + std::to_string(formID) +
                                   " could not be read: " + e.what());
        return {TOfflineSaveVerdict::Refused,
                "The record of this application's transmissions could not be read: " +
                    WithoutFullStop(e.what()) + "." + NotSaved};
    }
    // goAhead is itself a refusal while a replaced database still waits.
    const TOfflineSaveCheck goAhead =
        waiting.empty() ? TOfflineSaveCheck{}
                        : TOfflineSaveCheck{TOfflineSaveVerdict::Refused, waiting + NotSaved};
    // No send record: nothing stands in the way but the wait.
    if (row.empty())
        return goAhead;
    const std::string state = Trim(row[0].AsString());
    const std::string sender =
        row[1].IsEmptyOrNull() ? std::string() : SenderPlace(row[1].AsString());
    // A received record is settled now, so the office's receipt is stored rather than a new save
    // made.
    if (state == SendRecordReceived) {
        const TRecordSettle settle = SettleByRecord(db, formID, signedDigest);
        switch (settle.Outcome) {
        case TSettleOutcome::Settled:
            return {TOfflineSaveVerdict::Settled, settle.Text};
        case TSettleOutcome::Failed:
            return {TOfflineSaveVerdict::Refused, settle.Text};
        case TSettleOutcome::NotReceived:
            // Settled by another meanwhile: the application is filed.
            return {TOfflineSaveVerdict::Settled, SettledText({}, {})};
        }
    }
    if (state == SendRecordReceiptKept)
        return {TOfflineSaveVerdict::Refused,
                "The office has this filing: the receipt of its last transmission is kept by the "
                "server at " +
                    sender + ", which stores it at its next attempt." + NotSaved};
    if (state == SendRecordReceiptLost)
        return {TOfflineSaveVerdict::Refused,
                ReceiptLostText(sender, row[2], row[6], row[7]) + NotSaved};
    if (state == SendRecordReceiptStranded)
        return {TOfflineSaveVerdict::Refused,
                ReceiptStrandedText(sender, row[2], row[6], row[7]) + NotSaved};
    // For example "told" with a lapsed lease and no own run elsewhere falls through to goAhead.
    if (state != SendRecordTransmitting && !liveSender)
        return goAhead;
    // Covers a live "transmitting" sender, a told record whose lease lives again, and a tell that
    // changed no row.
    if (liveSender)
        return {TOfflineSaveVerdict::Refused,
                std::string("This application is being sent now from another window or server.") +
                    NotSaved};
    // Reached only for "transmitting" whose tell just succeeded: state still holds the value read
    // before the update.
    DefaultLogger().Log(1, "Application " + std::to_string(formID) +
                               ": its last sender is gone without an outcome; the user is told "
                               "and it is not saved for offline filing now");
    TSendMark mark;
    // A null STARTED leaves mark.Started empty.
    if (!row[2].IsEmptyOrNull())
        mark.Started = FormatDateTime("yyyy-mm-dd hh:nn:ss", row[2].AsDateTime());
    return {TOfflineSaveVerdict::Refused, InterruptedSendText(mark, sender) + NotSaved};
}

} // namespace eqir
