/*
 * Records, for each session id of 32 hexadecimal digits, why and when the server ended that
 * session, in a hash map keyed by the id's two 64-bit halves. Four queues keep each key in noting
 * order by kind: flood, loginless, login-screen timeout and logged in. NoteLocked adds to them,
 * and past MaxEntries it drops the front of the first non-empty queue in that order. Note and
 * LoadFrom add entries under the mutex, while Find and Save skip entries older than Life. Save
 * writes one line per entry, queue by queue, and Load reads such a file back at start and then
 * removes it.
 */
#include "server/session/ended_sessions.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "server/session/server_application.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

constexpr std::size_t kIdDigits = 32;

// Writes each half as 16 uppercase hex digits, the inverse of KeyOf: High 0x1 and Low 0xAB give
// fifteen zeros, a 1, fourteen zeros and AB.
std::string HexOf(std::uint64_t high, std::uint64_t low) {
    char text[kIdDigits + 1];
    std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
    return text;
}

/// The text written to a new file that only the owner reads, then moved over `fileName`.
void WriteOwnerOnly(const std::string& fileName, const std::string& text) {
    // A leftover part file is removed first because O_EXCL would otherwise refuse it; O_NOFOLLOW
    // refuses a link in its place.
    const std::string part = fileName + ".new";
    ::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EInOutError("Cannot write " + part + ": " + std::strerror(errno));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    // Rename replaces the target only after a full write and close, so the file is either the old
    // one or the new one whole. On any failure the part file is removed and EInOutError is raised.
    if (!written || !closed || ::rename(part.c_str(), fileName.c_str()) != 0) {
        ::unlink(part.c_str());
        throw EInOutError("Cannot write " + fileName);
    }
}

/// To the server log where the application object lives, else to the default log.
void EndedSessionsLog(const std::string& line) {
    if (TServerApplication* app = ServerApplication())
        app->Log(1, line);
    else
        DefaultLogger().Log(1, line);
}

} // namespace

// Accepts exactly 32 hex digits, the first 16 shifted four bits at a time into High and the rest
// into Low; any other length or a non-hex character gives no key.
std::optional<TEndedSessions::TKey> TEndedSessions::KeyOf(std::string_view sessionId) {
    if (sessionId.size() != kIdDigits)
        return std::nullopt;
    TKey key;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const int digit = HexDigitValue(sessionId[i]);
        if (digit < 0)
            return std::nullopt;
        std::uint64_t& half = i < kIdDigits / 2 ? key.High : key.Low;
        half = half << 4 | static_cast<std::uint64_t>(digit);
    }
    return key;
}

std::int64_t TEndedSessions::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.SystemNow().time_since_epoch())
        .count();
}

// Must run with mutex_ held.
void TEndedSessions::NoteLocked(const TKey& key, const TEntry& entry) {
    const auto [it, added] = entries_.try_emplace(key, entry);
    if (!added) {
        // Noted again: the newer end stands; the place in line stays unless its kind changed.
        std::deque<TKey>& from = OrderOf(it->second);
        it->second = entry;
        if (&from == &OrderOf(entry))
            return;
        // The key moves to the back of its new kind's queue: an end noted first without a login
        // and again with one leaves loginlessOrder_ for order_.
        from.erase(std::find(from.begin(), from.end(), key));
    }
    OrderOf(entry).push_back(key);
    // Flood ends are dropped first, then loginless ends, then login-screen ends. Logged-in ends go
    // only when the other three queues are empty, and each round erases the front of the chosen
    // queue.
    while (entries_.size() > MaxEntries) {
        std::deque<TKey>& order = !floodOrder_.empty()         ? floodOrder_
                                  : !loginlessOrder_.empty()   ? loginlessOrder_
                                  : !loginScreenOrder_.empty() ? loginScreenOrder_
                                                               : order_;
        entries_.erase(order.front());
        order.pop_front();
    }
}

void TEndedSessions::Note(std::string_view sessionId, const TSessionEnd& end) {
    const std::optional<TKey> key = KeyOf(sessionId);
    if (!key)
        return;
    // Spent is clamped to 0..UINT32_MAX seconds to fit the 32-bit field, so a negative duration is
    // stored as 0. NeverShown ends are stored as floods.
    const auto spent = std::min<long long>(std::max<long long>(end.Spent.count(), 0), UINT32_MAX);
    const TEntry entry{NowSeconds(), static_cast<std::uint32_t>(spent), end.Reason, end.HadLogin,
                       end.Flood || end.NeverShown};
    std::lock_guard lock(mutex_);
    NoteLocked(*key, entry);
}

std::optional<TSessionEnd> TEndedSessions::Find(std::string_view sessionId) const {
    const std::optional<TKey> key = KeyOf(sessionId);
    if (!key)
        return std::nullopt;
    const std::int64_t now = NowSeconds();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(*key);
    // An entry exactly Life old is already gone: with Life at 24 hours, 86400 seconds after
    // NotedAt, Find returns nothing. Expired entries stay in the map until they are evicted.
    if (it == entries_.end() || now - it->second.NotedAt >= Life.count() * 3600)
        return std::nullopt;
    return TSessionEnd{it->second.Reason, std::chrono::seconds(it->second.Spent),
                       it->second.HadLogin};
}

std::size_t TEndedSessions::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Each line holds the id, the reason number, the spent seconds, the login flag, the NotedAt
// seconds and the flood flag, separated by spaces.
void TEndedSessions::Save(const std::string& fileName) const {
    const std::int64_t now = NowSeconds();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // In the order they are forgotten: read back, each keeps its place in its line.
        for (const std::deque<TKey>* order :
             {&floodOrder_, &loginlessOrder_, &loginScreenOrder_, &order_})
            for (const TKey& key : *order) {
                const TEntry& e = entries_.at(key);
                if (now - e.NotedAt >= Life.count() * 3600)
                    continue;
                text += HexOf(key.High, key.Low) + ' ' +
                        std::to_string(static_cast<int>(e.Reason)) + ' ' +
                        std::to_string(e.Spent) + ' ' + (e.HadLogin ? '1' : '0') + ' ' +
                        std::to_string(e.NotedAt) + ' ' + (e.Flood ? '1' : '0') + '\n';
            }
    }
    // The file is written after the lock is released, and a write failure reaches the caller.
    WriteOwnerOnly(fileName, text);
}

// Works on the descriptor already opened, so the file that fstat checks is the same file that is
// read.
bool TEndedSessions::LoadFrom(int fd, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("it cannot be examined: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    // One byte more than the bound tells a longer file, also one still growing.
    std::string text(MaxFileBytes + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    // When the bound was exceeded, only the first MaxFileBytes bytes are parsed.
    const bool tooLong = size > MaxFileBytes;
    text.resize(std::min(size, MaxFileBytes));
    const std::int64_t now = NowSeconds();
    bool longLine = false;
    std::size_t read = 0;
    std::lock_guard lock(mutex_);
    // At most MaxEntries lines of acceptable length are parsed. Overlong lines are skipped without
    // counting, and malformed ones count but add nothing.
    for (std::size_t at = 0; at < text.size() && read < MaxEntries;) {
        const std::size_t eol = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, eol - at);
        at = eol + 1;
        if (line.size() > MaxLineBytes) {
            longLine = true;
            continue;
        }
        ++read;
        std::istringstream fields{std::string(line)};
        std::string id;
        int reason = -1, hadLogin = -1, flood = 0;
        std::int64_t spent = -1, notedAt = 0;
        if (!(fields >> id >> reason >> spent >> hadLogin >> notedAt))
            continue;
        fields >> flood; // missing in a file of an older server: no flood
        const std::optional<TKey> key = KeyOf(id);
        // A line is dropped unless its reason lies in the enum up to ServerStop, spent fits 32
        // bits, the login flag is 0 or 1, and NotedAt is neither in the future nor Life old. Only
        // a flood field of 1 marks a flood.
        const bool known = reason >= 0 && reason <= static_cast<int>(TSessionEndReason::ServerStop);
        if (!key || !known || spent < 0 || spent > UINT32_MAX || (hadLogin != 0 && hadLogin != 1) ||
            notedAt > now || now - notedAt >= Life.count() * 3600)
            continue;
        NoteLocked(*key, {notedAt, static_cast<std::uint32_t>(spent),
                          static_cast<TSessionEndReason>(reason), hadLogin == 1, flood == 1});
    }
    if (tooLong)
        why = "it is longer than " + std::to_string(MaxFileBytes) + " bytes";
    else if (longLine)
        why = "it holds a line longer than " + std::to_string(MaxLineBytes) + " bytes";
    // Skipped malformed lines leave the file good; only a length bound makes it bad, and then the
    // file-length reason takes precedence.
    return !tooLong && !longLine;
}

void TEndedSessions::Load(const std::string& fileName) {
    // Read before the listeners start: neither a link, nor a FIFO, nor a huge file may hold
    // the start up, and none may stay to hold up the next one.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing file adds nothing and is not logged.
    if (fd < 0 && errno == ENOENT)
        return;
    std::string why;
    bool good = false;
    if (fd < 0) {
        why = errno == ELOOP ? std::string("it is a symbolic link")
                             : std::string("it cannot be opened: ") + std::strerror(errno);
    } else {
        good = LoadFrom(fd, why);
        ::close(fd);
    }
    // A good file is removed once it is read, so the next start does not load the same ends again.
    if (good) {
        ::unlink(fileName.c_str());
        return;
    }
    // A bad file is renamed with the current NowSeconds appended to its name.
    const std::string aside = fileName + ".set-aside-" + std::to_string(NowSeconds());
    const bool moved = ::rename(fileName.c_str(), aside.c_str()) == 0;
    // errno is saved right after rename, before building the log text can change it.
    const int renameError = errno;
    EndedSessionsLog("The note of ended sessions " + fileName + " was not read whole: " + why +
                     (moved ? "; it was renamed to " + aside
                            : "; it could not be renamed aside: " + std::string(std::strerror(renameError))));
}

} // namespace eqir
