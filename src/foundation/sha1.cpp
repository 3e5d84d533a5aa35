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

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(const std::uint8_t* bytes, std::size_t count, bool colons) {
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (colons && i > 0)
            out += ':';
        out += HexDigits[bytes[i] >> 4];
        out += HexDigits[bytes[i] & 0x0F];
    }
    return out;
}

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

std::optional<TSHA1Digest> DigestOfFile(const std::string& fileName) {
    FileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return std::nullopt;
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    TSHA1Context context;
    SHA1Init(context);
    std::vector<std::uint8_t> buffer(FileReadBlock);
    for (;;) {
        ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt; // a folder or a read error: no digest rather than a wrong one
        if (got == 0)
            break;
        SHA1Update(context, buffer.data(), static_cast<std::size_t>(got));
    }
    return SHA1Final(context);
}

} // namespace

struct TSHA1Context::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> Ctx{EVP_MD_CTX_new()};
    bool Started = false;
};

TSHA1Context::TSHA1Context() : impl_(std::make_unique<Impl>()) {
    if (!impl_->Ctx)
        throw Exception("Out of memory for a SHA-1 context");
}
TSHA1Context::~TSHA1Context() = default;
TSHA1Context::TSHA1Context(TSHA1Context&&) noexcept = default;
TSHA1Context& TSHA1Context::operator=(TSHA1Context&&) noexcept = default;

void SHA1Init(TSHA1Context& context) {
    if (EVP_DigestInit_ex(context.impl_->Ctx.get(), EVP_sha1(), nullptr) != 1)
        throw Exception("SHA-1 is not available");
    context.impl_->Started = true;
}

void SHA1Update(TSHA1Context& context, const void* bytes, std::size_t count) {
    if (!context.impl_->Started)
        SHA1Init(context);
    if (count > 0)
        EVP_DigestUpdate(context.impl_->Ctx.get(), bytes, count);
}

TSHA1Digest SHA1Final(TSHA1Context& context) {
    if (!context.impl_->Started)
        SHA1Init(context);
    TSHA1Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.impl_->Ctx.get(), digest.data(), &length);
    EVP_MD_CTX_reset(context.impl_->Ctx.get());
    context.impl_->Started = false;
    return digest;
}

std::string SHA1OfString(std::string_view text) {
    TSHA1Context context;
    SHA1Init(context);
    SHA1Update(context, text.data(), text.size());
    TSHA1Digest digest = SHA1Final(context);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string SHA1FileHex(const std::string& fileName) {
    auto digest = DigestOfFile(fileName);
    return digest ? Hex(digest->data(), digest->size(), false) : std::string();
}

std::string SHA1FileColonHex(const std::string& fileName) {
    auto digest = DigestOfFile(fileName);
    return digest ? Hex(digest->data(), digest->size(), true) : std::string();
}

std::string BinToColonHex(const void* bytes, std::size_t count) {
    return Hex(static_cast<const std::uint8_t*>(bytes), count, true);
}

} // namespace eqir
