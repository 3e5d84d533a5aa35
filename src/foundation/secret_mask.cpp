#include "foundation/secret_mask.h"

#include "foundation/config.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

std::vector<std::string> SplitParts(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (std::string part = UpperCase(Trim(text.substr(start, end - start))); !part.empty())
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

/// Masks the value of each blank-separated "name=value" word with a secret name (a command line
/// such as `client.exe -silent username=a password="x y"`); quotes group blanks into a word.
std::string MaskSecretWords(std::string_view text, const std::vector<std::string>& parts) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        bool quoted = false;
        while (end < text.size() && (quoted || (text[end] != ' ' && text[end] != '\t'))) {
            if (text[end] == '"')
                quoted = !quoted;
            ++end;
        }
        const std::string_view word = text.substr(i, end - i);
        const std::size_t eq = word.find('=');
        if (eq != std::string_view::npos && IsSecretName(word.substr(0, eq), parts))
            out.append(word.substr(0, eq + 1)).append(MaskedValue);
        else
            out.append(word);
        i = end;
    }
    return out;
}

} // namespace

const std::vector<std::string>& SecretNameParts() {
    static const std::vector<std::string> parts = SplitParts(
        IniReadString(GetConfFileName(), SectionGeneral, "SecretNames", "PASSWORD,PWD,PIN,SECRET,CONFIRM,VERIFICATION"));
    return parts;
}

bool IsSecretName(std::string_view name, const std::vector<std::string>& parts) {
    for (const auto& part : parts)
        if (PosText(part, name) != 0)
            return true;
    return false;
}

std::string MaskSecretPairs(std::string_view text, const std::vector<std::string>& parts) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find("||", start);
        const std::string_view pair = text.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        // A name with blanks is a command line's words, each masked on its own.
        const bool oneName = eq != std::string_view::npos &&
                             pair.substr(0, eq).find_first_of(" \t") == std::string_view::npos;
        if (oneName && IsSecretName(pair.substr(0, eq), parts))
            out.append(pair.substr(0, eq + 1)).append(MaskedValue);
        else
            out.append(MaskSecretWords(pair, parts));
        if (end == std::string_view::npos)
            return out;
        out += "||";
        start = end + 2;
    }
}

std::string MaskSecretValues(std::string_view text, const std::vector<std::string>& parts) {
    std::string out;
    out.reserve(text.size());
    // Lines end at CR LF, a lone CR or a lone LF, as the event values parser reads them. The
    // masker goes by what a line says, never by where it stands, so a list that is cut, has a
    // line too many or too few, or a break inside a value still hides its secrets.
    bool masking = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::size_t next = end;
        if (next < text.size())
            next += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
        const std::string_view line = text.substr(start, end - start);
        const std::string trimmed = Trim(line);
        if (masking && (trimmed == ";" || trimmed == "}"))
            masking = false;
        if (masking) {
            out += MaskedValue;
        } else {
            out += MaskSecretPairs(line, parts);
            // A bare name of a secret: what follows up to the item's ";" is its value.
            masking = trimmed.find('=') == std::string::npos && IsSecretName(trimmed, parts);
        }
        out.append(text.substr(end, next - end));
        start = next;
    }
    return out;
}

} // namespace eqir
