/*
 * Appends entries for words missing from a dictionary column to a debug file, writing each
 * distinct line only once per process until Clear is called. One process-wide instance keeps the
 * file name and the set of lines already written, and every method takes the same mutex, so
 * entries from concurrent lookups are never interleaved within the process.
 */
#include "multilang/ml_debug_log.h"

#include "foundation/config.h"
#include "multilang/item_session.h"

#include <fcntl.h>
#include <unistd.h>

namespace eqir {

// A function-local static is built once, on the first call, and C++ makes that first construction
// thread-safe.
TMLDebugLog& TMLDebugLog::Instance() {
    static TMLDebugLog log;
    return log;
}

std::string TMLDebugLog::FileName() const {
    std::lock_guard lock(mutex_);
    return fileName_.empty() ? GetLogDir() + "MLDebug.log" : fileName_;
}

void TMLDebugLog::SetFileName(std::string fileName) {
    std::lock_guard lock(mutex_);
    fileName_ = std::move(fileName);
}

void TMLDebugLog::Clear() {
    std::lock_guard lock(mutex_);
    written_.clear();
}

void TMLDebugLog::WriteEntry(const TItemSession& session, int from, const std::string& word) {
    std::lock_guard lock(mutex_);
    // Only the line for column `from` is checked, but addLine records every column's line, so a
    // later call for the same word from any column of this session is skipped too.
    if (written_.count(session.Languages(from).LogName + ">" + word))
        return;
    // The default name is built here and not through FileName(), because mutex_ is already held
    // and FileName() would lock it a second time.
    const std::string fileName = fileName_.empty() ? GetLogDir() + "MLDebug.log" : fileName_;
    std::string entry;
    auto addLine = [&](std::string line) {
        entry += line + "\r\n";
        written_.insert(std::move(line));
    };
    for (int i = 0; i < session.LanguageCount(); ++i)
        addLine(session.Languages(i).LogName + ">" + word);
    // No component reaches a lookup here, so the object lines take their "unknown" forms.
    addLine("-ParentObject:>Unknown");
    addLine("-ClassObject:>Nil");
    addLine("-ObjectName:>Nil");
    addLine("-PropertyName:>Unknown");
    addLine("-Items:>Unknown");
    // The empty line separates this entry from the next one in the file.
    addLine("");
    // A debugging aid: a file that cannot be written is not worth failing a translation for.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // The lines are already in written_, so a file that fails to open still suppresses later
    // entries for this word.
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        // Short writes are resumed; an error or a zero-byte write stops the loop, which can leave
        // a partial entry in the file.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace eqir
