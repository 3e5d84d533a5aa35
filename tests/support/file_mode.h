#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {

/// The permission bits of `path` itself (a link is not followed).
inline unsigned ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace eqir::test
