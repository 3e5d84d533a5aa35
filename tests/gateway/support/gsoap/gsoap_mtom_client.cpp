// A patent management system made with gSOAP from the served WSDL of "/mtom/IIPMSGateway":
// the request document in the header, its file as an XOP part.
//
//     gsoap_mtom_client URL OPERATION META_FILE ATTACHMENT_FILE|- OUT_PREFIX
//
// Writes OUT_PREFIX.xml (the answer's PMSResponse), OUT_PREFIX.zip when it carries a file and
// OUT_PREFIX.parts listing the attachment parts it read.

#include "MTOMPMSbinding.nsmap"
#include "soapMTOMPMSbindingProxy.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each operation has its own answer type: one template reads them all.
template <typename Answer, typename Send>
int Run(MTOMPMSbindingProxy& proxy, tempuri__MessageWithAttachment* request, Send send, std::string& file) {
    Answer answer;
    const int result = send(request, answer);
    if (result == SOAP_OK && answer.tempuri__ResponseMessageWithAttachment &&
        answer.tempuri__ResponseMessageWithAttachment->Attachment) {
        const xsd__base64Binary& data = *answer.tempuri__ResponseMessageWithAttachment->Attachment;
        file.assign(reinterpret_cast<const char*>(data.__ptr), static_cast<std::size_t>(data.__size));
        file.insert(0, 1, 'Y'); // marks "an attachment came", even an empty one
    }
    (void)proxy;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: gsoap_mtom_client URL OPERATION META_FILE ATTACHMENT_FILE|- OUT_PREFIX\n";
        return 2;
    }
    const std::string url = argv[1], operation = argv[2], out = argv[5];
    MTOMPMSbindingProxy proxy(SOAP_C_UTFSTRING | SOAP_ENC_MTOM);
    proxy.soap_endpoint = url.c_str();
    std::string meta = ReadAll(argv[3]), bytes, file;
    proxy.soap->header = soap_new_SOAP_ENV__Header(proxy.soap);
    proxy.soap->header->tempuri__meta = &meta;
    tempuri__MessageWithAttachment request;
    xsd__base64Binary data;
    if (std::string(argv[4]) != "-") {
        bytes = ReadAll(argv[4]);
        data.__ptr = reinterpret_cast<unsigned char*>(bytes.data());
        data.__size = static_cast<int>(bytes.size());
        data.id = const_cast<char*>("pmsfile");
        data.type = const_cast<char*>("application/octet-stream");
        request.Attachment = &data;
    }
    int result = SOAP_OK;
    if (operation == "validate")
        result = Run<__tempuri__validateResponse>(proxy, &request, [&](auto* r, auto& a) { return proxy.validate(r, a); }, file);
    else if (operation == "import")
        result = Run<__tempuri__importResponse>(proxy, &request, [&](auto* r, auto& a) { return proxy.import(r, a); }, file);
    else if (operation == "export")
        result = Run<__tempuri__exportResponse>(proxy, &request, [&](auto* r, auto& a) { return proxy.export_(r, a); }, file);
    else if (operation == "remove")
        result = Run<__tempuri__removeResponse>(proxy, &request, [&](auto* r, auto& a) { return proxy.remove(r, a); }, file);
    else
        result = Run<__tempuri__informationResponse>(proxy, &request, [&](auto* r, auto& a) { return proxy.information(r, a); }, file);
    if (result != SOAP_OK) {
        proxy.soap_stream_fault(std::cerr);
        return 1;
    }
    // Every attachment part the toolkit found, one "<id> <size>" line each.
    {
        std::ofstream parts(out + ".parts", std::ios::binary);
        for (soap_multipart::iterator part = proxy.soap->mime.begin(); part != proxy.soap->mime.end(); ++part)
            parts << ((*part).id ? (*part).id : "-") << ' ' << (*part).size << '\n';
    }
    const std::string* response = proxy.soap->header ? proxy.soap->header->tempuri__PMSResponse : nullptr;
    std::ofstream(out + ".xml", std::ios::binary) << (response ? *response : "");
    if (!file.empty())
        std::ofstream(out + ".zip", std::ios::binary) << file.substr(1);
    return 0;
}
