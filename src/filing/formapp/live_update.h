#pragma once
/// The live-update client program: the program file, its downloaded replacement (the same
/// name followed by "_") and the arguments it is started with.

#include <string>

namespace eqir {

/// The live-update client program in its folder.
inline constexpr const char* LiveUpdateProgram = "LUClient.exe";
/// The privilege "Use Live Update - Download".
inline constexpr int LiveUpdateRight = 20142;

/// Replaces the program by its downloaded copy (program + "_") in one rename, only when the
/// copy is a regular file (no link) owned by this process's user or root and not writable by
/// group or others, in a folder that group and others cannot write; otherwise the program
/// stays as it is and the refusal is logged. True when the copy replaced the program.
bool SwapDownloadedProgram(const std::string& program);

} // namespace eqir
