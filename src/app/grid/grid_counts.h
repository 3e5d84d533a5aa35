#pragma once
/// The kept row counts of the file grid: +1/-1 rows per (folder, owner, status, form type)
/// that the triggers of the key rows insert, summed at opening and folded now and then.

#include <cstdint>

namespace eqir {

class TLocalDataSet;

/// Count rows past which an opening folds them: each opening sums them all (about 1 ms per
/// 1,000), and a fold's deleted rows are cleared by the next reads.
inline constexpr std::int64_t GridCountRowsFold = 5000;

/// Replaces the count rows by one row per group with their sum (groups summing to 0 go), in
/// one snapshot: rows others commit meanwhile stay as they are. False when it did not fold
/// (another session folds at the same time, or a database error); nothing is lost then.
bool FoldGridCounts(TLocalDataSet& db);

} // namespace eqir
