#pragma once
/// The office's receipt in the send record: committed into the database (SENDRECEIPT, the
/// record "received") on the connection that claimed the record, as soon as the receipt passed
/// its check and before the run goes on; stored with the application by whichever server
/// settles the record next. A receipt in the database makes every road close the application
/// instead of filing it again, also when the server that received it is gone.
///
/// Argument order: the connection first, then the application (FormID), then what is written.

#include "filing/transmission/ledger/kept_receipts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TFbTransaction;
class TLocalDataSet;
struct TReceiptFileBytes;

/// The files of a receipt that passed its check, found beside its ".rpt" (the check unpacked
/// the receipt document and "receipt.pdf" there). No debug file: it is not the receipt.
TReceiptFiles CheckedReceiptFiles(const std::string& receiptFile);

/// Commits the checked receipt's files into the database with the record this connection of
/// `db` claimed ("transmitting", this connection or its run's token), which becomes
/// "received", in a transaction of its own on `db`'s attachment (the connection's Edit
/// transaction is left as it is); when that attachment is gone, on a fresh connection, for a
/// bounded time (send_record_run.h). True once committed; false with the reason in `error`
/// when the record is not this connection's transmitting one, a file cannot be read, or the
/// database refused: then nothing of it was written and the caller keeps the receipt on its
/// disk. Never raises.
bool CommitReceivedReceipt(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                           std::string& error);

/// CommitReceivedReceipt of the checked receipt's files held in memory (the ".rpt" first), as
/// its check read them: no file is read, so a full disk does not refuse it.
bool CommitReceivedReceipt(TLocalDataSet& db, std::int32_t formID,
                           const std::vector<TReceiptFileBytes>& files, std::string& error);

/// Whether the application's record is "received" (its receipt is in the database): read on
/// `db`'s attachment in a transaction of its own, the connection's Edit transaction left as it
/// is. Raises what the database raises.
bool SendRecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID);

/// The SHA-256 of the ".rpt" the application's record holds ("received"; in any state with
/// `anyState`, as a settle that took the record reads it), read in `tra`; none when it holds no
/// receipt. Raises what the database raises.
std::optional<std::string> RecordReceiptDigest(TFbTransaction& tra, std::int32_t formID,
                                               bool anyState = false);

/// How long a settle waits for another settle that holds the record's row (its store of a
/// large receipt may take tens of seconds), and how often it looks again.
inline constexpr std::chrono::seconds SettleConflictWait{60};
inline constexpr std::chrono::milliseconds SettleConflictPause{100};

/// Settles the application's record when it is "received", whoever received it and whether
/// that sender still lives: in one transaction of a connection of its own (the login and
/// database of `db`) the receipt's files are stored with the application (kind
/// ReceiptFileKind, a file already stored under its name is not stored again), the form gets
/// its receipt flag "R", sent date and application number, the application status "C", the
/// receipt's rows go and the record becomes "filed". Whatever package was signed since, the
/// office has the filing of this one. A settle beside it that holds the record is waited for
/// (SettleConflictWait): Settled once that one filed it. When this settle stored the receipt
/// beside another filing's (TReceiptStoreKind::Further), the log says so and `furtherFiling`
/// (when given) gets the store's text naming both filings; it is empty otherwise. Never raises.
TSettleOutcome SettleReceivedRecord(TLocalDataSet& db, std::int32_t formID, std::string& error,
                                    std::string* furtherFiling = nullptr);

/// The text that tells the user the office has the filing but its receipt is still to be
/// stored; `why` is the store's failure (may be empty).
std::string ReceivedNotStoredText(const std::string& why);

} // namespace eqir
