#pragma once
// A program root folder under the system temp folder for a benchmark that loads the program's
// settings: bin/, log/, data/temp/ and config/, the program path pointing into it and the default
// log written there.

#include "foundation/config.h"
#include "foundation/logger.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace eqir::bench {

/// Writes a file, making its folders first.
inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// Makes "<temp>/<prefix><pid>" laid out as the program's root and points the program at it;
/// returns its path.
inline std::string MakeProgramRoot(const std::string& prefix) {
    const std::string root =
        std::filesystem::temp_directory_path().string() + "/" + prefix + std::to_string(::getpid());
    for (const char* folder : {"/bin", "/log", "/data/temp", "/config"})
        std::filesystem::create_directories(root + folder);
    OverrideProgramPath(root + "/bin/eqir3-server");
    DefaultLogger().SetFileName(root + "/log/default.log");
    return root;
}

/// Runs the calling thread on that core only.
inline void PinToCore(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

} // namespace eqir::bench
