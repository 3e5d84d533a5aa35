#pragma once
/// The executor's rules over the session's database and rights that the file manager and the
/// signing library share. Every value reaches SQL as a bound parameter.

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
/// committed; an error rolls back and is logged, not passed on. False on error.
bool SetAppStatus(TUser& user, std::int32_t applSeqNo, bool resetRetry, bool ownTransaction,
                  const std::string& status);
/// Sets the form's ApplRecNo and clears its CryptoHex; as SetAppStatus for transactions.
bool SetApplRecNo(TUser& user, std::int32_t formID, bool ownTransaction, const std::string& number);
/// True when the form's Receipt is "R".
bool IsReceiptStored(TUser& user, std::int32_t formID);
/// Sets the form's Receipt to the flag, SentDate to now and clears CryptoHex.
bool StoreReceiptFlag(TUser& user, const std::string& flag, std::int32_t formID);
/// The address the executor's form is sent to: "CDR_URL" for a package from a CD-R, else the
/// filing option "PServer" on the production database or "DServer" on any other, of the
/// form's installed form type. Empty when the form type is not installed or has no row.
std::string GetServerURL(TUser& user);

} // namespace eqir
