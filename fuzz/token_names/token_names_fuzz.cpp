// Token attribute bytes (label, subject, issuer, value) as a card could hold them: the texts
// are valid UTF-8 within their bounds and the certificate fields never crash.

#include "crypto/token_certificates.h"
#include "crypto/token_names.h"
#include "platform/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string label = eqir::TokenText(bytes, eqir::MaxTokenTextLength);
    if (!eqir::IsValidUtf8(label))
        std::abort();
    const std::string summary = eqir::TokenNameSummary(bytes);
    if (!eqir::IsValidUtf8(summary) || summary.size() > 4 * 4 * (eqir::MaxTokenTextLength + 2))
        std::abort();
    // The first byte splits the rest into subject and value, as two attributes.
    const std::size_t cut = size > 1 ? std::min<std::size_t>(data[0] * 8u, size - 1) : 0;
    const std::string_view rest = size > 1 ? bytes.substr(1) : std::string_view();
    eqir::CERT_INFO info;
    eqir::DescribeTokenCertificate(info, rest.substr(0, cut), rest, rest.substr(cut));
    eqir::DescribeTokenCertificate(info, bytes, bytes, bytes);
    if (!eqir::IsValidUtf8(info.Subject) || !eqir::IsValidUtf8(info.Issuer))
        std::abort();
    return 0;
}
