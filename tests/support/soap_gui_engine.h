#pragma once
/// A GUI engine over SOAP for tests of the real program's roads: it applies each answer as the
/// engine does, in order. Modal forms are made from the template the server delivers
/// (GetFile FORM); their events are the template's bindings, sent with the control values the
/// template names for them (and the control as "Sender"); the PDF view is closed with OK and
/// the answer's callbacks follow its exit at once; file hand-overs go through GetFile and
/// SetFile to a folder that stands for the client's disk; the signing component signs with the
/// PKCS#12 file chosen in the dialog. Callbacks run after the items of their answer. Nothing
/// is sent that the server did not ask for or the test does not do as the user.

#include "support/scripted_client.h"
#include "support/soap_client.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {

class TSoapGuiEngine {
public:
    /// Drives the session of `client` (connected); `clientDisk` stands for the client's disk:
    /// a client path is the file of its base name there.
    TSoapGuiEngine(TSOAPClient& client, std::string clientDisk);

    /// A form made from its template.
    struct TForm {
        std::string Name;
        /// Control event ("rbnSoft.OnClick", "FMFrmSignApp.OnShow") -> server event.
        std::map<std::string, std::string> Bindings;
        /// Server event -> the control values sent with it.
        std::map<std::string, std::vector<std::string>> Inputs;
        /// "control.Property" -> value, from the template and from the answers since.
        std::map<std::string, std::string> Values;
        /// Control name -> class, in the template's order.
        std::map<std::string, std::string> Classes;
        bool Closed = false;
        bool Ok = false;
    };

    /// Sends an event with values and applies the answer.
    void Send(const std::string& event, const TValues& values = {});
    /// The user sets a control value of a form (no event).
    void Set(const std::string& form, const std::string& control, const std::string& value);
    /// The control's event (such as "OnClick") as the form's template binds it; false when the
    /// template binds none.
    bool Raise(const std::string& form, const std::string& control, const std::string& event);
    /// A click of a button: its bound event, then, for a button with a modal result, the close.
    bool Click(const std::string& form, const std::string& control);

    const TForm* Form(const std::string& name) const;

    /// The user's part while a modal form is shown (after its OnShow).
    std::function<void(TSoapGuiEngine& engine, const std::string& form)> OnModal;
    /// The file the user picks in a file dialog (a client path); empty cancels.
    std::string ChosenFile;
    /// Called with each event before it is sent (a benchmark's clock).
    std::function<void(const std::string& event)> OnEvent;
    /// Every event sent, in order.
    std::vector<std::string> Sent;
    /// Every template the server delivered, by template name.
    std::map<std::string, std::string> Templates;
    /// Every message box, as "title|text".
    std::vector<std::string> Boxes;
    /// Every OUTPUT item applied, in order ("name=value").
    std::vector<std::string> Seen;
    /// Things the engine could not do as asked (a missing template, a failed transfer).
    std::vector<std::string> Problems;

private:
    void SendAt(const std::string& event, const TValues& values, int depth);
    void Serve(const std::vector<TOutputItem>& output, int depth);
    bool Apply(const TOutputItem& item, std::vector<std::string>& callbacks, int depth);
    void ShowModal(const std::string& form, const std::string& exitEvent, int depth);
    void Close(TForm& form, bool ok, int depth);
    /// Sends a form's bound event with the values its template names.
    bool RaiseAt(TForm& form, const std::string& controlEvent, const std::string& sender,
                 int depth);
    TValues InputsOf(const std::string& event) const;
    std::string DiskFile(const std::string& clientPath) const;
    std::string ListCertificates(std::string& error) const;
    bool SignWithKeyFile();

    TSOAPClient& client_;
    std::string disk_;
    std::map<std::string, TForm> forms_;
    std::vector<std::string> order_;
    /// The client dialog components made for the session ("OpenDialog").
    std::set<std::string> dialogs_;
    /// The signing component's properties as the server last set them.
    std::map<std::string, std::string> sign_;
};

/// The certificate list the engine's signing component reports for a PKCS#12 key file opened
/// with its password: "1", the key usage "192", the subject and the issuer in the one-line
/// form, each line ended by CR LF. Empty, with `error` set, when the file does not open.
std::string KeyFileCertificateList(const std::string& keyFile, const std::string& password,
                                   std::string& error);

} // namespace eqir::test
