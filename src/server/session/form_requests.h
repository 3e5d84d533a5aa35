#pragma once
/// The GUI engine's FORM, JFORM and IMAGE resource requests. The templates are known to a layer
/// beside the sessions, whose answers the program installs at start-up; until then FORM and
/// JFORM answer "snil" and built-in images are not found.

#include "multilang/form_session.h"

#include <string>

namespace eqir {

class TServerUser;

/// Installs the answers of FORM, JFORM and built-in image requests (before any session runs);
/// empty answers take them away again.
void SetFormAnswers(TFormAnswers answers);
/// The translated form template of a FORM request, or "snil" (also when it cannot be
/// translated; the error goes to the default log).
std::string RequestForm(TServerUser& session, const std::string& fileName);
/// The translated XML form description of a JFORM request, or "snil".
std::string RequestJavaForm(TServerUser& session, const std::string& fileName);
/// The Base64 text of the built-in resource of that name; empty when there is none.
std::string RequestImageResource(const std::string& resourceName);

} // namespace eqir
