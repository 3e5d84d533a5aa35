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

/// What every claim of a record "receipt stranded" is refused with: the office accepted the
/// transmission `sender` started at `started`, and its receipt lies in `strandedIn`, unstored
/// since the database was replaced (noted at `notedAt`); an administrator clears the record.
std::string ReceiptStrandedText(const std::string& sender, const Variant& started,
                                const Variant& notedAt, const Variant& strandedIn);

/// This server as a record and its lease name it: its host and root, then SenderIdentityMark and
/// this installation's identity, so that two installations under one host and root are two.
std::string ThisSender();
/// Between a sender's place and its installation's identity.
inline constexpr char SenderIdentityMark = '|';
/// What a text names of `sender`: its host and root (a record written before identities were
/// kept names nothing else).
std::string SenderPlace(const std::string& sender);

/// Claims the application's record on `db`'s connection for a transmission of the package with
/// `digest` by `user`, in a transaction of its own committed before it returns. A record
/// "transmitting" goes over only after the user was told (Interrupted; the record becomes
/// "told"): one of another connection only when that connection is no longer among the
/// database's attachments, one of this connection always (its run ended without an outcome).
/// A record "received" is settled instead (SettleReceivedRecord): Filed, or ReceiptElsewhere
/// when its receipt could not be stored.
/// A person's send of an application whose record says that only the PMS heard of the gateway
/// queue's cut-off transmission ("told the PMS"): the record becomes "told" and the text the
/// person is told once is returned; empty for any other record, or when it cannot be written
/// (logged). Never raises.
std::string TellPersonAfterPMS(TLocalDataSet& db, std::int32_t formID);

TSendRecordVerdict ClaimSendRecord(TLocalDataSet& db, std::int32_t formID,
                                   const std::string& digest, const std::string& user);

/// Whether another claim took over the record of the run `db` claimed for `formID` (its run
/// token is no longer the record's): a server that stalled past its lease's expiry between its
/// claim and its first byte, while another server was told and sent. When it did, the run ends
/// here, with no outcome of its own. False when nothing shows it, also when the record cannot
/// be read (logged): the claim stands until shown otherwise.
bool SendRunTakenOver(TLocalDataSet& db, std::int32_t formID);

} // namespace eqir
