// A GUI engine made with gSOAP's generator from the served WSDL: Connect, "Client.OnClientInit",
// then one event whose values text is read from a file; prints that event's answer exactly.
//
//   gsoap_event_client URL EVENT VALUES_FILE

#include "IIeQIR3Servicebinding.nsmap"
#include "soapIIeQIR3ServicebindingProxy.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool Failed(IIeQIR3ServicebindingProxy& proxy, int result, const char* what) {
    if (result == SOAP_OK)
        return false;
    std::cerr << what << ": ";
    proxy.soap_stream_fault(std::cerr);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gsoap_event_client URL EVENT VALUES_FILE\n";
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream values;
    values << in.rdbuf();

    IIeQIR3ServicebindingProxy proxy(argv[1], SOAP_IO_KEEPALIVE);
    ns1__ConnectResponse connected;
    if (Failed(proxy, proxy.Connect("", "1", connected), "Connect"))
        return 1;
    const std::string session = connected.ServerUserID;
    ns1__ExecuteEventResponse init;
    if (Failed(proxy,
               proxy.ExecuteEvent(session, "2", "", "", "", "Client.OnClientInit",
                                  "{\r\n;\r\nIPAddress\r\n127.0.0.1\r\n;\r\n}\r\n", init),
               "Client.OnClientInit"))
        return 1;
    ns1__ExecuteEventResponse answer;
    if (Failed(proxy, proxy.ExecuteEvent(session, "3", "", "", "", argv[2], values.str(), answer),
               argv[2]))
        return 1;
    std::fwrite(answer.return_.data(), 1, answer.return_.size(), stdout);
    proxy.destroy();
    return 0;
}
