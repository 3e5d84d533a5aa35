#pragma once
/// The GUI engine's FORM and JFORM file requests. The templates are known to a layer above the
/// sessions, which installs the answers at start-up; until then both requests answer "snil".

#include <functional>
#include <optional>
#include <string>

namespace eqir {

class TServerUser;

/// Answers one request of a session for a file name; "snil" when there is nothing to send.
using TFormRequest = std::function<std::string(TServerUser& session, const std::string& fileName)>;

/// Installs the answers of FORM and JFORM requests (before any session runs).
void SetFormRequests(TFormRequest form, TFormRequest javaForm);
/// The translated form template of a FORM request, or "snil" (also when it cannot be
/// translated; the error goes to the default log).
std::string RequestForm(TServerUser& session, const std::string& fileName);
/// The translated XML form description of a JFORM request, or "snil".
std::string RequestJavaForm(TServerUser& session, const std::string& fileName);

/// The bytes of one of the program's built-in resources, or nullopt.
using TResourceRequest = std::function<std::optional<std::string>(const std::string& name)>;
/// Installs the lookup of built-in resources (images "*_png") for IMAGE requests.
void SetResourceRequest(TResourceRequest request);
/// The Base64 text of the built-in resource of that name; empty when there is none.
std::string RequestImageResource(const std::string& resourceName);

/// "<name><extension>" in the subfolder `folder` of `configDir`, found in any case, when it
/// exists and the name is a single file-name component (names from the client never leave the
/// folder); else empty.
std::string ConfigFileIn(const std::string& configDir, const std::string& folder,
                         const std::string& name, const std::string& extension);
/// ConfigFileIn the folder "tfm": form templates and XML form descriptions.
std::string TemplateFileIn(const std::string& configDir, const std::string& name,
                           const std::string& extension);

} // namespace eqir
