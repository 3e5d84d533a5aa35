#pragma once
/// Receipts of filings the office took but the database did not store: kept in the data folder
/// per database and application, together with the digest of the package that was sent, until
/// a later send of that same package stores them instead of filing it again. Both sends (the
/// server's own and the client's component) keep and find them here.

#include <cstdint>
#include <optional>
#include <string>

namespace eqir {

/// The receipt files of one transmission.
struct TReceiptFiles {
    std::optional<std::string> Rpt, Document, Pdf, Debug;
};

/// The kept receipt's folder: "sent-receipts/<database key>/<FormID>" below the data folder.
/// The production and demonstration databases number their applications alike, so the key
/// (a digest of the database's path) keeps them apart.
std::string KeptReceiptFolder(const std::string& databasePath, std::int32_t formID);

/// Copies the files to the kept folder with the digest of `packageFile` (the ".zg1" that was
/// sent), each file and the folder synced to the disk. False with the reason in `error` when
/// they could not all be written.
bool KeepReceipt(const TReceiptFiles& files, const std::string& databasePath, std::int32_t formID,
                 const std::string& packageFile, std::string& error);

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

/// The kept files of a matching receipt (its digest file left out).
TReceiptFiles KeptReceiptFiles(const std::string& databasePath, std::int32_t formID);

/// Removes the kept receipt once it is stored.
void DropKeptReceipt(const std::string& databasePath, std::int32_t formID);

} // namespace eqir
