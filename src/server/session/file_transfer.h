#pragma once
/// Files moved between the server and the GUI engine in parts: downloads read with writers
/// shut out, uploads written under a temporary name in the target's folder and renamed into
/// place when the last part has come.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Largest download part.
inline constexpr std::int64_t MaxPartBytes = 8 * 1024 * 1024;

/// The size of the next download part: the bytes left, at most MaxPartBytes and at most a
/// tenth of the free memory (free / 640 * 64); MaxPartBytes when that figure is not positive.
std::int64_t DownloadPartSize(std::int64_t bytesLeft, std::int64_t availableMemory);

/// Free RAM and swap of the machine, in bytes.
std::int64_t AvailablePageFileMemory();

/// One open file descriptor, closed with the object.
class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : fd_(fd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& other) noexcept : fd_(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept;
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// The part downloads and uploads of one session, keyed by the file's full path.
class TPartTransfers {
public:
    TPartTransfers() = default;
    /// Unfinished uploads leave nothing behind: their temporary files are removed.
    ~TPartTransfers();
    TPartTransfers(const TPartTransfers&) = delete;
    TPartTransfers& operator=(const TPartTransfers&) = delete;

    /// Opens (or opens again) the file for a download; raises EInOutError when it cannot.
    void BeginDownload(const std::string& path);
    /// The next part's bytes, at most `partLimit(bytesLeft)` of them; nullopt-like false when
    /// the path has no open download. The download ends when the file's end is reached.
    bool NextPart(const std::string& path, std::int64_t availableMemory, std::string& bytes,
                  std::int64_t& fileSize);
    bool Downloading(const std::string& path) const { return downloads_.count(path) != 0; }

    /// Starts (or restarts from nothing) an upload to `path` under a temporary name in its
    /// folder; raises EInOutError. The office's receipt (`receipt`) is gathered in memory
    /// instead, at most MaxReceiptUploadBytes, and handed whole to the caller at its end.
    void BeginUpload(const std::string& path, bool receipt = false);
    /// Appends bytes to the upload; raises Exception "Can't find file beginning" when none is
    /// open for the path, EInOutError when writing fails.
    void AppendUpload(const std::string& path, std::string_view bytes);
    /// Renames the upload into place, or for the office's receipt ends it and returns its
    /// bytes for the caller to write (nullopt for any other file); raises as AppendUpload.
    [[nodiscard]] std::optional<std::string> FinishUpload(const std::string& path);
    bool Uploading(const std::string& path) const { return uploads_.count(path) != 0; }

private:
    struct Upload {
        TFileHandle File;
        std::string TempName;
        bool Receipt = false;
        std::string Bytes;
    };
    void DropUpload(std::map<std::string, Upload>::iterator it);

    std::map<std::string, TFileHandle> downloads_;
    std::map<std::string, Upload> uploads_;
};

/// Writes the bytes to `path` in one step: a temporary file in the same folder, renamed over
/// the target; a symbolic link at the target is replaced, never followed. Raises EInOutError.
void WriteFileAtomically(const std::string& path, std::string_view bytes);

/// The largest upload of the office's receipt: the largest receipt its check takes.
inline constexpr std::size_t MaxReceiptUploadBytes = 64 * 1024 * 1024;

/// Writes the office's receipt that came as an upload to `path` as WriteFileAtomically does;
/// when the data folder refuses it (a full disk), the program's RefusedReceiptWriter writes it
/// there into the room held for receipts, where its check reads it. Raises EInOutError when that
/// fails too or no writer is set.
void WriteUploadedReceipt(const std::string& path, std::string_view bytes);

/// The canonical form of a server path the client named ("\" read as "/", "..", "." and
/// symbolic links of its existing part resolved); empty for an empty or NUL-holding text.
std::string CanonicalClientServerPath(std::string_view path);

} // namespace eqir
