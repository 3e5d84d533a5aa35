#pragma once
/// Storing a rendered or signed package file with its application.

#include "data/local_data_set.h"

#include <cstdint>
#include <string>

namespace eqir {

/// Replaces the application's stored file of the same bare name (any case) or, when exactly
/// one stored name contains it, that file; otherwise stores it as a new file of the kind. The
/// file store's exceptions pass on; false when the store or the replacement failed.
bool StorePackageFile(TLocalDataSet& db, const std::string& path, std::int32_t formID, int kind);

} // namespace eqir
