#include "filing/transmission/ledger/installation_identity.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/paths.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace eqir {

namespace {

constexpr std::size_t IdentityDigits = 32;

std::string NewIdentity() {
    return RandomHex32("the installation's identity");
}

/// The identity the file holds; empty when it holds none.
std::string ReadIdentity(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[IdentityDigits + 2] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string identity(text, static_cast<std::size_t>(n));
    while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r'))
        identity.pop_back();
    return IsInstallationIdentity(identity) ? identity : std::string();
}

bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

/// Writes `identity` to `file` whole or not at all; the first of two writers wins, and the
/// identity in the file is returned. Empty with the reason in `error` when nothing was written.
std::string WriteIdentity(const std::string& folder, const std::string& file,
                          const std::string& identity, std::string& error) {
    const std::string temp = file + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = temp + ": " + std::strerror(errno);
        return {};
    }
    const std::string text = identity + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = temp + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(temp.c_str());
        return {};
    }
    // Never over an identity another start wrote meanwhile; a file that holds none is replaced.
    if (::link(temp.c_str(), file.c_str()) == 0) {
        ::unlink(temp.c_str());
    } else if (errno != EEXIST) {
        error = file + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return {};
    } else if (std::string kept = ReadIdentity(file); !kept.empty()) {
        ::unlink(temp.c_str());
        return kept;
    } else if (::rename(temp.c_str(), file.c_str()) != 0) {
        error = file + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return {};
    }
    if (!SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
        error = folder + ": " + std::strerror(errno);
        return {};
    }
    std::string readBack = ReadIdentity(file);
    if (readBack.empty())
        error = file + " does not read back";
    return readBack;
}

std::string IdentityIn(const std::string& folder) {
    const std::string file = JoinPath(folder, InstallationIdentityFile);
    if (std::string identity = ReadIdentity(file); !identity.empty())
        return identity;
    std::string error;
    if (ForceDirectories(folder)) {
        if (std::string identity = WriteIdentity(folder, file, NewIdentity(), error);
            !identity.empty())
            return identity;
    } else {
        error = "the folder " + folder + " could not be made";
    }
    // Two processes never share one then; a restart of this one is seen when its lease lapses.
    DefaultLogger().Log(1, "The installation's identity could not be kept in " + file + ": " +
                               error + "; this process names itself by an identity of its own");
    return NewIdentity();
}

} // namespace

bool IsInstallationIdentity(const std::string& text) {
    if (text.size() != IdentityDigits)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

const std::string& ThisInstallation() {
    // One a data folder: tests run several installations in one process, one after another.
    static std::mutex lock;
    static std::map<std::string, std::string> identities;
    const std::string folder = GetDataDir();
    std::lock_guard<std::mutex> guard(lock);
    auto found = identities.find(folder);
    if (found == identities.end())
        found = identities.emplace(folder, IdentityIn(folder)).first;
    return found->second;
}

std::string RandomHex32(const char* what) {
    unsigned char bytes[IdentityDigits / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw Exception(std::string("No random bytes for ") + what);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

} // namespace eqir
