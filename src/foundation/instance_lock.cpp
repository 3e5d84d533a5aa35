#include "foundation/instance_lock.h"

#include "foundation/config.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace eqir {

std::string InstanceLockFileName(const std::string& displayName) {
    return GetDataDir() + SafeFileComponent(displayName + " Mutex") + ".lock";
}

TInstanceLock::TInstanceLock(const std::string& fileName, int waitMs, IClock& clock) {
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const auto deadline = clock.MonotonicNow() + std::chrono::milliseconds(waitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || clock.MonotonicNow() >= deadline) {
            ::close(fd);
            return;
        }
        clock.SleepFor(RetryDelay);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock is held all the same; only "/S" from another process needs the pid.
    }
    fd_ = fd;
}

TInstanceLock::~TInstanceLock() {
    if (fd_ >= 0) {
        ::ftruncate(fd_, 0);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::optional<pid_t> InstanceLockHolder(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<pid_t> result;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0)
            if (auto pid = TryStrToInt(Trim(std::string(buf, static_cast<std::size_t>(n))));
                pid && *pid > 0)
                result = static_cast<pid_t>(*pid);
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return result;
}

} // namespace eqir
