#pragma once
/// The layout of the resource table that the build generates from the files of resources/:
/// names upper-cased and sorted, each with its bytes.

#include <cstddef>

namespace eqir {

/// The bytes of one embedded file.
struct TEmbeddedBytes {
    const char* Data;
    std::size_t Size;
};

/// One entry of the table.
struct TEmbeddedResource {
    const char* Name;
    const TEmbeddedBytes* Bytes;
};

} // namespace eqir

/// The table of the program or of a loaded library: `count` entries sorted by name.
extern "C" const eqir::TEmbeddedResource* EqirResourceTable(std::size_t* count);
