#pragma once
/// The executor's rules over the session's database and rights that the file manager and the
/// signing library share. Every value reaches SQL as a bound parameter.

#include "platform/datetime.h"

#include <cstdint>
#include <string>

namespace eqir {

class TUser;

/// Privilege that allows signing.
inline constexpr int SignRight = 20315;

/// The executor's access-rights text: "si" when the user holds the signing privilege, else
/// empty. No message.
void InitAccessRights(TUser& user);
/// True when an application of that FormAppl has the reference, or a lock row carries it.
bool ReferenceExists(TUser& user, const std::string& reference, std::int32_t formAppl);
/// Sets the application's status letter; with `resetRetry` first clears Retry and CryptoHex of
/// the executor's form. With `ownTransaction` a transaction is started when none is open and
/// committed. An error is logged, not passed on: a transaction started here is rolled back, a
/// caller's is left to the caller; the database's text goes to `error` when given. False on
/// error.
bool SetAppStatus(TUser& user, std::int32_t applSeqNo, bool resetRetry, bool ownTransaction,
                  const std::string& status, std::string* error = nullptr);
/// Sets the form's ApplRecNo and clears its CryptoHex; as SetAppStatus for transactions.
bool SetApplRecNo(TUser& user, std::int32_t formID, bool ownTransaction, const std::string& number,
                  std::string* error = nullptr);
/// Sets the form's LastSaved and clears its CryptoHex; as SetAppStatus for transactions.
bool SetLastSaved(TUser& user, std::int32_t formID, bool ownTransaction, TDateTime time,
                  std::string* error = nullptr);
/// Sets the form's Description and clears its CryptoHex, always inside a transaction (its own
/// unless one is open); as SetAppStatus for errors.
bool SetDescription(TUser& user, std::int32_t formID, const std::string& text,
                    std::string* error = nullptr);
/// True when the form's Receipt is "R".
bool IsReceiptStored(TUser& user, std::int32_t formID);
/// Sets the form's Receipt to the flag, SentDate to now and clears CryptoHex.
bool StoreReceiptFlag(TUser& user, const std::string& flag, std::int32_t formID);
/// The address the executor's form is sent to: "CDR_URL" for a package from a CD-R, else the
/// filing option "PServer" on the production database or "DServer" on any other, of the
/// form's installed form type. Empty when the form type is not installed or has no row.
std::string GetServerURL(TUser& user);

} // namespace eqir
