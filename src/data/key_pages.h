#pragma once
/// Rows of a select read by their keys, a page at a time, for grids that read their ordered
/// keys once and then only the rows shown: "<prefix>:K0, :K1, ... )" with the key list padded
/// to the page size by repeating its last key, so that one prepared statement serves every page
/// of that size.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TLocalQuery;

class TKeyPageReader {
public:
    /// `prefix` ends where the key list starts, e.g. "SELECT ... WHERE ID IN (".
    explicit TKeyPageReader(std::string prefix) : prefix_(std::move(prefix)) {}

    /// Hands each row of the keys (at most `pageSize` of them) to `onRow`; nothing for none.
    /// Raises the database's errors.
    void Read(TLocalDataSet& db, const std::vector<std::int32_t>& keys, int pageSize,
              const std::function<void(TLocalQuery&)>& onRow);
    /// Drops the prepared statements (when the connection or the transaction changes).
    void Reset() { queries_.clear(); }
    /// Statements run since the reader was made.
    int Reads() const { return reads_; }

private:
    std::string prefix_;
    std::map<int, std::unique_ptr<TLocalQuery>> queries_;
    int reads_ = 0;
};

} // namespace eqir
