/*
 * Checks that TServerSender writes an event header and that the identity helpers give sensible
 * values. The header is always "{", ";", then the Sender/Client pair closed by ";". Only the
 * events Client.OnPMSCommand and Client.OnClientInit, matched in any letter case, add the IP
 * address, user name and domain pairs, each closed by ";". The Header helper builds a sender
 * around a fixed identity, writes only the header and copies its lines out for comparison. Further
 * tests cover how CurrentSenderIdentity falls back from environment variables to the login name,
 * and the dotted form of the local address.
 */
#include "gateway/clients/server_sender.h"

#include "foundation/local_host.h"
#include "foundation/version_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace eqir {
namespace {

using Lines = std::vector<std::string>;

// The lambda captures the identity by value, so the sender's identity provider returns these
// fields every time it is asked.
Lines Header(const std::string& eventName, const TSenderIdentity& identity) {
    TServerSender sender(eventName, [identity] { return identity; });
    sender.WriteEventHeader();
    Lines lines;
    // Lines are copied into a std::vector so EXPECT_EQ can compare whole headers and print both
    // sides on a mismatch.
    const TStringList& list = sender.Message().Lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list[i]);
    return lines;
}

// What any event outside the two session events gets: the opening brace and the Sender/Client
// pair, with no identity items.
const Lines SenderOnly = {"{", ";", "Sender", "Client", ";"};

struct SenderCase {
    const char* eventName;
    TSenderIdentity identity;
    Lines expected;
};

TEST(TServerSender, WritesTheSenderAndForSessionEventsTheIdentity) {
    const TSenderIdentity full{"192.0.2.7", "filer(Ann Filer)", "OFFICE"};
    const Lines withFull = {
        "{",         ";", "Sender",      "Client",           ";", "IPAddress",
        "192.0.2.7", ";", "WinUserName", "filer(Ann Filer)", ";", "WinDomainName",
        "OFFICE",    ";"};
    // The event name must match exactly apart from case, so the trailing X falls back to the
    // sender-only header. An empty name writes no lines at all. Empty identity fields still write
    // their keys, with empty values.
    const SenderCase cases[] = {
        {"Client.OnPMSCommand", full, withFull},
        {"client.onpmscommand", full, withFull},
        {"Client.OnClientInit", full, withFull},
        {"CLIENT.ONCLIENTINIT", full, withFull},
        {"Client.OnDestroy", full, SenderOnly},
        {"Client.OnPMSCommandX", full, SenderOnly},
        {"", full, {}},
        {"Client.OnPMSCommand",
         {"192.0.2.7", "filer", ""},
         {"{", ";", "Sender", "Client", ";", "IPAddress", "192.0.2.7", ";", "WinUserName", "filer",
          ";", "WinDomainName", "", ";"}},
        {"Client.OnPMSCommand",
         {"", "", ""},
         {"{", ";", "Sender", "Client", ";", "IPAddress", "", ";", "WinUserName", "", ";",
          "WinDomainName", "", ";"}},
        // A value cannot add lines to the message.
        {"Client.OnPMSCommand",
         {"10.0.0.1", "a\r\n;\r\nInjected", "D\tOM"},
         {"{", ";", "Sender", "Client", ";", "IPAddress", "10.0.0.1", ";", "WinUserName",
          "a  ;  Injected", ";", "WinDomainName", "D OM", ";"}},
    };
    // The event name is streamed into each failure so the failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(Header(c.eventName, c.identity), c.expected) << c.eventName;
}

// The header leaves the message open. The caller adds its own item pairs, the ";" after them and
// the closing "}".
TEST(TServerSender, CallerAppendsItsItemsAfterTheHeader) {
    TServerSender sender("Client.OnDestroy");
    sender.WriteEventHeader();
    sender.Message().WriteLine("CommandLine");
    sender.Message().WriteLine("/close");
    sender.Message().WriteLine(";");
    sender.Message().WriteLine("}");
    // Both sides go through TStringList::Text, so line endings are joined the same way on each
    // side.
    EXPECT_EQ(
        sender.Message().Lines.Text(),
        TStringList("{\r\n;\r\nSender\r\nClient\r\n;\r\nCommandLine\r\n/close\r\n;\r\n}").Text());
}

// Every case spelling of each variable is cleared first, so only the mixed-case UserName and the
// upper-case USERDOMAIN are set. The lookup is therefore expected to ignore case.
TEST(CurrentSenderIdentity, EnvironmentInAnyCaseThenLoginName) {
    ::unsetenv("username");
    ::unsetenv("USERNAME");
    ::unsetenv("userdomain");
    ::unsetenv("USERDOMAIN");
    ::setenv("UserName", "envuser", 1);
    ::setenv("USERDOMAIN", "ENVDOM", 1);
    const std::string fullName = GetWindowsUserFullName();
    // When a full name is known, the user name becomes "name(full name)". With no full name there
    // is no suffix.
    const std::string suffix = fullName.empty() ? "" : "(" + fullName + ")";
    TSenderIdentity identity = CurrentSenderIdentity();
    EXPECT_EQ(identity.WinUserName, "envuser" + suffix);
    EXPECT_EQ(identity.WinDomainName, "ENVDOM");
    EXPECT_EQ(identity.IPAddress, GetLocalHostAddress());

    ::unsetenv("UserName");
    ::unsetenv("USERDOMAIN");
    // With the variables gone, the user name must still be non-empty and differ from the
    // environment value, because it comes from the login name. The domain has no fallback and is
    // empty.
    identity = CurrentSenderIdentity();
    EXPECT_FALSE(identity.WinUserName.empty());
    EXPECT_NE(identity.WinUserName, "envuser" + suffix);
    EXPECT_EQ(identity.WinDomainName, "");
}

// An empty address is allowed. Anything else may hold only digits and dots, with exactly three
// dots.
TEST(GetLocalHostAddress, IsEmptyOrADottedIPv4Address) {
    const std::string address = GetLocalHostAddress();
    if (!address.empty()) {
        int dots = 0;
        for (char c : address) {
            ASSERT_TRUE(c == '.' || (c >= '0' && c <= '9')) << address;
            dots += c == '.';
        }
        EXPECT_EQ(dots, 3) << address;
    }
}

} // namespace
} // namespace eqir
