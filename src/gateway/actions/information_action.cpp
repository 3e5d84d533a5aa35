/*
 * Answers the information action from the session's database. A non-negative application id reads
 * one application and writes its detailed answer, possibly with a zip of its transmission logs;
 * otherwise the request's filters select a list answer. BuildFilter makes those filters, and its
 * folder part walks the folder tree through CollectSubFolderIds into split IN lists. Both paths
 * drop rows in folders the session may not use, and both check rights before the answer is
 * written.
 */
#include "gateway/actions/information_action.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "formobjects/application.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_application.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <map>

namespace eqir {

namespace {

// Stored-file type given to DBExtractFilesOfType to pick the transmission logs.
constexpr int TransmissionLogKind = 1007;
// Form applications of this kind keep the answer they wrote themselves.
constexpr int OwnAnswerKind = 3;
constexpr const char* OwnAnswerFile = "PMSResponse.pms";
constexpr const char* InformationLogPrefix = "TPMSSOAPServerUser.Information UserID = ";

// The columns the answers read, not whole rows of the wide tables (a filter lists thousands).
constexpr const char* ApplicationsSelect =
    "SELECT f.formid, f.folderid, f.retry, f.fillang, p.refno, p.appstatus, l.lo_name, l.id_parent "
    "FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON "
    "l.id_parent = p.formappl AND f.formtyp = l.formtyp ";

// Example: with 3001 ids and 1500 per list, the text is " AND (f.folderid in (first 1500) OR
// f.folderid in (next 1500) OR f.folderid in (last one))".
std::string InList(const std::vector<int>& ids) {
    std::string text = " AND (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i % MaxPMSInListIds == 0)
            text += (i ? ") OR f.folderid in (" : "f.folderid in (");
        else
            text += ", ";
        text += IntToStr(ids[i]);
    }
    return text + "))";
}

// Each filter parameter is bound by the name it has in the condition text.
void BindAll(TCustomLocalQuery& q, const TSQLParams& params) {
    for (const auto& [name, value] : params)
        q.ParamByName(name).Value = value;
}

void InformationByFilter(TPMSSOAPServerUser& session) {
    const TPMSFilter filter = BuildFilter(session);
    auto q = session.Database.NewQuery();
    q->SetSQL(std::string(ApplicationsSelect) +
              "WHERE (p.appstatus in ('F', 'S','R','C')) AND formid > -1 AND f.FOLDERID <> 50001 " +
              filter.Conditions);
    BindAll(*q, filter.Params);
    q->Open();
    TPMSResponseList list;
    // One flag per PMS state found among the listed rows; CheckRights receives the flags of states
    // 1 to 4.
    bool states[5] = {false, false, false, false, false};
    // MayUseFolder is asked once per folder id and cached for the remaining rows.
    std::map<int, bool> usable;
    for (; !q->Eof(); q->Next()) {
        const int folder = q->FieldByName("folderid").AsInteger();
        auto it = usable.find(folder);
        if (it == usable.end())
            it = usable.emplace(folder, session.MayUseFolder(folder)).first;
        // Rows in folders the session may not use are skipped silently instead of being refused.
        if (!it->second)
            continue;
        auto application = std::make_unique<TPMSApplication>();
        application->ApplicationId = q->FieldByName("formid").AsInteger();
        application->Retries = q->FieldByName("retry").AsInteger();
        application->Procedure = UpperCase(q->FieldByName("lo_name").AsString());
        application->UserReference = q->FieldByName("refno").AsString();
        application->State = static_cast<std::uint8_t>(AppStatusToPMSState(Trim(q->FieldByName("appstatus").AsString())));
        application->Language = LanguageIdByCodeDef(Trim(q->FieldByName("fillang").AsString()), 0);
        states[application->State] = true;
        list.push_back(std::move(application));
    }
    q->Close();
    // Rights are checked after all rows are read and before anything is written, so a refusal
    // leaves no response file.
    session.CheckRights(states[1], states[2], states[3], states[4]);
    WritePMSResponse(list, session.Request.Mode, session.Request.Language,
                     session.GetResponseFileName(), true);
}

// The answer a kind-3 form application stored, with the application's current state and the
// `notice` the PMS is told besides.
bool WriteOwnAnswer(TPMSSOAPServerUser& session, int formId, const std::string& status,
                    const std::string& notice) {
    // Returns false when the stored answer is not among the form's files, and the caller then
    // writes the generic answer. Otherwise the file becomes the response file and its application
    // tag's state is overwritten with the current status.
    const std::string work = session.GetWorkDir();
    DBExtractFilesContaining(session.Database, work, formId, OwnAnswerFile);
    const std::string own = work + OwnAnswerFile;
    if (!FileExists(own))
        return false;
    const std::string answer = session.GetResponseFileName();
    MoveFileTo(own, answer);
    std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLFile(answer);
    if (doc->Root)
        if (TXMLTag* application = doc->Root->FindTag("application"))
            application->SetAttribute("state", PMSStateNames[static_cast<std::size_t>(AppStatusToPMSState(status))]);
    // The notice is added as a success return value only when it is non-empty and the document has
    // a root.
    if (doc->Root && !notice.empty()) {
        TPMSReturnValues told;
        told.Add(PMSSuccessCode, notice);
        told.WriteXml(*doc->Root);
    }
    doc->SaveToFile(answer);
    return true;
}

void WriteFormDataAnswer(TPMSSOAPServerUser& session, int formId, const std::string& notice) {
    const std::unique_ptr<To3Application> tree = LoadFormDataTree(session, formId);
    WritePMSInformationResponse(session.Database, tree.get(), formId, session.Request.Mode,
                                session.GetResponseFileName(), session.Request.Language, notice);
}

void ZipTransmissionLogs(TPMSSOAPServerUser& session, int formId) {
    const std::string folder = session.GetWorkDir() + "logs/";
    ForceDirectories(folder);
    TStringList files;
    DBExtractFilesOfType(session.Database, folder, formId, TransmissionLogKind, &files);
    // The log zip is written only when at least one log file was extracted.
    if (files.Count() > 0)
        ZipFiles(session.GetResponseZipName(), files);
}

void InformationById(TPMSSOAPServerUser& session, int formId, bool validatedDraft) {
    auto q = session.Database.NewQuery();
    q->SetSQL(std::string(ApplicationsSelect) + "WHERE formid = :formid " +
              (validatedDraft ? " AND (p.appstatus = 'V')" : " AND (p.appstatus in ('F', 'S','R','C'))"));
    q->ParamByName("formid").SetAsInteger(formId);
    q->Open();
    // An unknown id, a status outside the selected set or a missing localize row answers 17.
    if (q->Eof())
        throw EPMSException::Code(17);
    const int folder = q->FieldByName("folderid").AsInteger();
    if (folder == PMSTrashFolderId || !session.MayUseFolder(folder))
        throw EPMSException::Code(17);
    session.CheckRightsForRows(*q);
    const int kind = q->FieldByName("id_parent").AsInteger();
    const std::string status = Trim(q->FieldByName("appstatus").AsString());
    const int retry = q->FieldByName("retry").AsInteger();
    q->Close();
    // The office holds more than one filing of it: the PMS that looks it up next is told once.
    const std::string further = TellFurtherFilingToPMS(session.Database, formId);
    // Gateway errors from writing the answer pass through unchanged; any other exception is logged
    // and answered with 3.
    try {
        if (kind != OwnAnswerKind)
            WriteFormDataAnswer(session, formId, further);
        else if (!WriteOwnAnswer(session, formId, status, further))
            WritePMSInformationResponse(session.Database, nullptr, formId, session.Request.Mode,
                                        session.GetResponseFileName(), session.Request.Language,
                                        further);
    } catch (const EPMSException&) {
        throw;
    } catch (const std::exception& e) {
        session.LogActionError(InformationLogPrefix, e.what());
        throw EPMSException::Code(3);
    }
    // Logs are zipped for status "C", and for "R" only when the retry count is positive.
    if (status == "C" || (status == "R" && retry > 0))
        ZipTransmissionLogs(session, formId);
}

} // namespace

void CollectSubFolderIds(TLocalDataSet& database, int uid, std::vector<int>& ids, int& depth) {
    // depth counts the levels currently open; reaching MaxPMSSubFolderDepth before a level is
    // entered answers 8.
    if (depth >= MaxPMSSubFolderDepth)
        throw EPMSException::Code(8);
    ++depth;
    ids.push_back(uid);
    std::vector<int> children;
    {
        auto q = database.NewQuery();
        q->SetSQL("SELECT uid FROM eusers WHERE uidparent = :uid");
        q->ParamByName("uid").SetAsInteger(uid);
        for (q->Open(); !q->Eof(); q->Next())
            children.push_back(q->FieldByName("uid").AsInteger());
    }
    for (int child : children)
        CollectSubFolderIds(database, child, ids, depth);
    --depth;
}

std::vector<int> FolderFilterIds(TPMSSOAPServerUser& session) {
    const std::string uid = session.FindFolderId(session.Request.GetAction().Folder);
    std::vector<int> ids;
    int depth = 0;
    // A uid that is not a number becomes -1, which still enters the list as its first id.
    CollectSubFolderIds(session.Database, StrToIntDef(uid, -1), ids, depth);
    return ids;
}

TPMSFilter BuildFilter(TPMSSOAPServerUser& session) {
    const TPMSAction& action = session.Request.GetAction();
    TPMSFilter filter;
    // State 0 adds no condition; any other state binds its status letter.
    if (action.ApplicationState > 0) {
        filter.Conditions += " AND p.appstatus = :state";
        filter.Params.emplace_back("state", Variant(std::string(PMSStatusLetters[action.ApplicationState])));
    }
    if (!action.Folder.empty())
        filter.Conditions += InList(FolderFilterIds(session));
    if (!action.Procedure.empty()) {
        // The first options item whose form code equals the requested procedure is used; when none
        // matches, 60 is answered with the procedure.
        const TOptionsItem* type = nullptr;
        for (const auto& item : session.Options->FormItems)
            if (!type && item->FormCode == action.Procedure)
                type = item.get();
        if (!type)
            throw EPMSException::Code(60, {action.Procedure});
        filter.Conditions += " AND l.ID_PARENT = :localize AND l.FORMTYP = :formtype";
        filter.Params.emplace_back("localize", Variant(type->Localize));
        filter.Params.emplace_back("formtype", Variant(type->FormType));
    }
    // A request with no state, folder or procedure answers 13 instead of listing every
    // application.
    if (filter.Conditions.empty())
        throw EPMSException::Code(13);
    return filter;
}

void Information(TPMSSOAPServerUser& session, bool validatedDraft) {
    const int id = session.Request.GetAction().ApplicationId;
    // A negative id means a filter request; validatedDraft only affects the single-id path.
    if (id < 0)
        InformationByFilter(session);
    else
        InformationById(session, id, validatedDraft);
}

} // namespace eqir
