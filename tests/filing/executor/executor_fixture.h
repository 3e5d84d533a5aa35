#pragma once
/// A logged-in administrator's session with the main window's handlers, the file grid over a
/// database of the program's schema and the real command executor; forms are seeded with
/// their stored files, and the scripted client sends the main window's events.

#include "app/grid/form_list.h"
#include "app/grid_session_fixture.h"
#include "app/main_window/main_form.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "platform/sysutils.h"
#include "support/database/test_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace eqir::test {

/// The folder the seeded forms live in.
constexpr int ExecFolder = 60001;
constexpr int OtherFolder = 60002;

/// Stored "package-data.xml" with a signatory of that name.
inline std::string PackageData(const std::string& signatory) {
    return "<?xml version=\"1.0\"?><package-data><signatories><signatory><name>" + signatory +
           "</name></signatory></signatories></package-data>";
}

const std::string NotAvailableText = "This function is not available on this server.";

class ExecutorTest : public GridSessionTest {
protected:
    ExecutorTest() {
        host.DebugLevel = 3;
        host.AddScreen(std::make_unique<TFormMain>());
        RegisterFilingServices(fakes.Services);
        OpenGridSession();
        AddFormType(1, 1, "Patent", "1020");
        AddFormType(2, 1, "Older", "1009");
        AddFormType(3, 1, "PCT", "1020");
        InsertTestFolder(*admin, ExecFolder, 0, "Work");
        InsertTestFolder(*admin, OtherFolder, 0, "Other");
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        client = std::make_unique<TScriptedClient>(*user);
        // The first event also sets the client's language; keep it out of the answers.
        client->Send("FMFrmMain_mniLegalInfo_OnClick");
    }
    ~ExecutorTest() override {
        other.reset();
        client.reset();
        user.reset();
    }

    TExecMain& Executor() { return static_cast<TExecMain&>(*user->Executor); }
    TExecMainState& State() { return user->ExecState; }
    TDBFormList& List() { return *user->FormList; }

    /// A form with Retry 3 and a CryptoHex, in the work folder.
    void AddForm(int formId, char status, int formAppl = 1, int folder = ExecFolder) {
        InsertTestForm(*admin, {formId, "ref" + std::to_string(formId), status, folder,
                                AdministratorUserId, formAppl, 1, 45000 + formId});
        Exec("UPDATE Forms SET Retry = 3, CryptoHex = 'AB' WHERE FormID = :F",
             {{"F", Variant(formId)}});
    }
    /// Stores a file of that name and kind with the form.
    void Store(int formId, const std::string& name, int kind,
               const std::string& content = "PK\x03\x04 stored") {
        const std::string path = root.Write("seed/" + std::to_string(seeded_++) + "/" + name,
                                            content);
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, path, formId, kind)) << name;
        admin->Commit();
    }
    /// The form's stored files as "name:kind", in name order.
    std::vector<std::string> StoredFiles(int formId) {
        std::vector<std::string> files;
        auto q = admin->NewQuery();
        q->SetSQL("SELECT FileName, FileType FROM Directory WHERE FormID = :F ORDER BY FileName");
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        for (; !q->Eof(); q->Next())
            files.push_back(q->Fields(0).AsString() + ":" + q->Fields(1).AsString());
        return files;
    }
    /// One value read by a fresh statement; "<null>" or "<none>".
    std::string Value(const std::string& sql, int formId) {
        admin->Commit();
        auto q = admin->NewQuery();
        q->SetSQL(sql);
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        return q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
    }
    /// "status retry cryptohex folder description" of the form.
    std::string Row(int formId) {
        return Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo "
                     "AND f.FormID = :F",
                     formId) +
               " " + Value("SELECT Retry FROM Forms WHERE FormID = :F", formId) + " " +
               Value("SELECT CryptoHex FROM Forms WHERE FormID = :F", formId) + " " +
               Value("SELECT FolderID FROM Forms WHERE FormID = :F", formId) + " " +
               Value("SELECT Description FROM Forms WHERE FormID = :F", formId);
    }

    /// Shows the work folder with the form current and the others selected.
    void Show(int current, const std::vector<int>& selected = {}, int folder = ExecFolder,
              bool templates = false) {
        List().FolderID = folder;
        List().TemplateMode = templates;
        List().ViewStatus = templates ? 'T' : 'A';
        List().CurrentRow = -2;
        List().TargetFolder = 0;
        List().Reload(false);
        List().SelectRow(List().IndexOfForm(current));
        List().SelectedRow = List().CurrentRow;
        List().SetSelection(RowList(selected));
        user->Output.Clear();
    }
    std::string RowList(const std::vector<int>& forms) {
        std::string rows;
        for (int form : forms)
            rows += (rows.empty() ? "" : ",") + std::to_string(List().IndexOfForm(form));
        return rows;
    }

    /// The session's OUTPUT items as "name=value", then cleared.
    std::vector<std::string> TakeOutput() {
        std::vector<std::string> items;
        for (const auto& entry : user->Output) {
            const Variant& value = entry.Object.Value;
            std::string text;
            if (value.IsArray()) {
                bool first = true;
                for (const Variant& element : value.AsArray()) {
                    text += (first ? "" : "<|>") + element.AsString();
                    first = false;
                }
            } else
                text = value.AsString();
            items.push_back(entry.Name + "=" + text);
        }
        user->Output.Clear();
        return items;
    }
    static std::vector<std::string> Boxes(const std::vector<std::string>& items) {
        std::vector<std::string> boxes;
        for (const std::string& item : items)
            if (item.rfind("Client._ShowMessage=", 0) == 0)
                boxes.push_back(item.substr(20));
        return boxes;
    }
    static bool Has(const std::vector<std::string>& items, const std::string& item) {
        return std::find(items.begin(), items.end(), item) != items.end();
    }
    /// Log lines of the server log that contain the text.
    int LogLines(const std::string& text) {
        const auto lines = host.ServerLog();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    /// A second session on the database holding the form's lock.
    void LockByOther(int formId) {
        other = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>());
        other->OpenDatabase(databasePath, TestLogin());
        other->TVROUser::UserID = AdministratorUserId;
        ASSERT_TRUE(other->LockForm(formId, 1));
    }

    std::unique_ptr<TScriptedClient> client;
    std::unique_ptr<TUser> other;

private:
    int seeded_ = 0;
};

} // namespace eqir::test
