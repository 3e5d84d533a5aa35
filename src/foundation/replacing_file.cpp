#include "foundation/replacing_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

// Files put in place are readable by others, as a plain create under the usual umask makes them.
constexpr mode_t PlacedFileMode = 0644;

} // namespace

bool TReplacingFile::Fail(const std::string& what) {
    error_ = what + " \"" + target_ + "\": " + std::strerror(errno);
    return false;
}

bool TReplacingFile::Open() {
    Discard();
    written_ = 0;
    const auto slash = target_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // mkstemp creates with O_EXCL, so a link planted at the temporary name is never followed.
    std::string pattern = folder + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail("Cannot create file");
    ::fchmod(fd, PlacedFileMode);
    fd_ = fd;
    temp_.assign(name.data());
    return true;
}

bool TReplacingFile::Write(std::string_view bytes) {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail("Cannot write file");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("Cannot write file");
        done += static_cast<std::size_t>(n);
    }
    written_ += static_cast<std::int64_t>(done);
    return true;
}

bool TReplacingFile::Commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail("Cannot write file");
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        Fail("Cannot write file");
        ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    // rename replaces a link at the target itself instead of writing through it.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        Fail("Cannot replace file");
        ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    temp_.clear();
    return true;
}

void TReplacingFile::Discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

} // namespace eqir
