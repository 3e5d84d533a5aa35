/*
 * Keeps the fixed list of names the server may address on the GUI engine's copy and turns a listed
 * name into its "ZAZEProtocol." form, refusing any other name.
 */
#include "filing/transmission/zaze_remote_face.h"

#include "platform/exception.h"

#include <algorithm>

namespace eqir {

const std::vector<std::string>& ZazeRemoteNames() {
    // A function-local static, so the list is built once on the first call; the property names
    // come first and the command "_Execute" last.
    static const std::vector<std::string> names = {
        "AcceptLanguage", "BlobFile", "BlockSize", "CertIndex", "CertType", "CommandTimeOut",
        "ZAZEProtocolState", "EnterSecurityPassword", "EnterSecurityPin", "Error",
        "GetStatusTimeOut", "GoodBye", "HeaderFile", "Hidden", "HTTPVersion", "KeepAlive",
        "LastMsg", "ProxyResolveHost", "ReceiptFile", "RecursiveCount", "RecursiveTimeOut",
        "RequestTimeOut", "SecurityPassword", "SecurityPasswordLevel", "SecurityPin",
        "SecurityPinLevel", "ServerURL", "ServerVersion", "SessionMessage", "SessionStatus",
        "ShowProgress", "SoftwareKeyFileName", "SoftwareSecurity", "SSL", "SSLVersion",
        "Suspended", "Terminated", "TunnelProxyServer", "TunnelProxyPort", "TunnelProxyUsercode",
        "TunnelProxyPassword",
        // command
        "_Execute"};
    return names;
}

std::string ZazeRemoteName(std::string_view name) {
    const auto& names = ZazeRemoteNames();
    // The lookup compares exactly and is case-sensitive: "SSLVersion" gives
    // "ZAZEProtocol.SSLVersion", while "sslversion" raises.
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw Exception("Not a name of the transmission component: " + std::string(name));
    return "ZAZEProtocol." + std::string(name);
}

} // namespace eqir
