#pragma once
/// A GUI engine over CORBA for tests, run as a child process so that a test can cut its
/// connection by killing it. Each call waits for the child's answer.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir::test {

class TCorbaScriptedClient {
public:
    /// Starts the client and finds the factory at `reference` (corbaloc or IOR text).
    /// `orbArgs` go to the client's broker (by default its strings are UTF-8).
    explicit TCorbaScriptedClient(const std::string& reference,
                                  std::vector<std::string> orbArgs = {"-ORBnativeCharCodeSet",
                                                                      "UTF-8"});
    /// Ends the client (closing its input) and reaps it.
    ~TCorbaScriptedClient();
    TCorbaScriptedClient(const TCorbaScriptedClient&) = delete;
    TCorbaScriptedClient& operator=(const TCorbaScriptedClient&) = delete;

    /// A handle of the engine made by CreateInstance; -1 for a nil reference.
    int CreateInstance(const std::string& repositoryId);
    std::string ExecuteEvent(int engine, const std::string& eventName,
                             const std::string& eventValues, const std::string& senderClass = "",
                             const std::string& senderName = "",
                             const std::string& senderType = "");
    std::string GetFile(int engine, const std::string& fileName, const std::string& fileType,
                        const std::string& path);
    std::string SetFile(int engine, const std::string& fileName, const std::string& fileType,
                        const std::string& path);
    /// SetFile with `length` times `fill` as the data, made by the client itself.
    std::string SetFileFilled(int engine, std::size_t length, char fill,
                              const std::string& fileType, const std::string& path);
    std::string OnMessage(int engine, const std::string& messageType,
                          const std::string& paramString);
    std::string CommandGUIEngine(int engine, const std::string& engineName,
                                 const std::string& paramString, const std::string& idEngine,
                                 const std::string& command);
    /// "<result>|<self|other|nil>|<IDEngine after the call>".
    std::string GetGUIEngine(int engine);
    std::string SetGUIEngine(int engine);
    /// The address the engine's reference names.
    std::string ReferenceHost(int engine);
    std::string GetServerUsersInfo();
    std::string GetUserLog(const std::string& userId);
    std::string TerminateUser(const std::string& userId);

    /// Sends one command; returns the value of an "OK" reply and raises eqir::Exception with
    /// the exception name of an "ERR" reply.
    std::string Call(const std::vector<std::string>& fields);
    /// Kills the client at once (its connection is cut by the kernel) and reaps it.
    void Kill();

private:
    std::string ReadLine();

    pid_t pid_ = -1;
    int in_ = -1;  // the child's stdin
    int out_ = -1; // the child's stdout
    std::string buffer_;
};

/// Whether the kernel lists an established connection whose server end is `host`:`port` (an
/// IPv4 address, also in its IPv4-mapped form, as a dual-stack listener has it): how a test
/// sees a client's broker close a connection.
bool CorbaConnectionOpenAt(const std::string& host, int port);

/// The sessions the server lists to `client` (GetServerUsersInfo).
int CorbaSessionCount(TCorbaScriptedClient& client);

} // namespace eqir::test
