#include "foundation/instance_lock.h"

#include "foundation/config.h"
#include "foundation/user_names.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

std::string InstanceLockFileName(const std::string& displayName) {
    return GetDataDir() + SafeFileComponent(displayName + " Mutex") + ".lock";
}

TInstanceLock::TInstanceLock(const std::string& fileName, int waitMs, IClock& clock) {
    // Not through a link: the data folder may be another user's, who must not lead this process
    // to create or truncate a file elsewhere.
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        openError_ = errno;
        return;
    }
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
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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

namespace {

// The target of an exe link without the kernel's mark of a file removed since the start.
std::optional<std::string> ProgramFileOf(const std::string& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

// The user that `pid` runs as, when this process may not look at it (another user's, and this
// one is not root): neither which program it runs nor a signal to it is this process's to have.
std::optional<std::string> UnseenOwner(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[1];
    if (::readlink((proc + "/exe").c_str(), target, sizeof target) >= 0 ||
        (errno != EACCES && errno != EPERM))
        return std::nullopt;
    struct stat info {};
    return ::stat(proc.c_str(), &info) == 0 ? UserNameOf(info.st_uid) : "another user";
}

} // namespace

bool RunsThisProgram(pid_t pid) {
    const auto other = ProgramFileOf("/proc/" + std::to_string(pid) + "/exe");
    const auto self = ProgramFileOf("/proc/self/exe");
    return other && self && *other == *self;
}

TStopResult StopInstance(const std::string& lockFile, bool wait, std::chrono::milliseconds waitFor,
                         IClock& clock) {
    using TOutcome = TStopResult::TOutcome;
    TStopResult result;
    const auto pid = InstanceLockHolder(lockFile);
    if (!pid) {
        // A lock that cannot be read may well be held: that is no "nothing runs".
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != ENOENT) {
            result.Outcome = TOutcome::Failed;
            result.Error = "cannot read " + lockFile + ": " + std::strerror(errno);
        }
        return result;
    }
    result.Pid = *pid;
    result.Outcome = TOutcome::Failed;
    if (const auto owner = UnseenOwner(*pid)) {
        result.Error = "the holder of " + lockFile + " (pid " + std::to_string(*pid) +
                       ") runs as " + *owner + ", whose processes this user may not stop; stop " +
                       "it as " + (*owner == "root" ? *owner : *owner + " or as root");
        return result;
    }
    if (*pid == ::getpid() || !RunsThisProgram(*pid)) {
        result.Error = "the holder of " + lockFile + " (pid " + std::to_string(*pid) +
                       ") is not an instance of this program";
        return result;
    }
    if (::kill(*pid, SIGTERM) != 0) {
        result.Error =
            "cannot signal process " + std::to_string(*pid) + ": " + std::strerror(errno);
        return result;
    }
    if (!wait) {
        result.Outcome = TOutcome::Signalled;
        return result;
    }
    // The instance releases its lock as its last step; wait for that, bounded.
    const auto deadline = clock.MonotonicNow() + waitFor;
    while (InstanceLockHolder(lockFile) && clock.MonotonicNow() < deadline)
        clock.SleepFor(std::chrono::milliseconds(50));
    if (InstanceLockHolder(lockFile)) {
        result.Outcome = TOutcome::DidNotEnd;
        result.Error =
            "process " + std::to_string(*pid) + " did not end within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waitFor).count()) +
            " s of its stop";
        return result;
    }
    result.Outcome = TOutcome::Stopped;
    return result;
}

} // namespace eqir
