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

/// Pins the calling thread to the core-th CPU it may run on, so that a run limited with taskset
/// stays on the CPUs it was given.
inline void PinToCore(int core) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && core-- == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
            return;
        }
}

} // namespace eqir::bench
