#pragma once
/// The one store of an office's receipt with its application, which every road goes through:
/// the server's own send and the gateway's queue, the start and the background retry (a receipt
/// in hand), a kept receipt, the settle of a received record, the client's component online and
/// from a CD-R. In the transaction that stores it, with the application's row held, it checks
/// that the application is still the one sent (ready to send, or closed without a receipt as a
/// save for offline filing leaves it) and holds no receipt. A receipt is
/// known by the digest of its ".rpt": one the application holds already is not stored again;
/// any other is stored beside the one it holds, under names of its own ("filing<n>-<name>"),
/// never over it, and the office then holds more than one filing of the application. One taken
/// back and made ready again (its flag cleared) that still holds an earlier filing's receipt
/// files is filed by the new one stored beside them, and closed. No receipt the office served
/// is ever replaced.
///
/// Argument order: the connection first, then the application (FormID), then what is stored.

#include "app/services/filing_ledger_service.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace eqir {

class TLocalDataSet;

/// The identity of a receipt: the SHA-256 of its ".rpt" file; empty when it cannot be read.
std::string ReceiptDigest(const std::string& rptFile);

/// The SHA-256 of the file `fileID` stored with the application, read back through a file of its
/// own below the work folder. Raises when it cannot be read back.
std::string StoredFileDigest(TLocalDataSet& db, std::int32_t formID, int fileID);

/// Whether a receipt of `digest` is stored with the application (a ".rpt" of the receipt's
/// kind), read in a transaction of its own on `db`'s attachment. Raises what the database
/// raises.
bool ReceiptStoredWith(TLocalDataSet& db, std::int32_t formID, const std::string& digest);

/// The longest text of a further filing the record keeps (its column's width).
inline constexpr std::size_t MaxFurtherFilingText = 4000;

/// The name a further receipt's file is stored under: "filing<n>-<name>".
std::string FurtherReceiptName(int filing, const std::string& name);

/// Stores the checked receipt `files` with the application inside `db`'s open Edit
/// transaction, as its check decides (TReceiptStoreKind): `storeAsItsReceipt` is the road's own
/// store of the application's first receipt (files, flag, number, status "C") and runs only
/// then. The send record is closed with it ("filed", its receipt rows gone) unless it holds
/// another receipt, which its settle stores later. A further receipt is logged with where each
/// receipt is, and its text is kept with the record in the same transaction for the next person
/// who opens, sends or looks up the application (TellFurtherFiling of filing_ledger.h). Raises what the database or `storeAsItsReceipt` raises: the store fails whole.
TReceiptStore StoreReceiptWithApplication(TLocalDataSet& db, std::int32_t formID,
                                          const TReceiptFiles& files,
                                          const std::function<void()>& storeAsItsReceipt);

} // namespace eqir
