// The fixed start-up and message events of a session, served by the application object.

#include "foundation/config.h"
#include "foundation/sha1.h"
#include "foundation/version_info.h"
#include "multilang/language_table.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server/session/server_application.h"

namespace eqir {

namespace {

// Section of the configuration file that holds the updater's three marks and its expected SHA-256
// digest.
constexpr const char* StartupSectionVersions = "Versions";

/// Marks of the program's maker that an updater's version block must carry; settings in
/// [Versions] with these defaults.
constexpr const char* DefaultDescriptionMark = "eQIR";
constexpr const char* DefaultCompanyMark = "E-MURAVELO";
constexpr const char* DefaultSoftwareIDMark = "EQIR3";

// Builds the log line for an exception caught in a named handler: where "UsersOnMessage" and
// message "x" give "Error in UsersOnMessage : x".
std::string StartupErrorIn(std::string_view where, std::string_view message) {
    return "Error in " + std::string(where) + " : " + std::string(message);
}

} // namespace

bool IsLocalInstallation(const std::string& setting) {
    const std::string s = Trim(setting);
    return SameText(s, "127.0.0.1") || SameText(s, "localhost");
}

// When ClientVersions is set it is searched as text: "*" accepts any client, an empty client
// version is outdated, and a client version found anywhere in it passes. Without the setting, only
// a ServerVersion higher than the client's makes the client outdated.
bool TServerApplication::IsOutdated(const std::string& clientVersion) const {
    if (!ClientVersions.empty()) {
        if (Trim(ClientVersions) == "*")
            return false;
        return clientVersion.empty() || ClientVersions.find(clientVersion) == std::string::npos;
    }
    // Part by part as numbers: 3.0.10.0 is newer than 3.0.9.0.
    return CompareVersions(ServerVersion, clientVersion) > 0;
}

// Returns the updater's path, or an empty string as soon as any check fails: an update directory,
// a file named tc.exe in any letter case, a version block whose file version equals ServerVersion,
// the three marks, and a matching SHA-256 digest.
std::string TServerApplication::CheckedUpdaterFile() {
    const std::string updateDir = GetUpdateDir();
    if (updateDir.empty())
        return {};
    const std::optional<std::string> file = FindFileAnyCase(updateDir, "tc.exe");
    if (!file)
        return {};
    const std::string conf = GetConfFileName();
    const TVersionInfo info(*file);
    if (!info.Valid() || info.GetFileVersion() != ServerVersion)
        return {};
    // A mark counts only when it is non-empty and contained in the value, so setting one of these
    // keys to an empty string in [Versions] withholds the updater.
    auto carries = [&](const std::string& value, const char* key, const char* def) {
        const std::string mark = IniReadString(conf, StartupSectionVersions, key, def);
        return !mark.empty() && value.find(mark) != std::string::npos;
    };
    if (!carries(info.GetFileDescription(), "UpdaterDescriptionMark", DefaultDescriptionMark) ||
        !carries(info.GetCompanyName(), "UpdaterCompanyMark", DefaultCompanyMark) ||
        !carries(info.GetVersionString("SoftwareID"), "UpdaterSoftwareIDMark",
                 DefaultSoftwareIDMark))
        return {};
    // The version block can be forged; only the published digest makes the file trusted.
    const std::string expected = Trim(IniReadString(conf, StartupSectionVersions, "UpdaterSHA256"));
    // A missing UpdaterSHA256 setting alone withholds the updater; the hex digests compare without
    // regard to letter case.
    if (expected.empty() || !SameText(expected, SHA256FileHex(*file))) {
        Log(1, "Updater " + *file +
                   " not offered: its SHA-256 does not match [Versions] "
                   "UpdaterSHA256");
        return {};
    }
    return *file;
}

// The session language is set first, from the client's Language input with English as fallback,
// and then the warning is shown; nothing here logs the session in.
void TServerApplication::RefuseClient(TServerUser& user, const std::string& key,
                                      const std::string& text) {
    user.SetLanguage(LanguageIdByCodeDef(user.GetInputStr("Language"), EnglishId));
    user.ShowMessage(key, "Warning", 15, "", "&Ok", "0", text);
}

// Handles a client's start-up: a local installation's addresses are checked, then a current client
// is logged in, an outdated one is sent the checked updater, or the client is refused. Each branch
// returns after its own outputs, and only the first one calls LoggedIn.
void TServerApplication::ClientInit(TServerUser& user) {
    if (user.IPAddress.empty())
        user.IPAddress = user.GetInputStr("IPAddress");

    // Only a configured address makes the installation local: the host name's address, the
    // default of the links, is loopback on many machines that serve remote engines.
    const std::string setting = IniReadString(GetConfFileName(), SectionGeneral, KeyIPAddress, "");
    if (IsLocalInstallation(setting)) {
        // The reported address is the client's word; the transport's peer is not.
        const bool reportedLocal = SameText(user.IPAddress, LocalIPv4Address());
        const bool peerLocal =
            IsLoopbackAddress(user.PeerAddress()) || IsOwnAddress(user.PeerAddress());
        // Both tests must hold. For example, a client that reports the local IPv4 address over a
        // remote connection is refused. Only a failing peer address is logged.
        if (!reportedLocal || !peerLocal) {
            if (!peerLocal)
                Log(1, "UID: " + user.UserID + " refused: peer address \"" + user.PeerAddress() +
                           "\" is not local");
            RefuseClient(user, "TServerUser.OnClientInit.LocalInstallation",
                         "It is impossible to connect to the eQIR3 server! Please check your "
                         "settings.");
            return;
        }
    }

    if (user.ClientVersion.empty())
        user.ClientVersion = user.GetInputStr("ClientVersion");
    // Runs only after IPAddress and ClientVersion have been filled from the input when they were
    // empty.
    user.RefreshUserInfoSnapshot();

    if (!IsOutdated(user.ClientVersion)) {
        NoteStartUpPassed(user);
        user.LoggedIn();
        return;
    }

    // An outdated client is offered the updater only when one passes every check. Three outputs
    // are added in order: the file is received as update.exe in the client's LocalDir, then
    // started there, then the OnClientDone callback follows.
    const std::string updater = CheckedUpdaterFile();
    if (!updater.empty()) {
        const std::string clientFile = ClientJoinPath(user.GetInputStr("LocalDir"), "update.exe");
        user.AddOutput("Client._ReceiveFile", Variant::Array({Variant(clientFile), Variant(updater),
                                                              Variant("ServerUser_OnSendFiles")}));
        user.AddOutput("Client._StartURL", Variant(clientFile));
        user.AddOutput("Client._Callback", Variant("OnClientDone"));
        return;
    }
    RefuseClient(user, "TServerUser.OnClientInit.ClientVersion",
                 "It is impossible to connect to the eQIR3 server! Please check client version.");
}

void TServerApplication::ClientMessage(TServerUser& user) {
    TSessionMessage message;
    message.EngineName = user.GetInputStr("NameEngine");
    message.UID = user.GetInputStr("UID");
    message.MessageID = user.GetInputStr("MID");
    message.Text = user.GetInputStr("MString");
    message.Type = user.GetInputStr("MType");
    message.LocalID = user.GetInputInt("LocalID");

    // A missing or unreadable MType counts as 3, so such a message goes to this session alone;
    // types of 4 and above go to every session.
    int type = 3;
    if (!Trim(message.Type).empty()) {
        try {
            type = StrToInt(Trim(message.Type));
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, StartupErrorIn("InternalOnMessage", e.what()));
            type = 3;
        }
    }
    if (type < 4)
        user.ReceiveMessage(message.EngineName, message.UID, message.LocalID, message.MessageID,
                            message.Text, message.Type);
    else
        UsersOnMessage(user, message);
}

// A failed delivery to one session is logged and the walk goes on with the next. The sender
// receives the message directly; every other session gets it through PostSessionMessage.
void TServerApplication::UsersOnMessage(TServerUser& sender, const TSessionMessage& message) {
    // A stable set: the copy keeps every listed session alive while it is walked.
    for (const std::shared_ptr<TServerUser>& user : Users()) {
        try {
            if (user.get() == &sender)
                sender.ReceiveMessage(message.EngineName, message.UID, message.LocalID,
                                      message.MessageID, message.Text, message.Type);
            else
                user->PostSessionMessage(message);
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, StartupErrorIn("UsersOnMessage", e.what()));
        }
    }
}

} // namespace eqir
