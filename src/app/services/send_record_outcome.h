#pragma once
/// The outcome of a transmission in the database's record of it (SENDRECORD), which every
/// server of the database reads; both roads of a send write it, the server's own and the
/// client's component.

#include <cstdint>

namespace eqir {

class TLocalDataSet;

/// The states a record takes.
inline constexpr const char* SendRecordTransmitting = "transmitting";
/// The sender was gone before an outcome was written, and the user was told.
inline constexpr const char* SendRecordTold = "told";
inline constexpr const char* SendRecordFiled = "filed";
inline constexpr const char* SendRecordFailed = "failed";
/// The office's receipt is in hand on the sender's disk, not in the database.
inline constexpr const char* SendRecordReceiptKept = "receipt kept";

/// How a transmission ends in its record: a filing not completed whose receipt the office
/// accepted has that receipt on this server's disk, whatever else failed.
inline const char* SendRecordOutcomeOf(bool filed, bool receiptAccepted) {
    return filed ? SendRecordFiled : receiptAccepted ? SendRecordReceiptKept : SendRecordFailed;
}

/// Sets the outcome on the record this connection claimed; a failure is logged.
void SetSendRecordOutcome(TLocalDataSet& db, std::int32_t formID, const char* state);

} // namespace eqir
