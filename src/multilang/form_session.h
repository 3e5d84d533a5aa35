#pragma once
/// What answering a session's FORM, JFORM and IMAGE requests needs of the session. The session
/// layer implements it for its sessions; the forms layer answers through it. Neither knows the
/// other: the program hands the forms layer's answers to the session layer at start-up.

#include <functional>
#include <optional>
#include <string>

namespace eqir {

/// One session as the delivery of its form templates sees it.
class TFormSession {
public:
    virtual ~TFormSession() = default;
    /// The language the session reads.
    virtual int LanguageId() const = 0;
    /// The language of the dictionary keys.
    virtual int KeyLanguageId() const = 0;
    /// The dictionary text of `key` from KeyLanguageId to LanguageId; `def` when there is none
    /// or the session has no dictionaries.
    virtual std::string TranslateKey(const std::string& key, const std::string& def) const = 0;
    /// False when the session belongs to no application object.
    virtual bool HasApplication() const = 0;
    /// One line to the session's log.
    virtual void Log(int level, const std::string& text) = 0;
    /// The template file of a name, empty when there is none.
    virtual std::string FormFileName(const std::string& name) = 0;
};

/// Answers one request of a session for a file name; "snil" when there is nothing to send.
using TFormRequest = std::function<std::string(TFormSession& session, const std::string& fileName)>;
/// The bytes of one of the program's built-in resources, or nullopt.
using TResourceRequest = std::function<std::optional<std::string>(const std::string& name)>;

/// The answers of the forms layer: FORM, JFORM and the built-in images of IMAGE requests.
struct TFormAnswers {
    TFormRequest Form;
    TFormRequest JavaForm;
    TResourceRequest Resource;
};

} // namespace eqir
