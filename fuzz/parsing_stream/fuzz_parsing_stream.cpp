// Event values texts from outside: parsing never crashes, and whatever parses writes back as
// an answer that parses again to the same items.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/memory_text_stream.h"
#include "platform/exception.h"
#include "server/session/server_user.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace eqir;

TServerUser& Session() {
    static TServerUser* user = [] {
        char pattern[] = "/tmp/eqir-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        OverrideProgramPath(std::string(pattern) + "/bin/eqir3-server");
        DefaultLogger().Level = 0; // parse errors are expected here; keep the disk out of it
        return new TServerUser(nullptr);
    }();
    return *user;
}

bool Parse(TServerUser& user, std::string_view text) {
    TMemoryTextStream s;
    s.Lines.SetText(text);
    user.Input.Clear();
    try {
        user.ParsingStream(s);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TServerUser& user = Session();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!Parse(user, text))
        return 0;
    TVarList first = user.Input;
    user.Output.Clear();
    for (const auto& e : first)
        user.AddOutput(e.Name, e.Object.Value);
    const std::string answer = user.StoreOutputList()->Lines.Text();
    user.Output.Clear();
    if (!Parse(user, answer))
        std::abort(); // our own answer must parse
    if (user.Input.Count() != first.Count())
        std::abort();
    for (int i = 0; i < first.Count(); ++i)
        if (user.Input.Names(i) != first.Names(i) ||
            !(user.Input.Objects(i).Value == first.Objects(i).Value))
            std::abort();
    return 0;
}
