#pragma once
/// Replacing the stored links of a profile (its privileges) or of a group (its folders) as one
/// step of the administration's edit transaction.

#include <cstdint>
#include <functional>
#include <string>

namespace eqir {

class TLocalDataSet;

/// Runs `deleteSql` (binding :uidp to `owner`), then links each id of the comma list `ids`
/// that is a row of kind `kind` and that `skip` does not exclude to `owner`; all under one
/// savepoint, so that a failure part-way leaves the links as they were (and is raised).
void ReplaceLinks(TLocalDataSet& db, std::int32_t owner, const char* deleteSql,
                  std::int32_t kind, const std::string& ids,
                  const std::function<bool(std::int32_t)>& skip = {});

} // namespace eqir
