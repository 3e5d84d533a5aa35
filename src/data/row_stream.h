#pragma once
/// Reading a select row by row without keeping the rows, for results too large to hold as a
/// data set (the keys of a folder, every template of a form type).

#include "data/local_data_set.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace eqir {

/// Runs `sql` in the connection's current transaction (Edit when one is open, else Default,
/// started when needed) and hands each row to `onRow`; the row may be changed or taken.
/// Values are bound by name (case ignored); a parameter not given is NULL.
void ForEachRow(TLocalDataSet& db, const std::string& sql, const TSQLParams& params,
                const std::function<void(std::vector<Variant>&)>& onRow);

/// ForEachRow for results of many rows: the engine hands several rows over in each fetch
/// (a fetch through the client library costs as much as reading a simple row). The rows and
/// their order are those of the select. Returns the rows per fetch used: 1 when the select
/// cannot be packed (a blob column, a row too wide) and is read row by row.
std::size_t ForEachRowPacked(TLocalDataSet& db, const std::string& sql, const TSQLParams& params,
                             const std::function<void(std::vector<Variant>&)>& onRow);

} // namespace eqir
