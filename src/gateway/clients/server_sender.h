#pragma once
/// The start of the event-values text of an event the gateway sends to a form application as
/// its GUI engine: the sender item and, for the events that open a session, who is asking.

#include "foundation/memory_text_stream.h"

#include <functional>
#include <string>

namespace eqir {

/// The machine and user a session-opening event introduces.
struct TSenderIdentity {
    std::string IPAddress;
    std::string WinUserName;
    std::string WinDomainName;
};

/// This machine's address; "username" of the environment (any case), else the effective login
/// name, followed by "(" full name ")" when one is known; "userdomain" of the environment.
TSenderIdentity CurrentSenderIdentity();

class TServerSender {
public:
    using TIdentitySource = std::function<TSenderIdentity()>;

    /// The identity comes from `identity` (tests), else from `CurrentSenderIdentity`.
    explicit TServerSender(std::string eventName, TIdentitySource identity = {});
    virtual ~TServerSender() = default;

    /// Appends "{", ";", "Sender", the sender name, ";" and, for "Client.OnClientInit" and
    /// "Client.OnPMSCommand" (any case), the items "IPAddress", "WinUserName" and
    /// "WinDomainName", each followed by ";". Nothing for an empty event name.
    void WriteEventHeader();

    const std::string& EventName() const { return eventName_; }
    /// The lines written so far; the caller appends its items and the closing lines.
    TMemoryTextStream& Message() { return message_; }

    std::string SenderName = "Client";
    std::string SenderClass = "TClient";

private:
    void WriteItem(const std::string& name, const std::string& value);

    std::string eventName_;
    TIdentitySource identity_;
    TMemoryTextStream message_;
};

} // namespace eqir
