#pragma once
/// Whether an attached image is one the filing office accepts: a JPEG that reads as JPEG, or a
/// black-and-white Group 4 fax TIFF at an accepted resolution that fits a printable page.
/// None of these raise or write to stderr; each call keeps its own decoder state.

#include <span>
#include <string>

namespace eqir {

/// True when the file's JPEG header (every marker up to the first scan) reads without an
/// error; the compressed data are not decoded. A missing or empty file is not a JPEG.
bool IsValidJpeg(const std::string& fileName);
/// `IsValidJpeg` over bytes in memory.
bool IsValidJpegData(std::span<const unsigned char> data);

/// True when the file's first page is Group 4 compressed, its resolution is 200, 300 or 400
/// per inch on each axis (any resolution per centimetre) and the page fits `FitsPrintablePage`.
/// Unknown resolution units pass unchecked; a missing or zero resolution fails.
bool IsValidTiff(const std::string& fileName);
/// `IsValidTiff` over bytes in memory.
bool IsValidTiffData(std::span<const unsigned char> data);

/// The page, in millimetres, fits upright (under 170 wide and 255 high) or lying (under 255
/// wide and 170 high); the bounds themselves do not fit.
bool FitsPrintablePage(double widthMm, double heightMm);

} // namespace eqir
