#pragma once
/// Splitting a configured command text ("\"/opt/java/bin/java\" -cp a.jar Main") into the
/// program and its arguments, for starting it without a shell.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// The command text's words: blanks and control characters separate words outside double
/// quotes; a double quote starts or ends a quoted stretch and is dropped; `""` is an empty
/// word. Nothing else is special: no variables, globs, escapes or redirections. An
/// unterminated quote runs to the end of the text.
std::vector<std::string> SplitCommandLine(std::string_view text);

} // namespace eqir
