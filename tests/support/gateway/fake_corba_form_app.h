#pragma once
/// A fake form-editing application's CORBA server in this process: an engine factory under
/// a chosen object key on loopback and one GUI engine that records every call in order and
/// answers scripted return texts. The process's broker is started listening when absent.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

struct TFakeCorbaCall {
    std::string Method;
    /// Parameters in the order of the operation.
    std::vector<std::pair<std::string, std::string>> Params;
};

class TFakeCorbaFormApp {
public:
    /// The factory also confirms `extraRepositoryId` (the id of another engine kind's factory).
    explicit TFakeCorbaFormApp(std::string objectKey = "FGUIEngineFactory",
                               std::string extraRepositoryId = "");
    ~TFakeCorbaFormApp();
    TFakeCorbaFormApp(const TFakeCorbaFormApp&) = delete;
    TFakeCorbaFormApp& operator=(const TFakeCorbaFormApp&) = delete;

    /// "inet:127.0.0.1:<port>" of the broker.
    std::string Address() const;
    int Port() const;
    void Script(std::vector<std::string> returns);
    std::vector<TFakeCorbaCall> Calls() const;
    /// Runs for every call as it is recorded (under the fake's lock); set before calls arrive.
    void SetOnCall(std::function<void(const TFakeCorbaCall&)> onCall);
    /// Repository ids the factory was asked for, in order.
    std::vector<std::string> Created() const;
    /// The engine goes away: later calls on it fail.
    void DropEngine();

    struct TState;

private:
    std::shared_ptr<TState> state_;
    void* factory_ = nullptr; // the factory servant, kept alive by the broker
    std::string objectKey_;
};

} // namespace eqir::test
