/*
 * Carries out the "-xml" and "-export" command-line arguments at startup. An import sets the file
 * or folder input and dispatches the matching main-window menu event. An export sets the export
 * folder and fills the export list with the forms found for a reference, then queues the export
 * dialog's OK callback. SelectFormsByReference holds the query that finds those forms.
 */
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "filing/executor/exec_main.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

void TExecMain::RunStartupCommands(TServerUser& session) {
    TUser& user = AsUser(session);
    // ModalResult is set before either command runs.
    user.SetInput("ModalResult", Variant(true));
    // Both arguments may be given; the import runs first.
    if (state_.HasArgument("-xml"))
        ImportFromCommandLine(user);
    if (state_.HasArgument("-export"))
        ExportFromCommandLine(user);
}

namespace {

/// Runs a main-window follow-up event as if the client had sent it; its right still counts.
void RunMainWindowStep(TUser& user, const std::string& event) {
    // The step is opened before the event is dispatched, as for a client event.
    user.OpenStep(event);
    user.DispatchEvent(event);
}

} // namespace

void TExecMain::ImportFromCommandLine(TUser& user) {
    const std::string file = state_.ArgumentValue("filename");
    const std::string folder = state_.ArgumentValue("foldername");
    // A file name takes precedence over a folder name.
    if (!file.empty()) {
        user.SetInput("Files", Variant(file));
        RunMainWindowStep(user, "FMFrmMain_mniImportXmlFile2_OnClick");
    } else if (!folder.empty()) {
        user.SetInput("Directory", Variant(folder));
        RunMainWindowStep(user, "FMFrmMain_mniImportXmlFolder2_OnClick");
    }
}

void TExecMain::ExportFromCommandLine(TUser& user) {
    // Without export constants, "-export" does nothing.
    if (!user.ExportConstants)
        return;
    const std::string file = state_.ArgumentValue("filename");
    const std::string folder = state_.ArgumentValue("foldername");
    const std::string reference = state_.ArgumentValue("userreference");
    const std::string formType = state_.ArgumentValue("formtype");
    const std::string applID = state_.ArgumentValue("ApplID");
    std::int32_t formAppl = 0;
    // Every item is checked and the last match wins. FormTypeList is ";"-separated, so ";" is
    // turned into line breaks for the list lookup.
    if (!formType.empty())
        for (int i = 0; i < user.Options->FormItemCount(); ++i) {
            const TOptionsItem& item = user.Options->GetFormItem(i);
            if (item.FormType210 == formType ||
                TStringList(StringReplace(item.FormTypeList, ";", "\n")).Contains(formType))
                formAppl = item.Localize;
        }
    TExportConstants& exports = *user.ExportConstants;
    exports.ToFolders = !folder.empty();
    // A folder argument gets a trailing backslash; otherwise the folder of the file argument is
    // used.
    user.Options->ExportFolder =
        !folder.empty() ? ClientIncludeTrailingBackslash(folder) : ClientExtractFilePath(file);
    SelectFormsByReference(user, reference, exports.ExportList, formAppl, applID);
    // Every selected entry gets the file's base name, so "C:\out\case.zip" gives "case".
    if (!file.empty()) {
        std::string name = ClientExtractFileName(file);
        if (EndsText(".zip", name))
            name.resize(name.size() - 4);
        for (int i = 0; i < exports.ExportList.Count(); ++i)
            exports.ExportList.Put(i, name);
    }
    MakeUniqueIdentifiers(exports.ExportList);
    user.AddOutput("Client._Callback", Variant("FormExportsXml_spbOk_OnClick4"));
}

void TExecMain::SelectFormsByReference(TUser& user, const std::string& reference, TStringList& list,
                                       std::int32_t formAppl, const std::string& formIdText) {
    list.Clear();
    if (!user.Database)
        return;
    std::string sql = "SELECT f.FormID FROM PatAppl p, Forms f"
                      " WHERE f.ApplSeqNo = p.ApplSeqNo AND RefNo = :RefNo";
    if (formAppl != 0)
        sql += " AND FormAppl = :FormAppl";
    // Only a whole decimal narrows the choice; anything else is no FormID.
    const std::string trimmed = Trim(formIdText);
    // Signed text is rejected, so "+5" or "-1" never narrows the query.
    const bool signedText = !trimmed.empty() && (trimmed[0] == '-' || trimmed[0] == '+');
    const std::optional<std::int32_t> formID = signedText ? std::nullopt : TryDecimalToInt(trimmed);
    if (formID)
        sql += " AND FormID = :FormID";
    // A database grown from empty keeps the index statistics of its creation, with which the
    // engine would read every form for one reference: the reference's index leads.
    sql += " PLAN JOIN (P INDEX (IX_PATAPPL_REFNO), F INDEX (IX_FORMS_APPLSEQNO))";
    auto q = user.Database->NewQuery();
    q->SetSQL(sql);
    q->ParamByName("RefNo").SetAsString(reference);
    if (formAppl != 0)
        q->ParamByName("FormAppl").SetAsInteger(formAppl);
    if (formID)
        q->ParamByName("FormID").SetAsInteger(*formID);
    q->Open();
    // Each row adds the reference as text, with the FormID as its object.
    for (; !q->Eof(); q->Next())
        list.AddObject(reference, q->Fields(0).AsInteger());
}

} // namespace eqir
