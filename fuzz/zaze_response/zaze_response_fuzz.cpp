// Any bytes read as the answer to each request type, and as a request by the server side:
// a verdict, never a read past the bytes; views stay inside them and the block size only
// ever goes down.

#include "filing/zaze/zaze_message.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool Inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto type : {eqir::TZazeType::Begin, eqir::TZazeType::Header, eqir::TZazeType::Data,
                      eqir::TZazeType::Receipt, eqir::TZazeType::End}) {
        std::uint64_t blockSize = 100000;
        const eqir::TZazeAnswer answer = eqir::ReadZazeAnswer(type, bytes, blockSize);
        if (blockSize > 100000 || blockSize == 0 || !Inside(answer.Division, bytes))
            std::abort();
        if (size < eqir::TZazeHeader::Size && answer.Status != eqir::TZazeStatus::BadHeader)
            std::abort();
        if (answer.Status == eqir::TZazeStatus::Error &&
            (answer.ErrorNumber > -0x8000 || answer.ErrorNumber < -0xFFFF))
            std::abort();
    }
    if (const auto request = eqir::ReadZazeRequest(bytes)) {
        if (!Inside(request->Data, bytes) || request->Data.size() + 432 != size)
            std::abort();
    }
    return 0;
}
