// A GUI engine over CORBA for tests: reads one command a line on stdin, calls the server
// through stubs made from the server's own IDL, and writes one reply line on stdout.
// Fields are separated by TAB; TAB, CR, LF and backslash inside a field are escaped.
// Replies: "OK" [TAB value] or "ERR" TAB <exception name>.

#include "gui_engine.h"

#include <iostream>
#include <map>
#include "pipe_protocol.h"

#include <string>
#include <vector>

namespace {

// Each reply is one line. The value is escaped so that a tab or newline inside it cannot split the
// line the test reads, and endl flushes so the waiting test sees the reply at once.
void Reply(const std::string& value) {
    std::cout << "OK\t" << eqir::test::EscapeField(value) << std::endl;
}

// A null string from the server reads as empty, so Reply never streams a null pointer.
std::string Take(CORBA::String_var& s) {
    return s.in() ? std::string(s.in()) : std::string();
}

// Holds the factory found by "connect" and the engines made by "create", keyed by handles. Every
// other engine command names its engine by that handle as its second field.
class Client {
public:
    explicit Client(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}

    // f has at least one field, because SplitFields never returns an empty vector. A missing
    // argument reads as an empty string, so a short command still reaches the server instead of
    // indexing past the end of f.
    void Run(const std::vector<std::string>& f) {
        const std::string& op = f[0];
        auto arg = [&](std::size_t i) { return i < f.size() ? f[i].c_str() : ""; };
        if (op == "connect") {
            CORBA::Object_var obj = orb_->string_to_object(arg(1));
            factory_ = FGUIEngineFactory::_narrow(obj);
            if (CORBA::is_nil(factory_))
                throw CORBA::OBJECT_NOT_EXIST();
            Reply("");
        } else if (op == "create") {
            GUIEngine_var engine = factory_->CreateInstance(arg(1));
            if (CORBA::is_nil(engine)) {
                Reply("nil");
                return;
            }
            // Each create takes the next handle (1, 2, 3, ...). No command removes an engine, so a
            // handle stays valid for the client's whole life.
            const int handle = next_++;
            engines_[handle] = engine;
            Reply(std::to_string(handle));
        } else if (op == "event") {
            CORBA::String_var r =
                Engine(arg(1))->ExecuteEvent(arg(2), arg(3), arg(4), arg(5), arg(6));
            Reply(Take(r));
        } else if (op == "getfile") {
            CORBA::String_var r = Engine(arg(1))->GetFile(arg(2), arg(3), arg(4));
            Reply(Take(r));
        } else if (op == "setfile") {
            CORBA::String_var r = Engine(arg(1))->SetFile(arg(2), arg(3), arg(4));
            Reply(Take(r));
        } else if (op == "setfilefill") {
            // A file's data of a given length made here, not sent down the pipe.
            const std::string data(std::stoul(arg(2)), *arg(3) ? *arg(3) : 'A');
            // The fill falls back to 'A' when the fill field is empty. A length field of 3 with
            // fill "x" sends "xxx" as the file's data.
            CORBA::String_var r = Engine(arg(1))->SetFile(data.c_str(), arg(4), arg(5));
            Reply(Take(r));
        } else if (op == "onmessage") {
            CORBA::String_var r = Engine(arg(1))->OnMessage(arg(2), arg(3));
            Reply(Take(r));
        } else if (op == "command") {
            CORBA::String_var r = Engine(arg(1))->CommandGUIEngine(arg(2), arg(3), arg(4), arg(5));
            Reply(Take(r));
        } else if (op == "getengine") {
            // GetGUIEngine gets an "id" in-out string and a nil in-out engine. The reply joins the
            // result, nil/self/other for the returned engine, and id as the server left it, with
            // '|', for example "r|self|id".
            GUIEngine_ptr self = Engine(arg(1));
            CORBA::String_var id = CORBA::string_dup("id");
            GUIEngine_var out = GUIEngine::_nil();
            CORBA::String_var r = self->GetGUIEngine("a", "b", id.inout(), out.inout());
            const std::string which = CORBA::is_nil(out)          ? "nil"
                                      : out->_is_equivalent(self) ? "self"
                                                                  : "other";
            Reply(Take(r) + "|" + which + "|" + Take(id));
        } else if (op == "setengine") {
            GUIEngine_ptr self = Engine(arg(1));
            // The engine is passed itself as the engine argument.
            CORBA::String_var r = self->SetGUIEngine("a", "b", "c", self);
            Reply(Take(r));
        } else if (op == "host") {
            // The address the engine's reference names (its first IIOP profile).
            omniIOR* ior = Engine(arg(1))->_PR_getobj()->_getIOR();
            // host stays empty when the reference has no IIOP profile. The loop stops after the
            // first IIOP profile it decodes.
            std::string host;
            const IOP::TaggedProfileList& profiles = ior->iopProfiles();
            for (CORBA::ULong i = 0; i < profiles.length() && host.empty(); ++i) {
                if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
                    continue;
                IIOP::ProfileBody body;
                IIOP::unmarshalProfile(profiles[i], body);
                host = body.address.host.in();
            }
            // Releases the omniIOR taken above once its address has been read.
            ior->release();
            Reply(host);
        } else if (op == "users") {
            CORBA::String_var r = factory_->GetServerUsersInfo();
            Reply(Take(r));
        } else if (op == "log") {
            CORBA::String_var r = factory_->GetUserLog(arg(1));
            Reply(Take(r));
        } else if (op == "terminate") {
            CORBA::String_var r = factory_->TerminateUser(arg(1));
            Reply(Take(r));
        } else {
            // An unknown command answers ERR with BAD_OPERATION's name.
            throw CORBA::BAD_OPERATION();
        }
    }

private:
    GUIEngine_ptr Engine(const char* handle) {
        // std::stoi throws on a handle that is not a number, and main answers that with its
        // message. A number that names no engine answers BAD_PARAM.
        auto it = engines_.find(std::stoi(handle));
        if (it == engines_.end())
            throw CORBA::BAD_PARAM();
        // The reference stays owned by engines_, and callers use it without releasing it.
        return it->second.in();
    }

    CORBA::ORB_var orb_;
    FGUIEngineFactory_var factory_;
    std::map<int, GUIEngine_var> engines_;
    int next_ = 1;
};

} // namespace

// ORB_init takes its -ORB options out of argv; the test fills these from orbArgs.
int main(int argc, char** argv) {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    {
        Client client(orb);
        std::string line;
        while (std::getline(std::cin, line)) {
            const std::vector<std::string> fields = eqir::test::SplitFields(line);
            try {
                // A failed call answers one ERR line and the loop reads the next command, so one
                // failure does not end the client. A CORBA exception answers with its name, any
                // other exception with its escaped message.
                client.Run(fields);
            } catch (const CORBA::Exception& e) {
                std::cout << "ERR\t" << (e._name() ? e._name() : "CORBA") << std::endl;
            } catch (const std::exception& e) {
                std::cout << "ERR\t" << eqir::test::EscapeField(e.what()) << std::endl;
            }
        }
    }
    // The loop ends at end of file on stdin. Client is scoped above so that its references are
    // released before destroy shuts the ORB down.
    orb->destroy();
    return 0;
}
