/*
 * Builds the opening lines of an event's event-values text: "{" and ";", the sender item and, only
 * for the two session-opening events, the machine and user identity. Each item is three lines: the
 * name, the value flattened to one line, then ";".
 */
#include "gateway/clients/server_sender.h"

#include "foundation/local_host.h"
#include "foundation/version_info.h"
#include "platform/sysutils.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace eqir {
namespace {

/// One value per line: control characters in a value must not add lines to the message.
std::string OneLine(std::string value) {
    // Control characters below 0x20 and DEL become spaces, so "a\r\nb" is written as "a  b" on one
    // line.
    std::replace_if(
        value.begin(), value.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return value;
}

std::string EffectiveLoginName() {
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r needs caller storage for the entry's strings; on an error, a too small buffer or
    // no entry for the effective uid the name is empty.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return found->pw_name ? found->pw_name : "";
}

bool OpensSession(const std::string& eventName) {
    return SameText(eventName, "Client.OnClientInit") || SameText(eventName, "Client.OnPMSCommand");
}

} // namespace

TSenderIdentity CurrentSenderIdentity() {
    TSenderIdentity identity;
    identity.IPAddress = GetLocalHostAddress();
    identity.WinUserName = GetEnvironmentAnyCase("username");
    if (identity.WinUserName.empty())
        identity.WinUserName = EffectiveLoginName();
    const std::string fullName = GetWindowsUserFullName();
    if (!fullName.empty())
        identity.WinUserName += "(" + fullName + ")";
    identity.WinDomainName = GetEnvironmentAnyCase("userdomain");
    return identity;
}

TServerSender::TServerSender(std::string eventName, TIdentitySource identity)
    : eventName_(std::move(eventName)), identity_(std::move(identity)) {}

void TServerSender::WriteItem(const std::string& name, const std::string& value) {
    message_.WriteLine(name);
    message_.WriteLine(OneLine(value));
    message_.WriteLine(";");
}

void TServerSender::WriteEventHeader() {
    if (eventName_.empty())
        return;
    message_.WriteLine("{");
    message_.WriteLine(";");
    WriteItem("Sender", SenderName);
    if (!OpensSession(eventName_))
        return;
    // The identity is fetched only here, so other events never call the source or query the
    // system.
    const TSenderIdentity identity = identity_ ? identity_() : CurrentSenderIdentity();
    WriteItem("IPAddress", identity.IPAddress);
    WriteItem("WinUserName", identity.WinUserName);
    WriteItem("WinDomainName", identity.WinDomainName);
}

} // namespace eqir
