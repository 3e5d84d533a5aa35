/*
 * Plays the client side of the signing dialogs on top of a TScriptedClient. Send forwards an
 * event, adding the dialog's control values when the event belongs to one of the two signing
 * forms, records every answer item in Seen, then hands the answer to Serve. Serve walks the items
 * and raises what the component, the chooser, the tree and the form would raise, serving each
 * follow-up answer recursively. Component commands run at once in item order; close and callback
 * events are gathered and raised after the answer's items. pin_ and certIndex_ keep the values the
 * server last set, for the PIN check.
 */
#include "support/sign_dialog_client.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <cstdlib>

namespace eqir::test {

namespace {

/// Deeper than any signing round trip; a loop between server and client stops here.
constexpr int MaxServeDepth = 32;

// Prefixes match case-insensitively; only events of these two forms carry the control values.
bool IsDialogEvent(const std::string& event) {
    return StartsText("FMFrmSignApp_", event) || StartsText("FMFrmSignNon_", event);
}

} // namespace

TSignDialogClient::TSignDialogClient(TScriptedClient& client) : client_(client) {}

// One entry per control name, compared ignoring case; a known control is replaced in place, so
// Controls keeps the order in which names were first set.
void TSignDialogClient::Set(const std::string& name, const std::string& value) {
    for (auto& [key, current] : Controls)
        if (SameText(key, name)) {
            current = value;
            return;
        }
    Controls.emplace_back(name, value);
}

// Given values win and keep their places; a control is appended only when no given entry has its
// name, ignoring case. Example: values {("Pin","1")} with Controls {("pin","0"),("Cert","2")}
// gives {("Pin","1"),("Cert","2")}.
TValues TSignDialogClient::WithControls(const TValues& values) const {
    TValues all = values;
    for (const auto& [name, value] : Controls) {
        bool given = false;
        for (const auto& entry : values)
            given = given || SameText(entry.first, name);
        if (!given)
            all.emplace_back(name, value);
    }
    return all;
}

// Only the first answer is returned; the answers of follow-up events show up in Seen and Raised.
std::vector<TOutputItem> TSignDialogClient::Send(const std::string& event, const TValues& values) {
    std::vector<TOutputItem> output =
        client_.Send(event, IsDialogEvent(event) ? WithControls(values) : values);
    for (const TOutputItem& item : output)
        Seen.push_back(item.Name + "=" + item.Value);
    Serve(output, 0);
    return output;
}

// Raise sends and records but does not serve, so Serve decides the nesting and passes depth + 1
// for each follow-up.
std::vector<TOutputItem> TSignDialogClient::Raise(const std::string& event, const TValues& values) {
    Raised.push_back(event);
    std::vector<TOutputItem> output =
        client_.Send(event, IsDialogEvent(event) ? WithControls(values) : values);
    for (const TOutputItem& item : output)
        Seen.push_back(item.Name + "=" + item.Value);
    return output;
}

void TSignDialogClient::Serve(const std::vector<TOutputItem>& output, int depth) {
    // Depth counts nested raises from the first answer; past MaxServeDepth it throws instead of
    // recursing on.
    if (depth > MaxServeDepth)
        throw Exception("Signing dialog round trips do not end");
    std::vector<std::string> callbacks;
    for (const TOutputItem& item : output) {
        const std::string& name = item.Name;
        if (SameText(name, "FMFrmMain.Sign.SecurityPin")) {
            // Read later by "_CheckPin", whether in this answer or a later one; within one answer
            // a PIN item after "_CheckPin" comes too late for it.
            pin_ = item.Value;
        } else if (SameText(name, "FMFrmMain.Sign.CertIndex")) {
            // A value that is not a number gives 0 here.
            certIndex_ = std::atoi(item.Value.c_str());
        } else if (SameText(name, "FMFrmMain.Sign._GetCertificates")) {
            // The callback, when set, wins over CertList.
            const std::string list = ListCertificates ? ListCertificates() : CertList;
            Serve(Raise("FMFrmMain_Sign_OnCertificateList",
                        {{"Error", CertError ? "True" : "False"}, {"CertList", list}}),
                  depth + 1);
        } else if (SameText(name, "FMFrmMain.Sign._CheckPin")) {
            const int error = CheckPin ? CheckPin(pin_, certIndex_) : PinError;
            Serve(Raise("FMFrmMain_Sign_OnCheckPin", {{"Error", std::to_string(error)}}),
                  depth + 1);
        } else if (SameText(name, "FMFrmCert._ShowModal")) {
            // The item's value is the chooser's exit event; the chooser is created, shown, a row
            // double-clicked, then that exit event is raised, each answer served before the next
            // step.
            chooserExit_ = item.Value;
            Serve(Raise("FMFrmCert_OnCreate", {}), depth + 1);
            Serve(Raise("FMFrmCert_OnShow", {}), depth + 1);
            Serve(Raise("FMFrmCert_sgdBrowse_OnDLClick", {{"sgdBrowse._Row", ChooserRow}}),
                  depth + 1);
            Serve(Raise(chooserExit_, {{"ModalResult", ChooserOk ? "True" : "False"}}), depth + 1);
        } else if (EndsText("._SelectNode", name)) {
            // The tree control reports the selection it was given.
            const std::string control = name.substr(0, name.size() - 12);
            // Example: "Dlg.Tree._SelectNode" with value "7" raises "Dlg.Tree_OnChangeNode" with
            // ID "7"; the cut removes the 12 characters of "._SelectNode".
            Serve(Raise(control + "_OnChangeNode", {{"ID", item.Value}}), depth + 1);
        } else if (SameText(name, "FMFrmCert._Free")) {
            Serve(Raise("FMFrmCert_OnDestroy", {}), depth + 1);
        } else if (SameText(name, "spbClose._Click") && CloseRaisesOnClose) {
            callbacks.push_back("FMFrmSignApp_OnClose");
        } else if (SameText(name, "FMFrmSignNon._Close")) {
            callbacks.push_back("FMFrmSignNon_OnClose");
        } else if (SameText(name, "Client._Callback") &&
                   item.Value.find("<|>") == std::string::npos) {
            // Callbacks holding "<|>" carry an event and a value together and are not served here;
            // plain event names wait until every item has been handled.
            callbacks.push_back(item.Value);
        }
    }
    // A callback the client runs carries no sender: it is no click of the user.
    for (const std::string& event : callbacks)
        Serve(Raise(event, {{"Sender", ""}}), depth + 1);
}

// Example: (0, 1, "S", "I", "D") gives "0\r\n1\r\nS\r\nI\r\nD"; the caller joins such entries with
// "<|>" for CertList.
std::string ClientCertificateEntry(int index, int keyUsage, const std::string& subject,
                                   const std::string& issuer, const std::string& device) {
    return std::to_string(index) + "\r\n" + std::to_string(keyUsage) + "\r\n" + subject + "\r\n" +
           issuer + "\r\n" + device;
}

} // namespace eqir::test
