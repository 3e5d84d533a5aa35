#include "data/table_statements.h"

#include "foundation/string_utils.h"
#include "platform/sysutils.h"

#include <cctype>

namespace eqir {

namespace {

/// The offset of the first character that is neither blank nor inside a comment; the size of
/// the text when there is none (an unterminated comment runs to the end).
std::size_t SkipBlanksAndComments(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) <= ' ') {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            // The engine ends the comment at a CR as well as at a LF.
            const std::size_t eol = text.find_first_of("\r\n", i);
            i = eol == std::string_view::npos ? text.size() : eol + 1;
        } else if (text.substr(i, 2) == "/*") {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return i;
}

/// The first word of a statement after blanks and comments, upper case.
std::string FirstWord(std::string_view text) {
    const std::size_t start = SkipBlanksAndComments(text);
    std::size_t end = start;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])))
        ++end;
    return UpperCase(text.substr(start, end - start));
}

bool IsBlankOrComment(std::string_view text) {
    return SkipBlanksAndComments(text) == text.size();
}

bool IsAllowedSelect(std::string_view text) {
    if (IsBlankOrComment(text))
        return true;
    if (FirstWord(text) != "SELECT")
        return false;
    // One statement: nothing but blanks may follow a terminating ";".
    const std::size_t after = NextUnquotedSemicolon(text, 0); // 1-based, 0: none
    return after == 0 || IsBlankOrComment(text.substr(after));
}

bool IsAllowedScript(std::string_view script) {
    const std::string text = Trim(script);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t after = NextUnquotedSemicolon(text, start);
        const std::size_t end = after ? after - 1 : text.size();
        const std::string_view piece = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (IsBlankOrComment(piece))
            continue;
        const std::string verb = FirstWord(piece);
        if (verb != "UPDATE" && verb != "INSERT" && verb != "DELETE")
            return false;
    }
    return true;
}

} // namespace

bool IsAllowedTableStatements(const TTableStatements& statements) {
    return IsAllowedSelect(statements.Select) && IsAllowedScript(statements.Modify) &&
           IsAllowedScript(statements.Insert) && IsAllowedScript(statements.Delete);
}

} // namespace eqir
