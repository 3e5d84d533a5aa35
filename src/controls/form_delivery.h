#pragma once
/// Delivery of form templates to the GUI engine: the template file of the configuration folder
/// or the program's built-in template, translated for the asking session.

#include "controls/form_templates.h"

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
};

/// ConfigDir/tfm/<name>.tfm (name matched without regard to case) when it exists, else empty.
std::string DefaultFormFileName(const std::string& configDir, const std::string& name);

/// The file a template request names: a name with "." is a path, which must lie inside the
/// configuration folder (a relative one is taken from there); empty when refused.
std::string ResolveTemplatePath(const std::string& configDir, const std::string& fileName);

/// The translated template text for a FORM request, or "snil".
std::string DeliverForm(const TFormDeliveryContext& context, const std::string& fileName);

/// The translated XML form description for a JFORM request, or "snil".
std::string DeliverJavaForm(const TFormDeliveryContext& context, const std::string& fileName);

} // namespace eqir
