/*
 * Builds the gateway's answers about one stored application. LoadPMSApplication reads the form's
 * row into a TPMSApplication, joined with its application, procedure name and last-saving user. It
 * resolves the folder path by walking up parent folders. When a form tree is given, it also adds
 * the tree's fired validations and internal notes. Each Write function builds a TPMSResponseList
 * around that entry (an optional notice, a code 70 refusal or a code 72 refusal) and passes it to
 * WritePMSResponse.
 */
#include "gateway/documents/pms_application.h"

#include "app/panes/notes_pane.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "formobjects/application.h"
#include "formobjects/note.h"
#include "formobjects/page.h"
#include "formobjects/validation.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "platform/sysutils.h"

#include <set>
#include <vector>

namespace eqir {

namespace {

// Ids of blocking validations named in a preview refusal before "...".
constexpr int MaxListedBlockingIds = 10;

// Every validation of the tree in document order: one walk serves all pages, where a walk per
// page name cost most of an information request.
void CollectValidations(To3Object* object, std::vector<To3Validation*>& list) {
    // A null child ends this branch of the recursion.
    if (!object)
        return;
    // Each validation is added before its children are visited, so the list is in pre-order; the
    // walk still descends into a validation's own children.
    if (auto* validation = dynamic_cast<To3Validation*>(object))
        list.push_back(validation);
    for (int i = 0; i < object->GetChildCount(); ++i)
        CollectValidations(object->GetChild(i), list);
}

} // namespace

// The path is built bottom-up by prepending each name. Take uid 7 "C" with parent 4 "B", parent 2
// "A", parent 0: the path becomes "C\", then "B\C\", then "A\B\C\", and the trailing separator is
// then removed.
std::string PMSFolderPath(TLocalDataSet& database, int uid) {
    // One query is reused for every level; it is closed and reopened with a new parameter on each
    // step.
    auto q = database.NewQuery();
    q->SetSQL("SELECT fld.uname as foldername, fld.uidparent FROM eusers fld WHERE fld.uid = :uid");
    std::string path;
    std::set<int> seen;
    // The walk stops at uid 0, after MaxPMSFolderLevels names, or when insert reports a uid
    // already seen. A chain 5→6→5 therefore yields two names and stops.
    while (uid != 0 && static_cast<int>(seen.size()) < MaxPMSFolderLevels && seen.insert(uid).second) {
        q->Close();
        q->ParamByName("uid").SetAsInteger(uid);
        q->Open();
        // A uid without a row ends the walk and keeps the names gathered so far.
        if (q->Eof())
            break;
        path = TrimRight(q->FieldByName("foldername").AsString()) + "\\" + path;
        uid = q->FieldByName("uidparent").AsInteger();
    }
    // Removes the "\" added after the lowest folder; with no names gathered the path stays empty.
    if (!path.empty())
        path.pop_back();
    return path;
}

// For each page in tree order, the whole validation list is scanned. Messages are therefore
// grouped by page, and kept in document order within a page. A validation whose page name matches
// no page is never added.
void CollectPMSValidationMessages(To3Application& tree, TPMSValidationInfo& info, bool onlyBlocking) {
    To3Object* pages = tree.GetPages();
    if (!pages)
        return;
    std::vector<To3Validation*> validations;
    // Validations are gathered once from the whole tree, not per page.
    CollectValidations(&tree, validations);
    for (int i = 0; i < pages->GetChildCount(); ++i) {
        const auto* page = dynamic_cast<const To3Page*>(pages->GetChild(i));
        if (!page)
            continue;
        const std::string& name = page->GetName();
        for (To3Validation* v : validations) {
            // Only validations whose value reads as true are reported.
            if (v->GetPageName() != name || !IsTrueText(v->GetValue()))
                continue;
            // With onlyBlocking, only red-level validations that are also GUI validations pass.
            if (onlyBlocking && (v->GetLevel() != vlRed || !v->GetGUIValidation()))
                continue;
            info.Add(ValidationLevelCode(v->GetLevel()), v->GetValidationId(), v->GetMessage(),
                     page->GetContent());
        }
    }
}

void LoadPMSApplication(TLocalDataSet& database, To3Application* tree, int formId,
                        bool onlyBlocking, TPMSResponseList& list) {
    auto q = database.NewQuery();
    // The columns read below only: whole rows of the two wide tables cost most of the query.
    q->SetSQL("SELECT f.formid, f.lastsaved, f.retry, f.fillang, f.folderid, p.refno, p.appstatus, l.lo_name, "
              "u.ufirstname, u.ulastname  FROM forms f JOIN patappl p "
              "ON p.applseqno = f.applseqno  JOIN localize l ON l.id_parent = p.formappl AND "
              "f.formtyp = l.formtyp LEFT JOIN eusers u ON u.uid = f.uid  WHERE f.formid = :id");
    q->ParamByName("id").SetAsInteger(formId);
    q->Open();
    auto application = std::make_unique<TPMSApplication>();
    // Without a matching row the entry keeps its default fields but is still appended, so each
    // call adds exactly one entry.
    if (!q->Eof()) {
        const std::string status = Trim(q->FieldByName("appstatus").AsString());
        // Status "V" reports id -1 instead of the form id, and AppStatusToPMSState maps it to
        // state 0.
        application->ApplicationId = status == "V" ? -1 : q->FieldByName("formid").AsInteger();
        application->UserReference = q->FieldByName("refno").AsString();
        application->Procedure = q->FieldByName("lo_name").AsString();
        application->LastSavedUser =
            q->FieldByName("ufirstname").AsString() + " " + q->FieldByName("ulastname").AsString();
        TField& saved = q->FieldByName("lastsaved");
        // A null lastsaved gives 0 instead of being read as a date.
        application->LastSaved = saved.IsNull() ? 0 : saved.AsDateTime();
        application->Retries = q->FieldByName("retry").AsInteger();
        // An unknown language code falls back to 0.
        application->Language =
            LanguageIdByCodeDef(Trim(q->FieldByName("fillang").AsString()), 0);
        application->State = static_cast<std::uint8_t>(AppStatusToPMSState(status));
        // The folder id is read before the query is closed; PMSFolderPath runs its own query.
        const int folder = q->FieldByName("folderid").AsInteger();
        q->Close();
        application->Folder = PMSFolderPath(database, folder);
    }
    // The reference is taken before the move, because afterwards `application` is empty. Later
    // writes through `loaded` reach the object now owned by `list`.
    TPMSApplication& loaded = *application;
    list.push_back(std::move(application));
    if (!tree)
        return;
    CollectPMSValidationMessages(*tree, loaded.ValidationInfo, onlyBlocking);
    // The manager gets no pane and is bound to the tree; only non-null notes are copied.
    TFormIntNotesManager notes(nullptr);
    notes.SetApplication(tree);
    for (int i = 0; i < notes.NoteCount(); ++i)
        if (const To3Note* note = notes.GetNote(i))
            loaded.InternalNotes.push_back(
                {note->GetSubject(), note->GetNoteText(), note->GetAuthor(), note->GetNoteDate()});
}

void WritePMSInformationResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                 std::uint8_t mode, const std::string& fileName,
                                 TLanguageId language, const std::string& notice) {
    TPMSResponseList list;
    // An empty notice adds nothing; otherwise a success return value precedes the application
    // entry.
    if (!notice.empty()) {
        auto told = std::make_unique<TPMSReturnValues>();
        told->Add(PMSSuccessCode, notice);
        list.push_back(std::move(told));
    }
    LoadPMSApplication(database, tree, formId, false, list);
    WritePMSResponse(list, mode, language, fileName, tree != nullptr);
}

void WritePMSImportDeniedResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                  std::uint8_t mode, const std::string& fileName,
                                  TLanguageId language) {
    TPMSResponseList list;
    auto denied = std::make_unique<TPMSReturnValues>();
    // Code 70 with the table's text "Import denied. …", which has no marker to fill. Then follows
    // the application with only its blocking validations.
    denied->Add(70, std::string(PMSErrorMessage(70)));
    list.push_back(std::move(denied));
    LoadPMSApplication(database, tree, formId, true, list);
    WritePMSResponse(list, mode, language, fileName, false);
}

// The application entry carries all validations. The blocking ones are gathered again separately,
// only to name their ids in the refusal.
void WritePMSPreviewDeniedResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                   std::uint8_t mode, const std::string& fileName,
                                   TLanguageId language) {
    TPMSResponseList list;
    LoadPMSApplication(database, tree, formId, false, list);
    TPMSValidationInfo blocking;
    if (tree)
        CollectPMSValidationMessages(*tree, blocking, true);
    std::string ids;
    // With twelve blocking validations the first ten ids are joined with ", " and "..." follows.
    // With exactly ten, no "..." is added. With none, the message ends after ": ".
    for (int i = 0; i < blocking.Count() && i < MaxListedBlockingIds; ++i)
        ids += (i ? ", " : "") + blocking.Item(i).ValidationId;
    if (blocking.Count() > MaxListedBlockingIds)
        ids += "...";
    auto denied = std::make_unique<TPMSReturnValues>();
    // Code 72 fills the "%s" of the preview-denied text with the id list.
    denied->Add(72, EPMSException::Code(72, {ids}).what());
    // Placed at the front, so the refusal precedes the application although it is built after it.
    list.insert(list.begin(), std::move(denied));
    WritePMSResponse(list, mode, language, fileName, false);
}

} // namespace eqir
