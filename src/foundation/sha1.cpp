/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL's EVP interface. TSHA1Context wraps an EVP
 * context for hashing in pieces: SHA1Init starts it, SHA1Update feeds bytes, and SHA1Final returns
 * the digest and resets the context for reuse. SHA1Update and SHA1Final start an unstarted context
 * first. File digests are read in 1 MiB blocks by DigestOfFile and rendered by Hex: upper-case
 * with or without colons for SHA-1, lower-case for SHA-256. A file that cannot be read gives an
 * empty text.
 */
#include "foundation/sha1.h"

#include "platform/exception.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace eqir {

namespace {

// Large reads keep the digest close to disk speed; the digest does not depend on the size.
constexpr std::size_t FileReadBlock = 1 << 20;

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr char LowerHexDigits[] = "0123456789abcdef";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each byte becomes two digits, high nibble first, so {0x0A, 0xFF} gives "0AFF", or "0A:FF" with
// colons; count * 3 covers the colon form.
std::string Hex(const std::uint8_t* bytes, std::size_t count, bool colons,
                const char* digits = HexDigits) {
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (colons && i > 0)
            out += ':';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// Closes the descriptor on every return path of DigestOfFile.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

using TFileDigest = std::vector<std::uint8_t>;

/// The digest of the file's bytes by the algorithm; nullopt when the file cannot be read.
std::optional<TFileDigest> DigestOfFile(const std::string& fileName, const EVP_MD* algorithm) {
    FileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return std::nullopt;
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // A context that cannot be allocated or initialised gives no digest.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
        return std::nullopt;
    std::vector<std::uint8_t> buffer(FileReadBlock);
    for (;;) {
        // Reads are retried when a signal interrupts them; a read of 0 bytes ends the file, so an
        // empty file gives the digest of no bytes.
        ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt; // a folder or a read error: no digest rather than a wrong one
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return std::nullopt;
    }
    // Sized to the algorithm's output, then trimmed to the length the final step reports.
    TFileDigest digest(static_cast<std::size_t>(EVP_MD_get_size(algorithm)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return std::nullopt;
    digest.resize(length);
    return digest;
}

} // namespace

// Started records whether Init has run since the last Final.
struct TSHA1Context::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> Ctx{EVP_MD_CTX_new()};
    bool Started = false;
};

TSHA1Context::TSHA1Context() : impl_(std::make_unique<Impl>()) {
    if (!impl_->Ctx)
        throw Exception("Out of memory for a SHA-1 context");
}
TSHA1Context::~TSHA1Context() = default;
// A moved-from context holds no Impl, so only assignment or destruction may follow.
TSHA1Context::TSHA1Context(TSHA1Context&&) noexcept = default;
TSHA1Context& TSHA1Context::operator=(TSHA1Context&&) noexcept = default;

// Initialising a started context starts over and drops the bytes fed so far.
void SHA1Init(TSHA1Context& context) {
    if (EVP_DigestInit_ex(context.impl_->Ctx.get(), EVP_sha1(), nullptr) != 1)
        throw Exception("SHA-1 is not available");
    context.impl_->Started = true;
}

void SHA1Update(TSHA1Context& context, const void* bytes, std::size_t count) {
    if (!context.impl_->Started)
        SHA1Init(context);
    // A zero count never reaches OpenSSL, so a null pointer with no bytes is accepted.
    if (count > 0)
        EVP_DigestUpdate(context.impl_->Ctx.get(), bytes, count);
}

TSHA1Digest SHA1Final(TSHA1Context& context) {
    if (!context.impl_->Started)
        SHA1Init(context);
    TSHA1Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.impl_->Ctx.get(), digest.data(), &length);
    // The reset and the cleared flag make the next Update begin a new digest.
    EVP_MD_CTX_reset(context.impl_->Ctx.get());
    context.impl_->Started = false;
    return digest;
}

std::string SHA1OfString(std::string_view text) {
    TSHA1Context context;
    SHA1Init(context);
    SHA1Update(context, text.data(), text.size());
    TSHA1Digest digest = SHA1Final(context);
    // Returns the raw digest bytes, not hex text.
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string SHA1FileHex(const std::string& fileName) {
    auto digest = DigestOfFile(fileName, EVP_sha1());
    // An empty result marks an unreadable file, because a digest is never empty.
    return digest ? Hex(digest->data(), digest->size(), false) : std::string();
}

std::string SHA1FileColonHex(const std::string& fileName) {
    auto digest = DigestOfFile(fileName, EVP_sha1());
    return digest ? Hex(digest->data(), digest->size(), true) : std::string();
}

std::string SHA256FileHex(const std::string& fileName) {
    auto digest = DigestOfFile(fileName, EVP_sha256());
    return digest ? Hex(digest->data(), digest->size(), false, LowerHexDigits) : std::string();
}

std::string BinToColonHex(const void* bytes, std::size_t count) {
    return Hex(static_cast<const std::uint8_t*>(bytes), count, true);
}

} // namespace eqir
