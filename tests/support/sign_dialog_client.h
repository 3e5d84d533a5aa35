#pragma once
/// The GUI engine's side of the signing dialogs for tests: on top of a scripted client it
/// plays the signing component ("FMFrmMain.Sign._GetCertificates" answered with a
/// certificate list, "FMFrmMain.Sign._CheckPin" with an error code), the certificate chooser
/// (shown, a row picked, closed), the tree's selection, the dialog's close button and form
/// commands, and the client callbacks. Component events run at once, inside the answer that asked
/// for them; an answer's own callbacks run after its items, so a callback queued behind
/// "_GetCertificates" comes after the choice and the PIN check that it started. Every dialog
/// event carries the dialog's current control values.

#include "support/scripted_client.h"

#include <functional>
#include <string>
#include <vector>

namespace eqir::test {

class TSignDialogClient {
public:
    explicit TSignDialogClient(TScriptedClient& client);

    /// Sends a dialog event with the control values (those given replacing Controls'), then
    /// serves what the answers ask for; the first answer's OUTPUT.
    std::vector<TOutputItem> Send(const std::string& event, const TValues& values = {});

    /// The dialog's control values as the client sends them with each dialog event.
    TValues Controls;
    /// Sets one control value (added when missing).
    void Set(const std::string& name, const std::string& value);

    /// What "_GetCertificates" answers: the entries joined by "<|>", their fields by CR LF.
    std::string CertList;
    /// "_GetCertificates" answers with an error (and CertList as its text).
    bool CertError = false;
    /// What "_CheckPin" answers.
    int PinError = 0;
    /// When set, "_GetCertificates" answers with its list (a real token's) instead of CertList.
    std::function<std::string()> ListCertificates;
    /// When set, "_CheckPin" answers with its code for the PIN and the certificate index the
    /// server last gave the component, instead of PinError.
    std::function<int(const std::string& pin, int certIndex)> CheckPin;
    /// The chooser row picked when the chooser shows; the chooser's ModalResult.
    std::string ChooserRow = "0";
    bool ChooserOk = true;
    /// The dialog's close raises its OnClose event (the template's "spbClose" closes).
    bool CloseRaisesOnClose = true;

    /// The events the component, the chooser, the form and the callbacks raised, in order.
    std::vector<std::string> Raised;
    /// Every OUTPUT item of every served answer, in order ("name=value").
    std::vector<std::string> Seen;

private:
    std::vector<TOutputItem> Raise(const std::string& event, const TValues& values);
    void Serve(const std::vector<TOutputItem>& output, int depth);
    TValues WithControls(const TValues& values) const;

    TScriptedClient& client_;
    std::string chooserExit_;
    /// The component's properties as the server last set them.
    std::string pin_;
    int certIndex_ = -1;
};

/// A certificate entry as the client's component lists it (fields joined by CR LF).
std::string ClientCertificateEntry(int index, int keyUsage, const std::string& subject,
                                   const std::string& issuer, const std::string& device);

} // namespace eqir::test
