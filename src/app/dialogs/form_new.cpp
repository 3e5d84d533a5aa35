/*
 * The new-application dialog "FMFrmNew" collects a procedure (form type), an optional group
 * filter, a template, a language, a user reference, a customer number and a folder, then starts
 * creation in the executor. Every choice lives in the session's ExecState, and the folder tree is
 * created in OnCreate and dropped in OnDestroy. The fills cascade: FillProcedures calls
 * ProcedureChange, which calls FillTemplates, which runs TemplateChange, UpdateOkButton and
 * FillLanguages, so any earlier change refreshes everything after it. OkClick validates and may
 * ask a warning box answered in WarningAnswer. Both end by asking the client for the CreateEvent
 * callback, whose handler CreateClick checks again and opens the engine.
 */
#include "app/dialogs/form_new.h"

#include "app/services/exec_rules.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/session/lib_consts.h"
#include "app/settings/options_item.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/engine_order.h"
#include "data/local_query.h"
#include "data/row_stream.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "multilang/language_table.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace eqir {

namespace {

constexpr const char* WarnUserRefExist = "WarnUserRefExist";
constexpr const char* CustomerNumbers = "CustomerNumbers";
// The client event that CreateClick is registered under; OkClick and WarningAnswer send it back as
// a client callback, so creation runs in a later request.
constexpr const char* CreateEvent = "FMFrmNew_btnOK2_OnClick";

// Queues one named property or command for the client; nothing reaches the client until the
// session sends its output.
void NewFormOut(TUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

std::string NoneText(TUser& session) {
    if (session.Constants && !session.Constants->NoneText.empty())
        return session.Constants->NoneText;
    return session.DictionaryWord("LibConst.Const.10", "<none>");
}

// The options item for ExecState's FormAppl/FormTyp pair, or null when the session has no Options.
TOptionsItem* CurrentItem(TUser& session) {
    const TExecMainState& s = session.ExecState;
    return session.Options ? session.Options->FindFormItem(s.FormAppl, s.FormTyp) : nullptr;
}

// CRLF-separated with no trailing separator: {"a","b"} gives "a\r\nb", and an empty vector gives
// "".
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\r\n" : "") + lines[i];
    return text;
}

// Every separator splits, so empty pieces are kept: "a;;b" gives "a","","b"; "a;" gives "a",""; ""
// gives one empty piece. The loop condition `start <= size` is what yields the trailing empty
// piece.
std::vector<std::string> SplitAt(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop:
// "a||b" with "||" to "\r\n" gives "a\r\nb".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// The grid's text of a form type's description in the session language.
std::string DescriptionOf(TUser& session, const TOptionsItem& item) {
    const std::string key = SpacesToUnderscores(item.TemplateDescription);
    const std::string result = session.TranslateText(key, UnitextId, session.Language);
    // TranslateText handing back the key unchanged counts as "no translation", so the untranslated
    // description is shown rather than the underscored key.
    return result == key ? item.TemplateDescription : result;
}

// A code with no known name, or a name with an empty translation, is shown in parentheses, e.g.
// "(xx)".
std::string LanguageCaption(TUser& session, const std::string& code) {
    const std::string name = LanguageNameByCode(code);
    const std::string translated =
        name.empty() ? std::string() : session.TranslateText(name, EnglishId, session.Language);
    return translated.empty() ? "(" + code + ")" : translated;
}

// Adapts a TUser handler to the form's event type; an event from a session that is not a TUser is
// ignored.
template <class Handler> TEventHandler NewFormForUser(Handler handler) {
    return [handler](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session))
            handler(*user);
    };
}

/// The right of the command that opened the dialog in this mode; 0 when none did.
std::int32_t RightOfMode(std::int32_t mode) {
    switch (mode) {
    case NewDraftMode:
        return 20311;
    case NewTemplateMode:
        return 20341;
    case ImportPackageMode:
        return 20122;
    default:
        return 0;
    }
}

/// The creating steps re-check the right of the command that opened the dialog: the client
/// may send them without it (no-rights box, nothing created).
bool HoldsModeRight(TUser& session) {
    const std::int32_t right = RightOfMode(session.DialogMode);
    // A mode outside the three creating modes shows the no-rights box here, because CheckRight is
    // never asked.
    if (right == 0) {
        session.ShowNoRightsMessage();
        return false;
    }
    return session.CheckRight(right, true);
}

} // namespace

// Exactly CustomerNumberLength ASCII digits; nothing is trimmed, so a surrounding space makes the
// text invalid.
bool IsValidCustomerNumber(std::string_view text) {
    return text.size() == CustomerNumberLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The set drops duplicates and sorts by byte order, and empty pieces are skipped: stored
// "222;111;" plus "111" gives "111;222". An empty number still returns the stored list in this
// normalised form.
std::string AddCustomerNumber(std::string_view stored, const std::string& number) {
    std::set<std::string> numbers;
    for (std::string& piece : SplitAt(stored, ';'))
        if (!piece.empty())
            numbers.insert(std::move(piece));
    if (!number.empty())
        numbers.insert(number);
    std::string joined;
    for (const std::string& n : numbers)
        joined += (joined.empty() ? "" : ";") + n;
    return joined;
}

std::vector<std::string> FormLanguageCodes(const TOptionsItem* item) {
    // Without an item, or when its Languages are blank, "en,de,fr" is used; each piece is trimmed,
    // so "en, de" gives "en","de".
    const std::string list = item && !Trim(item->Languages).empty() ? item->Languages : "en,de,fr";
    std::vector<std::string> codes;
    for (const std::string& piece : SplitAt(list, ','))
        codes.push_back(Trim(piece));
    return codes;
}

// Maps each client event name to its handler, wrapped so that it receives a TUser.
TFormNew::TFormNew() {
    RegisterHandler("FMFrmNew_OnCreate", NewFormForUser(OnCreate));
    RegisterHandler("FMFrmNew_OnDestroy", NewFormForUser(OnDestroy));
    RegisterHandler("FMFrmNew_OnKeyDown", NewFormForUser(OnKeyDown));
    RegisterHandler("FMFrmNew_OnShow", NewFormForUser(OnShow));
    RegisterHandler("FMFrmNew_btnOK_OnClick", NewFormForUser(OkClick));
    // Follow-ups of the OK click (its box and its callback); see the rule in main_form.cpp.
    RegisterStep("FMFrmNew_btnOK1_OnClick", 0, NewFormForUser(WarningAnswer));
    RegisterStep("FMFrmNew_btnOK2_OnClick", 0, NewFormForUser(CreateClick));
    RegisterHandler("FMFrmNew_cmbGroup_OnChange", NewFormForUser(GroupChange));
    RegisterHandler("FMFrmNew_edtReference_OnChange", NewFormForUser(ReferenceChange));
    RegisterHandler("FMFrmNew_cmbTemplate_OnChange", NewFormForUser(TemplateChange));
    RegisterHandler("FMFrmNew_cmbLanguage_OnChange", NewFormForUser(LanguageChange));
    RegisterHandler("FMFrmNew_cmbProcedure_OnChange", NewFormForUser(ProcedureChange));
}

void TFormNew::OnCreate(TUser& session) {
    TExecMainState& s = session.ExecState;
    s.Procedures.Clear();
    s.Procedures.SetSorted(true);
    s.ConvertTargets.Clear();
    s.TemplateIDs.Clear();
    s.DtdList.Clear();
    // The default switch; template mode and import overwrite it below.
    s.Switch = "-nw";

    const TDBFormList* grid = session.FormList.get();
    const bool import = session.DialogMode == ImportPackageMode;
    // In import mode, Reference, FormAppl, TemplateID and Language keep the values they already
    // held, which edtReference shows further down.
    if (!import) {
        s.Reference.clear();
        s.FormAppl = grid ? grid->FormAppl : 0;
        s.TemplateID = grid ? grid->FormID : -1;
        s.Language = grid ? grid->FilLang : std::string();
    }
    // The key joins both numbers as FormAppl*100+FormTyp (FormAppl 3, FormTyp 7 gives 307), the
    // same expression FillTemplates' query matches. It is computed again wherever either part
    // changes.
    s.FormKey = s.FormAppl * 100 + s.FormTyp;
    InitAccessRights(session);
    s.RequestText1.clear();
    s.RequestText2.clear();
    s.RequestNumber1 = 0;
    s.RequestViewCode = NewRequestViewCode;

    if (!import) {
        const std::string optionLanguage = session.Options ? session.Options->Language : "";
        // With no grid, or a grid not in template mode, no procedure is preselected and the
        // options language is used.
        if (!grid || !grid->TemplateMode) {
            s.FormTyp = 0;
            s.Language = optionLanguage;
        }
        // Inside the forms folder the options language wins even in template mode.
        if (grid && grid->FolderID == FormsFolderId)
            s.Language = optionLanguage;
    }
    // Only the import path keeps ImportFromPending, which enables cmbProcedure and makes
    // FillProcedures filter by convert targets.
    if (!import)
        session.ImportFromPending = false;

    // The tree type follows the mode; the session owns it until OnDestroy resets it.
    if (session.DialogMode == NewTemplateMode)
        session.DialogFolderTree =
            Te3_TreeViewServer::Create<TTemplFolderTree>(session, "trvNAFolders");
    else
        session.DialogFolderTree =
            Te3_TreeViewServer::Create<TDBFolderTree>(session, "trvNAFolders");

    NewFormOut(session, "edtDescription.ShowHint", Variant(true));
    if (session.DialogMode == NewTemplateMode) {
        NewFormOut(
            session, "FMFrmNew.Caption",
            Variant(session.DictionaryWord("FM3New.FMFrmNew.Caption", "Create a New Template")));
        NewFormOut(
            session, "lblReference.Caption",
            Variant(session.DictionaryWord("FM3New.lblReference.Caption", "Template Name:")));
        NewFormOut(session, "pnlDescription.Visible", Variant(true));
        s.Switch = "-nt";
    }
    if (import) {
        NewFormOut(session, "cmbGroup.Enabled", Variant(false));
        NewFormOut(session, "cmbProcedure.Enabled", Variant(session.ImportFromPending));
        NewFormOut(session, "edtReference.Text", Variant(s.Reference));
        s.Switch = "-iff";
    }
}

void TFormNew::OnDestroy(TUser& session) {
    TExecMainState& s = session.ExecState;
    s.Procedures.Clear();
    s.ConvertTargets.Clear();
    s.TemplateIDs.Clear();
    s.DtdList.Clear();
    session.DialogFolderTree.reset();
}

void TFormNew::OnKeyDown(TUser& session) {
    const int key = session.GetInputInt("Key");
    // Enter and Escape are turned into clicks on OK and Cancel; the key filter sent in OnShow
    // makes the client report only these two keys.
    if (key == 13)
        NewFormOut(session, "btnOK._Click", Variant(std::string()));
    else if (key == 27)
        NewFormOut(session, "btnCancel._Click", Variant(std::string()));
}

void TFormNew::OnShow(TUser& session) {
    NewFormOut(session, "FMFrmNew._KeyFilter", Variant("Enter\r\nEscape"));

    // The set drops duplicate group titles and sorts them.
    std::set<std::string> titles;
    if (session.Options)
        for (const auto& item : session.Options->FormItems)
            if (!item->LocalizeTitle.empty())
                titles.insert(item->LocalizeTitle);
    // "<none>" stays first: index 0 means every group.
    std::vector<std::string> groups{NoneText(session)};
    groups.insert(groups.end(), titles.begin(), titles.end());
    NewFormOut(session, "cmbGroup.ItemsString", Variant(JoinLines(groups)));
    // The drop-down shows at least 8 rows, or more when there are more groups.
    NewFormOut(session, "cmbGroup.DropDownCount",
               Variant(std::max<int>(8, static_cast<int>(groups.size()))));
    NewFormOut(session, "cmbGroup.ItemIndex", Variant(0));

    // An empty group means every group; this call sets off the whole fill chain.
    FillProcedures(session, std::string());

    // Empty pieces of the stored ";"-list are skipped, so "111;;222;" offers two numbers.
    const std::string stored =
        session.Options ? session.Options->GetClientValue(CustomerNumbers) : "";
    std::vector<std::string> numbers;
    for (std::string& piece : SplitAt(stored, ';'))
        if (!piece.empty())
            numbers.push_back(std::move(piece));
    NewFormOut(session, "edtCustomer.ItemsString", Variant(JoinLines(numbers)));
    NewFormOut(session, "edtCustomer.MaxLength", Variant(static_cast<int>(CustomerNumberLength)));

    NewFormOut(session, "edtReference._SetFocus", Variant(true));
    // The grid's current folder is selected only when the dialog's tree contains it.
    if (session.DialogFolderTree && session.FormList) {
        const std::int32_t folder = session.FormList->FolderID;
        if (session.DialogFolderTree->FindNode(folder))
            session.DialogFolderTree->SelectNode(folder);
    }
}

void TFormNew::FillProcedures(TUser& session, const std::string& group) {
    TExecMainState& s = session.ExecState;
    TOptionsItem* item = CurrentItem(session);

    if (session.ImportFromPending) {
        const std::string entry =
            item && session.Options ? session.Options->ConvertTable.Values(item->FormCode) : "";
        // The stored entry is decoded into name=value lines so that Values() can look up a target:
        // "A<|>x||B<|>y" becomes "A=x\r\nB=y".
        s.ConvertTargets.SetText(ReplaceAll(ReplaceAll(entry, "||", "\r\n"), "<|>", "="));
        s.DtdList.Clear();
        if (item && s.FormAppl == 3)
            s.DtdList = item->DTDs;
    }

    s.Procedures.Clear();
    s.Procedures.SetSorted(true);
    // This entry carries no object, so choosing it gives ProcedureChange a null item.
    s.Procedures.AddObject(NoneText(session), std::any());
    if (session.Options) {
        for (const auto& candidate : session.Options->FormItems) {
            TOptionsItem& c = *candidate;
            // The filter compares the group's visible title exactly.
            if (!group.empty() && c.LocalizeTitle != group)
                continue;
            // New templates exclude form types whose build is not recent and payment tools.
            if (session.DialogMode == NewTemplateMode &&
                (!session.Options->IsRecentFormBuild(c.Localize, c.FormType) ||
                 session.Options->IsPaymentTool(c.Localize, c.FormType)))
                continue;
            // When importing, only form types that have a convert target for the current form are
            // offered.
            if (session.ImportFromPending && s.ConvertTargets.Values(c.FormCode).empty())
                continue;
            // The object is a raw pointer into Options->FormItems and is only valid while those
            // items exist.
            s.Procedures.AddObject(c.TemplateName, std::any(&c));
        }
    }

    std::vector<std::string> names;
    int position = -1;
    for (int i = 0; i < s.Procedures.Count(); ++i) {
        names.push_back(s.Procedures[i]);
        const std::any& object = s.Procedures.Objects(i);
        // Finds the row of the procedure currently in ExecState, so a refill keeps the user's
        // choice.
        if (item && object.has_value() && std::any_cast<TOptionsItem*>(object) == item)
            position = i;
    }
    NewFormOut(session, "cmbProcedure.ItemsString", Variant(JoinLines(names)));
    NewFormOut(session, "cmbProcedure.DropDownCount",
               Variant(std::max<int>(8, s.Procedures.Count())));
    // With exactly two entries, index 1 is taken whatever the current item is; otherwise the
    // current item's row, or 0 when it is absent.
    const int index = s.Procedures.Count() == 2 ? 1 : std::max(0, position);
    NewFormOut(session, "cmbProcedure.ItemIndex", Variant(index));
    // Mirrors the index into the input because ProcedureChange reads the input and runs within
    // this same request.
    session.SetInput("cmbProcedure.ItemIndex", Variant(index));
    ProcedureChange(session);
}

void TFormNew::GroupChange(TUser& session) {
    if (session.GetInputInt("cmbGroup.ItemIndex") != 0)
        FillProcedures(session, session.GetInputStr("cmbGroup.Text"));
    else
        FillProcedures(session, std::string());
}

void TFormNew::ProcedureChange(TUser& session) {
    TExecMainState& s = session.ExecState;
    // -1 (nothing selected) is clamped to 0.
    const int index = std::max(0, session.GetInputInt("cmbProcedure.ItemIndex"));
    TOptionsItem* item = nullptr;
    // An index past the list chooses no procedure.
    if (index < s.Procedures.Count() && s.Procedures.Objects(index).has_value())
        item = std::any_cast<TOptionsItem*>(s.Procedures.Objects(index));
    // Without an item, FormAppl and FormTyp become 0, which CanCreate refuses because FormTyp must
    // be non-zero.
    s.FormAppl = item ? item->Localize : 0;
    s.FormTyp = item ? item->FormType : 0;
    s.FormKey = s.FormAppl * 100 + s.FormTyp;
    // Without an item, the previous MaxLength stays in force.
    if (item)
        NewFormOut(session, "edtReference.MaxLength", Variant(item->ReferenceLength));
    const std::string description = item ? DescriptionOf(session, *item) : std::string();
    NewFormOut(session, "edtDescription.Text", Variant(description));
    NewFormOut(session, "edtDescription.Hint", Variant(description));
    FillTemplates(session);
}

void TFormNew::FillTemplates(TUser& session) {
    TExecMainState& s = session.ExecState;
    s.TemplateIDs.Clear();
    s.FormKey = s.FormAppl * 100 + s.FormTyp;
    std::vector<std::string> names{NoneText(session)};
    s.TemplateIDs.Add("-1");
    if (session.Database) {
        try {
            // Read unordered and sorted here as the engine orders RefNo (ties by FormID):
            // the engine's sort of every template costs more than reading them.
            struct TTemplateRow {
                std::int32_t FormID;
                TOrderValue RefNo;
            };
            std::vector<TTemplateRow> rows;
            ForEachRow(*session.Database,
                       "SELECT FormID, RefNo, FolderID FROM PatAppl p, Forms f "
                       "WHERE f.ApplSeqNo=p.ApplSeqNo AND AppStatus IN ('A', 'B', 'T') "
                       "AND (FolderID <> :Trash) AND FormAppl*100+FormTyp = :FormKey",
                       {{"Trash", Variant(TrashFolderId)}, {"FormKey", Variant(s.FormKey)}},
                       [&](std::vector<Variant>& row) {
                           const Variant& folder = row.at(2);
                           // Templates in the forms folder are left out; a null folder is kept.
                           if (!folder.IsEmptyOrNull() && folder.AsInteger() == FormsFolderId)
                               return;
                           rows.push_back({row.at(0).AsInteger(), OrderValueOf(row.at(1))});
                       });
            std::sort(rows.begin(), rows.end(), [](const TTemplateRow& a, const TTemplateRow& b) {
                if (const int r = CompareInEngineOrder(a.RefNo, b.RefNo))
                    return r < 0;
                return a.FormID < b.FormID;
            });
            names.reserve(rows.size() + 1);
            for (const TTemplateRow& row : rows) {
                names.push_back(row.RefNo.Text);
                s.TemplateIDs.Add(IntToStr(row.FormID));
            }
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, std::string("TFormNew.FillTemplates : ") + e.what());
        }
    }
    const int index = std::max(0, s.TemplateIDs.IndexOf(IntToStr(s.TemplateID)));
    NewFormOut(session, "cmbTemplate.ItemsString", Variant(JoinLines(names)));
    NewFormOut(session, "cmbTemplate.ItemIndex", Variant(index));
    session.SetInput("cmbTemplate.ItemIndex", Variant(index));
    // A template can only be chosen once a procedure is set, and never when importing.
    NewFormOut(session, "cmbTemplate.Enabled",
               Variant(s.FormTyp != 0 && session.DialogMode != ImportPackageMode));
    NewFormOut(session, "edtCustomer.Enabled", Variant(s.FormAppl == CustomerFormAppl));
    // TemplateChange reads the index just stored in the input, so TemplateID follows the row
    // shown.
    TemplateChange(session);
    UpdateOkButton(session);
    FillLanguages(session);
}

void TFormNew::TemplateChange(TUser& session) {
    TExecMainState& s = session.ExecState;
    const int index = std::max(0, session.GetInputInt("cmbTemplate.ItemIndex"));
    // An index past the list leaves the choice as it was.
    if (index < s.TemplateIDs.Count())
        s.TemplateID = StrToIntDef(s.TemplateIDs[index], -1);
}

void TFormNew::FillLanguages(TUser& session) {
    TExecMainState& s = session.ExecState;
    const std::vector<std::string> codes = FormLanguageCodes(CurrentItem(session));
    std::vector<std::string> names;
    int position = -1;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        names.push_back(LanguageCaption(session, codes[i]));
        // The first code equal to ExecState.Language is selected; with no match, row 0 is shown.
        if (position < 0 && codes[i] == s.Language)
            position = static_cast<int>(i);
    }
    NewFormOut(session, "cmbLanguage.ItemsString", Variant(JoinLines(names)));
    NewFormOut(session, "cmbLanguage.ItemIndex", Variant(std::max(0, position)));
    // Asks the client to fire the language change, so LanguageChange sets ExecState.Language from
    // the row actually shown.
    NewFormOut(session, "Client._Callback", Variant("FMFrmNew_cmbLanguage_OnChange"));
}

void TFormNew::LanguageChange(TUser& session) {
    // The codes are derived again from the current item, so row indexes match the list
    // FillLanguages sent for the same procedure.
    const std::vector<std::string> codes = FormLanguageCodes(CurrentItem(session));
    const int index = session.GetInputInt("cmbLanguage.ItemIndex");
    // An index outside the list, such as -1, falls back to "en".
    session.ExecState.Language = index >= 0 && index < static_cast<int>(codes.size())
                                     ? codes[static_cast<std::size_t>(index)]
                                     : "en";
}

bool TFormNew::CanCreate(TUser& session) {
    const TExecMainState& s = session.ExecState;
    // A new template needs a recent form build; every mode needs a non-blank reference, a chosen
    // procedure and an item that is not view-only.
    if (session.DialogMode == NewTemplateMode &&
        !(session.Options && session.Options->IsRecentFormBuild(s.FormAppl, s.FormTyp)))
        return false;
    const TOptionsItem* item = CurrentItem(session);
    return !Trim(s.Reference).empty() && s.FormTyp != 0 && item && !item->ViewOnly;
}

void TFormNew::ReferenceChange(TUser& session) {
    // Trimmed here, so a reference of only spaces counts as blank.
    session.ExecState.Reference = Trim(session.GetInputStr("edtReference.Text"));
    UpdateOkButton(session);
}

void TFormNew::UpdateOkButton(TUser& session) {
    NewFormOut(session, "btnOK.Enabled", Variant(CanCreate(session)));
}

void TFormNew::OkClick(TUser& session) {
    TExecMainState& s = session.ExecState;
    // A click the disabled button could not have made: nothing.
    if (!CanCreate(session) || !HoldsModeRight(session))
        return;
    const std::string customerText = session.GetInputStr("edtCustomer.Text");
    s.Customer = Trim(customerText);
    s.Description = session.GetInputStr("memDescr.Text");
    s.TemplateRef = session.GetInputInt("cmbTemplate.ItemIndex") > 0
                        ? session.GetInputStr("cmbTemplate.Text")
                        : "";
    // Without a tree the folder is 0.
    s.FolderID = session.DialogFolderTree ? session.DialogFolderTree->GetSelectedId() : 0;

    // The untrimmed text is checked, so a number typed with surrounding spaces is refused even
    // though Customer is stored trimmed.
    if (s.FormAppl == CustomerFormAppl && !IsValidCustomerNumber(customerText)) {
        session.ShowMessage("FM3New.ShowMessage.2", "Information", 15, "", "&OK", "0",
                            "Customer Identification No. is invalid, please re-enter");
        NewFormOut(session, "edtCustomer._SetFocus", Variant(true));
        return;
    }

    // A duplicate reference on a recent build is warned about only while the user flag is set, and
    // passes silently once it is cleared; an older build always refuses it.
    if (ReferenceExists(session, s.Reference, s.FormAppl)) {
        NewFormOut(session, "edtReference._SetFocus", Variant(true));
        if (session.Options && session.Options->IsRecentFormBuild(s.FormAppl, s.FormTyp)) {
            if (session.Options->GetUserFlag(WarnUserRefExist)) {
                session.ShowMessageCheck(
                    "FM3New.ShowMessage.3", "Warning", 15, "FMFrmNew_btnOK1_OnClick", "&Yes,&No",
                    "0", "Don't show me this message again",
                    "Are you sure to create an application with an already existing user "
                    "reference ?");
                return;
            }
        } else {
            session.ShowMessage("FM3New.ShowMessage.1", "Information", 15, "", "&OK", "0",
                                "Please give your application a unique application reference");
            return;
        }
    }
    // Creation does not start here; the client calls back CreateEvent, which runs CreateClick.
    NewFormOut(session, "Client._Callback", Variant(CreateEvent));
}

void TFormNew::WarningAnswer(TUser& session) {
    // The flag is read again: if it is already off, creation goes on whatever the answer.
    const bool warn = session.Options && session.Options->GetUserFlag(WarnUserRefExist);
    // A true ModalResult stops here while the flag is on; otherwise a ticked box writes the flag
    // as "0" before creation continues.
    if (session.GetInputBool("ModalResult") && warn)
        return;
    if (warn && session.GetInputBool("Checked"))
        session.Options->WriteUserValue(WarnUserRefExist, "0");
    NewFormOut(session, "Client._Callback", Variant(CreateEvent));
}

void TFormNew::CreateClick(TUser& session) {
    TExecMainState& s = session.ExecState;
    // Reached only through the check's callback; a request that check would refuse starts
    // nothing.
    if (!CanCreate(session) ||
        (s.FormAppl == CustomerFormAppl && !IsValidCustomerNumber(s.Customer)) ||
        !HoldsModeRight(session))
        return;
    // Null when no executor is available, in which case nothing is created.
    IExecMain* executor =
        ServiceOrNotAvailable(session, session.Executor.get(), "ExecMain", "OpenInGUIEngine");
    if (!executor)
        return;
    // A failed conversion of the import shows an error and leaves the dialog open.
    if (session.ImportFromPending && !executor->ConvertImportedForm(session)) {
        session.ShowMessage("FM3New.ShowMessage.4", "Error", 15, "", "&OK", "0",
                            "Error during xslt transformation.");
        return;
    }
    // Only checked numbers are remembered: the list is ";"-separated.
    if (!s.Customer.empty() && IsValidCustomerNumber(s.Customer) && session.Options)
        session.Options->SetClientValue(
            CustomerNumbers,
            AddCustomerNumber(session.Options->GetClientValue(CustomerNumbers), s.Customer));
    // The close is queued before the engine opens.
    NewFormOut(session, "FMFrmNew._Close", Variant(std::string()));
    if (!s.WorkFolder.empty()) {
        std::error_code ec;
        // Receipt files left in the work folder are removed; the error_code overloads keep a
        // missing or locked file from throwing.
        std::filesystem::remove(std::filesystem::path(s.WorkFolder) / "receipt.pdf", ec);
        std::filesystem::remove(std::filesystem::path(s.WorkFolder) / "xmit-receipt.xml", ec);
    }
    executor->OpenInGUIEngine(session);
}

} // namespace eqir
