#pragma once
/// One GUI-engine session: its INPUT and OUTPUT lists, its lock and log, and the road of an
/// event from the token text of its values to the handler and back to the answer text.

#include "foundation/logger.h"
#include "foundation/memory_text_stream.h"
#include "foundation/var_list.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "server/grid/data_list_server_base.h"
#include "server/session/handler_registry.h"
#include "server/session/session_end.h"
#include "server/session/session_host.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TDGDataListServer;
class TPartTransfers;
class TServerForm;

/// A message of one client to other sessions ("Client.OnMessage").
struct TSessionMessage {
    std::string EngineName;
    std::string UID;
    std::int32_t LocalID = 0;
    std::string MessageID;
    std::string Text;
    std::string Type;
};

/// The answer of an event that answers nothing.
inline constexpr std::string_view EmptyAnswer = "{\r\n;\r\n}";

/// One session. Every entry point runs under SessionLock, which is re-entrant so that a
/// handler may chain DispatchEvent. Transports share a session with the events running in it
/// (std::shared_ptr), so a session ended by one thread is never freed under another.
/// Lock order: SessionLock before the application's lock.
class TServerUser {
public:
    /// A new session of the application `host` (null: no application object; the session then
    /// answers nothing and logs only to its own log). Creates its work folder under the work
    /// temp folder; raises EInOutError when that fails.
    explicit TServerUser(TSessionHost* host);
    virtual ~TServerUser();
    TServerUser(const TServerUser&) = delete;
    TServerUser& operator=(const TServerUser&) = delete;

    // ---- transport entry point ----
    /// Runs one event and returns the answer token text. Sender texts are accepted and unused;
    /// `peerAddress` is the transport's real peer (empty when it has none).
    std::string IExecuteEvent(std::string_view senderClass, std::string_view senderName,
                              std::string_view senderType, std::string_view eventName,
                              std::string_view eventValues, std::string_view peerAddress = {});
    /// The same for a transport that already holds SessionLock through `held` (this session's
    /// Guard()), so that its own checks and the event run in one hold; raises Exception when
    /// `held` does not hold this session's lock.
    std::string IExecuteEvent(const std::unique_lock<std::recursive_mutex>& held,
                              std::string_view eventName, std::string_view eventValues,
                              std::string_view peerAddress = {});

    /// Parses the values, dispatches, writes the answer; null when there is no answer.
    std::unique_ptr<TMemoryTextStream> ExecuteEvent(const std::string& name,
                                                    TMemoryTextStream& values);
    /// Runs an event by name now, inside the current one (its OUTPUT joins the answer).
    virtual void DispatchEvent(const std::string& name);
    /// Fills INPUT from an event values text (names upper-cased, values as texts); on a text
    /// that ends too early logs to the default log and raises Exception.
    void ParsingStream(TMemoryTextStream& values);
    /// Writes OUTPUT as an answer stream; on a value that cannot be written logs to the
    /// default log and raises Exception.
    std::unique_ptr<TMemoryTextStream> StoreOutputList();

    // ---- INPUT / OUTPUT ----
    /// Appends name -> value to OUTPUT (names may repeat; order is the order on the wire).
    void AddOutput(std::string name, Variant value);
    /// Replaces the first INPUT item of that name, or appends one.
    void SetInput(std::string_view name, Variant value);
    /// The first INPUT item of that name; Unassigned (and a session-log line) when missing.
    Variant GetInput(std::string_view name);
    std::string GetInputStr(std::string_view name);
    /// 0 (and a session-log line) when the value is no integer.
    std::int32_t GetInputInt(std::string_view name);
    /// True for "1" or, in any case, "TRUE".
    bool GetInputBool(std::string_view name);

    // ---- follow-up events of multi-step commands ----
    /// Notes that this session's answer named the follow-up event `name` (of any screen; other
    /// names are ignored): the client may send it once.
    void OpenStep(std::string_view name);
    /// True, once, when a follow-up event was named by an earlier answer of this session.
    bool TakeStep(std::string_view name);
    /// Whether the session holds a privilege, for the follow-up rule; with `ask` a denial
    /// shows the no-rights box. Sessions without privileges hold none.
    virtual bool HoldsStepRight(std::int32_t right, bool ask);

    // ---- handler registries ----
    /// Registers a handler of this session; it replaces one of the same name.
    void SetUserHandler(std::string_view name, TEventHandler code);
    void RemoveUserHandler(std::string_view name);
    /// Registers a grid data server under its list name (not owned; the caller removes it
    /// before freeing it). A name already present is replaced.
    void AddDataList(std::string_view listName, TDataListServerBase& server);
    void RemoveDataList(std::string_view listName);
    TDataListServerBase* FindDataList(std::string_view listName) const;
    /// Registers a grid under a name and creates its client side: "Client._Create", then the
    /// six grid event properties, as OUTPUT items.
    void AddDGDataListServer(const std::string& name, TDGDataListServer& grid);
    /// Unregisters a grid and frees its client side (name._Free); failures are logged.
    void RemoveDGDataListServer(const std::string& name);

    // ---- lock and log ----
    void Lock() { SessionLock.lock(); }
    void Unlock() { SessionLock.unlock(); }
    /// Enters SessionLock only when no other thread holds it.
    bool TryLock() { return SessionLock.try_lock(); }
    /// Holds SessionLock until the guard ends.
    std::unique_lock<std::recursive_mutex> Guard() {
        return std::unique_lock<std::recursive_mutex>(SessionLock);
    }
    /// Text to the server log (when not blank) and text and detail to the session log; never
    /// raises. The session's own log file starts at its login: before one, text and detail go
    /// to the server log alone, so that sessions without a login make no files.
    void Log(int level, std::string_view text, std::string_view detail);
    int GetLogLevel() const { return SessionLog.Level; }
    std::string GetLogFileName() const { return SessionLog.FileName(); }
    /// True when a message of that level reaches the session or the server log.
    bool LogEnabled(int level) const;

    // ---- translated texts ----
    /// Changes the session language; its cached text list is looked up again.
    void SetLanguage(std::uint8_t id);
    /// The translation of "SRC." + key from KeyLanguage to Language, `def` when there is none.
    std::string DictionaryWord(const std::string& key, const std::string& def);
    /// The text with blanks turned into "_" (a leading "_" when it has none), translated from
    /// the "Unitext" language to Language.
    std::string TranslateUnitext(const std::string& text);
    /// A text used as its own key, translated from one language id to another; the text itself
    /// without a dictionary, without a translation or on failure. Never raises.
    std::string TranslateText(const std::string& text, int fromLanguage, int toLanguage);
    /// The translation of a database value, "DB." + context + "." + value.
    std::string DBDictionaryWord(const std::string& context, const std::string& value);

    // ---- virtual operations ----
    /// Makes what a session makes only once it gets events (at the start of each event but
    /// "Client.OnDestroy", under SessionLock, before queued messages are handed over); nothing
    /// here.
    virtual void PrepareParts() {}
    /// True when the path lies inside TempDir (after resolving "..", "\" and symbolic links).
    virtual bool CanAccessPath(const std::string& path);
    /// Deletes TempDir with everything in it. The destructor runs this base version; a
    /// subclass that overrides it runs its own from its own destructor.
    virtual void RemoveTempDir();
    /// The client start-up passed ("Client.OnClientInit"): here the session is logged in and
    /// every event is dispatched from now on.
    virtual void LoggedIn();
    /// "Client.OnPMSCommand": logs the session in, only for a trusted transport peer.
    virtual void OnPMSCommand();
    /// "Client.OnClientDone": the session is closing. The "Logged out" lines are written once,
    /// for a session with a logged-in user only.
    virtual void LoggedOut();
    /// LoggedOut unless it has run ("Client.OnClientDone"), under SessionLock: every end of a
    /// session (its "Client.OnDestroy", an idle end, a displacement, the server's stop) runs it
    /// exactly once. May raise what LoggedOut raises.
    void EnsureLoggedOut();
    /// A message sent to this session by another client; nothing here.
    virtual void ReceiveMessage(const std::string& engineName, const std::string& uid,
                                std::int32_t localId, const std::string& messageId,
                                const std::string& message, const std::string& messageType);
    /// "Client.OnDictionaryWord": OUTPUT "LangText" := DictionaryWord(Unilang, Unitext).
    virtual void OnDictionaryWord();
    /// "Client.OnHelp"; nothing here.
    virtual void OnHelp() {}
    /// "Client.OnClientIdle"; nothing here.
    virtual void OnClientIdle() {}
    /// The template file of a form name: "<name>.tfm" in the folder "tfm" of the configuration
    /// folder (found in any case) when it exists, else empty.
    virtual std::string GetFormFileName(const std::string& name);
    /// The image file of an image name: "<name>.png" in the folder "img" of the configuration
    /// folder (found in any case) when it exists, else empty.
    virtual std::string GetImageFileName(const std::string& name);
    /// The session's description for logs and the administration listing.
    virtual std::string GetUserInfo();
    /// GetUserInfo as it was at creation, start-up and login; safe from any thread without
    /// SessionLock (the administration listing reads it while the session runs events).
    std::string UserInfoSnapshot() const;
    /// Takes GetUserInfo into the snapshot (under SessionLock).
    void RefreshUserInfoSnapshot();

    // ---- messages from other sessions ----
    /// Queues a message for this session; any thread, without SessionLock. It reaches
    /// ReceiveMessage under this session's lock at its next event.
    void PostSessionMessage(TSessionMessage message);
    /// Hands the queued messages to ReceiveMessage (under SessionLock).
    void DeliverPendingMessages();

    // ---- message boxes ----
    /// Appends "Client._ShowMessage" [title, text, fourth, buttons, callback] after
    /// translating (flag 1 title, 2 text; the buttons always).
    void ShowMessage(const std::string& key, std::string title, int flags,
                     const std::string& callbackEvent, std::string buttons,
                     const std::string& fourthText, std::string text);
    /// ShowMessage with the texts translated (flags 11) and then formatted with the
    /// arguments: the title for format flag 1, the text for 2, the buttons for 8.
    void ShowMessageFmt(const std::string& key, std::string title, int formatFlags,
                        const std::string& callbackEvent, const std::vector<Variant>& args,
                        std::string buttons, const std::string& fourthText, std::string text);
    /// Appends "Client._ShowMessageCheck" [title, text, check text, fourth, buttons, callback]
    /// after translating (flag 4: the check box text too).
    void ShowMessageCheck(const std::string& key, std::string title, int flags,
                          const std::string& callbackEvent, std::string buttons,
                          const std::string& fourthText, std::string checkText, std::string text);
    /// Translates the texts of a message box from KeyLanguage to Language.
    void TranslateMessageTexts(const std::string& key, std::string& title, int flags,
                               std::string& buttons, std::string& checkText, std::string& text);

    /// A message of the GUI engine; only "CLIENTERROR" is logged (level 3). Answers "".
    std::string IOnMessage(std::string_view messageType, std::string_view paramString);

    // ---- files between the server and the GUI engine ----
    /// The content of a file for the GUI engine (Base64, or a template text); "snil" when
    /// there is none or the path is refused.
    std::string IGetFile(std::string_view fileName, std::string_view fileType,
                         std::string_view path);
    /// Stores Base64 data (a whole file or one part) at a path inside TempDir, for a logged-in
    /// session only; answers "Ok", "Cancel", "snil" (also before the login), "" or a failure's
    /// message.
    std::string ISetFile(std::string_view data, std::string_view fileType, std::string_view path);
    /// A command of the GUI engine; only "InitStr" does something here.
    virtual std::string ICommandGUIEngine(const std::string& engineName,
                                          const std::string& paramString,
                                          const std::string& idEngine, const std::string& command);
    /// Takes what the session needs from InitStr: LocalID from "localid".
    virtual void ApplyInitStr();
    /// The XML file in Base64 with its DOCTYPE pointing at the web server's "/dtd/"; "snil" on
    /// failure.
    std::string GetXMLFile(const std::string& path);
    /// Asks the GUI engine to copy each client file into the server folder, one at a time;
    /// the done event runs when all are copied or, without collecting results, at the first
    /// failure.
    void ReceiveFilesFromClient(const std::string& serverFolder, const TStringList& clientFiles,
                                bool collectResults, const std::string& doneEvent);
    /// Asks the GUI engine to copy each server file into the client folder (as above).
    void SendFilesToClient(const std::string& clientFolder, const TStringList& serverFiles,
                           bool collectResults, const std::string& doneEvent);
    /// "ServerUser_OnSendFiles": one copy is done (INPUT "ModalResult"); the next or the end.
    void OnSendFiles();
    /// Free page-file memory in bytes, which bounds the size of download parts (tests set it).
    std::function<std::int64_t()> AvailableMemory;

    TSessionHost* Host() const { return host_; }

    /// Notes that the transport brought a request for this session (any operation, also
    /// "Client.OnClientIdle"): its idle time starts again. Before the login only the events
    /// the session runs count (the start-up's, its screens' set-up, the login screen's, failed
    /// logins); the dispatch notes them. The login and a log-off start the time again. Any
    /// thread.
    void NoteRequest();
    /// When the last request came, in ticks of the host's monotonic clock. Any thread.
    std::int64_t LastRequestTicks() const { return lastRequest_.load(); }
    /// When the session was made, in the same ticks.
    std::int64_t CreatedTicks() const { return created_; }
    /// When its time without a login began (its creation, or its last log-off). Any thread.
    std::int64_t PreLoginSinceTicks() const { return preLoginSince_.load(); }
    /// True once a user has logged in to the session (also after a log-off). Any thread.
    bool HadLogin() const { return hadLogin_.load() || IsLoggedIn.load(); }
    /// Ends the session as "Client.OnDestroy" from its transport would (set by the transport
    /// that made it), for the reason given; used when the session has been idle too long or
    /// makes room. Empty: the application logs the session out and takes it off its list.
    std::function<void(TServerUser&, const TSessionEnd&)> EndIdle;
    /// The transport peer of the event being run (empty when the transport gave none).
    const std::string& PeerAddress() const { return peerAddress_; }

    // ---- data (touched only under SessionLock unless said otherwise) ----
    TDateTime CreatedAt = 0;
    std::string CurrentEvent;
    std::string IPAddress;
    /// The transport peer that made the session, in canonical form (empty when the transport
    /// gave none); fixed before the session is listed.
    std::string ConnectAddress;
    std::string WinUserName;
    std::string WinDomainName;
    std::string ClientVersion;
    std::string SOAPSessionID;
    bool IsSOAPSession = false;
    /// A user is logged in: every event is dispatched, and the bounds of sessions without a
    /// login (their idle time, their number per address) no longer apply. Read by the
    /// application's idle check and session count without SessionLock.
    std::atomic<bool> IsLoggedIn{false};
    std::int32_t DictionaryIndex = -1;
    std::uint8_t Language = 2;
    /// The session's own work folder, with a trailing "/".
    std::string TempDir;
    /// Where the office's receipt lands when the client is asked to upload it (set then; empty
    /// when none is awaited): gathered whole, and written into the room held for receipts when
    /// the data folder refuses it (WriteUploadedReceipt).
    std::string ReceiptUpload;
    /// The bytes of the receipt uploaded to ReceiptUpload that neither the data folder nor the
    /// room held for receipts took (empty when none): kept in memory only, for the main
    /// window's check, which takes them.
    std::string HeldReceipt;
    std::int32_t LocalID = 0;
    TVarList Input;
    TVarList Output;
    /// Decimal session number, unique in the process; fixed at creation.
    std::string UserID;
    TStringList InitStr;
    std::uint8_t KeyLanguage = 0;
    bool IsClosing = false;
    // File-list copy state.
    bool TransferToServer = false;
    bool TransferCollect = false;
    bool TransferResult = false;
    std::int32_t TransferIndex = 0;
    std::string TransferFolder;
    std::string TransferDoneEvent;
    TStringList TransferFiles;

protected:
    /// Whether an event is dispatched while no user is logged in: only the start-up events
    /// "Client.OnClientInit" and "Client.OnPMSCommand", compared exactly. Asked once per event,
    /// by its dispatch, so a subclass may let an event pass only once.
    virtual bool PassesBeforeLogin(const std::string& name);
    /// Takes the client's account names from INPUT, without opening the dispatcher.
    void NoteClientStart();
    /// A user has logged in: the "Logged in" lines (server log and the session's own, which
    /// starts with them). Call with IsLoggedIn set.
    void NoteLoggedIn();
    /// The user has logged out or off: the "Logged out" lines.
    void NoteLoggedOut();
    /// The handlers every session of a class has, made once for the process and looked up after
    /// the session's own (which can replace one by its name). A subclass returns its own set,
    /// which holds its base's.
    virtual const THandlerRegistry& SharedHandlers() const;

    TApplicationLogger SessionLog;
    std::recursive_mutex SessionLock;
    THandlerRegistry Handlers;

private:
    /// Starts the idle time again. Any thread.
    void NoteActivity();
    /// The host's clock now, in ticks of its monotonic time.
    std::int64_t NowTicks() const;
    /// A login or a log-off in the event just run starts the time of its state.
    void NoteLoginChange(bool wasLoggedIn);
    /// IExecuteEvent's event under SessionLock.
    std::string RunTransportEvent(std::string_view eventName, std::string_view eventValues,
                                  std::string_view peerAddress);
    /// One event: `parse` fills INPUT, the handler runs, `answer` writes OUTPUT; false (and
    /// OUTPUT emptied) when there is no answer.
    template <class Parse, class Answer>
    bool RunEvent(const std::string& name, Parse&& parse, Answer&& answer);
    /// ParsingStream reading the event values text where it lies.
    void ParseValues(std::string_view text);
    /// INPUT from a whole values text; false, INPUT partly filled, when the text ends early.
    bool ReadValuesInPlace(std::string_view text);
    /// OUTPUT as answer lines appended to `text`; on a value that cannot be written logs, leaves
    /// `text` as it was and raises Exception.
    void WriteOutputText(std::string& text);
    /// The answer's lines into `stream`, positioned after them.
    void LoadAnswer(TMemoryTextStream& stream);
    bool DispatchFixedEvent(const std::string& name);
    bool PassesStepRule(const TServerForm& form, const std::string& name);
    void OpenStepsNamedInOutput();
    void DispatchGridEvent(const std::string& name);
    /// Whether the session's lines go to its own file: without a host, and from its login on.
    bool UsesOwnLog();
    /// To the session's own file, or before its login to the server log.
    void WriteSessionLog(int level, std::string_view text);
    std::string GetFileLocked(const std::string& fileName, const std::string& type,
                              const std::string& path);
    std::string SetFileLocked(std::string_view data, const std::string& type,
                              const std::string& path);
    void AppendTransferCommand(int index);
    void StartFileTransfer(bool toServer, const std::string& folder, const TStringList& files,
                           bool collectResults, const std::string& doneEvent);
    /// The state of files sent in parts, made with the first such file (under SessionLock).
    TPartTransfers& Parts();

    TSessionHost* host_;
    std::string peerAddress_;
    std::map<std::string, TDataListServerBase*, TextLess> dataLists_;
    /// Follow-up events named to the client and not yet received (a few names at most).
    std::set<std::string, TextLess> openSteps_;
    std::unique_ptr<TPartTransfers> parts_;
    std::atomic<std::int64_t> lastRequest_{0};
    std::int64_t created_ = 0;
    std::atomic<std::int64_t> preLoginSince_{0};
    std::atomic<bool> hadLogin_{false};
    /// The session's own log file has been written (from its login on).
    std::atomic<bool> sessionLogOpen_{false};
    /// A missing start-up parameter of this session has been counted (one count a session).
    std::atomic<bool> missingInputCounted_{false};
    mutable std::mutex infoLock_;
    std::string infoSnapshot_;
    std::mutex messageLock_;
    std::vector<TSessionMessage> pendingMessages_;
    std::atomic<bool> messagesPosted_{false}; // set with a post, cleared with the swap
};

/// Removes the sessions' own log files last written before `olderThan` (logrotate knows only
/// the server's log); the number removed.
std::size_t RemoveOldSessionLogs(IClock::SystemTime olderThan);

/// Writes one OUTPUT value as an answer line: integers in decimal, texts as they are,
/// Booleans "1"/"0", arrays joined by "<|>", anything else as its text.
void WriteOutputValue(TTextLineWriter& stream, const Variant& value);

} // namespace eqir
