/*
 * Drives the CORBA client program as a child process over two pipes. Each call turns its arguments
 * into one tab-separated command line, writes it to the child's stdin and reads one reply line
 * back from the child's stdout. The constructor starts the child and sends "connect" first, so the
 * factory is found before any other call. After that, engines are named by the integer handles
 * that CreateInstance returns. Replies collect in buffer_, because one read may stop mid-line or
 * hold more than one line. Kill and the destructor both reap the child, and after Kill pid_ is -1,
 * so the destructor does not wait a second time.
 */
#include "support/corba_scripted_client.h"

#include "support/child_process.h"
#include "support/corba_client/pipe_protocol.h"

#include "platform/exception.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace eqir::test {
namespace {

/// How long one answer may take before the test fails instead of hanging.
constexpr int ReplyTimeoutMs = 60000;

} // namespace

TCorbaScriptedClient::TCorbaScriptedClient(const std::string& reference,
                                           std::vector<std::string> orbArgs) {
    // This changes SIGPIPE for the whole test program, so a write to a dead client's pipe returns
    // an error that Call reports.
    std::signal(SIGPIPE, SIG_IGN); // a killed client must fail the call, not the test
    int toChild[2], fromChild[2];
    // Not inherited by later children: a client's input must end when this one closes it.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw Exception("pipe failed");
    // The pipes become the child's stdin and stdout. The test's ends are closed in the child, so
    // its stdin sees end of file once in_ is closed here.
    TChildSetup setup;
    setup.DupTo(toChild[0], 0);
    setup.DupTo(fromChild[1], 1);
    setup.Close(toChild[1]);
    setup.Close(fromChild[0]);
    std::vector<std::string> args{EQIR_CORBA_CLIENT};
    args.insert(args.end(), orbArgs.begin(), orbArgs.end());
    pid_ = StartChild(std::move(args), setup);
    // The parent drops the child's ends, so a read on out_ sees end of file once the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    // A reference the client cannot narrow to a factory answers ERR, which Call raises here.
    Call({"connect", reference});
}

TCorbaScriptedClient::~TCorbaScriptedClient() {
    // Stdin is closed first so the child's read loop ends and the wait below returns. Waiting
    // first would block forever.
    if (in_ >= 0)
        close(in_);
    if (pid_ > 0)
        WaitChildExit(pid_);
    if (out_ >= 0)
        close(out_);
}

void TCorbaScriptedClient::Kill() {
    // After Kill pid_ is -1, so a second Kill or the destructor leaves the child alone.
    if (pid_ <= 0)
        return;
    SignalChild(pid_, SIGKILL);
    WaitChildExit(pid_);
    pid_ = -1;
}

// Returns one line without its newline; any bytes after it stay in buffer_ for the next call. Each
// poll waits up to ReplyTimeoutMs afresh, so a reply that arrives in pieces gets the full limit
// for each piece.
std::string TCorbaScriptedClient::ReadLine() {
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        // 0 means the wait timed out and -1 means poll failed; both throw.
        const int ready = poll(&p, 1, ReplyTimeoutMs);
        if (ready <= 0)
            throw Exception("the CORBA client did not answer");
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        // 0 means end of file: the child exited or closed its stdout.
        if (n <= 0)
            throw Exception("the CORBA client has ended");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string TCorbaScriptedClient::Call(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + EscapeField(fields[i]);
    line += '\n';
    // A short write counts as a failure. With SIGPIPE ignored, a dead child makes write return -1.
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw Exception("the CORBA client does not read");
    const std::string reply = ReadLine();
    const auto tab = reply.find('\t');
    const std::string status = reply.substr(0, tab);
    // Only the first field after the status is kept, and a bare "OK" gives an empty value. For an
    // event call, "ERR\tBAD_PARAM" throws "event: BAD_PARAM".
    const std::string value = tab == std::string::npos ? "" : SplitFields(reply.substr(tab + 1)).front();
    if (status != "OK")
        throw Exception(fields.front() + ": " + value);
    return value;
}

int TCorbaScriptedClient::CreateInstance(const std::string& repositoryId) {
    const std::string handle = Call({"create", repositoryId});
    // stoi throws on a reply that is neither "nil" nor a number.
    return handle == "nil" ? -1 : std::stoi(handle);
}

std::string TCorbaScriptedClient::ExecuteEvent(int engine, const std::string& eventName,
                                               const std::string& eventValues,
                                               const std::string& senderClass,
                                               const std::string& senderName,
                                               const std::string& senderType) {
    // The client passes fields two to six to ExecuteEvent in the order they arrive. So sender
    // class, name and type go down the pipe before the event name and values, unlike this method's
    // parameters.
    return Call({"event", std::to_string(engine), senderClass, senderName, senderType, eventName,
                 eventValues});
}

std::string TCorbaScriptedClient::GetFile(int engine, const std::string& fileName,
                                          const std::string& fileType, const std::string& path) {
    return Call({"getfile", std::to_string(engine), fileName, fileType, path});
}

std::string TCorbaScriptedClient::SetFile(int engine, const std::string& fileName,
                                          const std::string& fileType, const std::string& path) {
    return Call({"setfile", std::to_string(engine), fileName, fileType, path});
}

std::string TCorbaScriptedClient::SetFileFilled(int engine, std::size_t length, char fill,
                                                const std::string& fileType,
                                                const std::string& path) {
    // Only the length and one fill character cross the pipe; the client builds the data itself.
    return Call({"setfilefill", std::to_string(engine), std::to_string(length),
                 std::string(1, fill), fileType, path});
}

std::string TCorbaScriptedClient::OnMessage(int engine, const std::string& messageType,
                                            const std::string& paramString) {
    return Call({"onmessage", std::to_string(engine), messageType, paramString});
}

std::string TCorbaScriptedClient::CommandGUIEngine(int engine, const std::string& engineName,
                                                   const std::string& paramString,
                                                   const std::string& idEngine,
                                                   const std::string& command) {
    return Call({"command", std::to_string(engine), engineName, paramString, idEngine, command});
}

std::string TCorbaScriptedClient::GetGUIEngine(int engine) {
    return Call({"getengine", std::to_string(engine)});
}

std::string TCorbaScriptedClient::SetGUIEngine(int engine) {
    return Call({"setengine", std::to_string(engine)});
}

bool CorbaConnectionOpenAt(const std::string& host, int port) {
    // Only IPv4 text is accepted; any other host answers false.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return false;
    char v4[16], mapped[48];
    std::snprintf(v4, sizeof v4, "%08X:%04X", address.s_addr, static_cast<unsigned>(port));
    // The tcp6 table prints an IPv4-mapped address with the IPv4 address as its last eight digits.
    std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF0000%08X:%04X", address.s_addr,
                  static_cast<unsigned>(port));
    // Each table's first line is a header and is skipped. A table that cannot be opened reads as
    // empty.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localField, remoteField, state;
            // "01" is the established state; a listening socket shows "0A" and does not match. The
            // local field is the server's end of the connection.
            if ((fields >> slot >> localField >> remoteField >> state) && state == "01" &&
                (localField == v4 || localField == mapped))
                return true;
        }
    }
    return false;
}

std::string TCorbaScriptedClient::ReferenceHost(int engine) {
    return Call({"host", std::to_string(engine)});
}

std::string TCorbaScriptedClient::GetServerUsersInfo() {
    return Call({"users"});
}

std::string TCorbaScriptedClient::GetUserLog(const std::string& userId) {
    return Call({"log", userId});
}

std::string TCorbaScriptedClient::TerminateUser(const std::string& userId) {
    return Call({"terminate", userId});
}

int CorbaSessionCount(TCorbaScriptedClient& client) {
    const std::string users = client.GetServerUsersInfo();
    int count = 0;
    // The search resumes one character past each marker found, so "A USER_INFO_END B
    // USER_INFO_END" counts 2, and an empty list counts 0.
    for (auto at = users.find("USER_INFO_END"); at != std::string::npos;
         at = users.find("USER_INFO_END", at + 1))
        ++count;
    return count;
}

} // namespace eqir::test
