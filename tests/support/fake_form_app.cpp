/*
 * Runs a loopback SOAP listener whose Process turns each request into a TFakeFormCall, records it,
 * and answers from the scripted queue or the current mode. Script, SetMode and Calls share mutex_
 * with Process, so a test may change them while calls arrive. Fault answers errors at the listener
 * level with a status-500 fault envelope.
 */
#include "support/fake_form_app.h"

#include "server/soap/soap_parser.h"

namespace eqir::test {

// Gives the first parameter with that name, or "" when there is none, so a missing parameter and
// an empty one look the same.
std::string TFakeFormCall::Param(const std::string& name) const {
    for (const auto& [key, value] : Params)
        if (key == name)
            return value;
    return {};
}

TFakeFormApp::TFakeFormApp() {
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.IoThreads = 2;
    // The cast picks the privately inherited ISOAPRequestProcessor base, which only the class
    // itself can reach.
    server_ =
        std::make_unique<TSOAPHttpServer>(static_cast<ISOAPRequestProcessor&>(*this), options);
    server_->Start();
}

TFakeFormApp::~TFakeFormApp() {
    server_->Stop();
}

void TFakeFormApp::Script(std::vector<std::string> returns) {
    std::lock_guard lock(mutex_);
    returns_.assign(returns.begin(), returns.end());
}

void TFakeFormApp::SetMode(TMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

std::vector<TFakeFormCall> TFakeFormApp::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

THttpAnswer TFakeFormApp::Process(const THttpRequest& request) {
    Te3SOAPParser in;
    in.ParseEnvelope(request.Body);
    TFakeFormCall call;
    call.Method = in.MethodName;
    call.ServerUserID = in.ServerUserID;
    // The request id travels as an element of its own, not a parameter of the call.
    for (int i = 0; i < in.Params.Count(); ++i)
        if (in.Params.Names(i) != "RequestID")
            call.Params.emplace_back(in.Params.Names(i), in.Params.ValueFromIndex(i));
    call.ContentType = request.ContentType;
    call.Version = request.Version;
    call.Host = request.Host;

    Te3SOAPParser out;
    out.Namespace = GUIEngineServiceNamespace;
    out.MethodName = in.MethodName;
    out.ServerUserID = SessionId;
    THttpAnswer answer;
    // The lock is held until return, so OnCall runs under it and must not call Calls, Script or
    // SetMode on the same mutex.
    std::lock_guard lock(mutex_);
    if (OnCall)
        OnCall(call);
    calls_.push_back(std::move(call));
    // The call is still recorded, but the answer keeps its default, empty body.
    if (mode_ == TMode::EmptyBody)
        return answer;
    if (mode_ == TMode::Fault) {
        out.FaultString = "Scripted fault";
    } else {
        // Fault mode leaves the queue untouched; Script({"a"}) followed by two calls answers "a",
        // then "".
        out.SetReturn(returns_.empty() ? std::string() : returns_.front());
        if (!returns_.empty())
            returns_.pop_front();
    }
    answer.Body = out.BuildEnvelope();
    return answer;
}

THttpAnswer TFakeFormApp::Fault(const THttpRequest&, const std::string& message) {
    Te3SOAPParser out;
    out.Namespace = GUIEngineServiceNamespace;
    out.FaultString = message;
    THttpAnswer answer;
    answer.Status = 500;
    answer.Body = out.BuildEnvelope();
    return answer;
}

} // namespace eqir::test
