#pragma once
/// The one application object of the process: the server log, the list of live sessions, the
/// screens, the server's own and the accepted client versions, and the client start-up checks.

#include "foundation/logger.h"
#include "server/session/flood_lines.h"
#include "server/session/recent_connects.h"
#include "server/session/server_form.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"
#include "server/session/user_registry.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eqir {

/// The application object. Sessions are owned by their transports (shared_ptr); the list only
/// refers to them, so a session another thread still holds is never freed through it.
/// Lock order: a session's lock before AppLock; AppLock is never held while calling into a
/// session.
class TServerApplication : public TSessionHost, public TUserRegistry {
public:
    /// Opens the server log ("Server start"), clears stale work folders, reads the versions and
    /// becomes the process's application object (ServerApplication()).
    TServerApplication();
    /// Frees the screens, clears the work folders and logs "Server stop".
    ~TServerApplication() override;
    TServerApplication(const TServerApplication&) = delete;
    TServerApplication& operator=(const TServerApplication&) = delete;

    /// Makes one session of the application's session class; a plain TServerUser here.
    virtual std::unique_ptr<TServerUser> CreateUser();

    // ---- bounds of the sessions ----
    /// "[General] MaxSessions": live sessions of both transports; AddUser refuses one more.
    int MaxSessions = 1000;
    // The times below are minutes; decimals are allowed ("0.5" is 30 seconds), a value that is
    // no positive number means no bound.
    /// "[General] SessionIdleMinutes": a session with a logged-in user and without a request
    /// for this long is ended; 0 never.
    double SessionIdleMinutes = 720;
    /// "[General] PreLoginIdleMinutes": the same for a session at the login screen (no user
    /// logged in): a person may step away from it for a while and come back. The start-up's,
    /// the screens' set-up and the login screen's events and failed logins are its requests;
    /// an event it does not run is none. 0: SessionIdleMinutes applies.
    double PreLoginIdleMinutes = DefaultPreLoginIdleMinutes;
    static constexpr double DefaultPreLoginIdleMinutes = 30;
    /// "[General] PreLoginMaxMinutes": a session at the login screen ends this long after it
    /// began (or after its log-off) at the latest, whatever it sends: no client holds a place
    /// without a login for longer. 0: no such bound.
    double PreLoginMaxMinutes = DefaultPreLoginMaxMinutes;
    static constexpr double DefaultPreLoginMaxMinutes = 240;
    /// "[General] SessionLogDays": the sessions' own log files last written longer ago are
    /// removed at the start and every hour (logrotate knows only the server's log). 0: kept.
    double SessionLogDays = 30;
    /// "[General] MaxPreLoginSessionsPerAddress": sessions without a logged-in user that one
    /// peer address may hold; AddUser refuses one more, so one address cannot take every place
    /// of MaxSessions. Sessions with a user do not count. 0: no bound. By default
    /// MaxSessions / PreLoginShareOfTable (no bound for a table smaller than that share).
    int MaxPreLoginSessionsPerAddress = 1000 / 10;
    /// The default bound per address is this fraction of MaxSessions: a few addresses without
    /// a login cannot fill the table, and logins behind one shared address still have room.
    static constexpr int PreLoginShareOfTable = 10;
    /// "[General] MaxPreLoginSessions": sessions without a logged-in user in all, so that a few
    /// addresses cannot take the places that logged-in users and new clients need. 0: no
    /// bound. By default MaxSessions / AllPreLoginShareOfTable.
    int MaxPreLoginSessions = 1000 / 2;
    /// The default share of sessions without a login is this fraction of MaxSessions: the
    /// other half stays for the users who logged in.
    static constexpr int AllPreLoginShareOfTable = 2;
    /// "[General] PreLoginReconnects": an address that asked for this many new sessions lately
    /// (each ask counts 1 and halves every TRecentConnects::HalfLife) keeps reconnecting: its
    /// newcomers wait for PreLoginMinSeconds (see AddUser). 0: no address does.
    double PreLoginReconnects = DefaultPreLoginReconnects;
    static constexpr double DefaultPreLoginReconnects = 10;
    /// "[General] PreLoginMinSeconds": a newcomer from an address that keeps reconnecting takes
    /// no place held for less than this long, so a flood does not churn its own places; nor
    /// does a newcomer take a place at the login screen held less long from an address that
    /// holds as many, so that a person has this long to log in against addresses that each
    /// ask once (see AddUser). 0: no such bound.
    double PreLoginMinSeconds = DefaultPreLoginMinSeconds;
    static constexpr double DefaultPreLoginMinSeconds = 60;
    /// "[General] PreLoginRetrySeconds": a person told that the server is full (or that the
    /// session ended) reads the message and tries again, a flood's address comes back at once:
    /// only a try this long or longer after its address was turned away goes first, and such a
    /// try does not count as an ask (see AddUser). 0: every try after one.
    double PreLoginRetrySeconds = DefaultPreLoginRetrySeconds;
    static constexpr double DefaultPreLoginRetrySeconds = 2;
    /// The clock of the idle times. The idle check runs on it when the next session is due
    /// (a second late at most), and at least every minute and every shortest time above.
    void SetClock(IClock& clock);
    IClock& Clock() const override { return *clock_; }
    /// Ends every session with a logged-in user whose last request is SessionIdleMinutes or
    /// more ago, and every session at the login screen whose last request is
    /// PreLoginIdleMinutes or more ago or whose time there reached PreLoginMaxMinutes, each as
    /// "Client.OnDestroy" from its transport would, with one level-1 line saying why and how
    /// long it lived. Returns how long until the next check is due.
    std::chrono::nanoseconds ExpireIdleSessions();

    // ---- sessions (TUserRegistry) ----
    /// A new session of the peer address. When MaxSessions sessions are live or
    /// MaxPreLoginSessions sessions are without a login, a session without a login is ended to
    /// make room. Who makes room first: the address holding the most such sessions; of those,
    /// one whose session never passed its start-up, then one whose session shows the login
    /// screen, then one that took its place after waiting (below); of those, the one that asked
    /// for the most new sessions lately (see PreLoginReconnects); of those, the one holding the
    /// oldest, which ends. The newcomer takes the first of them whose address holds more than
    /// the newcomer's will with it, or as many and asked at least as often lately as the
    /// newcomer's had; a newcomer whose address keeps reconnecting takes no place held shorter
    /// than PreLoginMinSeconds, nor does any newcomer take the place at the login screen of an
    /// address holding as many that does not keep reconnecting. An address turned away lately
    /// (its newcomer refused, or its session at the login screen ended to make room) whose
    /// next try comes after a person's pause, and that asked a few times at most (three; such
    /// tries do not count), has waited: its newcomer takes at once any place but one taken after
    /// waiting, and such a place goes only to a newcomer that waited too, once it was held
    /// PreLoginMinSeconds or at once when that newcomer's address began to wait first; it keeps
    /// the rank as long as its address asks no more. Those that waited and were refused again
    /// stand in line in the order they began to wait, while they try again within
    /// TRecentConnects::LineLife: a newcomer takes a place (a free one too) only when fewer of
    /// them began before it than places are open to it. So neither a few addresses, nor many
    /// reconnecting at full speed, nor many that each ask once or come back at once lock a
    /// person out, take a person's place or churn their own. Otherwise, and when the peer
    /// address holds MaxPreLoginSessionsPerAddress sessions without a logged-in user, raises
    /// ESessionLimit (nothing made).
    std::shared_ptr<TServerUser> AddUser(std::string_view peerAddress = {}) override;
    void RemoveUser(TServerUser& user) override;
    std::shared_ptr<TServerUser> FindUser(const std::string& userId) override;
    std::vector<std::shared_ptr<TServerUser>> Users() override;
    /// "ended-sessions" in the data folder.
    std::string EndedSessionsFile() const override;
    bool CountRefusedSession() override;

    // ---- screens ----
    using TFormFactory = std::function<std::unique_ptr<TServerForm>()>;
    /// Makes a screen and registers it under its form name, after the ones already there.
    /// Only before any session runs. A failure is logged and passed on.
    TServerForm* AddForm(const std::string& formName, const TFormFactory& make);
    /// The screen registered under that name (any case), or null.
    TServerForm* FindForm(std::string_view formName) const;

    // ---- log and lock ----
    void Log(int level, std::string_view text) override;
    int GetDebugLevel() const override { return ServerLog.Level; }
    bool SummarisesFloodLines() const override;
    void CountFloodLine(TFloodLine line) override;
    std::string GetLogFileName() const { return ServerLog.FileName(); }
    void Lock() { AppLock.lock(); }
    void Unlock() { AppLock.unlock(); }

    // ---- translation ----
    /// Creates the process-wide dictionary components.
    void InitTranslation();
    /// Frees them.
    void DoneTranslation();
    /// Loads the main dictionary file when the main component exists.
    void SetDictionaryFile(const std::string& fileName);
    /// Loads the dictionary of database value texts, creating its component on first use.
    void SetDBDictionaryFile(const std::string& fileName);

    /// Deletes the session folders ("000*") left in the work folder, only when that folder is
    /// <something>/data/temp.
    void RemoveTempDirs();

    // ---- address and web port (set by the listener start) ----
    /// `webListening`: whether this program's web listener holds `webPort`.
    void SetAddress(const std::string& address, const std::string& webPort,
                    bool webListening = false);
    std::string Address() const;
    std::string WebPort() const;
    bool WebListening() const;

    // ---- TSessionHost ----
    std::span<TServerForm* const> Screens() const override { return screens_; }
    void ClientInit(TServerUser& user) override;
    void ClientMessage(TServerUser& user) override;
    bool IsTrustedPeer(std::string_view peerAddress) const override;
    const TSessionDictionaries* Dictionaries() const override;

    /// Delivers a message to every live session: the sender at once (its lock is held), the
    /// others through their queues, drained under their own locks.
    void UsersOnMessage(TServerUser& sender, const TSessionMessage& message);

    /// The updater program to push to an outdated client: "tc.exe" of the update folder when it
    /// passes the version-block test and its SHA-256 equals [Versions] UpdaterSHA256; else empty.
    std::string CheckedUpdaterFile();

    TApplicationLogger ServerLog;
    /// "FileVersion" of the program's own version block.
    std::string ServerVersion;
    /// [Versions] <ServerVersion> of the main configuration file: the accepted client versions.
    std::string ClientVersions;

protected:
    std::mutex AppLock;

private:
    void RefuseClient(TServerUser& user, const std::string& key, const std::string& text);
    bool IsOutdated(const std::string& clientVersion) const;

    // The user list in order of creation, found by session and by user id without a scan.
    struct TUserRow {
        std::weak_ptr<TServerUser> User;
        const TServerUser* Raw;
        std::string UserID;
        std::string Address;           // ConnectAddress
        bool PreLogin = true;          // counted in preLoginRows_: no login seen yet
        bool StartedUp = false;        // its client's start-up passed: it shows the login screen
        bool Waited = false;           // made for an address turned away lately (see AddUser)
        std::int64_t WaitingSince = 0; // with Waited: when that address began to wait (ticks)
        double AskedWhenMade = 0;      // the address's count of asks with the one that made it
    };
    /// What the rule of AddUser knows of a newcomer's address.
    struct TNewcomer {
        double Asked = 0;    // new sessions asked for lately, before this one
        double Count = 0;    // the same with this one, unless it is a retry that does not count
        bool Waited = false; // turned away lately, and does not keep reconnecting
        std::int64_t WaitingSince = 0; // with Waited: when it was first turned away (ticks)
    };
    using TUserRows = std::list<TUserRow>;
    void UnlistLocked(TUserRows::iterator row);
    /// Raises ESessionLimit when a new session of that address would pass a bound (AppLock
    /// held); the sessions it looked at are kept in `looked`, to be let go without AppLock.
    /// A session taken off the list to make room is returned, to be ended without AppLock.
    /// `displacedEnd`: marked as a flood's or not, for the returned session (MarkFloodLocked).
    /// `newcomer`: what is known of the address asking.
    std::shared_ptr<TServerUser>
    CheckBoundsLocked(const std::string& address, std::vector<std::shared_ptr<TServerUser>>& looked,
                      const TNewcomer& newcomer, TSessionEnd& displacedEnd);
    /// Raises ESessionLimit when the address holds MaxPreLoginSessionsPerAddress sessions
    /// without a login (AppLock held).
    void CheckAddressBoundLocked(const std::string& address,
                                 std::vector<std::shared_ptr<TServerUser>>& looked);
    /// Takes the rows of sessions that logged in or were freed out of preLoginRows_.
    void RecountPreLoginLocked(std::vector<std::shared_ptr<TServerUser>>& looked);
    /// The row of the session without a login that makes room for a newcomer of `address`
    /// by the rule of AddUser; end() when it takes one of the `freePlaces` (those not taken);
    /// none when it is refused.
    std::optional<TUserRows::iterator>
    DisplaceableLocked(const std::string& address,
                       std::vector<std::shared_ptr<TServerUser>>& looked, const TNewcomer& newcomer,
                       std::size_t freePlaces);
    /// Where the newcomer stands in the line of those who waited (TRecentConnects::JoinLine).
    IClock::MonotonicTime LinePlaceOf(const TNewcomer& newcomer) const;
    /// Whether the address of a row made after waiting, which asked `count` times lately,
    /// asked for more sessions since.
    static bool AskedSinceMade(const TUserRow& row, const TServerUser& user, double count,
                               IClock::MonotonicTime now);
    /// Whether the address keeps reconnecting (AppLock held).
    bool ReconnectingLocked(const std::string& address, IClock::MonotonicTime now) const;
    /// Marks the end of the session of that row without a login as a flood's, which the note
    /// of ended sessions forgets first: Flood when its address keeps reconnecting, NeverShown
    /// when its start-up never passed and it was not made after waiting (AppLock held).
    void MarkFloodLocked(const TUserRow& row, TSessionEnd& end) const;
    /// The session's client start-up passed: it shows the login screen (ClientInit).
    void NoteStartUpPassed(const TServerUser& user);
    /// Writes the summary lines of the flood lines counted, when their minute is over (or all
    /// of them, at the stop).
    void LogFloodLinesDue(bool all = false);
    /// Ends a session as "Client.OnDestroy" from its transport would (without AppLock), with
    /// the line saying why and how long it lived (`line` follows the why, before that).
    void EndSession(TServerUser& user, const TSessionEnd& end, const std::string& line = {});
    /// The shortest positive bound of the idle times, in the clock's ticks (0: none).
    std::int64_t ShortestIdleBoundTicks() const;
    /// Removes the sessions' own log files older than SessionLogDays, at most once an hour.
    void RemoveOldSessionLogsDue();
    void StopIdleCheck();
    TUserRows users_;
    std::size_t reserved_ = 0; // places taken by sessions being made
    std::unordered_map<std::string, std::size_t> reservedByAddress_;
    std::unordered_map<std::string, std::size_t> rowsByAddress_; // rows of users_ per Address
    std::size_t preLoginRows_ = 0;                               // rows of users_ with PreLogin
    TRecentConnects recent_; // new sessions asked for, by address (AppLock)
    TFloodLineCounts floodLines_;
    std::unordered_map<const TServerUser*, TUserRows::iterator> byUser_;
    std::unordered_map<std::string, TUserRows::iterator> byId_;
    IClock* clock_ = &SystemClock();
    std::unique_ptr<ITimer> idleCheck_;
    std::optional<IClock::MonotonicTime> sessionLogsChecked_; // only on the idle check's thread
    std::vector<std::pair<std::string, std::unique_ptr<TServerForm>>> forms_;
    std::vector<TServerForm*> screens_;
    mutable std::mutex addressLock_;
    std::string address_, webPort_;
    bool webListening_ = false;
};

/// The process's application object, or null before it is made and after it is freed.
TServerApplication* ServerApplication();

/// Compares two dotted versions part by part, as numbers where both parts are numbers (so
/// 3.0.10.0 is newer than 3.0.9.0), missing parts as 0; <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

/// True for loopback addresses (127.0.0.0/8, ::1, and their IPv4-mapped forms).
bool IsLoopbackAddress(std::string_view address);
/// True when the address is one of this machine's own interface addresses.
bool IsOwnAddress(std::string_view address);
/// "[General] IPAddress" names a local installation ("127.0.0.1" or "localhost"): the server
/// serves only its own machine.
bool IsLocalInstallation(const std::string& setting);

} // namespace eqir
