#pragma once
/// The record of a transmission in the database itself (SENDRECORD, one row an application),
/// which every server of the database reads: committed "transmitting" before the first byte goes
/// to the office and set to its outcome after. The on-disk mark stays beside it for this
/// server's start; the record is what another server's send sees.

#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/send_record_outcome.h"

#include <cstdint>
#include <string>

namespace eqir {

class TLocalDataSet;
class Variant;

/// What every claim of a record "receipt lost" is refused with: the office accepted the
/// transmission `sender` started at `started`, and its receipt, stored and kept nowhere, lay in
/// `lostIn` at `lostAt`; an administrator clears the record (deletes its row).
std::string ReceiptLostText(const std::string& sender, const Variant& started,
                            const Variant& lostAt, const Variant& lostIn);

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

} // namespace eqir
