/*
 * Builds an executor session with one application selected for signing, then lets each test build
 * the signing dialog's tree and drive it. The constructor saves the database aliases, makes the
 * work folder and selects form `SignFormID` (appl 1, type 1, English); the destructor restores the
 * aliases and drops the tree. A test first writes `internal.xml` or Person rows, then calls
 * `MakeTree`. It finds nodes by text with `Node`, loads the sign button's inputs with `Controls`
 * and reads results back through `Dump`, `Choose`, `Record` and `StoredFiles`.
 */
#pragma once
/// The executor's session with an application selected for signing: its Person rows, its
/// work folder and the signatories tree of the signing dialog driven through the scripted
/// client.

#include "../executor/executor_fixture.h"
#include "app/settings/shared_settings.h"
#include "data/local_query.h"
#include "filing/signatories/sign_tree.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

// The same form ID goes into the executor state, the default of `AddPerson` and the Directory
// query, so Person rows and stored files belong to the selected application.
constexpr int SignFormID = 4711;

class SignatoriesTest : public ExecutorTest {
protected:
    SignatoriesTest() {
        // Taken before any `Demo` call, so the destructor puts back the aliases as they were
        // before the test, whatever `Demo` set.
        savedAliases = DatabaseAliases();
        user->Options->WorkFolder = root.File("work");
        ForceDirectories(user->Options->WorkFolder);
        // A default selection so every tree has a form; a test may call `SelectForm` again before
        // `MakeTree`.
        SelectForm(1, 1, "en");
    }
    ~SignatoriesTest() override {
        SetDatabaseAliases(savedAliases);
        tree.reset();
    }

    void SelectForm(int formAppl, int formTyp, const std::string& filingLanguage) {
        TExecMainState& state = user->ExecState;
        state.FormID = SignFormID;
        state.FormAppl = formAppl;
        state.FormTyp = formTyp;
        // Derived key: for example `SelectForm(3, 1, "en")` gives 3 * 100 + 1 = 301.
        state.FormKey = formAppl * 100 + formTyp;
        state.FormLanguage = filingLanguage;
    }
    /// The open database counts as the demonstration database (or not).
    void Demo(bool demo) {
        TDatabaseAliases aliases = savedAliases;
        // "elsewhere" never equals the user's database path, so `Demo(false)` makes the open
        // database a non-demo one.
        aliases.Demo = demo ? user->DatabasePath() : "elsewhere";
        SetDatabaseAliases(aliases);
    }
    void AddPerson(int persID, int persTyp, int namTyp, const std::string& name,
                   const std::string& title = "", const std::string& first = "",
                   const std::string& stateInc = "", int formID = SignFormID) {
        // Each row is inserted and committed on the admin connection before returning.
        Exec("INSERT INTO Person (FormID, PersID, PersTyp, NamTyp, NamTitle, NamFirst, Name, "
             "StateInc) VALUES (:F, :P, :T, :N, :Title, :First, :Name, :S)",
             {{"F", Variant(formID)},
              {"P", Variant(persID)},
              {"T", Variant(persTyp)},
              {"N", Variant(namTyp)},
              {"Title", Variant(title)},
              {"First", Variant(first)},
              {"Name", Variant(name)},
              {"S", Variant(stateInc)}});
        admin->Commit();
    }
    std::string InternalFile() const {
        // The same file `WriteInternal` writes, because the work folder is `root.File("work")`.
        return IncludeTrailingPathDelimiter(user->Options->WorkFolder) + "internal.xml";
    }
    void WriteInternal(const std::string& content) { root.Write("work/internal.xml", content); }

    /// Makes the dialog's tree; its filling's OUTPUT is kept in `filled`.
    TSignTree& MakeTree() {
        // Cleared first so `filled` holds only what the tree's creation sent.
        user->Output.Clear();
        tree = Te3_TreeViewServer::Create<TSignTree>(*user, SignTreeControl);
        filled = TakeOutput();
        return *tree;
    }
    /// The tree as "level:text" lines, each signature with its record's sign type.
    std::vector<std::string> Dump() {
        std::vector<std::string> lines;
        DumpNode(*tree, lines);
        return lines;
    }
    void DumpNode(Te3_TreeNodeServer& node, std::vector<std::string>& lines) {
        for (int i = 0; i < node.GetCount(); ++i) {
            Te3_TreeNodeServer& child = *node.GetItem(i);
            std::string line = std::to_string(child.GetLevel()) + ":" + child.Text;
            // Nodes without a record get no suffix, and a record adds " [legal]" only when `Legal`
            // is set.
            if (const TSignPerson* record = tree->Record(child))
                line += record->Legal ? " [legal]" : "";
            lines.push_back(line);
            DumpNode(child, lines);
        }
    }
    Te3_TreeNodeServer& Node(const std::string& text) {
        Te3_TreeNodeServer* found = FindText(*tree, text);
        // A missing node fails the test but returns the tree root, so the caller never
        // dereferences null.
        EXPECT_NE(found, nullptr) << text;
        return found ? *found : *tree;
    }
    static Te3_TreeNodeServer* FindText(Te3_TreeNodeServer& node, const std::string& text) {
        for (int i = 0; i < node.GetCount(); ++i) {
            // Depth-first in pre-order: the first node with the text wins, and a later node with
            // the same text is never found.
            if (node.GetItem(i)->Text == text)
                return node.GetItem(i);
            if (Te3_TreeNodeServer* below = FindText(*node.GetItem(i), text))
                return below;
        }
        return nullptr;
    }
    /// The client selects the node (its "OnChangeNode" event); the answer's OUTPUT.
    std::vector<std::string> Choose(const Te3_TreeNodeServer& node) {
        // The node's `Id` goes as the event's ID parameter; the answer is flattened by `Items`
        // into "name=value" lines.
        return Items(
            client->Send("FMFrmSignApp.trvSign_OnChangeNode", {{"ID", std::to_string(node.Id)}}));
    }
    static std::vector<std::string> Items(const std::vector<TOutputItem>& output) {
        std::vector<std::string> items;
        for (const TOutputItem& item : output)
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// Sets the dialog's controls as the client sends them with the sign button's event.
    void Controls(int signType, const std::string& name, const std::string& signature,
                  const std::string& file = "", const std::string& company = "") {
        // Only the button at index `signType` is checked; a `signType` outside 0–3 leaves all four
        // unchecked.
        static const char* const buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
        user->Input.Clear();
        for (int type = 0; type < 4; ++type)
            user->SetInput(std::string(buttons[type]) + ".Checked",
                           Variant(type == signType ? "True" : "False"));
        user->SetInput("edtAppName.Text", Variant(""));
        user->SetInput("edtCompany.Text", Variant(company));
        user->SetInput("cbxCompany.Checked", Variant("False"));
        // Fixed PIN "1234", which the certificate test looks for to prove it never appears in any
        // OUTPUT.
        user->SetInput("edtSignPin.Text", Variant("1234"));
        user->SetInput("edtSignName.Text", Variant(name));
        user->SetInput("edtSignature.Text", Variant(signature));
        user->SetInput("edtSignPlace.Text", Variant("Lisboa"));
        // With no file, both captions are empty; this is how the facsimile and soft-certificate
        // checks see "not attached".
        user->SetInput("lblSignFull.Caption", Variant(file.empty() ? "" : "C:\\scan\\" + file));
        user->SetInput("lblSignFile.Caption", Variant(file));
    }
    std::vector<std::string> StoredFiles() {
        std::vector<std::string> files;
        auto q = admin->NewQuery();
        // Ordered by FileID, so the list shows files in the order they were stored.
        q->SetSQL("SELECT FileName, FileType FROM Directory WHERE FormID = :F ORDER BY FileID");
        q->ParamByName("F").SetAsInteger(SignFormID);
        q->Open();
        for (; !q->Eof(); q->Next())
            files.push_back(q->Fields(0).AsString() + ":" + q->Fields(1).AsString());
        return files;
    }

    TDatabaseAliases savedAliases;
    // Reset in the destructor, before the base fixture's session goes.
    std::unique_ptr<TSignTree> tree;
    std::vector<std::string> filled;
};

} // namespace eqir::test
