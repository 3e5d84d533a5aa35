#pragma once
/// A fresh folder under the system temp folder for one test, removed with everything in it.

#include <string>

namespace eqir::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The folder, without a trailing "/".
    const std::string& Path() const { return path_; }
    /// Path() + "/" + name.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    /// Writes `content` to File(name), creating parent folders; returns the full path.
    std::string Write(const std::string& name, const std::string& content) const;
    /// The bytes of File(name); empty when it cannot be read.
    std::string Read(const std::string& name) const;

private:
    std::string path_;
};

/// Makes `folder` the process's working folder until the end of the scope, so files a test's
/// code writes under relative names land there and not where the test program was started.
class InWorkingFolder {
public:
    explicit InWorkingFolder(const std::string& folder);
    ~InWorkingFolder();
    InWorkingFolder(const InWorkingFolder&) = delete;
    InWorkingFolder& operator=(const InWorkingFolder&) = delete;

private:
    std::string before_;
};

/// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
/// The bytes of tests/fixtures/<relative>.
std::string ReadFixture(const std::string& relative);

} // namespace eqir::test
