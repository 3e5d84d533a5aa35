/*
 * Drives a server session as a scripted GUI client: values are encoded as a brace list of name,
 * value and ";" lines, sent through the session's IExecuteEvent, and the answer is parsed back
 * into items. SendAt records each exchange and hands the items to Follow, which keeps plain names
 * as properties and answers client commands from answers queued beforehand, sending each reply
 * through SendAt one level deeper. TScriptedHost collects the server's log under a mutex and says
 * which peers are trusted.
 */
#include "support/scripted_client.h"

#include "foundation/memory_text_stream.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <filesystem>

namespace eqir::test {

namespace {
// An answer that keeps asking for more events is a fault of the server, not a long dialog.
constexpr int kMaxFollowDepth = 16;
} // namespace

// For {{"A", "1"}} the list holds ";", "A", "1", ";": a leading ";" and one after each pair, the
// layout ParseAnswer reads back.
std::string EncodeEventValues(const TValues& values) {
    TMemoryTextStream s;
    s.WriteListBegin();
    s.WriteString(";");
    for (const auto& [name, value] : values) {
        s.WriteString(name);
        s.WriteString(value);
        s.WriteString(";");
    }
    s.WriteListEnd();
    return s.Lines.Text();
}

// Each line is checked before it is read, so an error names what was expected; running out of
// lines inside the list raises EStringListError and becomes the missing } error, and lines left
// after } are refused.
std::vector<TOutputItem> ParseAnswer(std::string_view answer) {
    TMemoryTextStream s;
    s.Lines.SetText(answer);
    std::vector<TOutputItem> items;
    try {
        if (!s.LineIs("{"))
            throw Exception("answer does not begin with {");
        s.ReadListBegin();
        if (!s.LineIs(";"))
            throw Exception("answer lacks its first ;");
        s.ReadString();
        while (!s.LineIs("}")) {
            TOutputItem item;
            item.Name = s.ReadString();
            item.Value = s.ReadString();
            if (!s.LineIs(";"))
                throw Exception("item " + item.Name + " is not followed by ;");
            s.ReadString();
            items.push_back(std::move(item));
        }
        s.ReadListEnd();
    } catch (const EStringListError&) {
        throw Exception("answer ends without }: " + std::string(answer));
    }
    if (s.Position != s.Lines.Count())
        throw Exception("lines after } in the answer");
    return items;
}

std::string LastOutput(const TServerUser& user, const std::string& name) {
    std::string value = "<none>";
    for (const auto& e : user.Output)
        if (e.Name == name)
            value = e.Object.Value.IsArray() ? "[array]" : e.Object.Value.AsString();
    return value;
}

// Splits at each "<|>": "a<|>b<|>" gives "a", "b" and "", and a value without a separator gives
// itself as the one part, so the result is never empty.
std::vector<std::string> SplitArray(std::string_view value) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find("<|>", start);
        parts.emplace_back(value.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 3;
    }
}

TScriptedHost::TScriptedHost()
    : OnClientInit([](TServerUser& user) { user.LoggedIn(); }),
      OnClientMessage([](TServerUser&) {}) {}

// Levels above DebugLevel are dropped before the lock; ServerLog takes the same lock and answers a
// copy.
void TScriptedHost::Log(int level, std::string_view text) {
    if (level > DebugLevel)
        return;
    std::lock_guard lock(logMutex_);
    serverLog_.push_back("L" + IntToStr(level) + " " + std::string(text));
}

bool TScriptedHost::IsTrustedPeer(std::string_view peer) const {
    return TrustedPeers.find(peer) != TrustedPeers.end();
}

std::vector<std::string> TScriptedHost::ServerLog() const {
    std::lock_guard lock(logMutex_);
    return serverLog_;
}

TScriptedClient::TScriptedClient(TServerUser& session, std::string peerAddress)
    : session_(session), peer_(std::move(peerAddress)) {}

std::string TScriptedClient::SendRaw(std::string_view event, std::string_view valuesText) {
    return session_.IExecuteEvent("TScriptedClient", "Client", "GUIEngine", event, valuesText,
                                  peer_);
}

std::vector<TOutputItem> TScriptedClient::Send(const std::string& event, const TValues& values) {
    return SendAt(event, values, 0);
}

std::vector<TOutputItem> TScriptedClient::SendAt(const std::string& event, const TValues& values,
                                                 int depth) {
    if (depth > kMaxFollowDepth)
        throw Exception("the server keeps asking for callbacks: " + event);
    auto output = ParseAnswer(SendRaw(event, EncodeEventValues(values)));
    // The exchange is recorded before Follow, so history_ lists each answer before the replies it
    // caused.
    history_.push_back(TExchange{event, values, output});
    Follow(output, depth);
    return output;
}

void TScriptedClient::AnswerMessageBox(TValues values) {
    boxAnswers_.push_back(std::move(values));
}

void TScriptedClient::AnswerCallback(std::string event, TValues values) {
    callbackAnswers_[std::move(event)].push_back(std::move(values));
}

void TScriptedClient::AnswerDialog(std::string name, TValues values) {
    dialogAnswers_[std::move(name)].push_back(std::move(values));
}

namespace {

/// Copies a file; false when it cannot be read or written.
bool CopyWhole(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

std::string ClientBaseName(const std::string& clientPath) {
    const std::size_t slash = clientPath.find_last_of("\\/");
    return slash == std::string::npos ? clientPath : clientPath.substr(slash + 1);
}

} // namespace

// Colons are dropped, backslashes become slashes and leading slashes go: "C:\dir\f.txt" becomes
// ClientDisk + "/C/dir/f.txt".
std::string TScriptedClient::ClientDiskPath(const std::string& clientPath) const {
    std::string path;
    for (const char c : clientPath)
        if (c != ':')
            path += c == '\\' ? '/' : c;
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return ClientDisk + "/" + path;
}

void TScriptedClient::AnswerCommand(
    std::string name,
    std::function<TCommandAnswer(const std::map<std::string, std::string>&)> handler) {
    commandAnswers_[std::move(name)] = std::move(handler);
}

void TScriptedClient::Follow(const std::vector<TOutputItem>& output, int depth) {
    for (const auto& item : output) {
        // Names without "._" are kept as properties for command handlers; a name with an
        // AnswerCommand handler is answered by it alone, and an empty event in its answer sends
        // nothing.
        if (item.Name.find("._") == std::string::npos) {
            properties_[item.Name] = item.Value;
        } else if (auto it = commandAnswers_.find(item.Name); it != commandAnswers_.end()) {
            const TCommandAnswer answer = it->second(properties_);
            if (!answer.first.empty())
                SendAt(answer.first, answer.second, depth + 1);
            continue;
        }
        // Value parts are source, target and callback event; a copy onto itself counts as failed,
        // and the callback gets the result as ModalResult.
        if (SameText(item.Name, "Client._CopyFile") && !ClientDisk.empty()) {
            const std::vector<std::string> parts = SplitArray(item.Value);
            if (parts.size() < 3)
                continue;
            const bool copied = parts[0] != parts[1] &&
                                CopyWhole(ClientDiskPath(parts[0]), ClientDiskPath(parts[1]));
            if (!parts[2].empty())
                SendAt(parts[2], {{"ModalResult", copied ? "True" : "False"}}, depth + 1);
            continue;
        }
        const bool send = SameText(item.Name, "Client._SendFile");
        // Only the client file's base name is used, inside ClientDisk: _SendFile copies it to the
        // server path in parts[1], _ReceiveFile the other way.
        if ((send || SameText(item.Name, "Client._ReceiveFile")) && !ClientDisk.empty()) {
            const std::vector<std::string> parts = SplitArray(item.Value);
            if (parts.size() < 3)
                continue;
            const std::string client = ClientDisk + "/" + ClientBaseName(parts[0]);
            const bool copied = send ? CopyWhole(client, parts[1]) : CopyWhole(parts[1], client);
            if (!parts[2].empty())
                SendAt(parts[2], {{"ModalResult", copied ? "True" : "False"}}, depth + 1);
            continue;
        }
        // The dialog is the name before the last dot; each _Execute or _ShowModal takes the next
        // AnswerDialog answer queued for it and sends it to the event in the value, and nothing is
        // sent when none is queued.
        const std::size_t dot = item.Name.rfind('.');
        if (dot != std::string::npos && !item.Value.empty() &&
            (SameText(item.Name.substr(dot), "._Execute") ||
             SameText(item.Name.substr(dot), "._ShowModal"))) {
            auto it = dialogAnswers_.find(item.Name.substr(0, dot));
            if (it != dialogAnswers_.end() && !it->second.empty()) {
                TValues answer = std::move(it->second.front());
                it->second.pop_front();
                SendAt(item.Value, answer, depth + 1);
            }
            continue;
        }
        // With FollowValueCallbacks, a callback carrying "<|>" answers itself: its first part is
        // the event, its second the ModalResult.
        if (FollowValueCallbacks && SameText(item.Name, "Client._Callback") &&
            item.Value.find("<|>") != std::string::npos) {
            const std::vector<std::string> parts = SplitArray(item.Value);
            SendAt(parts[0], {{"ModalResult", parts.size() > 1 ? parts[1] : ""}}, depth + 1);
            continue;
        }
        // Every message box is recorded; the last part of its value is the callback, which gets
        // the next AnswerMessageBox answer when one is queued.
        if (SameText(item.Name, "Client._ShowMessage") ||
            SameText(item.Name, "Client._ShowMessageCheck")) {
            messageBoxes_.push_back(item);
            const std::string callback = SplitArray(item.Value).back();
            if (!callback.empty() && !boxAnswers_.empty()) {
                TValues answer = std::move(boxAnswers_.front());
                boxAnswers_.pop_front();
                SendAt(callback, answer, depth + 1);
            }
        } else if (SameText(item.Name, "Client._Callback")) {
            auto it = callbackAnswers_.find(item.Value);
            if (it != callbackAnswers_.end() && !it->second.empty()) {
                TValues answer = std::move(it->second.front());
                it->second.pop_front();
                SendAt(item.Value, answer, depth + 1);
            }
        }
    }
}

} // namespace eqir::test
