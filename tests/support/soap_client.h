#pragma once
/// A GUI engine speaking SOAP over HTTP to the listener on loopback: Connect, then the
/// session's operations with its session id and request ids, built and read with the
/// program's own envelope code.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// One SOAP answer as the client reads it.
struct TSOAPReply {
    int Status = 0;
    std::string Return;      ///< the return value of a response
    std::string Fault;       ///< the fault text, empty for a response
    std::string SessionId;   ///< the ServerUserID the answer carries
};

class TSOAPClient {
public:
    explicit TSOAPClient(std::uint16_t port, std::string path = "/soap/IIeQIR3Service")
        : port_(port), path_(std::move(path)) {}

    /// "Connect" without a session id; keeps the id of the answer.
    TSOAPReply Connect();
    /// Any method with parameters; the request id is a new one unless given.
    TSOAPReply Call(const std::string& method,
                    std::vector<std::pair<std::string, std::string>> params,
                    std::string requestId = {});
    TSOAPReply ExecuteEvent(const std::string& event, const std::string& valuesText,
                            std::string requestId = {});
    TSOAPReply GetFile(const std::string& fileName, const std::string& fileType,
                       const std::string& path);
    TSOAPReply SetFile(std::string fileName, const std::string& fileType,
                       const std::string& path);
    /// The envelope text Call would send (for tests that send it themselves).
    std::string RequestBody(const std::string& method,
                            const std::vector<std::pair<std::string, std::string>>& params,
                            const std::string& requestId);
    /// Reads an answer body.
    static TSOAPReply ReadReply(int status, const std::string& body);

    std::string SessionId;
    /// The loopback address the client connects from; empty: the system's choice.
    std::string SourceAddress;
    /// How long an answer may stay silent before the call ends without one (status 0).
    int SilenceMs = 10000;

private:
    /// RequestBody that takes the parameters' values instead of copying them.
    std::string TakeRequestBody(const std::string& method,
                                std::vector<std::pair<std::string, std::string>>&& params,
                                const std::string& requestId);

    std::uint16_t port_;
    std::string path_;
    int nextRequest_ = 1;
};

} // namespace eqir::test
