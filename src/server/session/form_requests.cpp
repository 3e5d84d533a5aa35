#include "server/session/form_requests.h"

#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "server/session/server_user.h"

#include <shared_mutex>

namespace eqir {

namespace {

struct TFormRequests {
    std::shared_mutex Lock;
    TFormRequest Form;
    TFormRequest JavaForm;
    TResourceRequest Resource;
};

TFormRequests& Requests() {
    static TFormRequests requests;
    return requests;
}

/// A template that cannot be delivered (one that breaks the grammar, a class nobody knows)
/// is logged as a failed file request and answered with nothing.
std::string Answer(const TFormRequest& request, TServerUser& session,
                   const std::string& fileName) {
    if (!request) {
        return "snil";
    }
    try {
        return request(session, fileName);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Error in TServerUser.IGetFile : " + std::string(e.what()));
        return "snil";
    }
}

} // namespace

void SetFormRequests(TFormRequest form, TFormRequest javaForm) {
    TFormRequests& requests = Requests();
    std::unique_lock guard(requests.Lock);
    requests.Form = std::move(form);
    requests.JavaForm = std::move(javaForm);
}

std::string RequestForm(TServerUser& session, const std::string& fileName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    return Answer(requests.Form, session, fileName);
}

std::string RequestJavaForm(TServerUser& session, const std::string& fileName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    return Answer(requests.JavaForm, session, fileName);
}

void SetResourceRequest(TResourceRequest request) {
    TFormRequests& requests = Requests();
    std::unique_lock guard(requests.Lock);
    requests.Resource = std::move(request);
}

std::string RequestImageResource(const std::string& resourceName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    if (!requests.Resource)
        return {};
    const std::optional<std::string> bytes = requests.Resource(resourceName);
    return bytes ? EncodeStringBase64(*bytes) : std::string();
}

std::string ConfigFileIn(const std::string& configDir, const std::string& folder,
                         const std::string& name, const std::string& extension) {
    if (name.empty() || SafeFileComponent(name) != name) {
        return {};
    }
    std::optional<std::string> found = FindFileAnyCase(JoinPath(configDir, folder), name + extension);
    return found ? *found : std::string();
}

std::string TemplateFileIn(const std::string& configDir, const std::string& name,
                           const std::string& extension) {
    return ConfigFileIn(configDir, "tfm", name, extension);
}

std::string TServerUser::GetFormFileName(const std::string& name) {
    return TemplateFileIn(GetConfigDir(), name, ".tfm");
}

std::string TServerUser::GetImageFileName(const std::string& name) {
    return ConfigFileIn(GetConfigDir(), "img", name, ".png");
}

} // namespace eqir
