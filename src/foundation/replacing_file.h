#pragma once
/// A file written under a temporary name beside its target and put in place by one rename, so
/// that nobody sees it half-written and a link standing at the target is replaced, never
/// followed. Dropped before Commit, it leaves nothing behind.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TReplacingFile {
public:
    /// Nothing is created until Open.
    explicit TReplacingFile(std::string target) : target_(std::move(target)) {}
    TReplacingFile(const TReplacingFile&) = delete;
    TReplacingFile& operator=(const TReplacingFile&) = delete;
    ~TReplacingFile() { Discard(); }

    /// Creates the temporary file in the target's folder; false (ErrorText set) when it cannot.
    bool Open();
    /// Appends the bytes; false on a write error (the file stays open for Discard).
    bool Write(std::string_view bytes);
    /// Closes the temporary file and renames it over the target; false on any failure, the
    /// temporary file then removed.
    bool Commit();
    /// Closes and removes the temporary file when one is open.
    void Discard();

    const std::string& Target() const { return target_; }
    std::int64_t Written() const { return written_; }
    /// Why the last failing call failed.
    const std::string& ErrorText() const { return error_; }

private:
    bool Fail(const std::string& what);
    std::string target_;
    std::string temp_;
    std::string error_;
    int fd_ = -1;
    std::int64_t written_ = 0;
};

} // namespace eqir
