#pragma once
/// Receipts of filings the office took but the database did not store: kept in the data folder
/// per database and application, together with the digest of the package that was sent, until
/// a later send of that same package stores them instead of filing it again. Both sends (the
/// server's own and the client's component) keep and find them here.

#include "filing/transmission/ledger/filing_ledger.h"

#include <cstdint>
#include <optional>
#include <string>

namespace eqir {


/// The name this server's configuration gives the database `databasePath` names (production or
/// demonstration, as written there or as the data layer resolves it): the same text, or the
/// same file on the same port of this machine spelled another way ("localhost", "127.0.0.1");
/// empty for any other database. Never attaches to anything.
std::string ServedDatabaseName(const std::string& databasePath);

/// What the database reached by `databasePath` is, as the database itself says: the file as
/// its Firebird server resolves it and when that file was created. Asked once a process for
/// each name; empty when the database cannot be reached.
std::string DatabaseIdentity(const std::string& databasePath);

/// The same, asked of the database now, never of what this process asked before: a database
/// replaced while this server runs answers anew.
std::string DatabaseIdentityNow(const std::string& databasePath);

/// The key folder of the database whose identity is `identity`.
std::string DatabaseFolderOfIdentity(const std::string& identity);

/// The folder of the database's kept receipts and send marks ("sent-receipts/<database key>").
std::string KeptDatabaseFolder(const std::string& databasePath);

/// The folder of every database key ("sent-receipts" below the data folder).
std::string SentReceiptsFolder();

/// The key folder of the database that `databasePath` (a name this server serves) reaches now,
/// by its identity; empty when it cannot be reached, so that no other key is taken for an
/// earlier one while it is not known which is its own.
std::string CurrentDatabaseFolder(const std::string& databasePath);

/// The kept receipt's folder: "sent-receipts/<database key>/<FormID>" below the data folder.
/// The production and demonstration databases number their applications alike, so the key keeps
/// them apart: for this server's databases a digest of the database's identity (of its name
/// while it cannot be reached), for any other a digest of its name. Receipts and marks kept
/// under a name's key before are moved under the identity's.
std::string KeptReceiptFolder(const std::string& databasePath, std::int32_t formID);

/// What is kept for an application.
enum class TKeptReceipt {
    None,
    /// Kept for this package: store it instead of sending.
    Matching,
    /// Kept for another package, without its package's digest or without its database: never
    /// used for this one.
    NotMatching,
};

/// Looks for a kept receipt of the application and compares its package with `packageFile`.
/// A receipt kept but not matching is described in `report` (for the log and the user).
TKeptReceipt FindKeptReceipt(const std::string& databasePath, std::int32_t formID,
                             const std::string& packageFile, std::string& report);

/// The digest of the package the application's kept receipt was given for; empty without one.
std::string KeptReceiptDigest(const std::string& databasePath, std::int32_t formID);

/// What the kept receipt in `keptFolder` (any key's) says of itself: the digest of its package
/// (empty while it is not kept whole) and the name of the database it was kept for (empty for one
/// kept before receipts named it).
struct TKeptReceiptNote {
    std::string PackageDigest;
    std::string DatabasePath;
};
TKeptReceiptNote ReadKeptReceiptNote(const std::string& keptFolder);

/// The kept files of a matching receipt (its digest file left out).
TReceiptFiles KeptReceiptFiles(const std::string& databasePath, std::int32_t formID);

/// Removes the kept receipt once it is stored.
void DropKeptReceipt(const std::string& databasePath, std::int32_t formID);

} // namespace eqir
