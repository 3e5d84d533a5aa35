#pragma once
/// The signing dialogs over the scripted client: the executor's session with an application
/// selected for signing, its Person rows, the work folder inside the session's folder, the
/// chooser and both dialogs registered, and the client's signing component.

#include "filing/screens/certificate_chooser.h"
#include "filing/screens/sign_app_form.h"
#include "filing/screens/sign_non_form.h"
#include "filing/signatories/signatories_fixture.h"
#include "support/sign_dialog_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

class SignDialogsTest : public SignatoriesTest {
protected:
    SignDialogsTest() {
        host.AddScreen(std::make_unique<TFormCert>());
        host.AddScreen(std::make_unique<TFormSignApp>());
        host.AddScreen(std::make_unique<TFormSignNon>());
        // The work folder lies in the session's own folder, as the session makes it.
        user->Options->WorkFolder = JoinPath(user->TempDir, "work");
        ForceDirectories(user->Options->WorkFolder);
        client->ClientDisk = root.File("client");
        ForceDirectories(client->ClientDisk);
        dialog = std::make_unique<TSignDialogClient>(*client);
        Demo(true);
        AddPerson(1, 1, 1, "Smith", "Dr.", "John");
        AddPerson(2, 2, 0, "Lex Lda");
        AppControls();
    }

    /// The application dialog's controls for a typed signature, nothing else entered.
    void AppControls() {
        dialog->Controls = {{"rbnSmart.Checked", "False"},  {"rbnSoft.Checked", "False"},
                            {"rbnAlpha.Checked", "True"},   {"rbnFax.Checked", "False"},
                            {"cbxBottom.Checked", "False"}, {"cbxCompany.Checked", "False"},
                            {"edtAppName.Text", ""},        {"edtAppName.Enabled", "False"},
                            {"edtCompany.Text", ""},        {"edtCompany.Visible", "False"},
                            {"edtSignName.Text", ""},       {"edtSignature.Text", "//"},
                            {"edtSignPin.Text", ""},        {"edtSignPlace.Text", "Lisboa"},
                            {"lblSignFull.Caption", ""},    {"lblSignFile.Caption", ""},
                            {"pnlSign22.Visible", "False"}};
    }
    /// Checks one kind's radio button and leaves the others unchecked.
    void Kind(const std::string& button) {
        for (const char* name : {"rbnSmart", "rbnSoft", "rbnAlpha", "rbnFax"})
            dialog->Set(std::string(name) + ".Checked", button == name ? "True" : "False");
    }

    TExecMain& Exec() { return Executor(); }
    TSignTree* Tree() { return Executor().SignTree.get(); }
    std::string WorkFile(const std::string& name) const {
        return JoinPath(user->Options->WorkFolder, name);
    }
    /// The node of the open dialog's tree with that text.
    Te3_TreeNodeServer& TreeNode(const std::string& text) {
        Te3_TreeNodeServer* found = Tree() ? FindText(*Tree(), text) : nullptr;
        EXPECT_NE(found, nullptr) << text;
        return found ? *found : *Tree();
    }
    /// The client selects the tree node.
    void Select(const std::string& text) {
        dialog->Send("FMFrmSignApp.trvSign_OnChangeNode",
                     {{"ID", std::to_string(TreeNode(text).Id)}});
    }
    /// The signature captions below a person of the open dialog's tree.
    std::vector<std::string> Signatures(const std::string& person) {
        std::vector<std::string> captions;
        Te3_TreeNodeServer& node = TreeNode(person);
        for (int i = 0; i < node.GetCount(); ++i)
            captions.push_back(node.GetItem(i)->Text);
        return captions;
    }
    /// The items of an answer, booleans as the wire carries them.
    static std::vector<std::string> Wire(const std::vector<TOutputItem>& output) {
        return Items(output);
    }
    /// The value of the answer's first item of that name; "<none>".
    static std::string ValueOf(const std::vector<TOutputItem>& output, const std::string& name) {
        for (const TOutputItem& item : output)
            if (item.Name == name)
                return item.Value;
        return "<none>";
    }
    static int CountOf(const std::vector<std::string>& items, const std::string& prefix) {
        int count = 0;
        for (const std::string& item : items)
            count += item.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    bool WasRaised(const std::string& event) const {
        return std::find(dialog->Raised.begin(), dialog->Raised.end(), event) !=
               dialog->Raised.end();
    }
    /// The message boxes shown so far, as their texts.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const TOutputItem& box : client->MessageBoxes()) {
            const std::vector<std::string> parts = SplitArray(box.Value);
            texts.push_back(parts.size() > 1 ? parts[1] : box.Value);
        }
        return texts;
    }

    std::unique_ptr<TSignDialogClient> dialog;
};

} // namespace eqir::test
