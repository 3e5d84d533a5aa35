#include "server/session/server_form.h"

namespace eqir {

void TServerForm::RegisterHandler(std::string_view eventName, TEventHandler code) {
    Handlers.Add(eventName, std::move(code));
}

} // namespace eqir
