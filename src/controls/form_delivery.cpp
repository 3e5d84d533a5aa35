/*
 * Answers FORM and JFORM requests. A template named with a "." is a path confined to the
 * configuration folder; a bare name goes through the session's file name or the folder's .xml
 * file. When no file exists, the program's built-in resource is used instead. Found text passes
 * through TranslateForm or TranslateJavaForm, and nothing found gives "snil". The Session
 * functions bind a TFormSession into a TFormDeliveryContext whose callbacks hold the session by
 * reference, so the context must not outlive the session.
 */
#include "controls/form_delivery.h"

#include "controls/java_forms.h"
#include "controls/resources.h"
#include "foundation/config.h"
#include "platform/encoding.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/string_list.h"

#include <fstream>
#include <sstream>

namespace eqir {

namespace {

// The answer when there is no template; it is the same token the template lines use for empty
// text.
constexpr const char* NoAnswer = "snil";

// Returns the bytes as stored, with no code-page conversion. A file that cannot be opened raises
// EInOutError.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw EInOutError("Cannot open file " + path);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// The file's text; templates written with a single-byte code page are read in the legacy one.
std::string ReadTemplateFile(const std::string& path) {
    TStringList lines;
    lines.LoadFromFile(path);
    return LegacyToUtf8(lines.Text());
}

} // namespace

std::string ResolveTemplatePath(const std::string& configDir, const std::string& fileName) {
    // A name with an embedded NUL is refused before it reaches any path function.
    if (fileName.find('\0') != std::string::npos) {
        return {};
    }
    // A name starting with the path delimiter is taken as absolute but must still lie inside
    // configDir. Any other name is joined to configDir and checked the same way.
    const std::string path = !fileName.empty() && fileName[0] == PathDelim
                                 ? fileName
                                 : JoinPath(configDir, fileName);
    return IsPathInside(configDir, path) ? path : std::string();
}

std::string DeliverForm(const TFormDeliveryContext& context, const std::string& fileName) {
    context.Log(3, "Sent form: " + fileName);
    const std::string file = fileName.find('.') != std::string::npos
                                 ? ResolveTemplatePath(context.ConfigDir, fileName)
                                 : context.GetFormFileName(fileName);
    // Without an application object, an existing file is answered with "snil" and the built-in
    // resource is not tried. The resource is tried only when no file was found.
    if (!file.empty() && FileExists(file)) {
        if (!context.HasApplication) {
            return NoAnswer;
        }
        // The file is read on every request, but TranslateForm answers from its cache once this
        // path has been translated for the same language pair.
        return TranslateForm(context.Translator, ReadTemplateFile(file), file);
    }
    // Built-in form templates carry the suffix "_tfm": a request for "MAIN" looks up "MAIN_tfm".
    const std::string resourceName = fileName + "_tfm";
    std::string text;
    if (LoadResourceText(resourceName, text)) {
        return TranslateForm(context.Translator, text, resourceName);
    }
    return NoAnswer;
}

std::string DeliverJavaForm(const TFormDeliveryContext& context, const std::string& fileName) {
    context.Log(3, "Sent java form: " + fileName);
    const std::string file = fileName.find('.') != std::string::npos
                                 ? ResolveTemplatePath(context.ConfigDir, fileName)
                                 : TemplateFileIn(context.ConfigDir, fileName, ".xml");
    // A context's own element map wins; otherwise the process-wide map of ConfigDir is used.
    const TElementMap& elements =
        context.Elements != nullptr ? *context.Elements : ProcessElementMap(context.ConfigDir);
    // Unlike FORM, a JFORM request serves files whether or not the session has an application
    // object.
    if (!file.empty() && FileExists(file)) {
        return TranslateJavaForm(context.Translator, elements, ReadWholeFile(file), file);
    }
    const std::string resourceName = fileName + "_xml";
    if (std::optional<std::string_view> bytes = FindProgramResource(resourceName)) {
        return TranslateJavaForm(context.Translator, elements, *bytes, resourceName);
    }
    return NoAnswer;
}

TFormTranslator SessionTranslator(TFormSession& session) {
    TFormTranslator translator;
    translator.Language = session.LanguageId();
    translator.KeyLanguage = session.KeyLanguageId();
    // Captures the session by reference, so the translator must not outlive the session.
    translator.Translate = [&session](const std::string& key, const std::string& def) {
        return session.TranslateKey(key, def);
    };
    return translator;
}

TFormDeliveryContext SessionDeliveryContext(TFormSession& session) {
    TFormDeliveryContext context;
    context.ConfigDir = GetConfigDir();
    context.Translator = SessionTranslator(session);
    context.HasApplication = session.HasApplication();
    context.Log = [&session](int level, const std::string& text) { session.Log(level, text); };
    context.GetFormFileName = [&session](const std::string& name) {
        return session.FormFileName(name);
    };
    return context;
}

std::string GetFormText(TFormSession& session, const std::string& fileName) {
    return DeliverForm(SessionDeliveryContext(session), fileName);
}

std::string GetJavaFormText(TFormSession& session, const std::string& fileName) {
    return DeliverJavaForm(SessionDeliveryContext(session), fileName);
}

TFormAnswers FormAnswers() {
    TFormAnswers answers;
    answers.Form = &GetFormText;
    answers.JavaForm = &GetJavaFormText;
    // Copies the resource bytes into the answer; an unknown name gives nullopt.
    answers.Resource = [](const std::string& name) -> std::optional<std::string> {
        const auto bytes = FindProgramResource(name);
        return bytes ? std::optional<std::string>(std::string(*bytes)) : std::nullopt;
    };
    return answers;
}

} // namespace eqir
