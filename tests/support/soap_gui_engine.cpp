#include "support/soap_gui_engine.h"

#include "foundation/base64.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "support/openssl_cli.h"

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
constexpr int MaxDepth = 96;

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
    const std::vector<std::string> lines = TemplateLines(text);
    std::size_t i = 6;
    if (lines.size() < 9 || lines[0] != "{" || lines[5] != "{")
        return false;
    while (i + 6 < lines.size() && lines[i] == "[") {
        const std::string& name = lines[i + 6];
        form.Classes[name] = UpperCase(lines[i + 2]);
        if (form.Name.empty())
            form.Name = name;
        std::size_t j = i + 7;
        for (; j + 1 < lines.size() && lines[j] != "]"; j += 2)
            form.Values[name + "." + lines[j]] = lines[j + 1];
        i = j + 1;
    }
    for (i += 3; i + 2 < lines.size() && lines[i] != "}"; i += 3)
        form.Bindings[lines[i]] = lines[i + 1];
    for (i += 3; i + 1 < lines.size() && lines[i] != "}";) {
        std::vector<std::string>& values = form.Inputs[lines[i]];
        for (i += 2; i < lines.size() && lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    return !form.Name.empty();
}

/// How a control value is sent: Booleans as the engine writes them.
std::string WireValue(const std::string& property, const std::string& value) {
    const std::string prop = property.substr(property.rfind('.') + 1);
    const bool boolean = SameText(prop, "Checked") || SameText(prop, "Enabled") ||
                         SameText(prop, "Visible");
    if (!boolean)
        return value;
    if (value.empty())
        return SameText(prop, "Checked") ? "False" : "True";
    return value == "1" || SameText(value, "True") ? "True" : "False";
}

struct TKeyFileSigner {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> Certificate{nullptr, X509_free};
};

/// The signer of a PKCS#12 key file as the client's component opens it with its password, in
/// the engine's own process (a program started per look costs more than the look); none when
/// the file is missing or does not open.
std::optional<TKeyFileSigner> OpenKeyFile(const std::string& file, const std::string& password) {
    if (!fs::is_regular_file(file))
        return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "rb"), BIO_free);
    if (!in)
        return std::nullopt;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(in.get(), nullptr),
                                                       PKCS12_free);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const bool parsed =
        p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, nullptr) == 1;
    TKeyFileSigner signer;
    signer.Key.reset(key);
    signer.Certificate.reset(certificate);
    ERR_clear_error();
    if (!parsed || !signer.Key || !signer.Certificate)
        return std::nullopt;
    return signer;
}

/// A name in the one-line form "/C=../CN=.." (what `openssl x509 -nameopt compat` prints).
std::string NameLine(const X509_NAME* name) {
    std::unique_ptr<char, void (*)(char*)> line(X509_NAME_oneline(name, nullptr, 0),
                                                [](char* p) { OPENSSL_free(p); });
    return line ? Trim(line.get()) : std::string();
}

/// The signer's key and certificate as one PEM file for `openssl cms -signer`, readable by its
/// owner only.
bool WriteSignerPem(const TKeyFileSigner& signer, const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "wb"), BIO_free);
    if (!out)
        return false;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return PEM_write_bio_X509(out.get(), signer.Certificate.get()) == 1 &&
           PEM_write_bio_PrivateKey(out.get(), signer.Key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
}

} // namespace

TSoapGuiEngine::TSoapGuiEngine(TSOAPClient& client, std::string clientDisk)
    : client_(client), disk_(std::move(clientDisk)) {
    fs::create_directories(disk_);
}

const TSoapGuiEngine::TForm* TSoapGuiEngine::Form(const std::string& name) const {
    const auto found = forms_.find(name);
    return found == forms_.end() ? nullptr : &found->second;
}

void TSoapGuiEngine::Send(const std::string& event, const TValues& values) {
    SendAt(event, values, 0);
}

void TSoapGuiEngine::Set(const std::string& form, const std::string& control,
                         const std::string& value) {
    const auto found = forms_.find(form);
    if (found == forms_.end()) {
        Problems.push_back("no form " + form + " to set " + control);
        return;
    }
    found->second.Values[control] = value;
}

bool TSoapGuiEngine::Raise(const std::string& form, const std::string& control,
                           const std::string& event) {
    const auto found = forms_.find(form);
    if (found == forms_.end())
        return false;
    const std::string owner = control == form ? form : control;
    return RaiseAt(found->second, owner + "." + event, control, 0);
}

bool TSoapGuiEngine::Click(const std::string& formName, const std::string& control) {
    const auto found = forms_.find(formName);
    if (found == forms_.end() || found->second.Closed)
        return false;
    TForm& form = found->second;
    const bool bound = RaiseAt(form, control + ".OnClick", control, 0);
    const std::string result = form.Values[control + ".ModalResult"];
    if (!result.empty() && result != "0" && !form.Closed)
        Close(form, result == "1", 0);
    return bound;
}

void TSoapGuiEngine::SendAt(const std::string& event, const TValues& values, int depth) {
    if (depth > MaxDepth)
        throw Exception("The engine's round trips do not end at " + event);
    Sent.push_back(event);
    if (OnEvent)
        OnEvent(event);
    const TSOAPReply reply = client_.ExecuteEvent(event, EncodeEventValues(values));
    // No answer at all is no cut answer to parse: the wait ran out or the server went away.
    if (reply.Status != 200) {
        Problems.push_back(event + " got no answer (HTTP status " + std::to_string(reply.Status) +
                           ")");
        return;
    }
    if (!reply.Fault.empty()) {
        Problems.push_back(event + " answered the fault " + reply.Fault);
        return;
    }
    Serve(ParseAnswer(reply.Return), depth + 1);
}

bool TSoapGuiEngine::RaiseAt(TForm& form, const std::string& controlEvent,
                             const std::string& sender, int depth) {
    const auto bound = form.Bindings.find(controlEvent);
    if (bound == form.Bindings.end() || form.Closed)
        return false;
    TValues values = InputsOf(bound->second);
    values.emplace_back("Sender", sender);
    SendAt(bound->second, values, depth);
    return true;
}

TValues TSoapGuiEngine::InputsOf(const std::string& event) const {
    TValues values;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        const TForm& form = forms_.at(*it);
        const auto inputs = form.Inputs.find(event);
        if (inputs == form.Inputs.end())
            continue;
        for (const std::string& name : inputs->second) {
            const auto value = form.Values.find(name);
            values.emplace_back(name,
                                WireValue(name, value == form.Values.end() ? std::string() : value->second));
        }
        break;
    }
    return values;
}

std::string TSoapGuiEngine::DiskFile(const std::string& clientPath) const {
    const std::size_t slash = clientPath.find_last_of("\\/");
    return (fs::path(disk_) / clientPath.substr(slash == std::string::npos ? 0 : slash + 1))
        .string();
}

void TSoapGuiEngine::Serve(const std::vector<TOutputItem>& output, int depth) {
    // What the answer queues is known once it is applied: a modal view's exit may send it.
    std::vector<std::string> callbacks;
    for (const TOutputItem& item : output)
        if (SameText(item.Name, "Client._Callback"))
            callbacks.push_back(item.Value);
    for (const TOutputItem& item : output) {
        Seen.push_back(item.Name + "=" + item.Value);
        Apply(item, callbacks, depth);
    }
    for (const std::string& callback : callbacks) {
        const std::vector<std::string> parts = SplitArray(callback);
        // A callback the engine runs carries no sender: it is no click of the user.
        TValues values = InputsOf(parts[0]);
        if (parts.size() > 1)
            values.emplace_back("ModalResult", parts[1]);
        SendAt(parts[0], values, depth);
    }
}

bool TSoapGuiEngine::Apply(const TOutputItem& item, std::vector<std::string>& callbacks,
                           int depth) {
    const std::string& name = item.Name;
    const std::vector<std::string> args = SplitArray(item.Value);
    if (SameText(name, "Client._Callback")) {
        return true;
    } else if (SameText(name, "Client._CreateFormModal") && args.size() == 2) {
        const TSOAPReply reply = client_.GetFile(args[0], "FORM", "");
        TForm form;
        if (reply.Return.empty() || reply.Return == "snil" || !ReadForm(reply.Return, form)) {
            Problems.push_back("no template " + args[0]);
            return true;
        }
        Templates[args[0]] = reply.Return;
        form.Name = args[1];
        order_.push_back(form.Name);
        TForm& made = forms_[form.Name] = std::move(form);
        RaiseAt(made, made.Name + ".OnCreate", made.Name, depth);
    } else if (EndsText("._ShowModal", name)) {
        const std::string form = name.substr(0, name.size() - 11);
        if (forms_.count(form))
            ShowModal(form, item.Value, depth);
    } else if (EndsText("._Free", name)) {
        const std::string formName = name.substr(0, name.size() - 6);
        const auto found = forms_.find(formName);
        if (found != forms_.end()) {
            found->second.Closed = false;
            RaiseAt(found->second, formName + ".OnDestroy", formName, depth);
            forms_.erase(found);
            std::erase(order_, formName);
        }
    } else if (EndsText("._Close", name)) {
        const auto found = forms_.find(name.substr(0, name.size() - 7));
        if (found != forms_.end() && !found->second.Closed)
            Close(found->second, found->second.Values[found->first + ".ModalResult"] == "1", depth);
    } else if (EndsText("._Click", name)) {
        const std::string control = name.substr(0, name.size() - 7);
        for (auto it = order_.rbegin(); it != order_.rend(); ++it)
            if (forms_.at(*it).Classes.count(control)) {
                TForm& form = forms_.at(*it);
                RaiseAt(form, control + ".OnClick", control, depth);
                const std::string result = form.Values[control + ".ModalResult"];
                if (!result.empty() && result != "0" && !form.Closed)
                    Close(form, result == "1", depth);
                break;
            }
    } else if (EndsText("._SelectNode", name)) {
        // The tree control reports the selection it was given.
        SendAt(name.substr(0, name.size() - 12) + "_OnChangeNode", {{"ID", item.Value}}, depth);
    } else if (SameText(name, "Client._ViewPDFExt") && args.size() == 2) {
        // The view is closed with OK; what the answer queued goes out right after its exit.
        Sent.push_back(args[1]);
        if (OnEvent)
            OnEvent(args[1]);
        const TSOAPReply reply =
            client_.ExecuteEvent(args[1], EncodeEventValues({{"ModalResult", "True"}}));
        for (const std::string& callback : std::exchange(callbacks, {})) {
            const std::vector<std::string> parts = SplitArray(callback);
            TValues values = InputsOf(parts[0]);
            if (parts.size() > 1)
                values.emplace_back("ModalResult", parts[1]);
            SendAt(parts[0], values, depth);
        }
        Serve(ParseAnswer(reply.Return), depth + 1);
    } else if ((SameText(name, "Client._ShowMessage") && args.size() >= 5) ||
               (SameText(name, "Client._ShowMessageCheck") && args.size() >= 6)) {
        Boxes.push_back(args[0] + "|" + args[1]);
        if (!args.back().empty())
            callbacks.push_back(args.back() + "<|>0");
    } else if (SameText(name, "Client._Create") && args.size() == 3) {
        dialogs_.insert(args[2]);
    } else if ((EndsText("._Execute", name) || EndsText("._ExecuteVerify", name)) &&
               dialogs_.count(name.substr(0, name.find("._")))) {
        if (!item.Value.empty())
            SendAt(item.Value,
                   {{"ModalResult", ChosenFile.empty() ? "False" : "True"}, {"Files", ChosenFile}},
                   depth);
    } else if (SameText(name, "Client._SendFile") && args.size() == 3) {
        const std::string file = DiskFile(args[0]);
        const bool there = fs::exists(file);
        // Encoded as it is read: the file is not held twice.
        const TSOAPReply reply = client_.SetFile(EncodeFileBase64(file), "FILE", args[1]);
        const bool ok = there && reply.Return == "Ok";
        if (!ok)
            Problems.push_back("the client's " + args[0] + " did not reach the server");
        if (!args[2].empty())
            SendAt(args[2], {{"ModalResult", ok ? "True" : "False"}}, depth);
    } else if (SameText(name, "Client._ReceiveFile") && args.size() == 3) {
        const TSOAPReply reply = client_.GetFile(args[0], "FILE", args[1]);
        const bool ok = !reply.Return.empty() && reply.Return != "snil";
        if (ok)
            std::ofstream(DiskFile(args[0]), std::ios::binary | std::ios::trunc)
                << DecodeStringBase64(reply.Return);
        else
            Problems.push_back("the server's " + args[1] + " did not reach the client");
        if (!args[2].empty())
            SendAt(args[2], {{"ModalResult", ok ? "True" : "False"}}, depth);
    } else if (StartsText("FMFrmMain.Sign.", name)) {
        const std::string what = name.substr(15);
        if (SameText(what, "_GetCertificates")) {
            std::string error;
            const std::string list = ListCertificates(error);
            SendAt("FMFrmMain_Sign_OnCertificateList",
                   {{"Error", error.empty() ? "False" : "True"}, {"CertList", list}}, depth);
        } else if (SameText(what, "_CheckPin")) {
            std::string error;
            ListCertificates(error);
            SendAt("FMFrmMain_Sign_OnCheckPin", {{"Error", error.empty() ? "0" : "1001"}}, depth);
        } else if (SameText(what, "_Sign")) {
            const bool ok = SignWithKeyFile();
            SendAt("FMFrmMain_Sign_OnSign", {{"Error", ok ? "False" : "True"}}, depth);
        } else if (what.rfind('_', 0) != 0) {
            sign_[what] = item.Value;
        }
    } else if (name.find("._") == std::string::npos && name.find('.') != std::string::npos) {
        // A property: of the form named first, else of the latest form that has the control.
        const std::size_t dot = name.find('.');
        const std::string first = name.substr(0, dot);
        if (forms_.count(first)) {
            forms_[first].Values[name.substr(dot + 1)] = item.Value;
            return true;
        }
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
            TForm& form = forms_.at(*it);
            const auto cls = form.Classes.find(first);
            if (cls == form.Classes.end())
                continue;
            const std::string before = WireValue(name, form.Values[name]);
            form.Values[name] = item.Value;
            // Checking a radio button clicks it, as the control does.
            if (cls->second == "TE3_RADIOBUTTON" && EndsText(".Checked", name) &&
                before == "False" && WireValue(name, item.Value) == "True")
                RaiseAt(form, first + ".OnClick", first, depth);
            break;
        }
    }
    return true;
}

void TSoapGuiEngine::ShowModal(const std::string& formName, const std::string& exitEvent,
                               int depth) {
    TForm& form = forms_.at(formName);
    RaiseAt(form, formName + ".OnShow", formName, depth);
    if (OnModal && !form.Closed)
        OnModal(*this, formName);
    if (!forms_.count(formName))
        return;
    TForm& shown = forms_.at(formName);
    if (!shown.Closed)
        Close(shown, false, depth);
    if (!exitEvent.empty())
        SendAt(exitEvent, {{"ModalResult", shown.Ok ? "True" : "False"}}, depth);
}

void TSoapGuiEngine::Close(TForm& form, bool ok, int depth) {
    RaiseAt(form, form.Name + ".OnClose", form.Name, depth);
    form.Closed = true;
    form.Ok = ok;
}

std::string TSoapGuiEngine::ListCertificates(std::string& error) const {
    const std::string keyFile = DiskFile(sign_.count("SoftwareKeyFileName")
                                             ? sign_.at("SoftwareKeyFileName")
                                             : std::string());
    const std::string password =
        sign_.count("SecurityPassword") ? sign_.at("SecurityPassword") : std::string();
    return KeyFileCertificateList(keyFile, password, error);
}

std::string KeyFileCertificateList(const std::string& keyFile, const std::string& password,
                                   std::string& error) {
    const std::optional<TKeyFileSigner> signer = OpenKeyFile(keyFile, password);
    if (!signer) {
        error = "the key file did not open";
        return {};
    }
    const std::string subject = NameLine(X509_get_subject_name(signer->Certificate.get()));
    const std::string issuer = NameLine(X509_get_issuer_name(signer->Certificate.get()));
    if (subject.empty() || issuer.empty()) {
        error = "the certificate did not read";
        return {};
    }
    // One entry: index, key usage (digital signature and non-repudiation), subject, issuer,
    // device.
    return "1\r\n192\r\n" + subject + "\r\n" + issuer + "\r\n";
}

bool TSoapGuiEngine::SignWithKeyFile() {
    // Opening the key file with its password is the check; the certificate list is not needed.
    const std::optional<TKeyFileSigner> signer =
        OpenKeyFile(DiskFile(sign_["SoftwareKeyFileName"]), sign_["SecurityPassword"]);
    const std::string pem = (fs::path(disk_) / ".component-key.pem").string();
    if (!signer || !WriteSignerPem(*signer, pem))
        return false;
    std::string out;
    const bool ok = RunOpenSslOutput({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                                      "-in", DiskFile(sign_["InFileName"]), "-out",
                                      DiskFile(sign_["OutFileName"]), "-signer", pem},
                                     out) == 0;
    fs::remove(pem);
    return ok;
}

} // namespace eqir::test
