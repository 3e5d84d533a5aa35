#pragma once
/// A fake form-editing application's SOAP server on the project's own SOAP listener
/// (loopback, port 0): it records every call in order and answers scripted return texts,
/// or a fault, or an empty body, as the test switches it.

#include "server/soap/soap_http_server.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// One call as the fake received it.
struct TFakeFormCall {
    std::string Method;
    std::string ServerUserID;
    /// Parameters in the order of the request.
    std::vector<std::pair<std::string, std::string>> Params;
    std::string ContentType;
    std::string Version;
    std::string Host;

    std::string Param(const std::string& name) const;
};

class TFakeFormApp final : private ISOAPRequestProcessor {
public:
    /// The session id the fake gives in every answer.
    static constexpr const char* SessionId = "FAKEFORMSESSION0001";

    enum class TMode { Answer, Fault, EmptyBody };

    TFakeFormApp();
    ~TFakeFormApp() override;

    std::uint16_t Port() const { return server_->Port(); }
    /// Return texts of the next calls in order; "" once they are used up.
    void Script(std::vector<std::string> returns);
    void SetMode(TMode mode);
    /// Closes the listener: later posts are refused.
    void Stop() { server_->Stop(); }
    std::vector<TFakeFormCall> Calls() const;
    /// Runs for every call as it is recorded (under the fake's lock).
    std::function<void(const TFakeFormCall&)> OnCall;

private:
    THttpAnswer Process(const THttpRequest& request) override;
    THttpAnswer Fault(const THttpRequest& request, const std::string& message) override;

    mutable std::mutex mutex_;
    std::vector<TFakeFormCall> calls_;
    std::deque<std::string> returns_;
    TMode mode_ = TMode::Answer;
    std::unique_ptr<TSOAPHttpServer> server_;
};

} // namespace eqir::test
