#pragma once
/// A bounded, short-lived note of the sessions the server ended, by session id: the client's
/// next request with that id is told that the server ended it and why.

#include "platform/clock.h"
#include "server/session/session_end.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace eqir {

class TEndedSessions {
public:
    /// Ends noted at most: a flood of ended sessions costs a fixed amount of memory (about
    /// 100 bytes an entry). The oldest end of a flood (TSessionEnd::Flood, NeverShown) is
    /// forgotten first, then the oldest of another session without a login, then the oldest
    /// end by its time at the login screen of a session without a login, then the oldest of
    /// the others: a flood, also one from ever new addresses whose sessions pass the start-up,
    /// cannot make the server forget why a person's session ended after the person walked away
    /// from the login screen, nor why a logged-in session ended.
    static constexpr std::size_t MaxEntries = 10000;
    /// Bytes of a file Load reads at most: MaxEntries lines as Save writes them fit.
    static constexpr std::size_t MaxFileBytes = 1 << 20;
    /// Bytes of one line Load reads at most (Save writes about 70).
    static constexpr std::size_t MaxLineBytes = 128;
    /// How long an end is told: a person back from a long break still learns why.
    static constexpr std::chrono::hours Life{24};

    explicit TEndedSessions(IClock& clock = SystemClock()) : clock_(clock) {}

    /// Notes the end of the session with that id (32 hexadecimal digits, as the server makes
    /// them; another id is not noted).
    void Note(std::string_view sessionId, const TSessionEnd& end);
    /// The end noted for that id while it is younger than Life.
    std::optional<TSessionEnd> Find(std::string_view sessionId) const;
    std::size_t Count() const;

    /// Writes the ends younger than Life to the file (mode 0600, replaced as a whole), so that
    /// a server started again still tells them; a failure leaves no note and is passed on.
    void Save(const std::string& fileName) const;
    /// Adds the ends of a file Save wrote that are still younger than Life, then removes the
    /// file; a missing file adds nothing. Lines it cannot read are skipped. What cannot hold up
    /// the start: anything but a regular file (a link, a FIFO, a device) is not read, a file
    /// longer than MaxFileBytes or with a line longer than MaxLineBytes is read only in its
    /// valid lines within MaxFileBytes; such a file is renamed aside ("<name>.set-aside-<time>")
    /// and the server log says so.
    void Load(const std::string& fileName);

private:
    struct TKey {
        std::uint64_t High = 0, Low = 0;
        bool operator==(const TKey&) const = default;
    };
    struct TKeyHash {
        std::size_t operator()(const TKey& key) const noexcept {
            return static_cast<std::size_t>(key.High ^ (key.Low * 0x9E3779B97F4A7C15ULL));
        }
    };
    struct TEntry {
        std::int64_t NotedAt = 0; ///< wall-clock seconds
        std::uint32_t Spent = 0;
        TSessionEndReason Reason = TSessionEndReason::ServerStop;
        bool HadLogin = false;
        bool Flood = false;
    };
    static std::optional<TKey> KeyOf(std::string_view sessionId);
    std::int64_t NowSeconds() const;
    void NoteLocked(const TKey& key, const TEntry& entry);
    std::deque<TKey>& OrderOf(const TEntry& entry) {
        if (entry.Flood)
            return floodOrder_;
        if (entry.HadLogin)
            return order_;
        const bool byTime = entry.Reason == TSessionEndReason::LoginScreenIdle ||
                            entry.Reason == TSessionEndReason::LoginScreenTime;
        return byTime ? loginScreenOrder_ : loginlessOrder_;
    }
    /// Reads the file's lines into the note; false when the file is to be set aside, with why.
    bool LoadFrom(int fd, std::string& why);

    IClock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<TKey, TEntry, TKeyHash> entries_;
    std::deque<TKey> order_;          ///< ends of sessions that had a login, oldest first
    std::deque<TKey> loginlessOrder_; ///< other ends without a login, oldest first
    std::deque<TKey> loginScreenOrder_; ///< of them, the ends by their time, oldest first
    std::deque<TKey> floodOrder_;     ///< ends of a flood, oldest first
};

} // namespace eqir
