#include "server/host/web_documents.h"

#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/server_application.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace eqir {

namespace {

bool ReadFile(const std::string& path, std::string& data) {
    if (!FileExists(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Request paths come from the network: no "..", no backslashes, no NUL, no empty names.
bool PlainRequestPath(const std::string& path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return false;
    TStringList parts;
    parts.Delimiter = '/';
    parts.StrictDelimiter = true;
    parts.SetDelimitedText(path);
    for (const auto& part : parts)
        if (part.String == ".." || part.String == ".")
            return false;
    return true;
}

// Finds each component of `relative` below `base` without regard to case, as the documents'
// Windows home did; nullopt when a component is missing.
std::optional<std::string> ResolveAnyCase(const std::string& base, const std::string& relative) {
    std::string current = ExcludeTrailingPathDelimiter(base);
    TStringList parts;
    parts.Delimiter = '/';
    parts.StrictDelimiter = true;
    parts.SetDelimitedText(relative);
    for (const auto& part : parts) {
        if (part.String.empty())
            continue;
        auto found = FindFileAnyCase(current, part.String);
        if (!found)
            return std::nullopt;
        current = *found;
    }
    return current;
}

// The configuration folder also holds the configuration file and the dictionary: only its
// descriptions are served, and a link is followed only to a description beside it, never one
// that gives another of its files a description's name.
bool IsServedDescription(const std::string& configDir, const std::string& file) {
    if (!IsPathInside(configDir, file))
        return false;
    std::error_code ec;
    const std::string target = std::filesystem::canonical(file, ec).filename().string();
    if (ec)
        return false;
    const std::string ext = ExtractFileExt(target);
    return SameText(ext, ".xml") || SameText(ext, ".wsdl") || SameText(ext, ".htm");
}

} // namespace

std::string DocumentContentType(const std::string& fileName) {
    static const std::pair<const char*, const char*> types[] = {
        {".htm", "text/html"},       {".html", "text/html"},
        {".xml", "text/xml"},        {".dtd", "application/xml-dtd"},
        {".wsdl", "text/xml"},       {".txt", "text/plain"},
        {".css", "text/css"},        {".js", "application/javascript"},
        {".gif", "image/gif"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},     {".png", "image/png"},
        {".pdf", "application/pdf"}, {".zip", "application/zip"},
    };
    const std::string ext = ExtractFileExt(fileName);
    for (const auto& [e, type] : types)
        if (SameText(ext, e))
            return type;
    return "application/octet-stream";
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; empty when it holds anything but
// the characters of a host name or address (it comes from the client and goes into the text).
std::string HostOfAuthority(const std::string& authority) {
    const std::string host = authority.starts_with('[')
                                 ? authority.substr(0, authority.find(']') + 1)
                                 : authority.substr(0, authority.find(':'));
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    });
    return plain ? host : std::string();
}

bool LoopbackHost(const std::string& host) {
    return IsLoopbackAddress(
        host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host);
}

// A loopback address reaches only this machine: a client that came by another name gets the
// SOAP listener under that name.
std::string ReachableHref(const std::string& href, const std::string& requestHost) {
    const std::string scheme = "http://";
    if (!href.starts_with(scheme))
        return href;
    const std::string authority = href.substr(scheme.size());
    const std::string host = HostOfAuthority(authority);
    const std::string asked = HostOfAuthority(requestHost);
    if (asked.empty() || !LoopbackHost(host) || LoopbackHost(asked))
        return href;
    return scheme + asked + authority.substr(host.size());
}

bool SendWSDLFile(const TWebDocumentFolders& folders, const std::string& file,
                  const THttpRequest& request, THttpAnswer& answer) {
    std::string data;
    if (!IsServedDescription(folders.ConfigDir, file) || !ReadFile(file, data))
        return false;
    std::string href;
    const std::string name = ExtractFileName(file);
    // The services on the SOAP listener name its address, whatever host served the file.
    const bool onSoapListener = SameText(name, "IIeQIR3Service.xml") ||
                                SameText(name, "IIPMSGateway.xml") || SameText(name, "MTOMPMS.wsdl");
    if (onSoapListener && folders.SoapListenerUrl)
        href = ReachableHref(folders.SoapListenerUrl(), request.Host);
    if (href.empty())
        href = "http://" + request.Host;
    TStringList lines(data);
    answer = THttpAnswer{};
    answer.Body = StringReplace(lines.Text(), "%HREF%", href, rfReplaceAll);
    const std::string ext = ExtractFileExt(file);
    answer.ContentType = SameText(ext, ".xml") || SameText(ext, ".wsdl")
                             ? "text/xml; charset=\"utf-8\""
                             : "text/html"; // the page gets a full HTTP answer too
    return true;
}

bool SendDocumentFile(const std::string& base, const std::string& relative, THttpAnswer& answer) {
    const std::string name = StringReplace(relative, "%20", " ", rfReplaceAll);
    if (!PlainRequestPath(name))
        return false;
    auto file = ResolveAnyCase(base, name);
    if (!file || !IsPathInside(base, *file))
        return false;
    std::string data;
    if (!ReadFile(*file, data))
        return false;
    answer = THttpAnswer{};
    answer.ContentType = DocumentContentType(*file);
    answer.Body = std::move(data);
    return true;
}

// "<folder>/<rest>" served from the folder of that name (any case) in `container`. The served
// folder itself is the base every file must lie in, so a link inside it that leads back into
// the container (to config/ or data/ beside it) is refused.
bool SendFromServedFolder(const std::string& container, const std::string& path,
                          THttpAnswer& answer) {
    const auto slash = path.find('/');
    if (slash == std::string::npos)
        return false;
    const auto folder = FindFileAnyCase(container, path.substr(0, slash));
    if (!folder || !DirectoryExists(*folder))
        return false;
    return SendDocumentFile(*folder, path.substr(slash + 1), answer);
}

bool DoGetDocument(const TWebDocumentFolders& folders, const THttpRequest& request,
                   THttpAnswer& answer) {
    try {
        const std::string& path = request.Path;
        if (!PlainRequestPath(path) || path.empty() || path[0] != '/')
            return false;
        const std::string upper = UpperCase(path);
        if (SameText(path, "/mtom/IIPMSGateway") && SameText(request.Query, "wsdl"))
            return SendWSDLFile(folders, folders.ConfigDir + "MTOMPMS.wsdl", request, answer);

        const auto second = path.find('/', 1);
        const std::string segment =
            path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
        if (!segment.empty()) {
            const int alias = folders.Aliases.IndexOfName(segment);
            if (alias >= 0) {
                const std::string rest = second == std::string::npos ? "" : path.substr(second + 1);
                return SendDocumentFile(folders.Aliases.ValueFromIndex(alias), rest, answer);
            }
        }
        if (upper.starts_with("/WEBHELP/")) {
            // Found in the folder that holds the root folder (the root itself when given
            // with "/").
            return SendFromServedFolder(ExtractFileDir(folders.ApplHome), path.substr(1), answer);
        }
        // The folder beside the program first, then the configuration's, where an install
        // lays out the document types that the gateway also validates with.
        if (upper.starts_with("/DTD/"))
            return SendFromServedFolder(folders.ProgramDir, path.substr(1), answer) ||
                   SendFromServedFolder(ExcludeTrailingPathDelimiter(folders.ConfigDir),
                                        path.substr(1), answer);
        if (SameText(path, "/wsdl"))
            return SendWSDLFile(folders, folders.ConfigDir + "eQIR3_WSDL.htm", request, answer);
        if (upper.starts_with("/WSDL")) {
            const std::string name = path.size() > 6 ? path.substr(6) : std::string();
            if (name.empty())
                return SendWSDLFile(folders, folders.ConfigDir + "eQIR3_WSDL.htm", request, answer);
            if (SafeFileComponent(name) != name)
                return false;
            return SendWSDLFile(folders, folders.ConfigDir + name + ".xml", request, answer);
        }
    } catch (const std::exception&) {
        // Any failure answers 404.
    }
    return false;
}

} // namespace eqir
