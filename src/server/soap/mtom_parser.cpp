/*
 * Reads MTOM requests and writes their answers for one listener. ParseEnvelope copies each element
 * of the request's SOAP Header into the parameters, records the attachment href found in the Body,
 * and sets IsMetadataRequest. BuildMTOMMessage then answers in one of two ways. It either sends
 * the WSDL file, or it sends a multipart/related body whose first part is BuildEnvelope's envelope
 * and whose optional second part holds the bytes of AttachmentFile. Boundary, Multipart,
 * FaultString, AttachmentFile, Host and Body are the state the calls share, and Clear keeps
 * Boundary across resets.
 */
#include "server/soap/mtom_parser.h"

#include "foundation/config.h"
#include "foundation/text_excerpt.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {


// Both kinds of answer begin with these lines, and the caller appends Content-Type and
// Content-Length after them.
std::string HeaderLines() {
    return "Connection: close\r\nCache-Control: private\r\n";
}

} // namespace

std::string UnescapeHref(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%', so a trailing "%" or "%4" is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
            const int code = high * 16 + low;
            // Only printable codes are decoded. For example, "a%20b" becomes "a b", while "%0A"
            // and "%7F" stay as three literal characters.
            if (high >= 0 && low >= 0 && code >= 0x20 && code != 0x7F) {
                out += static_cast<char>(code);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Boundary is saved and restored around the base reset, so it outlives every Clear.
void Te3MTOMParser::Clear(bool withSessionId) {
    const std::string boundary = Boundary;
    Te3SOAPParser::Clear(withSessionId);
    Boundary = boundary;
}

std::string Te3MTOMParser::BuildEnvelope() {
    TXMLSimpleDocument doc;
    doc.SetUTF8();
    TXMLTag* envelope = doc.CreateRoot("SOAP-ENV:Envelope");
    envelope->AddAttribute("xmlns:SOAP-ENV", SoapEnvelopeNamespace);
    // A fault answer has no PMSResponse header and no message element.
    if (!FaultString.empty()) {
        TXMLTag* fault = envelope->AddTag("SOAP-ENV:Body")->AddTag("SOAP-ENV:Fault");
        // The method is a SOAPAction URL here, which a fault code (a qualified name) cannot hold.
        fault->AddTag("faultcode", "SOAP-ENV:Server");
        fault->AddTag("faultstring", FaultString);
        return doc.GetXML();
    }
    TXMLTag* response =
        envelope->AddTag("SOAP-ENV:Header")->AddTag("m:PMSResponse", GetParam("PMSResponse"));
    response->AddAttribute("SOAP-ENV:mustUnderstand", "1");
    response->AddAttribute("xmlns:m", MTOMServiceNamespace);
    TXMLTag* body = envelope->AddTag("SOAP-ENV:Body");
    if (Multipart) {
        TXMLTag* message = body->AddTag("ResponseMessageWithAttachment");
        message->AddAttribute("xmlns", MTOMServiceNamespace);
        TXMLTag* include = message->AddTag("Attachment")->AddTag("xop:Include");
        // The Include's href is taken from the href attribute of the "rattachment" parameter.
        include->AddAttribute("href", GetParamAttribute("rattachment", "href"));
        include->AddAttribute("xmlns:xop", XOPIncludeNamespace);
    } else {
        body->AddTag("ResponseMessage")->AddAttribute("xmlns", MTOMServiceNamespace);
    }
    return doc.GetXML();
}

void Te3MTOMParser::ParseEnvelope(const std::string& text) {
    const std::unique_ptr<TXMLSimpleDocument> doc = ReadDocument(text);
    // The root is matched by its local name, so any namespace prefix is accepted.
    if (!doc->Root || doc->Root->LocalName != "Envelope")
        throw ESOAPError("MTOM error: Wrong XML format in the MTOM request (\"" +
                         TextExcerpt(text) + "\")");
    if (const TXMLTag* header = doc->Root->FindTag("Header")) {
        Te3SOAPParamList::TBatch params(Params);
        for (const auto& child : header->Children) {
            if (child->GetKind() != 4)
                continue;
            const auto* entry = static_cast<const TXMLTag*>(child.get());
            params.PutValue(entry->LocalName, entry->GetValue());
            for (const auto& attribute : entry->Attributes)
                params.SetAttribute(entry->LocalName, attribute->LocalName, attribute->GetValue());
        }
        params.Finish();
    }
    const TXMLTag* include = doc->Root->FindTag("Body");
    // This walks Body, then RequestMessageWithAttachment, then Attachment, then Include. A missing
    // step leaves null, and then no href is set.
    for (const char* step : {"RequestMessageWithAttachment", "Attachment", "Include"})
        include = include ? include->FindTag(step) : nullptr;
    if (include != nullptr)
        SetParamAttribute("Attachment", "href", UnescapeHref(include->GetAttribute("href")));
    const std::string action = GetParam("Action");
    // A metadata request needs three things: an Action in the WS namespace, an Action that names a
    // transfer Get, and a To address on this host's IIPMSGateway path.
    IsMetadataRequest = StartsStr(WSNamespaceRoot, action) &&
                        action.find("/transfer/Get") != std::string::npos &&
                        StartsText("http://" + Host + "/mtom/IIPMSGateway", GetParam("To"));
}

std::string Te3MTOMParser::BuildMTOMMessage() {
    if (IsMetadataRequest) {
        std::string wsdl;
        ReadFileBytes(JoinPath(GetConfigDir(), MTOMWsdlFileName), wsdl);
        // The description names the address it was asked at, on this listener.
        wsdl = StringReplace(wsdl, "%HREF%", "http://" + Host, rfReplaceAll);
        return HeaderLines() + "Content-Type: text/xml; charset=UTF-8\r\nContent-Length: " +
               IntToStr(static_cast<std::int64_t>(wsdl.size())) + "\r\n\r\n" + wsdl;
    }
    // A boundary dropped by SetAttachment with no file still needs a value on the wire.
    if (Boundary.empty())
        Boundary = DefaultMimeBoundary;
    // The same id appears as the envelope part's Content-ID and as the start parameter of the
    // outer Content-Type.
    const std::string startId = std::string("<") + MTOMServiceNamespace + "0>";
    const std::string envelope = BuildEnvelope();
    Body = "--" + Boundary + "\r\n";
    Body += "Content-ID: " + startId + "\r\n";
    Body += "Content-Type: application/xop+xml;charset=utf-8;type=\"text/xml\"\r\n";
    Body += "Content-Length: " + IntToStr(static_cast<std::int64_t>(envelope.size())) + "\r\n\r\n";
    Body += envelope;
    // A fault never carries the attachment, even when Multipart is set.
    if (Multipart && FaultString.empty()) {
        // The line break before "--" belongs to the delimiter: the part is the envelope alone.
        Body += "\r\n--" + Boundary + "\r\n";
        Body += "Content-Type: application/octet-stream\r\n";
        Body += "Content-transfer-encoding: binary\r\n";
        Body += "Content-ID: <" + ExtractFileBaseName(AttachmentFile) + ">\r\n";
        std::string bytes;
        // If the file cannot be read, the part is still sent, declared with Content-Length 0.
        if (ReadFileBytes(AttachmentFile, bytes))
            Body += "Content-Length: " + IntToStr(static_cast<std::int64_t>(bytes.size())) +
                    "\r\n\r\n" + bytes;
        else
            Body += "Content-Length: 0\r\n\r\n";
    }
    Body += "\r\n--" + Boundary + "--\r\n";
    // The outer Content-Length counts only Body and not the header lines before it.
    return HeaderLines() +
           "Content-Type: multipart/related; type=\"application/xop+xml\";start=\"" + startId +
           "\";boundary=\"" + Boundary + "\";start-info=\"text/xml\"\r\nContent-Length: " +
           IntToStr(static_cast<std::int64_t>(Body.size())) + "\r\n\r\n" + Body;
}

} // namespace eqir
