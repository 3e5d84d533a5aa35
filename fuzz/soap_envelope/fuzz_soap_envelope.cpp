// Feeds arbitrary text to both envelope readers and writes back what they accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/exception.h"
#include "server/soap/mtom_parser.h"
#include "server/soap/soap_parser.h"

// BuildEnvelope runs only when ParseEnvelope returned without throwing, so only text a reader
// accepted is written back; each reader has its own try block, so an exception from the SOAP
// reader still lets the MTOM reader run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        eqir::Te3SOAPParser parser;
        parser.ParseEnvelope(text);
        parser.BuildEnvelope();
    } catch (const eqir::Exception&) {
    }
    try {
        eqir::Te3MTOMParser parser;
        parser.Host = "localhost";
        parser.ParseEnvelope(text);
        parser.BuildEnvelope();
    } catch (const eqir::Exception&) {
    }
    return 0;
}
