/*
 * Tests the TIFF and JPEG acceptance checks, running each case through both the path-based and the
 * in-memory variant via ExpectTiff and ExpectJpeg. Pages come from the fixtures' libtiff and
 * libjpeg writers, from the tiffcp, tiffset and cjpeg tools run through RunImageTool, or from
 * those bytes patched in place at offsets found by TagValueOffset and EndOfScanHeader. The TIFF
 * rules probed are Group 4 compression, the accepted resolutions for each unit, and a page that
 * fits FitsPrintablePage upright or lying. The JPEG rule is a well-formed header up to the end of
 * the first scan header. One test also counts the read calls a file check makes.
 */
#include "foundation/logger.h"
#include "gateway/images/image_checks.h"
#include "gateway/images/image_fixtures.h"
#include "support/read_calls.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace eqir {
namespace {

using test::TempDir;
using test::TiffPage;

// A view over the string's own bytes, valid only while `text` lives; callers pass it straight into
// a check.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

/// Both variants must agree: the memory one is what the fuzzer drives.
void ExpectTiff(const TempDir& dir, const std::string& name, const std::string& bytes, bool valid) {
    // The file is written first so both checks see identical bytes, and the name tags each
    // failure.
    const std::string path = dir.Write(name, bytes);
    EXPECT_EQ(IsValidTiff(path), valid) << name;
    EXPECT_EQ(IsValidTiffData(Bytes(bytes)), valid) << name << " (memory)";
}

void ExpectJpeg(const TempDir& dir, const std::string& name, const std::string& bytes, bool valid) {
    const std::string path = dir.Write(name, bytes);
    EXPECT_EQ(IsValidJpeg(path), valid) << name;
    EXPECT_EQ(IsValidJpegData(Bytes(bytes)), valid) << name << " (memory)";
}

// Lets libtiff write the page to one shared scratch file and returns its bytes; each call
// overwrites written.tif, so only the returned string is kept. A failed write is reported, but
// whatever was read is still returned.
std::string TiffBytes(const TempDir& dir, const TiffPage& page) {
    const std::string path = dir.File("written.tif");
    EXPECT_TRUE(test::WriteTiff(path, page));
    return test::ReadFileBytes(path);
}

// One page to write and whether the checks must accept it.
struct TiffCase {
    const char* name;
    TiffPage page;
    bool valid;
};

TEST(IsValidTiff, FollowsCompressionResolutionAndPageSizeRules) {
    const std::optional<std::uint16_t> noUnit;
    const std::optional<float> noResolution;
    // Page size is pixels over resolution: 2000 px at 300 dpi is 6.667 in, or 169.33 mm, and 3000
    // px is 254 mm, both under 170 by 255 mm. At 2010 px the width is 170.18 mm, and lying, the
    // 3000 px side would be 254 mm against 170. Per centimetre, 5100 px at 200 is 25.5 cm, which
    // is not strictly under 255 mm. The cases expect only compression 4 to pass; per inch, 200,
    // 300 and 400 on each axis; any value per centimetre; a missing unit to read as inch; and unit
    // 1 to be refused.
    const TiffCase cases[] = {
        {"g4_300dpi_2000x3000_169x254mm", {4, 2000, 3000, 2, 300, 300}, true},
        {"g4_300dpi_2010x3000_too_wide_both_ways", {4, 2010, 3000, 2, 300, 300}, false},
        {"g4_300dpi_3000x2000_landscape", {4, 3000, 2000, 2, 300, 300}, true},
        {"g4_fax_204x196_per_inch", {4, 1000, 1000, 2, 204, 196}, false},
        {"g4_fax_204x196_per_cm_fits", {4, 1000, 1000, 3, 204, 196}, true},
        {"g4_per_cm_too_high", {4, 1000, 5100, 3, 200, 200}, false},
        {"no_unit_counts_as_inch", {4, 2000, 3000, noUnit, 300, 300}, true},
        {"no_unit_fax_resolution_fails_as_inch", {4, 1000, 1000, noUnit, 204, 196}, false},
        {"lzw_otherwise_valid", {5, 2000, 3000, 2, 300, 300}, false},
        {"uncompressed_otherwise_valid", {1, 2000, 3000, 2, 300, 300}, false},
        {"g3_otherwise_valid", {3, 2000, 3000, 2, 300, 300}, false},
        {"x300_y200_each_axis_alone", {4, 2000, 2000, 2, 300, 200}, true},
        {"g4_200dpi", {4, 1000, 1500, 2, 200, 200}, true},
        {"g4_400dpi", {4, 2000, 3000, 2, 400, 400}, true},
        {"g4_250dpi_not_accepted", {4, 1000, 1000, 2, 250, 250}, false},
        {"g4_300x250dpi_not_accepted", {4, 1000, 1000, 2, 300, 250}, false},
        {"unit_none", {4, 2000, 3000, 1, 300, 300}, false},
        // 400 dpi: 2677 px are 169.99 mm, 2678 px are 170.05 mm; 3000 px high rules out lying.
        {"width_just_under_170mm", {4, 2677, 3000, 2, 400, 400}, true},
        {"width_just_over_170mm", {4, 2678, 3000, 2, 400, 400}, false},
        // 300 dpi: 3011 px are 254.93 mm, 3012 px are 255.02 mm.
        {"height_just_under_255mm", {4, 1000, 3011, 2, 300, 300}, true},
        {"height_just_over_255mm", {4, 1000, 3012, 2, 300, 300}, false},
        {"x_resolution_zero", {4, 2000, 3000, 2, 0, 300}, false},
        {"y_resolution_zero", {4, 2000, 3000, 2, 300, 0}, false},
        {"x_resolution_missing", {4, 2000, 3000, 2, noResolution, 300}, false},
        {"y_resolution_missing", {4, 2000, 3000, 2, 300, noResolution}, false},
        {"resolution_missing_per_cm", {4, 1000, 1000, 3, noResolution, noResolution}, false},
    };
    // One directory holds every case; the file names differ per case, while TiffBytes reuses its
    // scratch file.
    TempDir dir;
    for (const auto& c : cases)
        ExpectTiff(dir, std::string(c.name) + ".tif", TiffBytes(dir, c.page), c.valid);
}

/// Offset of the value of `tag` in the first directory of a little-endian TIFF with SHORT tags.
std::size_t TagValueOffset(const std::string& bytes, std::uint16_t tag) {
    // Little-endian 16-bit read at `at`; the caller must pass a file long enough to hold the
    // header and the whole first directory.
    auto u16 = [&](std::size_t at) {
        return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
    };
    // Bytes 4 to 7 of the header hold the first directory's offset, least significant byte first;
    // the top byte is widened to size_t before the shift by 24.
    const std::size_t ifd = std::uint8_t(bytes[4]) | std::uint8_t(bytes[5]) << 8 |
                            std::uint8_t(bytes[6]) << 16 |
                            std::size_t(std::uint8_t(bytes[7])) << 24;
    const std::uint16_t count = u16(ifd);
    for (std::uint16_t i = 0; i < count; ++i) {
        // Each directory entry is 12 bytes after the 2-byte entry count: tag, type, count, then
        // the 4-byte value field at entry + 8.
        const std::size_t entry = ifd + 2 + 12 * std::size_t(i);
        if (u16(entry) == tag)
            return entry + 8;
    }
    // 0 means the tag is absent; no value field can sit at offset 0, where the header lies.
    return 0;
}

TEST(IsValidTiff, UnknownResolutionUnitPassesUnchecked) {
    TempDir dir;
    // Too big and at a refused resolution: only the unit lets it through.
    std::string bytes = TiffBytes(dir, {4, 9000, 9000, 2, 123, 456});
    // The patch below assumes little-endian order, where the low byte of the SHORT value comes
    // first.
    ASSERT_EQ(bytes.substr(0, 2), "II");
    // 296 is the ResolutionUnit tag.
    const std::size_t unitAt = TagValueOffset(bytes, 296);
    ASSERT_NE(unitAt, 0u);
    // Unit 7 is none of the defined values 1 (none), 2 (inch) or 3 (centimetre).
    bytes[unitAt] = 7;
    // The warning goes to the default logger, so its file is pointed into the temp directory for
    // this check and restored afterwards; ExpectTiff only records failures, so the restore always
    // runs.
    const std::string previousLog = DefaultLogger().FileName();
    DefaultLogger().SetFileName(dir.File("ext.log"));
    ExpectTiff(dir, "unknown_unit.tif", bytes, true);
    DefaultLogger().SetFileName(previousLog);
    // The acceptance is logged, naming the unit that was read.
    EXPECT_NE(dir.Read("ext.log").find("TIFF resolution unit 7 is unknown"), std::string::npos);
}

TEST(IsValidTiff, RefusesWhatIsNotAReadableTiff) {
    TempDir dir;
    // A default page (Group 4, 2000 by 3000 at 300 dpi) that passes; its first bytes are cut or
    // patched below.
    const std::string good = TiffBytes(dir, {});
    ExpectTiff(dir, "empty.tif", "", false);
    ExpectTiff(dir, "text.tif", "This is not an image at all.\n", false);
    ExpectTiff(dir, "jpeg.tif", test::MakeJpeg(16, 16), false);
    // Eight bytes are the whole header with no directory behind it; five bytes end inside the
    // header.
    ExpectTiff(dir, "header_only.tif", good.substr(0, 8), false);
    ExpectTiff(dir, "cut_in_header.tif", good.substr(0, 5), false);
    // The first directory lies past the end of the file.
    std::string pastEnd = good.substr(0, 8);
    // Bytes 4 to 6 become 0x7F, putting the offset at 0x7F7F7F or more in an 8-byte file.
    pastEnd[4] = pastEnd[5] = pastEnd[6] = char(0x7F);
    ExpectTiff(dir, "directory_past_end.tif", pastEnd, false);
    // No file exists at this path, so only the file variant can be asked.
    EXPECT_FALSE(IsValidTiff(dir.File("missing.tif")));
}

TEST(IsValidTiff, HugeDimensionsAreRefusedWithoutReadingTheImage) {
    TempDir dir;
    // A page that would otherwise pass, so the dimensions alone must refuse it.
    std::string bytes = TiffBytes(dir, {4, 2000, 3000, 2, 300, 300});
    // Width and length as LONG values in the directory: make them 0xFFFFFFF0.
    for (std::uint16_t tag : {std::uint16_t(256), std::uint16_t(257)}) {
        const std::size_t at = TagValueOffset(bytes, tag);
        ASSERT_NE(at, 0u);
        // at - 4 and at - 6 are the low bytes of the entry's count and type fields; type 4 is
        // LONG.
        bytes[at - 4] = 1; // count stays 1
        bytes[at - 6] = 4; // type LONG
        // Little-endian 0xFFFFFFF0 written into the 4-byte value field.
        bytes.replace(at, 4, "\xF0\xFF\xFF\xFF", 4);
    }
    ExpectTiff(dir, "huge.tif", bytes, false);
}

/// Runs a command-line tool of libtiff or libjpeg-turbo: files as other programs write them.
void RunImageTool(const std::vector<std::string>& args) {
    // The joined command line is printed when the tool fails; the ASSERT returns from this helper
    // alone, and the calling test continues.
    std::string line;
    for (const auto& a : args)
        line += a + " ";
    ASSERT_EQ(test::RunProgram(args), 0) << line;
}

struct TiffToolCase {
    const char* name;
    std::vector<std::string> options; ///< tiffcp's, before the input and output files
    const char* source;
    bool valid;
};

TEST(IsValidTiff, JudgesPagesRewrittenByTiffcp) {
    TempDir dir;
    ASSERT_TRUE(test::WriteTiff(dir.File("lzw.tif"), {5, 2000, 3000, 2, 300, 300}));
    ASSERT_TRUE(test::WriteTiff(dir.File("g4.tif"), {4, 2000, 3000, 2, 300, 300}));
    ASSERT_TRUE(test::WriteTiff(dir.File("fax_per_inch.tif"), {4, 1000, 1000, 2, 204, 196}));
    // Each source is copied by tiffcp with its options into <name>.tif and then judged.
    // Big-endian, BigTIFF, strip and tile layouts must all pass as long as the output is Group 4
    // with an accepted resolution. tiffcp keeps the source's resolution, so the fax page stays
    // refused.
    const TiffToolCase cases[] = {
        {"g4_from_lzw", {"-c", "g4"}, "lzw", true},
        {"g4_big_endian", {"-B", "-c", "g4"}, "lzw", true},
        {"g4_bigtiff", {"-8", "-c", "g4"}, "lzw", true},
        {"g4_in_strips_of_64_rows", {"-c", "g4", "-r", "64"}, "lzw", true},
        {"g4_in_tiles", {"-c", "g4", "-t", "-w", "256", "-l", "256"}, "lzw", true},
        {"lzw_from_g4", {"-c", "lzw"}, "g4", false},
        {"g3_from_g4", {"-c", "g3"}, "g4", false},
        {"deflate_from_g4", {"-c", "zip"}, "g4", false},
        {"uncompressed_from_g4", {"-c", "none"}, "g4", false},
        {"resolution_kept_fax_per_inch", {"-c", "g4"}, "fax_per_inch", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"tiffcp"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string out = dir.File(std::string(c.name) + ".tif");
        args.insert(args.end(), {dir.File(std::string(c.source) + ".tif"), out});
        RunImageTool(args);
        // The output is written again under a _copy name so both variants read the same bytes.
        ExpectTiff(dir, std::string(c.name) + "_copy.tif", test::ReadFileBytes(out), c.valid);
    }
}

TEST(IsValidTiff, OnlyTheFirstPageOfAMultiPageFileCounts) {
    TempDir dir;
    ASSERT_TRUE(test::WriteTiff(dir.File("g4.tif"), {}));
    ASSERT_TRUE(test::WriteTiff(dir.File("lzw.tif"), {5, 2000, 3000, 2, 300, 300}));
    // tiffcp writes each input as a further page in the order given, so the two files differ only
    // in which page comes first.
    RunImageTool({"tiffcp", dir.File("g4.tif"), dir.File("lzw.tif"), dir.File("g4_first.tif")});
    RunImageTool({"tiffcp", dir.File("lzw.tif"), dir.File("g4.tif"), dir.File("lzw_first.tif")});
    ExpectTiff(dir, "g4_then_lzw.tif", dir.Read("g4_first.tif"), true);
    ExpectTiff(dir, "lzw_then_g4.tif", dir.Read("lzw_first.tif"), false);
}

TEST(IsValidTiff, UnitSetByTiffsetDecidesHowTheResolutionReads) {
    TempDir dir;
    // 204 x 196 is no accepted resolution per inch, but any resolution per centimetre is.
    ASSERT_TRUE(test::WriteTiff(dir.File("fax.tif"), {4, 1000, 1000, 2, 204, 196}));
    ExpectTiff(dir, "fax_per_inch.tif", dir.Read("fax.tif"), false);
    // Sets tag 296 to 3 (centimetre) in place, leaving width, length and resolution unchanged.
    RunImageTool({"tiffset", "-s", "296", "3", dir.File("fax.tif")});
    ExpectTiff(dir, "fax_per_cm.tif", dir.Read("fax.tif"), true);
}

// A page size in millimetres and whether FitsPrintablePage accepts it.
struct PageCase {
    double width;
    double height;
    bool fits;
};

// A check reads the header and the first directory through a window of the file, not in the
// dozen small reads libtiff makes: a page whose directory lies far behind its data too.
TEST(IsValidTiff, ReadsAFileInAFewCalls) {
    TempDir dir;
    ASSERT_TRUE(test::WriteTiff(dir.File("lzw.tif"), {5, 2000, 3000, 2, 300, 300}));
    // A big-endian copy checks that the read window also serves that byte order.
    RunImageTool({"tiffcp", "-B", "-c", "g4", dir.File("lzw.tif"), dir.File("g4_big_endian.tif")});
    ASSERT_TRUE(test::WriteTiff(dir.File("g4.tif"), {}));
    ASSERT_TRUE(test::WriteTiff(dir.File("uncompressed.tif"), {1, 2000, 3000, 2, 300, 300}));
    struct TCase {
        const char* Name;
        bool Valid;
    };
    const TCase cases[] = {{"g4.tif", true}, {"g4_big_endian.tif", true}, {"uncompressed.tif", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File(c.Name);
        // ReadCallsOf counts the read calls made while the lambda runs; the in-memory check on the
        // next line must agree with the verdict.
        EXPECT_LE(test::ReadCallsOf([&] { EXPECT_EQ(IsValidTiff(path), c.Valid); }), 3);
        EXPECT_EQ(IsValidTiffData(Bytes(test::ReadFileBytes(path))), c.Valid);
    }
    // The directory of the uncompressed page lies behind its 750,000 bytes of pixels.
    EXPECT_GT(std::filesystem::file_size(dir.File("uncompressed.tif")), 700000u);
}

TEST(FitsPrintablePage, StrictBoundsUprightAndLying) {
    // Both bounds are strict: upright, the width must be under 170 and the height under 255, and
    // lying, the reverse. 170 by 100 passes only lying, and 0 by 0 passes.
    const PageCase cases[] = {
        {169.99, 254.99, true}, {170.0, 254.0, false}, {169.0, 255.0, false},
        {254.99, 169.99, true}, {255.0, 169.0, false}, {254.0, 170.0, false},
        {170.0, 100.0, true},   {0.0, 0.0, true},      {300.0, 10.0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FitsPrintablePage(c.width, c.height), c.fits) << c.width << " x " << c.height;
}

/// The end of the start-of-scan segment: the header ends there, the compressed data begin.
std::size_t EndOfScanHeader(const std::string& jpeg) {
    // The first FF DA pair is taken as the start-of-scan marker; the two bytes after it are the
    // big-endian segment length, which counts itself but not the marker. For a length of 12 at
    // offset 600, the data begin at 614.
    const std::size_t sos = jpeg.find("\xFF\xDA");
    if (sos == std::string::npos)
        return 0;
    const std::size_t length = std::uint8_t(jpeg[sos + 2]) << 8 | std::uint8_t(jpeg[sos + 3]);
    return sos + 2 + length;
}

TEST(IsValidJpeg, ReadsTheHeaderUpToTheFirstScan) {
    TempDir dir;
    const std::string jpeg = test::MakeJpeg(64, 48);
    const std::size_t dataStart = EndOfScanHeader(jpeg);
    ASSERT_GT(dataStart, 0u);
    // At least four data bytes must follow the header for the cut below to fall inside them.
    ASSERT_LT(dataStart + 4, jpeg.size());

    ExpectJpeg(dir, "valid.jpg", jpeg, true);
    // Cuts after the scan header still pass, since the check stops there; a cut two bytes short of
    // its end does not.
    ExpectJpeg(dir, "cut_in_data.jpg", jpeg.substr(0, dataStart + 4), true);
    ExpectJpeg(dir, "cut_right_after_header.jpg", jpeg.substr(0, dataStart), true);
    ExpectJpeg(dir, "cut_in_scan_header.jpg", jpeg.substr(0, dataStart - 2), false);
    ExpectJpeg(dir, "cut_in_header.jpg", jpeg.substr(0, 20), false);
    ExpectJpeg(dir, "only_start_marker.jpg", jpeg.substr(0, 2), false);
    ExpectJpeg(dir, "zero_bytes.jpg", "", false);
    // Not a JPEG although named as one, so the check must go by content.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 29);
    ExpectJpeg(dir, "png_named.jpg", png, false);
    ExpectJpeg(dir, "tiff_named.jpg", TiffBytes(dir, {}), false);
    EXPECT_FALSE(IsValidJpeg(dir.File("missing.jpg")));
}

TEST(IsValidJpeg, CorruptMarkerLengthIsRefused) {
    TempDir dir;
    std::string jpeg = test::MakeJpeg(32, 32);
    // The first segment after SOI claims to run far past the end of the file.
    ASSERT_EQ(std::uint8_t(jpeg[2]), 0xFF);
    jpeg[4] = char(0xFF);
    jpeg[5] = char(0xFF);
    ExpectJpeg(dir, "bad_length.jpg", jpeg, false);
}

struct JpegToolCase {
    const char* name;
    std::vector<std::string> options; ///< cjpeg's, before the output and input files
    bool colour;
};

TEST(IsValidJpeg, AcceptsWhatCjpegWrites) {
    TempDir dir;
    dir.Write("grey.pgm", test::MakePnm(64, 48, false));
    dir.Write("colour.ppm", test::MakePnm(40, 30, true));
    // Every cjpeg mode listed must pass; the colour flag picks the PPM or the PGM input, so
    // grayscale_from_colour reads colour and writes grey.
    const JpegToolCase cases[] = {
        {"baseline_grey", {}, false},
        {"baseline_colour", {}, true},
        {"progressive", {"-progressive"}, true},
        {"arithmetic_coded", {"-arithmetic"}, false},
        {"optimized_with_restarts", {"-optimize", "-restart", "1"}, true},
        {"grayscale_from_colour", {"-grayscale"}, true},
        {"quality_1", {"-quality", "1"}, false},
        {"no_subsampling", {"-sample", "1x1"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"cjpeg"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string out = dir.File(std::string(c.name) + ".jpg");
        // cjpeg takes its options and -outfile before the single input file.
        args.insert(args.end(), {"-outfile", out, dir.File(c.colour ? "colour.ppm" : "grey.pgm")});
        RunImageTool(args);
        ExpectJpeg(dir, std::string(c.name) + "_copy.jpg", test::ReadFileBytes(out), true);
    }
}

TEST(IsValidJpeg, ProgressiveFileCutBeforeOrAfterItsFirstScanHeader) {
    TempDir dir;
    dir.Write("colour.ppm", test::MakePnm(40, 30, true));
    RunImageTool({"cjpeg", "-progressive", "-outfile", dir.File("p.jpg"), dir.File("colour.ppm")});
    const std::string jpeg = dir.Read("p.jpg");
    // In a progressive file this is the end of the first of several scan headers.
    const std::size_t dataStart = EndOfScanHeader(jpeg);
    ASSERT_GT(dataStart, 2u);
    ExpectJpeg(dir, "cut_after_first_scan_header.jpg", jpeg.substr(0, dataStart + 1), true);
    ExpectJpeg(dir, "cut_in_first_scan_header.jpg", jpeg.substr(0, dataStart - 1), false);
    // Cut up to, but not including, the first scan marker, so only the frame headers remain.
    ExpectJpeg(dir, "cut_before_first_scan.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA")), false);
}

} // namespace
} // namespace eqir
