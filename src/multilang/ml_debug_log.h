#pragma once
/// "MLDebug.log": with "-MLDEBUG" on the command line, every word missing from a dictionary
/// column is written once per process, to help complete the dictionaries.

#include <mutex>
#include <string>
#include <unordered_set>

namespace eqir {

class TItemSession;

/// The debug file and the lines already written to it; shared by all dictionaries.
class TMLDebugLog {
public:
    /// The process-wide instance.
    static TMLDebugLog& Instance();

    /// The file written; "MLDebug.log" in the log folder unless set.
    std::string FileName() const;
    void SetFileName(std::string fileName);
    /// Forgets the lines written so far.
    void Clear();

    /// Writes the entry for `word` missing from column `from` of `session`, unless a line for
    /// that column and word was written before.
    void WriteEntry(const TItemSession& session, int from, const std::string& word);

private:
    mutable std::mutex mutex_;
    std::string fileName_;
    std::unordered_set<std::string> written_;
};

} // namespace eqir
