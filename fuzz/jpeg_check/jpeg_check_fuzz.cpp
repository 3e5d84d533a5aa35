// Any bytes: the JPEG check answers true or false and never faults or leaks.
#include "gateway/images/image_checks.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    eqir::IsValidJpegData({data, size});
    return 0;
}
