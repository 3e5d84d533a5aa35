#include "server/session/server_user.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/secret_mask.h"
#include "foundation/string_utils.h"
#include "foundation/text_excerpt.h"
#include "foundation/thread_messages.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/text_line_reader.h"
#include "server/session/db_src_cash.h"
#include "server/session/file_transfer.h"
#include "server/session/flood_lines.h"
#include "server/session/server_form.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace eqir {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// An answer's first two lines and its last.
constexpr std::string_view kAnswerHead = "{\r\n;\r\n";
constexpr std::string_view kAnswerEnd = "}\r\n";

std::atomic<std::int64_t> gSessionCounter{0};

std::string UserErrorIn(std::string_view where, std::string_view message) {
    return "Error in " + std::string(where) + " : " + std::string(message);
}

/// "An error occured in %s. Message: %s%s-stream-begin-%s%s-stream-end-%s"
std::string StreamError(std::string_view where, std::string_view message, std::string_view text) {
    std::string s = "An error occured in ";
    s.append(where).append(". Message: ").append(message);
    s.append(kCRLF).append("-stream-begin-").append(kCRLF).append(text);
    s.append("-stream-end-").append(kCRLF);
    return s;
}

void LogHandlerFailure(const std::string& event, std::string_view message) {
    DefaultLogger().Log(1, "An error occured in TServerUser.ExecuteEvent (ExecuteProcedure(" +
                               event + ")). Message: " + std::string(message));
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

/// The folder of the sessions' own log files, with its final "/", and the start of their names.
std::pair<std::string, std::string> SessionLogPlace() {
    const std::string dir =
        IniReadString(GetConfFileName(), SectionLocation, KeyLogDir, GetLogDir());
    if (dir.empty())
        return {ExtractFilePath(GetProgramPath()), ExtractFileBaseName(GetProgramPath()) + "_"};
    // A configured folder without its final "/" would put the file beside the folder.
    return {IncludeTrailingPathDelimiter(dir), ExtractFileBaseName(GetProgramPath()) + "_"};
}

std::string SessionLogFileName(const std::string& userId) {
    const auto [folder, start] = SessionLogPlace();
    // Numbers start at 1 again at every start: the name carries the run too.
    return RunLogFileName(folder, start, userId);
}

/// The session's work folder under base ("000..." names are the ones the application clears
/// at start and stop).
std::string CreateSessionFolder(const std::string& base) {
    if (!ForceDirectories(base))
        throw EInOutError("Cannot create folder " + base);
    const std::string folder = CreateUniqueWorkFolder(base);
    if (folder.empty())
        throw EInOutError("Cannot create a work folder in " + base);
    return IncludeTrailingPathDelimiter(folder);
}

std::string ElementText(const Variant& v) {
    switch (v.Kind()) {
    case VarKind::Integer:
    case VarKind::Int64:
        return IntToStr(v.AsInt64());
    case VarKind::Boolean:
        return v.AsBoolean() ? "1" : "0";
    default: // texts as they are, anything else as its text
        return v.AsString();
    }
}

} // namespace

std::size_t RemoveOldSessionLogs(IClock::SystemTime olderThan) {
    const auto [folder, start] = SessionLogPlace();
    return RemoveOldNumberedLogs(folder, start, olderThan);
}

void WriteOutputValue(TTextLineWriter& stream, const Variant& value) {
    switch (value.Kind()) {
    case VarKind::Integer:
    case VarKind::Int64:
        // Full 64-bit decimal: a cut to 32 bits would change large values.
        stream.WriteString(IntToStr(value.AsInt64()));
        break;
    case VarKind::Boolean:
        stream.WriteBoolean(value.AsBoolean());
        break;
    case VarKind::Array: {
        std::string joined;
        bool first = true;
        for (const Variant& element : value.AsArray()) {
            if (!first)
                joined += "<|>";
            joined += ElementText(element);
            first = false;
        }
        stream.WriteString(joined);
        break;
    }
    default:
        stream.WriteString(value.AsString());
        break;
    }
}

TServerUser::TServerUser(TSessionHost* host) : host_(host) {
    CreatedAt = Now();
    KeyLanguage = 0;
    UserID = IntToStr(++gSessionCounter);
    SetLanguage(2);
    SessionLog.Level = 1;
    SessionLog.SetFileName(SessionLogFileName(UserID));
    TempDir = CreateSessionFolder(GetWorkTempDir());
    AvailableMemory = &AvailablePageFileMemory;
    IsLoggedIn = false;
    if (host_)
        SessionLog.Level = host_->GetDebugLevel();
    IsSOAPSession = false;
    IsClosing = false;
    DictionaryIndex = -1;
    infoSnapshot_ = UserID;
    created_ = NowTicks();
    preLoginSince_ = created_;
    lastRequest_ = created_; // a session made by a request is not idle
    Log(4, {}, "TServerUser.Create");
}

TServerUser::~TServerUser() {
    parts_.reset();
    try {
        TServerUser::RemoveTempDir();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, UserErrorIn("TServerUser.Destroy", e.what()));
    }
    Log(4, {}, "TServerUser.Destroy");
}

// ---------------------------------------------------------------- transport entry point

void TServerUser::NoteRequest() {
    if (IsLoggedIn)
        NoteActivity();
}

std::int64_t TServerUser::NowTicks() const {
    const IClock& clock = host_ ? host_->Clock() : SystemClock();
    return clock.MonotonicNow().time_since_epoch().count();
}

void TServerUser::NoteActivity() { lastRequest_ = NowTicks(); }

void TServerUser::NoteLoginChange(bool wasLoggedIn) {
    if (!wasLoggedIn) {
        hadLogin_ = true; // the idle time starts with the login
    } else {
        preLoginSince_ = NowTicks(); // back at the login screen
    }
    NoteActivity();
}

std::string TServerUser::IExecuteEvent(std::string_view /*senderClass*/,
                                       std::string_view /*senderName*/,
                                       std::string_view /*senderType*/, std::string_view eventName,
                                       std::string_view eventValues, std::string_view peerAddress) {
    NoteRequest();
    if (!host_)
        return {};
    const auto guard = Guard();
    return RunTransportEvent(eventName, eventValues, peerAddress);
}

std::string TServerUser::IExecuteEvent(const std::unique_lock<std::recursive_mutex>& held,
                                       std::string_view eventName, std::string_view eventValues,
                                       std::string_view peerAddress) {
    if (held.mutex() != &SessionLock || !held.owns_lock())
        throw Exception("TServerUser.IExecuteEvent: the session's lock is not held");
    NoteRequest();
    if (!host_)
        return {};
    return RunTransportEvent(eventName, eventValues, peerAddress);
}

std::string TServerUser::RunTransportEvent(std::string_view eventName,
                                           std::string_view eventValues,
                                           std::string_view peerAddress) {
    const bool wasLoggedIn = IsLoggedIn;
    if (!SameText(eventName, "Client.OnDestroy")) // an ending session needs none of them
        PrepareParts();
    PumpPendingMessages();
    // Restored on the way out: a handler may run an event of this session in turn.
    std::string outerPeer = std::exchange(peerAddress_, std::string(peerAddress));
    DeliverPendingMessages();
    // Whatever a client sends, a debug level logs a bounded part of it.
    if (LogEnabled(3))
        Log(3, "Executed procedure " + BoundedLogValue(eventName),
            "Input parameters \r\n" + BoundedLogText(MaskSecretValues(eventValues)));
    std::string answer;
    if (!eventName.empty()) {
        try {
            // The values are read where they lie and the answer is written straight into its
            // text: no line tables, which matters at thousands of events per second. A
            // handler's nested event writes its own answer.
            if (!RunEvent(
                    std::string(eventName), [&] { ParseValues(eventValues); },
                    [&] { WriteOutputText(answer); }))
                answer.clear();
            if (wasLoggedIn != IsLoggedIn)
                NoteLoginChange(wasLoggedIn);
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, UserErrorIn("TServerUser.IExecuteEvent", e.what()));
        }
    }
    if (answer.empty())
        answer = EmptyAnswer;
    if (LogEnabled(3))
        Log(3, {}, "Output parameters \r\n" + BoundedLogText(MaskSecretValues(answer)));
    peerAddress_ = std::move(outerPeer);
    return answer;
}

std::unique_ptr<TMemoryTextStream> TServerUser::ExecuteEvent(const std::string& name,
                                                             TMemoryTextStream& values) {
    auto answer = std::make_unique<TMemoryTextStream>();
    if (!RunEvent(
            name,
            [&] {
                if (!values.Lines.Empty())
                    ParsingStream(values);
            },
            [&] { LoadAnswer(*answer); }))
        answer.reset();
    return answer;
}

template <class Parse, class Answer>
bool TServerUser::RunEvent(const std::string& name, Parse&& parse, Answer&& answer) {
    try {
        // Kept storage: an event's values make no new strings when the earlier ones had room.
        Input.ClearKeepingStorage();
        parse();
        try {
            DispatchEvent(name);
        } catch (const EAbort&) {
            // Silent by design: the handler has already said what it had to.
        } catch (const std::exception& e) {
            LogHandlerFailure(name, e.what());
        } catch (...) {
            LogHandlerFailure(name, "Unknown exception");
        }
        OpenStepsNamedInOutput();
        answer();
        Output.Clear();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "An error occured in TServerUser.ExecuteEvent (event: " +
                                   TextExcerpt(name) + "). Message: " + e.what());
        Output.Clear();
        return false;
    }
    return true;
}

void TServerUser::ParseValues(std::string_view text) {
    if (text.empty())
        return; // no lines, nothing to read
    if (ReadValuesInPlace(text))
        return;
    // A text that ends too early is read again through a line table, which logs and raises
    // as it always has, leaving INPUT as far as it got.
    TMemoryTextStream values;
    values.Lines.SetText(text);
    Input.Clear();
    ParsingStream(values);
}

bool TServerUser::ReadValuesInPlace(std::string_view text) {
    TTextLineReader lines(text);
    std::string_view line;
    // "{" and the first ";"
    if (!lines.Next(line) || !lines.Next(line))
        return false;
    std::string_view value;
    for (;;) {
        if (!lines.Next(line))
            return false;
        if (IsListEndLine(line))
            return true;
        if (!lines.Next(value))
            return false;
        const TVarList::TextEntry entry = Input.AddText();
        AssignLineText(entry.Name, line);
        for (char& c : entry.Name) // as UpperCase: ASCII letters only
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        AssignLineText(entry.Text, value);
        if (!lines.Next(line)) // the ";" after each item
            return false;
    }
}

void TServerUser::ParsingStream(TMemoryTextStream& values) {
    try {
        values.Seek(0, 0);
        values.ReadListBegin();
        values.ReadString();
        while (!values.LineIs("}")) {
            std::string name = UpperCase(values.ReadString());
            std::string value = values.ReadString();
            Input.AddVar(std::move(name), Variant(std::move(value)));
            values.ReadString();
        }
        values.ReadListEnd();
    } catch (const std::exception& e) {
        // The client's text, of any size: an excerpt of it is enough to tell the request.
        DefaultLogger().Log(1, StreamError("TServerUser.ParsingStream", e.what(),
                                           TextExcerpt(MaskSecretValues(values.Lines.Text()))));
        throw Exception(e.what());
    }
}

std::unique_ptr<TMemoryTextStream> TServerUser::StoreOutputList() {
    auto stream = std::make_unique<TMemoryTextStream>();
    LoadAnswer(*stream);
    return stream;
}

void TServerUser::LoadAnswer(TMemoryTextStream& stream) {
    std::string text;
    WriteOutputText(text);
    // Its lines hold no line breaks ("||" stands for them): the text splits back into them.
    stream.Lines.SetText(text);
    stream.Position = stream.Lines.Count();
}

void TServerUser::WriteOutputText(std::string& text) {
    const std::size_t start = text.size();
    TTextLineWriter stream(text);
    try {
        text.append(kAnswerHead);
        try {
            for (const auto& item : Output) {
                stream.WriteString(item.Name);
                WriteOutputValue(stream, item.Object.Value);
                stream.WriteString(";");
            }
        } catch (...) {
            text.append(kAnswerEnd);
            throw;
        }
        text.append(kAnswerEnd);
    } catch (const std::exception& e) {
        std::string names;
        for (const auto& item : Output)
            names.append(item.Name).append(kCRLF);
        DefaultLogger().Log(1, StreamError("TServerUser.StoreOutputList", e.what(),
                                           MaskSecretValues(std::string_view(text).substr(start))));
        DefaultLogger().Log(1, std::string(kCRLF) + "-outputlist-begin-" + std::string(kCRLF) +
                                   names + "-outputlist-end-");
        text.resize(start);
        throw Exception(e.what());
    }
}

namespace {
// Views: the other events of a session before login are told apart by their length.
constexpr std::string_view kClientInitEvent = "Client.OnClientInit";
constexpr std::string_view kPMSCommandEvent = "Client.OnPMSCommand";
} // namespace

void TServerUser::DispatchEvent(const std::string& name) {
    CurrentEvent = name;
    if (!IsLoggedIn) {
        if (!PassesBeforeLogin(name))
            return;
        // Before a login only what the session runs is a request: an event the filter drops
        // keeps no place at the login screen.
        NoteActivity();
    }
    if (DispatchFixedEvent(name))
        return;
    if (StartsText("DLS_", name)) {
        DispatchGridEvent(name);
        return;
    }
    if (auto proc = Handlers.Find(name)) {
        proc->Call(*this);
        return;
    }
    if (auto proc = SharedHandlers().Find(name)) {
        proc->Call(*this);
        return;
    }
    if (!host_)
        return;
    for (const TServerForm* form : host_->Screens()) {
        if (auto proc = form->Handlers.Find(name)) {
            if (PassesStepRule(*form, name))
                proc->Call(*this);
            return;
        }
    }
}

bool TServerUser::PassesBeforeLogin(const std::string& name) {
    return name == kClientInitEvent || name == kPMSCommandEvent;
}

// ---------------------------------------------------------------- follow-up events

bool TServerUser::PassesStepRule(const TServerForm& form, const std::string& name) {
    const std::optional<std::int32_t> right = form.StepRight(name);
    if (!right)
        return true;
    if (*right != 0 && !HoldsStepRight(*right, true))
        return false;
    if (TakeStep(name))
        return true;
    Log(1, "Follow-up event without its opening step refused", name);
    return false;
}

bool TServerUser::HoldsStepRight(std::int32_t /*right*/, bool /*ask*/) { return false; }

void TServerUser::OpenStep(std::string_view name) {
    if (!host_ || name.empty() || openSteps_.count(name) != 0)
        return;
    for (const TServerForm* form : host_->Screens())
        if (form->StepRight(name)) {
            openSteps_.emplace(name);
            return;
        }
}

bool TServerUser::TakeStep(std::string_view name) {
    const auto it = openSteps_.find(name);
    if (it == openSteps_.end())
        return false;
    openSteps_.erase(it);
    return true;
}

/// The places where an answer names the event the client sends back: a dialog's "_Execute",
/// a modal screen's "_ShowModal", "Client._Callback", and the last element of a client
/// command's array (a box's callback, a transfer's or file list's done event).
void TServerUser::OpenStepsNamedInOutput() {
    if (!host_)
        return;
    const auto open = [this](const Variant& value) {
        if (value.Kind() == VarKind::String)
            OpenStep(value.AsString());
    };
    for (const auto& item : Output) {
        const Variant& value = item.Object.Value;
        if (value.IsArray()) {
            if (StartsText("Client.", item.Name) && !value.AsArray().empty())
                open(value.AsArray().back());
        } else if (EndsText("._Execute", item.Name) || EndsText("._ShowModal", item.Name) ||
                   SameText(item.Name, "Client._Callback")) {
            open(value);
        }
    }
}

bool TServerUser::DispatchFixedEvent(const std::string& name) {
    if (!StartsText("Client.", name))
        return false;
    if (SameText(name, "Client.OnClientInit")) {
        if (host_)
            host_->ClientInit(*this);
    } else if (SameText(name, "Client.OnClientDone")) {
        LoggedOut();
    } else if (SameText(name, "Client.OnMessage")) {
        if (host_)
            host_->ClientMessage(*this);
    } else if (SameText(name, "Client.OnDictionaryWord")) {
        OnDictionaryWord();
    } else if (SameText(name, "Client.OnHelp")) {
        OnHelp();
    } else if (SameText(name, "Client.OnPMSCommand")) {
        OnPMSCommand();
    } else if (SameText(name, "Client.OnClientIdle")) {
        OnClientIdle();
    } else {
        return false;
    }
    return true;
}

void TServerUser::DispatchGridEvent(const std::string& name) {
    // "DLS_" + list name + "_" + grid event; the list name may itself hold "_".
    const std::size_t last = name.rfind('_');
    const std::string listName = last > 4 ? name.substr(4, last - 4) : std::string();
    const std::string gridEvent = name.substr(last + 1);
    if (TDataListServerBase* server = FindDataList(listName))
        server->HandleGridEvent(*this, gridEvent);
}

// ---------------------------------------------------------------- INPUT / OUTPUT

void TServerUser::AddOutput(std::string name, Variant value) {
    Output.AddVar(std::move(name), std::move(value));
}

void TServerUser::SetInput(std::string_view name, Variant value) {
    if (Input.IndexOf(name) >= 0)
        Input.SetVar(name, std::move(value));
    else
        Input.AddVar(std::string(name), std::move(value));
}

Variant TServerUser::GetInput(std::string_view name) {
    const int i = Input.IndexOf(name);
    if (i < 0) {
        // A flood of start-ups without their parameters would write lines by the thousand.
        if (!IsLoggedIn && !UsesOwnLog() && host_ && host_->SummarisesFloodLines()) {
            if (!missingInputCounted_.exchange(true))
                host_->CountFloodLine(TFloodLine::MissingStartup);
        } else {
            WriteSessionLog(1, "Could not found INPUT parameter " + Quoted(name));
        }
        return {};
    }
    return Input.Objects(i).Value;
}

std::string TServerUser::GetInputStr(std::string_view name) { return GetInput(name).AsString(); }

std::int32_t TServerUser::GetInputInt(std::string_view name) {
    const Variant v = GetInput(name);
    if (v.IsUnassigned())
        return 0;
    try {
        if (v.Kind() == VarKind::String)
            return StrToInt(v.AsString());
        return v.AsInteger();
    } catch (const std::exception&) {
        WriteSessionLog(1, "Could not convert INPUT parameter " + Quoted(name) + " into integer");
        return 0;
    }
}

bool TServerUser::GetInputBool(std::string_view name) {
    const Variant v = GetInput(name);
    try {
        if (v.Kind() == VarKind::Boolean)
            return v.AsBoolean(); // set by the server itself, e.g. "ModalResult"
        const std::string text = v.AsString();
        return text == "1" || UpperCase(text) == "TRUE";
    } catch (const std::exception&) {
        WriteSessionLog(1, "Could not convert INPUT parameter " + Quoted(name) + " into boolean");
        return false;
    }
}

// ---------------------------------------------------------------- registries

void TServerUser::SetUserHandler(std::string_view name, TEventHandler code) {
    Handlers.Replace(name, std::move(code));
}

void TServerUser::RemoveUserHandler(std::string_view name) { Handlers.Remove(name); }

TPartTransfers& TServerUser::Parts() {
    if (!parts_)
        parts_ = std::make_unique<TPartTransfers>();
    return *parts_;
}

const THandlerRegistry& TServerUser::SharedHandlers() const {
    static const THandlerRegistry handlers = [] {
        THandlerRegistry shared;
        shared.Replace("ServerUser_OnSendFiles", [](TServerUser& user) { user.OnSendFiles(); });
        return shared;
    }();
    return handlers;
}

void TServerUser::AddDataList(std::string_view listName, TDataListServerBase& server) {
    dataLists_.insert_or_assign(std::string(listName), &server);
}

void TServerUser::RemoveDataList(std::string_view listName) {
    if (auto it = dataLists_.find(listName); it != dataLists_.end())
        dataLists_.erase(it);
}

TDataListServerBase* TServerUser::FindDataList(std::string_view listName) const {
    auto it = dataLists_.find(listName);
    return it == dataLists_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- log

bool TServerUser::LogEnabled(int level) const {
    return level <= SessionLog.Level || (host_ && level <= host_->GetDebugLevel());
}

bool TServerUser::UsesOwnLog() {
    // A session without a login writes no file of its own: a flood of them would fill the log
    // folder. Once opened at a login, the file goes on after a log-off.
    if (!host_ || sessionLogOpen_)
        return true;
    if (!IsLoggedIn)
        return false;
    sessionLogOpen_ = true;
    return true;
}

void TServerUser::WriteSessionLog(int level, std::string_view text) {
    if (UsesOwnLog())
        SessionLog.Log(level, "UID: " + UserID + " " + std::string(text));
    else
        host_->Log(level, "UID: " + UserID + " " + std::string(text));
}

void TServerUser::Log(int level, std::string_view text, std::string_view detail) {
    try {
        const bool hasText = !Trim(text).empty();
        const bool hasDetail = !Trim(detail).empty();
        if (hasText && host_ && UsesOwnLog()) // otherwise the session's entry goes there whole
            host_->Log(level, "UID: " + UserID + " " + std::string(text));
        if (hasText && hasDetail)
            WriteSessionLog(level, std::string(text) + std::string(kCRLF) + std::string(detail));
        else if (hasDetail)
            WriteSessionLog(level, detail);
        else
            WriteSessionLog(level, text);
    } catch (...) {
        // Logging never takes an event down with it.
    }
}

// ---------------------------------------------------------------- translated texts

void TServerUser::SetLanguage(std::uint8_t id) {
    if (id != Language) {
        Language = id;
        DictionaryIndex = -1;
    }
}

std::string TServerUser::DictionaryWord(const std::string& key, const std::string& def) {
    try {
        const TSessionDictionaries* dict = host_ ? host_->Dictionaries() : nullptr;
        if (!dict || !dict->MainLoaded() || Language == KeyLanguage)
            return def;
        TDBSrcCash& cache = SharedTextCache();
        if (DictionaryIndex < 0)
            DictionaryIndex = cache.LanguageIndex(dict->LanguageCodeById(Language));
        const std::string fullKey = "SRC." + key;
        return cache.Lookup(DictionaryIndex, fullKey, [&] {
            return dict->TranslateKey(fullKey, def, KeyLanguage, Language);
        });
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, UserErrorIn("DictionaryWord", e.what()));
        return def;
    }
}

std::string TServerUser::TranslateUnitext(const std::string& text) {
    const std::string key = SpacesToUnderscores(text);
    const TSessionDictionaries* dict = host_ ? host_->Dictionaries() : nullptr;
    if (!dict || !dict->MainLoaded())
        return key;
    return dict->TranslateKey(key, key, 1, Language);
}

std::string TServerUser::TranslateText(const std::string& text, int fromLanguage,
                                       int toLanguage) {
    try {
        const TSessionDictionaries* dict = host_ ? host_->Dictionaries() : nullptr;
        if (!dict || !dict->MainLoaded() || text.empty())
            return text;
        return dict->TranslateKey(text, text, fromLanguage, toLanguage);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, UserErrorIn("TServerUser.TranslateText", e.what()));
        return text;
    }
}

std::string TServerUser::DBDictionaryWord(const std::string& context, const std::string& value) {
    try {
        const TSessionDictionaries* dict = host_ ? host_->Dictionaries() : nullptr;
        if (!dict || !dict->DBLoaded() || Language == KeyLanguage)
            return value;
        return dict->TranslateDBKey("DB." + context + "." + value, value, Language);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, UserErrorIn("TServerUser.DBDictionaryWord", e.what()));
        return value;
    }
}

// ---------------------------------------------------------------- virtual operations

bool TServerUser::CanAccessPath(const std::string& path) {
    return !TempDir.empty() && IsPathInside(ExcludeTrailingPathDelimiter(TempDir),
                                            StringReplace(path, "\\", "/"));
}

void TServerUser::RemoveTempDir() {
    if (TempDir.empty())
        return;
    const std::string folder = ExcludeTrailingPathDelimiter(TempDir);
    // An office's receipt that nothing else holds yet lies there: never deleted, as at the start.
    if (const std::string why = WhySessionFolderStays(folder); !why.empty()) {
        DefaultLogger().Log(1, "The session folder " + folder + " stays: " + why);
        return;
    }
    // The session folders are siblings in one parent folder. A folder's blocks are freed when
    // its last reference goes, and on a file system that frees blocks with a synchronous
    // discard that wait happened inside rmdir, under the parent's lock: sessions ending side by
    // side then took their turns (10,000 in 25-30 s on 32 threads). Holding the folder open
    // until after rmdir moves that wait to the close, outside the lock (1.5-2.4 s).
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool removed = DeleteFolderTree(folder, true);
    if (held >= 0)
        ::close(held);
    if (!removed)
        throw EInOutError("Cannot delete " + TempDir);
}

void TServerUser::LoggedIn() {
    IsLoggedIn = true;
    NoteClientStart();
    NoteLoggedIn();
}

void TServerUser::NoteClientStart() {
    WinUserName = GetInputStr("WinUserName");
    WinDomainName = GetInputStr("WinDomainName");
    RefreshUserInfoSnapshot();
}

void TServerUser::NoteLoggedIn() {
    hadLogin_ = true;
    // The client's account names are its own texts: the line quotes them bounded.
    const std::string text = "UID = " + UserID + " Logged in \r\n\r\nUser Information: \r\n" +
                             BoundedLogText(UserInfoSnapshot()) + "\r\n";
    if (host_)
        host_->Log(0, text);
    sessionLogOpen_ = true;
    SessionLog.Log(1, text);
}

void TServerUser::NoteLoggedOut() {
    const std::string text = "UID = " + UserID + " Logged out";
    if (host_)
        host_->Log(0, text);
    if (UsesOwnLog())
        SessionLog.Log(1, text);
}

void TServerUser::OnPMSCommand() {
    // Only a trusted peer (the gateway on this machine by default) may skip the login.
    if (host_ && host_->IsTrustedPeer(peerAddress_)) {
        IsLoggedIn = true;
        NoteLoggedIn();
        return;
    }
    Log(1, "Client.OnPMSCommand refused from peer \"" + peerAddress_ + "\"", {});
}

void TServerUser::LoggedOut() {
    const bool first = !IsClosing;
    IsClosing = true;
    // Once, and only for a user: a session that never logged in (or logged off before) has
    // nobody to log out.
    if (first && IsLoggedIn)
        NoteLoggedOut();
}

void TServerUser::EnsureLoggedOut() {
    const auto guard = Guard();
    if (!IsClosing)
        LoggedOut();
}

void TServerUser::ReceiveMessage(const std::string&, const std::string&, std::int32_t,
                                 const std::string&, const std::string&, const std::string&) {}

void TServerUser::OnDictionaryWord() {
    AddOutput("LangText", DictionaryWord(GetInputStr("Unilang"), GetInputStr("Unitext")));
}

std::string TServerUser::GetUserInfo() {
    std::string info = UserID + "=" + GetConfFileName() + "\r\n";
    if (!IPAddress.empty())
        info += "IP Address: " + IPAddress + "\r\n";
    if (!WinDomainName.empty())
        info += "Windows domain: " + WinDomainName + "\\" + WinUserName;
    else
        info += "User login: " + WinUserName;
    return info;
}

std::string TServerUser::UserInfoSnapshot() const {
    std::lock_guard lock(infoLock_);
    return infoSnapshot_;
}

void TServerUser::RefreshUserInfoSnapshot() {
    std::string info = GetUserInfo();
    std::lock_guard lock(infoLock_);
    infoSnapshot_ = std::move(info);
}

void TServerUser::PostSessionMessage(TSessionMessage message) {
    std::lock_guard lock(messageLock_);
    pendingMessages_.push_back(std::move(message));
    messagesPosted_.store(true, std::memory_order_release);
}

void TServerUser::DeliverPendingMessages() {
    // Most events find none: they pass without taking the lock. A message posted meanwhile
    // is handed over at the next event, as one posted just after the swap would be.
    if (!messagesPosted_.load(std::memory_order_acquire))
        return;
    std::vector<TSessionMessage> messages;
    {
        std::lock_guard lock(messageLock_);
        messages.swap(pendingMessages_);
        messagesPosted_.store(false, std::memory_order_relaxed);
    }
    for (const TSessionMessage& m : messages) {
        try {
            ReceiveMessage(m.EngineName, m.UID, m.LocalID, m.MessageID, m.Text, m.Type);
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, UserErrorIn("UsersOnMessage", e.what()));
        }
    }
}

} // namespace eqir
