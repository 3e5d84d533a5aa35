#pragma once
/// The program's version as the build's generated header gives it, for tests of what the
/// program says about itself.

#include "foundation/build_commit.h"
#include "foundation/program_version.h"

#include <string>

namespace eqir::test {

/// "major.minor.patch.tweak" of the build.
inline std::string BuildVersionText() {
    return std::to_string(build::VersionMajor) + "." + std::to_string(build::VersionMinor) + "." +
           std::to_string(build::VersionPatch) + "." + std::to_string(build::VersionTweak);
}

/// The version with the commit the build names (see cmake/BuildCommit.cmake).
inline std::string BuildText() {
    return BuildVersionText() + " (commit " + build::Commit +
           (build::CommitChanged ? ", with uncommitted changes" : "") + ")";
}

/// The server log's first line of a start, without its time stamp and final blank.
inline std::string ServerStartLine() {
    return "L0 Server start, version " + BuildText();
}

} // namespace eqir::test
