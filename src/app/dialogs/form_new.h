#pragma once
/// The dialog that starts a new application, a new template or an application from an
/// imported package ("FMFrmNew", client template "FMNew"): group, procedure, template,
/// filing language, reference, customer number, description and target folder; it hands the
/// request to the command executor.

#include "server/session/server_form.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TOptionsItem;
class TUser;

/// `TUser::DialogMode` values the dialog knows.
inline constexpr int NewDraftMode = 1;
inline constexpr int NewTemplateMode = 2;
inline constexpr int ImportPackageMode = 3;
/// The only FormAppl whose applications carry a customer identification number.
inline constexpr int CustomerFormAppl = 19;
/// Length of a customer identification number.
inline constexpr std::size_t CustomerNumberLength = 6;
/// The executor's view code of a new-application request.
inline constexpr int NewRequestViewCode = 103;

/// True for exactly six ASCII digits: no sign, blank or other numeral form.
bool IsValidCustomerNumber(std::string_view text);
/// The stored ";"-list of customer numbers with `number` added when missing, sorted; empty
/// pieces are dropped.
std::string AddCustomerNumber(std::string_view stored, const std::string& number);
/// The language codes the form type offers: its Languages, else "en", "de", "fr".
std::vector<std::string> FormLanguageCodes(const TOptionsItem* item);

class TFormNew : public TServerForm {
public:
    /// Registers the dialog's twelve events.
    TFormNew();

    static void OnCreate(TUser& session);
    static void OnDestroy(TUser& session);
    static void OnKeyDown(TUser& session);
    static void OnShow(TUser& session);
    /// Checks the input and asks for the creation through a callback.
    static void OkClick(TUser& session);
    /// The answer to the existing-reference warning.
    static void WarningAnswer(TUser& session);
    /// Converts (for an import), remembers the customer number and starts the form program.
    static void CreateClick(TUser& session);
    static void GroupChange(TUser& session);
    static void ReferenceChange(TUser& session);
    static void TemplateChange(TUser& session);
    static void LanguageChange(TUser& session);
    static void ProcedureChange(TUser& session);

    /// Fills the procedure list, all of them or those of one group (`group` empty: all).
    static void FillProcedures(TUser& session, const std::string& group);
    /// Fills the template list of the chosen form type.
    static void FillTemplates(TUser& session);
    static void FillLanguages(TUser& session);
    static void UpdateOkButton(TUser& session);
    /// Whether the request may be created: a reference, an installed, editable form type and,
    /// for a template, a recent build.
    static bool CanCreate(TUser& session);
};

} // namespace eqir
