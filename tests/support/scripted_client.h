#pragma once
/// An in-process GUI engine for tests: sends events with values to a session, returns the
/// answer's OUTPUT items in order, and answers message boxes and callbacks from a script.
/// TScriptedHost stands in for the application object around the sessions.

#include "server/session/server_form.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir::test {

/// Event values in the order the GUI engine sends them.
using TValues = std::vector<std::pair<std::string, std::string>>;

/// One OUTPUT item as the GUI engine reads it: "snil" read as empty, "||" as CR LF.
struct TOutputItem {
    std::string Name;
    std::string Value;
    bool operator==(const TOutputItem&) const = default;
};

/// The token text of event values: "{", ";", then name, value, ";" per item, "}".
std::string EncodeEventValues(const TValues& values);
/// The items of an answer token text; raises eqir::Exception when it is not well formed.
std::vector<TOutputItem> ParseAnswer(std::string_view answer);
/// The "<|>"-separated elements of an array value.
std::vector<std::string> SplitArray(std::string_view value);
/// The value of the session's last OUTPUT item of that name ("[array]" for an array);
/// "<none>" when there is none.
std::string LastOutput(const TServerUser& user, const std::string& name);

/// A stand-in application object: screens in order, a captured server log, hooks for the
/// fixed start-up and message events, trusted peers and optional dictionaries.
class TScriptedHost : public TSessionHost {
public:
    TScriptedHost();

    /// Registers a screen after the ones already registered; returns it.
    template <class Form> Form& AddScreen(std::unique_ptr<Form> form) {
        Form& ref = *form;
        screenPointers_.push_back(form.get());
        screens_.push_back(std::move(form));
        return ref;
    }

    void Log(int level, std::string_view text) override;
    int GetDebugLevel() const override { return DebugLevel; }
    std::span<TServerForm* const> Screens() const override { return screenPointers_; }
    void ClientInit(TServerUser& user) override { OnClientInit(user); }
    void ClientMessage(TServerUser& user) override { OnClientMessage(user); }
    bool IsTrustedPeer(std::string_view peer) const override;
    const TSessionDictionaries* Dictionaries() const override { return Dicts; }

    /// The server log lines written so far, as "L<level> <text>".
    std::vector<std::string> ServerLog() const;

    int DebugLevel = 1;
    /// By default start-up passes at once: the session is logged in.
    std::function<void(TServerUser&)> OnClientInit;
    std::function<void(TServerUser&)> OnClientMessage;
    std::set<std::string, std::less<>> TrustedPeers{"127.0.0.1", "::1"};
    const TSessionDictionaries* Dicts = nullptr;

private:
    std::vector<std::unique_ptr<TServerForm>> screens_;
    std::vector<TServerForm*> screenPointers_;
    mutable std::mutex logMutex_;
    std::vector<std::string> serverLog_;
};

/// A GUI engine driving one session in-process.
class TScriptedClient {
public:
    /// One event sent and the OUTPUT it was answered with.
    struct TExchange {
        std::string Event;
        TValues Values;
        std::vector<TOutputItem> Output;
    };

    explicit TScriptedClient(TServerUser& session, std::string peerAddress = "127.0.0.1");

    /// Sends the event and returns its OUTPUT. Message boxes and callbacks in the answer are
    /// then served from the script (their events go to History, not into this result).
    std::vector<TOutputItem> Send(const std::string& event, const TValues& values = {});
    /// Sends a raw values text and returns the raw answer text.
    std::string SendRaw(std::string_view event, std::string_view valuesText);

    /// The next message box that names a callback event is closed with these values.
    void AnswerMessageBox(TValues values);
    /// When an answer asks for the callback `event` ("Client._Callback"), send it with values.
    void AnswerCallback(std::string event, TValues values);

    /// The folder that stands for the client's disk: "Client._SendFile" and
    /// "Client._ReceiveFile" ([client file, server file, event]) copy between it (by the client
    /// file's base name) and the server file, "Client._CopyFile" ([client file, client file,
    /// event]) within it (by ClientDiskPath), then send the event with "ModalResult" "True",
    /// or "False" when the copy failed; no event when it is empty. Empty: those commands are
    /// not served.
    std::string ClientDisk;
    /// Where a client path stands on ClientDisk for "Client._CopyFile": the drive as a folder
    /// ("C:\a\b.txt" is "<ClientDisk>/C/a/b.txt"); missing folders are not made, as on a disk.
    std::string ClientDiskPath(const std::string& clientPath) const;
    /// When a dialog's "<name>._Execute" or "<name>._ShowModal" names an event, send it with
    /// these values (one answer per showing, in order).
    void AnswerDialog(std::string name, TValues values);
    /// Serve "Client._Callback" = event + "<|>" + value by sending the event with "ModalResult"
    /// = value, as the GUI engine does.
    bool FollowValueCallbacks = false;

    /// What a client component answers to a command: the event to send (none when empty) and
    /// its values.
    using TCommandAnswer = std::pair<std::string, TValues>;
    /// When an answer holds the command item `name` (such as "FMFrmMain.Sign._Sign"), run the
    /// handler with every property item the client was sent so far (last value per name, as
    /// the client's components keep them) and send the event it answers.
    void AnswerCommand(std::string name,
                       std::function<TCommandAnswer(const std::map<std::string, std::string>&)>
                           handler);
    /// The last value of each property item (a name without "._") the client was sent.
    const std::map<std::string, std::string>& Properties() const { return properties_; }

    /// Every message box shown so far ("Client._ShowMessage" and "Client._ShowMessageCheck").
    const std::vector<TOutputItem>& MessageBoxes() const { return messageBoxes_; }
    /// Every event sent so far, follow-ups included, in order.
    const std::vector<TExchange>& History() const { return history_; }

private:
    std::vector<TOutputItem> SendAt(const std::string& event, const TValues& values, int depth);
    void Follow(const std::vector<TOutputItem>& output, int depth);

    TServerUser& session_;
    std::string peer_;
    std::deque<TValues> boxAnswers_;
    std::map<std::string, std::deque<TValues>> callbackAnswers_;
    std::map<std::string, std::deque<TValues>, std::less<>> dialogAnswers_;
    std::vector<TOutputItem> messageBoxes_;
    std::map<std::string, std::string> properties_;
    std::map<std::string,
             std::function<TCommandAnswer(const std::map<std::string, std::string>&)>>
        commandAnswers_;
    std::vector<TExchange> history_;
};

} // namespace eqir::test
