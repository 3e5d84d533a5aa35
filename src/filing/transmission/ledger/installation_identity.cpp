#include "filing/transmission/ledger/installation_identity.h"

#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/paths.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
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

std::mutex& MachineIdLock() {
    static std::mutex lock;
    return lock;
}

std::string& MachineIdFile() {
    static std::string file = "/etc/machine-id";
    return file;
}

/// The first line of a small file; empty when it cannot be read.
std::string FirstLine(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line.size() > 256 ? std::string() : line;
}

/// Binds `identity`, kept in `folder`, to the place the folder is now; false with the reason.
bool KeepPlace(const std::string& folder, const std::string& point, std::string& error) {
    return WriteFileDurably(point, JoinPath(folder, InstallationPlaceFile),
                            InstallationPlace(folder) + "\n", error);
}

/// Writes a new identity over the copied or doubled one in `folder`, then its place: a crash
/// between the two leaves the new identity under the old place, which the next start replaces
/// again, never the old identity under this place. Empty with the reason when not written.
std::string ReplaceIdentity(const std::string& folder, std::string& error) {
    const std::string identity = NewIdentity();
    if (!WriteFileDurably("installation-id.replace", JoinPath(folder, InstallationIdentityFile),
                          identity + "\n", error) ||
        !KeepPlace(folder, "installation-place.replace", error))
        return {};
    return identity;
}

/// The identity kept in `folder` as it is checked at a start: bound to this place, or replaced.
std::string CheckedIdentity(const std::string& folder, const std::string& identity) {
    const std::string placeFile = JoinPath(folder, InstallationPlaceFile);
    const std::string kept = FirstLine(placeFile);
    const std::string here = InstallationPlace(folder);
    std::string error;
    if (kept == here)
        return identity;
    // Kept by a server that bound no place yet: this is where it runs.
    if (kept.empty() && !FileExists(placeFile)) {
        if (!KeepPlace(folder, "installation-place", error))
            DefaultLogger().Log(1, "The place of the installation's identity could not be kept: " +
                                       error);
        return identity;
    }
    const std::string replaced = ReplaceIdentity(folder, error);
    DefaultLogger().Log(1, "The installation's identity " + identity + " in " + folder +
                               " was made at another place (" +
                               (kept.empty() ? std::string("not readable") : kept) +
                               ", here " + here +
                               "): this data folder is a copy of another installation's. " +
                               (replaced.empty()
                                    ? "A new identity could not be kept (" + error +
                                          "); this process names itself by one of its own"
                                    : "It is named by a new identity now: " + replaced));
    return replaced.empty() ? NewIdentity() : replaced;
}

std::string IdentityIn(const std::string& folder) {
    const std::string file = JoinPath(folder, InstallationIdentityFile);
    if (std::string identity = ReadIdentity(file); !identity.empty())
        return CheckedIdentity(folder, identity);
    std::string error;
    if (ForceDirectories(folder)) {
        if (std::string identity = WriteIdentity(folder, file, NewIdentity(), error);
            !identity.empty()) {
            if (!KeepPlace(folder, "installation-place", error))
                DefaultLogger().Log(1, "The place of the installation's identity could not be "
                                       "kept: " +
                                           error);
            return identity;
        }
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

namespace {

/// One a data folder: tests run several installations in one process, one after another.
struct TInstallationIdentities {
    std::mutex Lock;
    std::map<std::string, std::string> ByFolder;
};

TInstallationIdentities& InstallationIdentities() {
    static TInstallationIdentities identities;
    return identities;
}

} // namespace

std::string ThisInstallation() {
    const std::string folder = GetDataDir();
    std::lock_guard<std::mutex> guard(InstallationIdentities().Lock);
    auto found = InstallationIdentities().ByFolder.find(folder);
    if (found == InstallationIdentities().ByFolder.end())
        found = InstallationIdentities().ByFolder.emplace(folder, IdentityIn(folder)).first;
    return found->second;
}

std::string ReplaceThisInstallation(const std::string& why) {
    const std::string folder = GetDataDir();
    std::lock_guard<std::mutex> guard(InstallationIdentities().Lock);
    std::string& identity = InstallationIdentities().ByFolder[folder];
    std::string error;
    std::string replaced = ReplaceIdentity(folder, error);
    DefaultLogger().Log(1, why + "; this installation is named by a new identity now: " +
                               (replaced.empty() ? "one of this process alone, since none could "
                                                   "be kept (" +
                                                       error + ")"
                                                 : replaced));
    identity = replaced.empty() ? NewIdentity() : replaced;
    return identity;
}

std::string InstallationPlace(const std::string& folder) {
    std::string machine;
    {
        std::lock_guard<std::mutex> guard(MachineIdLock());
        machine = FirstLine(MachineIdFile());
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        info = {};
    return "machine " + (machine.empty() ? std::string("-") : machine) + " device " +
           std::to_string(static_cast<unsigned long long>(info.st_dev)) + " inode " +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

void SetMachineIdFileForTests(const std::string& file) {
    std::lock_guard<std::mutex> guard(MachineIdLock());
    MachineIdFile() = file.empty() ? std::string("/etc/machine-id") : file;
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
