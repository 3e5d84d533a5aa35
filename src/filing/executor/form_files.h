#pragma once
/// The stored files of an application as the executor's sequences share them.

#include "data/local_data_set.h"

#include <string>

namespace eqir {

/// Stores the disk file with the form under its kind, replacing the stored file of the same
/// name (any case; a name that only contains it stays); all of it or nothing (own transaction,
/// or a savepoint inside the caller's). False with the database's text in `error` (when given)
/// on failure.
bool StoreFormFile(TLocalDataSet& db, const std::string& path, std::int32_t formID, int kind,
                   std::string* error = nullptr);

/// True when the DER PKCS#7 file verifies and signs exactly the bytes of `original`; its content
/// is taken out into `workFolder` (the session's own) and removed again.
bool SignsOriginal(const std::string& signedFile, const std::string& original,
                   const std::string& workFolder);

/// The legacy signature test on a form data file: "SignEnt>" occurs and the text after its
/// first occurrence is not blank.
bool HasLegacySignature(const std::string& fileText);

} // namespace eqir
