/*
 * Splits a command line into dequoted arguments and answers lookups on them: SetCommandLine fills
 * Arguments, which ArgumentValue and HasArgument then search by case-insensitive comparison.
 */
#include "app/services/exec_main.h"

#include "platform/sysutils.h"

namespace eqir {

void TExecMainState::SetCommandLine(std::string_view text) {
    Arguments.clear();
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        std::string argument = DequotedStr(current, '"');
        if (!argument.empty())
            Arguments.push_back(std::move(argument));
        current.clear();
    };
    for (char c : text) {
        // The quote toggles the state but is still appended, so the quotes stay in the collected
        // text until DequotedStr takes them off in flush.
        if (c == '"')
            quoted = !quoted;
        if (c == ' ' && !quoted)
            flush();
        else
            current += c;
    }
    // Flushes the last argument, which no trailing blank ends; blank or empty text leaves
    // Arguments empty.
    flush();
}

std::string TExecMainState::ArgumentValue(std::string_view name) const {
    for (const std::string& argument : Arguments) {
        const std::size_t eq = argument.find('=');
        // Entries without '=' never match; "name=" answers an empty value, the same as no match.
        if (eq != std::string::npos && SameText(std::string_view(argument).substr(0, eq), name))
            return argument.substr(eq + 1);
    }
    return {};
}

bool TExecMainState::HasArgument(std::string_view entry) const {
    for (const std::string& argument : Arguments)
        if (SameText(argument, entry))
            return true;
    return false;
}

} // namespace eqir
