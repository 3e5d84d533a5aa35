#pragma once
/// Test peers run as programs of their own announce their ports on standard output.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace eqir::test {

/// Starts args[0] (a path) with its standard output on a pipe (and `stdinFd`, when not -1, as
/// its standard input) and reads what it prints until `complete` says the text is whole, the
/// pipe ends or `timeout` passes. Answers the child's pid (see StartChild); what was read is in
/// `printed`.
pid_t StartAnnouncingChild(std::vector<std::string> args, int stdinFd,
                           std::chrono::milliseconds timeout,
                           const std::function<bool(const std::string&)>& complete,
                           std::string& printed);

} // namespace eqir::test
