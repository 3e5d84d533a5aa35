#include "server/session/server_application.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/version_info.h"
#include "multilang/translation.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server/session/multilang_dictionaries.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ifaddrs.h>
#include <limits>
#include <netinet/in.h>

namespace eqir {

namespace {

/// The idle check runs when the next session is due, and at least this often: a session made
/// after a check is due no earlier than the check's time and the shortest bound, so the check
/// is never later than the next due session.
constexpr std::chrono::minutes kIdleCheckPeriod{1};
/// ...but never sooner than this after the last one: a session that could not be ended (its
/// transport failed) must not make the check run without pause. An end is at most this late.
constexpr std::chrono::seconds kIdleCheckGap{1};
/// How often the sessions' own old log files are looked for.
constexpr std::chrono::hours kSessionLogCheckPeriod{1};
/// Minutes a setting may hold at most (about 19 years): larger values mean no end in practice
/// and would overflow the clock's ticks.
constexpr double kMaxMinutes = 1e7;

/// New sessions an address turned away may have asked for lately, and still go first: its
/// tries after a pause do not count, and the addresses of a flood ask more.
constexpr long kWaitedAsks = 3;

namespace fs = std::filesystem;

std::atomic<TServerApplication*> gApplication{nullptr};

constexpr const char* SectionVersions = "Versions";

std::string ApplicationErrorIn(std::string_view where, std::string_view message) {
    return "Error in " + std::string(where) + " : " + std::string(message);
}

const TMultiLanguageDictionaries gDictionaries;

/// Server log level: [General] DebugMode, 1 when it is no number; 1 when it is not set.
int ConfiguredLogLevel() {
    const std::string value = IniReadString(GetConfFileName(), SectionGeneral, "DebugMode");
    if (value.empty())
        return 1;
    return StrToIntDef(Trim(value), 1);
}

/// A bound setting (minutes, days), decimals allowed; 0 (no bound) when it is no positive
/// number.
double ConfiguredBound(const char* key, double def) {
    const std::string text = IniReadString(GetConfFileName(), SectionGeneral, key);
    const double value = Trim(text).empty() ? def : StrToFloatDef(Trim(text), def);
    return value > 0 ? std::min(value, kMaxMinutes) : 0; // NaN is no positive number
}

std::int64_t MinutesTicks(double minutes) {
    if (!(minutes > 0))
        return 0;
    return std::chrono::duration_cast<IClock::MonotonicTime::duration>(
               std::chrono::duration<double, std::ratio<60>>(std::min(minutes, kMaxMinutes)))
        .count();
}

std::chrono::seconds TicksSeconds(std::int64_t ticks) {
    return std::chrono::duration_cast<std::chrono::seconds>(IClock::MonotonicTime::duration(ticks));
}

std::string ServerLogFileName() {
    const std::string logDir = GetLogDir();
    if (logDir.empty())
        return ChangeFileExt(GetProgramPath(), ".log");
    ForcePrivateDirectories(logDir);
    return JoinPath(logDir, ChangeFileExt(ExtractFileName(GetProgramPath()), ".log"));
}

/// The work folder qualifies for clearing only when it is <...>/data/temp (any case).
bool IsDataTempFolder(const std::string& folder) {
    if (folder.size() <= 3)
        return false;
    const fs::path p = fs::path(ExcludeTrailingPathDelimiter(folder)).lexically_normal();
    return SameText(p.filename().string(), "temp") &&
           SameText(p.parent_path().filename().string(), "data");
}

std::vector<std::string> SplitVersion(std::string_view v) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : v) {
        if (c == '.') {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(Trim(current));
    return parts;
}

bool ParseIPv4(std::string_view text, in_addr& out) {
    return ::inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

bool ParseIPv6(std::string_view text, in6_addr& out) {
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    if (auto pct = s.find('%'); pct != std::string::npos)
        s.resize(pct);
    return ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

/// The address in one canonical text form (IPv4-mapped IPv6 as IPv4); empty when invalid.
std::string ApplicationCanonicalAddress(std::string_view text) {
    in_addr v4{};
    char buf[INET6_ADDRSTRLEN] = {};
    if (ParseIPv4(text, v4)) {
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return buf;
    }
    in6_addr v6{};
    if (!ParseIPv6(text, v6))
        return {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return buf;
    }
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return buf;
}

} // namespace

// ---------------------------------------------------------------- free helpers

TServerApplication* ServerApplication() {
    return gApplication.load();
}

int CompareVersions(std::string_view a, std::string_view b) {
    const std::vector<std::string> pa = SplitVersion(a), pb = SplitVersion(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string x = i < pa.size() ? pa[i] : "0";
        const std::string y = i < pb.size() ? pb[i] : "0";
        const auto nx = TryStrToInt64(x.empty() ? "0" : x);
        const auto ny = TryStrToInt64(y.empty() ? "0" : y);
        int c = 0;
        if (nx && ny)
            c = *nx < *ny ? -1 : (*nx > *ny ? 1 : 0);
        else
            c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
        if (c != 0)
            return c;
    }
    return 0;
}

bool IsLoopbackAddress(std::string_view address) {
    const std::string canonical = ApplicationCanonicalAddress(address);
    if (canonical.empty())
        return SameText(Trim(address), "localhost");
    if (canonical == "::1")
        return true;
    in_addr v4{};
    return ParseIPv4(canonical, v4) && (ntohl(v4.s_addr) >> 24) == 127;
}

bool IsOwnAddress(std::string_view address) {
    const std::string canonical = ApplicationCanonicalAddress(address);
    if (canonical.empty())
        return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr)
            continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf,
                        sizeof buf);
        else if (it->ifa_addr->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf,
                        sizeof buf);
        else
            continue;
        found = ApplicationCanonicalAddress(buf) == canonical;
    }
    ::freeifaddrs(list);
    return found || canonical == ApplicationCanonicalAddress(LocalIPv4Address());
}

// ---------------------------------------------------------------- lifecycle

TServerApplication::TServerApplication() {
    ServerLog.Level = 1;
    try {
        ServerLog.Level = ConfiguredLogLevel();
        ServerLog.SetFileName(ServerLogFileName());
        Log(0, "Server start, version " + ProgramBuildText());
        ForcePrivateDirectories(GetDataDir());
        ForcePrivateDirectories(GetWorkTempDir());
        RemoveTempDirs();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ApplicationErrorIn("TServerApplication.Create", e.what()));
    }
    ServerVersion = TVersionInfo::ForProgram().GetFileVersion();
    ClientVersions = IniReadString(GetConfFileName(), SectionVersions, ServerVersion);
    MaxSessions =
        StrToIntDef(IniReadString(GetConfFileName(), SectionGeneral, "MaxSessions", "1000"), 1000);
    SessionIdleMinutes = ConfiguredBound("SessionIdleMinutes", 720);
    PreLoginIdleMinutes = ConfiguredBound("PreLoginIdleMinutes", DefaultPreLoginIdleMinutes);
    PreLoginMaxMinutes = ConfiguredBound("PreLoginMaxMinutes", DefaultPreLoginMaxMinutes);
    SessionLogDays = ConfiguredBound("SessionLogDays", 30);
    PreLoginReconnects = ConfiguredBound("PreLoginReconnects", DefaultPreLoginReconnects);
    PreLoginMinSeconds = ConfiguredBound("PreLoginMinSeconds", DefaultPreLoginMinSeconds);
    PreLoginRetrySeconds = ConfiguredBound("PreLoginRetrySeconds", DefaultPreLoginRetrySeconds);
    const int preLogin = MaxSessions > 0 ? MaxSessions / AllPreLoginShareOfTable : 0;
    MaxPreLoginSessions =
        StrToIntDef(IniReadString(GetConfFileName(), SectionGeneral, "MaxPreLoginSessions",
                                  std::to_string(preLogin)),
                    preLogin);
    const int perAddress = MaxSessions > 0 ? MaxSessions / PreLoginShareOfTable : 0;
    MaxPreLoginSessionsPerAddress =
        StrToIntDef(IniReadString(GetConfFileName(), SectionGeneral,
                                  "MaxPreLoginSessionsPerAddress", std::to_string(perAddress)),
                    perAddress);
    LoginThrottle().SetPause(std::chrono::seconds(StrToIntDef(
        IniReadString(GetConfFileName(), SectionGeneral, "LoginPauseSeconds", "60"), 60)));
    SetClock(SystemClock());
    gApplication.store(this);
}

void TServerApplication::RemoveOldSessionLogsDue() {
    if (!(SessionLogDays > 0))
        return;
    const IClock::MonotonicTime now = clock_->MonotonicNow();
    if (sessionLogsChecked_ && now - *sessionLogsChecked_ < kSessionLogCheckPeriod)
        return;
    sessionLogsChecked_ = now;
    try {
        const auto age = std::chrono::duration_cast<IClock::SystemTime::duration>(
            std::chrono::duration<double, std::ratio<86400>>(SessionLogDays));
        if (const std::size_t removed = RemoveOldSessionLogs(clock_->SystemNow() - age))
            Log(1, std::to_string(removed) + " session log file(s) older than " +
                       FloatToStr(SessionLogDays) + " days removed");
    } catch (const std::exception& e) {
        DefaultLogger().Log(
            1, ApplicationErrorIn("TServerApplication.RemoveOldSessionLogs", e.what()));
    }
}

void TServerApplication::StopIdleCheck() {
    if (!idleCheck_)
        return;
    // Cancelling waits for a running check; one that began before may arm the timer again, so
    // the second cancel is the one after which nothing runs and the timer can go.
    idleCheck_->Cancel();
    idleCheck_->Cancel();
    idleCheck_.reset();
}

void TServerApplication::SetClock(IClock& clock) {
    StopIdleCheck();
    clock_ = &clock;
    sessionLogsChecked_.reset();
    RemoveOldSessionLogsDue();
    idleCheck_ = clock.CreateTimer([this] { idleCheck_->Arm(ExpireIdleSessions()); });
    std::chrono::nanoseconds first = kIdleCheckPeriod;
    if (const std::int64_t shortest = ShortestIdleBoundTicks(); shortest > 0)
        first =
            std::min(first, std::chrono::nanoseconds(IClock::MonotonicTime::duration(shortest)));
    idleCheck_->Arm(std::max<std::chrono::nanoseconds>(first, kIdleCheckGap));
}

std::int64_t TServerApplication::ShortestIdleBoundTicks() const {
    std::int64_t shortest = 0;
    for (const double minutes : {SessionIdleMinutes, PreLoginIdleMinutes, PreLoginMaxMinutes}) {
        const std::int64_t ticks = MinutesTicks(minutes);
        if (ticks > 0 && (shortest == 0 || ticks < shortest))
            shortest = ticks;
    }
    return shortest;
}

std::chrono::nanoseconds TServerApplication::ExpireIdleSessions() {
    RemoveOldSessionLogsDue();
    LogFloodLinesDue();
    const std::int64_t now = clock_->MonotonicNow().time_since_epoch().count();
    const std::int64_t sessionIdle = MinutesTicks(SessionIdleMinutes);
    const std::int64_t preLoginIdle =
        PreLoginIdleMinutes > 0 ? MinutesTicks(PreLoginIdleMinutes) : sessionIdle;
    const std::int64_t preLoginMax = MinutesTicks(PreLoginMaxMinutes);
    std::int64_t nextDue =
        now + std::chrono::duration_cast<IClock::MonotonicTime::duration>(kIdleCheckPeriod).count();
    if (const std::int64_t shortest = ShortestIdleBoundTicks(); shortest > 0)
        nextDue = std::min(nextDue, now + shortest);
    if (const auto summary = floodLines_.DueAt())
        nextDue = std::min<std::int64_t>(nextDue, summary->time_since_epoch().count());
    std::vector<std::pair<std::shared_ptr<TServerUser>, TSessionEnd>> due;
    for (auto& user : Users()) {
        const std::int64_t last = user->LastRequestTicks();
        // The earliest end of the session and its reason; none without a bound.
        std::int64_t at = INT64_MAX;
        TSessionEnd end{TSessionEndReason::Idle, {}, user->HadLogin()};
        if (user->IsLoggedIn) {
            if (sessionIdle > 0)
                at = last + sessionIdle;
            end.Spent = TicksSeconds(now - last);
        } else {
            const std::int64_t since = user->PreLoginSinceTicks();
            end.Reason = TSessionEndReason::LoginScreenIdle;
            end.Spent = TicksSeconds(now - last);
            if (preLoginIdle > 0)
                at = last + preLoginIdle;
            if (preLoginMax > 0 && since + preLoginMax < at) {
                at = since + preLoginMax;
                end.Reason = TSessionEndReason::LoginScreenTime;
                end.Spent = TicksSeconds(now - since);
            }
        }
        if (at <= now)
            due.emplace_back(std::move(user), end);
        else
            nextDue = std::min(nextDue, at);
    }
    if (!due.empty()) {
        std::lock_guard lock(AppLock);
        for (auto& [user, end] : due)
            if (const auto row = byUser_.find(user.get()); row != byUser_.end() && !end.HadLogin)
                MarkFloodLocked(*row->second, end);
    }
    for (auto& [user, end] : due)
        EndSession(*user, end);
    return std::max<std::chrono::nanoseconds>(IClock::MonotonicTime::duration(nextDue - now),
                                              kIdleCheckGap);
}

void TServerApplication::EndSession(TServerUser& user, const TSessionEnd& end,
                                    const std::string& line) {
    const std::chrono::seconds lived =
        TicksSeconds(clock_->MonotonicNow().time_since_epoch().count() - user.CreatedTicks());
    // A flood ends sessions to make room by the thousand: below their detail level a count.
    if (end.Reason != TSessionEndReason::Displaced || end.HadLogin || !SummarisesFloodLines())
        Log(1, "Session " + user.UserID + " ended " + SessionEndWhy(end) + line + "; it lived " +
                   DurationText(lived));
    else
        CountFloodLine(TFloodLine::Displaced);
    try {
        if (user.EndIdle) {
            user.EndIdle(user, end);
        } else {
            RemoveUser(user);
            user.EnsureLoggedOut();
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ApplicationErrorIn("TServerApplication.EndSession", e.what()));
    }
}

TServerApplication::~TServerApplication() {
    StopIdleCheck();
    TServerApplication* self = this;
    gApplication.compare_exchange_strong(self, nullptr);
    screens_.clear();
    while (!forms_.empty())
        forms_.erase(forms_.begin());
    RemoveTempDirs();
    LogFloodLinesDue(true);
    try {
        Log(0, "Server stop");
    } catch (...) {
        // The stop line is the last thing done; nothing is left to report a failure to.
    }
}

std::unique_ptr<TServerUser> TServerApplication::CreateUser() {
    return std::make_unique<TServerUser>(this);
}

// ---------------------------------------------------------------- sessions

std::shared_ptr<TServerUser>
TServerApplication::CheckBoundsLocked(const std::string& address,
                                      std::vector<std::shared_ptr<TServerUser>>& looked,
                                      const TNewcomer& newcomer, TSessionEnd& displacedEnd) {
    const auto full = [&] {
        return MaxSessions > 0 &&
               users_.size() + reserved_ >= static_cast<std::size_t>(MaxSessions);
    };
    const auto preLoginFull = [&] {
        return MaxPreLoginSessions > 0 &&
               preLoginRows_ + reserved_ >= static_cast<std::size_t>(MaxPreLoginSessions);
    };
    if (full()) { // rows of sessions freed without RemoveUser count only until looked at
        for (auto row = users_.begin(); row != users_.end();) {
            if (row->User.expired())
                UnlistLocked(row++);
            else
                ++row;
        }
    }
    if (preLoginFull())
        RecountPreLoginLocked(looked);
    // A full table or a full share without a login: the new session may take the place of a
    // session without a login of an address that holds many, so that a few addresses cannot
    // lock out every new client; otherwise it is refused.
    const auto freeOf = [](int bound, std::size_t held) {
        return bound <= 0 ? std::numeric_limits<std::size_t>::max()
                          : static_cast<std::size_t>(bound) - std::min<std::size_t>(bound, held);
    };
    const std::size_t freePlaces = std::min(freeOf(MaxSessions, users_.size() + reserved_),
                                            freeOf(MaxPreLoginSessions, preLoginRows_ + reserved_));
    TUserRows::iterator displaced = users_.end();
    // A free place turns over as a taken one does: those in line before the newcomer go first.
    if (freePlaces == 0 || recent_.AheadInLine(address, LinePlaceOf(newcomer),
                                               clock_->MonotonicNow(), freePlaces) >= freePlaces) {
        const auto taken = DisplaceableLocked(address, looked, newcomer, freePlaces);
        if (!taken && full())
            throw ESessionLimit("The server has reached its limit of " +
                                std::to_string(MaxSessions) + " sessions; no new session is made");
        if (!taken)
            throw ESessionLimit("The server has reached its limit of " +
                                std::to_string(MaxPreLoginSessions) +
                                " sessions without a login; no new session is made");
        displaced = *taken;
    }
    CheckAddressBoundLocked(address, looked);
    if (displaced == users_.end())
        return nullptr;
    std::shared_ptr<TServerUser> user = displaced->User.lock();
    MarkFloodLocked(*displaced, displacedEnd);
    // A person may have seen its screens: the address's next try goes first.
    if (!displaced->Address.empty() && (displaced->StartedUp || displaced->Waited))
        recent_.NoteTurnedAway(displaced->Address, clock_->MonotonicNow());
    UnlistLocked(displaced);
    return user;
}

void TServerApplication::CheckAddressBoundLocked(
    const std::string& address, std::vector<std::shared_ptr<TServerUser>>& looked) {
    if (MaxPreLoginSessionsPerAddress <= 0 || address.empty())
        return;
    const auto reserved = reservedByAddress_.find(address);
    std::size_t held = reserved == reservedByAddress_.end() ? 0 : reserved->second;
    // Only the address's own rows can count: while they and its places being made stay under
    // the bound, no session needs a look. Otherwise every connect looks at every session under
    // AppLock, and opening thousands of sessions grows with the square of their number.
    const auto rows = rowsByAddress_.find(address);
    if (held + (rows == rowsByAddress_.end() ? 0 : rows->second) <
        static_cast<std::size_t>(MaxPreLoginSessionsPerAddress))
        return;
    for (const TUserRow& row : users_) {
        if (row.Address != address)
            continue;
        std::shared_ptr<TServerUser> user = row.User.lock();
        if (!user)
            continue;
        held += user->IsLoggedIn ? 0 : 1;
        looked.push_back(std::move(user));
    }
    if (held >= static_cast<std::size_t>(MaxPreLoginSessionsPerAddress))
        throw ESessionLimit(
            "The server has reached its limit of " + std::to_string(MaxPreLoginSessionsPerAddress) +
            " sessions without a login from the address " + address + "; no new session is made");
}

void TServerApplication::RecountPreLoginLocked(std::vector<std::shared_ptr<TServerUser>>& looked) {
    // A login is never undone, so each row leaves the count once: the look is needed only
    // while the share is full.
    for (TUserRow& row : users_) {
        if (!row.PreLogin)
            continue;
        std::shared_ptr<TServerUser> user = row.User.lock();
        if (user && !user->IsLoggedIn) {
            looked.push_back(std::move(user));
            continue;
        }
        row.PreLogin = false;
        --preLoginRows_;
        if (user)
            looked.push_back(std::move(user));
    }
}

bool TServerApplication::ReconnectingLocked(const std::string& address,
                                            IClock::MonotonicTime now) const {
    return PreLoginReconnects > 0 && !address.empty() &&
           recent_.Count(address, now) >= PreLoginReconnects;
}

void TServerApplication::MarkFloodLocked(const TUserRow& row, TSessionEnd& end) const {
    end.Flood = ReconnectingLocked(row.Address, clock_->MonotonicNow());
    end.NeverShown = !row.StartedUp && !row.Waited;
}

void TServerApplication::NoteStartUpPassed(const TServerUser& user) {
    std::lock_guard lock(AppLock);
    if (const auto row = byUser_.find(&user); row != byUser_.end())
        row->second->StartedUp = true;
}

bool TServerApplication::AskedSinceMade(const TUserRow& row, const TServerUser& user, double count,
                                        IClock::MonotonicTime now) {
    const IClock::MonotonicTime::duration held(now.time_since_epoch().count() -
                                               user.CreatedTicks());
    // Half an ask of slack: the counts fade continuously.
    return !row.Address.empty() && count > TRecentConnects::Faded(row.AskedWhenMade, held) + 0.5;
}

std::optional<TServerApplication::TUserRows::iterator>
TServerApplication::DisplaceableLocked(const std::string& address,
                                       std::vector<std::shared_ptr<TServerUser>>& looked,
                                       const TNewcomer& newcomer, std::size_t freePlaces) {
    // How a place ranks in making room, first to last: a session whose start-up never came,
    // one at the login screen, one an address took after it was turned away.
    enum TPlaceRank { NotStarted, AtLoginScreen, AfterWaiting };
    struct TAddressRows {
        std::string_view Address;
        std::size_t Count = 0;
        double AskedNow = 0; // new sessions asked for lately
        long Asked = 0;      // the same to the nearest whole one
        bool Reconnecting = false;
        TPlaceRank Rank = NotStarted;
        TUserRows::iterator Candidate; // its oldest session of its lowest rank
        std::int64_t CandidateMade = 0;
    };
    const IClock::MonotonicTime now = clock_->MonotonicNow();
    // In order of each address's oldest session (the list is in order of creation).
    std::vector<TAddressRows> addresses;
    std::unordered_map<std::string_view, std::size_t> indexOf;
    for (auto row = users_.begin(); row != users_.end(); ++row) {
        std::shared_ptr<TServerUser> user = row->PreLogin ? row->User.lock() : nullptr;
        if (!user || user->IsLoggedIn)
            continue;
        const auto [it, added] = indexOf.try_emplace(row->Address, addresses.size());
        if (added) {
            const double count = row->Address.empty() ? 0 : recent_.Count(row->Address, now);
            const bool keepsReconnecting = PreLoginReconnects > 0 && count >= PreLoginReconnects;
            addresses.push_back({row->Address, 0, count, std::lround(count), keepsReconnecting,
                                 NotStarted, row, 0});
        }
        TAddressRows& rows = addresses[it->second];
        // A turned-away address that asked more since it was served has no person's place.
        const bool afterWaiting =
            row->Waited && !rows.Reconnecting && !AskedSinceMade(*row, *user, rows.AskedNow, now);
        const TPlaceRank rank = afterWaiting     ? AfterWaiting
                                : row->StartedUp ? AtLoginScreen
                                                 : NotStarted;
        if (rows.Count++ == 0 || rank < rows.Rank) {
            rows.Rank = rank;
            rows.Candidate = row;
            rows.CandidateMade = user->CreatedTicks();
        }
        looked.push_back(std::move(user));
    }
    const auto reserved = reservedByAddress_.find(address);
    std::size_t own = reserved == reservedByAddress_.end() ? 0 : reserved->second;
    if (const auto it = indexOf.find(address); it != indexOf.end())
        own += addresses[it->second].Count;
    // Who makes room first: the address holding the most; of those, the lowest rank; of
    // those, the one that asked most often lately (an address that keeps reconnecting ranks
    // last); of those, the one holding the oldest session.
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
        if (a.Count != b.Count)
            return a.Count > b.Count;
        return a.Rank != b.Rank ? a.Rank < b.Rank : a.Asked > b.Asked;
    });
    const double asked = newcomer.Asked;
    const bool waited = newcomer.Waited;
    const bool reconnecting = PreLoginReconnects > 0 && asked + 1 >= PreLoginReconnects;
    const std::int64_t minHeld =
        std::chrono::duration_cast<IClock::MonotonicTime::duration>(
            std::chrono::duration<double>(std::min(PreLoginMinSeconds, kMaxMinutes)))
            .count();
    const std::int64_t nowTicks = now.time_since_epoch().count();
    // Whether the newcomer may take the place of that address's candidate.
    const auto opensTo = [&](const TAddressRows& rows) {
        const bool heldLong = minHeld <= 0 || nowTicks - rows.CandidateMade >= minHeld;
        // The place a person took after waiting goes only to a newcomer that waited too: once
        // it was held PreLoginMinSeconds, or at once when the newcomer began to wait before its
        // holder did (the holder took it while the newcomer stayed away between its tries).
        if (rows.Rank == AfterWaiting)
            return waited && (heldLong || newcomer.WaitingSince < rows.Candidate->WaitingSince);
        // From an address holding as many: only when it asked at least as often lately as the
        // newcomer's had (a person's retries after waiting do not count), so that none takes
        // the place of a person who asked less.
        const bool asMany = rows.Count == own + 1;
        if (asMany && !waited && rows.Asked < std::lround(asked))
            return false;
        // A newcomer that keeps reconnecting takes no place held shorter than
        // PreLoginMinSeconds: a flood does not churn its own places at the rate of its asks.
        if (reconnecting)
            return heldLong;
        // Of an address holding more, a session whose start-up never came, for a newcomer that
        // waited, or of an address that keeps reconnecting: at once. A person's place at the
        // login screen is held PreLoginMinSeconds against newcomers from ever new addresses.
        return !asMany || rows.Rank == NotStarted || waited || rows.Reconnecting || heldLong;
    };
    TUserRows::iterator first = users_.end();
    std::size_t open = freePlaces;
    for (const TAddressRows& rows : addresses) {
        // Never from an address holding fewer than the newcomer's will hold with it.
        if (rows.Count < own + 1)
            break;
        if (!opensTo(rows))
            continue;
        if (first == users_.end())
            first = rows.Candidate;
        ++open;
    }
    // Those who waited are served in the order they began to wait: a newcomer takes a place
    // only when the line holds fewer before it than places are open, so one that waits longer
    // keeps its turn while it stays away between its tries.
    if (open == 0 || recent_.AheadInLine(address, LinePlaceOf(newcomer), now, open) >= open)
        return std::nullopt;
    return freePlaces > 0 ? users_.end() : first;
}

IClock::MonotonicTime TServerApplication::LinePlaceOf(const TNewcomer& newcomer) const {
    // One that did not wait begins to wait now: behind everyone in line.
    return newcomer.Waited
               ? IClock::MonotonicTime(IClock::MonotonicTime::duration(newcomer.WaitingSince))
               : clock_->MonotonicNow();
}

std::shared_ptr<TServerUser> TServerApplication::AddUser(std::string_view peerAddress) {
    std::string address = ApplicationCanonicalAddress(peerAddress);
    if (address.empty())
        address = std::string(peerAddress);
    // Sessions looked at under AppLock; one whose last holder lets go meanwhile is freed
    // after AppLock is released, never under it.
    std::vector<std::shared_ptr<TServerUser>> looked;
    std::shared_ptr<TServerUser> displaced;
    TSessionEnd displacedEnd{TSessionEndReason::Displaced};
    TNewcomer newcomer;
    {
        // A place is taken before the session is made, so the limits hold exactly also when
        // several sessions are being made at once.
        std::lock_guard lock(AppLock);
        const IClock::MonotonicTime now = clock_->MonotonicNow();
        // Every ask counts, a refused one too: an address that keeps asking ranks last. But a
        // person turned away tries again after a pause: that try goes first, and does not
        // count.
        const auto waiting = address.empty() ? std::nullopt : recent_.Waiting(address, now);
        const bool retry = waiting && std::chrono::duration<double>(now - waiting->Last).count() >=
                                          std::min(PreLoginRetrySeconds, kMaxMinutes);
        // Add answers the count with this ask: the asks before it are one fewer.
        const double count = address.empty() ? 0
                             : retry         ? recent_.Count(address, now)
                                             : recent_.Add(address, now);
        newcomer.Count = count;
        newcomer.Asked = retry || address.empty() ? count : count - 1;
        newcomer.Waited = retry && std::lround(count) <= kWaitedAsks &&
                          !(PreLoginReconnects > 0 && count >= PreLoginReconnects);
        if (newcomer.Waited)
            newcomer.WaitingSince = waiting->Since.time_since_epoch().count();
        try {
            displaced = CheckBoundsLocked(address, looked, newcomer, displacedEnd);
        } catch (const ESessionLimit&) {
            if (!address.empty())
                recent_.NoteTurnedAway(address, now);
            if (newcomer.Waited)
                recent_.JoinLine(address, now);
            throw;
        }
        ++reserved_;
        if (!address.empty())
            ++reservedByAddress_[address];
    }
    looked.clear();
    if (displaced) {
        displacedEnd.HadLogin = displaced->HadLogin();
        EndSession(*displaced, displacedEnd,
                   " from the address " + (address.empty() ? std::string("(none)") : address));
        displaced.reset();
    }
    // The new session reads the settings and makes its folder before AppLock is taken, so a
    // slow disk holds up no other session.
    std::shared_ptr<TServerUser> user;
    try {
        user = CreateUser();
        if (user)
            user->ConnectAddress = address;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ApplicationErrorIn("TServerApplication.AddUser", e.what()));
    }
    std::lock_guard lock(AppLock);
    --reserved_;
    if (!address.empty()) {
        const auto reserved = reservedByAddress_.find(address);
        if (reserved != reservedByAddress_.end() && --reserved->second == 0)
            reservedByAddress_.erase(reserved);
    }
    if (!user)
        return nullptr;
    // A session freed without RemoveUser leaves a stale row; its address may come back.
    if (auto stale = byUser_.find(user.get()); stale != byUser_.end())
        UnlistLocked(stale->second);
    const bool preLogin = !user->IsLoggedIn;
    users_.push_back({user, user.get(), user->UserID, address, preLogin, false, newcomer.Waited,
                      newcomer.WaitingSince, newcomer.Count});
    if (!address.empty())
        recent_.ClearTurnedAway(address); // served: its next try waits its turn again
    preLoginRows_ += preLogin ? 1 : 0;
    ++rowsByAddress_[address];
    byUser_[user.get()] = std::prev(users_.end());
    byId_[user->UserID] = std::prev(users_.end());
    return user;
}

void TServerApplication::RemoveUser(TServerUser& user) {
    // A session whose last holder lets go meanwhile is freed here after AppLock is released,
    // never under it.
    std::shared_ptr<TServerUser> held;
    std::lock_guard lock(AppLock);
    auto it = byUser_.find(&user);
    if (it == byUser_.end())
        return;
    held = it->second->User.lock();
    UnlistLocked(it->second);
}

void TServerApplication::UnlistLocked(TUserRows::iterator row) {
    byUser_.erase(row->Raw);
    if (auto id = byId_.find(row->UserID); id != byId_.end() && id->second == row)
        byId_.erase(id);
    const auto rows = rowsByAddress_.find(row->Address);
    if (rows != rowsByAddress_.end() && --rows->second == 0)
        rowsByAddress_.erase(rows);
    preLoginRows_ -= row->PreLogin ? 1 : 0;
    users_.erase(row);
}

std::shared_ptr<TServerUser> TServerApplication::FindUser(const std::string& userId) {
    std::shared_ptr<TServerUser> user; // released after AppLock (see RemoveUser)
    std::lock_guard lock(AppLock);
    if (auto it = byId_.find(userId); it != byId_.end())
        user = it->second->User.lock();
    return user;
}

std::string TServerApplication::EndedSessionsFile() const {
    const std::string data = GetDataDir();
    return data.empty() ? std::string() : JoinPath(data, "ended-sessions");
}

std::vector<std::shared_ptr<TServerUser>> TServerApplication::Users() {
    std::vector<std::shared_ptr<TServerUser>> live; // outlives the lock (see RemoveUser)
    std::lock_guard lock(AppLock);
    live.reserve(users_.size());
    for (const auto& row : users_)
        if (auto u = row.User.lock())
            live.push_back(std::move(u));
    return live;
}

bool TServerApplication::SummarisesFloodLines() const {
    return ServerLog.Level < TFloodLineCounts::DetailLevel;
}

void TServerApplication::CountFloodLine(TFloodLine line) {
    floodLines_.Count(line, clock_->MonotonicNow());
    LogFloodLinesDue();
}

bool TServerApplication::CountRefusedSession() {
    if (!SummarisesFloodLines())
        return false;
    CountFloodLine(TFloodLine::Refused);
    return true;
}

void TServerApplication::LogFloodLinesDue(bool all) {
    for (const std::string& line : floodLines_.Due(clock_->MonotonicNow(), all))
        Log(1, line);
}

// ---------------------------------------------------------------- screens

TServerForm* TServerApplication::AddForm(const std::string& formName, const TFormFactory& make) {
    try {
        Log(4, "Adding form " + formName);
        std::unique_ptr<TServerForm> form = make();
        if (!form)
            throw Exception("No screen object made for " + formName);
        TServerForm* raw = form.get();
        forms_.emplace_back(formName, std::move(form));
        screens_.push_back(raw);
        return raw;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ApplicationErrorIn("TServerApplication.AddForm", e.what()));
        throw;
    }
}

TServerForm* TServerApplication::FindForm(std::string_view formName) const {
    for (const auto& [name, form] : forms_)
        if (SameText(name, formName))
            return form.get();
    return nullptr;
}

// ---------------------------------------------------------------- log, translation, folders

void TServerApplication::Log(int level, std::string_view text) {
    try {
        ServerLog.Log(level, text);
    } catch (...) {
        // The server log never takes its caller down.
    }
}

void TServerApplication::InitTranslation() {
    InitMultiLanguage();
}

void TServerApplication::DoneTranslation() {
    DoneMultiLanguage();
}

void TServerApplication::SetDictionaryFile(const std::string& fileName) {
    if (TMultiLanguage* main = MainMultiLanguage())
        main->SetFileName(fileName);
}

void TServerApplication::SetDBDictionaryFile(const std::string& fileName) {
    CreateDBMultiLanguage().SetFileName(fileName);
}

const TSessionDictionaries* TServerApplication::Dictionaries() const {
    return &gDictionaries;
}

void TServerApplication::RemoveTempDirs() {
    try {
        const std::string folder = GetWorkTempDir();
        if (!IsDataTempFolder(folder) || !DirectoryExists(folder))
            return;
        // The records that may name a receipt in these folders are read once for all of them.
        TNamedReceipts named;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            try {
                const std::string name = entry.path().filename().string();
                if (!StartsText("000", name) || !entry.is_directory() || entry.is_symlink())
                    continue;
                // An office's receipt that nothing else holds yet lies there: never deleted.
                if (const std::string why = WhySessionFolderStays(entry.path().string(), named);
                    !why.empty()) {
                    DefaultLogger().Log(1, "The session folder " + entry.path().string() +
                                               " stays: " + why);
                    continue;
                }
                if (!DeleteFolderTree(entry.path().string(), true))
                    throw EInOutError("Cannot delete " + entry.path().string());
            } catch (const std::exception& e) {
                DefaultLogger().Log(
                    1, ApplicationErrorIn("TServerApplication.RemoveTempDirs", e.what()));
            }
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ApplicationErrorIn("TServerApplication.RemoveTempDirs", e.what()));
    }
}

void TServerApplication::SetAddress(const std::string& address, const std::string& webPort,
                                    bool webListening) {
    std::lock_guard lock(addressLock_);
    address_ = address;
    webPort_ = webPort;
    webListening_ = webListening;
}

std::string TServerApplication::Address() const {
    std::lock_guard lock(addressLock_);
    return address_;
}

std::string TServerApplication::WebPort() const {
    std::lock_guard lock(addressLock_);
    return webPort_;
}

bool TServerApplication::WebListening() const {
    std::lock_guard lock(addressLock_);
    return webListening_;
}

// ---------------------------------------------------------------- peers

bool TServerApplication::IsTrustedPeer(std::string_view peerAddress) const {
    if (Trim(peerAddress).empty())
        return false;
    if (IsLoopbackAddress(peerAddress) || IsOwnAddress(peerAddress))
        return true;
    // [General] TrustedPeers widens the circle: comma-separated addresses.
    TStringList extra;
    extra.SetCommaText(IniReadString(GetConfFileName(), SectionGeneral, "TrustedPeers"));
    const std::string canonical = ApplicationCanonicalAddress(peerAddress);
    for (int i = 0; i < extra.Count(); ++i)
        if (!canonical.empty() && ApplicationCanonicalAddress(Trim(extra[i])) == canonical)
            return true;
    return false;
}

} // namespace eqir
