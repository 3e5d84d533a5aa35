#include "server/corba/corba_peer.h"

#include "server/corba/corba_message_bound.h"

#include "platform/boundary.h"
#include "platform/encoding.h"
#include "platform/sysutils.h"
#include "server/admission/connection_admission.h"

// The broker's internal headers need this order.
// clang-format off
#include <omniORB4/CORBA.h>
#include <omniORB4/IOP_S.h>
#include <omniORB4/omniInterceptors.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/GIOP_S.h>
// clang-format on

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace eqir {
namespace {

using omni::giopStrand;
using omni::omniCodeSet;
using omni::omniInterceptors;

thread_local TCorbaPeer t_peer;

std::atomic<TCorbaPeerHook> g_peerHook{nullptr};

void PeerHook(std::string_view point) {
    if (const TCorbaPeerHook hook = g_peerHook.load(std::memory_order_relaxed))
        hook(point);
}

std::mutex g_codeSetMutex;
std::string g_legacyCodeSet; // the broker's name of the legacy code page; empty: none

std::string LegacyCodeSetName() {
    std::lock_guard<std::mutex> lock(g_codeSetMutex);
    return g_legacyCodeSet;
}

/// A peer that chose no transmission code set sends the bytes of its own code page; the
/// broker would read them as ISO-8859-1. The connection is given the legacy code page instead,
/// so the broker converts its strings to and from UTF-8 itself.
bool SelectLegacyCodeSet(omniInterceptors::serverReceiveRequest_T::info_T& info,
                         giopStrand& strand) {
    const std::string name = LegacyCodeSetName();
    if (name.empty())
        return false;
    const GIOP::Version version = info.giop_s.version();
    omniCodeSet::TCS_C* legacy = omniCodeSet::getTCS_C(name.c_str(), version);
    if (!legacy) {
        // The Windows code pages are registered for GIOP 1.2 only; an 8-bit string has one
        // form in every GIOP version, so that converter serves 1.0 and 1.1 as well.
        const GIOP::Version v12{1, 2};
        legacy = omniCodeSet::getTCS_C(name.c_str(), v12);
    }
    if (!legacy)
        return false;
    // GIOP 1.0 has no code-set negotiation at all.
    if (!strand.tcs_selected || version.minor == 0) {
        strand.tcs_c = legacy;
        strand.tcs_w = nullptr;
        strand.version = version;
        strand.tcs_selected = 1;
    } else if (strand.tcs_c != legacy) {
        return false;
    }
    info.giop_s.TCS_C(legacy);
    return true;
}

/// Monotonic nanoseconds from the kernel's coarse clock (a few milliseconds fine): read on
/// every request, for idle times of seconds.
std::int64_t ActivityNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// When a connection last brought a request. Request threads write it without a lock; the
/// watch reads it and drops the record once the connection is gone. Each record has its own
/// cache line: the threads of neighbouring connections do not take lines from one another.
struct alignas(64) TConnectionActivity {
    std::atomic<std::int64_t> LastRequest;
    std::atomic<bool> Dropped{false};
    /// The connection has brought a whole request (set once by its request thread).
    std::atomic<bool> Requested{false};
    /// When the watch shut it down; 0 while it is not. Under g_activityMutex.
    std::int64_t ShutAt = 0;
    /// Its descriptor as the last pass of the watch found it (-1: not yet); checked against its
    /// ends before it is used. Under g_activityMutex.
    int Fd = -1;
    /// It holds a GUI engine, as the last pass of the watch found. Under g_activityMutex.
    bool Engine = false;
    /// Orders connections first seen within one tick of the coarse clock.
    const std::uint64_t Seen;
    /// The client's canonical address.
    const std::string Host;

    TConnectionActivity(std::int64_t at, std::string host)
        : LastRequest(at), Seen(++LastSeen), Host(std::move(host)) {}

    /// The Seen of the latest record.
    static inline std::atomic<std::uint64_t> LastSeen{0};
};

// The activity of each connection, by canonical endpoints.
std::mutex g_activityMutex;
std::unordered_map<std::string, std::shared_ptr<TConnectionActivity>> g_activity;
// Of each client address, its connections in g_activity that are not shut down. Under
// g_activityMutex.
std::unordered_map<std::string, std::size_t> g_liveOfHost;
std::size_t g_liveInAll = 0; // their sum

/// The client's address in canonical endpoints ("127.0.0.1:2809 10.0.0.5:40000" -> "10.0.0.5").
std::string HostOfEndpoints(const std::string& endpoints) {
    const std::string remote = endpoints.substr(endpoints.find(' ') + 1);
    return remote.substr(0, remote.rfind(':'));
}

/// The record of a connection, made and counted when it is first seen.
std::shared_ptr<TConnectionActivity>& NoteConnectionLocked(const std::string& endpoints,
                                                           std::int64_t now) {
    if (const auto noted = g_activity.find(endpoints); noted != g_activity.end())
        return noted->second;
    // Everything that may want memory first: a failure leaves no record without its count.
    auto made = std::make_shared<TConnectionActivity>(now, HostOfEndpoints(endpoints));
    std::size_t& ofHost = g_liveOfHost[made->Host];
    auto& held = g_activity.emplace(endpoints, std::move(made)).first->second;
    ++ofHost;
    ++g_liveInAll;
    return held;
}

/// The connection no longer counts against its address's bound (shut down, or gone).
void UncountConnectionLocked(const TConnectionActivity& activity) {
    const auto it = g_liveOfHost.find(activity.Host);
    if (it == g_liveOfHost.end())
        return;
    --g_liveInAll;
    if (--it->second == 0)
        g_liveOfHost.erase(it);
}

/// The bounds the broker's accept applies, and the connections it refused since the watch
/// last asked. Under g_activityMutex.
struct TAcceptBounds {
    TCorbaConnectionBounds Bounds;
    std::size_t OverAddress = 0, OverInAll = 0, OverDescriptors = 0, MadeRoom = 0;
    std::vector<std::string> FullAddresses;
};
TAcceptBounds g_accept;
/// The broker's listening socket while its accepts keep descriptors free; -1: none.
std::atomic<int> g_brokerListener{-1};
/// Addresses named in one summary of refusals at most: a flood from many addresses is not
/// listed whole.
constexpr std::size_t kMaxRefusedHostsNamed = 8;

/// What this thread worked out for the connection of its last request: a thread mostly
/// serves one connection, so the canonical host and the record are looked up once for it.
/// t_peer keeps that connection's names between requests; t_peerSet says whether a remote
/// request is running on the thread now.
struct TSeenConnection {
    std::string Host;
    std::shared_ptr<TConnectionActivity> Activity;
};
thread_local TSeenConnection t_seen;
thread_local bool t_peerSet = false;
const TCorbaPeer kNoPeer;

CORBA::Boolean NotePeerOfRequest(omniInterceptors::serverReceiveRequest_T::info_T& info) {
    PeerHook("request");
    giopStrand& strand = info.giop_s.strand();
    TCorbaPeer& peer = t_peer;
    TSeenConnection& seen = t_seen;
    const char* local = info.myaddress();
    const char* remote = info.peeraddress();
    local = local ? local : "";
    remote = remote ? remote : "";
    const std::int64_t now = ActivityNow();
    // One pass over each name (addresses hold no NUL), no length look-up first.
    if (!seen.Activity || seen.Activity->Dropped.load(std::memory_order_relaxed) ||
        std::strcmp(peer.Remote.c_str(), remote) != 0 ||
        std::strcmp(peer.Local.c_str(), local) != 0) {
        peer.Local.assign(local);
        peer.Remote.assign(remote);
        const std::string endpoints = CorbaConnectionEndpoints(peer.Key());
        std::shared_ptr<TConnectionActivity> activity;
        {
            std::lock_guard<std::mutex> lock(g_activityMutex);
            activity = NoteConnectionLocked(endpoints, now);
        }
        seen.Host = CanonicalAddress(CorbaAddressHost(peer.Remote));
        seen.Activity = std::move(activity);
    }
    // The coarse clock moves every few milliseconds: most requests find the time noted and
    // leave the line unwritten.
    std::atomic<std::int64_t>& last = seen.Activity->LastRequest;
    if (last.load(std::memory_order_relaxed) != now)
        last.store(now, std::memory_order_relaxed);
    if (!seen.Activity->Requested.load(std::memory_order_relaxed))
        seen.Activity->Requested.store(true, std::memory_order_relaxed);
    peer.CodeSetNegotiated = true;
    if (!strand.tcs_selected || strand.version.minor == 0)
        peer.CodeSetNegotiated = !SelectLegacyCodeSet(info, strand);
    BoundCorbaRequest(info.giop_s);
    t_peerSet = true;
    return true;
}

/// A request whose peer could not be noted (no memory) is refused: without its peer it would
/// pass for an in-process call.
CORBA::Boolean NoteRequestPeer(omniInterceptors::serverReceiveRequest_T::info_T& info) {
    try {
        return NotePeerOfRequest(info);
    } catch (...) {
        t_peerSet = false;
        t_seen.Activity.reset();
        t_peer.Remote.clear();
        ReportUncaught("CORBA: a request refused");
        throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
    }
}

/// The request has ended; the names stay for the thread's next request.
void ForgetPeer() {
    ForgetCorbaRequestBound();
    t_peerSet = false;
    t_peer.CodeSetNegotiated = true;
}

CORBA::Boolean ForgetPeerOnReply(omniInterceptors::serverSendReply_T::info_T&) {
    ForgetPeer();
    return true;
}

CORBA::Boolean ForgetPeerOnException(omniInterceptors::serverSendException_T::info_T&) {
    ForgetPeer();
    return true;
}

/// Splits "giop:tcp:<host>:<port>" (host possibly in brackets) into host and port text.
bool SplitAddress(std::string_view address, std::string& host, std::string& port) {
    constexpr std::string_view prefix = "giop:tcp:";
    if (address.substr(0, prefix.size()) != prefix)
        return false;
    address.remove_prefix(prefix.size());
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

/// The forms the kernel's TCP tables give an address and port ("0100007F:1F90"); an IPv4
/// address also in its IPv4-mapped IPv6 form, as a dual-stack listener sees it.
std::vector<std::string> ProcForms(const std::string& host, int port) {
    std::vector<std::string> forms;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port));
    in_addr v4{};
    in6_addr v6{};
    auto v6Form = [&](const in6_addr& a) {
        std::string s;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t word;
            std::memcpy(&word, a.s6_addr + 4 * i, 4);
            char w[9];
            std::snprintf(w, sizeof w, "%08X", word);
            s += w;
        }
        return s + ":" + portHex;
    };
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        char w[9];
        std::snprintf(w, sizeof w, "%08X", v4.s_addr);
        forms.push_back(std::string(w) + ":" + portHex);
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::memcpy(mapped.s6_addr + 12, &v4.s_addr, 4);
        forms.push_back(v6Form(mapped));
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        forms.push_back(v6Form(v6));
    }
    return forms;
}

bool IsLoopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

/// The address in its canonical text, so that "::ffff:10.0.0.1" and "10.0.0.1" compare equal.
std::string Canonical(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, text, sizeof text);
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
            return inet_ntop(AF_INET, &v4, text, sizeof text);
        }
        return inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return host;
}

} // namespace

namespace {

std::string EndpointText(const sockaddr_storage& address);
std::vector<int> OpenDescriptors();

/// True when `fd` is still the socket of those endpoints (a number is handed out again once
/// its socket closed).
bool SocketOfEndpoints(int fd, const std::string& endpoints) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) == 0 &&
           EndpointText(local) + " " + EndpointText(remote) == endpoints;
}

/// The connection as the admission rule sees it: an engine's is kept, one that brought no whole
/// request yet awaits it since it was noted, any other is idle since its last request.
TPlace PlaceOfConnection(const TConnectionActivity& a) {
    TPlace place;
    place.Address = a.Host;
    place.Use = a.Engine             ? TPlaceUse::Kept
                : a.Requested.load() ? TPlaceUse::Idle
                                     : TPlaceUse::Awaiting;
    place.Since = a.LastRequest.load();
    return place;
}

/// At the bound in all, the admission rule picks the connection whose place a newcomer from
/// `host` takes; it is shut down (the broker then ends it). False when the newcomer is refused:
/// the rule gives no place, or the one it gives was not yet found by the watch.
bool MakeRoomAtAcceptLocked(const std::string& host, std::int64_t now) {
    std::vector<TPlace> places;
    std::vector<TConnectionActivity*> of;
    std::vector<const std::string*> endpointsOf;
    places.reserve(g_liveInAll);
    for (const auto& [endpoints, a] : g_activity) {
        if (a->ShutAt != 0)
            continue;
        places.push_back(PlaceOfConnection(*a));
        of.push_back(a.get());
        endpointsOf.push_back(&endpoints);
    }
    const TCorbaConnectionBounds& bounds = g_accept.Bounds;
    const TRoomChoice choice =
        ChooseRoom(places, host, now,
                   AdmissionBounds(bounds.InAll, bounds.PerAddress, std::chrono::nanoseconds(1)));
    if (choice.Kind == TRoomChoice::TKind::Admit)
        return true;
    if (choice.Kind != TRoomChoice::TKind::Take)
        return false;
    TConnectionActivity& taken = *of[choice.Taken];
    // Not yet found by the watch (or its number given to another socket since): looked up once.
    if (!SocketOfEndpoints(taken.Fd, *endpointsOf[choice.Taken])) {
        taken.Fd = -1;
        for (const int fd : OpenDescriptors())
            if (SocketOfEndpoints(fd, *endpointsOf[choice.Taken]))
                taken.Fd = fd;
        if (taken.Fd < 0)
            return false;
    }
    ::shutdown(taken.Fd, SHUT_RDWR);
    taken.ShutAt = now;
    UncountConnectionLocked(taken);
    ++g_accept.MadeRoom;
    return true;
}

/// The broker closes a connection as it accepts it (when one of its threads first looks at it)
/// when its address holds its bound already, or when the connections noted reach the bound in
/// all; those shut down count no more. Connections that closed since the last pass of the
/// watch still count, so the bounds err on the side of refusing.
CORBA::Boolean CheckBoundsAtAccept(omniInterceptors::serverAcceptConnection_T::info_T& info) {
    PeerHook("accept");
    const char* local = info.myaddress();
    const char* remote = info.peeraddress();
    const std::string endpoints =
        CorbaConnectionEndpoints(std::string(local ? local : "") + " " + (remote ? remote : ""));
    if (endpoints.empty())
        return true;
    const std::string host = HostOfEndpoints(endpoints);
    std::lock_guard<std::mutex> lock(g_activityMutex);
    // A pass of the watch may have noted the connection before the broker's thread got to it:
    // it is judged like the others, not counted against itself.
    if (const auto noted = g_activity.find(endpoints); noted != g_activity.end()) {
        noted->second->Dropped = true;
        if (noted->second->ShutAt == 0)
            UncountConnectionLocked(*noted->second);
        g_activity.erase(noted);
    }
    const std::int64_t now = ActivityNow();
    // A refused connection is noted as shut down: until the broker has closed it, a pass of the
    // watch that finds it neither counts it nor takes it for a new one.
    const auto refuse = [&](const char* why) {
        info.reject = 1;
        info.why = why;
        auto record = std::make_shared<TConnectionActivity>(now, host);
        record->ShutAt = now;
        g_activity[endpoints] = std::move(record);
    };
    const TCorbaConnectionBounds& bounds = g_accept.Bounds;
    if (const auto live = g_liveOfHost.find(host);
        bounds.PerAddress != 0 && live != g_liveOfHost.end() && live->second >= bounds.PerAddress) {
        refuse("its address holds its bound of connections");
        ++g_accept.OverAddress;
        auto& named = g_accept.FullAddresses;
        if (named.size() < kMaxRefusedHostsNamed &&
            std::find(named.begin(), named.end(), host) == named.end())
            named.push_back(host);
        return true;
    }
    if (bounds.InAll != 0 && g_liveInAll >= bounds.InAll && !MakeRoomAtAcceptLocked(host, now)) {
        refuse("the bound of connections in all is reached");
        ++g_accept.OverInAll;
        return true;
    }
    NoteConnectionLocked(endpoints, now);
    return true;
}

/// A connection that cannot be judged (no memory) is refused as well.
CORBA::Boolean RefuseBeyondBounds(omniInterceptors::serverAcceptConnection_T::info_T& info) {
    try {
        return CheckBoundsAtAccept(info);
    } catch (...) {
        ReportUncaught("CORBA: a connection refused");
        info.reject = 1;
        info.why = "no memory to note the connection";
        return true;
    }
}

void TakeRefusalsLocked(TCorbaSweep& into) {
    into.OverAddress += std::exchange(g_accept.OverAddress, 0);
    into.OverInAll += std::exchange(g_accept.OverInAll, 0);
    into.OverDescriptors += std::exchange(g_accept.OverDescriptors, 0);
    into.MadeRoom += std::exchange(g_accept.MadeRoom, 0);
    for (std::string& host : std::exchange(g_accept.FullAddresses, {}))
        if (std::find(into.FullAddresses.begin(), into.FullAddresses.end(), host) ==
            into.FullAddresses.end())
            into.FullAddresses.push_back(std::move(host));
}

} // namespace

TCorbaSweep TakeCorbaAcceptRefusals() {
    TCorbaSweep refused;
    std::lock_guard<std::mutex> lock(g_activityMutex);
    TakeRefusalsLocked(refused);
    return refused;
}

void InstallCorbaPeerInterceptors(const TCorbaConnectionBounds& atAccept) {
    {
        std::lock_guard<std::mutex> lock(g_activityMutex);
        g_accept = {};
        g_accept.Bounds = atAccept;
    }
    omni::omniInterceptors* interceptors = omniORB::getInterceptors();
    // Added after ORB_init, so they run after the broker's own code-set handling.
    interceptors->serverAcceptConnection.add(RefuseBeyondBounds);
    interceptors->serverReceiveRequest.add(NoteRequestPeer);
    interceptors->serverSendReply.add(ForgetPeerOnReply);
    interceptors->serverSendException.add(ForgetPeerOnException);
}

void SetCorbaPeerHookForTests(TCorbaPeerHook hook) {
    g_peerHook.store(hook);
}

void RemoveCorbaPeerInterceptors() {
    omni::omniInterceptors* interceptors = omniORB::getInterceptors();
    interceptors->serverAcceptConnection.remove(RefuseBeyondBounds);
    interceptors->serverReceiveRequest.remove(NoteRequestPeer);
    interceptors->serverSendReply.remove(ForgetPeerOnReply);
    interceptors->serverSendException.remove(ForgetPeerOnException);
    g_brokerListener = -1;
    std::lock_guard<std::mutex> lock(g_activityMutex);
    g_accept = {};
}

const TCorbaPeer& CurrentCorbaPeer() {
    return t_peerSet ? t_peer : kNoPeer;
}

std::string_view CurrentCorbaPeerHost() {
    // The request's interceptor worked it out on this thread with the peer.
    return !t_peerSet || t_peer.Empty() ? std::string_view() : std::string_view(t_seen.Host);
}

namespace {

/// "<canonical host>:<port>" of a socket address.
std::string EndpointText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else {
        return {};
    }
    return Canonical(text) + ":" + std::to_string(port);
}

} // namespace

std::string CorbaConnectionEndpoints(std::string_view key) {
    const auto space = key.find(' ');
    if (space == std::string_view::npos)
        return {};
    const std::string_view local = key.substr(0, space), remote = key.substr(space + 1);
    return Canonical(CorbaAddressHost(local)) + ":" + std::to_string(CorbaAddressPort(local)) +
           " " + Canonical(CorbaAddressHost(remote)) + ":" +
           std::to_string(CorbaAddressPort(remote));
}


namespace {

/// The descriptors open in this process. The folder is opened once and read again from its
/// start at each call: when a flood has taken every descriptor, opening it would fail, and the
/// connections that took them could not be found and shut down.
std::vector<int> OpenDescriptors() {
    static std::mutex mutex;
    static int folder = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (folder < 0)
        folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> fds;
    if (folder < 0 || ::lseek(folder, 0, SEEK_SET) != 0)
        return fds;
    alignas(dirent64) char buffer[16384];
    for (;;) {
        const ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
                const int fd = std::atoi(entry->d_name);
                if (fd != folder)
                    fds.push_back(fd);
            }
            at += entry->d_reclen;
        }
    }
    return fds;
}

/// One connection of the broker's port as a pass sees it.
struct TSweptConnection {
    std::string Endpoints;
    std::string Host;
    int Fd = -1;
    std::uint64_t Seen = 0;
    std::int64_t LastRequest = 0;
    bool Kept = false;
    bool Requested = false;
};

/// A connection shut down this long ago and still open was not taken up by the broker: its
/// threads are all held, by connections that sent half a message.
constexpr std::int64_t kBrokerStuckNs = 1'000'000'000;
/// Newcomers refused at the bound in all since the last pass get room for their next try, at
/// most this share of the bound a pass: a flood's own tries then take no more than that from
/// the connections already in.
constexpr std::size_t kCorbaRoomShare = 4;

/// Whether the process still has `kept` descriptors free below its soft limit once `fd` (just
/// accepted, so the lowest free number) is taken. Numbers are handed out lowest first: below a
/// quarter of the limit the descriptors above are almost all free, and are not counted.
bool LeavesDescriptorsFree(int fd, std::size_t kept) {
    rlimit limit{};
    if (kept == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    const std::size_t soft = limit.rlim_cur;
    const auto number = static_cast<std::size_t>(fd);
    if (number + kept >= soft)
        return false;
    if (number < soft / 4)
        return true;
    return OpenDescriptors().size() + kept <= soft;
}

} // namespace

void KeepDescriptorsFromCorbaAccepts(int port) {
    for (const int fd : OpenDescriptors()) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            EndpointText(local).ends_with(":" + std::to_string(port))) {
            g_brokerListener = fd;
            return;
        }
    }
}

std::size_t CloseSilentCorbaConnections(int port, std::chrono::steady_clock::duration idle,
                                        const std::vector<std::string>& keep) {
    return SweepCorbaConnections(port, idle, keep, {}).Silent;
}

namespace {
/// A socket the broker accepted on its port: its ends, Remote empty once it has no peer (shut
/// down and not yet ended by the broker).
struct TAcceptedSocket {
    int Fd = -1;
    std::string Local, Remote;
};

/// The sockets on `port` other than its listening one.
std::vector<TAcceptedSocket> AcceptedOnPort(int port) {
    const std::string portSuffix = ":" + std::to_string(port);
    std::vector<TAcceptedSocket> accepted;
    for (const int fd : OpenDescriptors()) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage local{}, remote{};
        socklen_t localSize = sizeof local, remoteSize = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            continue;
        std::string localText = EndpointText(local);
        if (localText.empty() || !localText.ends_with(portSuffix) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening)
            continue;
        const bool connected =
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) == 0;
        accepted.push_back({fd, std::move(localText), connected ? EndpointText(remote) : ""});
    }
    return accepted;
}

/// The connected ones, by their endpoints ("<local> <remote>").
std::unordered_map<std::string, int> ConnectionsOnPort(int port) {
    std::unordered_map<std::string, int> open;
    for (const TAcceptedSocket& socket : AcceptedOnPort(port))
        if (!socket.Remote.empty())
            open.emplace(socket.Local + " " + socket.Remote, socket.Fd);
    return open;
}
} // namespace

std::size_t ShutDownCorbaConnections(int port, const std::vector<std::string>& keep) {
    std::unordered_set<std::string> kept;
    for (const std::string& key : keep)
        kept.insert(CorbaConnectionEndpoints(key));
    std::size_t left = 0;
    for (const TAcceptedSocket& socket : AcceptedOnPort(port)) {
        // One shut down already has no peer any more, yet stays open until the broker has
        // ended it: it is counted, not shut again.
        if (!socket.Remote.empty()) {
            if (kept.count(socket.Local + " " + socket.Remote))
                continue;
            ::shutdown(socket.Fd, SHUT_RDWR);
        }
        ++left;
    }
    return left;
}

TCorbaSweep SweepCorbaConnections(int port, std::chrono::steady_clock::duration idle,
                                  const std::vector<std::string>& keep,
                                  const TCorbaConnectionBounds& bounds) {
    const std::int64_t now = ActivityNow();
    // Records made after this are of connections the descriptor list below may miss.
    const std::uint64_t seenBefore = TConnectionActivity::LastSeen.load();
    const std::int64_t idleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
    std::unordered_set<std::string> kept;
    for (const std::string& key : keep)
        kept.insert(CorbaConnectionEndpoints(key));
    // The broker owns the sockets: one pass over this process's descriptors finds the ones
    // it accepted on the port, and a shutdown (never a close) lets it end them itself.
    const std::unordered_map<std::string, int> open = ConnectionsOnPort(port);
    TCorbaSweep result;
    std::vector<TSweptConnection> left;
    std::lock_guard<std::mutex> lock(g_activityMutex);
    // Those the broker refused at accept since the last pass were closed beyond a bound too.
    TakeRefusalsLocked(result);
    const std::size_t refusedInAll = result.OverInAll;
    std::erase_if(g_activity, [&](const auto& a) {
        if (open.count(a.first) || a.second->Seen > seenBefore)
            return false;
        a.second->Dropped = true;
        if (a.second->ShutAt == 0)
            UncountConnectionLocked(*a.second);
        return true;
    });
    // A connection shut down stays noted until the broker has ended it: it is on its way out
    // and counts against no bound.
    const auto shut = [&](const std::string& endpoints, int fd) {
        ::shutdown(fd, SHUT_RDWR);
        if (const auto a = g_activity.find(endpoints);
            a != g_activity.end() && a->second->ShutAt == 0) {
            a->second->ShutAt = now;
            UncountConnectionLocked(*a->second);
        }
    };
    bool stuck = false;
    for (const auto& [endpoints, fd] : open) {
        const bool firstSeen = g_activity.count(endpoints) == 0;
        const std::shared_ptr<TConnectionActivity> activity = NoteConnectionLocked(endpoints, now);
        const bool isKept = kept.count(endpoints) != 0;
        activity->Fd = fd;
        activity->Engine = isKept;
        if (!firstSeen && activity->ShutAt != 0) {
            stuck = stuck || now - activity->ShutAt >= kBrokerStuckNs;
            continue;
        }
        if (!firstSeen && now - activity->LastRequest.load() >= idleNs && !isKept) {
            shut(endpoints, fd);
            ++result.Silent;
            continue;
        }
        left.push_back({endpoints, activity->Host, fd, activity->Seen, activity->LastRequest.load(),
                        isKept, activity->Requested.load()});
    }
    // Connections without a whole request, by address: each may hold a thread of the broker.
    std::unordered_map<std::string, std::vector<TSweptConnection*>> awaitingOf;
    for (TSweptConnection& c : left)
        if (!c.Kept && !c.Requested)
            awaitingOf[c.Host].push_back(&c);
    const TAdmissionBounds rule =
        AdmissionBounds(bounds.InAll, bounds.PerAddress, std::chrono::nanoseconds(1));
    if (stuck) {
        // Every thread of the broker waits for the rest of a message that does not come, so
        // the connections shut down are never ended and keep their descriptors: those that
        // never brought a request go too, and the threads they held end the others. An
        // address holding no more of them than an engine does keeps them: a new engine's
        // first call is among them.
        for (TSweptConnection& c : left) {
            if (c.Kept || c.Requested || awaitingOf[c.Host].size() <= rule.LeastShare)
                continue;
            shut(c.Endpoints, c.Fd);
            c.Fd = -1;
            ++result.Stuck;
        }
        std::erase_if(left, [](const TSweptConnection& c) { return c.Fd < 0; });
    }
    if (!stuck && bounds.Threads != 0 && !awaitingOf.empty()) {
        // An address takes no more than its share of the threads with half messages, so that
        // the others and a new engine find one free (the admission rule's).
        std::vector<TPlace> places;
        places.reserve(left.size());
        for (const TSweptConnection& c : left) {
            TPlace place;
            place.Address = c.Host;
            place.Use = c.Kept        ? TPlaceUse::Kept
                        : c.Requested ? TPlaceUse::Idle
                                      : TPlaceUse::Awaiting;
            place.Since = static_cast<std::int64_t>(c.Seen); // the order they were first seen
            places.push_back(place);
        }
        for (const std::size_t i : BeyondThreadShare(places, bounds.Threads, rule)) {
            shut(left[i].Endpoints, left[i].Fd);
            left[i].Fd = -1;
            ++result.OverThreadShare;
        }
        std::erase_if(left, [](const TSweptConnection& c) { return c.Fd < 0; });
    }
    if (bounds.PerAddress != 0) {
        std::unordered_map<std::string, std::vector<TSweptConnection*>> ofAddress;
        for (TSweptConnection& c : left)
            ofAddress[c.Host].push_back(&c);
        for (auto& [host, connections] : ofAddress) {
            if (connections.size() <= bounds.PerAddress)
                continue;
            if (std::find(result.FullAddresses.begin(), result.FullAddresses.end(), host) ==
                result.FullAddresses.end())
                result.FullAddresses.push_back(host);
            // The newest go, as a further connection of a full address would not be let in.
            std::sort(connections.begin(), connections.end(),
                      [](const TSweptConnection* a, const TSweptConnection* b) {
                          return a->Seen > b->Seen;
                      });
            std::size_t over = connections.size() - bounds.PerAddress;
            for (TSweptConnection* c : connections) {
                if (over == 0)
                    break;
                if (c->Kept)
                    continue;
                shut(c->Endpoints, c->Fd);
                c->Fd = -1;
                ++result.OverAddress;
                --over;
            }
        }
        std::erase_if(left, [](const TSweptConnection& c) { return c.Fd < 0; });
    }
    const std::size_t room =
        bounds.InAll == 0 ? 0 : std::min(refusedInAll, bounds.InAll / kCorbaRoomShare + 1);
    if (bounds.InAll != 0 && left.size() + room > bounds.InAll) {
        // Those that have waited longest for a request go: a flood's connections, sooner than
        // an engine's that just came; they also hold the broker's threads longest.
        std::sort(left.begin(), left.end(), [](const TSweptConnection& a, const TSweptConnection& b) {
            return a.LastRequest != b.LastRequest ? a.LastRequest < b.LastRequest
                                                  : a.Seen < b.Seen;
        });
        std::size_t over = left.size() + room - bounds.InAll;
        for (TSweptConnection& c : left) {
            if (over == 0)
                break;
            if (c.Kept)
                continue;
            shut(c.Endpoints, c.Fd);
            c.Fd = -1;
            ++result.OverInAll;
            --over;
        }
        std::erase_if(left, [](const TSweptConnection& c) { return c.Fd < 0; });
    }
    result.Open = left.size();
    return result;
}

std::string FitLegacyCodeSet(std::string_view utf8) {
    const std::string charset = LegacyCodeSetName();
    if (charset.empty())
        return std::string(utf8);
    try {
        ConvertFromUtf8(utf8, charset);
        return std::string(utf8); // the usual case: all of it fits
    } catch (const std::exception&) {
    }
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // One character: a lead byte and its continuation bytes.
        std::size_t n = 1;
        while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80)
            ++n;
        const std::string_view ch = utf8.substr(i, n);
        try {
            ConvertFromUtf8(ch, charset);
            out += ch;
        } catch (const std::exception&) {
            out += '?';
        }
        i += n;
    }
    return out;
}

bool SetCorbaLegacyCodeSet(std::string_view charset) {
    const std::string given(charset);
    for (const std::string& name : {given, LowerCase(given), UpperCase(given)}) {
        if (omni::omniCodeSet::getNCS_C(name.c_str())) {
            std::lock_guard<std::mutex> lock(g_codeSetMutex);
            g_legacyCodeSet = name;
            return true;
        }
    }
    std::lock_guard<std::mutex> lock(g_codeSetMutex);
    g_legacyCodeSet.clear();
    return false;
}

std::string CorbaAddressHost(std::string_view address) {
    std::string host, port;
    return SplitAddress(address, host, port) ? host : std::string();
}

int CorbaAddressPort(std::string_view address) {
    std::string host, port;
    if (!SplitAddress(address, host, port))
        return 0;
    const std::optional<int> value = TryStrToInt(port);
    return value && *value > 0 && *value <= 65535 ? *value : 0;
}

TEstablishedTcp::TEstablishedTcp(const std::string& procRoot) {
    constexpr std::string_view Established = "01";
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(procRoot + table);
        std::string line;
        std::getline(in, line); // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localField, remoteField, state;
            if ((fields >> slot >> localField >> remoteField >> state) && state == Established)
                pairs_.insert(localField + " " + remoteField);
        }
    }
}

bool TEstablishedTcp::Contains(std::string_view local, std::string_view remote) const {
    const std::vector<std::string> localForms =
        ProcForms(CorbaAddressHost(local), CorbaAddressPort(local));
    const std::vector<std::string> remoteForms =
        ProcForms(CorbaAddressHost(remote), CorbaAddressPort(remote));
    for (const std::string& l : localForms)
        for (const std::string& r : remoteForms)
            if (pairs_.count(l + " " + r))
                return true;
    return false;
}

bool TcpConnectionEstablished(std::string_view local, std::string_view remote,
                              const std::string& procRoot) {
    return TEstablishedTcp(procRoot).Contains(local, remote);
}

bool TcpTablesReadable(const std::string& procRoot) {
    return std::ifstream(procRoot + "/net/tcp").good() ||
           std::ifstream(procRoot + "/net/tcp6").good();
}

bool IsLocalAddress(std::string_view hostText) {
    const std::string host = Canonical(std::string(hostText));
    if (IsLoopback(host))
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (ifaddrs* a = list; a && !own; a = a->ifa_next) {
        if (!a->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        own = Canonical(text) == host;
    }
    freeifaddrs(list);
    return own;
}

std::string CanonicalAddress(std::string_view host) {
    return Canonical(std::string(host));
}

} // namespace eqir

/// The broker accepts in a thread of its own and judges a connection only when one of its
/// request threads is free, so a burst could take every descriptor of the process before any
/// bound applies. Its accepts on its listening socket pass here first (the broker calls the C
/// library's accept; this definition comes before it), and one that would leave fewer than the
/// kept descriptors free is closed at once: the logs and the database keep theirs.
extern "C" int accept(int fd, sockaddr* __restrict address, socklen_t* __restrict length) {
    using TAccept = int (*)(int, sockaddr*, socklen_t*);
    static const auto next = reinterpret_cast<TAccept>(::dlsym(RTLD_NEXT, "accept"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const int connection = next(fd, address, length);
    if (connection < 0 || fd != eqir::g_brokerListener.load(std::memory_order_relaxed))
        return connection;
    try {
        std::size_t kept = 0;
        {
            std::lock_guard<std::mutex> lock(eqir::g_activityMutex);
            kept = eqir::g_accept.Bounds.KeptDescriptors;
        }
        if (eqir::LeavesDescriptorsFree(connection, kept))
            return connection;
        std::lock_guard<std::mutex> lock(eqir::g_activityMutex);
        ++eqir::g_accept.OverDescriptors;
    } catch (...) {
        // Without memory to count the descriptors the connection is not taken either.
    }
    ::close(connection);
    errno = ECONNABORTED;
    return -1;
}
