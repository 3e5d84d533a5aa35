#pragma once
/// The record of a transmission in the database itself (SENDRECORD, one row an application),
/// which every server of the database reads: committed "transmitting" before the first byte goes
/// to the office and set to its outcome after. The on-disk mark stays beside it for this
/// server's start; the record is what another server's send sees.

#include "filing/transmission/ledger/send_record_outcome.h"

#include <cstdint>
#include <string>

namespace eqir {

class TLocalDataSet;

/// What the record lets a send do.
enum class TSendRecordClaim {
    /// The record is this connection's, "transmitting", committed: the send goes ahead.
    Claimed,
    /// Another connection that still lives sends it, or the record could not be written.
    Refused,
    /// The last sender is gone without an outcome: the user is told now and nothing is sent;
    /// the next send goes ahead.
    Interrupted,
    /// A server (this one or another) holds the office's receipt on its disk, or the receipt in
    /// the record could not be stored with the application: nothing is sent.
    ReceiptElsewhere,
    /// The record held the office's receipt ("received"): it is stored with the application
    /// now, which is filed ("C"); nothing is sent.
    Filed,
};

struct TSendRecordVerdict {
    TSendRecordClaim Claim = TSendRecordClaim::Refused;
    /// What the user is told; empty when claimed.
    std::string Text;
};

/// This server as a record names it: its host and root.
std::string ThisSender();

/// Claims the application's record on `db`'s connection for a transmission of the package with
/// `digest` by `user`, in a transaction of its own committed before it returns. A record
/// "transmitting" goes over only after the user was told (Interrupted; the record becomes
/// "told"): one of another connection only when that connection is no longer among the
/// database's attachments, one of this connection always (its run ended without an outcome).
/// A record "received" is settled instead (SettleReceivedRecord): Filed, or ReceiptElsewhere
/// when its receipt could not be stored.
TSendRecordVerdict ClaimSendRecord(TLocalDataSet& db, std::int32_t formID,
                                   const std::string& digest, const std::string& user);

/// The user was told of an interrupted transmission by this server's mark: a record
/// "transmitting" of a gone connection becomes "told", so that it is not told twice.
void TellSendRecord(TLocalDataSet& db, std::int32_t formID);

} // namespace eqir
