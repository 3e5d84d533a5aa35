/*
 * Builds and reads SOAP messages for the GUI engine service over raw HTTP. TakeRequestBody fills a
 * Te3SOAPParser with the namespace, method, session id, request id and parameters and builds the
 * envelope; Call posts it with a SOAPAction header on a new connection per call, and ReadReply
 * parses the answer. SessionId goes with every call; Connect clears it, then takes it from the
 * reply. Request ids count up from nextRequest_ when a call gives none.
 */
#include "support/soap_client.h"

#include "server/soap/soap_parser.h"
#include "support/raw_http_client.h"

namespace eqir::test {

std::string TSOAPClient::RequestBody(const std::string& method,
                                     const std::vector<std::pair<std::string, std::string>>& params,
                                     const std::string& requestId) {
    // Copies the parameters so that the shared builder can move their values into the message.
    return TakeRequestBody(method, std::vector(params), requestId);
}

std::string TSOAPClient::TakeRequestBody(const std::string& method,
                                         std::vector<std::pair<std::string, std::string>>&& params,
                                         const std::string& requestId) {
    Te3SOAPParser message;
    message.Namespace = GUIEngineServiceNamespace;
    message.MethodName = method;
    message.ServerUserID = SessionId;
    message.RequestID = requestId;
    // Parameters are put in the order given, their values moved out.
    for (auto& [name, value] : params)
        message.Params.PutValue(name, std::move(value));
    return message.BuildEnvelope();
}

TSOAPReply TSOAPClient::ReadReply(int status, const std::string& body) {
    TSOAPReply reply;
    reply.Status = status;
    // Only a 200 answer is parsed; otherwise just Status is set and the other fields stay empty.
    if (status != 200)
        return reply;
    Te3SOAPParser message;
    message.ParseEnvelope(body);
    reply.Return = std::move(message.ReturnValue);
    reply.Fault = message.FaultString;
    reply.SessionId = message.ServerUserID;
    return reply;
}

TSOAPReply TSOAPClient::Call(const std::string& method,
                             std::vector<std::pair<std::string, std::string>> params,
                             std::string requestId) {
    // A request id the caller gives is used as it is and does not advance the counter.
    if (requestId.empty())
        requestId = std::to_string(nextRequest_++);
    // A new connection per call, from SourceAddress, with the configured SilenceMs.
    RawHttpClient http(port_, SourceAddress);
    http.SilenceMs = SilenceMs;
    const std::string body = TakeRequestBody(method, std::move(params), requestId);
    http.Send(PostHead(path_, body.size(),
                       "SOAPAction: \"" + std::string(GUIEngineServiceNamespace) + "#" + method + "\"\r\n"),
              body);
    const RawHttpAnswer answer = http.Read();
    return ReadReply(answer.Status, answer.Body);
}

TSOAPReply TSOAPClient::Connect() {
    // Cleared first so the Connect request carries no session id; afterwards it holds the reply's
    // id, empty when the answer was not 200.
    SessionId.clear();
    TSOAPReply reply = Call("Connect", {});
    SessionId = reply.SessionId;
    return reply;
}

TSOAPReply TSOAPClient::ExecuteEvent(const std::string& event, const std::string& valuesText,
                                     std::string requestId) {
    // The sender fields go out empty; only the event name and its values text vary.
    return Call("ExecuteEvent",
                {{"SenderClass", ""}, {"SenderName", ""}, {"SenderType", ""},
                 {"EventName", event}, {"EventValues", valuesText}},
                std::move(requestId));
}

TSOAPReply TSOAPClient::GetFile(const std::string& fileName, const std::string& fileType,
                                const std::string& path) {
    return Call("GetFile", {{"FileName", fileName}, {"FileType", fileType}, {"Path", path}});
}

// The file name is taken by value and moved into the parameters.
TSOAPReply TSOAPClient::SetFile(std::string fileName, const std::string& fileType,
                                const std::string& path) {
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("FileName", std::move(fileName)); // an upload, taken as it is
    params.emplace_back("FileType", fileType);
    params.emplace_back("Path", path);
    return Call("SetFile", std::move(params));
}

} // namespace eqir::test
