/*
 * Delivers the answers to FORM, JFORM and image-resource requests through one process-wide set of
 * callbacks that SetFormAnswers installs. The form requests take the lock shared, wrap the
 * TServerUser in a small adapter that exposes its languages, dictionary translation, log and
 * template file names, and hand that adapter to the installed callback. A missing callback or a
 * std::exception gives "snil". The image request asks the callback for raw bytes and returns them
 * Base64-encoded.
 */
#include "server/session/form_requests.h"

#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <shared_mutex>

namespace eqir {

namespace {

/// A session as form delivery sees it: its languages and dictionaries, its log, its templates.
class TUserFormSession : public TFormSession {
public:
    // Holds only a reference: the adapter lives on Answer's stack for one callback, so it never
    // outlives the user.
    explicit TUserFormSession(TServerUser& user) : user_(user) {}
    int LanguageId() const override { return user_.Language; }
    int KeyLanguageId() const override { return user_.KeyLanguage; }
    std::string TranslateKey(const std::string& key, const std::string& def) const override {
        // Without a host, or a host without dictionaries, the default text comes back
        // untranslated.
        const TSessionDictionaries* dictionaries =
            user_.Host() != nullptr ? user_.Host()->Dictionaries() : nullptr;
        return dictionaries != nullptr
                   ? dictionaries->TranslateKey(key, def, user_.KeyLanguage, user_.Language)
                   : def;
    }
    // Uses the same host test as TranslateKey, so true here means translation can reach the
    // dictionaries.
    bool HasApplication() const override { return user_.Host() != nullptr; }
    void Log(int level, const std::string& text) override { user_.Log(level, text, {}); }
    std::string FormFileName(const std::string& name) override {
        return user_.GetFormFileName(name);
    }

private:
    TServerUser& user_;
};

struct TFormRequests {
    // Readers share it for the whole callback; installing takes it exclusively.
    std::shared_mutex Lock;
    TFormAnswers Answers;
};

TFormRequests& Requests() {
    // A function-local static, so it is built on first use with thread-safe initialisation.
    static TFormRequests requests;
    return requests;
}

/// A template that cannot be delivered (one that breaks the grammar, a class nobody knows)
/// is logged as a failed file request and answered with nothing.
std::string Answer(const TFormRequest& request, TServerUser& user, const std::string& fileName) {
    // An empty std::function, meaning none installed yet or taken away by empty answers, is
    // answered without a call.
    if (!request) {
        return "snil";
    }
    try {
        TUserFormSession session(user);
        return request(session, fileName);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Error in TServerUser.IGetFile : " + std::string(e.what()));
        return "snil";
    }
}

} // namespace

void SetFormAnswers(TFormAnswers answers) {
    TFormRequests& requests = Requests();
    // Waits until every running request has released its shared lock, so a callback is never
    // swapped in the middle of a call.
    std::unique_lock guard(requests.Lock);
    requests.Answers = std::move(answers);
}

std::string RequestForm(TServerUser& session, const std::string& fileName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    return Answer(requests.Answers.Form, session, fileName);
}

std::string RequestJavaForm(TServerUser& session, const std::string& fileName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    return Answer(requests.Answers.JavaForm, session, fileName);
}

std::string RequestImageResource(const std::string& resourceName) {
    TFormRequests& requests = Requests();
    std::shared_lock guard(requests.Lock);
    if (!requests.Answers.Resource)
        return {};
    // A name the callback does not know (nullopt) gives the empty string, the same as having no
    // callback at all.
    const std::optional<std::string> bytes = requests.Answers.Resource(resourceName);
    return bytes ? EncodeStringBase64(*bytes) : std::string();
}

// The adapter's FormFileName calls this, so callbacks resolve templates against this user's
// configuration folder.
std::string TServerUser::GetFormFileName(const std::string& name) {
    return TemplateFileIn(GetConfigDir(), name, ".tfm");
}

std::string TServerUser::GetImageFileName(const std::string& name) {
    return ConfigFileIn(GetConfigDir(), "img", name, ".png");
}

} // namespace eqir
