#pragma once
/// The web document server's GET answers: service descriptions with "%HREF%" filled in,
/// document type definitions (beside the program, else in the configuration folder), help
/// pages (beside the root folder), and configured alias folders.
/// Request paths never leave the folder they are joined to.

#include "platform/string_list.h"
#include "server/soap/soap_http_server.h"

#include <functional>
#include <string>

namespace eqir {

struct TWebDocumentFolders {
    std::string ConfigDir;  ///< the configuration folder, with its trailing "/"
    std::string ApplHome;   ///< the root folder as configured
    std::string ProgramDir; ///< the program's folder, without a trailing "/"
    TStringList Aliases;    ///< "alias=folder" lines of the section "WebAlias"
    /// "http://<address>:<SOAP port>" when an application object exists, else empty.
    std::function<std::string()> SoapListenerUrl;
};

/// Answers a GET request; false when nothing matches (the caller answers 404).
bool DoGetDocument(const TWebDocumentFolders& folders, const THttpRequest& request,
                   THttpAnswer& answer);

/// A description file with "%HREF%" replaced, as text/xml for ".xml" and ".wsdl", else as
/// text/html; false when the file cannot be read.
bool SendWSDLFile(const TWebDocumentFolders& folders, const std::string& file,
                  const THttpRequest& request, THttpAnswer& answer);

/// A file below `base` named by a request path piece ("%20" read as a blank); false when it
/// does not exist or would lie outside `base`.
bool SendDocumentFile(const std::string& base, const std::string& relative, THttpAnswer& answer);

/// Content type by file extension.
std::string DocumentContentType(const std::string& fileName);

} // namespace eqir
