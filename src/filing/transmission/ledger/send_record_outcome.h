#pragma once
/// The outcome of a transmission in the database's record of it (SENDRECORD), which every
/// server of the database reads; both roads of a send write it, the server's own and the
/// client's component. The states themselves are the ledger's (filing_ledger.h).

#include "filing/transmission/ledger/filing_ledger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace eqir {

class TLocalDataSet;

/// The condition on a record whose sender is a live connection other than this one: its
/// attachment is still among the database's.
inline constexpr const char* SendRecordOtherLiveConnection =
    "(SENDERCONN IS NOT NULL AND SENDERCONN <> CURRENT_CONNECTION AND SENDERCONN IN "
    "(SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS))";

/// How a transmission ends in its record: "receipt kept" only for a receipt kept where a later
/// attempt finds it; "receipt lost" for a checked receipt the sender knows it could neither
/// store nor keep (`receiptLost`). Any other checked receipt not stored leaves the record
/// "transmitting" (SetSendRecordOutcome then writes nothing): nothing is known of it that
/// another server could act on, and its next claim tells the user first. A record the receipt
/// was committed into ("received") is never changed by an outcome.
inline const char* SendRecordOutcomeOf(bool filed, bool receiptAccepted, bool receiptKept,
                                       bool receiptLost = false) {
    if (filed)
        return SendRecordFiled;
    if (!receiptAccepted)
        return SendRecordFailed;
    if (receiptKept)
        return SendRecordReceiptKept;
    return receiptLost ? SendRecordReceiptLost : SendRecordTransmitting;
}

/// Sets the outcome on the record this connection's run claimed while it is "transmitting", or
/// "told" (or "told the PMS") by another server while this one's lease had lapsed; on a fresh
/// connection when the claiming one is gone (send_record_run.h); a failure is logged.
/// The state "transmitting" leaves the record to be told of, by this server's lease no longer
/// held; "receipt lost" with `lostIn`, where the receipt lay, and the time now. The run ends
/// here.
void SetSendRecordOutcome(TLocalDataSet& db, std::int32_t formID, const char* state,
                          const std::string& lostIn = {});

/// The places (a receipt's file or its folder) that the "receipt lost" records of this server's
/// databases name: the only copy of an accepted receipt, which no clean-up may delete (given to
/// SetReceiptsNamedByRecords). False when a database could not be read.
bool ReceiptsNamedAsLost(std::vector<std::string>& places);

/// At the start, before its held arrivals are checked: each receipt that a "receipt lost" record
/// of this server's databases names in this server's session folders, its only copy, is held
/// there as an arrival of that transmission, so that the start checks it, writes it beside a
/// mark and stores it once the database takes it. One line for the log per receipt.
std::vector<std::string> HoldReceiptsNamedAsLost();

/// Ends the runs `db` claimed and never ended, as its sender's crash would, before `db` closes
/// with its session: each record stays "transmitting" without this server's lease, so that the
/// next claim on any server tells its user once and lets the send after it go. A receipt the
/// record or this server's disk holds stays there and is settled as after a crash.
void EndUnfinishedSendRuns(TLocalDataSet& db);

} // namespace eqir
