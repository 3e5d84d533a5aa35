#pragma once
/// The captions other screens of a session need (folder names, status view names, column
/// titles, about-box texts), looked up in the session's language.

#include <functional>
#include <string>

namespace eqir {

class TServerUser;

/// Looks up a dictionary key in the session's language; `def` when there is no translation.
using TDictionaryLookup =
    std::function<std::string(const std::string& key, const std::string& def)>;

/// Fixed, untranslated captions.
inline constexpr const char* AllApplicationsFolderName = "Todas as petições";
inline constexpr const char* DefaultFolderFixedName = "Pasta Padrão";
inline constexpr const char* FormColumnFixedTitles =
    "Última Alteração|Cod. Referência|Descrição|errorSmall.png|warningSmall.png|infoSmall.png|"
    "Tipo|Attachment.png|Status";
inline constexpr const char* VersionFixedText = "Versão";
/// Default of the about box's copyright line (shown after "© ").
inline constexpr const char* DefaultCopyrightText = "E-MURAVELO. All rights reserved.";

/// The captions of one session.
class TLibConsts {
public:
    std::string NoneText;
    std::string ContactColumns;
    std::string RoleNames;
    std::string OtherText;
    std::string AllApplicationsName;
    std::string DefaultFolderName;
    std::string FormColumnTitles;
    std::string TemplateColumnTitles;
    std::string FormsName;
    std::string TemplatesName;
    std::string TrashName;
    std::string ViewAll;
    std::string ViewDraft;
    std::string ViewReadyToSign;
    std::string ViewReadyToSend;
    std::string ViewSent;
    std::string AdminCaption;
    std::string CopyrightText;
    std::string VersionText;
    std::string ApplicationCaption;
    std::string AboutCaption;

    /// Status view name by view number: 0 All, 1 Draft, 2 Ready to Sign, 3 Ready to Send,
    /// 4 Sent; empty for any other number.
    const std::string& View(int index) const;
};

/// Fills every translated caption through `word` and sets the fixed ones.
void FillLibConsts(TLibConsts& constants, const TDictionaryLookup& word);
/// The same through the session's dictionary in its current language.
void FillLibConsts(TLibConsts& constants, TServerUser& session);

} // namespace eqir
