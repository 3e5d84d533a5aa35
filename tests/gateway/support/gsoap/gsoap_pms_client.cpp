// A patent management system made with gSOAP from the served WSDL of "/soap/IIPMSGateway":
// one call, its file sent as a SOAP-with-Attachments part.
//
//     gsoap_pms_client URL OPERATION META_FILE ATTACHMENT_FILE|- OUT_PREFIX
//
// Writes OUT_PREFIX.xml (the answer's PMSResponse), OUT_PREFIX.zip when it carries a file and
// OUT_PREFIX.parts listing the attachment parts it read.

#include "IIPMSGatewaybinding.nsmap"
#include "soapIIPMSGatewaybindingProxy.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Call(IIPMSGatewaybindingProxy& proxy, const std::string& operation, ns1__GatewayMessage* request,
         ns1__GatewayMessage& response) {
    if (operation == "validate")
        return proxy.validate(request, response);
    if (operation == "import")
        return proxy.import(request, response);
    if (operation == "sign")
        return proxy.sign(request, response);
    if (operation == "send")
        return proxy.send(request, response);
    if (operation == "export")
        return proxy.export_(request, response);
    if (operation == "remove")
        return proxy.remove(request, response);
    return proxy.information(request, response);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: gsoap_pms_client URL OPERATION META_FILE ATTACHMENT_FILE|- OUT_PREFIX\n";
        return 2;
    }
    const std::string url = argv[1], operation = argv[2], out = argv[5];
    IIPMSGatewaybindingProxy proxy(SOAP_C_UTFSTRING);
    proxy.soap_endpoint = url.c_str();
    std::string meta = ReadAll(argv[3]), bytes, href = "cid:pmsfile";
    ns2__AttachmentReference reference;
    ns1__GatewayMessage request, response;
    request.ns2__meta = &meta;
    if (std::string(argv[4]) != "-") {
        bytes = ReadAll(argv[4]);
        reference.href = &href;
        request.ns2__attachment = &reference;
        soap_set_mime(proxy.soap, nullptr, nullptr);
        soap_set_mime_attachment(proxy.soap, bytes.data(), bytes.size(), SOAP_MIME_BINARY,
                                 "application/zip", "<pmsfile>", nullptr, nullptr);
    }
    if (Call(proxy, operation, &request, response) != SOAP_OK) {
        proxy.soap_stream_fault(std::cerr);
        return 1;
    }
    // Every attachment part the toolkit found, one "<id> <size>" line each.
    {
        std::ofstream parts(out + ".parts", std::ios::binary);
        for (soap_multipart::iterator part = proxy.soap->mime.begin(); part != proxy.soap->mime.end(); ++part)
            parts << ((*part).id ? (*part).id : "-") << ' ' << (*part).size << '\n';
    }
    std::ofstream(out + ".xml", std::ios::binary) << (response.ns2__PMSResponse ? *response.ns2__PMSResponse : "");
    // The answer's file is the part its "rattachment" names.
    if (response.ns2__rattachment && response.ns2__rattachment->href) {
        const std::string href = *response.ns2__rattachment->href;
        const std::string id = "<" + href.substr(href.find(':') + 1) + ">";
        for (soap_multipart::iterator part = proxy.soap->mime.begin(); part != proxy.soap->mime.end(); ++part)
            if ((*part).id && id == (*part).id)
                std::ofstream(out + ".zip", std::ios::binary)
                    .write((*part).ptr, static_cast<std::streamsize>((*part).size));
    }
    return 0;
}
