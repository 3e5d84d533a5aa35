/*
 * Drives the server's GUI protocol the way a client would: events go out through a TRoad (connect,
 * execute event, get file, set file), and each answer is parsed into output items applied to an
 * in-memory model of forms, controls, data-list objects and one progress gauge. Every answer
 * becomes a frame on frames_, and Pump runs the top frame's items first, then its queued
 * callbacks, so nested answers are handled depth first. A modal form remembers the frame depth at
 * which it was shown, and Pump stops there to give the test (or OnModal) its turn until the form
 * closes. The user actions (Click, Type, SelectRow and the rest) post or queue their events and
 * then pump. Listing certificates and signing read a PKCS#12 key file on the engine's disk with
 * OpenSSL.
 */
#include "support/soap_gui_engine.h"

#include "foundation/base64.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "support/openssl_cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace eqir::test {

namespace {

namespace fs = std::filesystem;

/// Deeper than any road's round trips; a loop between server and engine stops here.
constexpr std::size_t MaxDepth = 96;
/// An answer whose last callback went out only waits for it: a chain of such call-backs (the
/// steps of an import) is no loop, but it stops here.
constexpr std::size_t MaxCallbackChain = 65536;

// Splits a template into lines, dropping a trailing carriage return so CRLF and LF texts read
// alike, and turns the line "snil" into an empty string; e.g. "a\r\nsnil\r\nb" gives {"a", "",
// "b"}.
std::vector<std::string> TemplateLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line == "snil" ? std::string() : line);
    }
    return lines;
}

/// The form of a template text; false when the text is no template.
bool ReadForm(const std::string& text, TSoapGuiEngine::TForm& form) {
    // Layout read here: a header whose indices 0 and 5 hold "{", then control blocks from index 6,
    // then event bindings, then the inputs each event sends.
    const std::vector<std::string> lines = TemplateLines(text);
    // Index 6 is the first line after the header's second "{".
    std::size_t i = 6;
    // Fewer than nine lines, or no brace at index 0 or index 5, means the text is no template.
    if (lines.size() < 9 || lines[0] != "{" || lines[5] != "{")
        return false;
    // Each control block opens with "[" and has its name six lines further on; the first line that
    // is not "[" ends the list of controls.
    while (i + 6 < lines.size() && lines[i] == "[") {
        const std::string& name = lines[i + 6];
        // The class is upper-cased, so later checks such as "TE3_RADIOBUTTON" match whatever case
        // the template used.
        form.Classes[name] = UpperCase(lines[i + 2]);
        form.Parents[name] = lines[i + 4];
        // The first control block is the form itself, so its name becomes the form's name.
        if (form.Name.empty())
            form.Name = name;
        std::size_t j = i + 7;
        // Name and value pairs up to "]"; e.g. control btnOk with the lines "Caption" and "OK"
        // gives Values["btnOk.Caption"] = "OK".
        for (; j + 1 < lines.size() && lines[j] != "]"; j += 2)
            form.Values[name + "." + lines[j]] = lines[j + 1];
        // Continues one line past the "]" that closed the block.
        i = j + 1;
    }
    // Three lines are skipped after the controls; then each binding takes three lines: the control
    // event, the server event it posts, and a third line that is not read.
    for (i += 3; i + 2 < lines.size() && lines[i] != "}"; i += 3)
        form.Bindings[lines[i]] = lines[i + 1];
    // Each input entry is an event name, one skipped line, then the names of the values sent with
    // that event, up to "]".
    for (i += 3; i + 1 < lines.size() && lines[i] != "}";) {
        std::vector<std::string>& values = form.Inputs[lines[i]];
        for (i += 2; i < lines.size() && lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    // A text with no control block has no form name and counts as no template.
    return !form.Name.empty();
}

/// How a control value is sent: Booleans as the engine writes them.
std::string WireValue(const std::string& property, const std::string& value) {
    // Only the part after the last dot decides; with no dot, rfind gives npos and npos + 1 is 0,
    // so the whole text is used.
    const std::string prop = property.substr(property.rfind('.') + 1);
    const bool boolean = SameText(prop, "Checked") || SameText(prop, "Enabled") ||
                         SameText(prop, "Visible");
    if (!boolean)
        return value;
    // An unset Checked is False, while an unset Enabled or Visible is True, which is how those
    // properties start out.
    if (value.empty())
        return SameText(prop, "Checked") ? "False" : "True";
    // Only "1" or "True" in any case gives True; e.g. "btn.Enabled" = "0" gives "False".
    return value == "1" || SameText(value, "True") ? "True" : "False";
}

// Owns the key and the certificate together with their OpenSSL free functions, so both are freed
// whenever a signer is dropped.
struct TKeyFileSigner {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> Certificate{nullptr, X509_free};
};

/// The signer of a PKCS#12 key file as the client's component opens it with its password, in
/// the engine's own process (a program started per look costs more than the look); none when
/// the file is missing or does not open.
std::optional<TKeyFileSigner> OpenKeyFile(const std::string& file, const std::string& password) {
    // A missing path or a directory gives no signer before any OpenSSL call is made.
    if (!fs::is_regular_file(file))
        return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "rb"), BIO_free);
    if (!in)
        return std::nullopt;
    // Reads the DER PKCS#12 structure; a file that is not one gives null, which the parse step
    // below checks.
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(in.get(), nullptr),
                                                       PKCS12_free);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    // PKCS12_parse returns 1 on success; the CA chain argument is null, so only the key and the
    // certificate are taken.
    const bool parsed =
        p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, nullptr) == 1;
    // Whatever the parse allocated goes into the owning pointers before the check, so it is freed
    // on the failure return as well.
    TKeyFileSigner signer;
    signer.Key.reset(key);
    signer.Certificate.reset(certificate);
    // A failed read leaves nothing on OpenSSL's error queue for this thread's later calls.
    ERR_clear_error();
    // The file counts as opened only when both the key and the certificate came out.
    if (!parsed || !signer.Key || !signer.Certificate)
        return std::nullopt;
    return signer;
}

/// A name in the one-line form "/C=../CN=.." (what `openssl x509 -nameopt compat` prints).
std::string NameLine(const X509_NAME* name) {
    // With no buffer given, X509_NAME_oneline allocates the text, so the deleter releases it with
    // OPENSSL_free.
    std::unique_ptr<char, void (*)(char*)> line(X509_NAME_oneline(name, nullptr, 0),
                                                [](char* p) { OPENSSL_free(p); });
    return line ? Trim(line.get()) : std::string();
}

/// The signer's key and certificate as one PEM file for `openssl cms -signer`, readable by its
/// owner only.
bool WriteSignerPem(const TKeyFileSigner& signer, const std::string& path) {
    // BIO_new_file creates or truncates the file before anything is written to it.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "wb"), BIO_free);
    if (!out)
        return false;
    // Rights are cut to owner read and write before the private key is written into the file.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // The certificate comes first, then the private key with no cipher and no password; both
    // writes must succeed.
    return PEM_write_bio_X509(out.get(), signer.Certificate.get()) == 1 &&
           PEM_write_bio_PrivateKey(out.get(), signer.Key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
}

} // namespace

// Adapts a TSOAPClient to a TRoad with lambdas that capture it by reference, so the client must
// outlive the engine; the road's SetFile data goes in as the client's first argument.
TSoapGuiEngine::TSoapGuiEngine(TSOAPClient& client, std::string clientDisk)
    : TSoapGuiEngine(TRoad{[&client] { return client.Connect(); },
                           [&client](const std::string& event, const std::string& values) {
                               return client.ExecuteEvent(event, values);
                           },
                           [&client](const std::string& fileName, const std::string& fileType,
                                     const std::string& path) {
                               return client.GetFile(fileName, fileType, path);
                           },
                           [&client](const std::string& data, const std::string& fileType,
                                     const std::string& path) {
                               return client.SetFile(data, fileType, path);
                           }},
                     std::move(clientDisk)) {}

// The client disk is created when one is named; an empty name means the engine has no client
// files.
TSoapGuiEngine::TSoapGuiEngine(TRoad road, std::string clientDisk)
    : road_(std::move(road)), disk_(std::move(clientDisk)) {
    if (!disk_.empty())
        fs::create_directories(disk_);
}

// The start settings are kept for later answers, e.g. the common section handed back on
// _GetIniFile.
bool TSoapGuiEngine::Start(const TStart& start) {
    start_ = start;
    // The session needs Connect to answer exactly "True"; anything else records a problem and
    // sends nothing.
    if (road_.Connect().Return != "True") {
        Problem("the connect was refused");
        return false;
    }
    // The first event of a session; Send pumps, so every answer to it has been applied (or a modal
    // waits) when Start returns.
    Send("Client.OnClientInit",
         {{"IPAddress", start.IPAddress.empty() ? LocalIPv4Address() : start.IPAddress},
          {"ClientVersion", start.ClientVersion},
          {"WinUserName", start.WinUserName},
          {"WinDomainName", ""},
          {"Language", "EN"},
          {"LocalDir", ClientTempDir},
          {"CommandLine", start.CommandLine}});
    return true;
}

// Read-only lookup; null when no form of that name exists.
const TSoapGuiEngine::TForm* TSoapGuiEngine::Form(const std::string& name) const {
    const auto found = forms_.find(name);
    return found == forms_.end() ? nullptr : &found->second;
}

// Read-only lookup of a created component; null when there is none.
const TSoapGuiEngine::TObject* TSoapGuiEngine::Object(const std::string& name) const {
    const auto found = objects_.find(name);
    return found == objects_.end() ? nullptr : &found->second;
}

const TSoapGuiEngine::TGrid* TSoapGuiEngine::Grid(const std::string& form,
                                                  const std::string& grid) const {
    // Grids are kept per form, so the same grid name on two forms names two different grids.
    const TForm* made = Form(form);
    if (!made)
        return nullptr;
    const auto found = made->Grids.find(grid);
    return found == made->Grids.end() ? nullptr : &found->second;
}

// A copy in show order; the form shown most recently is last.
std::vector<std::string> TSoapGuiEngine::ShownForms() const { return shown_; }

// The form of the innermost modal loop, or an empty name when no modal is open.
std::string TSoapGuiEngine::ModalForm() const {
    return modals_.empty() ? std::string() : modals_.back().Form;
}

// Mutable lookup used by the actions and the answer handlers; null when absent.
TSoapGuiEngine::TForm* TSoapGuiEngine::FindForm(const std::string& name) {
    const auto found = forms_.find(name);
    return found == forms_.end() ? nullptr : &found->second;
}

// Searches from the newest form, so a control name found on two forms resolves to the form created
// last.
TSoapGuiEngine::TForm* TSoapGuiEngine::FormOfControl(const std::string& control) {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        TForm& form = forms_.at(*it);
        if (form.Classes.count(control))
            return &form;
    }
    return nullptr;
}

// Finds the form an answer item's control belongs to when the item names no form: first the forms
// of pending answer frames, newest first, then shown forms from the latest, each followed by the
// frames it owns.
TSoapGuiEngine::TForm* TSoapGuiEngine::PlaceControl(const std::string& control) {
    const auto carrying = [&](const std::string& name) {
        TForm* form = FindForm(name);
        return form && form->Classes.count(control) ? form : nullptr;
    };
    // Frames without a form (answers to callbacks and client commands) are skipped.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame)
        if (TForm* form = frame->Form.empty() ? nullptr : carrying(frame->Form))
            return form;
    // A hidden form (the login screen behind the main window) takes none of them.
    for (auto shown = shown_.rbegin(); shown != shown_.rend(); ++shown) {
        // A shown form carrying the control wins before any frame owned by it.
        if (TForm* form = carrying(*shown))
            return form;
        // Frames owned by this shown form are tried in creation order.
        for (const std::string& name : order_)
            if (TForm* frame = forms_.at(name).Owner == *shown ? carrying(name) : nullptr)
                return frame;
    }
    return nullptr;
}

// Problems are collected for the test to inspect; nothing is thrown.
void TSoapGuiEngine::Problem(const std::string& text) { Problems.push_back(text); }

// Post only stacks the answer as a frame; Pump applies it.
void TSoapGuiEngine::Send(const std::string& event, const TValues& values) {
    Post(event, values);
    Pump();
}

// Only the stored value changes; no event is raised, so callers wanting one raise it themselves as
// Type does.
void TSoapGuiEngine::Set(const std::string& form, const std::string& controlProperty,
                         const std::string& value) {
    TForm* found = FindForm(form);
    if (!found) {
        Problem("no form " + form + " to set " + controlProperty);
        return;
    }
    found->Values[controlProperty] = value;
}

// Typing sets the text and then raises OnChange, as the edit control would.
void TSoapGuiEngine::Type(const std::string& form, const std::string& control,
                          const std::string& text) {
    Set(form, control + ".Text", text);
    Raise(form, control, "OnChange");
}

// Returns whether the event was bound; the pump runs either way, so any pending frames still
// drain.
bool TSoapGuiEngine::Raise(const std::string& form, const std::string& control,
                           const std::string& event) {
    TForm* found = FindForm(form);
    if (!found)
        return false;
    const bool bound = RaiseAt(*found, control + "." + event, control);
    Pump();
    return bound;
}

// A closed or unknown form takes no click.
bool TSoapGuiEngine::Click(const std::string& formName, const std::string& control) {
    TForm* form = FindForm(formName);
    if (!form || form->Closed)
        return false;
    // A hidden or disabled control takes no click, nor one inside a hidden or disabled panel
    // or menu.
    for (std::string at = control; !at.empty() && at != formName;) {
        for (const char* state : {".Visible", ".Enabled"}) {
            const auto value = form->Values.find(at + state);
            // WireValue makes "0" or "false" count as False, while an unset Visible or Enabled
            // counts as True.
            if (value != form->Values.end() && WireValue(state, value->second) == "False")
                return false;
        }
        const auto parent = form->Parents.find(at);
        // A control that is its own parent ends the walk instead of looping forever.
        at = parent == form->Parents.end() || parent->second == at ? std::string() : parent->second;
    }
    // The click is sent with the control as sender, and the pump applies its whole answer.
    const bool bound = RaiseAt(*form, control + ".OnClick", control);
    Pump();
    // Looked up again, since the answer may have freed the form.
    form = FindForm(formName);
    if (!form)
        return bound;
    // A button's ModalResult closes its form after the click, "1" meaning OK; e.g.
    // btnOk.ModalResult = "1" leads to Close(form, true).
    const std::string result = form->Values[control + ".ModalResult"];
    if (!result.empty() && result != "0" && !form->Closed) {
        Close(formName, result == "1");
        // Runs the close steps the Close call queued.
        Pump();
    }
    return bound;
}

bool TSoapGuiEngine::SelectRow(const std::string& formName, const std::string& grid, int row) {
    TForm* form = FindForm(formName);
    if (!form || form->Closed)
        return false;
    // The row is stored as text; e.g. row 3 gives "grid._Row" = "3".
    form->Values[grid + "._Row"] = std::to_string(row);
    // One row clicked: no rows selected beside the current one.
    form->Values[grid + ".RowSelectList"] = "";
    // OnDLClick is tried first, and OnClick only when it is not bound.
    const bool bound = RaiseRowClick(*form, grid);
    Pump();
    return bound;
}

bool TSoapGuiEngine::SelectNode(const std::string& formName, const std::string& tree,
                                const std::string& id) {
    TForm* form = FindForm(formName);
    if (!form || form->Closed)
        return false;
    const auto bound = form->Bindings.find(tree + ".OnChangeNode");
    if (bound == form->Bindings.end())
        return false;
    // Tagged with the form name, so controls in the answer are looked for on this form first; the
    // result is true once bound, whatever the server answered.
    Post(bound->second, {{"ID", id}}, formName);
    Pump();
    return true;
}

bool TSoapGuiEngine::CloseByUser(const std::string& formName) {
    TForm* form = FindForm(formName);
    // Only a shown, open form can be closed by the user.
    if (!form || form->Closed || !form->Shown)
        return false;
    // Closing by the user is never OK, as with the window's close button.
    Close(formName, false);
    Pump();
    return true;
}

// ---------------------------------------------------------------- the pump

void TSoapGuiEngine::Post(const std::string& event, const TValues& values,
                          const std::string& form) {
    // Counts the frames still holding tasks; frames whose tasks are used up are not part of the
    // current chain of round trips.
    const auto working = std::count_if(frames_.begin(), frames_.end(), [](const TFrame& frame) {
        return !frame.Items.empty() || !frame.Callbacks.empty();
    });
    // More working frames than MaxDepth, or more frames than MaxCallbackChain, ends the run with
    // an exception.
    if (static_cast<std::size_t>(working) > MaxDepth || frames_.size() > MaxCallbackChain)
        throw Exception("The engine's round trips do not end at " + event);
    // Every event is recorded and announced before its reply arrives, including those that get no
    // answer.
    Sent.push_back(event);
    if (OnEvent)
        OnEvent(event);
    const TSOAPReply reply = road_.ExecuteEvent(event, EncodeEventValues(values));
    // No answer at all is no cut answer to parse: the wait ran out or the server went away.
    if (reply.Status != 200) {
        Problem(event + " got no answer (HTTP status " + std::to_string(reply.Status) + ")");
        return;
    }
    if (!reply.Fault.empty()) {
        Problem(event + " answered the fault " + reply.Fault);
        return;
    }
    // The frame carries the posting form, which PlaceControl searches first for controls named
    // without a form.
    PushAnswer(ParseAnswer(reply.Return), form);
}

// Each item becomes a task in answer order; each Client._Callback item also queues a callback,
// which runs only after every item of this frame is done.
void TSoapGuiEngine::PushAnswer(const std::vector<TOutputItem>& output, const std::string& form) {
    TFrame frame;
    frame.Form = form;
    for (const TOutputItem& item : output) {
        frame.Items.push_back([this, item] { Apply(item); });
        if (SameText(item.Name, "Client._Callback")) {
            // The callback's first part is its event, and an optional second part is its modal
            // result.
            const std::vector<std::string> parts = SplitArray(item.Value);
            frame.Callbacks.push_back([this, parts] {
                // A callback the engine runs carries no sender: it is no click of the user.
                TValues values = ValuesOf(parts[0]);
                if (parts.size() > 1)
                    values.emplace_back("ModalResult", parts[1]);
                // Post stacks the callback's answer above this frame, so it is fully applied
                // before the next callback goes out.
                Post(parts[0], values);
            });
        }
    }
    frames_.push_back(std::move(frame));
}

void TSoapGuiEngine::Pump() {
    while (!frames_.empty()) {
        // Mark is the stack size at ShowModal; when the stack is back down to it, the modal's own
        // answers are done. E.g. shown at size 3, the OnShow answer runs at size 4, and once it
        // pops the size is 3 again.
        if (!modals_.empty() && frames_.size() == modals_.back().Mark) {
            TModal& modal = modals_.back();
            const TForm* form = FindForm(modal.Form);
            if (form && !form->Closed) {
                // OnModal gets one turn per modal; the loop then checks again, since OnModal may
                // have closed the form.
                if (OnModal && !modal.UserPartDone) {
                    modal.UserPartDone = true;
                    OnModal(*this, modal.Form);
                    continue;
                }
                // Frames below the mark stay for a later pump, after the test closes the form.
                return; // the user's turn
            }
            // The modal loop ends: its exit event, then the rest of the answer that showed it.
            const TModal ended = modal;
            // A form freed while modal counts as not OK.
            const bool ok = form && form->Ok;
            modals_.pop_back();
            if (!ended.ExitEvent.empty())
                Post(ended.ExitEvent, {{"ModalResult", ok ? "True" : "False"}});
            continue;
        }
        TFrame& top = frames_.back();
        // A frame's items run before its callbacks.
        std::deque<TTask>& tasks = top.Items.empty() ? top.Callbacks : top.Items;
        if (tasks.empty()) {
            // A frame is dropped only when both its items and its callbacks are used up.
            frames_.pop_back();
            continue;
        }
        // The task is moved out first, because running it can push frames and leave references
        // into frames_ dangling.
        TTask task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
}

// Gathers the values an event sends: the inputs listed by the newest form whose template names the
// event, then the names given for it by _EventFunction.
TValues TSoapGuiEngine::ValuesOf(const std::string& event) const {
    TValues values;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        const TForm& form = forms_.at(*it);
        const auto inputs = form.Inputs.find(event);
        if (inputs == form.Inputs.end())
            continue;
        for (const std::string& name : inputs->second) {
            const auto value = form.Values.find(name);
            // Template inputs go through WireValue, so booleans go out as "True" or "False".
            values.emplace_back(name, WireValue(name, value == form.Values.end() ? std::string()
                                                                                 : value->second));
        }
        // Only the first form found, the newest, gives its inputs.
        break;
    }
    const auto asked = eventFunctions_.find(event);
    if (asked != eventFunctions_.end())
        for (const std::string& name : asked->second) {
            // "Client." names are read from the client values stored by Client items, the
            // seven-character prefix removed; TempDirForServer always gives ClientTempDir.
            if (StartsText("Client.", name)) {
                const auto value = clientValues_.find(name.substr(7));
                values.emplace_back(name, SameText(name, "Client.TempDirForServer") ? ClientTempDir
                                          : value == clientValues_.end()             ? std::string()
                                                                                     : value->second);
                continue;
            }
            // Any other name is "control.property": the control's form comes from FormOfControl,
            // and the raw stored value is sent, or an empty one when unknown.
            const std::string control = name.substr(0, name.find('.'));
            // The cast only reaches the non-const finder; nothing is changed through it.
            const TForm* form = const_cast<TSoapGuiEngine*>(this)->FormOfControl(control);
            const auto value = form ? form->Values.find(name) : std::map<std::string, std::string>::const_iterator();
            values.emplace_back(name, form && value != form->Values.end() ? value->second
                                                                          : std::string());
        }
    return values;
}

bool TSoapGuiEngine::RaiseAt(TForm& form, const std::string& controlEvent,
                             const std::string& sender) {
    // An unbound event or a closed form sends nothing and returns false.
    const auto bound = form.Bindings.find(controlEvent);
    if (bound == form.Bindings.end() || form.Closed)
        return false;
    TValues values = ValuesOf(bound->second);
    // The sender goes after the event's own values.
    values.emplace_back("Sender", sender);
    Post(bound->second, values, form.Name);
    return true;
}

// ---------------------------------------------------------------- forms

void TSoapGuiEngine::CreateForm(const std::string& templateName, const std::string& name) {
    // The template is fetched from the server as a "FORM" file each time a form is created.
    const TSOAPReply reply = road_.GetFile(templateName, "FORM", "");
    TForm form;
    // An empty answer, "snil" or unreadable text records a problem and creates no form.
    if (reply.Return.empty() || reply.Return == "snil" || !ReadForm(reply.Return, form)) {
        Problem("no template " + templateName);
        return;
    }
    // Keeps the raw template text under its template name.
    Templates[templateName] = reply.Return;
    // The template's form control is the form under the name it is created as.
    const std::string designed = form.Name;
    // Created under another name, the form's class entry moves to the new name, and bindings
    // starting with the design name are renamed; e.g. "frmEdit.OnShow" becomes "frmEdit2.OnShow".
    if (designed != name) {
        // The form answers to the name it is created under only.
        form.Classes[name] = form.Classes[designed];
        form.Classes.erase(designed);
        std::map<std::string, std::string> bindings;
        for (auto& [event, server] : form.Bindings)
            bindings[StartsText(designed + ".", event) ? name + event.substr(designed.size())
                                                       : event] = server;
        form.Bindings = std::move(bindings);
    }
    form.Name = name;
    // Creating a name again moves it to the end of the creation order, so lookups treat it as
    // newest.
    if (forms_.count(name))
        std::erase(order_, name);
    order_.push_back(name);
    // An existing form of the name is replaced entirely.
    TForm& made = forms_[name] = std::move(form);
    // OnCreate is only posted here; the caller's pump applies its answer.
    RaiseAt(made, name + ".OnCreate", name);
}

void TSoapGuiEngine::FreeForm(const std::string& name) {
    TForm* form = FindForm(name);
    if (!form) {
        Problem("no form " + name + " to free");
        return;
    }
    // A form closed before it is freed is still destroyed, and says so.
    const auto destroy = form->Bindings.find(name + ".OnDestroy");
    if (destroy != form->Bindings.end()) {
        TValues values = ValuesOf(destroy->second);
        values.emplace_back("Sender", name);
        Post(destroy->second, values);
    }
    // The form leaves the map, the creation order and the shown list.
    forms_.erase(name);
    std::erase(order_, name);
    std::erase(shown_, name);
    // Owned frames are collected first, since the recursive FreeForm erases from forms_ while the
    // loop would still run over it.
    std::vector<std::string> frames;
    for (const auto& [frameName, frame] : forms_)
        if (frame.Owner == name)
            frames.push_back(frameName);
    // Frames created inside this form are freed with it, their own frames too.
    for (const std::string& frame : frames)
        FreeForm(frame);
    // The components a form owns go with it.
    std::erase_if(objects_, [&](const auto& object) { return object.second.Parent == name; });
}

// forms_.at throws when the form does not exist.
void TSoapGuiEngine::ShowModal(const std::string& formName, const std::string& exitEvent) {
    TForm& form = forms_.at(formName);
    form.Closed = false;
    form.Ok = false;
    form.Shown = true;
    // The form moves to the end of the shown list, as the newest shown form.
    std::erase(shown_, formName);
    shown_.push_back(formName);
    // The mark is taken before OnShow, so OnShow's answer lies above it while the rest of the
    // answer that showed the form waits below it.
    modals_.push_back({formName, exitEvent, frames_.size(), false});
    RaiseAt(form, formName + ".OnShow", formName);
}

// Queues a close as one frame of three steps that Pump runs in order: OnCloseQuery, then OnClose
// unless refused, then marking the form closed.
void TSoapGuiEngine::Close(const std::string& formName, bool ok) {
    TForm* form = FindForm(formName);
    if (!form || form->Closed)
        return;
    // A flag per close, shared by its steps; Apply sets it when a CanClose of False arrives.
    auto refused = std::make_shared<bool>(false);
    TFrame steps;
    steps.Items.push_back([this, formName, refused] {
        // Set when the step runs, not when it is queued, so a CanClose answer reaches the close
        // whose query was sent last.
        closeRefused_ = refused;
        if (TForm* f = FindForm(formName))
            RaiseAt(*f, formName + ".OnCloseQuery", formName);
    });
    steps.Items.push_back([this, formName, refused] {
        TForm* f = FindForm(formName);
        // The form may also have closed or been freed by the query's answer.
        if (*refused || !f || f->Closed) {
            // Refused: nothing more of this close.
            frames_.back().Items.clear();
            return;
        }
        RaiseAt(*f, formName + ".OnClose", formName);
    });
    steps.Items.push_back([this, formName, ok] {
        if (TForm* f = FindForm(formName)) {
            // The final state: closed, hidden and the OK flag that a modal's exit event reports.
            f->Closed = true;
            f->Shown = false;
            f->Ok = ok;
            std::erase(shown_, formName);
        }
    });
    frames_.push_back(std::move(steps));
}

// ---------------------------------------------------------------- answers

void TSoapGuiEngine::Apply(const TOutputItem& item) {
    // Every applied item is logged as "name=value" for tests.
    Seen.push_back(item.Name + "=" + item.Value);
    const std::string& name = item.Name;
    const std::size_t dot = name.find('.');
    // Names without a dot are answer values of the event; only a CanClose of False has an effect
    // here.
    if (dot == std::string::npos) {
        // An answer value of the event ("CanClose", "Sort", "LangText").
        if (SameText(name, "CanClose") && closeRefused_ && WireValue("x.Checked", item.Value) == "False")
            *closeRefused_ = true;
        return;
    }
    const std::string first = name.substr(0, dot);
    const std::string rest = name.substr(dot + 1);
    // Dispatch order: client commands, a form by name, a control on a placed form, a created
    // object, the gauge, otherwise a problem.
    if (SameText(first, "Client")) {
        ApplyClient(rest, item);
    } else if (TForm* form = FindForm(first)) {
        ApplyForm(*form, rest, item);
    } else if (TForm* owner = PlaceControl(first)) {
        ApplyControl(*owner, first, rest, item);
    } else if (objects_.count(first)) {
        ApplyObject(first, objects_.at(first), rest, item);
    } else if (SameText(first, "FormGauge")) {
        ApplyGauge(rest, item);
    } else {
        Problem("no form, control or object " + first + " for " + name);
    }
}

void TSoapGuiEngine::ApplyClient(const std::string& command, const TOutputItem& item) {
    // Names not starting with "_" are client values, later sent for "Client." names an event asks
    // for.
    const std::vector<std::string> args = SplitArray(item.Value);
    if (command.empty() || command[0] != '_') {
        clientValues_[command] = item.Value;
        return;
    }
    // Commands taken without any effect on the model.
    static const char* const quiet[] = {
        "_Callback", "_CallBack", "_Title", "_ProcessMessages", "_StopRunningPlugins",
        "_InitOpenSSL", "_InitPKCS11", "_ClearLangTextLists", "_RestoreApplication", "_StartURL",
        "_ShowInfoMessage", "_HideInfoMessage", "_ShowProgressInfo", "_HideProgressInfo",
        "_ForceDirectories", "_StartGUIEngine", "_SetIniFile", "_ViewPDF", "_CopyFile"};
    for (const char* known : quiet)
        if (SameText(command, known))
            return;
    // Creates the form from its template under the given name; showing it takes a later _ShowModal
    // or _Show.
    if (SameText(command, "_CreateFormModal") && args.size() == 2) {
        CreateForm(args[0], args[1]);
    } else if (SameText(command, "_CreateFrame") && args.size() == 2) {
        // A frame is made from its template inside the form open now; it goes with that form.
        const std::string owner = modals_.empty() ? std::string() : modals_.back().Form;
        CreateForm(args[0], args[1]);
        if (TForm* frame = FindForm(args[1]))
            frame->Owner = owner;
    } else if (SameText(command, "_Create") && args.size() == 3) {
        // "nil" or an empty owner is allowed; an owner that is no form records a problem, but the
        // object is still made.
        if (!SameText(args[1], "nil") && !args[1].empty() && !FindForm(args[1]))
            Problem("no form " + args[1] + " to own " + args[2]);
        // An object of the same name is replaced by a fresh one.
        TObject& object = objects_[args[2]] = TObject{};
        object.Class = UpperCase(args[0]);
        object.Parent = args[1];
    } else if (SameText(command, "_EventFunction") && !args.empty()) {
        // The first argument is the event; the others are the names ValuesOf sends with it.
        eventFunctions_[args[0]].assign(args.begin() + 1, args.end());
    } else if (SameText(command, "_GetIniFile") && args.size() == 5) {
        // The client reads the section and calls back after the answer.
        const std::string section = SameText(args[1], "Common") ? start_.CommonSection : "";
        const std::string callback = args[4];
        // Queued on the answer frame being applied, so the callback goes out after the rest of
        // this answer.
        if (!callback.empty())
            frames_.back().Callbacks.push_back(
                [this, callback, section] { Post(callback, {{"ModalResult", section}}); });
    } else if ((SameText(command, "_ShowMessage") && args.size() >= 5) ||
               (SameText(command, "_ShowMessageCheck") && args.size() >= 6)) {
        // Records the box as "title|text" from the first two arguments.
        Boxes.push_back(args[0] + "|" + args[1]);
        const std::string callback = args.back();
        if (!callback.empty())
            frames_.back().Callbacks.push_back([this, callback] {
                TValues values = ValuesOf(callback);
                // The box is answered with modal result "0".
                values.emplace_back("ModalResult", "0");
                Post(callback, values);
            });
    } else if (SameText(command, "_ViewPDFExt") && args.size() == 2) {
        // The view is closed with OK; what the answer queued goes out right after its exit.
        Sent.push_back(args[1]);
        if (OnEvent)
            OnEvent(args[1]);
        const TSOAPReply reply =
            road_.ExecuteEvent(args[1], EncodeEventValues({{"ModalResult", "True"}}));
        TFrame after;
        // Callbacks already queued by the current answer move into a new top frame and go out
        // first; the view's answer is applied after them.
        after.Callbacks = std::exchange(frames_.back().Callbacks, {});
        const std::vector<TOutputItem> answer = ParseAnswer(reply.Return);
        after.Callbacks.push_back([this, answer] { PushAnswer(answer); });
        frames_.push_back(std::move(after));
    } else if (SameText(command, "_SendFile") && args.size() == 3) {
        // The client path is reduced to its file name on the engine's disk.
        const std::string file = DiskFile(args[0]);
        const bool there = fs::exists(file);
        // Encoded as it is read: the file is not held twice.
        const TSOAPReply reply = road_.SetFile(EncodeFileBase64(file), "FILE", args[1]);
        const bool ok = there && reply.Return == "Ok";
        if (!ok)
            Problem("the client's " + args[0] + " did not reach the server");
        // The callback hears whether the file arrived.
        if (!args[2].empty())
            Post(args[2], {{"ModalResult", ok ? "True" : "False"}});
    } else if (SameText(command, "_ReceiveFile") && args.size() == 3) {
        const TSOAPReply reply = road_.GetFile(args[0], "FILE", args[1]);
        // Received content is kept only when it is neither empty nor "snil" and the engine has a
        // disk.
        const bool ok = !reply.Return.empty() && reply.Return != "snil" && !disk_.empty();
        if (ok)
            std::ofstream(DiskFile(args[0]), std::ios::binary | std::ios::trunc)
                << DecodeStringBase64(reply.Return);
        else
            Problem("the server's " + args[1] + " did not reach the client");
        if (!args[2].empty())
            Post(args[2], {{"ModalResult", ok ? "True" : "False"}});
    } else {
        Problem("the engine has no client command " + item.Name);
    }
}

void TSoapGuiEngine::ApplyForm(TForm& form, const std::string& rest, const TOutputItem& item) {
    // Copied, since _Free destroys the form this reference points to.
    const std::string formName = form.Name;
    if (StartsText("_", rest)) {
        if (SameText(rest, "_ShowModal")) {
            // The item's value is the exit event posted when the modal loop ends.
            ShowModal(formName, item.Value);
        } else if (SameText(rest, "_Show")) {
            form.Shown = true;
            form.Closed = false;
            std::erase(shown_, formName);
            shown_.push_back(formName);
            RaiseAt(form, formName + ".OnShow", formName);
        } else if (SameText(rest, "_Close")) {
            // The form's stored ModalResult decides OK, "1" meaning OK.
            Close(formName, form.Values[formName + ".ModalResult"] == "1");
        } else if (SameText(rest, "_Free")) {
            // The form is gone after this; the return below must follow without touching it.
            FreeForm(formName);
        }
        return;
    }
    const std::size_t dot = rest.find('.');
    if (dot != std::string::npos) {
        const std::string second = rest.substr(0, dot);
        // "form.control.prop" is handed to the control.
        if (form.Classes.count(second)) {
            ApplyControl(form, second, rest.substr(dot + 1), item);
            return;
        }
        const auto object = objects_.find(second);
        // An object is addressed through a form only when that form owns it.
        if (object != objects_.end() && object->second.Parent == formName) {
            ApplyObject(second, object->second, rest.substr(dot + 1), item);
            return;
        }
        // Sub-objects like Font are accepted and their values stored as plain form values.
        static const char* const subObjects[] = {"Font", "HorzScrollBar", "VertScrollBar",
                                                 "Constraints", "ActiveControl"};
        bool known = false;
        for (const char* sub : subObjects)
            known = known || SameText(second, sub);
        if (!known) {
            Problem("no control or object " + second + " on " + formName + " for " + item.Name);
            return;
        }
    }
    // An "On" property with no further dot is an event binding of the form.
    if (StartsText("On", rest) && dot == std::string::npos) {
        form.Bindings[formName + "." + rest] = item.Value;
        return;
    }
    form.Values[formName + "." + rest] = item.Value;
    // A modal result closes the modal form, as its modal loop does.
    if (SameText(rest, "ModalResult") && item.Value != "0" && !item.Value.empty() && form.Shown &&
        !form.Closed)
        Close(formName, item.Value == "1");
    else if (SameText(rest, "Visible") && WireValue(rest, item.Value) == "False") {
        form.Shown = false;
        std::erase(shown_, formName);
    }
}

void TSoapGuiEngine::ApplyControl(TForm& form, const std::string& control,
                                  const std::string& rest, const TOutputItem& item) {
    // Control values are keyed "control.property" within the form.
    const std::string key = control + "." + rest;
    if (StartsText("_", rest)) {
        const std::vector<std::string> args = SplitArray(item.Value);
        // Creates the node list on demand; the check at the end drops it again when a command
        // leaves it empty.
        std::vector<TNode>& nodes = form.Trees[control];
        if (SameText(rest, "_Click")) {
            const std::string formName = form.Name;
            // A grid clicked by the answer reports its row as a user's click does.
            if (!RaiseAt(form, control + ".OnClick", control))
                RaiseAt(form, control + ".OnDLClick", control);
            const std::string result = form.Values[control + ".ModalResult"];
            if (!result.empty() && result != "0" && !form.Closed)
                Close(formName, result == "1");
        } else if (SameText(rest, "_Row")) {
            // A grid moved to another row reports it as the user's click on it does; set to the
            // row it is on, it reports nothing. A grid starts on its first row.
            const bool moved = StrToIntDef(form.Values[key], 0) != StrToIntDef(item.Value, 0);
            form.Values[key] = item.Value;
            if (moved)
                RaiseRowClick(form, control);
        } else if (SameText(rest, "_SelectNode")) {
            // The tree control reports the selection it was given.
            const auto bound = form.Bindings.find(control + ".OnChangeNode");
            if (bound != form.Bindings.end())
                Post(bound->second, {{"ID", item.Value}}, form.Name);
        } else if (SameText(rest, "_AddChild") && args.size() >= 3) {
            // Three arguments make one node, kept in answer order.
            nodes.push_back({args[1], args[0], args[2]});
        } else if (SameText(rest, "_Delete")) {
            // Removes every node whose Id equals the value.
            std::erase_if(nodes, [&](const TNode& node) { return node.Id == item.Value; });
        } else if (SameText(rest, "_Clear")) {
            nodes.clear();
        } else if (SameText(rest, "_SetNodeText") && args.size() >= 2) {
            for (TNode& node : nodes)
                if (node.Id == args[0])
                    node.Text = args[1];
        } else if (SameText(rest, "_RowCount")) {
            // A row count given to a control grid, as opposed to the data list's row count.
            form.Grids[control].RowCount = StrToIntDef(item.Value, 0);
        }
        if (nodes.empty())
            form.Trees.erase(control);
        return;
    }
    if (StartsText("On", rest) && rest.find('.') == std::string::npos) {
        // An "On" property without a further dot binds the control's event.
        form.Bindings[key] = item.Value;
        return;
    }
    // A sub-control renamed by the answer ("colRole.DrawGrid.Name", a column's editor) is
    // addressed by its new name from then on.
    if (rest.find('.') != std::string::npos && EndsText(".Name", rest)) {
        // E.g. "colRole.DrawGrid.Name" = X registers X with class "DRAWGRID", so later items
        // naming X find its form.
        form.Classes[item.Value] = UpperCase(rest.substr(0, rest.rfind('.')));
        form.Values[key] = item.Value;
        return;
    }
    const auto cls = form.Classes.find(control);
    // Read before the overwrite, so a radio button's change from False to True can be seen below.
    const std::string before = WireValue(key, form.Values[key]);
    form.Values[key] = item.Value;
    if (SameText(rest, "DataList") || EndsText(".DataList", rest)) {
        // A grid inside a control ("clcnIntNotes.DrawGrid") is named by its path.
        const std::string gridName =
            SameText(rest, "DataList") ? control : control + "." + rest.substr(0, rest.size() - 9);
        TGrid& grid = form.Grids[gridName];
        grid.List = item.Value;
        // Rows are cleared on every list change, including setting it to empty.
        grid.Rows.clear();
        const auto list = objects_.find(item.Value);
        // An empty list detaches the grid.
        if (item.Value.empty())
            return;
        if (list == objects_.end()) {
            Problem("no data list " + item.Value + " for " + form.Name + "." + gridName);
            return;
        }
        const auto init = list->second.Bindings.find("OnInitGrid");
        // The list's OnInitGrid hears which grid now shows it.
        if (init != list->second.Bindings.end())
            Post(init->second, {{"Table", gridName}});
    } else if (SameText(rest, "ColCount")) {
        form.Grids[control].ColCount = StrToIntDef(item.Value, 0);
    } else if (cls != form.Classes.end() && cls->second == "TE3_RADIOBUTTON" &&
               SameText(rest, "Checked") && before == "False" &&
               WireValue(key, item.Value) == "True") {
        // Checking a radio button clicks it, as the control does.
        RaiseAt(form, control + ".OnClick", control);
    }
}

bool TSoapGuiEngine::RaiseRowClick(TForm& form, const std::string& grid) {
    // Or short-circuits, so OnClick is sent only when OnDLClick is not bound.
    return RaiseAt(form, grid + ".OnDLClick", grid) || RaiseAt(form, grid + ".OnClick", grid);
}

// Asks a grid's data list for its first page of rows.
void TSoapGuiEngine::AskRows(TForm& form, const std::string& gridName) {
    TGrid& grid = form.Grids[gridName];
    const auto list = objects_.find(grid.List);
    if (list == objects_.end())
        return;
    // A list without an OnGetData binding cannot be asked.
    const auto get = list->second.Bindings.find("OnGetData");
    if (get == list->second.Bindings.end())
        return;
    // A negative column count means not known yet; it falls back to the form value, then to 1.
    if (grid.ColCount < 0)
        grid.ColCount = StrToIntDef(form.Values[gridName + ".ColCount"], 1);
    // An unknown row count asks for a whole page; e.g. 5 rows and PageRows 20 ask for 5.
    const int count = grid.RowCount < 0 ? PageRows : std::min(grid.RowCount, PageRows);
    // An empty grid asks for nothing.
    if (count < 1 || grid.ColCount < 1)
        return;
    // Remembers "form|grid" so the TempData answer fills this grid; a later ask on the same list
    // replaces it.
    list->second.Asking = form.Name + "|" + gridName;
    Post(get->second, {{"BeginRow", "0"},
                       {"Count", std::to_string(count)},
                       {"Col", std::to_string(grid.ColCount)}});
}

void TSoapGuiEngine::ApplyObject(const std::string& name, TObject& object,
                                 const std::string& rest, const TOutputItem& item) {
    if (SameText(rest, "_Free")) {
        // Freeing the object drops it and any bindings it held.
        objects_.erase(name);
        return;
    }
    // A gauge object shares the one engine gauge.
    if (object.Class == "TFORMGAUGE") {
        ApplyGauge(rest, item);
        return;
    }
    if (StartsText("On", rest)) {
        object.Bindings[rest] = item.Value;
        return;
    }
    const bool dataList = object.Class == "TDGDATALISTCLIENT";
    if (dataList && SameText(rest, "_RefreshData")) {
        // Every grid that shows the list asks for its page.
        for (const std::string& formName : std::vector<std::string>(order_)) {
            TForm* form = FindForm(formName);
            if (!form)
                continue;
            for (const auto& [gridName, grid] : std::map<std::string, TGrid>(form->Grids))
                if (grid.List == name)
                    AskRows(*form, gridName);
        }
        return;
    }
    if (dataList && SameText(rest, "_RowCount")) {
        // Every grid showing the list takes its new row count.
        for (auto& [formName, form] : forms_)
            for (auto& [gridName, grid] : form.Grids)
                if (grid.List == name)
                    grid.RowCount = StrToIntDef(item.Value, 0);
        return;
    }
    if (dataList && SameText(rest, "TempData")) {
        // The rows go to the grid recorded by the last AskRows; without one, the data is dropped.
        const std::size_t bar = object.Asking.find('|');
        TForm* form = bar == std::string::npos ? nullptr : FindForm(object.Asking.substr(0, bar));
        if (!form)
            return;
        TGrid& grid = form->Grids[object.Asking.substr(bar + 1)];
        grid.Rows.clear();
        std::vector<std::string> row;
        std::string cells = item.Value;
        for (std::size_t at = 0; at < cells.size();) {
            // Each cell ends with ">|<"; text after the last marker is not read.
            const std::size_t end = cells.find(">|<", at);
            if (end == std::string::npos)
                break;
            std::string cell = cells.substr(at, end - at);
            // Only the text before "^^" is shown.
            cell = cell.substr(0, cell.find("^^"));
            // A single space stands for an empty cell.
            row.push_back(cell == " " ? std::string() : cell);
            // Rows close every ColCount cells (at least one); e.g. two columns and "a>|<b>|<c>|<"
            // give row {a, b}, and c is left without a row.
            if (static_cast<int>(row.size()) == std::max(grid.ColCount, 1))
                grid.Rows.push_back(std::exchange(row, {}));
            at = end + 3;
        }
        return;
    }
    if (object.Class == "TE3_SIGN") {
        // Answers go to the component's bound event; an unbound one records a problem.
        const auto report = [&](const char* event, const TValues& values) {
            const auto bound = object.Bindings.find(event);
            if (bound == object.Bindings.end())
                Problem("the signing component " + name + " has no " + event);
            else
                Post(bound->second, values);
        };
        if (SameText(rest, "_GetCertificates")) {
            std::string error;
            const std::string list = ListCertificates(object, error);
            report("OnCertificateList",
                   {{"Error", error.empty() ? "False" : "True"}, {"CertList", list}});
        } else if (SameText(rest, "_CheckPin")) {
            std::string error;
            ListCertificates(object, error);
            // A failed pin check answers error code "1001"; a passing one answers "0".
            report("OnCheckPin", {{"Error", error.empty() ? "0" : "1001"}});
        } else if (SameText(rest, "_Sign")) {
            const bool ok = SignWithKeyFile(object);
            report("OnSign", {{"Error", ok ? "False" : "True"}});
        } else if (!StartsText("_", rest)) {
            // Other properties (key file, password, in and out files) are kept for listing and
            // signing.
            object.Values[rest] = item.Value;
        }
        return;
    }
    if (SameText(rest, "_Execute") || SameText(rest, "_ExecuteVerify")) {
        // A file dialog: the user's pick, reported to the event the command names.
        if (!item.Value.empty())
            Post(item.Value,
                 {{"ModalResult", ChosenFile.empty() ? "False" : "True"}, {"Files", ChosenFile}});
        return;
    }
    object.Values[rest] = item.Value;
}

void TSoapGuiEngine::ApplyGauge(const std::string& rest, const TOutputItem& item) {
    if (SameText(rest, "OnProgress")) {
        gauge_.OnProgress = item.Value;
    } else if (SameText(rest, "OnMaxValue")) {
        gauge_.OnMaxValue = item.Value;
    } else if (SameText(rest, "Progress")) {
        gauge_.Progress = StrToIntDef(item.Value, 0);
    } else if (SameText(rest, "MaxValue")) {
        gauge_.MaxValue = StrToIntDef(item.Value, 0);
    } else if (SameText(rest, "Cancel")) {
        gauge_.Cancel = WireValue("x.Checked", item.Value) == "True";
    } else if (SameText(rest, "_Execute")) {
        gauge_.Cancel = false;
        gauge_.Steps = 0;
        TFrame run;
        run.Items.push_back([this] { GaugeStep(); });
        frames_.push_back(std::move(run));
    }
}

void TSoapGuiEngine::GaugeStep() {
    // Far more steps than any road's progress has: a progress that never ends stops here.
    constexpr std::size_t MaxSteps = 100000;
    // The run ends when cancelled, when progress reaches the maximum or after MaxSteps steps, and
    // OnMaxValue is then posted.
    if (gauge_.Cancel || gauge_.Progress >= gauge_.MaxValue || ++gauge_.Steps > MaxSteps) {
        if (gauge_.Steps > MaxSteps)
            Problem("the progress of " + gauge_.OnProgress + " never reached its maximum");
        if (!gauge_.OnMaxValue.empty())
            Post(gauge_.OnMaxValue, {});
        return;
    }
    // The gauge frame is on top while its step runs; its index is kept for queuing the next step.
    const std::size_t run = frames_.size() - 1;
    Post(gauge_.OnProgress, {});
    // The next step once this one's answer is applied; none after a step without an answer.
    if (frames_.size() > run + 1)
        frames_[run].Items.push_back([this] { GaugeStep(); });
}

std::string TSoapGuiEngine::DiskFile(const std::string& clientPath) const {
    // An engine without a disk has no file to hand over.
    if (disk_.empty())
        return {};
    // Only the file name after the last backslash or slash is kept; e.g. "C:\dir\key.p12" becomes
    // "key.p12" in the disk directory.
    const std::size_t slash = clientPath.find_last_of("\\/");
    return (fs::path(disk_) / clientPath.substr(slash == std::string::npos ? 0 : slash + 1))
        .string();
}

// The key file name and password come from the values the server set on the signing component.
std::string TSoapGuiEngine::ListCertificates(const TObject& sign, std::string& error) const {
    const auto value = [&](const char* name) {
        const auto found = sign.Values.find(name);
        return found == sign.Values.end() ? std::string() : found->second;
    };
    return KeyFileCertificateList(DiskFile(value("SoftwareKeyFileName")),
                                  value("SecurityPassword"), error);
}

bool TSoapGuiEngine::SignWithKeyFile(const TObject& sign) {
    const auto value = [&](const char* name) {
        const auto found = sign.Values.find(name);
        return found == sign.Values.end() ? std::string() : found->second;
    };
    // Opening the key file with its password is the check; the certificate list is not needed.
    const std::optional<TKeyFileSigner> signer =
        OpenKeyFile(DiskFile(value("SoftwareKeyFileName")), value("SecurityPassword"));
    // The PEM is written into the disk directory under a fixed name.
    const std::string pem = (fs::path(disk_) / ".component-key.pem").string();
    if (!signer || !WriteSignerPem(*signer, pem))
        return false;
    std::string out;
    // Signs the input file into DER with its content attached, using the PEM as signer.
    const bool ok = RunOpenSslOutput({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                                      "-in", DiskFile(value("InFileName")), "-out",
                                      DiskFile(value("OutFileName")), "-signer", pem},
                                     out) == 0;
    // The PEM holding the private key is removed once openssl has run, whatever its result.
    fs::remove(pem);
    return ok;
}

std::string KeyFileCertificateList(const std::string& keyFile, const std::string& password,
                                   std::string& error) {
    const std::optional<TKeyFileSigner> signer = OpenKeyFile(keyFile, password);
    // A file that does not open gives an empty list and an error text.
    if (!signer) {
        error = "the key file did not open";
        return {};
    }
    const std::string subject = NameLine(X509_get_subject_name(signer->Certificate.get()));
    const std::string issuer = NameLine(X509_get_issuer_name(signer->Certificate.get()));
    // An empty subject or issuer counts as a certificate that did not read.
    if (subject.empty() || issuer.empty()) {
        error = "the certificate did not read";
        return {};
    }
    // One entry: index, key usage (digital signature and non-repudiation), subject, issuer,
    // device.
    return "1\r\n192\r\n" + subject + "\r\n" + issuer + "\r\n";
}

} // namespace eqir::test
