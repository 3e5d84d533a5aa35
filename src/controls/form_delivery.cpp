#include "controls/form_delivery.h"

#include "controls/java_forms.h"
#include "controls/resources.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/exception.h"
#include "platform/string_list.h"

#include <fstream>
#include <sstream>

namespace eqir {

namespace {

constexpr const char* NoAnswer = "snil";

std::string TemplateFolder(const std::string& configDir) {
    return JoinPath(configDir, "tfm");
}

/// ConfigDir/tfm/<name>.xml (any case) when it exists, else empty.
std::string JavaFormFileName(const std::string& configDir, const std::string& name) {
    if (name.empty() || SafeFileComponent(name) != name) {
        return {};
    }
    std::optional<std::string> found = FindFileAnyCase(TemplateFolder(configDir), name + ".xml");
    return found ? *found : std::string();
}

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

std::string DefaultFormFileName(const std::string& configDir, const std::string& name) {
    if (name.empty() || SafeFileComponent(name) != name) {
        return {};
    }
    std::optional<std::string> found = FindFileAnyCase(TemplateFolder(configDir), name + ".tfm");
    return found ? *found : std::string();
}

std::string ResolveTemplatePath(const std::string& configDir, const std::string& fileName) {
    if (fileName.find('\0') != std::string::npos) {
        return {};
    }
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
    if (!file.empty() && FileExists(file)) {
        if (!context.HasApplication) {
            return NoAnswer;
        }
        return TranslateForm(context.Translator, ReadTemplateFile(file), file);
    }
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
                                 : JavaFormFileName(context.ConfigDir, fileName);
    const TElementMap& elements = ProcessElementMap(context.ConfigDir);
    if (!file.empty() && FileExists(file)) {
        return TranslateJavaForm(context.Translator, elements, ReadWholeFile(file), file);
    }
    const std::string resourceName = fileName + "_xml";
    if (std::optional<std::string_view> bytes = FindProgramResource(resourceName)) {
        return TranslateJavaForm(context.Translator, elements, *bytes, resourceName);
    }
    return NoAnswer;
}

} // namespace eqir
