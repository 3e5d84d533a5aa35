#pragma once
/// Test images written by libtiff's and libjpeg's own writers: TIFF pages with chosen
/// compression, size, resolution and unit, and small JPEG images; and the Netpbm pictures
/// cjpeg reads.

#include <cstdint>
#include <optional>
#include <string>

namespace eqir::test {

struct TiffPage {
    std::uint16_t compression = 4; // CCITT Group 4
    std::uint32_t width = 2000;
    std::uint32_t length = 3000;
    std::optional<std::uint16_t> unit = 2; // inch; nullopt leaves the tag out
    std::optional<float> xResolution = 300.0f;
    std::optional<float> yResolution = 300.0f;
};

/// Writes a white bilevel page to `path`; false when libtiff refused it.
bool WriteTiff(const std::string& path, const TiffPage& page);

/// The bytes of a small grey JPEG of width × height pixels.
std::string MakeJpeg(int width, int height);

/// The bytes of a binary Netpbm picture of width × height pixels: grey (PGM) or colour (PPM).
std::string MakePnm(int width, int height, bool colour);

} // namespace eqir::test
