/*
 * Makes one test's temp folder and removes it, writes and reads files in it, switches the working
 * folder for a scope, and reads whole files as bytes. TempDir's constructor makes a unique folder
 * with mkdtemp, and its destructor removes the whole tree.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace eqir::test {

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer, and
    // it then holds the new folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "eqir-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temp folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    // Errors go into ec and are not thrown, so a folder that cannot be removed stays behind.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = File(name);
    // The name may hold subfolders, and this call creates them first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string TempDir::Read(const std::string& name) const { return ReadFileBytes(File(name)); }

InWorkingFolder::InWorkingFolder(const std::string& folder)
    : before_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(folder);
}

InWorkingFolder::~InWorkingFolder() {
    std::error_code ec;
    // Failure is ignored here, since a destructor must not throw.
    std::filesystem::current_path(before_, ec);
}

std::string ReadFileBytes(const std::string& path) {
    // Whole blocks, not a character at a time: tests read growing logs again and again while
    // they wait, and sanitized builds checked every character.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that does not open yields no bytes, so the result is empty.
    out << in.rdbuf();
    return std::move(out).str();
}

std::string ReadFixture(const std::string& relative) {
    return ReadFileBytes(std::string(EQIR_TEST_FIXTURES_DIR) + "/" + relative);
}

} // namespace eqir::test
