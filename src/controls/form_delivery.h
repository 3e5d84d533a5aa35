#pragma once
/// Delivery of form templates to the GUI engine: the template file of the configuration folder
/// or the program's built-in template, translated for the asking session.

#include "controls/form_templates.h"
#include "controls/java_forms.h"
#include "multilang/form_session.h"

#include <functional>
#include <string>

namespace eqir {

/// What delivering a template needs of the asking session.
struct TFormDeliveryContext {
    /// The configuration folder; names with "." are served only from inside it.
    std::string ConfigDir;
    TFormTranslator Translator;
    /// Without an application object found templates are not served.
    bool HasApplication = true;
    /// The session's log.
    std::function<void(int level, const std::string& text)> Log;
    /// The template file of a name, empty when there is none (the session may override it).
    std::function<std::string(const std::string& name)> GetFormFileName;
    /// The element map of XML descriptions; null: the process-wide one of ConfigDir.
    const TElementMap* Elements = nullptr;
};

/// The file a template request names: a name with "." is a path, which must lie inside the
/// configuration folder (a relative one is taken from there); empty when refused.
std::string ResolveTemplatePath(const std::string& configDir, const std::string& fileName);

/// The translated template text for a FORM request, or "snil".
std::string DeliverForm(const TFormDeliveryContext& context, const std::string& fileName);

/// The translated XML form description for a JFORM request, or "snil".
std::string DeliverJavaForm(const TFormDeliveryContext& context, const std::string& fileName);

/// The session's language pair, translating through its dictionaries.
TFormTranslator SessionTranslator(TFormSession& session);
/// What delivery needs of a session: the configuration folder, its language pair, its log,
/// its template file names, whether it has an application object.
TFormDeliveryContext SessionDeliveryContext(TFormSession& session);
/// FORM and JFORM requests of a session.
std::string GetFormText(TFormSession& session, const std::string& fileName);
std::string GetJavaFormText(TFormSession& session, const std::string& fileName);
/// The answers of FORM and JFORM requests (GetFormText and GetJavaFormText) and of requests
/// for built-in images (the program's resources), for the session layer to install.
TFormAnswers FormAnswers();

} // namespace eqir
