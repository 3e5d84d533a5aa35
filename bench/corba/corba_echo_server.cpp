// The anchor of bench_corba: a bare broker with the GUI engine's IDL whose ExecuteEvent answers
// the event values it was sent, nothing else. The broker runs with its own defaults (one thread
// per connection); only the strings' native code set is the one the server uses. Prints
// "port N" once it listens, then serves until its input closes.

#include "gui_engine.h"

#include <omniORB4/internal/objectAdapter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

class EchoEngine : public POA_GUIEngine {
public:
    char* ExecuteEvent(const char*, const char*, const char*, const char*,
                       const char* EventValues) override {
        return CORBA::string_dup(EventValues);
    }
    char* GetFile(const char*, const char*, const char*) override { return CORBA::string_dup(""); }
    char* SetFile(const char*, const char*, const char*) override { return CORBA::string_dup(""); }
    char* OnMessage(const char*, const char*) override { return CORBA::string_dup(""); }
    char* GetGUIEngine(const char*, const char*, char*&, ::GUIEngine_ptr&) override {
        return CORBA::string_dup("");
    }
    char* SetGUIEngine(const char*, const char*, const char*, ::GUIEngine_ptr) override {
        return CORBA::string_dup("");
    }
    char* CommandGUIEngine(const char*, const char*, const char*, const char*) override {
        return CORBA::string_dup("");
    }
};

class EchoFactory : public POA_FGUIEngineFactory {
public:
    explicit EchoFactory(PortableServer::POA_ptr poa) : poa_(PortableServer::POA::_duplicate(poa)) {}

    ::GUIEngine_ptr CreateInstance(const char*) override {
        auto* engine = new EchoEngine;
        PortableServer::ServantBase_var owner = engine;
        CORBA::Object_var object = poa_->servant_to_reference(engine);
        return ::GUIEngine::_narrow(object);
    }
    char* GetServerUsersInfo() override { return CORBA::string_dup(""); }
    char* GetUserLog(const char*) override { return CORBA::string_dup(""); }
    char* TerminateUser(const char*) override { return CORBA::string_dup(""); }

private:
    PortableServer::POA_var poa_;
};

int BoundPort() {
    const auto& endpoints = omni::omniObjAdapter::listMyEndpoints();
    for (CORBA::ULong i = 0; i < endpoints.length(); ++i) {
        const char* address = endpoints[i].in();
        if (const char* colon = address ? std::strrchr(address, ':') : nullptr)
            if (const int port = std::atoi(colon + 1))
                return port;
    }
    return 0;
}

} // namespace

int main() {
    // Listens as the server does, on every interface and published at the machine's address,
    // so that the client reaches both by the same path: a loopback-only IPv4 endpoint saved
    // the client about a microsecond a call against the server's dual-stack one.
    const char* options[][2] = {{"endPoint", "giop:tcp::0"},
                                {"nativeCharCodeSet", "UTF-8"},
                                {nullptr, nullptr}};
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
    CORBA::Object_var insObject = orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var ins = PortableServer::POA::_narrow(insObject);
    auto* factory = new EchoFactory(root);
    PortableServer::ServantBase_var owner = factory;
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("FGUIEngineFactory");
    ins->activate_object_with_id(id, factory);
    root->the_POAManager()->activate();
    ins->the_POAManager()->activate();
    std::printf("port %d\n", BoundPort());
    std::fflush(stdout);
    // The broker's own threads serve; this one waits for the end of its input.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    orb->shutdown(true);
    orb->destroy();
    return 0;
}
