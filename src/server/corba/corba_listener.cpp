#include "server/corba/corba_listener.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/corba/corba_message_bound.h"
#include "server/corba/corba_peer.h"
#include "server/corba/gui_engine_impl.h"
#include "server/soap/soap_http_server.h"
#include "server/session/server_application.h"

#include <omniORB4/internal/objectAdapter.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace eqir {

/// The object key under which GUI engines find the factory.
inline constexpr const char* FactoryObjectKey = "FGUIEngineFactory";

struct TCorbaListener::TState {
    CORBA::ORB_var Orb;
    PortableServer::POA_var RootPOA;
    PortableServer::POA_var InsPOA;
    TFGUIEngineFactory_impl* Factory = nullptr; // held by InsPOA and FactoryOwner
    PortableServer::ServantBase_var FactoryOwner;
    std::string IOR;
    int Port = 0;

    std::mutex WatchMutex;
    std::condition_variable WatchWake;
    bool Stopping = false;
    std::thread Watch;
};

namespace {

/// Whether each connection of one pass of the watch is still open, by one reading of the
/// kernel's tables. The tables are read at the first question, after the pass has taken its
/// list of connections: a connection noted while they were being read would be missing from
/// them and taken for gone.
class TConnectionsAlive {
public:
    bool operator()(const std::string& connection) const {
        static const bool readable = TcpTablesReadable();
        if (!readable)
            return true;
        const auto space = connection.find(' ');
        if (space == std::string::npos)
            return false;
        if (!tables_)
            tables_.emplace();
        return tables_->Contains(std::string_view(connection).substr(0, space),
                                 std::string_view(connection).substr(space + 1));
    }

private:
    mutable std::optional<TEstablishedTcp> tables_;
};

/// How soon the connections are looked at again after a pass closed some beyond a bound.
constexpr std::chrono::milliseconds kCorbaRecheck{100};
/// How long a stop waits for the broker to end the connections of no engine, and how often
/// it looks.
constexpr std::chrono::seconds kCorbaDrainBound{5};
constexpr std::chrono::milliseconds kCorbaDrainCheck{20};
/// Descriptors the broker's accepts leave free for the logs and the database (at most a
/// quarter of the process's): an embedded database's attachment opens a few files, a log
/// line one.
constexpr std::size_t kCorbaKeptDescriptors = 64;
/// A bound reached again and again under a flood is logged at most this often.
constexpr std::chrono::seconds kCorbaBoundLogPeriod{60};

/// The lines of connections closed beyond a bound: each kind at most once a minute, with how
/// many were closed meanwhile.
class TCorbaBoundLog {
public:
    /// Counts what a pass closed and logs what is due; `all`: everything counted, due or not.
    void Note(const TCorbaSweep& swept, const TCorbaConnectionBounds& bounds,
              TApplicationLogger* log, bool all = false) {
        overAddress_ += swept.OverAddress;
        overInAll_ += swept.OverInAll;
        overDescriptors_ += swept.OverDescriptors;
        overThreadShare_ += swept.OverThreadShare;
        madeRoom_ += swept.MadeRoom;
        stuck_ += swept.Stuck;
        for (const std::string& host : swept.FullAddresses)
            if (hosts_.size() < 8 && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
                hosts_.push_back(host);
        const auto now = std::chrono::steady_clock::now();
        if (!log ||
            overAddress_ + overInAll_ + stuck_ + overDescriptors_ + overThreadShare_ + madeRoom_ ==
                0 ||
            (!all && loggedAt_ && now - *loggedAt_ < kCorbaBoundLogPeriod))
            return;
        loggedAt_ = now;
        if (overAddress_) {
            std::string hosts;
            for (const std::string& h : hosts_)
                hosts += (hosts.empty() ? "" : ", ") + h;
            log->Log(1, "CORBA: " + std::to_string(overAddress_) + " connection(s) from " + hosts +
                            " closed: an address holds " + std::to_string(bounds.PerAddress) +
                            " at most");
        }
        if (overInAll_)
            log->Log(1, "CORBA: " + std::to_string(overInAll_) + " connection(s) closed: " +
                            std::to_string(bounds.InAll) +
                            " connections open, the most it holds");
        if (stuck_)
            log->Log(1, "CORBA: " + std::to_string(stuck_) +
                            " connection(s) without a request closed: half messages held every "
                            "thread");
        if (overDescriptors_)
            log->Log(1, "CORBA: " + std::to_string(overDescriptors_) +
                            " connection(s) closed as accepted: fewer than " +
                            std::to_string(bounds.KeptDescriptors) +
                            " descriptors were free for the logs and the database");
        if (overThreadShare_)
            log->Log(1, "CORBA: " + std::to_string(overThreadShare_) +
                            " connection(s) without a request closed: their address held more "
                            "than its share of the threads");
        if (madeRoom_)
            log->Log(1, "CORBA: " + std::to_string(madeRoom_) +
                            " connection(s) without an engine closed at the bound in all for a "
                            "newcomer");
        overAddress_ = overInAll_ = stuck_ = overDescriptors_ = overThreadShare_ = madeRoom_ = 0;
        hosts_.clear();
    }

private:
    std::size_t overAddress_ = 0, overInAll_ = 0, stuck_ = 0, overDescriptors_ = 0;
    std::size_t overThreadShare_ = 0, madeRoom_ = 0;
    std::vector<std::string> hosts_;
    std::optional<std::chrono::steady_clock::time_point> loggedAt_;
};

int BoundPort() {
    const auto& endpoints = omni::omniObjAdapter::listMyEndpoints();
    for (CORBA::ULong i = 0; i < endpoints.length(); ++i)
        if (const int port = CorbaAddressPort(endpoints[i].in() ? endpoints[i].in() : ""))
            return port;
    return 0;
}

} // namespace

TCorbaThreadSplit SplitCorbaThreads(unsigned maxThreads) {
    TCorbaThreadSplit split;
    maxThreads = std::max(2u, maxThreads);
    split.OwnThreads = maxThreads / 2;
    split.PoolThreads = maxThreads - split.OwnThreads;
    return split;
}

TCorbaFactorySettings CorbaFactorySettingsFromConfig(const std::string& confFile) {
    TCorbaFactorySettings settings;
    TStringList peers;
    peers.SetCommaText(IniReadString(confFile, SectionGeneral, "CorbaAdminPeers", ""));
    for (int i = 0; i < peers.Count(); ++i)
        if (!Trim(peers[i]).empty())
            settings.AdminPeers.push_back(Trim(peers[i]));
    settings.EngineAddress = Trim(IniReadString(confFile, SectionGeneral, KeyIPAddress, ""));
    return settings;
}

TCorbaListenerOptions CorbaListenerOptionsFromConfig(const std::string& confFile) {
    TCorbaListenerOptions options;
    options.LogDir = GetLogDir();
    options.LegacyCodePage =
        IniReadString(confFile, SectionGeneral, KeyLegacyCodePage, options.LegacyCodePage);
    options.IdleWithoutEngine = std::chrono::seconds(std::max(
        1, StrToIntDef(IniReadString(confFile, SectionGeneral, "CorbaIdleSeconds", "120"), 120)));
    options.OwnMachineOnly =
        IsLocalInstallation(IniReadString(confFile, SectionGeneral, KeyIPAddress, ""));
    const auto count = [&](const char* key, std::size_t fallback) {
        return static_cast<std::size_t>(std::max(
            0, StrToIntDef(IniReadString(confFile, SectionGeneral, key, ""),
                           static_cast<int>(fallback))));
    };
    options.MaxConnectionsPerAddress =
        count("CorbaMaxConnectionsPerAddress", options.MaxConnectionsPerAddress);
    options.MaxConnections = count("CorbaMaxConnections", options.MaxConnections);
    return options;
}

std::unique_ptr<ICorbaListener> MakeCorbaListener(const std::string& confFile,
                                                  TUserRegistry& registry,
                                                  TApplicationLogger& serverLog,
                                                  TSOAPUserList* soapSessions) {
    TCorbaFactorySettings settings = CorbaFactorySettingsFromConfig(confFile);
    settings.Registry = &registry;
    settings.ServerLog = &serverLog;
    settings.SOAPSessions = soapSessions;
    if (!TcpTablesReadable())
        serverLog.Log(1, "CORBA: the TCP tables cannot be read; sessions of closed connections "
                         "end only with the server");
    return std::make_unique<TCorbaListener>(std::move(settings),
                                            CorbaListenerOptionsFromConfig(confFile));
}

TCorbaListener::TCorbaListener(TCorbaFactorySettings settings, TCorbaListenerOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

TCorbaListener::~TCorbaListener() {
    Stop();
}

namespace {
/// The broker is one per process: a second listener would share and then destroy it.
std::atomic<bool> g_running{false};
} // namespace

void TCorbaListener::Start(int port) {
    if (state_)
        return;
    if (g_running.exchange(true))
        throw Exception("CORBA listener not started on port " + std::to_string(port) +
                        ": another one is running");
    try {
        StartBroker(port);
    } catch (...) {
        g_running = false;
        throw;
    }
}

void TCorbaListener::StartBroker(int port) {
    auto state = std::make_unique<TState>();
    const std::string endPoint = "giop:tcp::" + std::to_string(port);
    const TCorbaThreadSplit split = SplitCorbaThreads(options_.MaxThreads);
    // The broker stops giving new connections their own thread once this many are open, and
    // starts again when they are one fewer.
    const std::string ownThreadsOff = std::to_string(split.OwnThreads + 1);
    const std::string ownThreadsOn = std::to_string(split.OwnThreads);
    const std::string poolThreads = std::to_string(split.PoolThreads);
    const std::string brokerMessageBytes = std::to_string(kCorbaBrokerMessageBytes);
    const char* orbOptions[][2] = {
        {"endPoint", endPoint.c_str()},
        // Text inside is UTF-8; peers that negotiate get it converted by the broker.
        {"nativeCharCodeSet", "UTF-8"},
        // A GUI engine may sit idle for long; its connection, and so its session, stays.
        {"inConScanPeriod", "0"},
        // The first connections each have a thread that reads them directly (no hand-off and
        // no poll per call); the rest share a bounded pool and hold no thread while they wait.
        {"threadPerConnectionPolicy", "1"},
        {"threadPerConnectionUpperLimit", ownThreadsOff.c_str()},
        {"threadPerConnectionLowerLimit", ownThreadsOn.c_str()},
        {"maxServerThreadPoolSize", poolThreads.c_str()},
        // Above both bounds of a request (corba_message_bound.h), which are held per request.
        {"giopMaxMsgSize", brokerMessageBytes.c_str()},
        {nullptr, nullptr},
        {nullptr, nullptr},
        {nullptr, nullptr}};
    if (options_.OwnMachineOnly) {
        // A connection that no rule matches is closed as it is accepted: only this machine's
        // addresses and loopback have one.
        const std::size_t end = std::size(orbOptions) - 3;
        orbOptions[end][0] = orbOptions[end + 1][0] = "serverTransportRule";
        orbOptions[end][1] = "localhost unix,tcp";
        orbOptions[end + 1][1] = "127.0.0.0/255.0.0.0 unix,tcp";
    }
    TCorbaConnectionBounds bounds;
    bounds.PerAddress = options_.MaxConnectionsPerAddress;
    bounds.InAll = options_.MaxConnections ? options_.MaxConnections
                                           : std::max<std::size_t>(1, DescriptorLimit() / 8);
    bounds.KeptDescriptors = std::min(kCorbaKeptDescriptors, DescriptorLimit() / 4);
    bounds.Threads = split.OwnThreads + split.PoolThreads;
    int argc = 0;
    // The threads the broker starts from now on; those of a broker before keep theirs.
    omni_thread::stacksize(static_cast<unsigned long>(options_.ThreadStackBytes));
    try {
        state->Orb = CORBA::ORB_init(argc, nullptr, "omniORB4", orbOptions);
        InstallCorbaPeerInterceptors(bounds);
        if (!SetCorbaLegacyCodeSet(options_.LegacyCodePage) && settings_.ServerLog)
            settings_.ServerLog->Log(1, "CORBA: no converter for the code page " +
                                            options_.LegacyCodePage + ", ISO-8859-1 is used");
        CORBA::Object_var root = state->Orb->resolve_initial_references("RootPOA");
        state->RootPOA = PortableServer::POA::_narrow(root);
        CORBA::Object_var ins = state->Orb->resolve_initial_references("omniINSPOA");
        state->InsPOA = PortableServer::POA::_narrow(ins);

        // The broker counts references to servants; FactoryOwner holds the first one.
        state->Factory = new TFGUIEngineFactory_impl(state->RootPOA, settings_);
        state->FactoryOwner = state->Factory;
        PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(FactoryObjectKey);
        state->InsPOA->activate_object_with_id(id, state->Factory);
        CORBA::Object_var ref = state->InsPOA->id_to_reference(id);
        CORBA::String_var ior = state->Orb->object_to_string(ref);
        state->IOR = ior.in();

        state->RootPOA->the_POAManager()->activate();
        state->InsPOA->the_POAManager()->activate();
        state->Port = BoundPort();
        KeepDescriptorsFromCorbaAccepts(state->Port);
    } catch (const CORBA::Exception& e) {
        const std::string name = e._name() ? e._name() : "CORBA exception";
        if (state->Orb) {
            RemoveCorbaPeerInterceptors();
            state->Orb->destroy();
        }
        throw Exception("CORBA listener not started on port " + std::to_string(port) + ": " + name);
    }
    if (!options_.LogDir.empty()) {
        std::ofstream out(IncludeTrailingPathDelimiter(options_.LogDir) + "factory.ior",
                          std::ios::binary | std::ios::trunc);
        out << state->IOR << "\n";
        if (!out.good() && settings_.ServerLog)
            settings_.ServerLog->Log(1, "CORBA: the factory reference could not be written to " +
                                            options_.LogDir);
    }
    TState* s = state.get();
    const auto period = options_.ConnectionCheckPeriod;
    const auto idle = options_.IdleWithoutEngine;
    TApplicationLogger* log = settings_.ServerLog;
    // The first pass opens what later passes list the descriptors through, before any client
    // can have taken them all.
    SweepCorbaConnections(s->Port, idle, {}, bounds);
    s->Watch = std::thread([s, period, idle, bounds, log] {
        TCorbaBoundLog boundLog;
        std::chrono::steady_clock::duration wait = period;
        std::unique_lock<std::mutex> lock(s->WatchMutex);
        while (!s->WatchWake.wait_for(lock, wait, [s] { return s->Stopping; })) {
            lock.unlock();
            // A pass that fails (no memory) is followed by the next one soon.
            wait = kCorbaRecheck;
            RunBounded("CORBA: the look at the connections", [&] {
                const TConnectionsAlive alive;
                s->Factory->CheckConnections(std::cref(alive));
                // Connections that made no engine and were silent too long are shut down; an
                // engine's own connection stays however long it is silent.
                const TCorbaSweep swept =
                    SweepCorbaConnections(s->Port, idle, s->Factory->EngineConnections(), bounds);
                if (swept.Silent && log)
                    log->Log(2, "CORBA: " + std::to_string(swept.Silent) +
                                    " connection(s) closed after " + std::to_string(idle.count()) +
                                    " s without a GUI engine");
                boundLog.Note(swept, bounds, log);
                // While a flood comes, look again soon: the broker refuses newcomers until room
                // is made, and the closed ones are given back only once it ends them.
                wait = swept.OverAddress + swept.OverInAll + swept.Stuck + swept.OverThreadShare != 0
                           ? kCorbaRecheck
                           : period;
            });
            lock.lock();
        }
        lock.unlock();
        // A stop writes what the minute has counted so far.
        RunBounded("CORBA: the last count of connections closed", [&] {
            boundLog.Note(TakeCorbaAcceptRefusals(), bounds, log, true);
        });
    });
    state_ = std::move(state);
}

void TCorbaListener::Stop() {
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->WatchMutex);
        state_->Stopping = true;
    }
    state_->WatchWake.notify_all();
    state_->Watch.join();
    // Connections of no GUI engine (floods, half messages) are ended while the broker still
    // runs: its stop would give each of hundreds a second thread to notice the close, and
    // with both on one connection it was seen to run on one already freed. The engines'
    // connections are closed by the stop itself, which tells their clients so.
    RunBounded("CORBA: the connections of no engine ended", [&] {
        const std::vector<std::string> engines = state_->Factory->EngineConnections();
        const auto until = std::chrono::steady_clock::now() + kCorbaDrainBound;
        std::size_t open = 0;
        while ((open = ShutDownCorbaConnections(state_->Port, engines)) != 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kCorbaDrainCheck);
        if (open != 0 && settings_.ServerLog)
            settings_.ServerLog->Log(1, "CORBA: " + std::to_string(open) +
                                            " connection(s) of no GUI engine were still open "
                                            "as the broker stopped");
    });
    try {
        // Destroying the adapters releases every engine object and so ends its session.
        state_->Orb->shutdown(true);
        RemoveCorbaPeerInterceptors();
        state_->Orb->destroy();
    } catch (const CORBA::Exception& e) {
        if (settings_.ServerLog)
            settings_.ServerLog->Log(1, std::string("CORBA shutdown: ") +
                                            (e._name() ? e._name() : "CORBA exception"));
    }
    state_.reset();
    g_running = false;
}

int TCorbaListener::Port() const {
    return state_ ? state_->Port : 0;
}

std::string TCorbaListener::FactoryIOR() const {
    return state_ ? state_->IOR : std::string();
}

void TCorbaListener::CheckEngineConnections() {
    if (!state_)
        return;
    const TConnectionsAlive alive;
    state_->Factory->CheckConnections(std::cref(alive));
}

} // namespace eqir
