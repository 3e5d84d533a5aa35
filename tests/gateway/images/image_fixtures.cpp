/*
 * Writes test images with libtiff and libjpeg themselves and builds Netpbm pictures by hand, so
 * the checks meet files as those libraries produce them.
 */
#include "gateway/images/image_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <tiffio.h>

#include <vector>

namespace eqir::test {

// Every page is one-bit white in a single strip of all its rows; an unset optional in `page`
// leaves its tag out. On a failed scanline the writing stops, the file is still closed, and false
// is returned.
bool WriteTiff(const std::string& path, const TiffPage& page) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.length);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (page.unit)
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, *page.unit);
    if (page.xResolution)
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, *page.xResolution);
    if (page.yResolution)
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, *page.yResolution);
    // One bit per pixel, rounded up: 2000 px give 250 bytes and 2010 px give 252. Zeros are white
    // under MINISWHITE.
    std::vector<unsigned char> row((page.width + 7) / 8, 0);
    bool ok = true;
    for (std::uint32_t y = 0; y < page.length && ok; ++y)
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    TIFFClose(tif);
    return ok;
}

std::string MakeJpeg(int width, int height) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // libjpeg allocates and grows the memory destination buffer; it is copied into the string and
    // freed with free once the compressor is destroyed.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(width);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            row[x] = static_cast<unsigned char>((x * 7 + y * 3) & 0xFF);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

std::string MakePnm(int width, int height, bool colour) {
    const int channels = colour ? 3 : 1;
    // A binary PGM (P5) or PPM (P6) header with maxval 255, then raw samples row by row and
    // channel by channel; each channel is offset by 50 so the colours differ.
    std::string bytes = std::string(colour ? "P6\n" : "P5\n") + std::to_string(width) + " " +
                        std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                bytes += static_cast<char>((x * 7 + y * 3 + c * 50) & 0xFF);
    return bytes;
}

} // namespace eqir::test
