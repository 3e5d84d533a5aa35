/*
 * Builds the "Client._StartGUIEngine" output that starts the form-editing application for the
 * current form. StartFormApplication looks up the installed options item for FormAppl and FormTyp
 * and refuses customer or template values that could split the "||"-joined parameter text. It may
 * then show a wait message, and it builds the engine text with EngineText and the parameter list
 * from the executor state. Both language items go through ParameterLanguage. When a "-si" launch
 * finds a recent form build, no application is started and engine message "121" is handled at once
 * instead.
 */
#include "filing/formapp/engine_launch.h"

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/shared_settings.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "filing/executor/exec_main.h"
#include "foundation/base64.h"
#include "multilang/language_table.h"
#include "platform/sysutils.h"

#include <vector>

namespace eqir {

namespace {

/// The client program whose engines are named by the server, not by the form type.
constexpr std::string_view CombinedClient = "cl_cm.exe";

// Returns a plain wait text for any code but ExecCode::Sign. For signing, SignaturesRemoved
// chooses between the removal text and the signing text.
std::string WaitText(TUser& user, const TExecMainState& state, std::int32_t code) {
    if (code != ExecCode::Sign)
        return user.DictionaryWord("LibExec.PleaseWait", "Please wait.");
    if (state.SignaturesRemoved)
        return user.DictionaryWord("LibExec.SignaturesRemove",
                                   "The signatures are being removed - please wait.");
    return user.DictionaryWord(
        "LibExec.SigningInProgress",
        "Signing is now in progress, this may take a few minutes. Please wait.");
}

// Returns the form's LastSaved value as a short date. It returns empty text when there is no
// database, no row for the form, or a NULL column.
std::string LastSavedText(TUser& user, std::int32_t formID) {
    if (!user.Database)
        return {};
    // Asked at every launch: kept prepared on the connection.
    const auto query = user.Database->NewQuery();
    query->SetSQL("SELECT LastSaved FROM FORMS WHERE FORMID = :FormID");
    TLocalQuery& q = *query;
    q.ParamByName("FormID").SetAsInteger(formID);
    q.Open();
    // A missing FORMID row and a NULL column are treated alike, so neither turns into a date made
    // from 0.
    const bool none = q.Eof() || q.Fields(0).IsNull();
    const double saved = none ? 0 : q.Fields(0).AsFloat();
    q.Close();
    return none ? std::string() : ShortDateText(saved);
}

// Logs and shows one refusal message; `what` names the kind of value that was refused.
void RefuseParameter(TUser& user, const std::string& what) {
    user.Log(1, "Form-editing application not started: " + what + " cannot be passed", "");
    user.ShowMessage("LibExec.InvalidParameter", "Error", 3, "", "&OK", "0",
                     "The request cannot be passed to the form-editing application.");
}

} // namespace

// Traced through the switch: FormAppl 1 with FormTyp 2 gives "QZ12GUIEngine", and FormAppl 1 with
// FormTyp 4 gives "". FormAppl 7 with any FormTyp other than 2 gives "FIGUIEngine", and an
// unlisted FormAppl gives "UnknownGUIEngine".
std::string BuiltInEngineName(std::int32_t formAppl, std::int32_t formTyp) {
    switch (formAppl) {
    case 1:
        return formTyp == 1   ? "QZGUIEngine"
               : formTyp == 2 ? "QZ12GUIEngine"
               : formTyp == 3 ? "SFDGUIEngine"
                              : "";
    case 3:
        return formTyp == 1 ? "PCTGUIEngine" : formTyp == 2 ? "PCTGUIEngineDemand" : "";
    case 5:
        return "FRGUIEngine";
    case 7:
        return formTyp == 2 ? "FITRGUIEngine" : "FIGUIEngine";
    case 9:
        return "USGUIEngine";
    case 15:
        return "CHGUIEngine";
    case 17:
        return "ESGUIEngine";
    case 19:
        return formTyp == 2 ? "UKNPGUIEngine" : "UKGUIEngine";
    case 21:
        return "DEGUIEngine";
    case 23:
        return "Q1GUIEngine";
    case 25:
        return "Q2GUIEngine";
    case 27:
        return "Q3GUIEngine";
    default:
        return "UnknownGUIEngine";
    }
}

// For a combined client, the engine name comes from BuiltInEngineName and the CORBA port is used
// even in a SOAP session. Otherwise the item's TemplateType is used, with the port of the
// session's transport.
std::string EngineText(const TOptionsItem& item, bool soapSession) {
    const std::string client =
        item.ClientExeName.empty() ? "" : "CLIENT=" + item.ClientExeName + "||";
    // The path is lowercased first, so "C:\Prog\CL_CM.EXE" matches too; the name may stand
    // anywhere in the path.
    if (LowerCase(item.ClientExeName).find(CombinedClient) != std::string::npos)
        return client + "GUIEngine=" + BuiltInEngineName(item.Localize, item.FormType) + "||" +
               "ORBBINDADDR=inet:" + item.IPAddress + ":" + IntToStr(item.CorbaPort);
    return client + "GUIEngine=" + item.TemplateType + "||" + "ORBBINDADDR=inet:" + item.IPAddress +
           ":" + IntToStr(soapSession ? item.SOAPPort : item.CorbaPort);
}

// "||" would start a new name=value item and control characters could break the text, so both are
// refused; an empty value passes.
bool IsParameterValue(std::string_view value) {
    if (value.find("||") != std::string_view::npos)
        return false;
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// An empty code, a code that fails IsParameterValue, or a code missing from the language table all
// become "en".
std::string ParameterLanguage(std::string_view code) {
    if (code.empty() || !IsParameterValue(code) || !TAvailableLanguageList::FindByCode(code))
        return "en";
    return std::string(code);
}

// Returns false only when the procedure is not installed or a parameter is refused; it returns
// true even when no application is started.
bool TExecMain::StartFormApplication(TUser& user) {
    TExecMainState& s = state_;
    const TOptionsItem* item = user.Options->FindFormItem(s.FormAppl, s.FormTyp);
    if (!item) {
        user.ShowMessage("LibExec.ShowMessage.4", "Error", 3, "", "&OK", "0",
                         "Procedure not installed. Please first install corresponding procedure.");
        return false;
    }
    // Both values are checked before anything is output. The ternary names the customer id when it
    // is the one refused, and otherwise the template name.
    if (!IsParameterValue(s.Customer) || !IsParameterValue(s.TemplateRef)) {
        RefuseParameter(user,
                        IsParameterValue(s.Customer) ? "the template name" : "the customer id");
        return false;
    }
    const std::string demo = IsDemoDatabasePath(user.DatabasePath()) ? "1" : "0";
    // "pct" only for FormAppl 7 with FormTyp 3; every other form gets "nat".
    const std::string fi = s.FormAppl == 7 && s.FormTyp == 3 ? "pct" : "nat";
    // Only a "-si" launch can count as recent; in that case no engine is started further down.
    const bool recent = s.Switch == "-si" && user.Options->IsRecentFormBuild(s.FormAppl, s.FormTyp);
    // The wait cursor and the info message appear only for "-si" or "-su" launches that really
    // start an engine.
    if ((s.Switch == "-si" || s.Switch == "-su") && !recent) {
        s.EngineWait = true;
        user.AddOutput("FMFrmMain.Cursor", Variant(-11));
        user.AddOutput(
            "Client._ShowInfoMessage",
            Variant::Array({Variant(user.TranslateText("Warning", user.KeyLanguage, user.Language)),
                            Variant(WaitText(user, s, s.MassCode))}));
    }
    // Without user management, every launch passes user 10001.
    const std::string userId =
        user.Options->UserManagement ? IntToStr(user.TVROUser::UserID) : "10001";
    const std::string language = ParameterLanguage(s.Language);
    // With the OpenLanguageFM flag, the proceedings language follows the options' language;
    // otherwise it is the form's language.
    const std::string proceedings = ParameterLanguage(
        user.Options->GetUserFlag("OpenLanguageFM") ? user.Options->Language : s.Language);
    // An empty Switch or a recent build produces no start output at all.
    if (!s.Switch.empty() && !recent) {
        // Reference and description are base64-encoded, so any text in them survives the "||"
        // joining.
        std::vector<std::string> items = {"folderID=" + IntToStr(s.FolderID),
                                          "fi=" + fi,
                                          "demo=" + demo,
                                          "mode=" + s.Switch,
                                          "language=" + language,
                                          "proceedingslanguage=" + proceedings,
                                          "formid=" + IntToStr(s.FormID),
                                          "referencenumber_b64=" + EncodeStringBase64(s.Reference),
                                          "templatedescr_b64=" + EncodeStringBase64(s.Description),
                                          "accessrights=" + s.AccessRights,
                                          "zipfile=" + s.ZipFile,
                                          "ifffile=" + s.WorkFolder,
                                          "inifile=" + item->IniFileName,
                                          "localize=" + IntToStr(s.FormAppl),
                                          "formtype=" + IntToStr(s.FormTyp),
                                          "customer-id=" + s.Customer,
                                          "user=" + userId};
        // fmLastSaved is added only for a stored form; a FormID of -1 adds no item.
        if (s.FormID >= 0)
            items.push_back("fmLastSaved=" + LastSavedText(user, s.FormID));
        if (!s.TemplateRef.empty())
            items.push_back("TemplateName=" + s.TemplateRef);
        std::string parameters;
        // The first entry gets no leading separator, so there is no empty item at the front.
        for (const std::string& entry : items)
            parameters += (parameters.empty() ? "" : "||") + entry;
        user.AddOutput("Client._StartGUIEngine",
                       Variant::Array({Variant(EngineText(*item, user.IsSOAPSession)),
                                       Variant(IntToStr(s.FormAppl) + "||" + IntToStr(s.FormTyp)),
                                       Variant(parameters)}));
        // Messages of the application act on the form it was given.
        s.EngineFormID = s.FormID;
    }
    // Cleared on every path that gets this far, whether or not an engine was started.
    s.Customer.clear();
    // A recent build is handled directly as engine message "121" instead of launching the
    // application.
    if (recent)
        user.HandleEngineMessage("121", "");
    return true;
}

} // namespace eqir
