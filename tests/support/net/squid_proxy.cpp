/*
 * Builds a squid configuration in the given folder, together with a password file holding an APR1
 * hash from the openssl command and a hosts file. It adds the Basic and NTLM helpers when asked
 * and denies every request without proxy credentials. Squid then runs in the foreground as a child
 * process, and the constructor waits until its port accepts connections. The port is chosen by
 * FreePort because the configuration needs a fixed number. The destructor ends squid with SIGTERM
 * and reaps it, and AccessLog reads squid's log from the same folder.
 */
#include "support/net/squid_proxy.h"

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace eqir::test {

namespace {

constexpr const char* SquidProgram = "/usr/sbin/squid";
constexpr const char* HelperFolder = "/usr/lib/squid/";

/// A free loopback port: squid cannot be given port 0 and tell which it took.
unsigned short FreePort() {
    // The socket is bound to port 0 and never listens. It is closed before returning, so squid can
    // bind the same number.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Accepts(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool TSquidProxy::Available() {
    // X_OK tests whether the calling user may execute the program.
    return ::access(SquidProgram, X_OK) == 0;
}

TSquidProxy::TSquidProxy(const std::string& folder, const TOptions& options) : folder_(folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder_);
    // squid drops to its own user: it must reach the test's folder and write into its own.
    ::chmod(fs::path(folder_).parent_path().c_str(), 0711);
    ::chmod(folder_.c_str(), 0777);
    // Trailing newline characters are stripped from the command output, so the passwd line is
    // exactly "user:hash".
    std::string hash = ProgramOutput({"openssl", "passwd", "-apr1", options.Password});
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    // With the default options this line is "alice:" followed by the hash of "wonderland".
    std::ofstream(folder_ + "/passwd") << options.User << ":" << hash << "\n";
    // The Hosts text follows the address as written, so a space-separated list maps every listed
    // name to 127.0.0.1.
    std::ofstream(folder_ + "/hosts") << "127.0.0.1 " << options.Hosts << "\n";
    port_ = FreePort();
    // The port, pid file, logs, core files and hosts file all point into the folder, and caching
    // is turned off. "shutdown_lifetime 0 seconds" makes SIGTERM end squid without a grace period.
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\n" + "pid_filename " +
                       folder_ + "/squid.pid\n" + "cache_log " + folder_ + "/cache.log\n" +
                       "access_log stdio:" + folder_ + "/access.log squid\n" +
                       "cache_store_log none\n"
                       "cache deny all\n"
                       "cache_mem 8 MB\n"
                       "coredump_dir " +
                       folder_ + "\n" + "hosts_file " + folder_ + "/hosts\n" +
                       "dns_nameservers 127.0.0.1\n"
                       "shutdown_lifetime 0 seconds\n"
                       "netdb_filename none\n"
                       "pinger_enable off\n";
    if (options.NTLM) {
        conf += std::string("auth_param ntlm program ") + HelperFolder + "ntlm_fake_auth\n" +
                "auth_param ntlm children 2\n";
    }
    if (options.Basic) {
        conf += std::string("auth_param basic program ") + HelperFolder + "basic_ncsa_auth " +
                folder_ + "/passwd\n" + "auth_param basic children 2\n" +
                "auth_param basic realm eqir-test\n";
    }
    // These rules come last, after the helpers they depend on, and deny every request that carries
    // no proxy credentials.
    conf += "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n"
            "http_access deny all\n";
    std::ofstream(folder_ + "/squid.conf") << conf;
    // The files are made world-readable so that squid can read them after dropping to its own
    // user.
    for (const char* name : {"passwd", "hosts", "squid.conf"}) {
        ::chmod((folder_ + "/" + name).c_str(), 0644);
    }

    // -N keeps squid in the foreground, so the child pid is squid itself and can be signalled and
    // reaped.
    std::vector<std::string> args = {SquidProgram, "-N", "-f", folder_ + "/squid.conf"};
    TChildSetup setup;
    // stdin comes from /dev/null, and stdout and stderr both go to squid.out for the failure
    // message.
    setup.Open(0, "/dev/null", O_RDONLY, 0);
    const std::string output = folder_ + "/squid.out";
    setup.Open(1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setup.DupTo(1, 2);
    pid_ = StartChild(std::move(args), setup);
    // The error message includes squid.out and cache.log, which together show why squid did not
    // come up.
    if (!WaitUntil([&] { return Accepts(port_); })) {
        throw std::runtime_error("squid did not start: " + ReadFileBytes(output) +
                                 ReadFileBytes(folder_ + "/cache.log"));
    }
}

TSquidProxy::~TSquidProxy() {
    // A positive pid means a child was started, so there is something to stop.
    if (pid_ > 0) {
        SignalChild(pid_, SIGTERM);
        WaitChildExit(pid_);
    }
}

std::string TSquidProxy::AccessLog() const {
    return ReadFileBytes(folder_ + "/access.log");
}

} // namespace eqir::test
