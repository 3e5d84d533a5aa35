/*
 * Holds the one list of names that the server may use to address the GUI engine's signing
 * component, and builds the full remote name "FMFrmMain.Sign." + name only for a listed name.
 */
#include "filing/sign/sign_remote_face.h"

#include "platform/exception.h"

#include <algorithm>

namespace eqir {

const std::vector<std::string>& SignRemoteNames() {
    static const std::vector<std::string> names = {
        "AtivaScard", "Base64", "Base64FileName", "CertIndex", "EnterSecurityPassword",
        "EnterSecurityPin", "InFileName", "OutFileName", "SecurityPassword",
        "SecurityPasswordLevel", "SecurityPin", "SecurityPinLevel", "SoftwareKeyFileName",
        "SoftwareSecurity", "Tipo", "tempName",
        // commands
        "_Sign", "_GetCertificates", "_CheckPin", "_OpenScard", "_TestPassword"};
    return names;
}

std::string SignRemoteName(std::string_view name) {
    const auto& names = SignRemoteNames();
    // The match is exact and case-sensitive, so the lowercase "tempName" in the list is the only
    // spelling accepted for that property.
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw Exception("Not a name of the signing component: " + std::string(name));
    return "FMFrmMain.Sign." + std::string(name);
}

} // namespace eqir
