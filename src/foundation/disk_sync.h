#pragma once
/// Making what was written outlive a crash of the machine.

#include <string>

namespace eqir {

/// Flushes a file, or a folder's entries, to the disk; false with the reason in `error`.
bool SyncToDisk(const std::string& path, std::string& error);

} // namespace eqir
