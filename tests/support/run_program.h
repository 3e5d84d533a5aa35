#pragma once
/// Runs outside programs (unzip, xmllint, python3, ...) from tests, without a shell.

#include <string>
#include <vector>

namespace eqir::test {

/// Runs args[0] (found on PATH) with the arguments and waits for it. Its standard output goes
/// to `output`, its standard error to /dev/null or, with `withErrors`, to `output` as well.
/// Answers the exit code, -1 when it did not exit normally; a program that cannot be started
/// fails the test there (see StartChild).
int RunProgram(std::vector<std::string> args, const std::string& output = "/dev/null",
               bool withErrors = false);

/// What the program printed on its standard output and error, once it has ended.
std::string ProgramOutput(std::vector<std::string> args);
/// The same, answering the exit code as RunProgram does and the output in `output`.
int RunProgramOutput(std::vector<std::string> args, std::string& output);

} // namespace eqir::test
