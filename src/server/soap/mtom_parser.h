#pragma once
/// The MTOM/XOP variant of the SOAP message used on the gateway's "/mtom/IIPMSGateway" path:
/// SOAP header entries as parameters, the attachment referenced by an XOP include, and the
/// whole answer written with its HTTP header lines.

#include <string>
#include <string_view>

#include "server/soap/soap_parser.h"

namespace eqir {

/// The placeholder service namespace of the MTOM messages (envelope and start Content-ID).
inline constexpr const char* MTOMServiceNamespace = "http://tempuri.org/";
inline constexpr const char* XOPIncludeNamespace = "http://www.w3.org/2004/08/xop/include";
/// Root of the WS-* namespaces on the SOAP schemas site.
inline constexpr const char* WSNamespaceRoot = "http://schemas.xmlsoap.org/ws/";
/// The service's WSDL, in the configuration folder, sent for a WS-Transfer "Get".
inline constexpr const char* MTOMWsdlFileName = "MTOMPMS.wsdl";

/// Decodes "%" escapes of exactly two hexadecimal digits; an escape that would give NUL or
/// another control character, or that is not two hex digits, stays as written.
std::string UnescapeHref(std::string_view text);

/// A gateway message in MTOM form.
class Te3MTOMParser : public Te3SOAPParser {
public:
    /// The request is a WS-Transfer "Get" on this service's own address.
    bool IsMetadataRequest = false;

    /// Empties the message but keeps Boundary, so the answer uses the request's boundary.
    void Clear(bool withSessionId) override;
    /// The answer envelope: PMSResponse in the header, the XOP reference in the body.
    std::string BuildEnvelope() override;
    /// Reads an MTOM request envelope; raises ESOAPError when it is not one.
    void ParseEnvelope(const std::string& text) override;
    /// The whole answer: HTTP header lines after the status line, blank line, MIME body
    /// (or, for a metadata request, the WSDL file).
    std::string BuildMTOMMessage();
};

} // namespace eqir
