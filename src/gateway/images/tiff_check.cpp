#include "gateway/images/image_checks.h"

#include "foundation/logger.h"

#include <tiffio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace eqir {
namespace {

constexpr std::uint16_t Group4Compression = COMPRESSION_CCITTFAX4;
constexpr double MillimetresPerInch = 25.4;
constexpr double MillimetresPerCentimetre = 10.0;
/// A check reads tags only; no directory of a sane page needs more than this at once.
constexpr tmsize_t MaxSingleAllocation = 16 * 1024 * 1024;
/// libtiff itself reads no more entries than this from one directory.
constexpr std::uint64_t MaxDirectoryEntries = 4096;

/// Handlers of one open: libtiff's messages about a bad file are the expected outcome of a
/// check and go nowhere (the default handlers write to stderr and are shared by all threads).
extern "C" int QuietTiffHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

std::unique_ptr<TIFFOpenOptions, OptionsDeleter> QuietOptions() {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), QuietTiffHandler, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), QuietTiffHandler, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MaxSingleAllocation);
    }
    return options;
}

bool UsableResolution(float value) {
    return std::isfinite(value) && value > 0;
}

bool IsFaxInchResolution(float value) {
    return value == 200.0f || value == 300.0f || value == 400.0f;
}

/// The value of a SHORT tag as stored in the current directory, read through the open file's
/// own I/O. libtiff drops a resolution unit it does not know, which would make it read as inch.
std::optional<std::uint16_t> StoredShortTag(TIFF* tif, std::uint16_t tag) {
    const thandle_t handle = TIFFClientdata(tif);
    const TIFFReadWriteProc read = TIFFGetReadProc(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const bool big = TIFFIsBigTIFF(tif) != 0;
    const bool swapped = TIFFIsByteSwapped(tif) != 0;
    auto readAt = [&](std::uint64_t offset, void* buffer, tmsize_t size) {
        return seek(handle, offset, SEEK_SET) == offset && read(handle, buffer, size) == size;
    };
    const std::uint64_t directory = TIFFCurrentDirOffset(tif);
    std::uint64_t count = 0;
    if (big) {
        if (!readAt(directory, &count, 8))
            return std::nullopt;
        if (swapped)
            TIFFSwabLong8(&count);
    } else {
        std::uint16_t count16 = 0;
        if (!readAt(directory, &count16, 2))
            return std::nullopt;
        if (swapped)
            TIFFSwabShort(&count16);
        count = count16;
    }
    const std::uint64_t entrySize = big ? 20 : 12;
    const std::uint64_t first = directory + (big ? 8 : 2);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, MaxDirectoryEntries); ++i) {
        std::uint16_t entry[3] = {}; // tag, type, first half of the count
        std::uint16_t value = 0;
        const std::uint64_t at = first + i * entrySize;
        if (!readAt(at, entry, sizeof entry))
            return std::nullopt;
        if (swapped)
            TIFFSwabArrayOfShort(entry, 2);
        if (entry[0] != tag)
            continue;
        if (entry[1] != TIFF_SHORT || !readAt(at + (big ? 12 : 8), &value, 2))
            return std::nullopt;
        if (swapped)
            TIFFSwabShort(&value);
        return value;
    }
    return std::nullopt;
}

bool CheckOpenTiff(TIFF* tif) {
    std::uint16_t compression = 0;
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression) ||
        compression != Group4Compression)
        return false;
    std::uint16_t unit = RESUNIT_INCH; // when the tag is missing
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) != 1)
        unit = StoredShortTag(tif, TIFFTAG_RESOLUTIONUNIT).value_or(RESUNIT_INCH);
    float xResolution = 0;
    float yResolution = 0;
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    const bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xResolution) == 1;
    const bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yResolution) == 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);

    double perUnit = 0;
    switch (unit) {
    case RESUNIT_NONE:
        return false;
    case RESUNIT_INCH:
        perUnit = MillimetresPerInch;
        break;
    case RESUNIT_CENTIMETER:
        perUnit = MillimetresPerCentimetre;
        break;
    default:
        DefaultLogger().Log(2, "TIFF resolution unit " + std::to_string(unit) +
                                   " is unknown; the image is accepted unchecked");
        return true;
    }
    // The page size divides by the resolution: without one there is no size to check.
    if (!hasX || !hasY || !UsableResolution(xResolution) || !UsableResolution(yResolution))
        return false;
    if (unit == RESUNIT_INCH &&
        !(IsFaxInchResolution(xResolution) && IsFaxInchResolution(yResolution)))
        return false;
    return FitsPrintablePage(width / double(xResolution) * perUnit,
                             length / double(yResolution) * perUnit);
}

/// A read-only view of bytes in memory as libtiff's client I/O.
struct MemoryFile {
    std::span<const unsigned char> data;
    std::uint64_t position = 0;
};

extern "C" tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->position >= file->data.size())
        return 0;
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                               file->data.size() - file->position);
    std::memcpy(buffer, file->data.data() + file->position, count);
    file->position += count;
    return static_cast<tmsize_t>(count);
}

extern "C" tmsize_t MemoryWrite(thandle_t, void*, tmsize_t) {
    return -1;
}

/// libtiff's seek in a file of `size` bytes read at `position`; -1 for a target that wraps.
toff_t SeekIn(std::uint64_t& position, std::uint64_t size, toff_t offset, int whence) {
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = position;
    else if (whence == SEEK_END)
        base = size;
    const std::uint64_t target = base + offset;
    if (target < base)
        return static_cast<toff_t>(-1);
    position = target;
    return target;
}

extern "C" toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    return SeekIn(file->position, file->data.size(), offset, whence);
}

extern "C" int MemoryClose(thandle_t) {
    return 0;
}

extern "C" toff_t MemorySize(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->data.size();
}

extern "C" int MemoryMap(thandle_t, void**, toff_t*) {
    return 0;
}

extern "C" void MemoryUnmap(thandle_t, void*, toff_t) {}

/// An open file read through a window of its bytes: libtiff reads a header and a directory in
/// many small pieces, most of them near each other, which would each cost a system call.
struct WindowedFile {
    static constexpr std::size_t WindowBytes = 64 * 1024;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::uint64_t windowStart = 0;
    std::vector<unsigned char> window; // the bytes from windowStart on
};

/// pread until `count` bytes or the end of the file; the bytes read, or -1.
tmsize_t ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, static_cast<unsigned char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? static_cast<tmsize_t>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<tmsize_t>(done);
}

extern "C" tmsize_t WindowedRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<WindowedFile*>(handle);
    if (size <= 0)
        return 0;
    const auto count = static_cast<std::uint64_t>(size);
    const auto inWindow = [&] {
        return file->position >= file->windowStart &&
               file->position + count <= file->windowStart + file->window.size();
    };
    if (!inWindow()) {
        if (count > WindowedFile::WindowBytes) {
            const tmsize_t n = ReadAt(file->fd, buffer, static_cast<std::size_t>(count), file->position);
            if (n > 0)
                file->position += static_cast<std::uint64_t>(n);
            return n;
        }
        file->window.resize(WindowedFile::WindowBytes);
        const tmsize_t n = ReadAt(file->fd, file->window.data(), file->window.size(), file->position);
        file->windowStart = file->position;
        file->window.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    const std::uint64_t offset = file->position - file->windowStart;
    if (file->position < file->windowStart || offset >= file->window.size())
        return 0;
    const auto copied = std::min<std::uint64_t>(count, file->window.size() - offset);
    std::memcpy(buffer, file->window.data() + offset, copied);
    file->position += copied;
    return static_cast<tmsize_t>(copied);
}

extern "C" toff_t WindowedSeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<WindowedFile*>(handle);
    return SeekIn(file->position, file->size, offset, whence);
}

extern "C" toff_t WindowedSize(thandle_t handle) {
    return static_cast<WindowedFile*>(handle)->size;
}

} // namespace

bool FitsPrintablePage(double widthMm, double heightMm) {
    return (widthMm < 170 && heightMm < 255) || (widthMm < 255 && heightMm < 170);
}

bool IsValidTiff(const std::string& fileName) {
    auto options = QuietOptions();
    if (!options)
        return false;
    WindowedFile file;
    file.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return false;
    struct stat st {};
    bool valid = false;
    if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        file.size = static_cast<std::uint64_t>(st.st_size);
        // "m": read through the file, not a mapping, so a file cut short meanwhile cannot fault.
        TiffHandle tif(TIFFClientOpenExt(fileName.c_str(), "rm", &file, WindowedRead, MemoryWrite,
                                         WindowedSeek, MemoryClose, WindowedSize, MemoryMap,
                                         MemoryUnmap, options.get()));
        valid = tif && CheckOpenTiff(tif.get());
    }
    ::close(file.fd);
    return valid;
}

bool IsValidTiffData(std::span<const unsigned char> data) {
    auto options = QuietOptions();
    if (!options)
        return false;
    MemoryFile file{data};
    TiffHandle tif(TIFFClientOpenExt("memory", "rm", &file, MemoryRead, MemoryWrite, MemorySeek,
                                     MemoryClose, MemorySize, MemoryMap, MemoryUnmap,
                                     options.get()));
    return tif && CheckOpenTiff(tif.get());
}

} // namespace eqir
