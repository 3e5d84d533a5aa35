#pragma once
/// A GUI engine over SOAP for tests of the real program's roads. It starts at Connect and
/// applies each answer as the engine does, in order: a form is made from the template the
/// server delivers (GetFile FORM) and reports its OnCreate at once; a modal form, once shown,
/// holds the rest of the answer that showed it (and its callbacks) until it closes, then sends
/// its exit event; callbacks go out after the items of their answer. A form's events are its
/// template's bindings and those the answers bind, sent with the control values the template
/// names for them, the values "Client._EventFunction" names, and the control as "Sender".
/// Grids ask their data list for rows themselves, and report a row the answer moves them to,
/// or a click it asks of them, as the user's click on it; trees keep their nodes; the PDF view is
/// closed with OK; file hand-overs go through GetFile and SetFile to a folder that stands for
/// the client's disk; the signing component signs with the PKCS#12 file chosen in the dialog.
/// Every OUTPUT name that no open form, control of one or created object carries, and every
/// template that does not come, is a problem. Nothing is sent that the server did not ask for
/// or the test does not do as the user.

#include "support/scripted_client.h"
#include "support/soap_client.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

class TSoapGuiEngine {
public:
    /// Drives the session of `client`; `clientDisk` stands for the client's disk: a client
    /// path is the file of its base name there (empty: a client without files to hand over).
    TSoapGuiEngine(TSOAPClient& client, std::string clientDisk);

    /// The calls the engine makes, answered as SOAP answers them: another road to the server
    /// (CORBA) gives them, and the engine walks it as it walks SOAP.
    struct TRoad {
        std::function<TSOAPReply()> Connect;
        std::function<TSOAPReply(const std::string& event, const std::string& values)> ExecuteEvent;
        std::function<TSOAPReply(const std::string& fileName, const std::string& fileType,
                                 const std::string& path)>
            GetFile;
        std::function<TSOAPReply(const std::string& data, const std::string& fileType,
                                 const std::string& path)>
            SetFile;
    };
    TSoapGuiEngine(TRoad road, std::string clientDisk);

    /// How the client program was started.
    struct TStart {
        std::string CommandLine = "C:\\QIR\\client.exe";
        std::string WinUserName = "tester";
        /// Empty: this machine's address.
        std::string IPAddress;
        std::string ClientVersion = "99.0.0.0";
        /// The text of the client ini's section "Common".
        std::string CommonSection;
    };
    /// Connects and sends the start-up; false when the connect was refused.
    bool Start(const TStart& start);
    bool Start() { return Start(TStart{}); }

    struct TGrid {
        std::string List;
        int RowCount = -1;
        int ColCount = -1;
        /// The rows of the page the grid last got, cell texts only.
        std::vector<std::vector<std::string>> Rows;
    };
    struct TNode {
        std::string Id, Parent, Text;
    };
    /// A form made from its template.
    struct TForm {
        std::string Name;
        /// Control event ("rbnSoft.OnClick", "FMFrmSignApp.OnShow") -> server event.
        std::map<std::string, std::string> Bindings;
        /// Server event -> the control values sent with it.
        std::map<std::string, std::vector<std::string>> Inputs;
        /// "control.Property" -> value, from the template and from the answers since.
        std::map<std::string, std::string> Values;
        /// Control name -> class, from the template and the renames of its sub-controls.
        std::map<std::string, std::string> Classes;
        /// Control name -> the control or menu holding it, from the template.
        std::map<std::string, std::string> Parents;
        std::map<std::string, TGrid> Grids;
        std::map<std::string, std::vector<TNode>> Trees;
        /// For a frame: the form it was made inside.
        std::string Owner;
        bool Shown = false;
        bool Closed = false;
        bool Ok = false;
    };
    /// An object the answers created ("Client._Create"): a data list, a dialog, a component.
    struct TObject {
        std::string Class, Parent;
        /// "OnInitGrid" -> server event.
        std::map<std::string, std::string> Bindings;
        std::map<std::string, std::string> Values;
        /// The grid ("form|control") that last asked a data list for rows.
        std::string Asking;
    };

    /// Sends an event with values and applies the answer (the user's own event).
    void Send(const std::string& event, const TValues& values = {});
    /// The user sets a control value of a form (no event), "control.Property".
    void Set(const std::string& form, const std::string& controlProperty, const std::string& value);
    /// The user types into an edit box: its text, then its OnChange when bound.
    void Type(const std::string& form, const std::string& control, const std::string& text);
    /// The control's event (such as "OnClick") as bound; false when nothing binds it.
    bool Raise(const std::string& form, const std::string& control, const std::string& event);
    /// A click: the bound event, then, for a button with a modal result, the close.
    bool Click(const std::string& form, const std::string& control);
    /// The user clicks a grid's row: its row and selection, then its OnDLClick or OnClick.
    bool SelectRow(const std::string& form, const std::string& grid, int row);
    /// The user clicks a tree's node: its OnChangeNode with the node's id.
    bool SelectNode(const std::string& form, const std::string& tree, const std::string& id);
    /// The user closes a shown form with its window's close button.
    bool CloseByUser(const std::string& form);

    const TForm* Form(const std::string& name) const;
    const TObject* Object(const std::string& name) const;
    const TGrid* Grid(const std::string& form, const std::string& grid) const;
    /// The forms shown now, in the order of their showing.
    std::vector<std::string> ShownForms() const;
    /// The modal form the engine waits on; empty when none.
    std::string ModalForm() const;

    /// The user's part while a modal form is shown (once, after its OnShow).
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
    /// Things the engine could not do as asked (a missing template, a name it cannot place,
    /// a failed transfer).
    std::vector<std::string> Problems;
    /// The client's temporary folder, as "Client.TempDirForServer" reports it.
    std::string ClientTempDir = "C:\\Temp";
    /// Rows a grid asks for at once.
    int PageRows = 20;

private:
    using TTask = std::function<void()>;
    struct TFrame {
        std::deque<TTask> Items;
        std::deque<TTask> Callbacks;
        /// The form whose own event this answers; empty for callbacks and lists.
        std::string Form;
    };
    struct TModal {
        std::string Form;
        std::string ExitEvent;
        std::size_t Mark = 0;
        bool UserPartDone = false;
    };

    /// Sends an event and stacks its answer; the pump applies it. `form` raised the event.
    void Post(const std::string& event, const TValues& values, const std::string& form = {});
    void PushAnswer(const std::vector<TOutputItem>& output, const std::string& form = {});
    void Pump();
    void Apply(const TOutputItem& item);
    void ApplyClient(const std::string& command, const TOutputItem& item);
    void ApplyForm(TForm& form, const std::string& rest, const TOutputItem& item);
    void ApplyControl(TForm& form, const std::string& control, const std::string& rest,
                      const TOutputItem& item);
    void ApplyObject(const std::string& name, TObject& object, const std::string& rest,
                     const TOutputItem& item);
    /// The progress form "FormGauge": once executed, it asks for steps until the progress
    /// reaches the maximum or the server cancels, then closes; the rest of the answer that
    /// executed it waits, as behind a modal form.
    void ApplyGauge(const std::string& rest, const TOutputItem& item);
    void GaugeStep();
    void CreateForm(const std::string& templateName, const std::string& name);
    void FreeForm(const std::string& name);
    void ShowModal(const std::string& form, const std::string& exitEvent);
    /// Closes a form as the engine does: OnCloseQuery (which may refuse), OnClose, closed.
    void Close(const std::string& form, bool ok);
    /// Sends a form's bound event with the values its template names.
    bool RaiseAt(TForm& form, const std::string& controlEvent, const std::string& sender);
    /// A grid's row click: its OnDLClick, else its OnClick; false when neither is bound.
    bool RaiseRowClick(TForm& form, const std::string& grid);
    void AskRows(TForm& form, const std::string& grid);
    TValues ValuesOf(const std::string& event) const;
    TForm* FindForm(const std::string& name);
    /// The form that has the control, latest made first.
    TForm* FormOfControl(const std::string& control);
    /// The form an OUTPUT name without a form addresses: the form whose event is answered,
    /// then the forms shown now (and the frames inside them), latest first; none when no such
    /// form has the control.
    TForm* PlaceControl(const std::string& control);
    std::string DiskFile(const std::string& clientPath) const;
    std::string ListCertificates(const TObject& sign, std::string& error) const;
    bool SignWithKeyFile(const TObject& sign);
    void Problem(const std::string& text);

    TRoad road_;
    std::string disk_;
    std::map<std::string, TForm> forms_;
    std::vector<std::string> order_;
    std::vector<std::string> shown_;
    std::map<std::string, TObject> objects_;
    /// Server event -> the value names "Client._EventFunction" asks to send with it.
    std::map<std::string, std::vector<std::string>> eventFunctions_;
    std::map<std::string, std::string> clientValues_;
    std::vector<TFrame> frames_;
    std::vector<TModal> modals_;
    struct TGauge {
        std::string OnProgress, OnMaxValue;
        int Progress = 0;
        int MaxValue = 0;
        bool Cancel = false;
        std::size_t Steps = 0;
    };
    TGauge gauge_;
    /// The refusal of the close whose OnCloseQuery is being answered.
    std::shared_ptr<bool> closeRefused_;
    TStart start_;
};

/// The certificate list the engine's signing component reports for a PKCS#12 key file opened
/// with its password: "1", the key usage "192", the subject and the issuer in the one-line
/// form, each line ended by CR LF. Empty, with `error` set, when the file does not open.
std::string KeyFileCertificateList(const std::string& keyFile, const std::string& password,
                                   std::string& error);

} // namespace eqir::test
