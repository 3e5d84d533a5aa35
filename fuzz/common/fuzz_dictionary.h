#pragma once
// A target's dictionary (fuzz/<name>/dict, named by EQIR_FUZZ_DICT) is added to libFuzzer's
// arguments from LLVMFuzzerInitialize, which runs before they are read: every run of the
// target, by scripts/fuzz or by hand, mutates with it unless "-dict=" is given.

#include <cstring>
#include <string>
#include <vector>

namespace eqir::fuzz {

inline void AddDictionary(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-dict=", 6) == 0)
            return;
    static std::string flag = std::string("-dict=") + EQIR_FUZZ_DICT;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    // Flags come before the corpus folders, as libFuzzer reads them.
    args.insert(args.begin() + 1, flag.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

} // namespace eqir::fuzz
