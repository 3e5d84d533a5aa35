/*
 * Keeps each screen's event handlers and, for follow-up events, the right each needs, so that
 * dispatch can tell them from plain events.
 */
#include "server/session/server_form.h"

namespace eqir {

void TServerForm::RegisterHandler(std::string_view eventName, TEventHandler code) {
    Handlers.Add(eventName, std::move(code));
}

void TServerForm::RegisterStep(std::string_view eventName, std::int32_t right,
                               TEventHandler code) {
    // When Add keeps an earlier handler of that name, no right is stored, so the first
    // registration decides whether the event is a follow-up.
    if (Handlers.Add(eventName, std::move(code)))
        steps_.emplace(std::string(eventName), right);
}

std::optional<std::int32_t> TServerForm::StepRight(std::string_view eventName) const {
    if (auto it = steps_.find(eventName); it != steps_.end())
        return it->second;
    // A plain event: PassesStepRule lets it run without a right or an opened step.
    return std::nullopt;
}

} // namespace eqir
