#include "gateway/images/image_checks.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace eqir {
namespace {

/// The decoder's error manager: a fatal error jumps back to the check instead of ending the
/// process, and messages (warnings of a truncated file) are dropped instead of going to stderr.
struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool endOfData;
};

extern "C" void JpegErrorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    std::longjmp(manager->jump, 1);
}

extern "C" void JpegOutputMessage(j_common_ptr) {}

/// The decoder only warns when the data end inside a marker and carries on with an invented
/// end-of-image marker; for a header check that is a header cut short.
extern "C" void JpegEmitMessage(j_common_ptr info, int level) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    if (level < 0 && manager->pub.msg_code == JWRN_JPEG_EOF)
        manager->endOfData = true;
}

/// Reads the header from a source set up by `attach`. Only trivially destructible objects live
/// in this frame, so the jump out of the decoder skips no destructor.
template <typename Attach> bool ReadJpegHeader(Attach attach) {
    jpeg_decompress_struct info;
    JpegErrorManager errors;
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = JpegErrorExit;
    errors.pub.output_message = JpegOutputMessage;
    errors.pub.emit_message = JpegEmitMessage;
    errors.endOfData = false;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    attach(info);
    const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && !errors.endOfData;
    jpeg_destroy_decompress(&info);
    return ok;
}

} // namespace

bool IsValidJpegData(std::span<const unsigned char> data) {
    // An empty source makes the decoder invent an end-of-image marker: not an image.
    if (data.empty())
        return false;
    return ReadJpegHeader([&](jpeg_decompress_struct& info) {
        jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    });
}

bool IsValidJpeg(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file)
        return false;
    const int first = std::fgetc(file);
    bool ok = false;
    if (first != EOF && std::fseek(file, 0, SEEK_SET) == 0)
        ok = ReadJpegHeader([&](jpeg_decompress_struct& info) { jpeg_stdio_src(&info, file); });
    std::fclose(file);
    return ok;
}

} // namespace eqir
