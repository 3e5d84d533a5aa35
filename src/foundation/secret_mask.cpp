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

} // namespace

const std::vector<std::string>& SecretNameParts() {
    static const std::vector<std::string> parts = SplitParts(
        IniReadString(GetConfFileName(), SectionGeneral, "SecretNames", "PASSWORD,PWD,PIN,SECRET"));
    return parts;
}

bool IsSecretName(std::string_view name, const std::vector<std::string>& parts) {
    for (const auto& part : parts)
        if (PosText(part, name) != 0)
            return true;
    return false;
}

std::string MaskSecretValues(std::string_view tokenText, const std::vector<std::string>& parts) {
    std::string out;
    out.reserve(tokenText.size());
    // Line 0 is "{", line 1 ";"; then name, value, ";" for each item.
    std::size_t start = 0;
    int line = 0;
    bool maskNext = false;
    while (start < tokenText.size()) {
        std::size_t end = tokenText.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = tokenText.size();
        std::size_t next = end;
        if (next < tokenText.size() && tokenText[next] == '\r')
            ++next;
        if (next < tokenText.size() && tokenText[next] == '\n' && (next == end || tokenText[end] == '\r'))
            ++next;
        const std::string_view text = tokenText.substr(start, end - start);
        const int role = line < 2 ? -1 : (line - 2) % 3; // 0 name, 1 value, 2 separator
        if (role == 1 && maskNext)
            out += MaskedValue;
        else
            out += text;
        out += tokenText.substr(end, next - end);
        maskNext = role == 0 && Trim(text) != "}" && IsSecretName(text, parts);
        start = next;
        ++line;
    }
    return out;
}

} // namespace eqir
