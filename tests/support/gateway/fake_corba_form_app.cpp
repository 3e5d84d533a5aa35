/*
 * Serves a fake GUI engine factory and its engines through one ORB shared by the whole process.
 * The constructor activates a factory servant in the INS adapter under the given object key, so
 * clients reach it by that key. Each CreateInstance call activates a new engine in the root
 * adapter and returns its reference. Factory and engines share one TState, so every engine call
 * lands in the same ordered list under one mutex and takes the next scripted return. Script,
 * SetOnCall, Calls and Created work on that state from the test's side; DropEngine and the
 * destructor deactivate the objects.
 */
#include "support/gateway/fake_corba_form_app.h"

#include "server/corba/corba_peer.h"

#include <gui_engine.h>
#include <omniORB4/internal/objectAdapter.h>

#include <cstring>

namespace eqir::test {

// Held through shared_ptr by the owner, the factory and every engine, so servants still held by
// the ORB keep it alive.
struct TFakeCorbaFormApp::TState {
    std::mutex Mutex;
    std::vector<TFakeCorbaCall> Calls;
    std::deque<std::string> Returns;
    std::vector<std::string> Created;
    std::string ExtraRepositoryId;
    std::function<void(const TFakeCorbaCall&)> OnCall;

    // The hook runs before the call is stored and while Mutex is held, and the mutex is not
    // recursive, so the hook must not call this fake's locking methods. Returns are consumed in
    // order; once none are left, every call answers the empty string.
    char* Record(TFakeCorbaCall call) {
        std::lock_guard lock(Mutex);
        if (OnCall)
            OnCall(call);
        Calls.push_back(std::move(call));
        std::string answer;
        if (!Returns.empty()) {
            answer = Returns.front();
            Returns.pop_front();
        }
        return CORBA::string_dup(answer.c_str());
    }
};

namespace {

using State = TFakeCorbaFormApp::TState;

class FakeEngine final : public POA_GUIEngine {
public:
    explicit FakeEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

    char* ExecuteEvent(const char* senderClass, const char* senderName, const char* senderType,
                       const char* eventName, const char* eventValues) override {
        return state_->Record({"ExecuteEvent",
                               {{"SenderClass", senderClass},
                                {"SenderName", senderName},
                                {"SenderType", senderType},
                                {"EventName", eventName},
                                {"EventValues", eventValues}}});
    }
    char* GetFile(const char* fileName, const char* fileType, const char* path) override {
        return state_->Record(
            {"GetFile", {{"FileName", fileName}, {"FileType", fileType}, {"Path", path}}});
    }
    char* SetFile(const char* fileName, const char* fileType, const char* path) override {
        return state_->Record(
            {"SetFile", {{"FileName", fileName}, {"FileType", fileType}, {"Path", path}}});
    }
    char* OnMessage(const char* messageType, const char* paramString) override {
        return state_->Record(
            {"OnMessage", {{"MessageType", messageType}, {"ParamString", paramString}}});
    }
    // idEngine is an in-out string: the caller's value is recorded, then freed and replaced with
    // "ENGINE-7", which goes back to the caller.
    char* GetGUIEngine(const char* engineName, const char* paramString, char*& idEngine,
                       GUIEngine_ptr&) override {
        char* result = state_->Record(
            {"GetGUIEngine",
             {{"EngineName", engineName}, {"ParamString", paramString}, {"IDEngine", idEngine}}});
        CORBA::string_free(idEngine);
        idEngine = CORBA::string_dup("ENGINE-7");
        return result;
    }
    char* SetGUIEngine(const char* engineName, const char* paramString, const char* idEngine,
                       GUIEngine_ptr) override {
        return state_->Record(
            {"SetGUIEngine",
             {{"EngineName", engineName}, {"ParamString", paramString}, {"IDEngine", idEngine}}});
    }
    char* CommandGUIEngine(const char* engineName, const char* paramString, const char* idEngine,
                           const char* command) override {
        return state_->Record({"CommandGUIEngine",
                               {{"EngineName", engineName},
                                {"ParamString", paramString},
                                {"IDEngine", idEngine},
                                {"Command", command}}});
    }

private:
    std::shared_ptr<State> state_;
};

class FakeFactory final : public POA_FGUIEngineFactory {
public:
    FakeFactory(std::shared_ptr<State> state, PortableServer::POA_ptr poa)
        : state_(std::move(state)), poa_(PortableServer::POA::_duplicate(poa)) {}

    // Also reports a match for the extra repository id, so a client checking for that other
    // factory kind accepts this one; an empty extra id adds nothing.
    CORBA::Boolean _is_a(const char* id) override {
        if (!state_->ExtraRepositoryId.empty() &&
            std::strcmp(id, state_->ExtraRepositoryId.c_str()) == 0)
            return true;
        return POA_FGUIEngineFactory::_is_a(id);
    }

    // Created is updated under the lock but apart from Calls, so the call hook does not see
    // factory requests.
    GUIEngine_ptr CreateInstance(const char* repositoryId) override {
        {
            std::lock_guard lock(state_->Mutex);
            state_->Created.push_back(repositoryId);
        }
        auto* engine = new FakeEngine(state_);
        // Each request activates a new engine under an id the adapter picks. Only the latest id is
        // kept, so DropEngine reaches only the most recent engine. _remove_ref leaves the
        // servant's ownership with the adapter.
        engineId_ = poa_->activate_object(engine);
        engine->_remove_ref();
        CORBA::Object_var ref = poa_->id_to_reference(engineId_.in());
        return GUIEngine::_narrow(ref);
    }
    char* GetServerUsersInfo() override { return CORBA::string_dup(""); }
    char* GetUserLog(const char*) override { return CORBA::string_dup(""); }
    char* TerminateUser(const char*) override { return CORBA::string_dup(""); }

    void DropEngine() {
        // No engine created yet, or already dropped: there is nothing to deactivate.
        if (!engineId_.operator->())
            return;
        // A failed deactivation is ignored, and the id is cleared either way.
        try {
            poa_->deactivate_object(engineId_.in());
        } catch (const CORBA::Exception&) {
        }
        engineId_ = nullptr;
    }

private:
    std::shared_ptr<State> state_;
    PortableServer::POA_var poa_;
    PortableServer::ObjectId_var engineId_;
};

struct Broker {
    CORBA::ORB_var Orb;
    PortableServer::POA_var RootPOA;
    PortableServer::POA_var InsPOA;
    int Port = 0;
};

/// One listening broker per test process, shared by every fake (and by the clients).
Broker& ProcessBroker() {
    // Built once on first use and never shut down; the endpoint without a port makes the ORB
    // listen on loopback at a port the system chooses.
    static Broker broker = [] {
        Broker b;
        const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
        int argc = 0;
        // No command line is passed; the options list ends with a null pair.
        b.Orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
        CORBA::Object_var root = b.Orb->resolve_initial_references("RootPOA");
        b.RootPOA = PortableServer::POA::_narrow(root);
        CORBA::Object_var ins = b.Orb->resolve_initial_references("omniINSPOA");
        b.InsPOA = PortableServer::POA::_narrow(ins);
        b.RootPOA->the_POAManager()->activate();
        b.InsPOA->the_POAManager()->activate();
        // The chosen port is read back from the adapter's endpoints; the first endpoint yielding a
        // nonzero port wins, and Port stays 0 when all yield 0.
        const auto& endpoints = omni::omniObjAdapter::listMyEndpoints();
        for (CORBA::ULong i = 0; i < endpoints.length() && b.Port == 0; ++i)
            b.Port = CorbaAddressPort(endpoints[i].in() ? endpoints[i].in() : "");
        return b;
    }();
    return broker;
}

} // namespace

TFakeCorbaFormApp::TFakeCorbaFormApp(std::string objectKey, std::string extraRepositoryId)
    : state_(std::make_shared<TState>()) {
    state_->ExtraRepositoryId = std::move(extraRepositoryId);
    Broker& broker = ProcessBroker();
    auto* factory = new FakeFactory(state_, broker.RootPOA);
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(objectKey.c_str());
    // The INS adapter uses the key text as the object id, so clients can name the factory by that
    // key instead of a generated one.
    broker.InsPOA->activate_object_with_id(id, factory);
    // After this the adapter holds the servant's only reference; factory_ stays valid only while
    // the object is active.
    factory->_remove_ref();
    factory_ = factory;
    objectKey_ = std::move(objectKey);
}

TFakeCorbaFormApp::~TFakeCorbaFormApp() {
    Broker& broker = ProcessBroker();
    // Deactivates the latest engine first, then the factory under the same key, ignoring CORBA
    // errors so that destruction does not throw them.
    static_cast<FakeFactory*>(factory_)->DropEngine();
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(objectKey_.c_str());
    try {
        broker.InsPOA->deactivate_object(id);
    } catch (const CORBA::Exception&) {
    }
}

int TFakeCorbaFormApp::Port() const {
    return ProcessBroker().Port;
}

std::string TFakeCorbaFormApp::Address() const {
    return "inet:127.0.0.1:" + std::to_string(Port());
}

void TFakeCorbaFormApp::Script(std::vector<std::string> returns) {
    std::lock_guard lock(state_->Mutex);
    // Replaces any returns not yet consumed rather than adding to them.
    state_->Returns.assign(returns.begin(), returns.end());
}

std::vector<TFakeCorbaCall> TFakeCorbaFormApp::Calls() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Calls;
}

std::vector<std::string> TFakeCorbaFormApp::Created() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Created;
}

void TFakeCorbaFormApp::SetOnCall(std::function<void(const TFakeCorbaCall&)> onCall) {
    std::lock_guard lock(state_->Mutex);
    state_->OnCall = std::move(onCall);
}

void TFakeCorbaFormApp::DropEngine() {
    static_cast<FakeFactory*>(factory_)->DropEngine();
}

} // namespace eqir::test
