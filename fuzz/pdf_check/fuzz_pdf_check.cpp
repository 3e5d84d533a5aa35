// Writes arbitrary bytes as a PDF file and runs the four checks on it: each must answer
// (false, -1 or a reason) without crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "formobjects/pdf_checks/pdf_document.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fuzz_pdf_check_" + std::to_string(getpid()) + ".pdf";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    std::string reason;
    (void)eqir::IsAnnexFCompliant(path, reason);
    (void)eqir::IsPDFFileEncrypted(path);
    (void)eqir::PdfPageCount(path);
    (void)eqir::IsPDFFileSigned(path); // the file exists, so nothing may escape
    return 0;
}
