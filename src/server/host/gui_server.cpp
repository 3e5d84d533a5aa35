/*
 * Brings up the server's listeners from the main configuration and takes them down again. Start
 * reads the address, ports and aliases, then starts the web document server, the SOAP listener and
 * the CORBA broker in that order, writes the bound-ports file, and in foreground mode spawns the
 * activated applications. A listener that cannot start is logged and added to failures_ instead of
 * throwing, so the others still serve. Stop undoes this: it removes the ports file first, then
 * stops web, the applications, CORBA and finally SOAP.
 */
#include "server/host/gui_server.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/replacing_file.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/host/web_documents.h"
#include "server/session/server_application.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace eqir {

// The folders the web handler serves from; the handler holds a raw pointer to this object, which
// only Start replaces.
struct TCustomGUIServer::WebState {
    TWebDocumentFolders Folders;
};

std::string LocalIPv4Address() {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name always
    // ends in a zero byte.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    // A failed lookup or an empty result list falls back to the loopback address.
    if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
        return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(result);
    // Only the first IPv4 entry of the result list is used, even when the host has several
    // addresses.
    return text;
}

TCustomGUIServer::TCustomGUIServer(std::string confFile, TGUIServerHooks hooks)
    : conf_(std::move(confFile)), hooks_(std::move(hooks)) {}

TCustomGUIServer::~TCustomGUIServer() {
    // Stop(true) runs in service mode, so the destructor never signals the started applications.
    if (web_ || soap_ || corba_)
        Stop(true);
    // This also runs when nothing was listening, because WriteBoundPorts writes the file even with
    // no ports in it.
    RemoveBoundPorts();
}

void TCustomGUIServer::Log(int level, const std::string& text) {
    if (hooks_.ServerLog)
        hooks_.ServerLog->Log(level, text);
}

// Returns null and records the reason on any failure, so callers check the pointer rather than
// catch.
std::unique_ptr<TSOAPHttpServer> TCustomGUIServer::StartListener(const std::string& port, bool web) {
    THttpServerOptions options;
    options.Name = web ? "Web document server" : "SOAP listener";
    // A port the system cannot take is refused, never cut to another one that it can.
    const std::optional<std::int32_t> number = TryStrToInt(port);
    // For example, "8080" passes, "abc" and "70000" are refused, and "0" passes, letting the
    // system pick the port.
    if (!number || *number < 0 || *number > 65535) {
        failures_.push_back(options.Name + " not started: \"" + port +
                            "\" is not a port from 1 to 65535 (or 0: one the system picks)");
        Log(1, failures_.back());
        return nullptr;
    }
    options.Port = static_cast<std::uint16_t>(*number);
    const TIniFile ini(conf_);
    // This value is not clamped, so the default 256 becomes 268435456 bytes.
    options.MaxBodyBytes = static_cast<std::size_t>(
        ini.ReadInteger(SectionGeneral, "HttpMaxBodyMB", 256)) * 1024 * 1024;
    options.MaxAnonymousBodyBytes = static_cast<std::size_t>(std::max(
        0, ini.ReadInteger(SectionGeneral, "HttpMaxBodyBeforeLoginKB", 64))) * 1024;
    options.MaxWorkers = static_cast<unsigned>(std::max(1, ini.ReadInteger(SectionGeneral, "SOAPWorkers", 64)));
    // 0 (the default): half the processors.
    options.MaxGatewayWorkers = static_cast<unsigned>(std::max(0, ini.ReadInteger("PMS", "GatewayWorkers", 0)));
    options.IdleSeconds = static_cast<unsigned>(std::max(1, ini.ReadInteger(SectionGeneral, "HttpIdleSeconds", 120)));
    // A value-initialised options object supplies the built-in values for keys the file lacks.
    const THttpServerOptions defaults;
    options.HeadSeconds = static_cast<unsigned>(std::max(
        0, ini.ReadInteger(SectionGeneral, "HttpHeadSeconds", static_cast<int>(defaults.HeadSeconds))));
    options.BodySeconds = static_cast<unsigned>(std::max(
        0, ini.ReadInteger(SectionGeneral, "HttpBodySeconds", static_cast<int>(defaults.BodySeconds))));
    options.BodyBytesPerSecond = static_cast<std::size_t>(std::max(
        1, ini.ReadInteger(SectionGeneral, "HttpBodyBytesPerSecond",
                           static_cast<int>(defaults.BodyBytesPerSecond))));
    options.MaxConnectionsPerAddress = static_cast<std::size_t>(
        std::max(0, ini.ReadInteger(SectionGeneral, "HttpMaxConnectionsPerAddress",
                                    static_cast<int>(defaults.MaxConnectionsPerAddress))));
    options.MaxConnections =
        static_cast<std::size_t>(std::max(0, ini.ReadInteger(SectionGeneral, "HttpMaxConnections", 0)));
    // Unset, the SOAP listener takes half the descriptors, the web documents a quarter.
    if (web && options.MaxConnections == 0)
        options.MaxConnections = std::max<std::size_t>(1, DescriptorLimit() / 4);
    if (hooks_.GatewayEnabled)
        options.GatewayEnabled = hooks_.GatewayEnabled;
    // A local installation is local on the wire too: a client's own word on its address is
    // checked later, the TCP peer here.
    if (IsLocalInstallation(ini.ReadString(SectionGeneral, KeyIPAddress, "")))
        options.AcceptPeer = [](const std::string& peer) {
            return IsLoopbackAddress(peer) || IsOwnAddress(peer);
        };
    options.GatewayPeerAllowed = hooks_.GatewayPeerAllowed;
    auto server = std::make_unique<TSOAPHttpServer>(*hooks_.Soap, options, hooks_.ServerLog);
    if (web) {
        WebState* state = webState_.get();
        server->SetOtherRequestHandler([state](const THttpRequest& r, THttpAnswer& a) {
            // Requests that are not GET return false and are left to the server's other handling.
            return r.Method == "GET" && DoGetDocument(state->Folders, r, a);
        });
    }
    try {
        server->Start();
    } catch (const std::exception& e) {
        // The listener's own reason (a taken port, a privileged one, a wrong address...).
        failures_.push_back(options.Name + " not started on port " + port + ": " + e.what());
        Log(1, failures_.back());
        return nullptr;
    }
    return server;
}

void TCustomGUIServer::Start(bool serviceMode) {
    const TIniFile ini(conf_);
    address_ = ini.ReadString(SectionGeneral, KeyIPAddress, "");
    // With no configured address, the host's own resolved IPv4 address is used.
    if (address_.empty())
        address_ = LocalIPv4Address();
    webPort_ = ini.ReadString(SectionGeneral, KeyWebPort, "80");
    ini.ReadSectionValues("WebAlias", aliases_);
    // Cleared so a second Start reports only its own failures.
    failures_.clear();

    webState_ = std::make_unique<WebState>();
    webState_->Folders.ConfigDir = GetConfigDir();
    webState_->Folders.ApplHome = GetApplHome();
    webState_->Folders.ProgramDir = ExtractFileDir(GetProgramPath());
    webState_->Folders.Aliases = aliases_;
    if (hooks_.HaveApplication)
        webState_->Folders.SoapListenerUrl = [this] {
            // soap_ is read when the lambda is called, not when it is made, so it yields an empty
            // string until the SOAP listener runs.
            return soap_ ? "http://" + address_ + ":" + std::to_string(soap_->Port()) : std::string();
        };

    // The web server starts only when DisableWebServer is exactly "0"; a missing key or any other
    // value leaves it off.
    if (ini.ReadString(SectionGeneral, "DisableWebServer", "") == "0")
        web_ = StartListener(webPort_, true);
    // Links to the documents must carry the port the system picked for a configured 0.
    if (web_ && StrToIntDef(webPort_, -1) == 0)
        webPort_ = std::to_string(web_->Port());
    if (hooks_.Publish)
        hooks_.Publish(address_, webPort_, web_ != nullptr);

    // Unparsable ports fall back to 11000 and 21000. A negative SOAP port survives this step and
    // is refused by StartListener.
    const int corbaPort = StrToIntDef(ini.ReadString(SectionGeneral, KeyCorbaPort, "11000"), 11000);
    const int soapPort = StrToIntDef(ini.ReadString(SectionGeneral, KeySOAPPort, "21000"), 21000);
    soap_ = StartListener(std::to_string(soapPort), false);

    // CORBA starts only when DisableCORBA is "0" (its default is "1") and a factory hook exists.
    if (ini.ReadString(SectionGeneral, "DisableCORBA", "1") == "0" && hooks_.MakeCorba)
        StartCorba(corbaPort);
    boundPortsFile_ = ini.ReadString(SectionGeneral, KeyBoundPortsFile, "");
    // Written after every listener has started, so the file holds the ports actually bound.
    WriteBoundPorts();
    if (!serviceMode)
        StartApplications();
}

namespace {

// Why a TCP port of every address cannot be bound now, empty when it can: the broker names
// only its own exception, not the system's reason.
std::string BindFailure(int port) {
    // Probes with a throwaway socket that is closed at once. SO_REUSEADDR makes a port in
    // TIME_WAIT bind, so the probe fails only when something else holds the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string reason;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        reason = std::strerror(errno);
    ::close(fd);
    return reason;
}

} // namespace

void TCustomGUIServer::StartCorba(int port) {
    // Like an HTTP listener, a broker that cannot start is told and the others serve on.
    try {
        // corba_ is assigned only after Start succeeds, so a broker that threw is dropped.
        auto corba = hooks_.MakeCorba();
        corba->Start(port);
        corba_ = std::move(corba);
    } catch (const std::exception& e) {
        std::string text = e.what();
        // Port 0 is not probed, because any free port would bind.
        if (const std::string reason = port > 0 ? BindFailure(port) : ""; !reason.empty())
            text += " (" + reason + ")";
        Log(1, text);
        failures_.push_back(text);
    }
}

void TCustomGUIServer::WriteBoundPorts() {
    // No file is configured, so nothing is written.
    if (boundPortsFile_.empty())
        return;
    // Only running listeners get a key; a reader treats a missing key as a port that is not bound.
    TMemIniFile ports;
    if (soap_)
        ports.WriteInteger(SectionBoundPorts, KeySOAPPort, soap_->Port());
    if (web_)
        ports.WriteInteger(SectionBoundPorts, KeyWebPort, web_->Port());
    if (corba_)
        ports.WriteInteger(SectionBoundPorts, KeyCorbaPort, corba_->Port());
    // Written whole under another name first: a reader never sees some ports and not others.
    TReplacingFile file(boundPortsFile_);
    // Short-circuits, so a failed Open skips the write and ErrorText reports the first step that
    // failed.
    if (!file.Open() || !file.Write(ports.Text()) || !file.Commit())
        Log(1, "Bound ports not written: " + file.ErrorText());
}

void TCustomGUIServer::RemoveBoundPorts() {
    if (!boundPortsFile_.empty())
        ::unlink(boundPortsFile_.c_str());
    // Cleared so the destructor's later call unlinks nothing.
    boundPortsFile_.clear();
}

void TCustomGUIServer::Stop(bool serviceMode) {
    // The ports file goes first, so no reader sees the ports of listeners being stopped.
    RemoveBoundPorts();
    if (web_) {
        web_->Stop();
        web_.reset();
    }
    if (!serviceMode)
        StopApplications();
    if (corba_) {
        corba_->Stop();
        corba_.reset();
    }
    if (soap_) {
        soap_->Stop();
        soap_.reset();
    }
    // Only the aliases are cleared; webState_ lives until the next Start replaces it.
    aliases_.Clear();
}

std::uint16_t TCustomGUIServer::SoapListenerPort() const { return soap_ ? soap_->Port() : 0; }

std::uint16_t TCustomGUIServer::WebServerPort() const { return web_ ? web_->Port() : 0; }

std::vector<pid_t> TCustomGUIServer::StartedApplications() const {
    std::vector<pid_t> pids;
    for (const auto& app : apps_)
        pids.push_back(app.Pid);
    return pids;
}

void TCustomGUIServer::StartApplications() {
    TStringList entries;
    // Each value in the section names another application's configuration file.
    TIniFile(conf_).ReadSectionValues(SectionApplications, entries);
    for (int i = 0; i < entries.Count(); ++i) {
        const std::string appConf = entries.ValueFromIndex(i);
        // The server's own configuration is skipped, compared without regard to case.
        if (appConf.empty() || SameText(appConf, conf_))
            continue;
        const TIniFile app(appConf);
        const std::string exe = app.ReadString(SectionLocation, KeyExeName, "");
        // An application is started only when it is Activated exactly "1" and its program exists.
        if (app.ReadString(SectionGeneral, KeyActivated, "0") != "1" || !FileExists(exe))
            continue;
        // Started directly, never through a shell; nothing waits for it.
        std::vector<std::string> args = {exe, "/a", "/q"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // A pid is recorded only when the spawn succeeds; the child stays unreaped until
        // StopApplications waits for it.
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
            apps_.push_back({appConf, pid});
        else
            Log(1, "Cannot start application " + exe);
    }
}

void TCustomGUIServer::StopApplications() {
    // Only processes this server started are signalled: they are surely the programs meant.
    const int waitSeconds = TIniFile(conf_).ReadInteger(SectionGeneral, "AppStopTimeout", 10);
    for (const auto& app : apps_) {
        // A failed kill, such as a process already gone, skips the wait.
        if (::kill(app.Pid, SIGTERM) != 0)
            continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(app.Pid, &status, WNOHANG);
            // ECHILD means the child was already reaped, so it counts as ended.
            ended = r == app.Pid || (r < 0 && errno == ECHILD);
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A program that is still running is only logged, not killed harder, and apps_ is cleared
        // regardless.
        if (!ended)
            Log(1, "Application of " + app.Conf + " did not end within " +
                       std::to_string(waitSeconds) + " seconds");
    }
    apps_.clear();
}

} // namespace eqir
